#ifndef MCPSERVERSTREAMHTTPPLUGININTERFACE_H
#define MCPSERVERSTREAMHTTPPLUGININTERFACE_H

#include "pelvaserver_export.h"

#include "mcpprotocolplugininterface.h"

#include <QJsonObject>

class McpServerStreamableHttp;

class PELVASERVER_EXPORT McpServerStreamHttpPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpServerStreamHttpPluginInterface(QObject *parent = nullptr);
    ~McpServerStreamHttpPluginInterface() override;

    void start() override;
    void stop() override;
    void send(const QJsonObject &message) override;

Q_SIGNALS:
    // Re-emitted from the transport: the client ended its session with DELETE.
    void sessionTerminated();

private:
    McpServerStreamableHttp *transport = nullptr;
};

#endif
