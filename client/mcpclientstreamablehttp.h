#ifndef MCPCLIENTSTREAMABLEHTTP_H
#define MCPCLIENTSTREAMABLEHTTP_H

#include "mcpbase.h"
#include "mcpprotocolsettings.h"
#include "mcpprotocolsseparser.h"
#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
class McpClientStreamableHttpPluginInterface;

// Limits a host may change (set them before start()):
// - maxMessageSize: bytes of one JSON answer body or one event, 64 MiB by
//   default; a larger one fails its request and its connection is dropped.
class PELVACLIENT_EXPORT McpClientStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    struct RequestStream {
        TextLorvaneMcpProtocolCore::McpProtocolSseParser parser;
        QJsonValue id;
        bool isInitialize = false;
        bool answered = false;
        int resumeAttempts = 0;
    };

    McpClientStreamableHttp(McpClientStreamableHttpPluginInterface *pluginInterface, QObject *parent);
    ~McpClientStreamableHttp() override;

    static constexpr qint64 defaultMaxMessageSize = 64 * 1024 * 1024;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    qint64 maxMessageSize() const;
    void setMaxMessageSize(qint64 bytes);

private:
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings() const;
    QNetworkRequest createRequest() const;
    void trackReply(QNetworkReply *reply);
    void abortPendingReplies();
    void sessionExpired();

    void postFinished(QNetworkReply *reply, const std::shared_ptr<RequestStream> &stream);
    void finishRequestStream(QNetworkReply *reply, const std::shared_ptr<RequestStream> &stream);
    int readEventStream(QNetworkReply *reply, TextLorvaneMcpProtocolCore::McpProtocolSseParser &parser, RequestStream *stream);
    void dropOversized(QNetworkReply *reply, const std::shared_ptr<RequestStream> &stream);
    void requestUnanswered(RequestStream *stream, int status);
    void processJsonBody(const QByteArray &body, RequestStream *stream);
    void processEvents(const QList<TextLorvaneMcpProtocolCore::McpProtocolSseParser::Event> &events, RequestStream *stream);
    void processMessage(const QJsonObject &message, RequestStream *stream);
    void requestFailed(RequestStream *stream, const QString &message);
    void requestStreamFinished(const std::shared_ptr<RequestStream> &stream);
    void resumeRequestStream(const std::shared_ptr<RequestStream> &stream);

    void openEventStream();
    void closeEventStream();
    void scheduleEventStreamReconnection();
    void eventStreamFinished(QNetworkReply *reply);

    QNetworkAccessManager *networkManager = nullptr;
    McpClientStreamableHttpPluginInterface *pluginInterface = nullptr;
    QUrl serverUrl;
    QByteArray sessionId;
    QByteArray protocolVersion;
    QNetworkReply *eventStreamReply = nullptr;
    TextLorvaneMcpProtocolCore::McpProtocolSseParser eventParser;
    QTimer *reconnectTimer = nullptr;
    int reconnectAttempts = 0;
    QList<QPointer<QNetworkReply>> pendingReplies;
    qint64 generation = 0;
    qint64 maxMessageBytes = defaultMaxMessageSize;
    bool running = false;
};

#endif
