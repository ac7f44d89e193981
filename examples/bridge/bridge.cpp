#include "bridge.h"

#include "hostutils.h"

#include "mcpbase.h"
#include "mcpprotocolclient.h"
#include "mcptranslation_p.h"
#include "mcpprotocolplugininterface.h"
#include "mcpserverstreamhttpplugininterface.h"

#include <QAbstractSocket>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

using TextLorvaneMcpProtocolCore::McpBase;
using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {
// A remote that does not accept a TCP connection within this time counts as gone.
constexpr int probeTimeoutMs = 5000;
// Longest wait for the remote's last HTTP exchange (the session DELETE) at the end.
constexpr int drainTimeoutMs = 3000;
// JSON-RPC error code of the answers the bridge makes up for requests the remote can no longer answer.
constexpr int connectionErrorCode = -32000;
// When the remote fails before it ever started, the served side is still given
// this long to deliver what the application already sent, so that those
// requests get their error answer instead of silence.
constexpr int lastCallMs = 500;
// A remote that loses its session, or a child that ends, is started again at
// most this often in a row, the pause doubling from the first one.
constexpr int maximumRenewals = 3;
constexpr int firstRenewalPauseMs = 500;

// Error answers the bridge makes when translating between revisions.
constexpr int unsupportedProtocolVersion = -32022;
constexpr int internalErrorCode = -32603;

// The per-request envelope of the stateless revision, in params._meta.
constexpr QLatin1String metaProtocolVersion("io.modelcontextprotocol/protocolVersion");
constexpr QLatin1String metaClientCapabilities("io.modelcontextprotocol/clientCapabilities");
constexpr QLatin1String metaClientInfo("io.modelcontextprotocol/clientInfo");
constexpr QLatin1String metaLogLevel("io.modelcontextprotocol/logLevel");
constexpr QLatin1String metaServerInfo("io.modelcontextprotocol/serverInfo");

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// What a stateless server offers, as an initialize result may say it: no
// resource subscriptions (that revision has none), nothing unknown to the
// older revisions.
QJsonObject initializeCapabilities(const QJsonObject &discovered)
{
    QJsonObject capabilities;
    for (const char *name : {"experimental", "logging", "completions", "prompts", "resources", "tools"}) {
        const QJsonValue value = discovered.value(QLatin1String(name));
        if (!value.isUndefined())
            capabilities.insert(key(name), value);
    }
    QJsonObject resources = capabilities.value(QLatin1String("resources")).toObject();
    if (resources.contains(QLatin1String("subscribe"))) {
        resources.remove(QLatin1String("subscribe"));
        capabilities.insert(key("resources"), resources);
    }
    return capabilities;
}
}

Bridge::Bridge(McpProtocolPluginInterface *served, McpProtocolPluginInterface *remote, const QUrl &remoteUrl, QObject *parent)
    : QObject(parent)
    , served(served)
    , remote(remote)
    , remoteUrl(remoteUrl)
{
}

Bridge::Bridge(McpBase *servedSession, McpProtocolPluginInterface *remote, const QUrl &remoteUrl, QObject *parent)
    : QObject(parent)
    , servedSession(servedSession)
    , remote(remote)
    , remoteUrl(remoteUrl)
{
    // The session is already open: the server started it for its initialize.
    servedStartRequested = true;
}

Bridge::Bridge(McpProtocolPluginInterface *remote, const QUrl &remoteUrl, QObject *parent)
    : QObject(parent)
    , remote(remote)
    , remoteUrl(remoteUrl)
    , exchangeMode(true)
{
    // The server runs on its own; the bridge only answers on its exchanges.
    servedStartRequested = true;
    servedRunning = true;
}

void Bridge::addExchange(McpBase *exchange)
{
    connect(exchange, &McpBase::received, this, [this, exchange](const QJsonObject &message) {
        currentExchange = exchange;
        slotServedReceived(message);
        currentExchange = nullptr;
    });
}

Bridge::Held Bridge::hold(const QJsonObject &message) const
{
    return Held{message, currentExchange};
}

void Bridge::forwardHeld(const Held &held)
{
    currentExchange = held.exchange;
    forward(held.message);
    currentExchange = nullptr;
}

void Bridge::answerHeld(const Held &held, const QString &text)
{
    currentExchange = held.exchange;
    answerIfRequest(held.message, text);
    currentExchange = nullptr;
}

void Bridge::setRemoteName(const QString &name)
{
    remoteName = name;
}

void Bridge::setUpstream(const Upstream &value)
{
    upstream = value;
}

