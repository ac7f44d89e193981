#ifndef PELVASERVERLOG_H
#define PELVASERVERLOG_H

#include "pelvaserver_export.h"

#include <QLoggingCategory>

/*!
    \file pelvaserverlog.h
    \brief The server library's logging category.
*/

/*!
    The server library's one logging category,
    "org.halyx.quor.lorvane.pelvaserver_lib": debug lines (every message sent
    and received) off, info and up on, unless logging rules say otherwise,
    e.g. QT_LOGGING_RULES="org.halyx.quor.lorvane.pelvaserver_lib.debug=true".
    The library writes nothing else: never to standard output.
*/
PELVASERVER_EXPORT const QLoggingCategory &LORVANE_PELVASERVER_LIB_LOG();

#endif
