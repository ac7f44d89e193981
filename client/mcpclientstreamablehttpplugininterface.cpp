/*
 * Puts a plug-in interface in front of one HTTP client: calls go straight down to it, its signals
 * come straight back up, and no setting is cached here, so each getter reports what the client
 * holds now.
 */
#include "mcpclientstreamablehttpplugininterface.h"

#include "mcpclientstreamablehttp.h"

#include <QSslCertificate>

// The client gets this object twice: as the source of its settings and as its QObject parent,
// which deletes it.
McpClientStreamableHttpPluginInterface::McpClientStreamableHttpPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpClientStreamableHttp(this, this))
{
    using TextLorvaneMcpProtocolCore::McpBase;
    using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
    // Linked before the host can call start(), since started() may be emitted inside that call.
    connect(transport, &McpBase::started, this, &McpProtocolPluginInterface::started);
    connect(transport, &McpBase::received, this, &McpProtocolPluginInterface::received);
    connect(transport, &McpBase::error, this, &McpProtocolPluginInterface::error);
    connect(transport, &McpBase::finished, this, &McpProtocolPluginInterface::finished);
}

// The client is a child, so ~QObject deletes it after the derived parts of this object are gone;
// its destructor must not call back into the interface.
McpClientStreamableHttpPluginInterface::~McpClientStreamableHttpPluginInterface() = default;

void McpClientStreamableHttpPluginInterface::start()
{
    transport->connection();
}

void McpClientStreamableHttpPluginInterface::stop()
{
    transport->stop();
}

void McpClientStreamableHttpPluginInterface::send(const QJsonObject &message)
{
    // A slot run during this call may destroy this object, so touch no member afterwards.
    transport->send(message);
}

void McpClientStreamableHttpPluginInterface::setAuthorizer(McpOAuthAuthorizer *authorizer)
{
    transport->setAuthorizer(authorizer);
}

qint64 McpClientStreamableHttpPluginInterface::maximumMessageSize() const
{
    return transport->maximumMessageSize();
}

void McpClientStreamableHttpPluginInterface::setMaximumMessageSize(qint64 bytes)
{
    // Refused values leave the old one: after passing 0 to a new client, the getter still gives 64
    // MiB.
    transport->setMaximumMessageSize(bytes);
}

int McpClientStreamableHttpPluginInterface::maximumResumptions() const
{
    return transport->maximumResumptions();
}

void McpClientStreamableHttpPluginInterface::setMaximumResumptions(int count)
{
    transport->setMaximumResumptions(count);
}

int McpClientStreamableHttpPluginInterface::requestTimeout() const
{
    return transport->requestTimeout();
}

void McpClientStreamableHttpPluginInterface::setRequestTimeout(int ms)
{
    transport->setRequestTimeout(ms);
}

QList<QSslCertificate> McpClientStreamableHttpPluginInterface::caCertificates() const
{
    return transport->caCertificates();
}

void McpClientStreamableHttpPluginInterface::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    transport->setCaCertificates(certificates);
}

int McpClientStreamableHttpPluginInterface::retryDelay() const
{
    return transport->retryDelay();
}

void McpClientStreamableHttpPluginInterface::setRetryDelay(int ms)
{
    // With 1000 and no server "retry", waits run 1000, 2000, 4000, 8000, 16000, then 30000 ms.
    transport->setRetryDelay(ms);
}

McpOAuthAuthorizer *McpClientStreamableHttpPluginInterface::authorizer() const
{
    return transport->authorizer();
}
