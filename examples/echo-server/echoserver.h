#ifndef ECHOSERVER_H
#define ECHOSERVER_H

#include "mcpprotocolserver.h"

// The MCP side of pelva-echo-server: a protocol server offering three
// tools (echo, notify, slow). Attached to a transport it serves that
// transport's client, or every session of a multi-session HTTP transport.
class EchoServer : public McpProtocolServer
{
    Q_OBJECT
public:
    explicit EchoServer(QObject *parent = nullptr);

    // Upper bound of the notify tool's count.
    static constexpr int maximumNotifications = 10000;
    // Bounds of the slow tool: how many steps, and how far apart.
    static constexpr int maximumSteps = 100;
    static constexpr int maximumStepMs = 10000;

private:
    void notify(McpToolCall *call);
    void slow(McpToolCall *call);
};

#endif
