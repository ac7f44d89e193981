#ifndef MCPSERVERSTREAMHTTPPLUGININTERFACE_H
#define MCPSERVERSTREAMHTTPPLUGININTERFACE_H

#include "pelvaserver_export.h"

#include "mcpprotocolplugininterface.h"
#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamablehttpsession.h"

#include <QJsonObject>
#include <QUrl>

/*!
    \brief Offers MCP over Streamable HTTP: the class a host creates to serve
    HTTP clients.

    The host sets the server URL (and optionally a bearer token the clients
    must send) in protocolSettings(), calls start(), and exchanges messages
    through send() and received(). The interface owns one
    McpServerStreamableHttp and re-emits its signals as its own; every setting
    of that transport has a forwarding setter and getter here, so a host never
    needs the transport itself. The limits, their defaults and what ends each
    request are described in McpServerStreamableHttp.

    Signal order: start() emits started() once listening, or error() and then
    finished() when it cannot (an invalid URL, a missing TLS certificate, a
    taken port). received() follows for each client message. stop() emits
    finished() once.

    With setServedRevisions(), the stateless revision is served too (or
    alone): each of its requests arrives through sessionStarted() as an
    exchange of its own, in either session mode; see
    McpServerStreamableHttp, "The stateless revision".

    In many-session mode (setMultiSession(), setSessionMode()) each client
    session is handed out by sessionStarted() instead, as a
    McpServerStreamableHttpSession with the same signals, send() and stop();
    this object's received() and sessionTerminated() are then not emitted.

    The interface lives in the thread that created it, needs a running event
    loop, and owns the transport.
*/
class PELVASERVER_EXPORT McpServerStreamHttpPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    //! Creates the interface and its transport, not listening yet.
    explicit McpServerStreamHttpPluginInterface(QObject *parent = nullptr);
    //! Closes every connection at once, without emitting finished().
    ~McpServerStreamHttpPluginInterface() override;

    //! Starts listening; see McpServerStreamableHttp::connection().
    void start() override;
    //! Stops listening and ends every session; see McpServerStreamableHttp::stop().
    void stop() override;
    //! Sends to the single session's client; see McpServerStreamableHttp::send().
    void send(const QJsonObject &message) override;

    /*!
        The URL served, with the port actually bound (port 0 in the settings
        binds a free one), from started() on; empty before and after stop().
    */
    QUrl serverUrl() const;

    //! See McpServerStreamableHttp::setMaximumConnections(). Default 128.
    void setMaximumConnections(int count);
    //! See McpServerStreamableHttp::maximumConnections().
    int maximumConnections() const;
    //! See McpServerStreamableHttp::setMaximumMessageSize(). Default 64 MiB.
    void setMaximumMessageSize(qint64 bytes);
    //! See McpServerStreamableHttp::maximumMessageSize().
    qint64 maximumMessageSize() const;
    //! See McpServerStreamableHttp::setMaximumBatchSize(). Default 1000 messages.
    void setMaximumBatchSize(qsizetype count);
    //! See McpServerStreamableHttp::maximumBatchSize().
    qsizetype maximumBatchSize() const;
    //! See McpServerStreamableHttp::setIdleTimeout(). Default 10 s.
    void setIdleTimeout(int milliseconds);
    //! See McpServerStreamableHttp::idleTimeout().
    int idleTimeout() const;
    //! See McpServerStreamableHttp::setHeadTimeout(). Default 30 s.
    void setHeadTimeout(int milliseconds);
    //! See McpServerStreamableHttp::headTimeout().
    int headTimeout() const;
    //! See McpServerStreamableHttp::setBodyTimeout(). Default 60 s.
    void setBodyTimeout(int milliseconds);
    //! See McpServerStreamableHttp::bodyTimeout().
    int bodyTimeout() const;
    //! See McpServerStreamableHttp::setWriteTimeout(). Default 15 s.
    void setWriteTimeout(int milliseconds);
    //! See McpServerStreamableHttp::writeTimeout().
    int writeTimeout() const;
    //! See McpServerStreamableHttp::setMaximumWaitingRequests(). Default 16.
    void setMaximumWaitingRequests(int count);
    //! See McpServerStreamableHttp::maximumWaitingRequests().
    int maximumWaitingRequests() const;
    //! See McpServerStreamableHttp::setMaximumEventStreamBacklog(). Default 16 MiB.
    void setMaximumEventStreamBacklog(qint64 bytes);
    //! See McpServerStreamableHttp::maximumEventStreamBacklog().
    qint64 maximumEventStreamBacklog() const;
    //! See McpServerStreamableHttp::setMaximumQueuedEventBytes(). Default 32 MiB.
    void setMaximumQueuedEventBytes(qint64 bytes);
    //! See McpServerStreamableHttp::maximumQueuedEventBytes().
    qint64 maximumQueuedEventBytes() const;
    //! See McpServerStreamableHttp::setKeepAliveInterval(). Default 0: none.
    void setKeepAliveInterval(int milliseconds);
    //! See McpServerStreamableHttp::keepAliveInterval().
    int keepAliveInterval() const;
    //! See McpServerStreamableHttp::setStatelessKeepAliveInterval(). Default 15 s; 0: none.
    void setStatelessKeepAliveInterval(int milliseconds);
    //! See McpServerStreamableHttp::statelessKeepAliveInterval().
    int statelessKeepAliveInterval() const;
    //! See McpServerStreamableHttp::setServedRevisions(). Default InitializeRevisions.
    void setServedRevisions(McpServerStreamableHttp::ServedRevisions revisions);
    //! See McpServerStreamableHttp::servedRevisions().
    McpServerStreamableHttp::ServedRevisions servedRevisions() const;
    //! See McpServerStreamableHttp::setStatelessProtocolVersions(). Default {"2026-07-28"}.
    void setStatelessProtocolVersions(const QStringList &versions);
    //! See McpServerStreamableHttp::statelessProtocolVersions().
    QStringList statelessProtocolVersions() const;
    //! For an "https" server URL; see McpServerStreamableHttp::setTlsCertificate().
    bool setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem);
    //! See McpServerStreamableHttp::hasTlsCertificate().
    bool hasTlsCertificate() const;
    //! Set before start(); see McpServerStreamableHttp::setSessionMode(). Default single.
    void setSessionMode(McpServerStreamableHttp::SessionMode mode);
    //! See McpServerStreamableHttp::sessionMode().
    McpServerStreamableHttp::SessionMode sessionMode() const;
    //! Set before start(); see McpServerStreamableHttp::setMultiSession().
    void setMultiSession(bool enabled);
    //! See McpServerStreamableHttp::isMultiSession().
    bool isMultiSession() const;
    //! See McpServerStreamableHttp::setMaximumSessions(). Default 64.
    void setMaximumSessions(int count);
    //! See McpServerStreamableHttp::maximumSessions().
    int maximumSessions() const;
    //! See McpServerStreamableHttp::setSessionIdleTimeout(). Default 30 min.
    void setSessionIdleTimeout(int milliseconds);
    //! See McpServerStreamableHttp::sessionIdleTimeout().
    int sessionIdleTimeout() const;

Q_SIGNALS:
    /*!
        Re-emitted from the transport: the client ended its session with
        DELETE (single-session mode).
    */
    void sessionTerminated();
    /*!
        Re-emitted from the transport (many-session mode): a client opened
        \a session; the object is the server's and lives until its
        finished(). In both modes, each stateless request arrives here too,
        on an exchange of its own. See McpServerStreamableHttp::sessionStarted().
    */
    void sessionStarted(McpServerStreamableHttpSession *session);

private:
    // Hands tool answers to the transport as text; see McpProtocolServer.
    friend class McpProtocolServer;
    McpServerStreamableHttp *transport = nullptr;
};

#endif
