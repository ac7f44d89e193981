#ifndef MCPPROTOCOLPLUGININTERFACE_H
#define MCPPROTOCOLPLUGININTERFACE_H

#include "mcpprotocolsettings.h"
#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QObject>

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief The base of every plug-in interface: the object a host creates,
    configures and drives with start(), stop() and send().

    Each transport of the server and client libraries comes as a pair: an
    interface, derived from this class, and its transport, derived from
    McpBase. The interface creates its transport as a Qt child in its
    constructor, so it owns it, and connects the transport's signals to its
    own of the same names. start(), stop() and send() call the transport
    directly, never queued; the transport reports the outcome through the
    signals, often before the call returns.

    Give the interface its settings with setProtocolSettings() before
    start(). Transports copy them afresh at each use: the server URL when
    they start, headers and the token at every request, so that a later
    setProtocolSettings() applies from the next use on.

    The interface lives on the thread that created it and runs on that
    thread's event loop. Signals come in this order: started() (or error()
    and finished() for a start that fails), then any number of received()
    and error(), then finished() once, after stop() or when the transport
    can no longer run.
*/
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolPluginInterface : public QObject
{
    Q_OBJECT
public:
    //! Creates an interface owned by \a parent, with empty settings.
    explicit McpProtocolPluginInterface(QObject *parent = nullptr);
    //! Destroys the interface and its transport; no signal is emitted.
    ~McpProtocolPluginInterface() override;

    //! A copy of the settings. Transports fetch them afresh at each use.
    McpProtocolSettings protocolSettings() const;
    //! Replaces the settings; the transport reads them at its next use of them.
    void setProtocolSettings(const McpProtocolSettings &settings);

public Q_SLOTS:
    //! Starts the transport: started(), or error() then finished().
    virtual void start();
    //! Stops the transport; finished() follows if it was running.
    virtual void stop();
    /*! Whether the settings allow a start at all: by default, when they hold
        a valid server URL or a command. An interface that needs neither says
        so by overriding this. */
    virtual bool canStart() const;
    //! Sends \a message, one JSON-RPC object, to the peer.
    virtual void send(const QJsonObject &message);

Q_SIGNALS:
    //! The transport runs and may carry messages.
    void started();
    //! The transport ended. Emitted once, and nothing after it.
    void finished();
    //! \a message, one JSON-RPC object, arrived from the peer.
    void received(const QJsonObject &message);
    //! Something failed; \a text says what, translated for the user.
    void error(const QString &text);

private:
    McpProtocolSettings settings;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
