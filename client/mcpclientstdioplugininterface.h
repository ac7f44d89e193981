#ifndef MCPCLIENTSTDIOPLUGININTERFACE_H
#define MCPCLIENTSTDIOPLUGININTERFACE_H

#include "pelvaclient_export.h"

#include "mcpprotocolplugininterface.h"

class McpClientStdio;

class PELVACLIENT_EXPORT McpClientStdioPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpClientStdioPluginInterface(QObject *parent = nullptr);
    ~McpClientStdioPluginInterface() override;

    void start() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    // Bytes of one line from the server the client accepts (default 64 MiB);
    // a longer one is dropped with error(). See McpClientStdio.
    qsizetype maximumLineSize() const;
    void setMaximumLineSize(qsizetype size);

    // Milliseconds a request may wait for its answer; 0 (default): no limit.
    int requestTimeout() const;
    void setRequestTimeout(int ms);

private:
    McpClientStdio *const transport;
};

#endif
