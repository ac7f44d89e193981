#include "mcpclientsse.h"

#include "mcpclientauthorizations_p.h"

#include "mcpclienthttpanswer_p.h"
#include "mcpclientsseplugininterface.h"
#include "mcpclientutils.h"
#include "mcpoauthauthorizer.h"
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

#include "mcplimits.h"
#include "mcpprotocolsettings.h"
#include "mcpprotocolsseparser.h"
#include "mcptranslation_p.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#if QT_CONFIG(ssl)
#include <QSslError>
#endif

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {

// Bytes taken from the stream per parser feed, so that an oversized event is
// noticed after at most this much more.
constexpr qint64 readPieceSize = 1024 * 1024;

// A reply that already failed (its finished() still on the way) must not be
// aborted: Qt would report a second error and warn. Its finished() follows.
void abortQuietly(QNetworkReply *reply)
{
    if (!reply->isFinished() && reply->error() == QNetworkReply::NoError)
        reply->abort();
}

bool isRequest(const QJsonObject &message)
{
    return McpClientUtils::isRequest(message);
}

// Late answers to requests that timed out are recognised among this many.
constexpr qsizetype maxExpiredRequests = 1024;

QString connectionLostText()
{
    return McpTranslation::translate("Connection lost before receiving answer.");
}

int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http"))
        return url.port(80);
    if (scheme == QLatin1String("https"))
        return url.port(443);
    return url.port();
}

bool sameOrigin(const QUrl &first, const QUrl &second)
{
    return first.scheme() == second.scheme() && first.host() == second.host()
        && effectivePort(first) == effectivePort(second);
}

}

McpClientSse::McpClientSse(McpClientSsePluginInterface *pluginInterface, QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , eventParser(std::make_unique<TextLorvaneMcpProtocolCore::McpProtocolSseParser>())
    , networkManager(new QNetworkAccessManager(this))
    , pluginInterface(pluginInterface)
    , authorizations(new McpClientAuthorizations(this))
    , maximumMessage(TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize)
{
}

McpClientSse::~McpClientSse()
{
    // The reply dies with networkManager; none of its handlers may run on a half-destroyed client.
    if (streamReply)
        disconnect(streamReply, nullptr, this, nullptr);
    // Nothing waiting for the authorizer may call back into a client being destroyed.
    delete authorizations;
    authorizations = nullptr;
}

void McpClientSse::connection()
{
    if (streamReply || streamHeld) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Client already started:" << streamUrl;
        return;
    }

    const TextLorvaneMcpProtocolCore::McpProtocolSettings settings = pluginInterface->protocolSettings();
    const QUrl url = settings.serverUrl();
    if (url.isEmpty() || !url.isValid()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to start client. Url is invalid:" << url;
        // Reported from the event loop, so a host that starts and then enters exec() sees it.
        const quint64 failedRun = ++run;
        QMetaObject::invokeMethod(
            this,
            [this, failedRun] {
                if (failedRun != run)
                    return;
                const QPointer<McpClientSse> guard(this);
                Q_EMIT error(McpTranslation::translate("Impossible to start client. URL is invalid."));
                if (guard && failedRun == run)
                    Q_EMIT finished();
            },
            Qt::QueuedConnection);
        return;
    }

    endpointUrl.clear();
    outstandingRequests.clear();
    expiredRequests.clear();
    streamEnded = false;
    streamAuthAttempts = 0;
    ++run;
    streamUrl = url;
    openStream();
}

void McpClientSse::openStream()
{
    eventParser->clear();
    const TextLorvaneMcpProtocolCore::McpProtocolSettings settings = pluginInterface->protocolSettings();
    QNetworkRequest request(streamUrl);
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream"));
    request.setRawHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    // Redirects would otherwise carry the token and the extra headers to any origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    McpClientUtils::addHeaders(request, settings.headers());
    McpClientUtils::addCaCertificates(request, extraCaCertificates);
    addAuthorization(request);

    QNetworkReply *reply = networkManager->get(request);
    // Bounds what the network layer buffers ahead of the parser.
    McpClientUtils::limitReadBuffer(reply, readPieceSize);
    streamReply = reply;

    connect(reply, &QNetworkReply::finished, this, [this, reply]() { slotStreamFinished(reply); });
#if QT_CONFIG(ssl)
    connect(reply, &QNetworkReply::sslErrors, this, [](const QList<QSslError> &errors) {
        for (const QSslError &sslError : errors)
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << sslError.errorString();
    });
#endif
    connect(reply, &QNetworkReply::errorOccurred, this, [this, reply](QNetworkReply::NetworkError) {
        // A refusal the authorizer may lift is reported only if it cannot.
        if (!authorizationRefused(reply))
            Q_EMIT error(McpClientUtils::replyFailureText(reply));
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply]() {
        slotRead(reply);
    });
}

