#ifndef PELVASERVERLOG_H
#define PELVASERVERLOG_H

#include "pelvaserver_export.h"

#include <QLoggingCategory>

// The server library's one logging category,
// "org.halyx.quor.lorvane.pelvaserver_lib": debug lines off, info and up on,
// unless logging rules say otherwise.
PELVASERVER_EXPORT const QLoggingCategory &LORVANE_PELVASERVER_LIB_LOG();

#endif
