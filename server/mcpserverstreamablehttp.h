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

Q_SIGNALS:
    // The client ended its session with DELETE. A host that keeps
    // per-session resources (a bridge's remote connection) releases them here.
    void sessionTerminated();

private:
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
    bool checkSession(QTcpSocket *socket, const HttpRequest &request);

    void handlePost(QTcpSocket *socket, const HttpRequest &request);
    void sendPostResponse(const std::shared_ptr<PendingPost> &post);
    void deliverResponse(const QJsonObject &message);
    void terminateSession();

    void handleGet(QTcpSocket *socket, const HttpRequest &request);
    void handleDelete(QTcpSocket *socket, const HttpRequest &request);
    void sendEvent(const QJsonObject &message);

    QTcpServer *tcpServer = nullptr;
    McpServerStreamHttpPluginInterface *pluginInterface = nullptr;
    QString endpointPath;
    QByteArray sessionId;
    QHash<QTcpSocket *, PendingConnection> socketBuffers;
    QHash<QByteArray, std::shared_ptr<PendingPost>> pendingPosts;
    // Request ids of an ended session that the host has not answered yet.
    // A new session may not use them: the host's late answer would reach
    // the wrong client.
    QSet<QByteArray> reservedRequestIds;
    QPointer<QTcpSocket> eventStreamSocket;
    QList<QJsonObject> queuedEvents;
    quint64 lastEventId = 0;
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
};

#endif