void Bridge::start()
{
    connect(remote, &McpProtocolPluginInterface::started, this, &Bridge::slotRemoteStarted);
    connect(remote, &McpProtocolPluginInterface::received, this, &Bridge::slotRemoteReceived);
    connect(remote, &McpProtocolPluginInterface::error, this, &Bridge::slotRemoteError);
    connect(remote, &McpProtocolPluginInterface::finished, this, &Bridge::slotRemoteFinished);
    if (servedSession)
        connectServed(servedSession);
    else if (!exchangeMode)
        connectServed(served);
    if (auto *httpServed = qobject_cast<McpServerStreamHttpPluginInterface *>(served))
        connect(httpServed, &McpServerStreamHttpPluginInterface::sessionTerminated, this, &Bridge::slotServedSessionTerminated);
    // The remote first: the application is offered a bridge only once there is something behind it.
    remote->start();
}

template<typename Served>
void Bridge::connectServed(Served *side)
{
    connect(side, &Served::started, this, &Bridge::slotServedStarted);
    connect(side, &Served::received, this, &Bridge::slotServedReceived);
    connect(side, &Served::error, this, &Bridge::slotServedError);
    connect(side, &Served::finished, this, &Bridge::slotServedFinished);
}

void Bridge::sendToServed(const QJsonObject &message)
{
    if (exchangeMode) {
        // An exchange that ended (its client went) has nobody to answer.
        if (McpBase *exchange = currentExchange)
            exchange->send(message);
        return;
    }
    if (servedSession)
        servedSession->send(message);
    else
        served->send(message);
}

void Bridge::slotRemoteStarted()
{
    if (stopping)
        return;
    remoteRunning = true;
    remoteStartedOnce = true;
    if (renewing && !lastInitialize.isEmpty()) {
        // The application's own initialize opens the new session; its answer is not news to it.
        remote->send(lastInitialize);
        return;
    }
    renewing = false;
    if (!servedStartRequested) {
        servedStartRequested = true;
        served->start();
    }
    // Taken one by one: if the remote fails meanwhile, the rest are still
    // waiting, and so get their error answer.
    while (!waiting.isEmpty() && !stopping && remoteRunning)
        forwardHeld(waiting.takeFirst());
}

void Bridge::slotServedStarted()
{
    if (stopping)
        return;
    servedRunning = true;
    // Started only to answer what is already on its way: not offered to anyone.
    if (!failing)
        Q_EMIT ready();
}

void Bridge::slotServedReceived(const QJsonObject &message)
{
    if (stopping)
        return;
    if (failing) {
        answerIfRequest(message, failReason);
        return;
    }
    const bool isInitialize = message.value(QLatin1String("method")).toString() == QLatin1String("initialize")
        && message.contains(QLatin1String("id"));
    if (isInitialize && remoteInitialized) {
        // A new session on the served side gets a new session on the remote:
        // remote servers refuse a second initialize in one session.
        restartRemote();
        waiting.append(hold(message));
        if (!stopping)
            remote->start();
        return;
    }
    if (remoteIdle) {
        // The previous session was ended by the application: the remote starts afresh.
        remoteIdle = false;
        waiting.append(hold(message));
        remote->start();
        return;
    }
    if (!remoteRunning || renewing) {
        waiting.append(hold(message));
        return;
    }
    forward(message);
}

void Bridge::slotServedSessionTerminated()
{
    if (stopping || failing || remoteIdle)
        return;
    // The application ended its session: so does the remote (its session DELETE,
    // or the end of a --connect-command child), until the next message.
    openRequests.clear();
    waiting.clear();
    resetUpstreamSession();
    remoteRunning = false;
    remoteInitialized = false;
    remoteIdle = true;
    restarting = true;
    remote->stop();
    restarting = false;
}

