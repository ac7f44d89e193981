#include "mcpclientstreamablehttp_p.h"

#include "mcpclientauthorizations_p.h"

#include "mcpclienthttpanswer_p.h"
#include "mcpclientrequestheaders_p.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpclientutils.h"
#include "mcpoauthauthorizer.h"
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

#include "mcpprotocolsettings.h"
#include "mcpjsonwriter_p.h"
#include "mcplimits.h"
#include "mcptranslation_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QSslCertificate>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#include <QSslError>
#endif

#include <optional>
#include <utility>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;
using TextLorvaneMcpProtocolCore::McpProtocolSseParser;
using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {

// Deleting a reply cancels its transfer and closes its connection without
// reporting anything. abort() would race an error the network thread may
// already have queued for the reply, and Qt warns when a reply fails twice.
void dropReply(QNetworkReply *reply)
{
    reply->deleteLater();
}

// A server's retry value is kept within these bounds: 0 would make a
// resumption loop spin, a huge value would stall the stream for weeks.
constexpr int minServerRetryMs = 100;
constexpr int maxRetryDelayMs = 30000;
constexpr int maxConsecutiveRetries = 5;
// Event streams are read in slices of this size and their replies buffer no
// more, so a large event is not held by the reply, a read buffer and the
// parser all at once.
constexpr qint64 streamSliceSize = 256 * 1024;
// What follows the initialized notification waits at most this long for the
// server to take it: a server that never answers it must not hold the
// session's traffic for good.
constexpr int initializedHoldMs = 2000;

int statusCode(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray contentType(const QNetworkReply *reply)
{
    return reply->rawHeader(QByteArrayLiteral("Content-Type"));
}

bool isEventStream(const QNetworkReply *reply)
{
    return McpClientHttpAnswer::isEventStream(contentType(reply));
}

bool isJson(const QNetworkReply *reply)
{
    return McpClientHttpAnswer::isJson(contentType(reply));
}

// Only a 2xx event stream is read as events; an error body is no stream.
bool isStreamAnswer(const QNetworkReply *reply)
{
    const int status = statusCode(reply);
    return status >= 200 && status < 300 && isEventStream(reply);
}

// A retry value sent by the server wins, within bounds; otherwise the delay
// doubles from the first one, up to 30 s.
int nextRetryDelay(int firstDelay, int serverRetry, int attempts)
{
    if (serverRetry >= 0)
        return qBound(qMin(minServerRetryMs, firstDelay), serverRetry, maxRetryDelayMs);
    return int(qMin(qint64(firstDelay) << attempts, qint64(maxRetryDelayMs)));
}

} // namespace

McpClientStreamableHttp::McpClientStreamableHttp(McpClientStreamableHttpPluginInterface *pluginInterface, QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , networkManager(new QNetworkAccessManager(this))
    , pluginInterface(pluginInterface)
    , authorizations(new McpClientAuthorizations(this))
    , maximumMessage(TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize)
    , toolHeaders(std::make_unique<ToolHeaderCatalog>())
{
}

McpClientStreamableHttp::~McpClientStreamableHttp()
{
    closeEventStream();
    abortPendingReplies();
    // Nothing waiting for the authorizer may call back into a client being destroyed.
    delete authorizations;
    authorizations = nullptr;
}

void McpClientStreamableHttp::connection()
{
    if (running) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Client already started:" << serverUrl;
        return;
    }

    const QUrl url = settings().serverUrl();
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to start client. Url is invalid:" << url;
        // Reported from the event loop: a host that connects, starts and then
        // enters exec() must still see the failure and the end.
        const qint64 failedGeneration = generation;
        QMetaObject::invokeMethod(
            this,
            [this, failedGeneration] {
                if (running || failedGeneration != generation)
                    return;
                Q_EMIT error(McpTranslation::translate("Impossible to start client. URL is invalid."));
                Q_EMIT finished();
            },
            Qt::QueuedConnection);
        return;
    }

    serverUrl = url;
    sessionId.clear();
    protocolVersion.clear();
    eventStream.reset();
    toolHeaders->tools.clear();
    running = true;
    Q_EMIT started();
}

