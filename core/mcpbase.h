#ifndef MCPBASE_H
#define MCPBASE_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QObject>

/*!
    \namespace TextLorvaneMcpProtocolCore
    \brief The protocol core shared by the server and client libraries: the
    base classes of transports and their interfaces, the settings record,
    the event-stream parser, the JSON-RPC error value and the shared limits.
*/
namespace TextLorvaneMcpProtocolCore {

/*!
    \brief The base of every transport object: the class that does the work
    behind a plug-in interface.

    A host rarely uses a transport directly: it creates the transport's plug-in
    interface (a subclass of McpProtocolPluginInterface), which owns the
    transport as a Qt child and forwards its four signals, signal to signal.
    The session objects of a Streamable HTTP server in multi-session mode are
    also transports a host talks to directly.

    The life of a transport:
    - connection() starts it. It emits started() once it can carry messages,
      or error() and then finished() when it cannot start; each transport
      says whether that failure may be reported before connection() returns.
    - send() hands one message to the peer; received() delivers each message
      from the peer, in the order it arrived.
    - error() reports a failure in words for a user. It is not always the
      end: a lost request, an oversized message or a refused answer leaves the
      transport running. When the transport can no longer carry messages,
      finished() follows.
    - stop() ends it; finished() is emitted once, and nothing else after it.

    A transport lives on the thread that created it and runs on that thread's
    event loop; it has no threads of its own. A host may call send() and
    stop() from inside a handler of received(). Signals are emitted directly,
    often before the call that caused them returns.
*/
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpBase : public QObject
{
    Q_OBJECT
public:
    //! Creates a stopped transport owned by \a parent.
    explicit McpBase(QObject *parent = nullptr);
    //! Destroys the transport; outstanding work ends without further signals.
    ~McpBase() override;

public Q_SLOTS:
    //! Starts the transport: started() once it runs, or error() then finished().
    virtual void connection();
    //! Stops the transport; finished() follows if it was running.
    virtual void stop();
    //! Sends \a message, one JSON-RPC object, to the peer; error() when it cannot.
    virtual void send(const QJsonObject &message);

Q_SIGNALS:
    //! The transport runs and may carry messages.
    void started();
    //! The transport ended, after stop() or because it can no longer run. Emitted once.
    void finished();
    //! \a message, one JSON-RPC object, arrived from the peer.
    void received(const QJsonObject &message);
    //! Something failed; \a text says what, translated for the user.
    void error(const QString &text);
};

} // namespace TextLorvaneMcpProtocolCore

#endif
