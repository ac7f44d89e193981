#ifndef MCPSERVERSTREAMABLEHTTP_H
#define MCPSERVERSTREAMABLEHTTP_H

#include "pelvaserver_export.h"

#include "mcpbase.h"
#include "mcplimits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <utility>

class QJsonDocument;
class QSslConfiguration;
class QTimer;
class McpServerHttpListener;
class McpServerStreamHttpPluginInterface;
class McpServerStreamableHttpSession;
struct McpServerHttpRequest;

Q_MOC_INCLUDE("mcpserverstreamablehttpsession.h")

/*!
    \brief The server side of MCP over Streamable HTTP, on a small HTTP/1.1
    server of its own.

    A host normally does not create this class: McpServerStreamHttpPluginInterface
    owns one and forwards every setting to it. The transport reads the server
    URL (and the optional bearer token) from the interface's settings when
    connection() runs, listens on the URL's address and port and serves
    exactly the URL's path. The host is an IP address or "localhost"
    (127.0.0.1); port 0 binds a free port, which serverUrl() reports once
    started() was emitted. An "https" URL serves TLS with the certificate given
    to setTlsCertificate().

    ### Messages

    A client's POST carries messages to the host, each emitted by received().
    The host's responses, given to send(), go back as the answer to the POST
    that carried the requests; every other message the host sends (requests
    and notifications to the client) travels as an event on the stream the
    client opens with GET, or waits in a bounded queue until one is open.
    DELETE ends the session; every connection carries one request.

    ### What ends each request

    - A POST holding requests waits for the host: it is answered once the
      host has sent a response to each of its requests (a batch gets an
      array). If the session ends first (DELETE, a new initialize in
      single-session mode, stop()), the connection is closed without an
      answer; the host's late responses are dropped.
    - A POST holding only notifications or responses is answered 202 at
      once.
    - A malformed or refused request (wrong path, Origin, token, method,
      session, size, batch length, time-out) is answered on the wire only,
      with the fitting HTTP status and, where a client can read it, a
      JSON-RPC error; nothing is emitted to the host.
    - When a limit is reached (connections, requests waiting for the host,
      sessions) the answer is 503 with Retry-After.
    - An event stream lasts until the client closes it, the session ends,
      stop(), or the client reads nothing for writeTimeout().

    ### Signals

    connection() emits started() once listening, or error() and then
    finished() when it cannot listen. stop() closes every connection and emits
    finished() once; in many-session mode every session emits its own
    finished() before. sessionTerminated() (single-session mode) follows a
    client's DELETE.

    ### Sessions

    In single-session mode (the default) one client session at a time is
    carried by this object's received() and send(); a new initialize replaces
    the session. In many-session mode (setSessionMode()) every initialize
    opens a McpServerStreamableHttpSession of its own, handed to the host by
    sessionStarted(); this object's received() and sessionTerminated() are
    then not emitted and its send() refuses.

    ### Limits

    Every input a client controls is bounded, each by a setter with a
    documented default. A setting applies to connections accepted and
    requests read after it is set. Sizes and counts below 1, and time-outs
    below 1 ms, are refused: the setter logs the warning "Setting ignored, out
    of range:" with the setting's name and value and keeps the current value.
    The request head is limited to 64 KiB; a POST outside the current
    session can only be an initialize and its body may hold at most 4 MiB.
    A POST waiting for the host and an event stream are never cut by the
    head, body and idle time-outs.

    ### The stateless revision

    By default (ServedRevisions::InitializeRevisions) the transport serves
    the revisions that open a session with initialize, as described above.
    setServedRevisions() adds the stateless revision (2026-07-28 and later)
    beside them, or serves it alone. Each POST is then sorted out before any
    session check: a body whose params._meta claims a stateless version, or
    a POST whose MCP-Protocol-Version header names one, takes the stateless
    path; anything else takes the session path, unchanged (or is refused
    with 400 and -32022 when only the stateless revision is served).

    On the stateless path the envelope and the headers are checked first
    (400 with -32602, -32020 or -32022 and the request's id). Each valid
    request then gets an exchange of its own: a
    McpServerStreamableHttpSession for which isStateless() is true, handed
    to the host by sessionStarted() in both session modes, followed by its
    received() with the request. The host answers with the exchange's
    send(). What ends each stateless request:

    - The host's response: the answer is written and the exchange emits
      finished(). A response carrying an error is answered with its HTTP
      status while nothing else was written: -32601 gives 404; -32020,
      -32021, -32022, -32600 and -32700 give 400; anything else 200.
    - Notifications the host sends on the exchange before its response turn
      the answer into an event stream (events without ids); the response is
      its last event, then the connection closes.
    - The client closing the connection first: the exchange emits received()
      of a notifications/cancelled for the request ("The client closed the
      stream."), then finished(); the host's later response is dropped.
    - stop(): the connection is cut and the exchange emits finished().
    - subscriptions/listen is an event stream from the start, never cut by a
      time-out while the client reads, with keep-alive comments; it ends only
      by the client closing it (as above) or stop().
    - A stateless notification is answered 202 at once and then delivered on
      an exchange of its own, which emits finished() right after.
    - When maximumWaitingRequests() exchanges are open, a further request is
      answered 503 with Retry-After; nothing reaches the host.

    ### Thread and ownership

    The object lives in the thread that created it and must be used from
    there; it needs a running event loop. It belongs to its parent (the
    plug-in interface). A received() handler may call send() and stop(); stop()
    from inside it ends delivery of the rest of that POST's messages.
*/
class PELVASERVER_EXPORT McpServerStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    /*!
        How clients map to sessions.
    */
    enum class SessionMode {
        //! One session at a time, carried by this object's own signals and send().
        Single,
        //! Each initialize opens a session object of its own (sessionStarted()).
        Many,
    };
    Q_ENUM(SessionMode)

    /*!
        Which protocol revisions the transport serves.
    */
    enum class ServedRevisions {
        //! Only the revisions that open a session with initialize.
        InitializeRevisions,
        //! Only the stateless revision: GET and DELETE get 405, initialize and every other older request 400.
        StatelessRevision,
        //! Both, on one endpoint: each POST is sorted out before any session check.
        BothRevisions,
    };
    Q_ENUM(ServedRevisions)

    /*!
        Creates the transport for \a pluginInterface, whose settings it reads
        at connection(), as a child of \a parent. It does not listen yet.
    */
    McpServerStreamableHttp(McpServerStreamHttpPluginInterface *pluginInterface, QObject *parent);
    /*!
        Closes every connection at once, without emitting finished(); the
        session objects go with it, without a finished() of their own.
    */
    ~McpServerStreamableHttp() override;

    /*!
        Starts listening on the server URL of the interface's settings.
        Emits started() once listening; on an invalid URL, a missing TLS
        certificate or a failed listen it emits error() and then finished().
        Does nothing but warn while already running.
    */
    void connection() override;
    /*!
        Stops listening and closes every connection; events the host already
        sent still go out first. Every session ends (in many-session mode
        each emits finished()), every stateless exchange emits finished()
        without an answer to its client, then this object emits finished().
        Nothing happens when not running.
    */
    void stop() override;
    /*!
        Sends \a message to the client of the single session: a response goes
        back as the answer of the POST that carried its request, anything
        else as an event of the session's stream (queued while none is open).
        A response to no waiting request is dropped with a warning (its
        client is gone). While not running, and in many-session mode (send
        through the session object instead), it refuses with error().
    */
    void send(const QJsonObject &message) override;

    /*!
        The URL served: the server URL of the settings with the port actually
        bound (port 0 in the settings binds a free one). Valid from started()
        on; empty before and after stop().
    */
    QUrl serverUrl() const;

    /*!
        Open connections at a time. Default 128. Beyond it no connection is
        taken from the system's queue, where further clients wait until one
        closes. Accepting that fails (out of descriptors) pauses and is tried
        again every half second; while it accepts, the server holds 4
        descriptors in reserve and lets them go when the process runs out.
        A \a count below 1 is refused with a warning.
    */
    void setMaximumConnections(int count);
    //! Open connections at a time; see setMaximumConnections().
    int maximumConnections() const;
    /*!
        Largest body, in bytes, a request may announce. Default
        TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize
        (64 MiB); a larger one is answered 413 before its body is read. A
        POST outside the current session can hold at most 4 MiB whatever this
        value. A value below 1 is refused with a warning.
    */
    void setMaximumMessageSize(qint64 bytes);
    //! Largest request body accepted, in bytes; see setMaximumMessageSize().
    qint64 maximumMessageSize() const;
    /*!
        Most messages in one batch. Default 1000; a longer batch is refused
        with 400 before its body is parsed. A value below 1 is refused with a
        warning.
    */
    void setMaximumBatchSize(qsizetype count);
    //! Most messages in one batch; see setMaximumBatchSize().
    qsizetype maximumBatchSize() const;
    /*!
        A connection that sends no byte for this many milliseconds while its
        request is read is closed. Default 10 s. A value below 1 is refused
        with a warning.
    */
    void setIdleTimeout(int milliseconds);
    //! Idle time of a connection, in milliseconds; see setIdleTimeout().
    int idleTimeout() const;
    /*!
        A request head not complete within this many milliseconds from the
        connection's start is answered 408. Default 30 s; over TLS the
        handshake counts. A value below 1 is refused with a warning.
    */
    void setHeadTimeout(int milliseconds);
    //! Time for a request head, in milliseconds; see setHeadTimeout().
    int headTimeout() const;
    /*!
        A body not complete within this many milliseconds from the end of its
        head is answered 408. Default 60 s. A value below 1 is refused with a
        warning.
    */
    void setBodyTimeout(int milliseconds);
    //! Time for a request body, in milliseconds; see setBodyTimeout().
    int bodyTimeout() const;
    /*!
        An answer or event stream of which the client takes no byte for this
        many milliseconds is dropped with its connection. Default 15 s. A
        value below 1 is refused with a warning.
    */
    void setWriteTimeout(int milliseconds);
    //! Time a client may leave written bytes unread, in milliseconds; see setWriteTimeout().
    int writeTimeout() const;
    /*!
        POSTs of one session that may wait for the host at a time (a batch
        counts once). Default 16; one more is answered at once with 503, a
        JSON-RPC error and Retry-After, so that one client cannot hold every
        connection. A value below 1 is refused with a warning.
    */
    void setMaximumWaitingRequests(int count);
    //! POSTs of one session waiting for the host at a time; see setMaximumWaitingRequests().
    int maximumWaitingRequests() const;
    /*!
        An event stream whose unsent bytes would pass this many bytes is
        closed with a warning; later messages wait in the queue as when no
        stream is open. Default 16 MiB. A value below 1 is refused with a
        warning.
    */
    void setMaximumEventStreamBacklog(qint64 bytes);
    //! Unsent bytes an event stream may hold; see setMaximumEventStreamBacklog().
    qint64 maximumEventStreamBacklog() const;
    /*!
        Messages waiting for an event stream, per session: at most 1000
        messages and at most this many bytes of JSON. Default 32 MiB; past
        either bound the oldest are dropped with a warning. A value below 1
        is refused with a warning.
    */
    void setMaximumQueuedEventBytes(qint64 bytes);
    //! Bytes of messages a session may queue for its event stream; see setMaximumQueuedEventBytes().
    qint64 maximumQueuedEventBytes() const;
    /*!
        An event stream that carried nothing for this many milliseconds gets
        a comment line, so that proxies and clients keep it open. Default 0:
        no keep-alive comments. A negative value is refused with a warning.
    */
    void setKeepAliveInterval(int milliseconds);
    //! Keep-alive interval of event streams, in milliseconds, 0 for none; see setKeepAliveInterval().
    int keepAliveInterval() const;
    /*!
        A stateless event stream (subscriptions/listen, or an answer the host
        streams) that carried nothing for this many milliseconds gets the
        comment ": keep-alive", so that proxies keep it open. Default 15000;
        0 turns the comments off. A negative value is refused with a warning.
        The session path's GET streams follow setKeepAliveInterval() instead.
    */
    void setStatelessKeepAliveInterval(int milliseconds);
    //! Keep-alive interval of stateless event streams, in milliseconds, 0 for none; see setStatelessKeepAliveInterval().
    int statelessKeepAliveInterval() const;

    /*!
        Sets which revisions are served. Default
        ServedRevisions::InitializeRevisions. It applies to requests read
        after it is set.
    */
    void setServedRevisions(ServedRevisions revisions);
    //! The revisions served; see setServedRevisions().
    ServedRevisions servedRevisions() const;
    /*!
        The stateless versions served. Default {"2026-07-28"}. A request
        claiming another version is answered 400 with -32022 and data
        {"supported": versions, "requested": its version}. An empty list is
        refused with a warning.
    */
    void setStatelessProtocolVersions(const QStringList &versions);
    //! The stateless versions served; see setStatelessProtocolVersions().
    QStringList statelessProtocolVersions() const;

    /*!
        Checks the Mcp-Param-* headers of a tools/call request against the
        tool's declared parameters: for every property of \a toolInputSchema
        whose "x-mcp-header" names a header, a string, number or boolean
        argument in \a arguments must arrive in the header named Mcp-Param-
        followed by that name, with the same value (a =?base64?...?= value is decoded, spaces and
        tabs around it are ignored; numbers compare by value), and an object
        or array argument is refused; for an argument that is absent or null
        no header is expected (one that came is ignored). \a headers are the request's
        (McpServerStreamableHttpSession::requestHeaders()); names compare
        without regard to case. Returns true when every header agrees;
        otherwise false, with what disagrees in \a problem when given. A host
        answers a false with 400 and -32020, the message "Bad Request: the
        request headers and body disagree: " followed by the problem.
    */
    static bool checkParameterHeaders(const QJsonObject &toolInputSchema, const QJsonObject &arguments,
                                      const QList<QPair<QByteArray, QByteArray>> &headers, QString *problem);

    /*!
        Sets what an "https" server URL is served with: a certificate chain
        (server certificate first) and its private key, both PEM, given before
        connection(). Returns false, and changes nothing, when either does not
        read as PEM or the key is encrypted. There is none by default, and an
        "https" URL then fails to start.
    */
    bool setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem);
    //! True once setTlsCertificate() accepted a certificate and key.
    bool hasTlsCertificate() const;

    /*!
        Sets the session mode, before connection(); while running it is
        refused with a warning. Default SessionMode::Single. In many-session
        mode sessions live side by side and never see each other's messages;
        an initialize that names a live session replaces that session.
    */
    void setSessionMode(SessionMode mode);
    //! The session mode; see setSessionMode().
    SessionMode sessionMode() const;
    //! Shorthand for setSessionMode(): \a enabled selects SessionMode::Many.
    void setMultiSession(bool enabled);
    //! True in SessionMode::Many.
    bool isMultiSession() const;
    /*!
        Sessions open at a time in many-session mode. Default 64. When full,
        an initialize ends the session unused longest among those with no
        event stream and nothing waiting for the host (its client then gets
        404 and starts over); when every session is busy it is answered 503
        with a JSON-RPC error and Retry-After. A value below 1 is refused with
        a warning.
    */
    void setMaximumSessions(int count);
    //! Sessions open at a time in many-session mode; see setMaximumSessions().
    int maximumSessions() const;
    /*!
        In many-session mode, a session with no request and no open stream for
        this many milliseconds ends. Default 30 min. A value below 1 is refused
        with a warning.
    */
    void setSessionIdleTimeout(int milliseconds);
    //! Idle time of a session, in milliseconds; see setSessionIdleTimeout().
    int sessionIdleTimeout() const;