void McpClientStreamableHttp::stop()
{
    if (!running)
        return;

    if (!sessionId.isEmpty()) {
        QNetworkReply *reply = networkManager->deleteResource(createRequest());
        McpClientUtils::limitReadBuffer(reply, streamSliceSize);
        // Its body means nothing; one that goes on for ever ends the exchange.
        auto discarded = std::make_shared<qint64>(0);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply, discarded] {
            *discarded += reply->skip(reply->bytesAvailable());
            if (*discarded > maximumMessage) {
                qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Delete session: answer too large, dropped";
                disconnect(reply, nullptr, this, nullptr);
                dropReply(reply);
            }
        });
        connect(reply, &QNetworkReply::finished, this, [reply] {
            qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Delete session:" << statusCode(reply) << reply->errorString();
            reply->deleteLater();
        });
    }

    closeEventStream();
    abortPendingReplies();
    sessionId.clear();
    protocolVersion.clear();
    running = false;
    Q_EMIT finished();
}

void McpClientStreamableHttp::send(const QJsonObject &message)
{
    if (!running) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Client not started. Can't send message";
        refuseUnsent(message);
        return;
    }

    auto stream = std::make_shared<RequestStream>();
    const QJsonValue method = message.value(QLatin1String("method"));
    stream->method = method.toString();
    stream->isInitialize = stream->method == QLatin1String("initialize");
    if (!method.isUndefined())
        stream->id = message.value(QLatin1String("id"));

    // A message that claims a protocol version of its own is stateless traffic.
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    stream->stateless = params.value(QLatin1String("_meta")).toObject().contains(QLatin1String("io.modelcontextprotocol/protocolVersion"));
    if (stream->stateless) {
        const McpClientRequestHeaders::ToolDeclarations *tool = nullptr;
        if (stream->method == QLatin1String("tools/call")) {
            const auto known = toolHeaders->tools.constFind(params.value(QLatin1String("name")).toString());
            if (known != toolHeaders->tools.constEnd())
                tool = &known.value();
            if (tool && !tool->problem.isEmpty()) {
                refuseToolCall(message, tool->problem);
                return;
            }
        }
        stream->headers = McpClientRequestHeaders::headers(message, tool);
    }

    const QByteArray body = TextLorvaneMcpProtocolCore::McpJsonWriter::compact(message);
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " send " << body;
    // A subscription stream is meant to stay open as long as the host wants it.
    if (!stream->id.isUndefined() && !stream->id.isNull() && stream->method != QLatin1String("subscriptions/listen"))
        armTimeout(stream);
    sendPost(stream, body);
}

// Each POST travels on a connection of its own, so a later one may reach the
// server first. What follows the initialized notification waits until the
// server has taken it: a request must not arrive before it, nor the
// notification after the session's end.
void McpClientStreamableHttp::sendPost(const Stream &stream, const QByteArray &body)
{
    if (holdingPosts) {
        heldPosts.append({stream, body});
        return;
    }
    if (!stream->stateless && stream->method == QLatin1String("notifications/initialized")) {
        stream->holdsPosts = true;
        holdingPosts = true;
        const std::weak_ptr<RequestStream> weak = stream;
        const qint64 heldGeneration = generation;
        QTimer::singleShot(initializedHoldMs, this, [this, weak, heldGeneration] {
            if (const Stream held = weak.lock(); held && heldGeneration == generation)
                releaseHeldPosts(held.get());
        });
    }
    postMessage(stream, body, false);
}

// The initialized notification was answered or failed, or waited too long:
// what waited goes out, in the order it was sent (a request that timed out
// meanwhile stays unsent).
void McpClientStreamableHttp::releaseHeldPosts(RequestStream *stream)
{
    if (!std::exchange(stream->holdsPosts, false))
        return;
    holdingPosts = false;
    const qint64 current = generation;
    const QList<std::pair<Stream, QByteArray>> held = std::exchange(heldPosts, {});
    for (const auto &post : held) {
        if (current != generation)
            return;
        sendPost(post.first, post.second);
    }
}