void Bridge::forward(const QJsonObject &message)
{
    if (message.contains(QLatin1String("method"))) {
        // Each message says its revision: a stateless one carries the envelope.
        const bool stateless = carriesEnvelope(message);
        if (upstream.stateless && !stateless) {
            forwardToStateless(message);
            return;
        }
        if (!upstream.stateless && stateless) {
            servedStateless = true;
            forwardToSession(message);
            return;
        }
        if (exchangeMode) {
            // Clients of different exchanges pick their ids alike.
            if (message.contains(QLatin1String("id"))) {
                sendTranslatedRequest(message, Translation::None);
                return;
            }
            if (message.value(QLatin1String("method")).toString() == QLatin1String("notifications/cancelled")) {
                QJsonObject params = message.value(QLatin1String("params")).toObject();
                const QJsonValue upstreamId = upstreamIdOf(params.value(QLatin1String("requestId")));
                if (upstreamId.isUndefined())
                    return;
                forgetCancelled(upstreamId);
                params.insert(key("requestId"), upstreamId);
                QJsonObject translated = message;
                translated.insert(key("params"), params);
                remote->send(translated);
                return;
            }
        }
        const QJsonValue id = message.value(QLatin1String("id"));
        if (!id.isUndefined())
            openRequests.insert(idKey(id), OpenRequest{++requestsForwarded, id, Translation::None, QString()});
        const QString method = message.value(QLatin1String("method")).toString();
        if (method == QLatin1String("initialize")) {
            remoteInitialized = true;
            lastInitialize = message;
            lastInitialized = QJsonObject();
        } else if (method == QLatin1String("notifications/initialized")) {
            lastInitialized = message;
        }
    }
    remote->send(message);
}

// A remote whose session is gone (a restarted server) or a child that ended is
// started afresh with the application's initialize, a few times in a row.
bool Bridge::canRenewRemote() const
{
    // A stateless remote has no session to replay: a new child just carries on.
    return (!lastInitialize.isEmpty() || upstream.stateless) && (remoteSessionLost || !remoteUrl.isValid())
        && renewalsInARow < maximumRenewals;
}

void Bridge::renewRemote()
{
    const int pause = remoteSessionLost ? 0 : firstRenewalPauseMs << renewalsInARow;
    ++renewalsInARow;
    remoteSessionLost = false;
    renewing = true;
    HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: starting a new session (attempt %2 of %3)")
                              .arg(remoteName).arg(renewalsInARow).arg(maximumRenewals));
    // What the old session had open is lost with it; what the application sends meanwhile waits.
    answerForwardedRequests(QStringLiteral("the remote server ended the session before answering; a new session was started"));
    ownRequests.clear();
    QTimer::singleShot(pause, this, [this] {
        if (!stopping && renewing)
            remote->start();
    });
}

void Bridge::answerForwardedRequests(const QString &text)
{
    QList<OpenRequest> requests = openRequests.values();
    openRequests.clear();
    std::sort(requests.begin(), requests.end(), [](const OpenRequest &a, const OpenRequest &b) { return a.order < b.order; });
    for (const OpenRequest &request : std::as_const(requests)) {
        currentExchange = request.exchange;
        answerWithError(request.id, text);
    }
    currentExchange = nullptr;
}

void Bridge::restartRemote()
{
    // Over HTTP the requests of the old session went with it on the served side;
    // over stdio the application still waits for them.
    if (servedSession || qobject_cast<McpServerStreamHttpPluginInterface *>(served))
        openRequests.clear();
    else
        answerOpenRequests(QStringLiteral("the session was restarted by a new initialize"));
    resetUpstreamSession();
    remoteRunning = false;
    remoteInitialized = false;
    renewing = false;
    restarting = true;
    remote->stop();
    restarting = false;
}

