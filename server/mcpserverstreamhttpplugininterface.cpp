#include "mcpserverstreamhttpplugininterface.h"

#include "mcpserverstreamablehttp.h"

/*!
    \class McpServerStreamHttpPluginInterface
    \brief Offers MCP over Streamable HTTP: the host sets the server URL (and
    optionally a bearer token) in the settings, calls start(), and exchanges
    messages through send() and received().

    The interface owns one McpServerStreamableHttp and re-emits its four
    signals as its own. In multi-session mode (setMultiSession()) each
    client session is handed out by sessionStarted() instead, as an object
    with the same four signals and send().
*/

McpServerStreamHttpPluginInterface::McpServerStreamHttpPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpServerStreamableHttp(this, this))
{
    connect(transport, &McpServerStreamableHttp::started, this, &McpServerStreamHttpPluginInterface::started);
    connect(transport, &McpServerStreamableHttp::received, this, &McpServerStreamHttpPluginInterface::received);
    connect(transport, &McpServerStreamableHttp::error, this, &McpServerStreamHttpPluginInterface::error);
    connect(transport, &McpServerStreamableHttp::finished, this, &McpServerStreamHttpPluginInterface::finished);
    connect(transport, &McpServerStreamableHttp::sessionTerminated, this, &McpServerStreamHttpPluginInterface::sessionTerminated);
    connect(transport, &McpServerStreamableHttp::sessionStarted, this, &McpServerStreamHttpPluginInterface::sessionStarted);
}

McpServerStreamHttpPluginInterface::~McpServerStreamHttpPluginInterface() = default;

void McpServerStreamHttpPluginInterface::start()
{
    transport->connection();
}

void McpServerStreamHttpPluginInterface::stop()
{
    transport->stop();
}

void McpServerStreamHttpPluginInterface::send(const QJsonObject &message)
{
    transport->send(message);
}

void McpServerStreamHttpPluginInterface::setMaximumConnections(int count)
{
    transport->setMaximumConnections(count);
}

void McpServerStreamHttpPluginInterface::setMaximumBodySize(qint64 bytes)
{
    transport->setMaximumBodySize(bytes);
}

void McpServerStreamHttpPluginInterface::setMaximumBatchSize(qsizetype count)
{
    transport->setMaximumBatchSize(count);
}

void McpServerStreamHttpPluginInterface::setIdleTimeout(int milliseconds)
{
    transport->setIdleTimeout(milliseconds);
}

void McpServerStreamHttpPluginInterface::setHeadTimeout(int milliseconds)
{
    transport->setHeadTimeout(milliseconds);
}

void McpServerStreamHttpPluginInterface::setBodyTimeout(int milliseconds)
{
    transport->setBodyTimeout(milliseconds);
}

void McpServerStreamHttpPluginInterface::setMaximumEventStreamBacklog(qint64 bytes)
{
    transport->setMaximumEventStreamBacklog(bytes);
}

void McpServerStreamHttpPluginInterface::setWriteTimeout(int milliseconds)
{
    transport->setWriteTimeout(milliseconds);
}

void McpServerStreamHttpPluginInterface::setMaximumWaitingRequests(int count)
{
    transport->setMaximumWaitingRequests(count);
}

void McpServerStreamHttpPluginInterface::setMaximumQueuedEventBytes(qint64 bytes)
{
    transport->setMaximumQueuedEventBytes(bytes);
}

void McpServerStreamHttpPluginInterface::setKeepAliveInterval(int milliseconds)
{
    transport->setKeepAliveInterval(milliseconds);
}

bool McpServerStreamHttpPluginInterface::setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem)
{
    return transport->setTlsCertificate(certificateChainPem, privateKeyPem);
}

void McpServerStreamHttpPluginInterface::setMultiSession(bool enabled)
{
    transport->setMultiSession(enabled);
}

bool McpServerStreamHttpPluginInterface::isMultiSession() const
{
    return transport->isMultiSession();
}

void McpServerStreamHttpPluginInterface::setMaximumSessions(int count)
{
    transport->setMaximumSessions(count);
}

void McpServerStreamHttpPluginInterface::setSessionIdleTimeout(int milliseconds)
{
    transport->setSessionIdleTimeout(milliseconds);
}