void McpClientStreamableHttp::refuseUnsent(const QJsonObject &message)
{
    const QString text = McpClientUtils::notReadyText();
    const qint64 current = generation;
    Q_EMIT error(text);
    if (current == generation && McpClientUtils::isRequest(message))
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(message.value(QLatin1String("id")), text));
}

void McpClientStreamableHttp::refuseToolCall(const QJsonObject &message, const QString &problem)
{
    const QString tool = message.value(QLatin1String("params")).toObject().value(QLatin1String("name")).toString();
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Tool call not sent, invalid x-mcp-header declaration:" << tool << problem;
    const QString text = McpTranslation::translate("Tool %1 was not called: its input schema declares its header parameters (x-mcp-header) wrongly.", tool)
        + QLatin1Char(' ') + problem;
    const QJsonValue id = message.value(QLatin1String("id"));
    const bool request = McpClientUtils::isRequest(message);
    // From the event loop: the host gets the reply of its send() first.
    const qint64 refusedGeneration = generation;
    QMetaObject::invokeMethod(
        this,
        [this, text, id, request, refusedGeneration] {
            if (refusedGeneration != generation)
                return;
            Q_EMIT error(text);
            if (request && refusedGeneration == generation)
                Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, text));
        },
        Qt::QueuedConnection);
}

void McpClientStreamableHttp::learnTools(const QJsonObject &result)
{
    const QJsonArray tools = result.value(QLatin1String("tools")).toArray();
    for (const QJsonValue &value : tools) {
        const QJsonObject tool = value.toObject();
        const QString name = tool.value(QLatin1String("name")).toString();
        if (name.isEmpty())
            continue;
        McpClientRequestHeaders::ToolDeclarations declarations =
            McpClientRequestHeaders::toolDeclarations(tool.value(QLatin1String("inputSchema")).toObject());
        if (declarations.parameters.isEmpty() && declarations.problem.isEmpty()) {
            toolHeaders->tools.remove(name);
            continue;
        }
        if (!declarations.problem.isEmpty())
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Tool with invalid x-mcp-header declaration, calls refused:" << name << declarations.problem;
        if (toolHeaders->tools.size() >= ToolHeaderCatalog::maximumTools && !toolHeaders->tools.contains(name)) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Too many tools with x-mcp-header declarations, not kept:" << name;
            continue;
        }
        toolHeaders->tools.insert(name, std::move(declarations));
    }
}

void McpClientStreamableHttp::armTimeout(const Stream &stream)
{
    if (requestTimeoutMs <= 0)
        return;
    // Weak: an answered request need not live until its time-out.
    const std::weak_ptr<RequestStream> weak = stream;
    const qint64 armedGeneration = generation;
    QTimer::singleShot(requestTimeoutMs, this, [this, weak, armedGeneration] {
        const Stream expired = weak.lock();
        if (!expired || expired->ended || armedGeneration != generation)
            return;
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "No answer in time. Request:" << expired->id << "time-out:" << requestTimeoutMs;
        if (QNetworkReply *reply = expired->reply.data()) {
            disconnect(reply, nullptr, this, nullptr);
            dropReply(reply);
        }
        requestFailed(expired.get(), McpClientUtils::timeoutText());
    });
}

