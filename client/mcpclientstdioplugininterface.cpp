#include "mcpclientstdioplugininterface.h"

#include "mcpclientstdio.h"

/*!
    \class McpClientStdioPluginInterface
    \brief Runs an MCP server as a child process and speaks to it over its
    standard input and output.

    The command, its argument string and extra environment variables come from
    the protocol settings; the work is done by an McpClientStdio that this
    interface owns and whose signals it re-emits.
*/

McpClientStdioPluginInterface::McpClientStdioPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpClientStdio(this, this))
{
    connect(transport, &McpClientStdio::started, this, &McpClientStdioPluginInterface::started);
    connect(transport, &McpClientStdio::received, this, &McpClientStdioPluginInterface::received);
    connect(transport, &McpClientStdio::error, this, &McpClientStdioPluginInterface::error);
    connect(transport, &McpClientStdio::finished, this, &McpClientStdioPluginInterface::finished);
}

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

qsizetype McpClientStdioPluginInterface::maximumLineSize() const
{
    return transport->maximumLineSize();
}

void McpClientStdioPluginInterface::setMaximumLineSize(qsizetype size)
{
    transport->setMaximumLineSize(size);
}

int McpClientStdioPluginInterface::requestTimeout() const
{
    return transport->requestTimeout();
}

void McpClientStdioPluginInterface::setRequestTimeout(int ms)
{
    transport->setRequestTimeout(ms);
}
