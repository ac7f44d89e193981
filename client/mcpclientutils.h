#ifndef MCPCLIENTUTILS_H
#define MCPCLIENTUTILS_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

class QNetworkRequest;

namespace McpClientUtils {
PELVACLIENT_EXPORT void addHeaders(QNetworkRequest &request, const QList<QString> &headers);
PELVACLIENT_EXPORT void addBearer(QNetworkRequest &request, const QByteArray &token);
PELVACLIENT_EXPORT QJsonObject createConnectionErrorResponse(const QJsonValue &id, const QString &message);
}

#endif
