#include "mcpserverstreamhttpplugininterface.h"

#include "mcpserverstreamablehttp.h"

/*!
    \class McpServerStreamHttpPluginInterface
    \brief Offers MCP over Streamable HTTP: the host sets the server URL (and
    optionally a bearer token) in the settings, calls start(), and exchanges
    messages through send() and received().

    The interface owns one McpServerStreamableHttp and re-emits its four
    signals as its own.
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
