#ifndef MCPCLIENTSTREAMABLEHTTPPLUGININTERFACE_H
#define MCPCLIENTSTREAMABLEHTTPPLUGININTERFACE_H

#include "mcpprotocolplugininterface.h"
#include "pelvaclient_export.h"

class McpClientStreamableHttp;
class McpOAuthAuthorizer;

class PELVACLIENT_EXPORT McpClientStreamableHttpPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpClientStreamableHttpPluginInterface(QObject *parent = nullptr);
    ~McpClientStreamableHttpPluginInterface() override;

    void start() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    // Bytes of one JSON answer or one event the client accepts (default
    // 64 MiB); a larger one fails its request. See McpClientStreamableHttp.
    qint64 maximumMessageSize() const;
    void setMaximumMessageSize(qint64 bytes);

    // Authorizes requests to servers that require OAuth; not owned, may be
    // shared by several clients. See McpClientStreamableHttp.
    void setAuthorizer(McpOAuthAuthorizer *authorizer);

private:
    McpClientStreamableHttp *transport = nullptr;
};

#endif
