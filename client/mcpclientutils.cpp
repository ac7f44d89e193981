#include "mcpclientutils.h"

#include "pelvaclientlog.h"

#include "mcpprotocolerror.h"
#include "mcptranslation_p.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

/*!
    \namespace McpClientUtils
    \brief Helpers shared by the HTTP-based client transports.

    Callers apply addHeaders() before addBearer() on the same request, so a
    configured token always wins over an "Authorization" extra header.
*/

namespace McpClientUtils {

/*!
    Applies each "Name: Value" entry of \a headers to \a request, in order.
    Only the first colon separates name and value; a later entry replaces an
    earlier one of the same name. Entries without a name are logged and skipped.
*/
void addHeaders(QNetworkRequest &request, const QList<QString> &headers)
{
    for (const QString &entry : headers) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Invalid header, expected \"Name: Value\"";
            continue;
        }
        const QByteArray name = entry.left(colon).trimmed().toUtf8();
        const QByteArray value = entry.mid(colon + 1).trimmed().toUtf8();
        request.setRawHeader(name, value);
    }
}

/*!
    Sets "Authorization: Bearer <token>" on \a request. An empty \a token
    leaves the request as it is.
*/
void addBearer(QNetworkRequest &request, const QByteArray &token)
{
    if (token.isEmpty())
        return;
    const QByteArray authorization = QByteArrayLiteral("Authorization");
    if (request.hasRawHeader(authorization))
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Authorization header replaced by auth token";
    request.setRawHeader(authorization, QByteArrayLiteral("Bearer ") + token);
}

/*!
    Sets the read buffer size of \a reply now and once more when control is
    back in the event loop. The network layer starts a new reply's transfer
    from the event loop and passes a size set before that nowhere; its
    transfer would then buffer without limit while the reader is busy. The
    second call reaches the transfer before its connection is open.
*/
void limitReadBuffer(QNetworkReply *reply, qint64 bytes)
{
    reply->setReadBufferSize(bytes);
    const QPointer<QNetworkReply> guard(reply);
    QMetaObject::invokeMethod(
        reply,
        [guard, bytes] {
            if (guard)
                guard->setReadBufferSize(bytes);
        },
        Qt::QueuedConnection);
}

/*!
    Adds \a certificates to the authorities \a request trusts; an empty list
    leaves it as it is. Without TLS support in Qt this does nothing.
*/
void addCaCertificates(QNetworkRequest &request, const QList<QSslCertificate> &certificates)
{
#if QT_CONFIG(ssl)
    if (certificates.isEmpty())
        return;
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.addCaCertificates(certificates);
    request.setSslConfiguration(configuration);
#else
    Q_UNUSED(request);
    Q_UNUSED(certificates);
#endif
}

/*!
    Returns the JSON-RPC error response (code -32000) that answers the request
    \a id when its transport failed with \a message.
*/
QJsonObject createConnectionErrorResponse(const QJsonValue &id, const QString &message)
{
    TextLorvaneMcpProtocolCore::McpProtocolError error;
    error.setCode(-32000);
    error.setMessage(message);

    QJsonObject response;
    response.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    response.insert(QStringLiteral("id"), id);
    response.insert(QStringLiteral("error"), TextLorvaneMcpProtocolCore::McpProtocolError::toJson(error));
    return response;
}

QString notReadyText()
{
    return TextLorvaneMcpProtocolCore::McpTranslation::translate("Server is not ready.");
}

QString timeoutText()
{
    return TextLorvaneMcpProtocolCore::McpTranslation::translate("The server did not answer in time.");
}

bool isRequest(const QJsonObject &message)
{
    return message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"));
}

}
