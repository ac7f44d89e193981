#ifndef MCPCLIENTSSEPLUGININTERFACE_H
#define MCPCLIENTSSEPLUGININTERFACE_H

#include "pelvaclient_export.h"

#include <QList>

#include "mcpprotocolplugininterface.h"

class McpClientSse;
class McpOAuthAuthorizer;
class QSslCertificate;

class PELVACLIENT_EXPORT McpClientSsePluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    explicit McpClientSsePluginInterface(QObject *parent = nullptr);
    ~McpClientSsePluginInterface() override;

    void start() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    // Bytes of one event the client accepts (default 64 MiB); a larger one
    // drops the connection as failed. See McpClientSse.
    qsizetype maximumEventSize() const;
    void setMaximumEventSize(qsizetype size);

    // Authorizes requests to servers that require OAuth; not owned, may be
    // shared by several clients. See McpClientSse.
    void setAuthorizer(McpOAuthAuthorizer *authorizer);

    // Milliseconds a request may wait for its answer; 0 (default): no limit.
    int requestTimeout() const;
    void setRequestTimeout(int ms);

    // Certificate authorities trusted for an https server besides the
    // system's (a private CA); empty by default.
    QList<QSslCertificate> caCertificates() const;
    void setCaCertificates(const QList<QSslCertificate> &certificates);

private:
    McpClientSse *transport = nullptr;
};

#endif
