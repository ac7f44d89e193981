#ifndef MCPCLIENTUTILS_H
#define MCPCLIENTUTILS_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

class QNetworkReply;
class QNetworkRequest;
class QSslCertificate;

namespace McpClientUtils {
PELVACLIENT_EXPORT void addHeaders(QNetworkRequest &request, const QList<QString> &headers);
PELVACLIENT_EXPORT void addBearer(QNetworkRequest &request, const QByteArray &token);
// Trusts these authorities for the request too, besides the system's.
PELVACLIENT_EXPORT void addCaCertificates(QNetworkRequest &request, const QList<QSslCertificate> &certificates);
PELVACLIENT_EXPORT QJsonObject createConnectionErrorResponse(const QJsonValue &id, const QString &message);
// Bounds what reply buffers ahead of its reader to bytes, from before its
// first data on: call it right after creating the reply.
PELVACLIENT_EXPORT void limitReadBuffer(QNetworkReply *reply, qint64 bytes);
// What every transport answers to a request it cannot send: before start(),
// while starting, after a failed start or after the end.
PELVACLIENT_EXPORT QString notReadyText();
// The text of a request whose answer did not come within the request time-out.
PELVACLIENT_EXPORT QString timeoutText();
// True for a message that is owed an answer: it has a method and an id.
PELVACLIENT_EXPORT bool isRequest(const QJsonObject &message);
}

#endif
