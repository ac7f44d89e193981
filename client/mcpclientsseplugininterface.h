#ifndef MCPCLIENTSSEPLUGININTERFACE_H
#define MCPCLIENTSSEPLUGININTERFACE_H

#include "pelvaclient_export.h"

#include <QList>

#include "mcpprotocolplugininterface.h"

class McpClientSse;
class McpOAuthAuthorizer;
class QSslCertificate;

/*!
    \brief The host's handle on a client of the legacy HTTP+SSE transport,
    for servers that do not offer Streamable HTTP yet.

    Set the server URL (the event stream's), extra headers and auth token with
    setProtocolSettings(), connect the four signals, then start(). The
    interface owns one McpClientSse, forwards start(), stop(), send() and
    every setting to it, and re-emits its signals as its own, in the same
    order: started() once the server named its endpoint, received() and
    error() as they come, finished() when the stream ends. See McpClientSse
    for what ends each request. Lives on the thread that created it.
*/
class PELVACLIENT_EXPORT McpClientSsePluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    /*! Creates a stopped client with default limits. */
    explicit McpClientSsePluginInterface(QObject *parent = nullptr);
    /*! Destroys the client without emitting anything. */
    ~McpClientSsePluginInterface() override;

    /*! Opens the event stream; see McpClientSse::connection(). */
    void start() override;
    /*! Closes the event stream; see McpClientSse::stop(). */
    void stop() override;
    /*! POSTs \a message to the endpoint; see McpClientSse::send(). */
    void send(const QJsonObject &message) override;

    /*! \copydoc McpClientSse::maximumMessageSize() */
    qint64 maximumMessageSize() const;
    /*! \copydoc McpClientSse::setMaximumMessageSize() */
    void setMaximumMessageSize(qint64 bytes);

    /*! \copydoc McpClientSse::setAuthorizer() */
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    /*! \copydoc McpClientSse::authorizer() */
    McpOAuthAuthorizer *authorizer() const;

    /*! \copydoc McpClientSse::requestTimeout() */
    int requestTimeout() const;
    /*! \copydoc McpClientSse::setRequestTimeout() */
    void setRequestTimeout(int ms);

    /*! \copydoc McpClientSse::caCertificates() */
    QList<QSslCertificate> caCertificates() const;
    /*! \copydoc McpClientSse::setCaCertificates() */
    void setCaCertificates(const QList<QSslCertificate> &certificates);

private:
    McpClientSse *transport = nullptr;
};

#endif
