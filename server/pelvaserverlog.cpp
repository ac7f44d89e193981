#include "pelvaserverlog.h"

const QLoggingCategory &LORVANE_PELVASERVER_LIB_LOG()
{
    static const QLoggingCategory category("org.halyx.quor.lorvane.pelvaserver_lib", QtInfoMsg);
    return category;
}
