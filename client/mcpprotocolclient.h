#ifndef MCPPROTOCOLCLIENT_H
#define MCPPROTOCOLCLIENT_H

#include "pelvaclient_export.h"

#include "mcpprotocolreply.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

namespace TextLorvaneMcpProtocolCore {
class McpBase;
class McpProtocolPluginInterface;
}

/*!
    \brief An MCP client: initializes with a server and calls its tools,
    resources, prompts and completions over any client transport.

    The host attaches a transport (a client plug-in interface, configured),
    then calls connectToServer(), which starts the transport if needed,
    sends initialize and, once answered, notifications/initialized. Every
    request method returns an McpProtocolReply that finishes exactly once.

    Requests from the server (sampling, elicitation, roots) go to the
    handlers the host set; without one the server gets -32601. For
    elicitation, the defaults of the requested schema fill in what an
    accepted answer leaves out. ping is answered by itself.

    Limits (defaults): time-out of each request 60 s (setRequestTimeout(),
    McpProtocolReply::setTimeout()), requests waiting at once 1000 (beyond:
    the reply finishes with ConnectionClosed at once).
*/
class PELVACLIENT_EXPORT McpProtocolClient : public QObject
{
    Q_OBJECT
public:
    /// Answers a request from the server: returns its result.
    using RequestHandler = std::function<QJsonObject(const QJsonObject &params)>;

    /// A client named \a name, version \a version in its clientInfo.
    explicit McpProtocolClient(const QString &name, const QString &version, QObject *parent = nullptr);
    ~McpProtocolClient() override;

    /// Talks through \a transport (a client plug-in interface).
    void attach(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport);
    /// Talks through a transport object.
    void attach(TextLorvaneMcpProtocolCore::McpBase *transport);

    /// Starts the transport if it is not running, then initializes.
    /// connected() follows success; the reply holds the initialize result.
    McpProtocolReply *connectToServer();
    /// True between a successful initialize and the transport's end.
    bool isConnected() const;
    /// The negotiated protocol version.
    QString protocolVersion() const;
    /// The server's "serverInfo".
    QJsonObject serverInfo() const;
    /// The server's "capabilities".
    QJsonObject serverCapabilities() const;
    /// The server's "instructions".
    QString instructions() const;

    /// tools/list (one page; \a cursor from a previous result's "nextCursor").
    McpProtocolReply *listTools(const QString &cursor = QString());
    /// tools/call, with a progress token so that progress() is reported.
    McpProtocolReply *callTool(const QString &name, const QJsonObject &arguments = QJsonObject());
    /// resources/list.
    McpProtocolReply *listResources(const QString &cursor = QString());
    /// resources/templates/list.
    McpProtocolReply *listResourceTemplates(const QString &cursor = QString());
    /// resources/read.
    McpProtocolReply *readResource(const QString &uri);
    /// resources/subscribe; resourceUpdated() reports the changes.
    McpProtocolReply *subscribeResource(const QString &uri);
    /// resources/unsubscribe.
    McpProtocolReply *unsubscribeResource(const QString &uri);
    /// prompts/list.
    McpProtocolReply *listPrompts(const QString &cursor = QString());
    /// prompts/get.
    McpProtocolReply *getPrompt(const QString &name, const QJsonObject &arguments = QJsonObject());
    /// completion/complete for argument \a argument of \a ref.
    McpProtocolReply *complete(const QJsonObject &ref, const QString &argument, const QString &value);
    /// logging/setLevel.
    McpProtocolReply *setLoggingLevel(const QString &level);
    /// ping.
    McpProtocolReply *ping();
    /// Any request.
    McpProtocolReply *sendRequest(const QString &method, const QJsonObject &params = QJsonObject());

    /// Answers sampling/createMessage; announces the capability.
    void setSamplingHandler(RequestHandler handler);
    /// Answers elicitation/create; announces the capability.
    void setElicitationHandler(RequestHandler handler);
    /// Answers roots/list with \a roots; announces the capability and, once
    /// connected, tells the server when they change.
    void setRoots(const QJsonArray &roots);

    /// Default time-out of each request (default 60000 ms; 0: none).
    void setRequestTimeout(int milliseconds);
    /// Requests waiting for their answer at once (default 1000).
    void setMaximumPendingRequests(int count);

    /// The protocol versions this client speaks, oldest first.
    static QStringList supportedProtocolVersions();

Q_SIGNALS:
    /// Initialization completed.
    void connected();
    /// The transport ended; every waiting reply has finished.
    void disconnected();
    /// notifications/message from the server.
    void logMessage(const QString &level, const QString &logger, const QJsonValue &data);
    /// notifications/tools/list_changed.
    void toolsListChanged();
    /// notifications/resources/list_changed.
    void resourcesListChanged();
    /// notifications/prompts/list_changed.
    void promptsListChanged();
    /// notifications/resources/updated.
    void resourceUpdated(const QString &uri);
    /// Every notification from the server, including those above.
    void notificationReceived(const QString &method, const QJsonObject &params);

private:
    friend class McpProtocolReply;

    void handleMessage(const QJsonObject &message);
    void handleServerRequest(const QJsonObject &message);
    void handleNotification(const QString &method, const QJsonObject &params);
    void transportEnded(const QString &reason);
    void transportStarted();
    void transportFailed(const QString &text);
    void sendInitialize(McpProtocolReply *reply);
    McpProtocolReply *request(const QString &method, const QJsonObject &params, bool withProgress = false);
    void sendMessage(const QJsonObject &message);
    void forget(const QJsonValue &id);
    QJsonObject capabilities() const;

    QString name;
    QString version;
    QObject *transportObject = nullptr;
    std::function<void(const QJsonObject &)> transportSend;
    std::function<void()> transportStart;
    bool transportRunning = false;
    bool initialized = false;
    QPointer<McpProtocolReply> pendingInitialize;
    QString negotiatedVersion;
    QJsonObject info;
    QJsonObject serverCaps;
    QString serverInstructions;
    QHash<QByteArray, QPointer<McpProtocolReply>> pending;
    RequestHandler sampling;
    RequestHandler elicitation;
    QJsonArray rootList;
    bool hasRoots = false;
    qint64 nextId = 1;
    int timeoutMs = 60000;
    int maximumPending = 1000;
};

#endif
