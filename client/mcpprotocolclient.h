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

    The host creates the client, attaches a transport (a client plug-in
    interface or transport object, configured by the host, which keeps
    owning it), then calls connectToServer(). That starts the transport if
    it is not running, sends initialize offering requestedProtocolVersion()
    and, once the server answered with a version this client accepts, sends
    notifications/initialized. Every request method returns an
    McpProtocolReply that finishes exactly once (see there for what ends it
    on each path).

    Requests from the server (sampling, elicitation, roots) go to the
    handlers the host set; without one the server gets -32601. For
    elicitation, the defaults of the requested schema fill in what an
    accepted answer leaves out. ping is answered by itself.
    serverRequestAnswered() reports each such request with its answer.

    Signal order: for each message from the server, messageReceived() comes
    first, then what the message means: a reply's progress() or finished(),
    a notification's own signal (logMessage(), toolsListChanged(), ...)
    followed by notificationReceived(), or, for a request, messageSent() of
    the answer followed by serverRequestAnswered(). A successful initialize
    answer gives messageSent() of notifications/initialized, then the
    reply's finished(), then connected(). When the transport ends, every
    waiting reply finishes (ConnectionClosed) before disconnected().

    The transport's error() is left to the host: a transport that fails a
    request also answers it with a synthetic error, which finishes the reply.
    Only a transport that fails to start finishes the waiting initialize
    through error().

    All calls and signals happen on the thread the client lives in, which is
    the thread of its transport.

    Limits (defaults): time-out of each request 60 s (setRequestTimeout(),
    McpProtocolReply::setTimeout()), requests waiting at once 1000
    (setMaximumPendingRequests(); beyond, the reply finishes with
    ConnectionClosed from the event loop).
*/
class PELVACLIENT_EXPORT McpProtocolClient : public QObject
{
    Q_OBJECT
public:
    /*! Answers a request from the server: takes its params, returns its result. */
    using RequestHandler = std::function<QJsonObject(const QJsonObject &params)>;

    /*! A client named \a name, version \a version in its clientInfo. */
    explicit McpProtocolClient(const QString &name, const QString &version, QObject *parent = nullptr);
    /*! Finishes every waiting reply with ConnectionClosed. The transport is
        left as it is. */
    ~McpProtocolClient() override;

    /*! Talks through \a transport (a client plug-in interface), which must
        outlive the client or be stopped first. Attach once. */
    void attach(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport);
    /*! Talks through a transport object, which must outlive the client or be
        stopped first. Attach once. */
    void attach(TextLorvaneMcpProtocolCore::McpBase *transport);

    /*! Starts the transport if it is not running, then initializes.
        connected() follows success; the reply holds the initialize result.
        It finishes with an error when the server answers an error, answers a
        protocol version this client does not accept (-32602), or the
        transport fails to start (ConnectionClosed). */
    McpProtocolReply *connectToServer();
    /*! True between a successful initialize and the transport's end. */
    bool isConnected() const;
    /*! The negotiated protocol version; empty before connected(). */
    QString protocolVersion() const;
    /*! The server's "serverInfo"; empty before connected(). */
    QJsonObject serverInfo() const;
    /*! The server's "capabilities"; empty before connected(). */
    QJsonObject serverCapabilities() const;
    /*! The server's "instructions"; empty when it gave none. */
    QString instructions() const;

    /*! The protocol version offered in initialize. The server may answer it
        or any of supportedProtocolVersions(); another version fails the
        initialize reply. An empty \a version restores the default, the last
        of supportedProtocolVersions(). Takes effect with the next
        connectToServer(). */
    void setRequestedProtocolVersion(const QString &version);
    /*! The protocol version offered in initialize. */
    QString requestedProtocolVersion() const;

