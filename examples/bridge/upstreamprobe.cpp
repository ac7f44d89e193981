#include "upstreamprobe.h"

#include "hostutils.h"

#include "mcpprotocolplugininterface.h"

#include <QTimer>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {
// Longest wait for the probe's connection to end (an HTTP session's DELETE, a child's exit).
constexpr int drainTimeoutMs = 3000;
}

UpstreamProbe::UpstreamProbe(McpProtocolPluginInterface *transport, McpProtocolClient::ProtocolRevision revision, int timeoutMs,
                             QObject *parent)
    : QObject(parent)
    , transport(transport)
    , client(new McpProtocolClient(QStringLiteral("pelva-bridge"), QStringLiteral(PELVA_VERSION), this))
{
    transport->setParent(this);
    client->setProtocolRevision(revision);
    client->setRequestTimeout(timeoutMs);
    client->attach(transport);
}

void UpstreamProbe::start()
{
    reply = client->connectToServer();
    connect(reply, &McpProtocolReply::finished, this, &UpstreamProbe::slotConnectFinished);
}

void UpstreamProbe::slotConnectFinished()
{
    if (ended)
        return;
    ended = true;
    if (reply && reply->hasError())
        error = reply->errorMessage();
    wasConnected = client->isConnected();
    stateless = client->isStateless();
    version = client->protocolVersion();
    info = client->serverInfo();
    capabilities = client->serverCapabilities();
    serverInstructions = client->instructions();
    // The verdict is all the probe was for: its connection goes (a session's
    // DELETE still has to leave) before the real one starts.
    connect(transport, &McpProtocolPluginInterface::finished, this, &UpstreamProbe::drain);
    transport->stop();
    // A transport that was not running emits no finished().
    QTimer::singleShot(drainTimeoutMs, this, &UpstreamProbe::drain);
}

void UpstreamProbe::drain()
{
    if (drained)
        return;
    drained = true;
    HostUtils::whenNetworkIdle(transport, drainTimeoutMs, [this] { Q_EMIT finished(); });
}

bool UpstreamProbe::connected() const
{
    return wasConnected;
}

bool UpstreamProbe::isStateless() const
{
    return stateless;
}

QString UpstreamProbe::protocolVersion() const
{
    return version;
}

QJsonObject UpstreamProbe::serverInfo() const
{
    return info;
}

QJsonObject UpstreamProbe::serverCapabilities() const
{
    return capabilities;
}

QString UpstreamProbe::instructions() const
{
    return serverInstructions;
}

QString UpstreamProbe::errorText() const
{
    return error;
}