void McpClientStreamableHttp::postMessage(const Stream &stream, const QByteArray &body, bool refreshed)
{
    // Failed while it waited for the authorizer (its time-out, for one).
    if (stream->ended)
        return;
    // One renewal per sending: a token that expires on arrival must not loop.
    if (!refreshed && holdForRefresh([this, stream, body](const QString &failure) {
            if (failure.isEmpty())
                postMessage(stream, body, true);
            else
                requestFailed(stream.get(), failure);
        }))
        return;

    QNetworkRequest request = createRequest(stream->stateless);
    for (const auto &header : std::as_const(stream->headers))
        request.setRawHeader(header.first, header.second);
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json, text/event-stream"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply *reply = networkManager->post(request, body);
    // From the start, before any readyRead: every answer is taken in slices,
    // so a flood is never buffered ahead of the reader.
    McpClientUtils::limitReadBuffer(reply, streamSliceSize);
    trackReply(reply);
    stream->reply = reply;
    stream->body.clear();

    connect(reply, &QNetworkReply::readyRead, this, [this, reply, stream] {
        if (authorizationRefused(reply)) {
            reply->readAll(); // a refusal, not an answer
            return;
        }
        if (stream->isInitialize && sessionId.isEmpty())
            sessionId = reply->rawHeader(QByteArrayLiteral("Mcp-Session-Id"));
        if (isEventStream(reply)) {
            if (readEventStream(reply, stream.get()) < 0)
                dropOversized(reply, stream);
            return;
        }
        // Any other body is collected whole and checked as it grows, so a
        // huge one costs no more than the limit and a slice.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > maximumMessage || stream->body.size() + reply->bytesAvailable() > maximumMessage) {
            stream->body.clear();
            dropOversized(reply, stream);
            return;
        }
        // Grown towards the limit but never past it: a body just under the
        // limit must not take a block of twice the limit.
        const qint64 needed = stream->body.size() + reply->bytesAvailable();
        if (needed > stream->body.capacity())
            stream->body.reserve(qsizetype(qMin(qMax<qint64>(needed, 2 * stream->body.capacity()), maximumMessage)));
        stream->body.append(reply->readAll());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, stream, body] {
        postFinished(reply, stream, body);
    });
#if QT_CONFIG(ssl)
    // Not ignored: the reply fails and ends as a failed POST.
    connect(reply, &QNetworkReply::sslErrors, this, [](const QList<QSslError> &errors) {
        for (const QSslError &sslError : errors)
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << sslError.errorString();
    });
#endif
}

qint64 McpClientStreamableHttp::maximumMessageSize() const
{
    return maximumMessage;
}

void McpClientStreamableHttp::setMaximumMessageSize(qint64 bytes)
{
    if (bytes < 1)
        return refuseSetting("maximumMessageSize", bytes);
    maximumMessage = bytes;
}

int McpClientStreamableHttp::maximumResumptions() const
{
    return maximumResumptionCount;
}

void McpClientStreamableHttp::setMaximumResumptions(int count)
{
    if (count < 1)
        return refuseSetting("maximumResumptions", count);
    maximumResumptionCount = count;
}

int McpClientStreamableHttp::retryDelay() const
{
    return firstRetryDelayMs;
}

void McpClientStreamableHttp::setRetryDelay(int ms)
{
    if (ms < 1)
        return refuseSetting("retryDelay", ms);
    firstRetryDelayMs = ms;
}

QList<QSslCertificate> McpClientStreamableHttp::caCertificates() const
{
    return extraCaCertificates;
}

void McpClientStreamableHttp::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    extraCaCertificates = certificates;
}

int McpClientStreamableHttp::requestTimeout() const
{
    return requestTimeoutMs;
}

void McpClientStreamableHttp::setRequestTimeout(int ms)
{
    if (ms < 0)
        return refuseSetting("requestTimeout", ms);
    requestTimeoutMs = ms;
}

void McpClientStreamableHttp::setAuthorizer(McpOAuthAuthorizer *authorizer)
{
    authorizations->setAuthorizer(authorizer);
}

McpOAuthAuthorizer *McpClientStreamableHttp::authorizer() const
{
    return authorizations->authorizer();
}

// A configured auth token keeps the client exactly as it is without an authorizer.
bool McpClientStreamableHttp::usesAuthorizer() const
{
    return authorizations->authorizer() && settings().authToken().isEmpty();
}

bool McpClientStreamableHttp::authorizationRefused(const QNetworkReply *reply) const
{
    return usesAuthorizer() && authorizations->refused(reply);
}