qint64 McpClientSse::maximumMessageSize() const
{
    return maximumMessage;
}

void McpClientSse::setMaximumMessageSize(qint64 bytes)
{
    if (bytes < 1)
        return refuseSetting("maximumMessageSize", bytes);
    maximumMessage = bytes;
}

QList<QSslCertificate> McpClientSse::caCertificates() const
{
    return extraCaCertificates;
}

void McpClientSse::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    extraCaCertificates = certificates;
}

int McpClientSse::requestTimeout() const
{
    return requestTimeoutMs;
}

void McpClientSse::setRequestTimeout(int ms)
{
    if (ms < 0)
        return refuseSetting("requestTimeout", ms);
    requestTimeoutMs = ms;
}

void McpClientSse::setAuthorizer(McpOAuthAuthorizer *authorizer)
{
    authorizations->setAuthorizer(authorizer);
}

McpOAuthAuthorizer *McpClientSse::authorizer() const
{
    return authorizations->authorizer();
}

// A configured auth token keeps the client exactly as it is without an authorizer.
bool McpClientSse::usesAuthorizer() const
{
    return authorizations->authorizer() && pluginInterface->protocolSettings().authToken().isEmpty();
}

bool McpClientSse::authorizationRefused(const QNetworkReply *reply) const
{
    return usesAuthorizer() && authorizations->refused(reply);
}

// Last, so a configured token replaces an "Authorization" extra header.
void McpClientSse::addAuthorization(QNetworkRequest &request) const
{
    const QByteArray token = pluginInterface->protocolSettings().authToken();
    if (!token.isEmpty()) {
        McpClientUtils::addBearer(request, token);
        return;
    }
    const QByteArray authorization = authorizations->authorization(streamUrl);
    if (!authorization.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"), authorization);
}

void McpClientSse::stop()
{
    endpointUrl.clear();
    // Ended by the host: outstanding requests end silently.
    outstandingRequests.clear();
    authorizations->clear();
    ++run;
    if (std::exchange(streamHeld, false)) {
        // No reply to report the end: the stream was waiting for authorization.
        streamEnded = true;
        Q_EMIT finished();
        return;
    }
    // The aborted reply reports the cancellation and its end through the
    // handlers of connection(); one that already failed reports its end anyway.
    if (streamReply)
        abortQuietly(streamReply);
}

void McpClientSse::slotStreamFinished(QNetworkReply *reply)
{
    if (streamReply == reply && authorizationRefused(reply)) {
        streamReply = nullptr;
        reply->deleteLater();
        streamHeld = true;
        const quint64 streamRun = run;
        authorizations->await(streamUrl, reply, streamAuthAttempts++, [this, streamRun](const QString &failure) {
            if (streamRun != run)
                return;
            streamHeld = false;
            if (failure.isEmpty()) {
                openStream();
                return;
            }
            streamEnded = true;
            const QPointer<McpClientSse> guard(this);
            Q_EMIT error(failure);
            if (guard && streamRun == run)
                Q_EMIT finished();
        });
        return;
    }
    if (streamReply == reply) {
        streamReply = nullptr;
        streamEnded = true;
    }
    reply->deleteLater();
    const QPointer<McpClientSse> guard(this);
    failOutstandingRequests();
    if (guard)
        Q_EMIT finished();
}

void McpClientSse::failOutstandingRequests()
{
    const QList<QJsonValue> ids = std::exchange(outstandingRequests, {});
    if (ids.isEmpty())
        return;
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Event stream ended with requests unanswered:" << ids.size();
    const QString text = connectionLostText();
    const QPointer<McpClientSse> guard(this);
    const quint64 current = run;
    for (const QJsonValue &id : ids) {
        Q_EMIT error(text);
        if (!guard || run != current)
            return;
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, text));
        if (!guard || run != current)
            return;
    }
}

