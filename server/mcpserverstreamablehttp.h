#ifndef MCPSERVERSTREAMABLEHTTP_H
#define MCPSERVERSTREAMABLEHTTP_H

#include "pelvaserver_export.h"

#include "mcpbase.h"
#include "mcpserverhttprequestreader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpSocket>

#include <map>
#include <memory>
#include <utility>

class QSslConfiguration;
class QTimer;
class McpServerHttpListener;
class McpServerStreamHttpPluginInterface;
class McpServerStreamableHttpSession;

class PELVASERVER_EXPORT McpServerStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    using HttpRequest = McpServerHttpRequestReader::Request;

    // How clients map to sessions. Single: one session at a time, carried
    // by the server's own signals and send(). Many: each initialize opens a
    // session object of its own (sessionStarted()).
    enum class SessionMode {
        Single,
        Many,
    };

    struct PendingPost {
        // The connection that carried the POST, 0 once it is gone.
        quint64 connection = 0;
        QList<QByteArray> requestIds;
        QHash<QByteArray, QJsonObject> responses;
        bool isBatch = false;
        bool isInitialize = false;
    };

    // What one client session holds: its id, the POSTs waiting for the
    // host, its event stream and the messages waiting for one. In
    // multi-session mode each session object has its own; otherwise the
    // server has exactly one.
    struct Session {
        QByteArray id;
        QHash<QByteArray, std::shared_ptr<PendingPost>> pendingPosts;
        // Connections whose POST waits for the host.
        QSet<quint64> waitingConnections;
        // Request ids of an ended session that the host has not answered
        // yet. A new session may not use them: the host's late answer would
        // reach the wrong client.
        QSet<QByteArray> reservedRequestIds;
        // The connection of the open event stream, 0 when none is open.
        quint64 eventStream = 0;
        // Compact messages waiting for an event stream, oldest first.
        QList<QByteArray> queuedEvents;
        qint64 queuedBytes = 0;
        quint64 lastEventId = 0;
        // When a request last named this session (the server's clock).
        qint64 lastUse = 0;
        // The session object in multi-session mode, null otherwise.
        McpServerStreamableHttpSession *owner = nullptr;
    };

    McpServerStreamableHttp(McpServerStreamHttpPluginInterface *pluginInterface, QObject *parent);
    ~McpServerStreamableHttp() override;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    // Limits on what clients may cost. Each applies to connections accepted
    // and requests read after it is set.
    //
    // Open connections at a time (default 128). Beyond it no connection is
    // taken from the system's queue, where further clients wait until one
    // closes. Accepting that fails (out of descriptors) pauses and is tried
    // again every half second; while it accepts, the server holds 4
    // descriptors in reserve and lets them go when the process runs out, so
    // that the host still finds some.
    void setMaximumConnections(int count);
    // Largest body a request may announce (default 64 MiB); larger is 413.
    // A POST outside the current session can only be an initialize, and
    // an initialize is small: its body may hold at most 4 MiB.
    void setMaximumBodySize(qint64 bytes);
    // Most messages in one batch (default 1000); more is refused before the
    // body is parsed.
    void setMaximumBatchSize(qsizetype count);
    // A connection that sends no byte within this time is closed (default
    // 10 s).
    void setIdleTimeout(int milliseconds);
    // A request head not complete within this time from the connection's
    // start is answered 408 (default 30 s). Over TLS the handshake counts.
    void setHeadTimeout(int milliseconds);
    // A body not complete within this time from the end of its head is
    // answered 408 (default 60 s).
    void setBodyTimeout(int milliseconds);
    // An answer or event stream of which the client takes no byte for this
    // long is dropped with its connection (default 15 s).
    void setWriteTimeout(int milliseconds);
    // POSTs of one session that may wait for the host at a time (default
    // 16, a batch counts once); one more is answered at once with 503, a
    // JSON-RPC error and Retry-After. Keeps one client from holding every
    // connection.
    void setMaximumWaitingRequests(int count);
    // An event stream whose unsent bytes would pass this bound is closed
    // with a warning (default 16 MiB); later messages wait in the queue as
    // when no stream is open.
    void setMaximumEventStreamBacklog(qint64 bytes);
    // Messages waiting for an event stream, per session: at most 1000 and
    // at most this many bytes of JSON (default 32 MiB); past either the
    // oldest are dropped with a warning.
    void setMaximumQueuedEventBytes(qint64 bytes);
    // A comment line on an event stream that carried nothing for this long,
    // so that proxies and clients keep it open (default 0: none).
    void setKeepAliveInterval(int milliseconds);
    // The request head is limited to 64 KiB; waiting POSTs and event
    // streams are never cut by the head, body and idle time-outs.

    // Serving over TLS: an "https" server URL needs a certificate chain
    // (server certificate first) and its private key, both PEM, given
    // before connection(). False, and nothing changed, when either does not
    // read as PEM or the key is encrypted.
    bool setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem);

    // The session mode (default single), set before connection(). In
    // many-session mode every initialize without a known session id opens a
    // session of its own, handed to the host by sessionStarted(); sessions
    // live side by side and never see each other's messages. The server's
    // own received() and sessionTerminated() are then not emitted, and its
    // send() refuses: each session object carries its own traffic. An
    // initialize that names a live session replaces that session.
    void setSessionMode(SessionMode mode);
    SessionMode sessionMode() const;
    // Shorthands for the many-session mode.
    void setMultiSession(bool enabled);
    bool isMultiSession() const;
    // Sessions open at a time in many-session mode (default 64). When full,
    // an initialize ends the session unused longest among those with no
    // event stream and nothing waiting for the host (its client then gets
    // 404 and starts over); when every session is busy it is answered 503
    // with a JSON-RPC error and Retry-After.
    void setMaximumSessions(int count);
    // A session with no request and no open stream for this long ends
    // (default 30 min); many-session mode only.
    void setSessionIdleTimeout(int milliseconds);