bool McpClientStreamableHttp::holdForRefresh(const std::function<void(const QString &)> &handler)
{
    return usesAuthorizer() && authorizations->holdForRefresh(serverUrl, handler);
}

void McpClientStreamableHttp::awaitAuthorization(const QNetworkReply *reply, int attempt, const std::function<void(const QString &)> &handler)
{
    authorizations->await(serverUrl, reply, attempt, handler);
}

McpProtocolSettings McpClientStreamableHttp::settings() const
{
    return pluginInterface ? pluginInterface->protocolSettings() : McpProtocolSettings();
}

// A stateless message carries neither the session nor the negotiated
// version: it names its own version in its headers.
QNetworkRequest McpClientStreamableHttp::createRequest(bool stateless) const
{
    const McpProtocolSettings current = settings();
    QNetworkRequest request(serverUrl);
    // Redirects would otherwise carry the token and the extra headers to any origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    McpClientUtils::addHeaders(request, current.headers());
    if (!sessionId.isEmpty() && !stateless)
        request.setRawHeader(QByteArrayLiteral("Mcp-Session-Id"), sessionId);
    if (!protocolVersion.isEmpty() && !stateless)
        request.setRawHeader(QByteArrayLiteral("MCP-Protocol-Version"), protocolVersion);
    McpClientUtils::addCaCertificates(request, extraCaCertificates);
    // Last, so a configured token replaces an "Authorization" extra header.
    McpClientUtils::addBearer(request, current.authToken());
    if (current.authToken().isEmpty()) {
        const QByteArray authorization = authorizations->authorization(serverUrl);
        if (!authorization.isEmpty())
            request.setRawHeader(QByteArrayLiteral("Authorization"), authorization);
    }
    return request;
}

void McpClientStreamableHttp::trackReply(QNetworkReply *reply)
{
    pendingReplies.removeIf([](const QPointer<QNetworkReply> &pending) { return pending.isNull(); });
    pendingReplies.append(reply);
}

void McpClientStreamableHttp::abortPendingReplies()
{
    ++generation;
    // Held messages end with the run like those on the wire.
    heldPosts.clear();
    holdingPosts = false;
    // Requests waiting for authorization end with the run, silently.
    if (authorizations)
        authorizations->clear();
    const QList<QPointer<QNetworkReply>> replies = std::exchange(pendingReplies, {});
    for (const QPointer<QNetworkReply> &reply : replies) {
        if (!reply)
            continue;
        // Disconnected first: an aborted reply must not fail its request.
        disconnect(reply, nullptr, this, nullptr);
        dropReply(reply);
    }
}

void McpClientStreamableHttp::sessionExpired()
{
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Session expired:" << sessionId;
    sessionId.clear();
    protocolVersion.clear();
    running = false;
    closeEventStream();
    abortPendingReplies();
    Q_EMIT error(McpTranslation::translate("Session expired. Client must be restarted."));
    Q_EMIT finished();
}