void McpClientSse::dropTooBigStream(QNetworkReply *reply)
{
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Event too big, drop the connection";
    disconnect(reply, nullptr, this, nullptr);
    abortQuietly(reply);
    eventParser->clear();
    const QPointer<McpClientSse> guard(this);
    const quint64 current = run;
    Q_EMIT error(McpTranslation::translate("Message received from server is too big."));
    if (!guard || run != current)
        return;
    slotStreamFinished(reply);
}

void McpClientSse::send(const QJsonObject &message)
{
    if (!endpointUrl.isValid()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Endpoint not received from server. Can't send message";
        refuseUnsent(message);
        return;
    }
    if (streamEnded) {
        // Its answer could only come on the stream that has ended.
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Event stream ended. Can't send message";
        const QString text = connectionLostText();
        Q_EMIT error(text);
        if (isRequest(message))
            Q_EMIT received(McpClientUtils::createConnectionErrorResponse(message.value(QLatin1String("id")), text));
        return;
    }

    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " send " << body;

    // Only a request is owed an answer; a notification or a response the client sent is not.
    const QJsonValue id = message.contains(QLatin1String("method")) ? message.value(QLatin1String("id")) : QJsonValue(QJsonValue::Undefined);
    const PostSlot slot = std::make_shared<QPointer<QNetworkReply>>();
    if (!id.isUndefined()) {
        outstandingRequests.append(id);
        armTimeout(id, slot);
    }
    postMessage(body, id, 0, false, slot);
}

void McpClientSse::refuseUnsent(const QJsonObject &message)
{
    const QString text = McpClientUtils::notReadyText();
    const QPointer<McpClientSse> guard(this);
    const quint64 current = run;
    Q_EMIT error(text);
    if (guard && current == run && isRequest(message))
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(message.value(QLatin1String("id")), text));
}

void McpClientSse::armTimeout(const QJsonValue &id, const PostSlot &slot)
{
    if (requestTimeoutMs <= 0)
        return;
    const quint64 armedRun = run;
    QTimer::singleShot(requestTimeoutMs, this, [this, id, slot, armedRun] {
        // Answered, failed or ended with its run meanwhile.
        if (armedRun != run || !outstandingRequests.removeOne(id))
            return;
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "No answer in time. Request:" << id << "time-out:" << requestTimeoutMs;
        expiredRequests.append(id);
        if (expiredRequests.size() > maxExpiredRequests)
            expiredRequests.removeFirst();
        if (QNetworkReply *post = slot->data()) {
            disconnect(post, nullptr, this, nullptr);
            post->deleteLater();
        }
        const QString text = McpClientUtils::timeoutText();
        const QPointer<McpClientSse> guard(this);
        Q_EMIT error(text);
        if (guard && armedRun == run)
            Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, text));
    });
}

