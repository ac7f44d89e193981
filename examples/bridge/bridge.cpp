#include "bridge.h"

#include "hostutils.h"

#include "mcpbase.h"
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

QString key(const char *name)
{
    return QString::fromLatin1(name);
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

void Bridge::setRemoteName(const QString &name)
{
    remoteName = name;
}

void Bridge::start()
{
    connect(remote, &McpProtocolPluginInterface::started, this, &Bridge::slotRemoteStarted);
    connect(remote, &McpProtocolPluginInterface::received, this, &Bridge::slotRemoteReceived);
    connect(remote, &McpProtocolPluginInterface::error, this, &Bridge::slotRemoteError);
    connect(remote, &McpProtocolPluginInterface::finished, this, &Bridge::slotRemoteFinished);
    if (servedSession)
        connectServed(servedSession);
    else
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
    if (renewing) {
        // The application's own initialize opens the new session; its answer is not news to it.
        remote->send(lastInitialize);
        return;
    }
    if (!servedStartRequested) {
        servedStartRequested = true;
        served->start();
    }
    // Taken one by one: if the remote fails meanwhile, the rest are still
    // waiting, and so get their error answer.
    while (!waiting.isEmpty() && !stopping && remoteRunning)
        forward(waiting.takeFirst());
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
        waiting.append(message);
        if (!stopping)
            remote->start();
        return;
    }
    if (remoteIdle) {
        // The previous session was ended by the application: the remote starts afresh.
        remoteIdle = false;
        waiting.append(message);
        remote->start();
        return;
    }
    if (!remoteRunning || renewing) {
        waiting.append(message);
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
        const QJsonValue id = message.value(QLatin1String("id"));
        if (!id.isUndefined())
            openRequests.insert(idKey(id), OpenRequest{++requestsForwarded, id});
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
    return !lastInitialize.isEmpty() && (remoteSessionLost || !remoteUrl.isValid()) && renewalsInARow < maximumRenewals;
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
    for (const OpenRequest &request : std::as_const(requests))
        answerWithError(request.id, text);
}

void Bridge::restartRemote()
{
    // Over HTTP the requests of the old session went with it on the served side;
    // over stdio the application still waits for them.
    if (servedSession || qobject_cast<McpServerStreamHttpPluginInterface *>(served))
        openRequests.clear();
    else
        answerOpenRequests(QStringLiteral("the session was restarted by a new initialize"));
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
        if (!lastInitialized.isEmpty())
            remote->send(lastInitialized);
        while (!waiting.isEmpty() && !stopping && remoteRunning && !renewing)
            forward(waiting.takeFirst());
        return;
    }
    if (isResponse) {
        // Each request is answered once: a second answer, or one for a request
        // of an ended session, has nobody waiting for it.
        if (openRequests.remove(idKey(message.value(QLatin1String("id")))) == 0) {
            HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: dropped an answer to no open request: %2")
                                      .arg(remoteName, QString::fromUtf8(HostUtils::compact(message)).left(200)));
            return;
        }
        // An answer the client library made up for a failed exchange does not show the remote is there.
        const int code = message.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
        if (code != connectionErrorCode) {
            remoteAnswered = true;
            renewalsInARow = 0;
        }
    } else {
        remoteAnswered = true;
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
    const QList<QJsonObject> messages = std::exchange(waiting, {});
    for (const QJsonObject &message : messages)
        answerIfRequest(message, reason);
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
    for (const OpenRequest &request : std::as_const(requests))
        answerWithError(request.id, text);
    // Requests held back while the remote (re)started were never passed on.
    const QList<QJsonObject> messages = std::exchange(waiting, {});
    for (const QJsonObject &message : messages)
        answerIfRequest(message, text);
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
        QObject *servedRoot = servedSession ? servedSession->parent() : served;
        const QList<QAbstractSocket *> sockets = servedRoot ? servedRoot->findChildren<QAbstractSocket *>() : QList<QAbstractSocket *>();
        for (QAbstractSocket *socket : sockets)
            socket->flush();
    }
    // A remote that is not running has nothing to end (and a failed stream must not be cancelled again).
    if (remoteRunning)
        remote->stop();
    if (servedSession)
        servedSession->stop();
    else
        served->stop();
    // The remote's last exchange (the session DELETE) still has to go out.
    HostUtils::whenNetworkIdle(remote, drainTimeoutMs, [this, status] { Q_EMIT done(status); });
}

QByteArray Bridge::idKey(const QJsonValue &id)
{
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}
