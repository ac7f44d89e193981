#ifndef MCPSERVERSTDIOPLUGININTERFACE_H
#define MCPSERVERSTDIOPLUGININTERFACE_H

#include "mcpprotocolplugininterface.h"
#include "pelvaserver_export.h"

class McpServerStdio;

/*!
    \brief Offers MCP over standard input and output: the class a host
    creates to serve one client that started it as a child process.

    It owns one McpServerStdio, forwards start(), stop() and send() to it and
    re-emits its signals as its own; every signal the transport emits inside
    a call reaches the host before the call returns. It needs no settings.
    Signal order: start() emits started(); received() follows for each
    message; finished() ends it once (stop(), end of standard input, a
    failed write after its error()). See McpServerStdio for what ends the
    transport on each path.

    The interface lives in the thread that created it and needs a running
    event loop.
*/
class PELVASERVER_EXPORT McpServerStdioPluginInterface : public TextLorvaneMcpProtocolCore::McpProtocolPluginInterface
{
    Q_OBJECT
public:
    //! Creates the interface and its transport, not reading yet.
    explicit McpServerStdioPluginInterface(QObject *parent = nullptr);
    //! The transport goes with it without a last finished().
    ~McpServerStdioPluginInterface() override;

    //! Starts reading standard input; see McpServerStdio::connection().
    void start() override;
    //! Stops; see McpServerStdio::stop().
    void stop() override;
    //! Always true: standard input needs no settings (start() reports a failure).
    bool canStart() const override;
    //! Writes one line to standard output; see McpServerStdio::send().
    void send(const QJsonObject &message) override;

    //! Longest line accepted from the client, in bytes; see McpServerStdio::maximumMessageSize().
    qint64 maximumMessageSize() const;
    //! See McpServerStdio::setMaximumMessageSize(). Default 64 MiB; below 1 is refused with a warning.
    void setMaximumMessageSize(qint64 bytes);

private:
    // Hands tool answers to the transport as text; see McpProtocolServer.
    friend class McpProtocolServer;
    McpServerStdio *const transport;
};

#endif