Q_SIGNALS:
    // The client ended its session with DELETE. A host that keeps
    // per-session resources (a bridge's remote connection) releases them here.
    // Single-session mode only.
    void sessionTerminated();
    // Multi-session mode: a client opened a session. The object belongs to
    // the server; it emits finished() when the session ends (DELETE, idle
    // expiry, eviction, stop()) and is deleted once control returns to the
    // event loop, so a host keeps it in a QPointer or connects with it as
    // context. Its received() follows this signal, starting with the
    // initialize.
    void sessionStarted(TextLorvaneMcpProtocolCore::McpBase *session);

private:
    friend class McpServerStreamableHttpSession;

    struct Connection;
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
    void deliverResponse(Session &session, const QJsonObject &message);
    void terminateSession(Session &session);
    void endSession(McpServerStreamableHttpSession *session);
    void forgetSession(McpServerStreamableHttpSession *session);
    void sessionIdle(McpServerStreamableHttpSession *session);

    // Event stream
    void sendMessage(Session &session, const QJsonObject &message);
    void handleGet(Connection &connection, const HttpRequest &request);
    void handleDelete(Connection &connection, const HttpRequest &request);
    void sendEvent(Session &session, const QByteArray &json);
    void queueEvent(Session &session, const QByteArray &json);
    void keepAlive(quint64 id);

    McpServerHttpListener *tcpServer = nullptr;
    McpServerStreamHttpPluginInterface *pluginInterface = nullptr;
    QString endpointPath;
    // Every open connection, by an id that is never reused.
    std::map<quint64, std::unique_ptr<Connection>> connections;
    quint64 lastConnectionId = 0;
    // The one session of the single-session mode.
    Session singleSession;
    // Multi-session mode: the open sessions by id.
    QHash<QByteArray, McpServerStreamableHttpSession *> sessions;
    SessionMode mode = SessionMode::Single;
    bool running = false;
    QElapsedTimer clock;
    std::unique_ptr<QSslConfiguration> tlsConfiguration;
    bool tls = false;

    QTimer *acceptRetryTimer = nullptr;
    bool acceptFailing = false;
    int maximumConnections = 128;
    qint64 maximumBodySize = McpServerHttpRequestReader::defaultMaximumBodySize;
    qsizetype maximumBatchSize = 1000;
    int idleTimeout = 10000;
    int headTimeout = 30000;
    int bodyTimeout = 60000;
    int writeTimeout = 15000;
    int maximumWaitingRequests = 16;
    qint64 maximumEventStreamBacklog = 16777216;
    qint64 maximumQueuedEventBytes = 33554432;
    int keepAliveInterval = 0;
    int maximumSessions = 64;
    int sessionIdleTimeout = 1800000;
};

#endif
