/*
 * Passes a host's calls straight to one McpServerStreamableHttp and relays that transport's
 * signals, adding no decisions of its own. Calls go down through one-line forwards; events come up
 * through connections made once in the constructor. Settings live in the transport alone, so a
 * getter shows what the transport holds and nothing here can fall out of step with it. A host
 * should connect to the signals before start(), which returns nothing and reports its outcome only
 * through them.
 */
#include "mcpserverstreamhttpplugininterface.h"

#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamablehttpsession.h"

McpServerStreamHttpPluginInterface::McpServerStreamHttpPluginInterface(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpProtocolPluginInterface(parent)
    , transport(new McpServerStreamableHttp(this, this))
{
    // Signals are connected to signals, so each emission is relayed with its arguments and no slot
    // in between. All six are in place before a host can call start(); one left out here would
    // never reach the host, which has no access to the transport.
    connect(transport, &McpServerStreamableHttp::started, this, &McpServerStreamHttpPluginInterface::started);
    connect(transport, &McpServerStreamableHttp::received, this, &McpServerStreamHttpPluginInterface::received);
    connect(transport, &McpServerStreamableHttp::error, this, &McpServerStreamHttpPluginInterface::error);
    connect(transport, &McpServerStreamableHttp::finished, this, &McpServerStreamHttpPluginInterface::finished);
    connect(transport, &McpServerStreamableHttp::sessionTerminated, this, &McpServerStreamHttpPluginInterface::sessionTerminated);
    connect(transport, &McpServerStreamableHttp::sessionStarted, this, &McpServerStreamHttpPluginInterface::sessionStarted);
}

// No delete is needed: the transport is owned through the QObject parent link, and QObject drops
// its connections before it deletes its children, so nothing emitted during that deletion is
// relayed.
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

QUrl McpServerStreamHttpPluginInterface::serverUrl() const
{
    return transport->serverUrl();
}

// As in the other setters, the value is handed on as given, without a range check here. The getter
// asks the transport again instead of remembering the argument.
void McpServerStreamHttpPluginInterface::setMaximumConnections(int count)
{
    transport->setMaximumConnections(count);
}

int McpServerStreamHttpPluginInterface::maximumConnections() const
{
    return transport->maximumConnections();
}

// Counted in bytes as qint64, so limits of 2 GiB and more fit; the default of 64 MiB is 64 * 1024
// * 1024 = 67108864.
void McpServerStreamHttpPluginInterface::setMaximumMessageSize(qint64 bytes)
{
    transport->setMaximumMessageSize(bytes);
}

qint64 McpServerStreamHttpPluginInterface::maximumMessageSize() const
{
    return transport->maximumMessageSize();
}

void McpServerStreamHttpPluginInterface::setMaximumBatchSize(qsizetype count)
{
    transport->setMaximumBatchSize(count);
}

qsizetype McpServerStreamHttpPluginInterface::maximumBatchSize() const
{
    return transport->maximumBatchSize();
}

// Times are int milliseconds: 10 s is 10000, and the largest int, 2147483647, is about 24.8 days.
void McpServerStreamHttpPluginInterface::setIdleTimeout(int milliseconds)
{
    transport->setIdleTimeout(milliseconds);
}

int McpServerStreamHttpPluginInterface::idleTimeout() const
{
    return transport->idleTimeout();
}

void McpServerStreamHttpPluginInterface::setHeadTimeout(int milliseconds)
{
    transport->setHeadTimeout(milliseconds);
}

int McpServerStreamHttpPluginInterface::headTimeout() const
{
    return transport->headTimeout();
}

void McpServerStreamHttpPluginInterface::setBodyTimeout(int milliseconds)
{
    transport->setBodyTimeout(milliseconds);
}

int McpServerStreamHttpPluginInterface::bodyTimeout() const
{
    return transport->bodyTimeout();
}

void McpServerStreamHttpPluginInterface::setWriteTimeout(int milliseconds)
{
    transport->setWriteTimeout(milliseconds);
}

int McpServerStreamHttpPluginInterface::writeTimeout() const
{
    return transport->writeTimeout();
}

void McpServerStreamHttpPluginInterface::setMaximumWaitingRequests(int count)
{
    transport->setMaximumWaitingRequests(count);
}

int McpServerStreamHttpPluginInterface::maximumWaitingRequests() const
{
    return transport->maximumWaitingRequests();
}

void McpServerStreamHttpPluginInterface::setMaximumEventStreamBacklog(qint64 bytes)
{
    transport->setMaximumEventStreamBacklog(bytes);
}

qint64 McpServerStreamHttpPluginInterface::maximumEventStreamBacklog() const
{
    return transport->maximumEventStreamBacklog();
}

void McpServerStreamHttpPluginInterface::setMaximumQueuedEventBytes(qint64 bytes)
{
    transport->setMaximumQueuedEventBytes(bytes);
}

qint64 McpServerStreamHttpPluginInterface::maximumQueuedEventBytes() const
{
    return transport->maximumQueuedEventBytes();
}

void McpServerStreamHttpPluginInterface::setKeepAliveInterval(int milliseconds)
{
    transport->setKeepAliveInterval(milliseconds);
}

int McpServerStreamHttpPluginInterface::keepAliveInterval() const
{
    return transport->keepAliveInterval();
}

// Takes the PEM data itself, not file names. The transport's verdict is returned but not kept
// here, so a host should check it before start() instead of waiting for the error that an https
// URL without a certificate brings.
bool McpServerStreamHttpPluginInterface::setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem)
{
    return transport->setTlsCertificate(certificateChainPem, privateKeyPem);
}

