#ifndef MCPCLIENTSSE_H
#define MCPCLIENTSSE_H

#include "pelvaclient_export.h"

#include "mcpbase.h"

#include <QJsonValue>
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
class McpClientSsePluginInterface;
class McpOAuthAuthorizer;

namespace TextLorvaneMcpProtocolCore {
class McpProtocolSseParser;
}

/*!
    \brief Client of the legacy MCP HTTP+SSE transport.

    Opens one long-lived GET on the server URL of the protocol settings and
    reads it as an event stream. The server's "endpoint" event names where
    messages are POSTed; everything the server says, the answers to those
    POSTs included, arrives as "message" events on the stream. There is no
    session, no resumption and no reconnection: when the stream ends, the
    client has finished. Endpoints on another origin than the stream are
    refused, so the bearer token and the extra headers only ever go where the
    stream itself goes.

    Hosts normally use it through McpClientSsePluginInterface, which owns one
    and forwards every setting. The object lives and works on the thread that
    created it; the plug-in interface given to the constructor is not owned
    and must outlive it.

    \section sse_signals Signal order
    started() follows the first endpoint the server names; received()
    delivers the server's messages; error() reports failures; finished()
    follows the end of the stream (after stop(), a failed connection, a
    refused or lost stream, or an invalid URL). A host may call stop() or
    destroy the client from any slot.

    \section sse_ends What ends a request
    Every request POSTed in a run (a message with a method and an id) ends in
    exactly one of these ways:
    \li the server's answer, on the stream, through received();
    \li error() followed by one synthetic JSON-RPC error response (code
        -32000, the same text, and \c {data: {"httpStatus": N}} when the
        server answered the POST with an HTTP error status) through
        received(), when its POST fails, the stream ends first, authorization
        fails or requestTimeout() passes; a request sent before the endpoint
        is known or after the stream ended gets the same at once;
    \li nothing, when the host calls stop() or destroys the client.

    \section sse_defaults Limits and defaults
    maximumMessageSize() bounds one event (64 MiB): a larger one drops the
    connection as failed, and the client never holds much more.
    requestTimeout() is off (0).
*/
class PELVACLIENT_EXPORT McpClientSse : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    /*! Creates a stopped client that reads its settings from \a pluginInterface
        (not owned). */
    McpClientSse(McpClientSsePluginInterface *pluginInterface, QObject *parent);
    /*! Drops the stream and every POST without emitting anything. */
    ~McpClientSse() override;

    /*! Largest event, in bytes, the stream may make the client hold; beyond
        it the connection is dropped as failed (error(), then the end of the
        stream). Default
        TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize
        (64 MiB). */
    qint64 maximumMessageSize() const;
    /*! Sets maximumMessageSize(). A value below 1 is refused with the warning
        "Setting ignored, out of range:" and the current value is kept. */
    void setMaximumMessageSize(qint64 bytes);

    /*! Milliseconds a request may wait for its answer; then it fails with
        error() and its synthetic response, its POST is closed if it still
        runs, and a late answer is dropped. 0 (the default) means no limit. */
    int requestTimeout() const;
    /*! Sets requestTimeout(). 0 turns the limit off; a negative value is
        refused with a warning and the current value is kept. */
    void setRequestTimeout(int ms);

    /*! Certificate authorities trusted for an https server besides the
        system's, for servers with a private CA. Empty by default. */
    QList<QSslCertificate> caCertificates() const;
    /*! Sets caCertificates(); taken by the requests made from then on. */
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    /*! Installs \a authorizer (not owned; may be shared by several clients;
        null removes it). With an authorizer and no auth token in the
        settings, the event stream and every POST carry its token; a 401 (or
        a 403 asking for more scope) holds the GET or the POST until it is
        done, then sends it again. A POST whose authorization fails ends with
        error() and its synthetic response, the stream with error() and
        finished(). Exchanges waiting for a replaced or destroyed authorizer
        fail. */
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    /*! The authorizer installed, or null. */
    McpOAuthAuthorizer *authorizer() const;

    /*! Opens the event stream on the server URL of the settings. An invalid
        or empty URL gives error("Impossible to start client. URL is
        invalid.") and finished() from the event loop. A second call while
        the stream is open only logs a warning. */
    void connection() override;
    /*! Closes the stream: error() with the cancellation text, then
        finished(); outstanding requests end silently and POSTs of this run
        report nothing. */
    void stop() override;
    /*! POSTs \a message to the endpoint the server named. A request is owed
        one answer: see the class description for what ends it. */
    void send(const QJsonObject &message) override;
    /*! Reads what \a reply, the event stream, delivered so far. Called by
        the client itself; a host has no reason to. */
    void slotRead(QNetworkReply *reply);

private:
    void handleEndpoint(const QNetworkReply *reply, const QByteArray &data);
    void handleMessage(const QByteArray &data);
    void slotStreamFinished(QNetworkReply *reply);
    void dropTooBigStream(QNetworkReply *reply);
    void failOutstandingRequests();
    void openStream();
    using PostSlot = std::shared_ptr<QPointer<QNetworkReply>>;
    void postMessage(const QByteArray &body, const QJsonValue &id, int attempt, bool refreshed, const PostSlot &slot);
    void armTimeout(const QJsonValue &id, const PostSlot &slot);
    void refuseUnsent(const QJsonObject &message);
    void postFailed(const QJsonValue &id, quint64 postRun, const QString &text, int httpStatus = 0);
    void addAuthorization(QNetworkRequest &request) const;

    bool usesAuthorizer() const;
    bool authorizationRefused(const QNetworkReply *reply) const;

    std::unique_ptr<TextLorvaneMcpProtocolCore::McpProtocolSseParser> eventParser;
    QUrl endpointUrl;
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *streamReply = nullptr;
    McpClientSsePluginInterface *pluginInterface = nullptr;
    McpClientAuthorizations *authorizations = nullptr;
    // Ids of the requests POSTed in this run whose answer has not come yet.
    QList<QJsonValue> outstandingRequests;
    // Ids of requests that timed out, whose late answers are dropped; the oldest go first.
    QList<QJsonValue> expiredRequests;
    int requestTimeoutMs = 0;
    QList<QSslCertificate> extraCaCertificates;
    qint64 maximumMessage;
    // Counts starts and stops: a POST of an earlier run reports nothing.
    quint64 run = 0;
    // The stream of this run ended: nothing can be answered any more.
    bool streamEnded = false;
    QUrl streamUrl;
    int streamAuthAttempts = 0;
    // The stream waits for an authorization: the client is starting.
    bool streamHeld = false;
};

#endif
