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

/*!
    \brief Helpers the client transports share, for hosts that build their
    own HTTP requests or report failures in the transports' words.

    All functions are reentrant. Callers apply addHeaders() before addBearer()
    on the same request, so a configured token always wins over an
    "Authorization" extra header.
*/
namespace McpClientUtils {
/*! Applies each "Name: Value" entry of \a headers to \a request, in order.
    Only the first colon separates name and value; a later entry replaces an
    earlier one of the same name. Entries without a name are logged and
    skipped. */
PELVACLIENT_EXPORT void addHeaders(QNetworkRequest &request, const QList<QString> &headers);
/*! Sets "Authorization: Bearer <token>" on \a request, replacing (with a
    warning) an "Authorization" header already set. An empty \a token leaves
    the request as it is. */
PELVACLIENT_EXPORT void addBearer(QNetworkRequest &request, const QByteArray &token);
/*! Adds \a certificates to the authorities \a request trusts besides the
    system's; an empty list leaves it as it is. Without TLS support in Qt this
    does nothing. */
PELVACLIENT_EXPORT void addCaCertificates(QNetworkRequest &request, const QList<QSslCertificate> &certificates);
/*! Returns the JSON-RPC error response (code -32000, \a message) that
    answers the request \a id when its transport failed. A positive
    \a httpStatus is carried as \c {"data": {"httpStatus": httpStatus}}. */
PELVACLIENT_EXPORT QJsonObject createConnectionErrorResponse(const QJsonValue &id, const QString &message, int httpStatus = 0);
/*! Bounds what \a reply buffers ahead of its reader to \a bytes, from before
    its first data on: call it right after creating the reply. The size is set
    now and once more when control is back in the event loop, where the
    transfer starts. */
PELVACLIENT_EXPORT void limitReadBuffer(QNetworkReply *reply, qint64 bytes);
/*! What every transport answers to a request it cannot send: before
    start(), while starting, after a failed start or after the end. */
PELVACLIENT_EXPORT QString notReadyText();
/*! The text of a request whose answer did not come within the request
    time-out. */
PELVACLIENT_EXPORT QString timeoutText();
/*! What an HTTP \a status means to someone connecting, and what to do about
    it, e.g. for 401 "the token was refused or missing; check the token or
    sign in again". Translated. */
PELVACLIENT_EXPORT QString httpStatusMeaning(int status);
/*! The HTTP status of \a reply when it is an error or a redirect (300 or
    above), else 0. */
PELVACLIENT_EXPORT int httpStatus(const QNetworkReply *reply);
/*! Says what failed in \a reply and what to do, naming its URL (without
    user information): the HTTP status with its meaning when the server
    answered one, else the network failure (refused connection, unknown host,
    untrusted certificate...). Translated; the texts the transports emit
    through error() and in their synthetic error responses. */
PELVACLIENT_EXPORT QString replyFailureText(const QNetworkReply *reply);
/*! True for a message that is owed an answer: it has a method and an id. */
PELVACLIENT_EXPORT bool isRequest(const QJsonObject &message);
}

#endif
