#ifndef PELVASERVERLOG_P_H
#define PELVASERVERLOG_P_H

#include <QtGlobal>

// The one rule for a setting out of range: the setter keeps its value and
// says so here, in the library's logging category.
void refuseSetting(const char *name, qint64 value);

#endif // PELVASERVERLOG_P_H
