#include "mcpserversseplugininterface.h"

#include "mcpserversse.h"

/*!
    \class McpServerSsePluginInterface
    \brief Host-facing interface of the legacy HTTP+SSE server stub.

    Owns one McpServerSse, forwards start(), stop() and send() to it and
    re-emits its four signals as its own.
*/

McpServerSsePluginInterface::McpServerSsePluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpServerSse(this, this))
{
    connect(transport, &McpServerSse::started, this, &McpServerSsePluginInterface::started);
    connect(transport, &McpServerSse::received, this, &McpServerSsePluginInterface::received);
    connect(transport, &McpServerSse::error, this, &McpServerSsePluginInterface::error);
    connect(transport, &McpServerSse::finished, this, &McpServerSsePluginInterface::finished);
}

McpServerSsePluginInterface::~McpServerSsePluginInterface() = default;

void McpServerSsePluginInterface::start()
{
    transport->connection();
}

void McpServerSsePluginInterface::stop()
{
    transport->stop();
}

void McpServerSsePluginInterface::send(const QJsonObject &message)
{
    transport->send(message);
}
