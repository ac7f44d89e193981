#ifndef MCPSERVERSTREAMHTTPPLUGININTERFACE_H
#define MCPSERVERSTREAMHTTPPLUGININTERFACE_H

#include "pelvaserver_export.h"

#include "mcpbase.h"
#include "mcpprotocolplugininterface.h"

#include <QJsonObject>

class McpServerStreamableHttp;

class PELVASERVER_EXPORT McpServerStreamHttpPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpServerStreamHttpPluginInterface(QObject *parent = nullptr);
    ~McpServerStreamHttpPluginInterface() override;

    void start() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    // The transport's limits and session mode, so that a host need not look
    // for the transport itself. Each forwards to McpServerStreamableHttp,
    // whose header gives the defaults:
    // connections 128, body 64 MiB (4 MiB outside a session), batch 1000
    // messages, idle connection 10 s, head 30 s, body 60 s, write 15 s,
    // 16 POSTs waiting for the host per session, event stream backlog
    // 16 MiB, queued events 32 MiB (and 1000), keep-alive comments off;
    // single-session mode, 64 sessions, session idle time 30 min; no TLS.
    void setMaximumConnections(int count);
    void setMaximumBodySize(qint64 bytes);
    void setMaximumBatchSize(qsizetype count);
    void setIdleTimeout(int milliseconds);
    void setHeadTimeout(int milliseconds);
    void setBodyTimeout(int milliseconds);
    void setWriteTimeout(int milliseconds);
    void setMaximumWaitingRequests(int count);
    void setMaximumEventStreamBacklog(qint64 bytes);
    void setMaximumQueuedEventBytes(qint64 bytes);
    void setKeepAliveInterval(int milliseconds);
    // For an "https" server URL; see McpServerStreamableHttp::setTlsCertificate().
    bool setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem);
    // Set before start(); see McpServerStreamableHttp::setMultiSession().
    void setMultiSession(bool enabled);
    bool isMultiSession() const;
    void setMaximumSessions(int count);
    void setSessionIdleTimeout(int milliseconds);

Q_SIGNALS:
    // Re-emitted from the transport: the client ended its session with DELETE
    // (single-session mode).
    void sessionTerminated();
    // Re-emitted from the transport (multi-session mode): a client opened a
    // session; the object is the server's and lives until its finished().
    void sessionStarted(TextLorvaneMcpProtocolCore::McpBase *session);

private:
    McpServerStreamableHttp *transport = nullptr;
};

#endif