void Bridge::slotRemoteReceived(const QJsonObject &message)
{
    if (stopping)
        return;
    const bool isResponse = !message.contains(QLatin1String("method"));
    if (renewing && isResponse && message.value(QLatin1String("id")) == lastInitialize.value(QLatin1String("id"))) {
        if (message.contains(QLatin1String("error"))) {
            shutdown(RemoteLost, QStringLiteral("the remote server refused a new session: %1")
                                     .arg(message.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString()));
            return;
        }
        renewing = false;
        if (upstreamSession == UpstreamSession::Opening)
            upstreamSessionAnswered(message); // the first answer was lost with the old remote
        else if (!lastInitialized.isEmpty())
            remote->send(lastInitialized);
        while (!waiting.isEmpty() && !stopping && remoteRunning && !renewing)
            forwardHeld(waiting.takeFirst());
        return;
    }
    if (isResponse) {
        const QByteArray answered = idKey(message.value(QLatin1String("id")));
        const auto own = ownRequests.constFind(answered);
        if (own != ownRequests.cend()) {
            const QString method = own.value();
            ownRequests.erase(own);
            // A refused logging/setLevel changes nothing the application could act on.
            if (method == QLatin1String("initialize"))
                upstreamSessionAnswered(message);
            return;
        }
        // Each request is answered once: a second answer, or one for a request
        // of an ended session, has nobody waiting for it.
        const auto open = openRequests.constFind(answered);
        if (open == openRequests.cend()) {
            HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: dropped an answer to no open request: %2")
                                      .arg(remoteName, QString::fromUtf8(HostUtils::compact(message)).left(200)));
            return;
        }
        const OpenRequest request = open.value();
        openRequests.erase(open);
        // An answer the client library made up for a failed exchange does not show the remote is there.
        const int code = message.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
        if (code != connectionErrorCode) {
            remoteAnswered = true;
            renewalsInARow = 0;
        }
        if (request.translation != Translation::None || exchangeMode) {
            currentExchange = request.exchange;
            sendToServed(translatedAnswer(message, request.id, request.method, request.translation));
            currentExchange = nullptr;
            return;
        }
    } else {
        remoteAnswered = true;
        if (exchangeMode) {
            // Exchanges carry only what concerns their own request: its progress.
            const QString method = message.value(QLatin1String("method")).toString();
            if (!message.contains(QLatin1String("id"))) {
                if (method == QLatin1String("notifications/progress"))
                    relayProgress(message);
                return;
            }
            // A stateless exchange cannot carry a request to its client.
            const QJsonValue id = message.value(QLatin1String("id"));
            if (method == QLatin1String("ping")) {
                remote->send(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), id}, {key("result"), QJsonObject()}});
            } else {
                remote->send(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), id},
                                         {key("error"), QJsonObject{{key("code"), -32601}, {key("message"), QStringLiteral("Method not found: %1 cannot reach a client of the stateless revision").arg(method)}}}});
            }
            return;
        }
        // The stateless revision has no ping: the bridge keeps the older session alive itself.
        if (servedStateless && !upstream.stateless && message.contains(QLatin1String("id"))
            && message.value(QLatin1String("method")).toString() == QLatin1String("ping")) {
            remote->send(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), message.value(QLatin1String("id"))}, {key("result"), QJsonObject()}});
            return;
        }
    }
    sendToServed(message);
}

void Bridge::slotRemoteError(const QString &text)
{
    if (stopping || restarting)
        return;
    if (text == TextLorvaneMcpProtocolCore::McpTranslation::translate("Session expired. Client must be restarted.")) {
        // The server no longer knows the session (it restarted): a new one follows on finished().
        HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: the server ended the session").arg(remoteName));
        remoteSessionLost = true;
        return;
    }
    // The library's text names the URL or command and what to check.
    HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: %2").arg(remoteName, text));
    // An HTTP remote reports each failed exchange; whether that means the
    // server is gone or just refused one message, only a look can tell. A
    // remote that never started ends with finished(), which settles it.
    if (remoteUrl.isValid() && remoteStartedOnce)
        checkRemoteAlive();
}

