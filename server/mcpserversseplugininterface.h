#ifndef MCPSERVERSSEPLUGININTERFACE_H
#define MCPSERVERSSEPLUGININTERFACE_H

#include "pelvaserver_export.h"

#include "mcpprotocolplugininterface.h"

class McpServerSse;

class PELVASERVER_EXPORT McpServerSsePluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpServerSsePluginInterface(QObject *parent = nullptr);
    ~McpServerSsePluginInterface() override;

    void start() override;
    void stop() override;
    void send(const QJsonObject &message) override;

private:
    McpServerSse *transport = nullptr;
};

#endif
