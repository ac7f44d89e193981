#ifndef MCPCLIENTSTREAMABLEHTTP_H
#define MCPCLIENTSTREAMABLEHTTP_H

#include "mcpbase.h"
#include "mcpprotocolsettings.h"
#include "pelvaclient_export.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QSslCertificate;
class QNetworkReply;
class QNetworkRequest;
class McpClientAuthorizations;
class McpClientStreamableHttpPluginInterface;
class McpOAuthAuthorizer;

/*!
    \brief Client side of the MCP Streamable HTTP transport.

    Every message the host sends is POSTed to the server URL of the protocol
    settings; the answer is a JSON body or an event stream, and a broken event
    stream is resumed with "Last-Event-ID". Messages the server sends on its
    own also arrive on a standalone event stream, opened once the initialize
    result has been delivered. The session the server announces is ended with
    a DELETE on stop(). Each POST goes on a connection of its own; what is sent
    after "notifications/initialized" is held, in order, until the server has
    taken that notification (at most 2 s), so that nothing overtakes it.

    Hosts normally use it through McpClientStreamableHttpPluginInterface,
    which owns one and forwards every setting. The object lives and works on
    the thread that created it; it is not thread-safe. The plug-in interface
    given to the constructor is not owned and must outlive the client.

    \section http_signals Signal order
    connection() emits started() at once for a valid http or https URL (the
    server is first contacted by the first send()), or error() and finished()
    from the event loop for an invalid one. received() delivers every message
    of the server: answers, requests and notifications. stop() and an expired
    session emit finished(); a host may call stop() or destroy the client from
    any slot.

    \section http_ends What ends a request
    Every request sent while running (a message with a method and an id) ends
    in exactly one of these ways:
    \li the server's answer, through received();
    \li error() followed by one synthetic JSON-RPC error response (code
        -32000, the same text, and \c {data: {"httpStatus": N}} when the server
        answered with an HTTP error status) through received(), when the POST
        fails, the answer is too large, the reply carries no answer, its event
        stream cannot be resumed (after maximumResumptions(), or five attempts
        in a row without progress), authorization fails, or requestTimeout()
        passes; a request sent before start() or after the end gets the same
        at once;
    \li nothing, when the host calls stop() or the client is destroyed, or
        when the session expires (a 404 once a session exists: error("Session
        expired. Client must be restarted.") and finished() instead).

    \section http_defaults Limits and defaults
    Set them before start(). maximumMessageSize() bounds one JSON answer or
    one event (64 MiB); every reply is read in slices from its creation, so
    the client holds little more than this limit whatever a server sends.
    maximumResumptions() caps the resumptions of one request (100).
    requestTimeout() is off (0). retryDelay() is the first resumption delay
    (1000 ms), doubled on each attempt in a row up to 30 s; a server's
    "retry" field overrides it within bounds.

    \section http_stateless The stateless revision
    A message whose params._meta claims a protocol version
    ("io.modelcontextprotocol/protocolVersion", the envelope of the revision
    2026-07-28) is stateless traffic: its POST carries the headers derived
    from its body (MCP-Protocol-Version with the claimed version, Mcp-Method,
    Mcp-Name for tools/call, prompts/get and resources/read, and for
    tools/call one "Mcp-Param-" header per argument the tool's input schema
    marks with "x-mcp-header", as learned from the tools/list results this
    client carried, for at most 10000 tools) and no Mcp-Session-Id; its event stream is never resumed,
    and no standalone event stream or DELETE follows from it. A tools/call of
    a tool whose "x-mcp-header" declarations are invalid is not sent: from
    the event loop, error() and a synthetic error response answer it. A
    subscriptions/listen request is exempt from requestTimeout().

    A 4xx answer (but 401 and 403) whose JSON body holds the JSON-RPC error
    for the request's id is that request's answer, in either revision: it is
    delivered through received() alone, without error() or a synthetic
    response.

    \section http_authorization Authorization
    With an authorizer (setAuthorizer()) and no auth token in the settings,
    every request carries the authorizer's token for the server URL; a 401,
    or a 403 asking for more scope, on a POST, a resumption or the event
    stream holds that exchange until the authorizer is done, then sends it
    again. A configured auth token disables all of this.
*/
class PELVACLIENT_EXPORT McpClientStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    /*! Maximum resumptions of one request's event stream by default. */
    static constexpr int DefaultMaximumResumptions = 100;
    /*! Milliseconds before the first resumption by default. */
    static constexpr int DefaultRetryDelay = 1000;

    /*! Creates a stopped client that reads its settings from \a pluginInterface
        (not owned; may be null, then the settings are empty). */
    McpClientStreamableHttp(McpClientStreamableHttpPluginInterface *pluginInterface, QObject *parent);
    /*! Drops every exchange without emitting anything; sends no DELETE. */
    ~McpClientStreamableHttp() override;

    /*! Starts the client on the server URL of the settings: started() at once,
        or error("Impossible to start client. URL is invalid.") and finished()
        from the event loop for a URL that is not http or https. A second call
        while running only logs a warning. */
    void connection() override;
    /*! Ends the session with a DELETE (when the server announced one), drops
        every exchange, ends outstanding requests silently and emits
        finished(). Does nothing when stopped. */
    void stop() override;
    /*! POSTs \a message. A request is owed one answer: see the class
        description for what ends it. */
    void send(const QJsonObject &message) override;

    /*! Largest JSON answer body or event, in bytes, the client accepts; a
        larger one fails its request and its connection is dropped (the
        standalone stream is reopened). Default
        TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize
        (64 MiB). */
    qint64 maximumMessageSize() const;
    /*! Sets maximumMessageSize(). A value below 1 is refused with the warning
        "Setting ignored, out of range:" and the current value is kept. */
    void setMaximumMessageSize(qint64 bytes);
    /*! Resumptions of one request's broken event stream over its whole life;
        then the request fails. Default DefaultMaximumResumptions. */
    int maximumResumptions() const;
    /*! Sets maximumResumptions(). A value below 1 is refused with a warning and
        the current value is kept. */
    void setMaximumResumptions(int count);
    /*! Milliseconds a request may wait for its answer; then it fails and its
        POST or event stream is closed, and a late answer is dropped. 0 (the
        default) means no limit. */
    int requestTimeout() const;
    /*! Sets requestTimeout(). 0 turns the limit off; a negative value is
        refused with a warning and the current value is kept. */
    void setRequestTimeout(int ms);
    /*! Milliseconds before the first attempt to resume a broken event stream
        or reopen the standalone stream; each further attempt in a row doubles
        it, up to 30 s. A "retry" field of the server replaces it, kept between
        the smaller of this delay and 100 ms, and 30 s. Default
        DefaultRetryDelay. */
    int retryDelay() const;
    /*! Sets retryDelay(). A value below 1 is refused with a warning and the
        current value is kept. */
    void setRetryDelay(int ms);

    /*! Certificate authorities trusted for an https server besides the
        system's, for servers with a private CA. Empty by default. */
    QList<QSslCertificate> caCertificates() const;
    /*! Sets caCertificates(); taken by the requests made from then on. */
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    /*! Installs \a authorizer (not owned; may be shared by several clients;
        null removes it). Exchanges waiting for a replaced or destroyed
        authorizer fail with error() and, for a request, its synthetic
        response. */
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    /*! The authorizer installed, or null. */
    McpOAuthAuthorizer *authorizer() const;

