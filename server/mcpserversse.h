#ifndef MCPSERVERSSE_H
#define MCPSERVERSSE_H

#include "pelvaserver_export.h"

#include <QJsonObject>
#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;
class McpServerSsePluginInterface;

class PELVASERVER_EXPORT McpServerSse : public QObject
{
    Q_OBJECT
public:
    McpServerSse(McpServerSsePluginInterface *pluginInterface, QObject *parent);
    ~McpServerSse() override;

    void connection();
    void stop();
    void send(const QJsonObject &message);
    void slotRead(QNetworkReply *getReply);

Q_SIGNALS:
    void started();
    void received(const QJsonObject &obj);
    void error(const QString &str);
    void finished();

private:
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *reply = nullptr;
    McpServerSsePluginInterface *pluginInterface = nullptr;
};

#endif
