/*
 * Binds one SSE client to the host-facing plug-in interface: calls go down to the client, and its
 * four signals come back up through signal-to-signal connections. No setting is stored here, so
 * each getter reports what the client really holds.
 */
#include "mcpclientsseplugininterface.h"

#include "mcpclientsse.h"

#include <QSslCertificate>

// The client gets this object twice: as the source of its settings and as its QObject parent,
// which fixes its lifetime.
McpClientSsePluginInterface::McpClientSsePluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpClientSse(this, this))
{
    connect(transport, &McpClientSse::started, this, &McpClientSsePluginInterface::started);
    connect(transport, &McpClientSse::received, this, &McpClientSsePluginInterface::received);
    connect(transport, &McpClientSse::error, this, &McpClientSsePluginInterface::error);
    connect(transport, &McpClientSse::finished, this, &McpClientSsePluginInterface::finished);
}

// Nothing is deleted by hand: the QObject base destroys the client as a child.
McpClientSsePluginInterface::~McpClientSsePluginInterface() = default;

void McpClientSsePluginInterface::start()
{
    transport->connection();
}

void McpClientSsePluginInterface::stop()
{
    transport->stop();
}

void McpClientSsePluginInterface::send(const QJsonObject &message)
{
    transport->send(message);
}

void McpClientSsePluginInterface::setAuthorizer(McpOAuthAuthorizer *authorizer)
{
    transport->setAuthorizer(authorizer);
}

qint64 McpClientSsePluginInterface::maximumMessageSize() const
{
    return transport->maximumMessageSize();
}

// The client checks the range, so after a refused value the getter still returns the previous one.
void McpClientSsePluginInterface::setMaximumMessageSize(qint64 bytes)
{
    transport->setMaximumMessageSize(bytes);
}

McpOAuthAuthorizer *McpClientSsePluginInterface::authorizer() const
{
    return transport->authorizer();
}

int McpClientSsePluginInterface::requestTimeout() const
{
    return transport->requestTimeout();
}

void McpClientSsePluginInterface::setRequestTimeout(int ms)
{
    transport->setRequestTimeout(ms);
}

QList<QSslCertificate> McpClientSsePluginInterface::caCertificates() const
{
    return transport->caCertificates();
}

void McpClientSsePluginInterface::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    transport->setCaCertificates(certificates);
}
