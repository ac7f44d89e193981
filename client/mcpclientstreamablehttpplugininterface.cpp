#include "mcpclientstreamablehttpplugininterface.h"

#include "mcpclientstreamablehttp.h"

#include <QSslCertificate>

/*!
    \class McpClientStreamableHttpPluginInterface
    \brief The host's handle on a Streamable HTTP client.

    Owns one McpClientStreamableHttp, forwards start(), stop() and send() to
    it and re-emits its signals as its own. The settings (server URL, extra
    headers, auth token) are read by the transport from this object.
*/

McpClientStreamableHttpPluginInterface::McpClientStreamableHttpPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpClientStreamableHttp(this, this))
{
    using TextLorvaneMcpProtocolCore::McpBase;
    using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
    connect(transport, &McpBase::started, this, &McpProtocolPluginInterface::started);
    connect(transport, &McpBase::received, this, &McpProtocolPluginInterface::received);
    connect(transport, &McpBase::error, this, &McpProtocolPluginInterface::error);
    connect(transport, &McpBase::finished, this, &McpProtocolPluginInterface::finished);
}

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