bool McpServerStreamHttpPluginInterface::hasTlsCertificate() const
{
    return transport->hasTlsCertificate();
}

void McpServerStreamHttpPluginInterface::setSessionMode(McpServerStreamableHttp::SessionMode mode)
{
    transport->setSessionMode(mode);
}

McpServerStreamableHttp::SessionMode McpServerStreamHttpPluginInterface::sessionMode() const
{
    return transport->sessionMode();
}

void McpServerStreamHttpPluginInterface::setMultiSession(bool enabled)
{
    transport->setMultiSession(enabled);
}

bool McpServerStreamHttpPluginInterface::isMultiSession() const
{
    return transport->isMultiSession();
}

void McpServerStreamHttpPluginInterface::setMaximumSessions(int count)
{
    transport->setMaximumSessions(count);
}

int McpServerStreamHttpPluginInterface::maximumSessions() const
{
    return transport->maximumSessions();
}

void McpServerStreamHttpPluginInterface::setSessionIdleTimeout(int milliseconds)
{
    transport->setSessionIdleTimeout(milliseconds);
}

int McpServerStreamHttpPluginInterface::sessionIdleTimeout() const
{
    return transport->sessionIdleTimeout();
}

// Separate from setKeepAliveInterval(): each forwards to its own transport setting, so a host that
// wants both changed has to call both.
void McpServerStreamHttpPluginInterface::setStatelessKeepAliveInterval(int milliseconds)
{
    transport->setStatelessKeepAliveInterval(milliseconds);
}

int McpServerStreamHttpPluginInterface::statelessKeepAliveInterval() const
{
    return transport->statelessKeepAliveInterval();
}

// Once the stateless revision is served, a host needs sessionStarted() even in single-session
// mode, since those requests do not come through received().
void McpServerStreamHttpPluginInterface::setServedRevisions(McpServerStreamableHttp::ServedRevisions revisions)
{
    transport->setServedRevisions(revisions);
}

McpServerStreamableHttp::ServedRevisions McpServerStreamHttpPluginInterface::servedRevisions() const
{
    return transport->servedRevisions();
}

void McpServerStreamHttpPluginInterface::setStatelessProtocolVersions(const QStringList &versions)
{
    transport->setStatelessProtocolVersions(versions);
}

QStringList McpServerStreamHttpPluginInterface::statelessProtocolVersions() const
{
    return transport->statelessProtocolVersions();
}
