#ifndef MCPSERVERSTREAMABLEHTTPSESSION_H
#define MCPSERVERSTREAMABLEHTTPSESSION_H

#include "pelvaserver_export.h"

#include "mcpbase.h"
#include "mcpserverstreamablehttp.h"

#include <QByteArray>
#include <QJsonObject>

#include <memory>

class QTimer;

/*!
    \brief One client's session on a Streamable HTTP server that serves many.

    In many-session mode (McpServerStreamableHttp::setSessionMode()) the
    server creates one such object for every initialize that opens a session
    and hands it to the host through sessionStarted(). A host uses it exactly
    as it would use a single-session transport object: received() for each
    message of this client (the first being the initialize), send() for the
    host's responses, notifications and requests to it, error() when a
    message cannot go out, stop() to end the session, finished() when it has
    ended. Its requests, event stream, queue and event ids are its own; what
    ends each request is as described for McpServerStreamableHttp.

    The session ends on the client's DELETE, on idle expiry, when the server
    evicts it to make room, when an initialize replaces it, on stop() here,
    or on the server's stop(). It then emits finished() once and is deleted
    once control returns to the event loop: the server owns it, and a host
    keeps it in a QPointer or connects with it as context.

    It lives in the server's thread. The server's limits apply to each
    session; they are set on the server (or its plug-in interface).
*/
class PELVASERVER_EXPORT McpServerStreamableHttpSession : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    //! Ends the session silently when it has not ended yet.
    ~McpServerStreamableHttpSession() override;

    //! The value of the "Mcp-Session-Id" header that names this session.
    QByteArray sessionId() const;
    //! True from the session's end on; send() then drops messages.
    bool hasEnded() const;

    //! Does nothing: a session is started by its client's initialize.
    void connection() override;
    /*!
        Ends this session as the client's DELETE would: its open requests
        are closed without an answer, its event stream ends, and finished()
        follows. Nothing happens once ended.
    */
    void stop() override;
    /*!
        Sends \a message to this session's client: a response goes back as the
        answer of the POST that carried its request, anything else as an
        event of the session's stream (queued while none is open). Once the
        session has ended a response is dropped quietly and any other message
        with error().
    */
    void send(const QJsonObject &message) override;

private:
    friend class McpServerStreamableHttp;

    McpServerStreamableHttpSession(McpServerStreamableHttp *server, const QByteArray &id, int idleTimeout);

    McpServerStreamableHttp *server = nullptr;
    std::unique_ptr<McpServerStreamableHttp::Session> state;
    QTimer *idleTimer = nullptr;
    bool ended = false;
};

#endif
