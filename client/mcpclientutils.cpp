/*
 * Turns the parts of an HTTP exchange into what a transport needs: headers and TLS settings on the
 * way out, readable text or a JSON-RPC error on the way back. The request helpers change the
 * caller's object in place and keep no state of their own. For failures, replyFailureText() asks
 * httpStatus() first and words an HTTP refusal through httpStatusMeaning(); just when there is no
 * such status does it look at the network error. Its text can then serve as the message of
 * createConnectionErrorResponse().
 */
#include "mcpclientutils.h"

#include "pelvaclientlog.h"

#include "mcpprotocolerror.h"
#include "mcptranslation_p.h"

#include <QNetworkReply>
#include <QUrl>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace McpClientUtils {

void addHeaders(QNetworkRequest &request, const QList<QString> &headers)
{
    for (const QString &entry : headers) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        // Covers both a missing colon (-1) and an empty name (0, as in ":value"). The warning
        // leaves the entry out, since a header value may be a credential.
        if (colon <= 0) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Invalid header, expected \"Name: Value\"";
            continue;
        }
        const QByteArray name = entry.left(colon).trimmed().toUtf8();
        // Everything after the first colon belongs to the value, so "X-Target: host:80" gives the
        // value "host:80".
        const QByteArray value = entry.mid(colon + 1).trimmed().toUtf8();
        request.setRawHeader(name, value);
    }
}

void addBearer(QNetworkRequest &request, const QByteArray &token)
{
    if (token.isEmpty())
        return;
    const QByteArray authorization = QByteArrayLiteral("Authorization");
    if (request.hasRawHeader(authorization))
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Authorization header replaced by auth token";
    // setRawHeader() replaces the old value instead of adding a second one, so the request carries
    // a single Authorization header.
    request.setRawHeader(authorization, QByteArrayLiteral("Bearer ") + token);
}

void limitReadBuffer(QNetworkReply *reply, qint64 bytes)
{
    reply->setReadBufferSize(bytes);
    // The queued call runs after control has left this function, when the reply may already be
    // deleted; the guarded pointer turns that case into a no-op.
    const QPointer<QNetworkReply> guard(reply);
    QMetaObject::invokeMethod(
        reply,
        [guard, bytes] {
            if (guard)
                guard->setReadBufferSize(bytes);
        },
        Qt::QueuedConnection);
}

void addCaCertificates(QNetworkRequest &request, const QList<QSslCertificate> &certificates)
{
#if QT_CONFIG(ssl)
    if (certificates.isEmpty())
        return;
    // sslConfiguration() returns a copy. The additions reach the request only through
    // setSslConfiguration() below.
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.addCaCertificates(certificates);
    request.setSslConfiguration(configuration);
#else
    Q_UNUSED(request);
    Q_UNUSED(certificates);
#endif
}

QJsonObject createConnectionErrorResponse(const QJsonValue &id, const QString &message, int httpStatus)
{
    TextLorvaneMcpProtocolCore::McpProtocolError error;
    error.setCode(-32000);
    error.setMessage(message);

    QJsonObject errorObject = TextLorvaneMcpProtocolCore::McpProtocolError::toJson(error);
    // Lets a host tell a refused token from a wrong URL without parsing the text.
    if (httpStatus > 0)
        errorObject.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("httpStatus"), httpStatus}});

    QJsonObject response;
    response.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    // The id goes back unchanged, number or string, because the requester pairs answers with
    // requests by it.
    response.insert(QStringLiteral("id"), id);
    response.insert(QStringLiteral("error"), errorObject);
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

QString httpStatusMeaning(int status)
{
    // Statuses with advice of their own come first; the ranges below take the rest. So 503 is
    // reported as a server failure, 302 as a redirect and 418 as a plain refusal.
    switch (status) {
    case 400:
        return McpTranslation::translate("the server refused the request as malformed");
    case 401:
        return McpTranslation::translate("the token was refused or missing; check the token or sign in again");
    case 403:
        return McpTranslation::translate("the server forbids this client or token; check the token's rights");
    case 404:
        return McpTranslation::translate("nothing is served at this URL; check the path and the transport");
    case 405:
        return McpTranslation::translate("this URL does not take that method; check the transport");
    case 406:
        return McpTranslation::translate("the server does not offer what the client accepts; check the transport");
    case 413:
        return McpTranslation::translate("the message is too large for the server");
    case 415:
        return McpTranslation::translate("the server does not take JSON here; check the URL and the transport");
    case 429:
        return McpTranslation::translate("too many requests: the server asks to slow down; try again later");
    default:
        break;
    }
    if (status >= 500)
        return McpTranslation::translate("the server failed; see the server's log");
    if (status >= 300 && status < 400)
        return McpTranslation::translate("the server redirects to where the client does not follow; use the URL it names");
    return McpTranslation::translate("the server refused the request");
}

int httpStatus(const QNetworkReply *reply)
{
    // Without an HTTP answer the attribute is an invalid variant, which toInt() turns into 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // For example 204 gives 0 while 302 and 404 are returned as they are, so a result above 0
    // means the server itself turned the exchange down.
    return status >= 300 ? status : 0;
}

QString replyFailureText(const QNetworkReply *reply)
{
    const QString url = reply->url().toString(QUrl::RemoveUserInfo);
    const int status = httpStatus(reply);
    // The status must be looked at before error(): Qt reports an error for HTTP refusals too, and
    // the switch below would lose the advice that belongs to the status.
    if (status > 0) {
        // The three-argument arg() fills all places in one pass. With chained calls, a "%20"
        // inside the URL could be taken for a place marker.
        return McpTranslation::translate("The server at %1 answered HTTP %2: %3.")
            .arg(url, QString::number(status), httpStatusMeaning(status));
    }
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return McpTranslation::translate("Could not connect to %1: the connection was refused; check that the server runs and listens there.", url);
    case QNetworkReply::HostNotFoundError:
        return McpTranslation::translate("Could not connect to %1: the host was not found; check the host name.", url);
    case QNetworkReply::TimeoutError:
        return McpTranslation::translate("Could not reach %1: the connection timed out; check the address and the network.", url);
    case QNetworkReply::RemoteHostClosedError:
        return McpTranslation::translate("The server at %1 closed the connection before the answer was complete.", url);
    case QNetworkReply::SslHandshakeFailedError:
        return McpTranslation::translate("Could not connect to %1: the server's certificate is not trusted; for a server with a private certificate authority, add that authority to the trusted ones.", url);
    case QNetworkReply::OperationCanceledError:
        return McpTranslation::translate("The connection to %1 was closed because the client stopped.", url);
    default:
        break;
    }
    return McpTranslation::translate("The exchange with %1 failed: %2.").arg(url, reply->errorString());
}

bool isRequest(const QJsonObject &message)
{
    // Only the presence of the keys counts. A notification lacks the id and a response lacks the
    // method, so neither qualifies.
    return message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"));
}

}
