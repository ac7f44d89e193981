#ifndef MCPSERVERSTREAMABLEHTTPSESSION_H
#define MCPSERVERSTREAMABLEHTTPSESSION_H

#include "pelvaserver_export.h"

#include "mcpbase.h"
#include "mcpserverstreamablehttp.h"

#include <QByteArray>
#include <QJsonObject>

class QTimer;

// One client session of a Streamable HTTP server in multi-session mode.
// Only the server creates it and hands it out through sessionStarted().
class PELVASERVER_EXPORT McpServerStreamableHttpSession : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    ~McpServerStreamableHttpSession() override;

    // The value of "Mcp-Session-Id" for this session.
    QByteArray sessionId() const;
    // True from the session's end on; send() then drops.
    bool hasEnded() const;

    // Sessions start with their initialize; nothing to do.
    void connection() override;
    // Ends this session as the client's DELETE would.
    void stop() override;
    void send(const QJsonObject &message) override;

private:
    friend class McpServerStreamableHttp;

    McpServerStreamableHttpSession(McpServerStreamableHttp *server, const QByteArray &id, int idleTimeout);

    McpServerStreamableHttp *server = nullptr;
    McpServerStreamableHttp::Session state;
    QTimer *idleTimer = nullptr;
    bool ended = false;
};

#endif
