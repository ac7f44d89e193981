#ifndef MCPCLIENTSTREAMABLEHTTPPLUGININTERFACE_H
#define MCPCLIENTSTREAMABLEHTTPPLUGININTERFACE_H

#include "mcpprotocolplugininterface.h"
#include "pelvaclient_export.h"

#include <QList>

class McpClientStreamableHttp;
class McpOAuthAuthorizer;
class QSslCertificate;

/*!
    \brief The host's handle on a Streamable HTTP client: one of the classes
    a client host starts from.

    Set the server URL, extra headers and auth token with
    setProtocolSettings(), connect the four signals, then start(). The
    interface owns one McpClientStreamableHttp, forwards start(), stop(),
    send() and every setting to it, and re-emits its signals as its own, in
    the same order: started(), then received() and error() as they come,
    finished() last. See McpClientStreamableHttp for what ends each request
    (its answer, one synthetic error response after error(), or stop()).
    Lives on the thread that created it.
*/
class PELVACLIENT_EXPORT McpClientStreamableHttpPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    /*! Creates a stopped client with default limits. */
    explicit McpClientStreamableHttpPluginInterface(QObject *parent = nullptr);
    /*! Destroys the client without emitting anything; no DELETE is sent. */
    ~McpClientStreamableHttpPluginInterface() override;

    /*! Starts the client; see McpClientStreamableHttp::connection(). */
    void start() override;
    /*! Stops the client; see McpClientStreamableHttp::stop(). */
    void stop() override;
    /*! Sends \a message; see McpClientStreamableHttp::send(). */
    void send(const QJsonObject &message) override;

    /*! \copydoc McpClientStreamableHttp::maximumMessageSize() */
    qint64 maximumMessageSize() const;
    /*! \copydoc McpClientStreamableHttp::setMaximumMessageSize() */
    void setMaximumMessageSize(qint64 bytes);
    /*! \copydoc McpClientStreamableHttp::maximumResumptions() */
    int maximumResumptions() const;
    /*! \copydoc McpClientStreamableHttp::setMaximumResumptions() */
    void setMaximumResumptions(int count);
    /*! \copydoc McpClientStreamableHttp::requestTimeout() */
    int requestTimeout() const;
    /*! \copydoc McpClientStreamableHttp::setRequestTimeout() */
    void setRequestTimeout(int ms);
    /*! \copydoc McpClientStreamableHttp::retryDelay() */
    int retryDelay() const;
    /*! \copydoc McpClientStreamableHttp::setRetryDelay() */
    void setRetryDelay(int ms);

    /*! \copydoc McpClientStreamableHttp::setAuthorizer() */
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    /*! \copydoc McpClientStreamableHttp::authorizer() */
    McpOAuthAuthorizer *authorizer() const;

    /*! \copydoc McpClientStreamableHttp::caCertificates() */
    QList<QSslCertificate> caCertificates() const;
    /*! \copydoc McpClientStreamableHttp::setCaCertificates() */
    void setCaCertificates(const QList<QSslCertificate> &certificates);

private:
    McpClientStreamableHttp *transport = nullptr;
};

#endif
