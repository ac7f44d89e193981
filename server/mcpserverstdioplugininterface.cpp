#include "mcpserverstdioplugininterface.h"

#include "mcpserverstdio.h"

/*!
    \class McpServerStdioPluginInterface
    \brief The host's handle on the stdio server: forwards start(), stop() and
    send() to its McpServerStdio and re-emits that transport's signals.

    Every signal the transport emits inside a call reaches the host before the
    call returns.
*/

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

qsizetype McpServerStdioPluginInterface::maximumLineSize() const
{
    return transport->maximumLineSize();
}

void McpServerStdioPluginInterface::setMaximumLineSize(qsizetype size)
{
    transport->setMaximumLineSize(size);
}