void McpClientStreamableHttp::postFinished(QNetworkReply *reply, const Stream &stream, const QByteArray &body)
{
    reply->deleteLater();
    releaseHeldPosts(stream.get());
    const int status = statusCode(reply);
    // The whole answer body, unless it is an event stream (read as it came).
    const auto answerBody = [this, reply, stream]() -> std::optional<QByteArray> {
        QByteArray whole = std::exchange(stream->body, QByteArray());
        if (whole.size() + reply->bytesAvailable() > maximumMessage)
            return std::nullopt;
        whole.append(reply->readAll());
        return whole;
    };

    if (authorizationRefused(reply)) {
        awaitAuthorization(reply, stream->authAttempts++, [this, stream, body](const QString &failure) {
            if (failure.isEmpty())
                postMessage(stream, body, true);
            else
                requestFailed(stream.get(), failure);
        });
        return;
    }
    stream->authAttempts = 0;

    if (reply->error() != QNetworkReply::NoError) {
        // A stateless message went without the session: its 404 says nothing about it.
        if (status == 404 && !sessionId.isEmpty() && !stream->stateless) {
            sessionExpired();
            return;
        }
        if (status == 200 && isEventStream(reply)) {
            qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Stream interrupted:" << reply->errorString();
            finishEventStream(reply, stream);
            return;
        }
        // A 4xx whose JSON body answers the request is a refusal in JSON-RPC
        // terms: the request's answer, not a failure of the exchange (a
        // stateless server answers so a version or header it does not take).
        // 401 and 403 stay failures: the host must learn the status.
        const bool refusal = status >= 400 && status < 500 && status != 401 && status != 403;
        if (!refusal)
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Post failed:" << status << reply->errorString();
        // Only a complete error answer carries the server's own response; a
        // transfer that broke off holds a fragment.
        if (status >= 400 && isJson(reply)) {
            const qint64 current = generation;
            const bool owed = !stream->id.isUndefined() && !stream->id.isNull() && !stream->ended;
            processJsonBody(answerBody().value_or(QByteArray()), stream.get());
            // The host stopped the client while taking the server's answer.
            if (current != generation)
                return;
            if (refusal && owed && stream->ended) {
                qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Request refused:" << status << "request:" << stream->id;
                return;
            }
        }
        if (refusal)
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Post failed:" << status << reply->errorString();
        requestFailed(stream.get(), McpClientUtils::replyFailureText(reply), McpClientUtils::httpStatus(reply));
        return;
    }

    if (stream->isInitialize)
        sessionId = reply->rawHeader(QByteArrayLiteral("Mcp-Session-Id"));
    if (isEventStream(reply)) {
        finishEventStream(reply, stream);
        return;
    }
    const qint64 current = generation;
    if (status != 202 && status != 204) {
        const std::optional<QByteArray> whole = answerBody();
        if (!whole) {
            dropOversized(reply, stream);
            return;
        }
        processJsonBody(*whole, stream.get());
    }
    // The exchange is over: whatever it carried, a request it did not answer never will be.
    if (current == generation)
        requestUnanswered(stream.get(), status);
}

void McpClientStreamableHttp::finishEventStream(QNetworkReply *reply, const Stream &stream)
{
    const qint64 current = generation;
    if (readEventStream(reply, stream.get()) < 0) {
        dropOversized(reply, stream);
        return;
    }
    if (current == generation)
        eventStreamEnded(stream);
}

// Returns how many events the bytes completed, or -1 when an event passed the size limit.
int McpClientStreamableHttp::readEventStream(QNetworkReply *reply, RequestStream *stream)
{
    const qint64 current = generation;
    int dispatched = 0;
    while (reply->bytesAvailable() > 0) {
        QList<McpProtocolSseParser::Event> events;
        const bool withinLimit = McpClientHttpAnswer::readEvents(stream->parser, reply->read(streamSliceSize), maximumMessage, events);
        for (const McpProtocolSseParser::Event &event : std::as_const(events)) {
            // The host stopped the client from its received(): the reply is gone.
            if (current != generation)
                return dispatched;
            ++dispatched;
            if (event.event != "message") {
                qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Ignore event:" << event.event;
                continue;
            }
            // Only an event under a new id that carries the answer or a
            // message of the server moves a request on: junk, another
            // request's answer or a replayed event could keep a stream
            // resuming for ever. The standalone stream has no answer to wait
            // for; any message of the server is progress there.
            const bool moves = processJsonBody(event.data, stream);
            if (moves && (stream->standalone || (!event.id.isEmpty() && event.id != stream->progressId))) {
                stream->progressId = event.id;
                ++stream->progress;
            }
        }
        if (current != generation)
            return dispatched;
        if (!withinLimit)
            return -1;
    }
    return dispatched;
}

