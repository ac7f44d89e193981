#ifndef MCPSERVERSTREAMABLEHTTPSESSION_H
#define MCPSERVERSTREAMABLEHTTPSESSION_H

#include "pelvaserver_export.h"

#include "mcpbase.h"
#include "mcpserverstreamablehttp.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>

#include <functional>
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

    ### Stateless exchanges

    A request or notification of the stateless revision (see
    McpServerStreamableHttp::setServedRevisions()) gets an object of this
    class too, in both session modes: an exchange, for which isStateless()
    is true and sessionId() is empty. It carries exactly one client message,
    delivered by received() right after sessionStarted(). The host sends
    notifications about the request and then the response through send();
    a request to the client is refused with error(), as the stateless
    revision has none. What ends the exchange:

    - the host's response (its answer is written, then finished());
    - for a notification, its delivery (finished() follows received());
    - the client closing the connection before the response: received() of
      a notifications/cancelled naming the request, then finished(); a later
      send() is dropped quietly;
    - stop() here or on the server: the connection is closed without an
      answer, then finished().

    An exchange is deleted once control returns to the event loop after its
    finished(), as a session is.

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
    //! True for an exchange of the stateless revision, false for a session.
    bool isStateless() const;
    /*!
        The headers of the request that opened this exchange or session, in
        the order of their lower-cased names (a repeated name keeps its last
        value). An exchange's Mcp-Param-* headers are checked with
        McpServerStreamableHttp::checkParameterHeaders().
    */
    QList<QPair<QByteArray, QByteArray>> requestHeaders() const;

    //! Does nothing: a session is started by its client's initialize.
    void connection() override;
    /*!
        Ends this session as the client's DELETE would: its open requests
        are closed without an answer, its event stream ends, and finished()
        follows. An exchange closes its connection without an answer and
        emits finished(). Nothing happens once ended.
    */
    void stop() override;
    /*!
        Sends \a message to this session's client: a response goes back as the
        answer of the POST that carried its request, anything else as an
        event of the session's stream (queued while none is open). Once the
        session has ended a response is dropped quietly and any other message
        with error().

        On an exchange: the response (same id as the request received) is
        the answer and ends the exchange; a notification before it turns the
        answer into an event stream; a request is refused with error().
    */
    void send(const QJsonObject &message) override;

private:
    friend class McpServerStreamableHttp;
    friend class McpProtocolServer;

    // A response the protocol server writes as compact JSON text itself.
    void sendResponseText(const QJsonValue &id, const std::function<void(QByteArray &)> &write);

    McpServerStreamableHttpSession(McpServerStreamableHttp *server, const QByteArray &id, int idleTimeout);

    McpServerStreamableHttp *server = nullptr;
    std::unique_ptr<McpServerStreamableHttp::Session> state;
    // Set for a stateless exchange only.
    std::unique_ptr<McpServerStreamableHttp::Exchange> exchange;
    QList<QPair<QByteArray, QByteArray>> headers;
    QTimer *idleTimer = nullptr;
    bool ended = false;
};

#endif
