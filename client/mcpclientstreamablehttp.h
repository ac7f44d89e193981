#ifndef MCPCLIENTSTREAMABLEHTTP_H
#define MCPCLIENTSTREAMABLEHTTP_H

#include "mcpbase.h"
#include "mcpprotocolsettings.h"
#include "mcpprotocolsseparser.h"
#include "pelvaclient_export.h"

#include <QByteArray>
#include <QHash>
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
class QTimer;
class McpClientStreamableHttpPluginInterface;
class McpOAuthAuthorizer;

// Limits a host may change (set them before start()):
// - maximumMessageSize: bytes of one JSON answer body or one event, 64 MiB by
//   default; a larger one fails its request and its connection is dropped.
//   Every reply is read in slices from its creation, so the client holds
//   little more than this limit whatever a server sends.
// - maximumResumptions: resumptions of one request's broken event stream over
//   its whole life, 100 by default; then the request fails. Independently,
//   5 resumptions in a row that bring no progress (an event with a new id that
//   carries the answer or a message of the server) fail it too.
// - requestTimeout: milliseconds a request may wait for its answer, 0 (off)
//   by default; then it fails and its POST or stream is closed.
//
// Authorization: with an authorizer installed (setAuthorizer(), before
// start()) and no auth token in the settings, every request carries the
// authorizer's token for the server URL; a 401, or a 403 asking for more
// scope, on a POST, a resumption or the event stream holds that request
// until the authorizer is done, then sends it again. A request whose
// authorization fails ends with error() and its synthetic response (the event
// stream with error() only). A configured auth token disables all of this.
class PELVACLIENT_EXPORT McpClientStreamableHttp : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    struct RequestStream {
        TextLorvaneMcpProtocolCore::McpProtocolSseParser parser;
        QJsonValue id;
        bool isInitialize = false;
        bool answered = false;
        // Resumptions in a row without progress, and over the request's life.
        int resumeAttempts = 0;
        int resumptions = 0;
        // Id of the last event that moved this request forward.
        QByteArray progressId;
        // Events that moved it forward so far.
        int progress = 0;
        // A JSON answer being received; kept here so the reply buffers no more than a slice.
        QByteArray body;
        // The POST or resumption GET that carries the answer now.
        QPointer<QNetworkReply> reply;
        // Resends after authorization since the server last accepted one.
        int authAttempts = 0;
    };

    McpClientStreamableHttp(McpClientStreamableHttpPluginInterface *pluginInterface, QObject *parent);
    ~McpClientStreamableHttp() override;

    static constexpr qint64 DefaultMaximumMessageSize = 64 * 1024 * 1024;
    static constexpr int DefaultMaximumResumptions = 100;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    qint64 maximumMessageSize() const;
    void setMaximumMessageSize(qint64 bytes);
    int maximumResumptions() const;
    void setMaximumResumptions(int count);
    // 0 or less: no time-out.
    int requestTimeout() const;
    void setRequestTimeout(int ms);

    // Certificate authorities trusted for an https server besides the
    // system's, for servers with a private CA. Empty by default.
    QList<QSslCertificate> caCertificates() const;
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    // Not owned. Requests waiting for a replaced or destroyed authorizer fail.
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    McpOAuthAuthorizer *authorizer() const;

private:
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings() const;
    QNetworkRequest createRequest() const;
    void trackReply(QNetworkReply *reply);
    void abortPendingReplies();
    void sessionExpired();

    // Called with an empty text once authorized, else with the failure.
    using AuthorizationHandler = std::function<void(const QString &failure)>;
    bool usesAuthorizer() const;
    bool authorizationRefused(const QNetworkReply *reply) const;
    bool holdForRefresh(const AuthorizationHandler &handler);
    void awaitAuthorization(const QNetworkReply *reply, int attempt, const AuthorizationHandler &handler);
    void authorizationDone(quint64 ticket, const QString &failure);
    void failAuthorizations(const QString &failure);

    void postMessage(const std::shared_ptr<RequestStream> &stream, const QByteArray &body, bool refreshed);

    void postFinished(QNetworkReply *reply, const std::shared_ptr<RequestStream> &stream, const QByteArray &body);
    void finishRequestStream(QNetworkReply *reply, const std::shared_ptr<RequestStream> &stream);
    int readEventStream(QNetworkReply *reply, TextLorvaneMcpProtocolCore::McpProtocolSseParser &parser, RequestStream *stream);
    void dropOversized(QNetworkReply *reply, const std::shared_ptr<RequestStream> &stream);
    void requestUnanswered(RequestStream *stream, int status);
    bool processJsonBody(const QByteArray &body, RequestStream *stream);
    void processEvents(const QList<TextLorvaneMcpProtocolCore::McpProtocolSseParser::Event> &events, RequestStream *stream);
    bool processMessage(const QJsonObject &message, RequestStream *stream);
    void armTimeout(const std::shared_ptr<RequestStream> &stream);
    void refuseUnsent(const QJsonObject &message);
    void requestFailed(RequestStream *stream, const QString &message);
    void requestStreamFinished(const std::shared_ptr<RequestStream> &stream);
    void resumeRequestStream(const std::shared_ptr<RequestStream> &stream, bool refreshed = false);

    void openEventStream();
    void getEventStream();
    void closeEventStream();
    void scheduleEventStreamReconnection();
    void eventStreamFinished(QNetworkReply *reply);

    QNetworkAccessManager *networkManager = nullptr;
    McpClientStreamableHttpPluginInterface *pluginInterface = nullptr;
    QUrl serverUrl;
    QByteArray sessionId;
    QByteArray protocolVersion;
    QNetworkReply *eventStreamReply = nullptr;
    TextLorvaneMcpProtocolCore::McpProtocolSseParser eventParser;
    QTimer *reconnectTimer = nullptr;
    int reconnectAttempts = 0;
    QList<QPointer<QNetworkReply>> pendingReplies;
    qint64 generation = 0;
    qint64 maximumMessage = DefaultMaximumMessageSize;
    int maximumResumptionCount = DefaultMaximumResumptions;
    int requestTimeoutMs = 0;
    QList<QSslCertificate> extraCaCertificates;
    QPointer<McpOAuthAuthorizer> oauth;
    // Requests waiting for the authorizer, by ticket.
    QHash<quint64, AuthorizationHandler> authorizations;
    int eventStreamAuthAttempts = 0;
    bool eventStreamHeld = false;
    bool running = false;
};

#endif