private:
    struct RequestStream;
    struct ToolHeaderCatalog;
    using Stream = std::shared_ptr<RequestStream>;

    TextLorvaneMcpProtocolCore::McpProtocolSettings settings() const;
    QNetworkRequest createRequest(bool stateless = false) const;
    void trackReply(QNetworkReply *reply);
    void abortPendingReplies();
    void sessionExpired();

    bool usesAuthorizer() const;
    bool authorizationRefused(const QNetworkReply *reply) const;
    bool holdForRefresh(const std::function<void(const QString &)> &handler);
    void awaitAuthorization(const QNetworkReply *reply, int attempt, const std::function<void(const QString &)> &handler);

    void sendPost(const Stream &stream, const QByteArray &body);
    void releaseHeldPosts(RequestStream *stream);
    void postMessage(const Stream &stream, const QByteArray &body, bool refreshed);
    void postFinished(QNetworkReply *reply, const Stream &stream, const QByteArray &body);
    void finishEventStream(QNetworkReply *reply, const Stream &stream);
    int readEventStream(QNetworkReply *reply, RequestStream *stream);
    void dropOversized(QNetworkReply *reply, const Stream &stream);
    void requestUnanswered(RequestStream *stream, int status);
    bool processJsonBody(const QByteArray &body, RequestStream *stream);
    bool processMessage(const QJsonObject &message, RequestStream *stream);
    void armTimeout(const Stream &stream);
    void refuseUnsent(const QJsonObject &message);
    void refuseToolCall(const QJsonObject &message, const QString &problem);
    void learnTools(const QJsonObject &result);
    void requestFailed(RequestStream *stream, const QString &message, int httpStatus = 0);
    void eventStreamEnded(const Stream &stream);
    void resumeEventStream(const Stream &stream, bool refreshed = false);

    void openEventStream();
    void closeEventStream();

    QNetworkAccessManager *networkManager = nullptr;
    McpClientStreamableHttpPluginInterface *pluginInterface = nullptr;
    McpClientAuthorizations *authorizations = nullptr;
    QUrl serverUrl;
    QByteArray sessionId;
    QByteArray protocolVersion;
    // The standalone event stream; null until it is opened.
    Stream eventStream;
    QList<QPointer<QNetworkReply>> pendingReplies;
    // What was sent while the initialized notification is on its way, in order.
    QList<std::pair<Stream, QByteArray>> heldPosts;
    bool holdingPosts = false;
    qint64 generation = 0;
    qint64 maximumMessage;
    int maximumResumptionCount = DefaultMaximumResumptions;
    int requestTimeoutMs = 0;
    int firstRetryDelayMs = DefaultRetryDelay;
    QList<QSslCertificate> extraCaCertificates;
    // The "x-mcp-header" declarations of the tools the server listed.
    std::unique_ptr<ToolHeaderCatalog> toolHeaders;
    bool running = false;
};

#endif
