#include "bridge.h"

#include "hostutils.h"

#include "mcpprotocolplugininterface.h"

#include <QAbstractSocket>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {
// A remote that does not accept a TCP connection within this time counts as gone.
constexpr int probeTimeoutMs = 5000;
// Longest wait for the remote's last HTTP exchange (the session DELETE) at the end.
constexpr int drainTimeoutMs = 3000;
// JSON-RPC error code of the answers the bridge makes up for requests the remote can no longer answer.
constexpr int connectionErrorCode = -32000;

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

void Bridge::start()
{
    connect(remote, &McpProtocolPluginInterface::started, this, &Bridge::slotRemoteStarted);
    connect(remote, &McpProtocolPluginInterface::received, this, &Bridge::slotRemoteReceived);
    connect(remote, &McpProtocolPluginInterface::error, this, &Bridge::slotRemoteError);
    connect(remote, &McpProtocolPluginInterface::finished, this, &Bridge::slotRemoteFinished);
    connect(served, &McpProtocolPluginInterface::started, this, &Bridge::slotServedStarted);
    connect(served, &McpProtocolPluginInterface::received, this, &Bridge::slotServedReceived);
    connect(served, &McpProtocolPluginInterface::error, this, &Bridge::slotServedError);
    connect(served, &McpProtocolPluginInterface::finished, this, &Bridge::slotServedFinished);
    // The remote first: the application is offered a bridge only once there is something behind it.
    remote->start();
}

void Bridge::slotRemoteStarted()
{
    if (stopping)
        return;
    remoteRunning = true;
    remoteStartedOnce = true;
    if (!servedStartRequested) {
        servedStartRequested = true;
        served->start();
    }
    const QList<QJsonObject> messages = std::exchange(waiting, {});
    for (const QJsonObject &message : messages) {
        if (stopping || !remoteRunning)
            break;
        forward(message);
    }
}

void Bridge::slotServedStarted()
{
    if (stopping)
        return;
    servedRunning = true;
    Q_EMIT ready();
}

void Bridge::slotServedReceived(const QJsonObject &message)
{
    if (stopping)
        return;
    const bool isInitialize = message.value(QLatin1String("method")).toString() == QLatin1String("initialize")
        && message.contains(QLatin1String("id"));
    if (isInitialize && remoteInitialized) {
        // A new session on the served side gets a new session on the remote:
        // remote servers refuse a second initialize in one session.
        waiting.append(message);
        restartRemote();
        return;
    }
    if (!remoteRunning) {
        waiting.append(message);
        return;
    }
    forward(message);
}

void Bridge::forward(const QJsonObject &message)
{
    if (message.contains(QLatin1String("method"))) {
        const QJsonValue id = message.value(QLatin1String("id"));
        if (!id.isUndefined())
            openRequests.insert(idKey(id), id);
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            remoteInitialized = true;
    }
    remote->send(message);
}

void Bridge::restartRemote()
{
    // The requests of the old session went with it on the served side too.
    openRequests.clear();
    remoteRunning = false;
    remoteInitialized = false;
    restarting = true;
    remote->stop();
    restarting = false;
    if (!stopping)
        remote->start();
}

void Bridge::slotRemoteReceived(const QJsonObject &message)
{
    if (stopping)
        return;
    const bool isResponse = !message.contains(QLatin1String("method"));
    if (isResponse) {
        openRequests.remove(idKey(message.value(QLatin1String("id"))));
        // An answer the client library made up for a failed exchange does not show the remote is there.
        const int code = message.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
        if (code != connectionErrorCode)
            remoteAnswered = true;
    } else {
        remoteAnswered = true;
    }
    served->send(message);
}

void Bridge::slotRemoteError(const QString &text)
{
    if (stopping || restarting)
        return;
    HostUtils::printError(QStringLiteral("pelva-bridge: remote: %1").arg(text));
    // An HTTP remote reports each failed exchange; whether that means the
    // server is gone or just refused one message, only a look can tell.
    if (remoteUrl.isValid())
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
    connect(socket, &QTcpSocket::connected, this, [settle] { settle(true); });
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
        shutdown(RemoteUnreachable, QStringLiteral("the remote server could not be started or reached"));
    else
        shutdown(remoteAnswered ? RemoteLost : RemoteUnreachable, QStringLiteral("the remote server ended the connection"));
}

void Bridge::slotServedError(const QString &text)
{
    if (stopping)
        return;
    HostUtils::printError(QStringLiteral("pelva-bridge: served side: %1").arg(text));
}

void Bridge::slotServedFinished()
{
    const bool wasRunning = servedRunning;
    servedRunning = false;
    if (stopping)
        return;
    if (wasRunning)
        shutdown(ServedSideClosed);
    else
        shutdown(ServeFailed, QStringLiteral("the served side could not start"));
}

void Bridge::answerOpenRequests(const QString &text)
{
    const QList<QJsonValue> ids = openRequests.values();
    openRequests.clear();
    for (const QJsonValue &id : ids) {
        served->send(QJsonObject{
            {key("jsonrpc"), key("2.0")},
            {key("id"), id},
            {key("error"), QJsonObject{{key("code"), connectionErrorCode}, {key("message"), text}}},
        });
    }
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
        answerOpenRequests(reason.isEmpty() ? QStringLiteral("The remote server is gone.") : reason);
        // Hand those answers to the kernel before stopping drops every connection.
        const QList<QAbstractSocket *> sockets = served->findChildren<QAbstractSocket *>();
        for (QAbstractSocket *socket : sockets)
            socket->flush();
    }
    // A remote that is not running has nothing to end (and a failed stream must not be cancelled again).
    if (remoteRunning)
        remote->stop();
    served->stop();
    // The remote's last exchange (the session DELETE) still has to go out.
    HostUtils::whenNetworkIdle(remote, drainTimeoutMs, [this, status] { Q_EMIT done(status); });
}

QByteArray Bridge::idKey(const QJsonValue &id)
{
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}
