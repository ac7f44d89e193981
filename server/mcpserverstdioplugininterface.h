#ifndef MCPSERVERSTDIOPLUGININTERFACE_H
#define MCPSERVERSTDIOPLUGININTERFACE_H

#include "mcpprotocolplugininterface.h"
#include "pelvaserver_export.h"

class McpServerStdio;

class PELVASERVER_EXPORT McpServerStdioPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpServerStdioPluginInterface(QObject *parent = nullptr);
    ~McpServerStdioPluginInterface() override;

    void start() override;
    void stop() override;
    bool canStart() const override;
    void send(const QJsonObject &message) override;

    // Bytes of one line from the client the server accepts (default 64 MiB);
    // a longer one is dropped with error(). See McpServerStdio.
    qsizetype maximumLineSize() const;
    void setMaximumLineSize(qsizetype size);

private:
    McpServerStdio *const transport;
};

#endif
