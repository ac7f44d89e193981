#ifndef ECHOSERVER_H
#define ECHOSERVER_H

#include <QJsonObject>
#include <QObject>

#include <functional>

namespace TextLorvaneMcpProtocolCore {
class McpBase;
class McpProtocolPluginInterface;
}

// The MCP side of pelva-echo-server: answers what a client needs for its
// tools, through whichever server transport it is given, or for one
// session of a server that serves many. Each instance serves one client.
class EchoServer : public QObject
{
    Q_OBJECT
public:
    explicit EchoServer(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport, QObject *parent = nullptr);
    explicit EchoServer(TextLorvaneMcpProtocolCore::McpBase *session, QObject *parent = nullptr);

    // Newest first; a client asking for another revision is offered the first.
    static const QStringList supportedProtocolVersions;
    // Upper bound of the notify tool's count.
    static constexpr int maximumNotifications = 10000;
    // Bounds of the slow tool: how many steps, and how far apart.
    static constexpr int maximumSteps = 100;
    static constexpr int maximumStepMs = 10000;

    void handle(const QJsonObject &message);

private:
    void initialize(const QJsonValue &id, const QJsonObject &params);
    void callTool(const QJsonValue &id, const QJsonObject &params);
    void slowStep(const QJsonValue &id, const QJsonValue &progressToken, int step, int steps, int stepMs);
    void reply(const QJsonValue &id, const QJsonObject &result);
    void replyError(const QJsonValue &id, int code, const QString &message);
    static QJsonObject textResult(const QString &text);

    std::function<void(const QJsonObject &)> send;
    const QJsonObject toolList;
};

#endif