void Bridge::checkRemoteAlive()
{
    if (probe)
        return;
    QTcpSocket *socket = new QTcpSocket(this);
    probe = socket;
    const auto settle = [this, socket](bool alive) {
        if (probe != socket)
            return;
        probe = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        if (!alive) {
            shutdown(remoteAnswered ? RemoteLost : RemoteUnreachable,
                     QStringLiteral("the remote server at %1 is not reachable").arg(remoteUrl.toString(QUrl::RemoveUserInfo)));
        }
    };
    const bool plainHttp = remoteUrl.scheme() == QLatin1String("http");
    // A server that accepts a connection and drops it unanswered is as gone as
    // one that refuses it: over plain HTTP, only a status line counts.
    connect(socket, &QTcpSocket::connected, this, [this, socket, plainHttp, settle] {
        if (!plainHttp) {
            settle(true);
            return;
        }
        const QByteArray path = remoteUrl.path(QUrl::FullyEncoded).toUtf8();
        socket->write("GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: "
                      + remoteUrl.host(QUrl::FullyEncoded).toUtf8() + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
    });
    connect(socket, &QTcpSocket::readyRead, this, [socket, settle] {
        if (socket->bytesAvailable() >= 5)
            settle(socket->peek(5) == "HTTP/");
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [settle] { settle(false); });
    QTimer::singleShot(probeTimeoutMs, socket, [settle] { settle(false); });
    const int defaultPort = remoteUrl.scheme() == QLatin1String("https") ? 443 : 80;
    socket->connectToHost(remoteUrl.host(), quint16(remoteUrl.port(defaultPort)));
}

void Bridge::slotRemoteFinished()
{
    remoteRunning = false;
    if (stopping || restarting)
        return;
    if (!remoteStartedOnce)
        failBeforeStart(QStringLiteral("the remote server could not be started or reached"));
    else if (canRenewRemote())
        renewRemote();
    else
        shutdown(remoteAnswered ? RemoteLost : RemoteUnreachable, QStringLiteral("the remote server ended the connection"));
}

void Bridge::slotServedError(const QString &text)
{
    if (stopping)
        return;
    HostUtils::printError(QStringLiteral("pelva-bridge: served side: %1").arg(text));
}

void Bridge::failBeforeStart(const QString &reason)
{
    if (failing)
        return;
    HostUtils::printError(QStringLiteral("pelva-bridge: %1").arg(reason));
    failing = true;
    failReason = reason;
    QTimer::singleShot(lastCallMs, this, [this] { shutdown(RemoteUnreachable); });
    if (!servedStartRequested) {
        servedStartRequested = true;
        served->start();
    }
    const QList<Held> messages = std::exchange(waiting, {});
    for (const Held &held : messages)
        answerHeld(held, reason);
}

void Bridge::slotServedFinished()
{
    const bool wasRunning = servedRunning;
    servedRunning = false;
    if (stopping)
        return;
    if (failing) {
        shutdown(RemoteUnreachable);
        return;
    }
    if (wasRunning)
        shutdown(ServedSideClosed);
    else
        shutdown(ServeFailed, QStringLiteral("the served side could not start"));
}

void Bridge::answerOpenRequests(const QString &text)
{
    // In the order the application sent them.
    QList<OpenRequest> requests = openRequests.values();
    openRequests.clear();
    std::sort(requests.begin(), requests.end(), [](const OpenRequest &a, const OpenRequest &b) { return a.order < b.order; });
    for (const OpenRequest &request : std::as_const(requests)) {
        currentExchange = request.exchange;
        answerWithError(request.id, text);
    }
    currentExchange = nullptr;
    // Requests held back while the remote (re)started, or its session opened, were never passed on.
    QList<Held> messages = std::exchange(awaitingSession, {});
    messages += std::exchange(waiting, {});
    for (const Held &held : std::as_const(messages))
        answerHeld(held, text);
}

void Bridge::answerIfRequest(const QJsonObject &message, const QString &text)
{
    // Notifications and the application's own answers to the remote need none.
    if (message.contains(QLatin1String("method")) && message.contains(QLatin1String("id")))
        answerWithError(message.value(QLatin1String("id")), text);
}

void Bridge::answerWithError(const QJsonValue &id, const QString &text)
{
    sendToServed(QJsonObject{
        {key("jsonrpc"), key("2.0")},
        {key("id"), id},
        {key("error"), QJsonObject{{key("code"), connectionErrorCode}, {key("message"), text}}},
    });
}

void Bridge::shutdown(ExitStatus status, const QString &reason)
{
    if (stopping)
        return;
    stopping = true;
    if (!reason.isEmpty())
        HostUtils::printError(QStringLiteral("pelva-bridge: %1").arg(reason));
    if (QTcpSocket *socket = probe) {
        probe = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    if (servedRunning && status != ServedSideClosed) {
        answerOpenRequests(!reason.isEmpty() ? reason : !failReason.isEmpty() ? failReason : QStringLiteral("The remote server is gone."));
        // Hand those answers to the kernel before stopping drops every connection.
        QObject *servedRoot = servedSession ? servedSession->parent() : exchangeMode ? nullptr : served;
        const QList<QAbstractSocket *> sockets = servedRoot ? servedRoot->findChildren<QAbstractSocket *>() : QList<QAbstractSocket *>();
        for (QAbstractSocket *socket : sockets)
            socket->flush();
    }
    // A remote that is not running has nothing to end (and a failed stream must not be cancelled again).
    if (remoteRunning)
        remote->stop();
    if (servedSession)
        servedSession->stop();
    else if (!exchangeMode)
        served->stop();
    // The remote's last exchange (the session DELETE) still has to go out.
    HostUtils::whenNetworkIdle(remote, drainTimeoutMs, [this, status] { Q_EMIT done(status); });
}

QByteArray Bridge::idKey(const QJsonValue &id)
{
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}

bool Bridge::carriesEnvelope(const QJsonObject &message)
{
    return message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().contains(metaProtocolVersion);
}

// An application of the initialize revisions in front of a stateless remote.
void Bridge::forwardToStateless(const QJsonObject &message)
{
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonValue id = message.value(QLatin1String("id"));
    const bool isRequest = !id.isUndefined();
    QJsonObject params = message.value(QLatin1String("params")).toObject();
    if (method == QLatin1String("initialize")) {
        if (!isRequest)
            return;
        if (!upstream.unavailable.isEmpty()) {
            answerWithError(id, upstream.unavailable);
            return;
        }
        // What every later message carries in its envelope.
        servedCapabilities = params.value(QLatin1String("capabilities")).toObject();
        servedClientInfo = params.value(QLatin1String("clientInfo")).toObject();
        const QStringList spoken = McpProtocolClient::supportedProtocolVersions();
        const QString asked = params.value(QLatin1String("protocolVersion")).toString();
        QJsonObject result{{key("protocolVersion"), spoken.contains(asked) ? asked : spoken.constLast()},
                           {key("capabilities"), initializeCapabilities(upstream.capabilities)},
                           {key("serverInfo"), upstream.serverInfo}};
        if (!upstream.instructions.isEmpty())
            result.insert(key("instructions"), upstream.instructions);
        answerLocally(id, result);
        return;
    }
    if (method == QLatin1String("notifications/initialized"))
        return;
    if (method == QLatin1String("ping")) {
        if (isRequest)
            answerLocally(id, QJsonObject());
        return;
    }
    if (method == QLatin1String("logging/setLevel")) {
        const QJsonValue level = params.value(QLatin1String("level"));
        if (!level.isString()) {
            if (isRequest)
                answerError(id, {{key("code"), -32602}, {key("message"), key("logging/setLevel needs a \"level\" string")}});
            return;
        }
        servedLogLevel = level.toString();
        if (isRequest)
            answerLocally(id, QJsonObject());
        return;
    }
    QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    meta.insert(metaProtocolVersion, upstream.version);
    meta.insert(metaClientCapabilities, servedCapabilities);
    if (!servedClientInfo.isEmpty())
        meta.insert(metaClientInfo, servedClientInfo);
    // Until the application sets a level, a server of its revision sends every
    // log message; a stateless one sends none unless asked for.
    if (!servedLogLevel.isEmpty())
        meta.insert(metaLogLevel, servedLogLevel);
    else if (upstream.capabilities.contains(QLatin1String("logging")))
        meta.insert(metaLogLevel, key("debug"));
    params.insert(key("_meta"), meta);
    sendTranslated(message, params, Translation::ToStateless);
}

// An application of the stateless revision in front of a remote of the
// initialize revisions: one session, opened with the first message's capabilities.
void Bridge::forwardToSession(const QJsonObject &message)
{
    const QJsonValue id = message.value(QLatin1String("id"));
    const bool isRequest = !id.isUndefined();
    QJsonObject params = message.value(QLatin1String("params")).toObject();
    QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    const QJsonValue version = meta.value(metaProtocolVersion);
    const QStringList spoken = McpProtocolClient::statelessProtocolVersions();
    // As a stateless server would: the session the bridge opens needs the capabilities.
    const char *badKey = !version.isString()                                   ? "io.modelcontextprotocol/protocolVersion"
        : !meta.value(metaClientCapabilities).isObject()                       ? "io.modelcontextprotocol/clientCapabilities"
        : meta.contains(metaClientInfo) && !meta.value(metaClientInfo).isObject() ? "io.modelcontextprotocol/clientInfo"
                                                                               : nullptr;
    if (badKey) {
        if (isRequest) {
            answerError(id, {{key("code"), -32602},
                             {key("message"), QStringLiteral("Invalid _meta envelope: %1 is missing or not of its type").arg(key(badKey))},
                             {key("data"), QJsonObject{{key("envelope"), QJsonObject{{key("key"), key(badKey)}}}}}});
        }
        return;
    }
    if (!spoken.contains(version.toString())) {
        if (isRequest) {
            answerError(id, {{key("code"), unsupportedProtocolVersion},
                             {key("message"), QStringLiteral("Unsupported protocol version: %1").arg(version.toVariant().toString())},
                             {key("data"), QJsonObject{{key("supported"), QJsonArray::fromStringList(spoken)}, {key("requested"), version}}}});
        }
        return;
    }
    if (upstreamSession != UpstreamSession::Open) {
        if (upstreamSession == UpstreamSession::None)
            openUpstreamSession(message);
        awaitingSession.append(hold(message));
        return;
    }
    const QString method = message.value(QLatin1String("method")).toString();
    if (method == QLatin1String("server/discover")) {
        if (!isRequest)
            return;
        QJsonObject result{{key("supportedVersions"), QJsonArray::fromStringList(spoken)},
                           {key("capabilities"), upstreamInitializeResult.value(QLatin1String("capabilities")).toObject()},
                           {key("resultType"), key("complete")},
                           {key("ttlMs"), 0},
                           {key("cacheScope"), key("private")},
                           {key("_meta"), QJsonObject{{metaServerInfo, upstreamInitializeResult.value(QLatin1String("serverInfo"))}}}};
        const QJsonValue instructions = upstreamInitializeResult.value(QLatin1String("instructions"));
        if (instructions.isString())
            result.insert(key("instructions"), instructions);
        answerLocally(id, result);
        return;
    }
    // The envelope's log level becomes the session's, when the remote logs at all.
    const QString level = meta.value(metaLogLevel).toString();
    if (!level.isEmpty() && level != upstreamLogLevel
        && upstreamInitializeResult.value(QLatin1String("capabilities")).toObject().contains(QLatin1String("logging"))) {
        upstreamLogLevel = level;
        const qint64 setLevelId = nextUpstreamId++;
        ownRequests.insert(idKey(setLevelId), key("logging/setLevel"));
        remote->send(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), setLevelId}, {key("method"), key("logging/setLevel")},
                                 {key("params"), QJsonObject{{key("level"), level}}}});
    }
    for (const QLatin1String &name : {metaProtocolVersion, metaClientCapabilities, metaClientInfo, metaLogLevel})
        meta.remove(name);
    if (meta.isEmpty())
        params.remove(QLatin1String("_meta"));
    else
        params.insert(key("_meta"), meta);
    sendTranslated(message, params, Translation::ToSession);
}

