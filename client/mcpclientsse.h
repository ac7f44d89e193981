#ifndef MCPCLIENTSSE_H
#define MCPCLIENTSSE_H

#include "pelvaclient_export.h"

#include "mcpbase.h"
#include "mcpprotocolsseparser.h"

#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class McpClientSsePluginInterface;

class PELVACLIENT_EXPORT McpClientSse : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    McpClientSse(McpClientSsePluginInterface *pluginInterface, QObject *parent);
    ~McpClientSse() override;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;
    void slotRead(QNetworkReply *reply);

private:
    void handleEndpoint(const QNetworkReply *reply, const QByteArray &data);
    void handleMessage(const QByteArray &data);

    TextLorvaneMcpProtocolCore::McpProtocolSseParser eventParser;
    QUrl endpointUrl;
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *streamReply = nullptr;
    McpClientSsePluginInterface *pluginInterface = nullptr;
};

#endif