Q_SIGNALS:
    /*!
        Single-session mode: the client ended its session with DELETE. A host
        that keeps per-session resources releases them here.
    */
    void sessionTerminated();
    /*!
        Many-session mode: a client opened \a session with an initialize. The
        object belongs to this server; it emits finished() when the session
        ends (DELETE, idle expiry, eviction, stop()) and is deleted once
        control returns to the event loop, so a host keeps it in a QPointer or
        connects with it as context. Its received() follows this signal,
        starting with the initialize.

        In both session modes, a stateless request or notification arrives
        on an exchange of its own, emitted here as well
        (McpServerStreamableHttpSession::isStateless() is true); its
        received() follows with the message. See "The stateless revision".
    */
    void sessionStarted(McpServerStreamableHttpSession *session);

private:
    friend class McpServerStreamableHttpSession;
    friend class McpProtocolServer;

    struct Connection;
    struct Session;
    struct PendingPost;
    struct Exchange;
    using HttpRequest = McpServerHttpRequest;
    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

    void closeSockets();

    // Connections
    void acceptDescriptor(qintptr descriptor);
    void acceptFailed(const QString &reason);
    void retryAccepting();
    void updateAccepting();
    Connection *findConnection(quint64 id) const;
    void readData(quint64 id);
    void timerExpired(quint64 id);
    void bytesWritten(quint64 id);
    void watchWrites(Connection &connection);
    void detach(Connection &connection);
    void closeGracefully(Connection &connection);
    void dropConnection(quint64 id);

    // Answers
    void writeResponse(Connection &connection, int status, const QByteArray &contentType, const QByteArray &body, const HeaderList &headers);
    void writeJsonRpcError(Connection &connection, int httpStatus, int code, const QString &message, const HeaderList &headers = {});

    // Routing and access control
    bool acceptHead(Connection &connection, const HttpRequest &request);
    void handleRequest(Connection &connection, const HttpRequest &request);
    bool isAllowedOrigin(const HttpRequest &request) const;
    bool isAuthorized(const HttpRequest &request) const;
    Session *checkSession(Connection &connection, const HttpRequest &request);

    // The session mode: every difference between the modes is here.
    Session *findSession(const QByteArray &id);
    bool hasSession() const;
    QList<Session *> allSessions();
    Session *serverSession();
    Session *sendingSession();
    Session *sessionReplacedByInitialize();
    Session *startSession(Connection &connection, const HttpRequest &request);
    void deliver(Session &session, const QJsonObject &message);
    bool isGone(const QPointer<McpServerStreamableHttpSession> &owner) const;
    void endSessionByClient(Connection &connection, Session &session);

    // POST
    void handlePost(Connection &connection, const HttpRequest &request);
    Session *openSession(Connection &connection, const HttpRequest &request);
    McpServerStreamableHttpSession *evictableSession() const;
    void sendPostResponse(Session &session, const std::shared_ptr<PendingPost> &post);
    void deliverResponse(Session &session, const QJsonValue &id, const QByteArray &json);
    void terminateSession(Session &session);
    void endSession(McpServerStreamableHttpSession *session);
    void forgetSession(McpServerStreamableHttpSession *session);
    void sessionIdle(McpServerStreamableHttpSession *session);

    // Stateless exchanges
    bool handleStatelessPost(Connection &connection, const HttpRequest &request, const QJsonDocument &document);
    void openExchange(Connection &connection, const HttpRequest &request, const QJsonObject &message);
    void sendOnExchange(McpServerStreamableHttpSession *exchange, const QJsonObject &message);
    void answerExchange(McpServerStreamableHttpSession *exchange, const QJsonValue &id, const QByteArray &json, int status);
    void answerExchangeText(McpServerStreamableHttpSession *exchange, const QJsonValue &id,
                            const std::function<void(QByteArray &)> &write);
    void writeExchangeEvent(Connection &connection, McpServerStreamableHttpSession *exchange, const QByteArray &json);
    void startExchangeStream(Connection &connection);
    void exchangeLost(McpServerStreamableHttpSession *exchange);
    void endExchange(McpServerStreamableHttpSession *exchange);
    void forgetExchange(McpServerStreamableHttpSession *exchange);

    // Event stream
    void sendMessage(Session &session, const QJsonObject &message);
    // A response the protocol server writes as compact JSON text itself.
    void sendResponseText(const QJsonValue &id, const std::function<void(QByteArray &)> &write);
    void deliverResponseText(Session &session, const QJsonValue &id, const std::function<void(QByteArray &)> &write);
    QByteArray answerText(const std::function<void(QByteArray &)> &write);
    void trimAnswerBuffer();
    void handleGet(Connection &connection, const HttpRequest &request);
    void handleDelete(Connection &connection, const HttpRequest &request);
    void sendEvent(Session &session, const QByteArray &json);
    void queueEvent(Session &session, const QByteArray &json);
    void keepAlive(quint64 id);

    McpServerHttpListener *tcpServer = nullptr;
    McpServerStreamHttpPluginInterface *pluginInterface = nullptr;
    QString endpointPath;
    // The body buffer of the last request, kept for the next one up to a
    // size (see readData()).
    QByteArray recycledBody;
    // The text of the protocol server's answers, kept between them.
    QByteArray keptAnswer;
    // Every open connection, by an id that is never reused.
    std::map<quint64, std::unique_ptr<Connection>> connections;
    quint64 lastConnectionId = 0;
    // The one session of the single-session mode.
    std::unique_ptr<Session> singleSession;
    // Multi-session mode: the open sessions by id.
    QHash<QByteArray, McpServerStreamableHttpSession *> sessions;
    // The stateless exchanges that have not ended yet.
    QSet<McpServerStreamableHttpSession *> exchanges;
    ServedRevisions revisions = ServedRevisions::InitializeRevisions;
    QStringList statelessVersions{QStringLiteral("2026-07-28")};
    SessionMode mode = SessionMode::Single;
    bool running = false;
    QElapsedTimer clock;
    std::unique_ptr<QSslConfiguration> tlsConfiguration;
    bool tls = false;

    QTimer *acceptRetryTimer = nullptr;
    bool acceptFailing = false;
    int maximumConnectionsValue = 128;
    QUrl servedUrl;
    qint64 maximumMessageSizeValue = TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize;
    qsizetype maximumBatchSizeValue = 1000;
    int idleTimeoutValue = 10000;
    int headTimeoutValue = 30000;
    int bodyTimeoutValue = 60000;
    int writeTimeoutValue = 15000;
    int maximumWaitingRequestsValue = 16;
    qint64 maximumEventStreamBacklogValue = 16777216;
    qint64 maximumQueuedEventBytesValue = 33554432;
    int keepAliveIntervalValue = 0;
    int statelessKeepAliveIntervalValue = 15000;
    int maximumSessionsValue = 64;
    int sessionIdleTimeoutValue = 1800000;
};

#endif
