#include "pelvaclientlog.h"

const QLoggingCategory &LORVANE_PELVACLIENT_LIB_LOG()
{
    static const QLoggingCategory category("org.halyx.quor.lorvane.pelvaclient_lib", QtInfoMsg);
    return category;
}
