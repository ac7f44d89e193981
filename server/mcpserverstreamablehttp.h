#ifndef MCPSERVERSTREAMABLEHTTP_H
#define MCPSERVERSTREAMABLEHTTP_H

#include "pelvaserver_export.h"

#include "mcpbase.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <memory>
#include <utility>

class QTcpServer;
class McpServerStreamHttpPluginInterface;

class PELVASERVER_EXPORT McpServerStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    struct HttpRequest {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers;
        QByteArray body;
    };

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

Q_SIGNALS:
    // The client ended its session with DELETE. A host that keeps
    // per-session resources (a bridge's remote connection) releases them here.
    void sessionTerminated();

private:
    // What a connection has sent so far, and how far reading it got, so
    // that each arrival of data only looks at what is new.
    struct SocketBuffer {
        QByteArray bytes;
        qsizetype searchedLength = 0;
        qsizetype headerLength = -1;
        qint64 bodyLength = 0;
        HttpRequest request;
    };

    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

    void closeSockets();

    void newConnection();
    void readData(QTcpSocket *socket);
    void socketDisconnected(QTcpSocket *socket);
    static int readHead(const QByteArray &bytes, qsizetype headerLength, HttpRequest &request, qint64 &bodyLength);

    static void writeResponse(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body, const HeaderList &headers);
    static void writeJsonRpcError(QTcpSocket *socket, int httpStatus, int code, const QString &message);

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
    QHash<QTcpSocket *, SocketBuffer> socketBuffers;
    QHash<QByteArray, std::shared_ptr<PendingPost>> pendingPosts;
    QPointer<QTcpSocket> eventStreamSocket;
    QList<QJsonObject> queuedEvents;
    quint64 lastEventId = 0;
    bool running = false;
};

#endif