// Sends a message with its translated params to the remote; a cancel names
// the request by the bridge's id, and one the remote never got is dropped.
void Bridge::sendTranslated(QJsonObject message, QJsonObject params, Translation translation)
{
    if (message.value(QLatin1String("method")) == QLatin1String("notifications/cancelled")) {
        const QJsonValue upstreamId = upstreamIdOf(params.value(QLatin1String("requestId")));
        if (upstreamId.isUndefined())
            return;
        forgetCancelled(upstreamId);
        params.insert(key("requestId"), upstreamId);
    }
    const bool isRequest = message.contains(QLatin1String("id"));
    message.insert(key("params"), params);
    if (isRequest)
        sendTranslatedRequest(message, translation);
    else
        remote->send(message);
}

void Bridge::openUpstreamSession(const QJsonObject &firstMessage)
{
    const QJsonObject meta = firstMessage.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject();
    const qint64 id = nextUpstreamId++;
    const QJsonObject initialize{
        {key("jsonrpc"), key("2.0")},
        {key("id"), id},
        {key("method"), key("initialize")},
        {key("params"), QJsonObject{{key("protocolVersion"), McpProtocolClient::supportedProtocolVersions().constLast()},
                                    {key("capabilities"), meta.value(metaClientCapabilities).toObject()},
                                    {key("clientInfo"), QJsonObject{{key("name"), key("pelva-bridge")}, {key("version"), key(PELVA_VERSION)}}}}},
    };
    upstreamSession = UpstreamSession::Opening;
    ownRequests.insert(idKey(id), key("initialize"));
    // Replayed, like an application's own initialize, when the session has to be renewed.
    lastInitialize = initialize;
    lastInitialized = QJsonObject();
    remoteInitialized = true;
    remote->send(initialize);
}

