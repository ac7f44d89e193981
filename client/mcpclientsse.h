#ifndef MCPCLIENTSSE_H
#define MCPCLIENTSSE_H

#include "pelvaclient_export.h"

#include "mcpbase.h"
#include "mcpprotocolsseparser.h"

#include <QJsonValue>
#include <QList>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class McpClientSsePluginInterface;

class PELVACLIENT_EXPORT McpClientSse : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    // Default of maximumEventSize(): 64 MiB.
    static constexpr qsizetype DefaultMaximumEventSize = 0x4000000;

    McpClientSse(McpClientSsePluginInterface *pluginInterface, QObject *parent);
    ~McpClientSse() override;

    // Largest event the stream may make the client hold, in bytes; beyond it
    // the connection is dropped as failed. Default DefaultMaximumEventSize.
    qsizetype maximumEventSize() const;
    void setMaximumEventSize(qsizetype size);

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;
    void slotRead(QNetworkReply *reply);

private:
    void handleEndpoint(const QNetworkReply *reply, const QByteArray &data);
    void handleMessage(const QByteArray &data);
    void slotStreamFinished(QNetworkReply *reply);
    void dropTooBigStream(QNetworkReply *reply);
    void failOutstandingRequests();

    TextLorvaneMcpProtocolCore::McpProtocolSseParser eventParser;
    QUrl endpointUrl;
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *streamReply = nullptr;
    McpClientSsePluginInterface *pluginInterface = nullptr;
    // Ids of the requests POSTed in this run whose answer has not come yet.
    QList<QJsonValue> outstandingRequests;
    qsizetype maximumEvent = DefaultMaximumEventSize;
    // Counts starts and stops: a POST of an earlier run reports nothing.
    quint64 run = 0;
    // The stream of this run ended: nothing can be answered any more.
    bool streamEnded = false;
};

#endif
