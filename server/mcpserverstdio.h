#ifndef MCPSERVERSTDIO_H
#define MCPSERVERSTDIO_H

#include "mcpbase.h"
#include "pelvaserver_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace TextLorvaneMcpProtocolCore {
class McpStdioLineFramer;
}

/*!
    \brief The server side of MCP over standard input and output: one compact
    JSON message per line in each direction.

    A host normally creates McpServerStdioPluginInterface, which owns one of
    these. connection() starts reading the process's standard input and emits
    started(); each line holding a JSON object is emitted by received(), and
    a line holding a JSON array (a batch) delivers its objects one by one.
    send() writes one line to standard output. A malformed line is dropped
    with a warning and costs only itself.

    A line longer than maximumMessageSize() is dropped whole with error(),
    however it arrives in reads.

    Signal order and what ends the transport: stop() emits finished() once.
    When the client closes our standard input the transport stops as stop()
    does; a complete message left there without its newline is delivered
    first. A write to standard output that fails (the client is gone, or the
    stream broke) ends the transport: one warning, error(), then finished();
    send() then drops messages quietly until connection() runs again. A
    received() handler may call stop(), which ends delivery at once, also in
    the middle of a batch. The library answers no request itself: every
    request is the host's to answer.

    The object lives in the thread that created it and needs a running event
    loop (Unix only). The process should ignore SIGPIPE, or the write to a
    closed pipe ends it instead.
*/
class PELVASERVER_EXPORT McpServerStdio : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    //! Creates the transport, not reading yet.
    explicit McpServerStdio(QObject *parent = nullptr);
    //! Stops reading without emitting finished().
    ~McpServerStdio() override;

    /*!
        Starts reading standard input and emits started(); when standard
        output cannot be opened, emits error() and then finished(). Does
        nothing but warn while already running.
    */
    void connection() override;
    //! Stops reading, drops what was read of an unfinished line and emits finished(); nothing when stopped.
    void stop() override;
    /*!
        Writes \a message as one line to standard output. While stopped it
        emits error(), unless the client is gone (then the message is dropped
        quietly).
    */
    void send(const QJsonObject &message) override;

    //! True between started() and finished().
    bool isRunning() const;

    //! Longest line, in bytes, accepted from the client; see setMaximumMessageSize().
    qint64 maximumMessageSize() const;
    /*!
        Sets the longest line, in bytes, accepted from the client; a longer
        one is dropped with error(). Default
        TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize
        (64 MiB). A value below 1 is refused: the warning "Setting ignored,
        out of range:" is logged and the current value kept.
    */
    void setMaximumMessageSize(qint64 bytes);

private:
    friend class McpProtocolServer;
    // A response the protocol server writes as compact JSON text itself,
    // into the line buffer.
    void sendResponseText(const std::function<void(QByteArray &)> &write);
    bool canSend();
    void writeOutgoing();
    void slotReadStandardInput();
    void processBuffer();
    void processLine(QByteArrayView line);

    QSocketNotifier *notifier = nullptr;
    QFile output;
    std::unique_ptr<TextLorvaneMcpProtocolCore::McpStdioLineFramer> buffer;
    QByteArray outgoing;
    bool running = false;
    // Set when the peer closed its end (end of input, failed write).
    bool peerGone = false;
};

#endif
