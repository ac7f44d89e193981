/*
 * Passes start, stop and send straight to one McpServerSse and chains its signals to those of the
 * same name here, so outcomes reach the host as signals.
 */
#include "mcpserversseplugininterface.h"

#include "mcpserversse.h"

McpServerSsePluginInterface::McpServerSsePluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpServerSse(this, this))
{
    // Connected before start() can run, since connection() may emit error() before it returns.
    connect(transport, &McpServerSse::started, this, &McpServerSsePluginInterface::started);
    connect(transport, &McpServerSse::received, this, &McpServerSsePluginInterface::received);
    connect(transport, &McpServerSse::error, this, &McpServerSsePluginInterface::error);
    connect(transport, &McpServerSse::finished, this, &McpServerSsePluginInterface::finished);
}

// As a child object, transport is deleted by the QObject base.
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