    /*! tools/list: one page; \a cursor is a previous result's "nextCursor". */
    McpProtocolReply *listTools(const QString &cursor = QString());
    /*! tools/call of tool \a name with \a arguments. It asks for progress
        (the request's id is its progress token), so that the reply reports
        McpProtocolReply::progress(). A tool that failed answers a result
        with "isError": true, not an error. */
    McpProtocolReply *callTool(const QString &name, const QJsonObject &arguments = QJsonObject());
    /*! resources/list: one page; \a cursor is a previous result's "nextCursor". */
    McpProtocolReply *listResources(const QString &cursor = QString());
    /*! resources/templates/list: one page; \a cursor is a previous result's "nextCursor". */
    McpProtocolReply *listResourceTemplates(const QString &cursor = QString());
    /*! resources/read of \a uri. */
    McpProtocolReply *readResource(const QString &uri);
    /*! resources/subscribe to \a uri; resourceUpdated() reports the changes. */
    McpProtocolReply *subscribeResource(const QString &uri);
    /*! resources/unsubscribe from \a uri. */
    McpProtocolReply *unsubscribeResource(const QString &uri);
    /*! prompts/list: one page; \a cursor is a previous result's "nextCursor". */
    McpProtocolReply *listPrompts(const QString &cursor = QString());
    /*! prompts/get of prompt \a name with \a arguments. */
    McpProtocolReply *getPrompt(const QString &name, const QJsonObject &arguments = QJsonObject());
    /*! completion/complete of argument \a argument of \a ref (a prompt or
        resource-template reference), typed so far as \a value. */
    McpProtocolReply *complete(const QJsonObject &ref, const QString &argument, const QString &value);
    /*! logging/setLevel to \a level: the server sends log messages of that
        level and above (logMessage()). */
    McpProtocolReply *setLoggingLevel(const QString &level);
    /*! ping. */
    McpProtocolReply *ping();
    /*! Any request: \a method with \a params (omitted when empty). When
        \a params carries "_meta": {"progressToken": ...}, the server's
        progress for that token is reported by the reply's progress(). */
    McpProtocolReply *sendRequest(const QString &method, const QJsonObject &params = QJsonObject());

    /*! Answers sampling/createMessage with \a handler and announces the
        capability in the next initialize. */
    void setSamplingHandler(RequestHandler handler);
    /*! The sampling handler; empty when none is set. */
    RequestHandler samplingHandler() const;
    /*! Answers elicitation/create with \a handler and announces the
        capability in the next initialize. */
    void setElicitationHandler(RequestHandler handler);
    /*! The elicitation handler; empty when none is set. */
    RequestHandler elicitationHandler() const;
    /*! Answers roots/list with \a roots and announces the capability in the
        next initialize; once connected, tells the server that they changed. */
    void setRoots(const QJsonArray &roots);
    /*! The roots answered to roots/list. */
    QJsonArray roots() const;

    /*! The time-out of each request sent from now on, in milliseconds
        (default 60000; 0: none). Progress from the server starts it again.
        A negative value is refused with a warning and the current one kept. */
    void setRequestTimeout(int milliseconds);
    /*! The time-out of each request, in milliseconds (0: none). */
    int requestTimeout() const;
    /*! How many requests may wait for their answer at once (default 1000);
        a request beyond finishes with ConnectionClosed. A value below 1 is
        refused with a warning and the current one kept. */
    void setMaximumPendingRequests(int count);
    /*! How many requests may wait for their answer at once. */
    int maximumPendingRequests() const;

    /*! The protocol versions this client accepts, oldest first. */
    static QStringList supportedProtocolVersions();

public Q_SLOTS:
    /*! Gives each waiting request with a time-out at least \a milliseconds
        from now before it times out: for a step the user takes elsewhere,
        such as signing in in a browser while the transport is authorized.
        A reply whose time-out ends later keeps it. */
    void extendTimeouts(int milliseconds);

Q_SIGNALS:
    /*! Initialization completed: the server answered initialize and
        notifications/initialized was sent. */
    void connected();
    /*! The transport ended after connected(); every waiting reply has
        finished. */
    void disconnected();
    /*! notifications/message from the server: \a data at \a level, from
        \a logger (empty when not given). */
    void logMessage(const QString &level, const QString &logger, const QJsonValue &data);
    /*! notifications/tools/list_changed. */
    void toolsListChanged();
    /*! notifications/resources/list_changed. */
    void resourcesListChanged();
    /*! notifications/prompts/list_changed. */
    void promptsListChanged();
    /*! notifications/resources/updated of \a uri. */
    void resourceUpdated(const QString &uri);
    /*! Every notification from the server, including those above and
        progress, after their own signal. */
    void notificationReceived(const QString &method, const QJsonObject &params);
    /*! The server sent request \a request (the whole message) and was
        answered \a answer (the whole message, with "result" or "error"). */
    void serverRequestAnswered(const QJsonObject &request, const QJsonObject &answer);
    /*! Every message from the transport, as received, before the client acts
        on it: answers, notifications and requests alike. */
    void messageReceived(const QJsonObject &message);
    /*! Every message the client hands to the transport, just before it does. */
    void messageSent(const QJsonObject &message);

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
    void forget(McpProtocolReply *reply);
    QJsonObject capabilities() const;

    QString name;
    QString version;
    QString requestedVersion;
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
    // Progress token (as a key) -> the reply it reports on.
    QHash<QByteArray, QPointer<McpProtocolReply>> progressReplies;
    RequestHandler sampling;
    RequestHandler elicitation;
    QJsonArray rootList;
    bool hasRoots = false;
    qint64 nextId = 1;
    int timeoutMs = 60000;
    int maximumPending = 1000;
};

#endif
