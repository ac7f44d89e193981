#include "mcpserverstdioplugininterface.h"

#include "mcpserverstdio.h"

McpServerStdioPluginInterface::McpServerStdioPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpServerStdio(this))
{
    connect(transport, &McpServerStdio::started, this, &McpServerStdioPluginInterface::started);
    connect(transport, &McpServerStdio::received, this, &McpServerStdioPluginInterface::received);
    connect(transport, &McpServerStdio::error, this, &McpServerStdioPluginInterface::error);
    connect(transport, &McpServerStdio::finished, this, &McpServerStdioPluginInterface::finished);
}

// The transport dies as our child without stopping: a host tearing down
// does not want a last finished().
McpServerStdioPluginInterface::~McpServerStdioPluginInterface() = default;

void McpServerStdioPluginInterface::start()
{
    transport->connection();
}

void McpServerStdioPluginInterface::stop()
{
    transport->stop();
}

// Needs no settings; where standard input cannot be watched, start() says so.
bool McpServerStdioPluginInterface::canStart() const
{
    return true;
}

void McpServerStdioPluginInterface::send(const QJsonObject &message)
{
    transport->send(message);
}

qint64 McpServerStdioPluginInterface::maximumMessageSize() const
{
    return transport->maximumMessageSize();
}

void McpServerStdioPluginInterface::setMaximumMessageSize(qint64 bytes)
{
    transport->setMaximumMessageSize(bytes);
}
