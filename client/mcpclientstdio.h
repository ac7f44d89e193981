#ifndef MCPCLIENTSTDIO_H
#define MCPCLIENTSTDIO_H

#include "pelvaclient_export.h"

#include "mcpbase.h"

#include <QJsonValue>
#include <QList>
#include <QProcess>

#include <memory>

class McpClientStdioPluginInterface;

namespace TextLorvaneMcpProtocolCore {
class McpStdioLineFramer;
}

/*!
    \brief Client transport that runs an MCP server as a child process.

    The child is started with the command and argument string of the protocol
    settings, never through a shell, with the settings' extra environment
    variables. Each message goes to the child's standard input as one line of
    compact JSON; each line of its standard output that holds a JSON object
    is delivered through received(). Standard error is only logged (debug).

    On Unix the child leads a process group of its own, and ending it reaches
    the whole group: whatever the server started (through a wrapper such as a
    shell or a package runner) ends with it. On Linux the child also receives
    SIGTERM when the host process dies.

    Hosts normally use it through McpClientStdioPluginInterface, which owns
    one and forwards every setting. The object lives and works on the thread
    that created it; the plug-in interface given to the constructor is not
    owned and must outlive it.

    \section stdio_signals Signal order
    connection() is followed by started() once the child runs, or by error()
    and finished() from the event loop when it cannot be started (an empty
    command gives error() only). received() and error() come as the child
    speaks; finished() follows the end of the child, whoever ended it. A host
    may call stop() or destroy the client from any slot.

    \section stdio_ends What ends a request
    Every request written to the child (a message with a method and an id)
    ends in exactly one of these ways:
    \li the child's answer, through received();
    \li error() followed by one synthetic JSON-RPC error response (code
        -32000, the same text) through received(), when the child ends
        without answering, requestTimeout() passes, the write fails, or the
        child could not be started; a request sent before start() or after
        the end gets the same at once;
    \li nothing, when the host calls stop() or destroys the client.

    \section stdio_defaults Limits and defaults
    maximumMessageSize() bounds one line of the child's output (64 MiB);
    requestTimeout() is off (0).
*/
class PELVACLIENT_EXPORT McpClientStdio : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    /*! Creates a stopped client that reads its settings from \a pluginInterface
        (not owned). */
    McpClientStdio(McpClientStdioPluginInterface *pluginInterface, QObject *parent = nullptr);
    /*! Ends a running child (as stop() does) without emitting anything. */
    ~McpClientStdio() override;

    /*! Starts the configured command. started() follows once the child runs;
        a child that cannot be started yields error(), naming the command and
        what to check, and finished(). A second call while the child runs
        only logs a warning. */
    void connection() override;
    /*! Closes the child's standard input and waits for it to end, then
        terminates its process group, then kills it; processes of the group
        that outlive the child get SIGTERM, then SIGKILL. Blocks for at most
        3.5 s; finished() is emitted before this returns when the child ends.
        Requests still waiting for an answer end silently. */
    void stop() override;
    /*! Writes \a message to the child's standard input as one line of compact
        JSON. A request is owed one answer: see the class description for what
        ends it. */
    void send(const QJsonObject &message) override;

    /*! True while the child is starting or running. */
    bool isRunning() const;

    /*! Longest line, in bytes, accepted from the child; a longer one is
        dropped with error("Message received from server is too big.") and
        reading goes on with the next line. Default
        TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize
        (64 MiB). */
    qint64 maximumMessageSize() const;
    /*! Sets maximumMessageSize(). A value below 1 is refused with the warning
        "Setting ignored, out of range:" and the current value is kept. */
    void setMaximumMessageSize(qint64 bytes);

    /*! Milliseconds a request may wait for its answer; then it fails with
        error() and its synthetic response, and a late answer is dropped. 0
        (the default) means no limit. */
    int requestTimeout() const;
    /*! Sets requestTimeout(). 0 turns the limit off; a negative value is
        refused with a warning and the current value is kept. */
    void setRequestTimeout(int ms);

    /*! Reads what the child wrote to its standard output. Called by the
        client itself; a host has no reason to. */
    void slotReadStandardOutput();
    /*! Reads (and logs) what the child wrote to its standard error. Called by
        the client itself; a host has no reason to. */
    void slotReadStandardError();

private:
    void slotProcessError(QProcess::ProcessError processError);
    void slotProcessFinished();
    void stopProcess();
    void terminateChild(bool force);
    void endLeftovers();
    void failOutstandingRequests();
    void failStart(const QString &text);
    void refuseUnsent(const QJsonObject &message, const QString &text);
    void armTimeout(const QJsonValue &id);
    QString processFailureText() const;

    QProcess *const process;
    McpClientStdioPluginInterface *const pluginInterface;
    // Output bytes not yet delivered as whole lines.
    const std::unique_ptr<TextLorvaneMcpProtocolCore::McpStdioLineFramer> buffer;
    // Ids of the requests sent to this child and not answered yet.
    QList<QJsonValue> outstandingRequests;
    // Ids of requests that timed out, whose late answers are dropped; the oldest go first.
    QList<QJsonValue> expiredRequests;
    int requestTimeoutMs = 0;
    // Counts starts and stops: a timer or a failure report of an earlier run does nothing.
    quint64 run = 0;
    // The child's process group, which it leads; 0 when there is none.
    qint64 processGroup = 0;
    // True while stop() ends the child, whose death by our signal is no crash.
    bool stopping = false;
};

#endif