void McpClientStreamableHttp::dropOversized(QNetworkReply *reply, const Stream &stream)
{
    disconnect(reply, nullptr, this, nullptr);
    dropReply(reply);
    if (stream->standalone) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Event too large, event stream dropped. Limit:" << maximumMessage;
        eventStreamEnded(stream);
        return;
    }
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Answer too large, connection dropped. Request:" << stream->id << "limit:" << maximumMessage;
    requestFailed(stream.get(), McpTranslation::translate("The server's answer is larger than the client accepts."));
}

void McpClientStreamableHttp::requestUnanswered(RequestStream *stream, int status)
{
    // Notifications and responses (null id) are owed nothing.
    if (!running || stream->id.isUndefined() || stream->id.isNull() || stream->ended)
        return;
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Reply without answer. Request:" << stream->id << "status:" << status;
    requestFailed(stream, McpTranslation::translate("The server's reply did not carry the answer."));
}

// Returns true when a message of the body moves stream's request forward.
bool McpClientStreamableHttp::processJsonBody(const QByteArray &body, RequestStream *stream)
{
    QList<QJsonObject> messages;
    QString parseError;
    if (!McpClientHttpAnswer::jsonMessages(body, messages, &parseError)) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Invalid json:" << parseError << body.left(256);
        return false;
    }

    const qint64 current = generation;
    bool progress = false;
    for (const QJsonObject &message : std::as_const(messages)) {
        // A stop from the host's received() ends the delivery of the rest.
        if (current != generation)
            return progress;
        progress = processMessage(message, stream) || progress;
    }
    return progress;
}

// Returns true for the stream's answer and for a message the server sends on its own.
bool McpClientStreamableHttp::processMessage(const QJsonObject &message, RequestStream *stream)
{
    const bool isAnswer = !stream->id.isUndefined() && McpClientHttpAnswer::answers(message, stream->id);
    const bool progress = isAnswer || message.value(QLatin1String("method")).isString();
    if (isAnswer) {
        // A late answer to a request that already failed (its time-out) is not delivered twice.
        if (stream->ended)
            return false;
        stream->ended = true;
        if (stream->method == QLatin1String("tools/list"))
            learnTools(message.value(QLatin1String("result")).toObject());
    }

    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " received " << message;

    // Stateless traffic has no initialize result, whatever a result looks like.
    if (protocolVersion.isEmpty() && !stream->stateless) {
        const QJsonObject result = message.value(QLatin1String("result")).toObject();
        if (result.contains(QLatin1String("protocolVersion")) && result.contains(QLatin1String("serverInfo"))) {
            protocolVersion = result.value(QLatin1String("protocolVersion")).toString().toLatin1();
            const qint64 current = generation;
            Q_EMIT received(message);
            // Not for a run the host stopped (or restarted) from its received().
            if (current == generation && running)
                openEventStream();
            return progress;
        }
    }

    Q_EMIT received(message);
    return progress;
}

void McpClientStreamableHttp::requestFailed(RequestStream *stream, const QString &message, int httpStatus)
{
    releaseHeldPosts(stream);
    const bool owed = !stream->id.isUndefined() && !stream->ended;
    stream->ended = true;
    const qint64 current = generation;
    Q_EMIT error(message);
    if (owed && current == generation)
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(stream->id, message, httpStatus));
}

