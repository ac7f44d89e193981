/*
 * Thin adapter that holds no state beyond one transport pointer: calls go straight down to the
 * transport, and its signals are chained back out.
 */
#include "mcpclientstdioplugininterface.h"

#include "mcpclientstdio.h"

// The second `this` makes the transport a QObject child, which ties its lifetime to this object.
McpClientStdioPluginInterface::McpClientStdioPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpClientStdio(this, this))
{
    // Signal to signal on one thread, so host slots run inside the transport's own emit and may
    // re-enter it, for example by calling stop().
    connect(transport, &McpClientStdio::started, this, &McpClientStdioPluginInterface::started);
    connect(transport, &McpClientStdio::received, this, &McpClientStdioPluginInterface::received);
    connect(transport, &McpClientStdio::error, this, &McpClientStdioPluginInterface::error);
    connect(transport, &McpClientStdio::finished, this, &McpClientStdioPluginInterface::finished);
}

// ~QObject cuts the connections before it deletes the transport, so nothing is forwarded during
// destruction.
McpClientStdioPluginInterface::~McpClientStdioPluginInterface() = default;

void McpClientStdioPluginInterface::start()
{
    transport->connection();
}

void McpClientStdioPluginInterface::stop()
{
    transport->stop();
}

void McpClientStdioPluginInterface::send(const QJsonObject &message)
{
    transport->send(message);
}

qint64 McpClientStdioPluginInterface::maximumMessageSize() const
{
    return transport->maximumMessageSize();
}

void McpClientStdioPluginInterface::setMaximumMessageSize(qint64 bytes)
{
    transport->setMaximumMessageSize(bytes);
}

int McpClientStdioPluginInterface::requestTimeout() const
{
    return transport->requestTimeout();
}

// Unchecked here: 0 (no limit) and negative values reach the transport as given.
void McpClientStdioPluginInterface::setRequestTimeout(int ms)
{
    transport->setRequestTimeout(ms);
}
