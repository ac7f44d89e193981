/*
 * Creates the library's logging category on first use and reports setting values that were refused
 * through it, as warnings.
 */
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

const QLoggingCategory &LORVANE_PELVACLIENT_LIB_LOG()
{
    static const QLoggingCategory category("org.halyx.quor.lorvane.pelvaclient_lib", QtInfoMsg);
    return category;
}

void refuseSetting(const char *name, qint64 value)
{
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Setting ignored, out of range:" << name << value;
}
