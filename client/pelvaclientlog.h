#ifndef PELVACLIENTLOG_H
#define PELVACLIENTLOG_H

#include "pelvaclient_export.h"

#include <QLoggingCategory>

/*!
    The client library's one logging category,
    "org.halyx.quor.lorvane.pelvaclient_lib": debug lines (message traffic,
    stream and session events) are off, info and up (refused input, lost
    messages, failures) are on, unless logging rules say otherwise, e.g.
    QT_LOGGING_RULES="org.halyx.quor.lorvane.pelvaclient_lib.debug=true".
*/
PELVACLIENT_EXPORT const QLoggingCategory &LORVANE_PELVACLIENT_LIB_LOG();

#endif
