#ifndef MCPCLIENTSTREAMABLEHTTPPLUGININTERFACE_H
#define MCPCLIENTSTREAMABLEHTTPPLUGININTERFACE_H

#include "mcpprotocolplugininterface.h"
#include "pelvaclient_export.h"

#include <QList>

class McpClientStreamableHttp;
class McpOAuthAuthorizer;
class QSslCertificate;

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
    // Resumptions of one request's broken stream over its life (default 100).
    int maximumResumptions() const;
    void setMaximumResumptions(int count);
    // Milliseconds a request may wait for its answer; 0 (default): no limit.
    int requestTimeout() const;
    void setRequestTimeout(int ms);

    // Authorizes requests to servers that require OAuth; not owned, may be
    // shared by several clients. See McpClientStreamableHttp.
    void setAuthorizer(McpOAuthAuthorizer *authorizer);

    // Certificate authorities trusted for an https server besides the
    // system's (a private CA); empty by default.
    QList<QSslCertificate> caCertificates() const;
    void setCaCertificates(const QList<QSslCertificate> &certificates);

private:
    McpClientStreamableHttp *transport = nullptr;
};

#endif
