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

#include <memory>
#include <utility>

class QTcpServer;
class QTimer;
class McpServerStreamHttpPluginInterface;
class McpServerStreamableHttpSession;

class PELVASERVER_EXPORT McpServerStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    using HttpRequest = McpServerHttpRequestReader::Request;

    struct PendingPost {
        QPointer<QTcpSocket> socket;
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
        // Request ids of an ended session that the host has not answered
        // yet. A new session may not use them: the host's late answer would
        // reach the wrong client.
        QSet<QByteArray> reservedRequestIds;
        QPointer<QTcpSocket> eventStreamSocket;
        QList<QJsonObject> queuedEvents;
        quint64 lastEventId = 0;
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
    // Open connections at a time (default 128); beyond it new connections
    // wait in the system's queue until one closes.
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
    // start is answered 408 (default 30 s).
    void setHeadTimeout(int milliseconds);
    // A body not complete within this time from the end of its head is
    // answered 408 (default 60 s).
    void setBodyTimeout(int milliseconds);
    // An event stream whose unsent bytes would pass this bound is closed
    // with a warning (default 16 MiB); later messages wait in the queue as
    // when no stream is open.
    void setMaximumEventStreamBacklog(qint64 bytes);
    // The request head is limited to 64 KiB; waiting POSTs and event
    // streams are never cut by the time-outs above.

    // Multi-session mode (default off, set before connection()): every
    // initialize without a known session id opens a session of its own,
    // handed to the host by sessionStarted(); sessions live side by side
    // and never see each other's messages. The server's own received() and
    // sessionTerminated() are then not emitted, and its send() refuses:
    // each session object carries its own traffic. An initialize that
    // names a live session replaces that session.
    void setMultiSession(bool enabled);
    bool isMultiSession() const;
    // Sessions open at a time in multi-session mode (default 64); an
    // initialize beyond it is answered 503 with a JSON-RPC error.
    void setMaximumSessions(int count);
    // A session with no request and no open stream for this long ends
    // (default 30 min); multi-session mode only.
    void setSessionIdleTimeout(int milliseconds);

Q_SIGNALS:
    // The client ended its session with DELETE. A host that keeps
    // per-session resources (a bridge's remote connection) releases them here.
    // Single-session mode only.
    void sessionTerminated();
    // Multi-session mode: a client opened a session. The object belongs to
    // the server; it emits finished() when the session ends (DELETE, idle
    // expiry, stop()) and is deleted once control returns to the event
    // loop, so a host keeps it in a QPointer or connects with it as context.
    // Its received() follows this signal, starting with the initialize.
    void sessionStarted(TextLorvaneMcpProtocolCore::McpBase *session);

private:
    friend class McpServerStreamableHttpSession;

    // A connection whose request is not complete yet: how far reading it
    // got, and the clock its time-outs run on.
    struct PendingConnection {
        McpServerHttpRequestReader reader;
        QTimer *timer = nullptr;
        QElapsedTimer age;
        qint64 bodyStart = 0;
    };

    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

    void closeSockets();

    void newConnection();
    void acceptFailed();
    void resumeAccepting();
    void readData(QTcpSocket *socket);
    void requestTimedOut(QTcpSocket *socket);
    void socketDisconnected(QTcpSocket *socket);

    static void writeResponse(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body, const HeaderList &headers);
    static void writeJsonRpcError(QTcpSocket *socket, int httpStatus, int code, const QString &message);

    bool acceptHead(QTcpSocket *socket, const HttpRequest &request);
    void handleRequest(QTcpSocket *socket, const HttpRequest &request);
    bool isAllowedOrigin(const HttpRequest &request) const;
    bool isAuthorized(const HttpRequest &request) const;
    Session *findSession(const QByteArray &id);
    Session *checkSession(QTcpSocket *socket, const HttpRequest &request);

    void handlePost(QTcpSocket *socket, const HttpRequest &request);
    Session *openSession(QTcpSocket *socket, const HttpRequest &request);
    void sendPostResponse(Session &session, const std::shared_ptr<PendingPost> &post);
    void deliverResponse(Session &session, const QJsonObject &message);
    void terminateSession(Session &session);
    void endSession(McpServerStreamableHttpSession *session);
    void forgetSession(McpServerStreamableHttpSession *session);
    void sessionIdle(McpServerStreamableHttpSession *session);

    void sendMessage(Session &session, const QJsonObject &message);
    void handleGet(QTcpSocket *socket, const HttpRequest &request);
    void handleDelete(QTcpSocket *socket, const HttpRequest &request);
    void sendEvent(Session &session, const QJsonObject &message);

    QTcpServer *tcpServer = nullptr;
    McpServerStreamHttpPluginInterface *pluginInterface = nullptr;
    QString endpointPath;
    QHash<QTcpSocket *, PendingConnection> socketBuffers;
    // The one session of the single-session mode.
    Session singleSession;
    // Multi-session mode: the open sessions by id.
    QHash<QByteArray, McpServerStreamableHttpSession *> sessions;
    bool multiSession = false;
    bool running = false;

    QTimer *acceptRetryTimer = nullptr;
    int openConnections = 0;
    bool acceptFailing = false;
    bool acceptedSinceError = false;
    int maximumConnections = 128;
    qint64 maximumBodySize = McpServerHttpRequestReader::defaultMaximumBodySize;
    qsizetype maximumBatchSize = 1000;
    int idleTimeout = 10000;
    int headTimeout = 30000;
    int bodyTimeout = 60000;
    qint64 maximumEventStreamBacklog = 16777216;
    int maximumSessions = 64;
    int sessionIdleTimeout = 1800000;
};

#endif
