#include "mcpserversse.h"

#include "mcpserversseplugininterface.h"
#include "pelvaserverlog.h"

#include "mcpprotocolsettings.h"
#include "mcptranslation_p.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#if QT_CONFIG(ssl)
#include <QSslError>
#endif

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {

// Bytes the stream's reply holds and hands over at a time.
constexpr qint64 maximumReadSize = 65536;
// Bytes of each piece written to the debug log.
constexpr qsizetype maximumLoggedSize = 1024;

}

McpServerSse::McpServerSse(McpServerSsePluginInterface *pluginInterface, QObject *parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
    , pluginInterface(pluginInterface)
{
}

McpServerSse::~McpServerSse()
{
    // The reply dies with networkManager; none of its handlers may run on a half-destroyed transport.
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
}

void McpServerSse::connection()
{
    if (reply) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server already started:" << reply->url();
        return;
    }

    const TextLorvaneMcpProtocolCore::McpProtocolSettings settings = pluginInterface->protocolSettings();
    const QUrl url = settings.serverUrl();
    if (url.isEmpty() || !url.isValid()) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to start server. Url is invalid:" << url;
        Q_EMIT error(McpTranslation::translate("Impossible to start server. URL is invalid."));
        return;
    }

    QNetworkRequest request(url);
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream"));
    request.setRawHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    // Extra headers often carry keys: a redirect must not take them to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Same rule as the client library's header helper, which this library does not link.
    const QStringList headers = settings.headers();
    for (const QString &entry : headers) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid header, expected \"Name: Value\"";
            continue;
        }
        request.setRawHeader(entry.left(colon).trimmed().toUtf8(), entry.mid(colon + 1).trimmed().toUtf8());
    }

    QNetworkReply *getReply = networkManager->get(request);
    reply = getReply;
    // What the peer sends is only logged: hold no more of it than one read.
    getReply->setReadBufferSize(maximumReadSize);

    connect(getReply, &QNetworkReply::finished, this, [this, getReply]() {
        if (reply == getReply)
            reply = nullptr;
        getReply->deleteLater();
        Q_EMIT finished();
    });
#if QT_CONFIG(ssl)
    connect(getReply, &QNetworkReply::sslErrors, this, [](const QList<QSslError> &errors) {
        for (const QSslError &sslError : errors)
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << sslError.errorString();
    });
#endif
    connect(getReply, &QNetworkReply::errorOccurred, this, [this, getReply](QNetworkReply::NetworkError) {
        Q_EMIT error(getReply->errorString());
    });
    connect(getReply, &QNetworkReply::readyRead, this, [this, getReply]() {
        slotRead(getReply);
    });
}

void McpServerSse::stop()
{
    // The reply reports the cancellation and its end through the handlers of connection().
    if (reply)
        reply->abort();
}

void McpServerSse::send(const QJsonObject &message)
{
    Q_UNUSED(message)
    qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Sending message is not implemented yet.";
    Q_EMIT error(McpTranslation::translate("Sending message is not implemented yet."));
}

void McpServerSse::slotRead(QNetworkReply *getReply)
{
    // Read in bounded pieces, and log only the start of each.
    while (getReply->bytesAvailable() > 0) {
        const QByteArray bytes = getReply->read(maximumReadSize);
        if (bytes.isEmpty())
            break;
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " response " << bytes.size() << "bytes:" << bytes.left(maximumLoggedSize);
    }
}