void Bridge::upstreamSessionAnswered(const QJsonObject &message)
{
    QList<Held> queued = std::exchange(awaitingSession, {});
    if (message.contains(QLatin1String("error"))) {
        // The remote refused the session: each waiting request gets its refusal, and the next message tries again.
        const QJsonObject error = message.value(QLatin1String("error")).toObject();
        HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: refused initialize: %2")
                                  .arg(remoteName, error.value(QLatin1String("message")).toString()));
        resetUpstreamSession();
        lastInitialize = QJsonObject();
        remoteInitialized = false;
        for (const Held &held : std::as_const(queued)) {
            currentExchange = held.exchange;
            if (held.message.contains(QLatin1String("id")))
                answerError(held.message.value(QLatin1String("id")), error);
        }
        currentExchange = nullptr;
        return;
    }
    remoteAnswered = true;
    upstreamInitializeResult = message.value(QLatin1String("result")).toObject();
    upstreamSession = UpstreamSession::Open;
    lastInitialized = QJsonObject{{key("jsonrpc"), key("2.0")}, {key("method"), key("notifications/initialized")}};
    remote->send(lastInitialized);
    for (const Held &held : std::as_const(queued)) {
        if (stopping || !remoteRunning) {
            awaitingSession.append(held);
        } else {
            currentExchange = held.exchange;
            forwardToSession(held.message);
            currentExchange = nullptr;
        }
    }
}

