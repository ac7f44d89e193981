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

    Protocol revisions (setProtocolRevision()): the revisions up to
    2025-11-25 open a connection with initialize, as above
    (InitializeRevisions, the default). The stateless revision 2026-07-28
    (StatelessRevision) has no initialize: connectToServer() sends
    server/discover instead, and every request carries its own protocol
    version, client information and capabilities in params._meta (keys the
    host put there itself win). AutomaticRevision asks server/discover first
    and falls back to initialize on the same connection unless the server
    answers as a stateless server. In the stateless revision, an answer
    -32022 (unsupported protocol version) listing a version this client
    speaks makes the client resend the request once with that version (the
    one asked for when it is listed); the reply finishes with the answer to
    the resent request.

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

    /*! Which protocol revisions connectToServer() uses. */
    enum ProtocolRevision {
        InitializeRevisions, //!< 2024-11-05 up to 2025-11-25: initialize, then notifications/initialized.
        StatelessRevision,   //!< 2026-07-28: server/discover, then requests each carrying their own envelope.
        AutomaticRevision,   //!< server/discover first; initialize unless the server answers as a stateless one.
    };
    Q_ENUM(ProtocolRevision)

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

    /*! Starts the transport if it is not running, then initializes (or
        discovers the server, see protocolRevision()). connected() follows
        success; the reply holds the initialize or server/discover result,
        and its method() and id() are those of the last request sent for it
        (AutomaticRevision may send server/discover, then initialize). It
        finishes with an error when the server answers an error (in
        AutomaticRevision: one that does not lead to initialize), answers a
        protocol version this client does not accept (-32602 after
        initialize; after server/discover, -32022 with "data" {"supported":
        the server's list, "requested": the version asked for}), or the
        transport fails to start (ConnectionClosed).

        In AutomaticRevision, a server/discover result with "supportedVersions"
        (an array of strings) and "capabilities" (an object) makes the
        connection stateless when the list holds a version this client
        speaks; -32022 listing such a version makes the client ask again
        with it; any other answer, and the time-out of server/discover,
        leads to initialize. Over Streamable HTTP the server is asked once:
        when the transport fails server/discover (its synthetic -32000
        answer) because the server could not be reached or did not answer
        in time, or answered HTTP 401, 403 or 500 and above, the reply
        finishes with that error, as initialize would fare no better;
        another status (a server that refused server/discover without a
        JSON-RPC answer) leads to initialize, and a time-out of
        server/discover finishes the reply (TimedOut). */
    McpProtocolReply *connectToServer();
    /*! True between a successful initialize (or server/discover) and the
        transport's end. */
    bool isConnected() const;
    /*! True when the connection uses the stateless revision; false before
        connected(). */
    bool isStateless() const;
    /*! The negotiated protocol version; empty before connected(). */
    QString protocolVersion() const;
    /*! The server's "serverInfo" (in the stateless revision: the
        io.modelcontextprotocol/serverInfo of the server/discover result's
        "_meta"); empty before connected(). */
    QJsonObject serverInfo() const;
    /*! The server's "capabilities"; empty before connected(). */
    QJsonObject serverCapabilities() const;
    /*! The server's "instructions"; empty when it gave none. */
    QString instructions() const;

    /*! The protocol version offered in initialize. The server may answer it
        or any of supportedProtocolVersions(); another version fails the
        initialize reply. An empty \a version restores the default, the last
        of supportedProtocolVersions(). With StatelessRevision and
        AutomaticRevision, a stateless version (2026-07-28 or later) is what
        server/discover asks for, and an initialize after it offers the
        default; otherwise server/discover asks for the last of
        statelessProtocolVersions(). Takes effect with the next
        connectToServer(). */
    void setRequestedProtocolVersion(const QString &version);
    /*! The protocol version offered in initialize. */
    QString requestedProtocolVersion() const;

    /*! The revisions connectToServer() uses (default InitializeRevisions).
        Takes effect with the next connectToServer(). */
    void setProtocolRevision(ProtocolRevision revision);
    /*! The revisions connectToServer() uses. */
    ProtocolRevision protocolRevision() const;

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
        level and above (logMessage()). In the stateless revision no request
        is sent: every later request carries \a level in its envelope, and
        the reply finishes with an empty result from the event loop. */
    McpProtocolReply *setLoggingLevel(const QString &level);
    /*! ping. The stateless revision has no ping: its servers answer -32601. */
    McpProtocolReply *ping();
    /*! Any request: \a method with \a params (omitted when empty). When
        \a params carries "_meta": {"progressToken": ...}, the server's
        progress for that token is reported by the reply's progress().
        subscriptions/listen gets no time-out: its stream stays open until
        the host aborts the reply or the transport ends. */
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

    /*! The protocol versions this client accepts in initialize, oldest first. */
    static QStringList supportedProtocolVersions();
    /*! The stateless protocol versions this client speaks, oldest first. */
    static QStringList statelessProtocolVersions();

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
    void sendDiscover(McpProtocolReply *reply, const QString &version);
    void startConnection(McpProtocolReply *reply);
    bool probeTimedOut(McpProtocolReply *reply);
    bool httpTransportFailure(const QJsonObject &error) const;
    void handleDiscoverAnswer(McpProtocolReply *reply, const QJsonObject &message);
    bool resendWithListedVersion(McpProtocolReply *reply, const QJsonObject &error);
    void fallBackToInitialize(McpProtocolReply *reply);
    QJsonObject withEnvelope(const QJsonObject &params, const QString &version) const;
    QString statelessVersionAsked() const;
    QString initializeVersionOffered() const;
    bool speaks(const QString &statelessVersion) const;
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
    // A Streamable HTTP transport: its failures say whether the server refused server/discover.
    bool httpTransport = false;
    // The transport's last error() text, to tell its synthetic answers from a server's.
    QString lastTransportError;
    bool initialized = false;
    QPointer<McpProtocolReply> pendingInitialize;
    // The reply of the last connectToServer(), while it may still change request.
    QPointer<McpProtocolReply> connectReply;
    QString negotiatedVersion;
    ProtocolRevision revision = InitializeRevisions;
    bool stateless = false;
    QString envelopeLogLevel;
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
