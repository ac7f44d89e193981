#ifndef MCPCLIENTSTDIOPLUGININTERFACE_H
#define MCPCLIENTSTDIOPLUGININTERFACE_H

#include "pelvaclient_export.h"

#include "mcpprotocolplugininterface.h"

class McpClientStdio;

/*!
    \brief The host's handle on a client that runs an MCP server as a child
    process and speaks to it over its standard input and output: one of the
    classes a client host starts from.

    Set the command, its argument string and extra environment variables with
    setProtocolSettings(), connect the four signals, then start(). The
    interface owns one McpClientStdio, forwards start(), stop(), send() and
    every setting to it, and re-emits its signals as its own, in the same
    order: started() once the child runs, received() and error() as they
    come, finished() when the child has ended. See McpClientStdio for what
    ends each request. Lives on the thread that created it.
*/
class PELVACLIENT_EXPORT McpClientStdioPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    /*! Creates a stopped client with default limits. */
    explicit McpClientStdioPluginInterface(QObject *parent = nullptr);
    /*! Ends a running child without emitting anything. */
    ~McpClientStdioPluginInterface() override;

    /*! Starts the child; see McpClientStdio::connection(). */
    void start() override;
    /*! Ends the child; see McpClientStdio::stop(). */
    void stop() override;
    /*! Writes \a message to the child; see McpClientStdio::send(). */
    void send(const QJsonObject &message) override;

    /*! \copydoc McpClientStdio::maximumMessageSize() */
    qint64 maximumMessageSize() const;
    /*! \copydoc McpClientStdio::setMaximumMessageSize() */
    void setMaximumMessageSize(qint64 bytes);

    /*! \copydoc McpClientStdio::requestTimeout() */
    int requestTimeout() const;
    /*! \copydoc McpClientStdio::setRequestTimeout() */
    void setRequestTimeout(int ms);

private:
    McpClientStdio *const transport;
};

#endif