void McpClientSse::postMessage(const QByteArray &body, const QJsonValue &id, int attempt, bool refreshed, const PostSlot &slot)
{
    const quint64 postRun = run;
    // Timed out while it waited for the authorizer.
    if (!id.isUndefined() && !outstandingRequests.contains(id))
        return;
    const auto resend = [this, body, id, postRun, slot](int nextAttempt) {
        return [this, body, id, postRun, nextAttempt, slot](const QString &failure) {
            if (!failure.isEmpty())
                postFailed(id, postRun, failure);
            else if (postRun == run)
                postMessage(body, id, nextAttempt, true, slot);
        };
    };
    // One renewal per sending: a token that expires on arrival must not loop.
    if (!refreshed && usesAuthorizer() && authorizations->holdForRefresh(streamUrl, resend(attempt)))
        return;

    const TextLorvaneMcpProtocolCore::McpProtocolSettings settings = pluginInterface->protocolSettings();
    QNetworkRequest request(endpointUrl);
    request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    McpClientUtils::addHeaders(request, settings.headers());
    McpClientUtils::addCaCertificates(request, extraCaCertificates);
    addAuthorization(request);

    QNetworkReply *reply = networkManager->post(request, body);
    // The body is not read (answers arrive on the event stream) but drained
    // as it comes; a body without end must not hold the request for ever.
    McpClientUtils::limitReadBuffer(reply, readPieceSize);
    *slot = reply;
    auto drained = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, id, postRun, drained]() {
        *drained += reply->skip(reply->bytesAvailable());
        if (*drained <= maximumMessage)
            return;
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Answer to a post too large, connection dropped. Limit:" << maximumMessage;
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
        postFailed(id, postRun, McpTranslation::translate("Message received from server is too big."));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, id, postRun, attempt, resend]() {
        reply->deleteLater();
        // The body is not read: answers arrive on the event stream.
        if (reply->error() == QNetworkReply::NoError)
            return;
        if (postRun == run && authorizationRefused(reply)) {
            authorizations->await(streamUrl, reply, attempt, resend(attempt + 1));
            return;
        }
        postFailed(id, postRun, McpClientUtils::replyFailureText(reply), McpClientUtils::httpStatus(reply));
    });
}

void McpClientSse::postFailed(const QJsonValue &id, quint64 postRun, const QString &text, int httpStatus)
{
    // A stopped run, or a request the stream's end has already failed.
    if (postRun != run || (!id.isUndefined() && !outstandingRequests.removeOne(id))) {
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Post of an ended run failed:" << text;
        return;
    }
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Post failed:" << text;
    const QPointer<McpClientSse> guard(this);
    Q_EMIT error(text);
    if (guard && !id.isUndefined() && postRun == run)
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, text, httpStatus));
}

void McpClientSse::slotRead(QNetworkReply *reply)
{
    if (authorizationRefused(reply)) {
        reply->readAll(); // a refusal, not the stream
        return;
    }
    const QPointer<McpClientSse> guard(this);
    while (guard && reply == streamReply && reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(readPieceSize);
        // Refused before the parser grows past the limit, not after.
        if (McpClientHttpAnswer::wouldExceed(*eventParser, piece, maximumMessage)) {
            dropTooBigStream(reply);
            return;
        }
        const QList<TextLorvaneMcpProtocolCore::McpProtocolSseParser::Event> events = eventParser->feed(piece);
        for (const TextLorvaneMcpProtocolCore::McpProtocolSseParser::Event &event : events) {
            // A handler that stopped or restarted the client makes the rest of this stream stale.
            if (!guard || reply != streamReply)
                return;
            if (event.data.size() > maximumMessage) {
                dropTooBigStream(reply);
                return;
            }
            if (event.event == "endpoint")
                handleEndpoint(reply, event.data);
            else if (event.event == "message")
                handleMessage(event.data);
            else
                qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Ignore event:" << event.event;
        }
        if (guard && reply == streamReply && eventParser->pendingSize() > maximumMessage) {
            dropTooBigStream(reply);
            return;
        }
    }
}

void McpClientSse::handleEndpoint(const QNetworkReply *reply, const QByteArray &data)
{
    const QUrl streamUrl = reply->url();
    const QUrl url = streamUrl.resolved(QUrl(QString::fromUtf8(data), QUrl::TolerantMode));
    if (!url.isValid() || !sameOrigin(url, streamUrl)) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Endpoint refused, not on the origin of the event stream:" << url;
        Q_EMIT error(McpTranslation::translate("Endpoint refused: it is not on the origin of the event stream."));
        return;
    }
    const bool wasReady = endpointUrl.isValid();
    endpointUrl = url;
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Endpoint:" << endpointUrl;
    if (!wasReady)
        Q_EMIT started();
}

void McpClientSse::handleMessage(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Invalid message:" << parseError.errorString() << data;
        return;
    }
    const QJsonObject message = document.object();
    if (!message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"))) {
        const QJsonValue id = message.value(QLatin1String("id"));
        // The request already got its time-out error: one answer only.
        if (!outstandingRequests.removeOne(id) && expiredRequests.removeOne(id)) {
            qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Late answer dropped:" << id;
            return;
        }
    }
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " received " << document;
    Q_EMIT received(message);
}