// An event stream ended without what it was waiting for: resume it after
// the retry delay, or give up.
void McpClientStreamableHttp::eventStreamEnded(const Stream &stream)
{
    if (!running || stream->ended || (!stream->standalone && stream->id.isUndefined()))
        return;

    if (stream->standalone) {
        if (stream->resumeAttempts >= maxConsecutiveRetries) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Event stream: too many reconnection attempts, give up";
            requestFailed(stream.get(), McpTranslation::translate("Event stream lost: messages the server sends on its own no longer arrive."));
            return;
        }
    } else if (stream->parser.lastEventId().isEmpty() || stream->stateless) {
        // A stateless answer stream cannot be resumed, event ids or not.
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Stream closed before response, it can't be resumed. Request:" << stream->id;
        requestFailed(stream.get(), McpTranslation::translate("Connection lost before receiving answer."));
        return;
    } else if (stream->resumeAttempts >= maxConsecutiveRetries || stream->resumptions >= maximumResumptionCount) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Too many attempts to resume stream. Request:" << stream->id;
        requestFailed(stream.get(), McpTranslation::translate("Connection lost before receiving answer."));
        return;
    }

    const int delay = nextRetryDelay(firstRetryDelayMs, stream->parser.retry(), stream->resumeAttempts);
    ++stream->resumeAttempts;
    ++stream->resumptions;
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Resume stream of request" << stream->id << "in" << delay << "ms";

    const qint64 armedGeneration = generation;
    QTimer::singleShot(delay, this, [this, stream, armedGeneration] {
        // A stop since arming ended this stream, even if the client runs again.
        if (armedGeneration == generation && running)
            resumeEventStream(stream);
    });
}

void McpClientStreamableHttp::resumeEventStream(const Stream &stream, bool refreshed)
{
    if (!running || stream->ended)
        return;
    const auto afterAuthorization = [this, stream](const QString &failure) {
        if (failure.isEmpty())
            resumeEventStream(stream, true);
        else
            requestFailed(stream.get(), failure);
    };
    if (!refreshed && holdForRefresh(afterAuthorization))
        return;

    QNetworkRequest request = createRequest();
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream"));
    request.setRawHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    const QByteArray lastEventId = stream->parser.lastEventId();
    if (!lastEventId.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Last-Event-ID"), lastEventId);
    // A replay of the event we resume after is no progress.
    stream->progressId = lastEventId;
    stream->parser.resetConnection();

    QNetworkReply *reply = networkManager->get(request);
    McpClientUtils::limitReadBuffer(reply, streamSliceSize);
    // The standalone stream is closed by closeEventStream().
    if (!stream->standalone)
        trackReply(reply);
    stream->reply = reply;

    connect(reply, &QNetworkReply::readyRead, this, [this, reply, stream] {
        if (!isStreamAnswer(reply)) {
            reply->readAll(); // an error body: not kept, and no progress
            return;
        }
        const int before = stream->progress;
        if (readEventStream(reply, stream.get()) < 0)
            dropOversized(reply, stream);
        else if (stream->progress != before)
            stream->resumeAttempts = 0;
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, stream, afterAuthorization] {
        reply->deleteLater();
        const int status = statusCode(reply);
        if (authorizationRefused(reply)) {
            awaitAuthorization(reply, stream->authAttempts++, afterAuthorization);
            return;
        }
        stream->authAttempts = 0;
        if (status == 404 && !sessionId.isEmpty()) {
            sessionExpired();
            return;
        }
        if (status == 405) {
            if (stream->standalone) {
                qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Server doesn't provide event stream";
                stream->ended = true;
                return;
            }
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Server doesn't allow to resume stream. Request:" << stream->id;
            requestFailed(stream.get(), McpTranslation::translate("Connection lost before receiving answer."));
            return;
        }
        if (isStreamAnswer(reply)) {
            finishEventStream(reply, stream);
            return;
        }
        // An error status is a failed attempt: it counts towards the limit.
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Resumption failed:" << status << reply->errorString();
        eventStreamEnded(stream);
    });
}

void McpClientStreamableHttp::openEventStream()
{
    if (eventStream || !running)
        return;
    eventStream = std::make_shared<RequestStream>();
    eventStream->standalone = true;
    // Owed nothing: its failures are reported through error() alone.
    eventStream->id = QJsonValue(QJsonValue::Undefined);
    resumeEventStream(eventStream);
}

void McpClientStreamableHttp::closeEventStream()
{
    const Stream stream = std::exchange(eventStream, nullptr);
    if (!stream)
        return;
    // A retry armed for it, or an authorization it waits for, finds it ended.
    stream->ended = true;
    if (QNetworkReply *reply = stream->reply.data()) {
        disconnect(reply, nullptr, this, nullptr);
        dropReply(reply);
    }
}
