/*
 * Holds the library's logging category, built once on first use, and writes the warning for a
 * refused setting.
 */
#include "pelvaserverlog.h"
#include "pelvaserverlog_p.h"

const QLoggingCategory &LORVANE_PELVASERVER_LIB_LOG()
{
    static const QLoggingCategory category("org.halyx.quor.lorvane.pelvaserver_lib", QtInfoMsg);
    return category;
}

void refuseSetting(const char *name, qint64 value)
{
    qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Setting ignored, out of range:" << name << value;
}
