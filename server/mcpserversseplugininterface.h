#ifndef MCPSERVERSSEPLUGININTERFACE_H
#define MCPSERVERSSEPLUGININTERFACE_H

#include "pelvaserver_export.h"

#include "mcpprotocolplugininterface.h"

class McpServerSse;

/*!
    \brief The host's handle on the legacy HTTP+SSE server stub.

    It owns one McpServerSse, forwards start(), stop() and send() to it and
    re-emits its error() and finished(). The stub serves no client; see
    McpServerSse for what it does. It lives in the thread that created it.
*/
class PELVASERVER_EXPORT McpServerSsePluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    //! Creates the interface and its stub transport.
    explicit McpServerSsePluginInterface(QObject *parent = nullptr);
    //! The stub goes with it, without emitting anything.
    ~McpServerSsePluginInterface() override;

    //! See McpServerSse::connection().
    void start() override;
    //! See McpServerSse::stop().
    void stop() override;
    //! See McpServerSse::send(): refused.
    void send(const QJsonObject &message) override;

private:
    McpServerSse *transport = nullptr;
};

#endif
