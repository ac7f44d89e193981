#ifndef MCPCLIENTSSE_H
#define MCPCLIENTSSE_H

#include "pelvaclient_export.h"

#include "mcpbase.h"
#include "mcpprotocolsseparser.h"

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
class McpClientSsePluginInterface;
class McpOAuthAuthorizer;

class PELVACLIENT_EXPORT McpClientSse : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    // Default of maximumEventSize(): 64 MiB.
    static constexpr qsizetype DefaultMaximumEventSize = 0x4000000;

    McpClientSse(McpClientSsePluginInterface *pluginInterface, QObject *parent);
    ~McpClientSse() override;

    // Largest event the stream may make the client hold, in bytes; beyond it
    // the connection is dropped as failed. Default DefaultMaximumEventSize.
    qsizetype maximumEventSize() const;
    void setMaximumEventSize(qsizetype size);

    // Milliseconds a request may wait for its answer; 0 (default): no limit.
    // Then it fails with error() and its synthetic response, and its POST is
    // closed if it still runs; a late answer is dropped.
    int requestTimeout() const;
    void setRequestTimeout(int ms);

    // Certificate authorities trusted for an https server besides the
    // system's, for servers with a private CA. Empty by default.
    QList<QSslCertificate> caCertificates() const;
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    // Not owned. With an authorizer and no auth token in the settings, the
    // event stream and every POST carry its token; a 401 (or a 403 asking for
    // more scope) holds the GET or the POST until it is done, then sends it
    // again. A POST whose authorization fails ends with error() and its
    // synthetic response, the stream with error() and finished(). Requests
    // waiting for a replaced or destroyed authorizer fail.
    void setAuthorizer(McpOAuthAuthorizer *authorizer);
    McpOAuthAuthorizer *authorizer() const;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;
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
    void postFailed(const QJsonValue &id, quint64 postRun, const QString &text);

    using AuthorizationHandler = std::function<void(const QString &failure)>;
    bool usesAuthorizer() const;
    bool authorizationRefused(const QNetworkReply *reply) const;
    void awaitAuthorization(const QNetworkReply *reply, int attempt, const AuthorizationHandler &handler);
    void authorizationDone(quint64 ticket, const QString &failure);
    void failAuthorizations(const QString &failure);

    TextLorvaneMcpProtocolCore::McpProtocolSseParser eventParser;
    QUrl endpointUrl;
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *streamReply = nullptr;
    McpClientSsePluginInterface *pluginInterface = nullptr;
    // Ids of the requests POSTed in this run whose answer has not come yet.
    QList<QJsonValue> outstandingRequests;
    // Ids of requests that timed out, whose late answers are dropped; the oldest go first.
    QList<QJsonValue> expiredRequests;
    int requestTimeoutMs = 0;
    QList<QSslCertificate> extraCaCertificates;
    qsizetype maximumEvent = DefaultMaximumEventSize;
    // Counts starts and stops: a POST of an earlier run reports nothing.
    quint64 run = 0;
    // The stream of this run ended: nothing can be answered any more.
    bool streamEnded = false;
    QUrl streamUrl;
    QPointer<McpOAuthAuthorizer> oauth;
    // Requests waiting for the authorizer, by ticket.
    QHash<quint64, AuthorizationHandler> authorizations;
    int streamAuthAttempts = 0;
    // The stream waits for an authorization: the client is starting.
    bool streamHeld = false;
};

#endif
