#ifndef PELVACLIENTLOG_H
#define PELVACLIENTLOG_H

#include "pelvaclient_export.h"

#include <QLoggingCategory>

// The client library's one logging category,
// "org.halyx.quor.lorvane.pelvaclient_lib": debug lines off, info and up on,
// unless logging rules say otherwise.
PELVACLIENT_EXPORT const QLoggingCategory &LORVANE_PELVACLIENT_LIB_LOG();

#endif