void Bridge::resetUpstreamSession()
{
    upstreamSession = UpstreamSession::None;
    upstreamInitializeResult = QJsonObject();
    upstreamLogLevel.clear();
    ownRequests.clear();
}

void Bridge::sendTranslatedRequest(QJsonObject message, Translation translation)
{
    // Under an id of the bridge's own: ids of the application's requests may
    // repeat those of the bridge's own requests in the same remote session.
    const qint64 id = nextUpstreamId++;
    OpenRequest request{++requestsForwarded, message.value(QLatin1String("id")), translation,
                        message.value(QLatin1String("method")).toString(), currentExchange, QJsonValue()};
    if (exchangeMode) {
        // So are their progress tokens: the request's own id stands in for it.
        QJsonObject params = message.value(QLatin1String("params")).toObject();
        QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
        if (meta.contains(QLatin1String("progressToken"))) {
            request.progressToken = meta.value(QLatin1String("progressToken"));
            meta.insert(key("progressToken"), id);
            params.insert(key("_meta"), meta);
            message.insert(key("params"), params);
        }
    }
    openRequests.insert(idKey(id), request);
    message.insert(key("id"), id);
    remote->send(message);
}

QJsonValue Bridge::upstreamIdOf(const QJsonValue &servedId) const
{
    // An exchange cancels only its own request: another client's may have the same id.
    for (auto it = openRequests.cbegin(); it != openRequests.cend(); ++it) {
        const bool remapped = exchangeMode ? it.value().exchange == currentExchange : it.value().translation != Translation::None;
        if (remapped && it.value().id == servedId)
            return QJsonDocument::fromJson(it.key()).array().first();
    }
    return QJsonValue(QJsonValue::Undefined);
}

QJsonObject Bridge::translatedAnswer(QJsonObject message, const QJsonValue &servedId, const QString &method, Translation translation)
{
    message.insert(key("id"), servedId);
    if (!message.contains(QLatin1String("result")))
        return message;
    QJsonObject result = message.value(QLatin1String("result")).toObject();
    const QString resultType = result.value(QLatin1String("resultType")).toString();
    if (translation == Translation::ToSession) {
        if (resultType.isEmpty())
            result.insert(key("resultType"), key("complete"));
        // Lists and reads say how long they may be cached, which clients of the
        // stateless revision require: a server of the older revisions promised
        // nothing, so not at all, and for this client only.
        static const QStringList cacheable{key("tools/list"), key("prompts/list"), key("resources/list"),
                                           key("resources/templates/list"), key("resources/read")};
        if (cacheable.contains(method)) {
            if (!result.contains(QLatin1String("ttlMs")))
                result.insert(key("ttlMs"), 0);
            if (!result.contains(QLatin1String("cacheScope")))
                result.insert(key("cacheScope"), key("private"));
        }
        message.insert(key("result"), result);
    } else if (translation == Translation::ToStateless && !resultType.isEmpty() && resultType != QLatin1String("complete")) {
        // A stateless server asking for more input (elicitation, sampling) in a
        // result: an application of the older revisions expects those as requests.
        message.remove(QLatin1String("result"));
        message.insert(key("error"), QJsonObject{{key("code"), internalErrorCode},
                                                 {key("message"), QStringLiteral("The server answered with resultType \"%1\", "
                                                                                 "which pelva-bridge cannot relay to a client of an "
                                                                                 "older protocol revision.").arg(resultType)}});
    }
    return message;
}

void Bridge::answerLocally(const QJsonValue &id, const QJsonObject &result)
{
    sendToServed(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), id}, {key("result"), result}});
}

void Bridge::answerError(const QJsonValue &id, const QJsonObject &error)
{
    sendToServed(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), id}, {key("error"), error}});
}

void Bridge::relayProgress(QJsonObject message)
{
    QJsonObject params = message.value(QLatin1String("params")).toObject();
    const auto open = openRequests.constFind(idKey(params.value(QLatin1String("progressToken"))));
    if (open == openRequests.cend() || open.value().progressToken.isUndefined() || open.value().progressToken.isNull())
        return;
    params.insert(key("progressToken"), open.value().progressToken);
    message.insert(key("params"), params);
    currentExchange = open.value().exchange;
    sendToServed(message);
    currentExchange = nullptr;
}

void Bridge::forgetCancelled(const QJsonValue &upstreamId)
{
    // An exchange's client is gone once it cancels (it closed its stream):
    // nobody waits for the answer, which the remote may never send.
    if (exchangeMode)
        openRequests.remove(idKey(upstreamId));
}
