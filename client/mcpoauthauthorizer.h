#ifndef MCPOAUTHAUTHORIZER_H
#define MCPOAUTHAUTHORIZER_H

#include "mcpoauthstore.h"
#include "pelvaclient_export.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
class McpOAuthMemoryStore;
class McpOAuthRedirectListener;

// Obtains and renews the bearer tokens an HTTP client transport sends to an
// MCP server that requires authorization: discovery of the protected
// resource and its authorization server, client registration, the
// authorization code flow with PKCE, and refresh.
//
// A transport that has an authorizer:
//  - sets "Authorization" to authorization(serverUrl) on every request to the
//    MCP server (empty: send none). If needsRefresh(serverUrl) is true, it
//    first calls authorize() with only serverUrl set and sends on authorized().
//  - on a 401, or a 403 whose Bearer challenge has error="insufficient_scope",
//    calls authorize() with the status, the "WWW-Authenticate" value, the
//    "Authorization" value the refused request carried and how many times
//    that request was already resent after authorize(); it resends the request
//    on authorized(ticket) with the new authorization(serverUrl), or fails it
//    on failed(ticket, text). The signals are always emitted after
//    authorize() has returned, exactly once per ticket.
//
// Only one flow runs per MCP server; requests that ask while it runs wait for
// it and are resumed together. The bearer token goes only to the MCP server:
// metadata, registration and token requests never carry it.
//
// Limits (all settable): maximumAttempts 3 resends per request, requestTimeout
// 30000 ms per metadata, registration or token request, maximumResponseSize
// 1048576 bytes per answer, redirectTimeout 300000 ms for the user to finish
// in the browser.
class PELVACLIENT_EXPORT McpOAuthAuthorizer : public QObject
{
    Q_OBJECT
public:
    struct Request {
        QUrl serverUrl;
        // 0 to renew a token before use, else 401 or 403.
        int status = 0;
        QByteArray wwwAuthenticate;
        QByteArray sentAuthorization;
        int attempt = 0;
    };

    // How tokens are obtained: a user in a browser (authorization code), or
    // the client on its own behalf (client credentials: no browser, for
    // services; needs setClientCredentials() with a secret, or a key given
    // to setClientAssertionKey()).
    enum class Grant { AuthorizationCode, ClientCredentials };

    explicit McpOAuthAuthorizer(QObject *parent = nullptr);
    ~McpOAuthAuthorizer() override;

    // Not owned; null restores the built-in in-memory store.
    void setStore(McpOAuthStore *store);
    McpOAuthStore *store() const;

    // Credentials the host registered with the authorization server beforehand.
    void setClientCredentials(const McpOAuthStore::Registration &registration);
    void setGrant(Grant grant);
    Grant grant() const;
    // A PEM private key the client authenticates with at the token endpoint
    // by a signed assertion (private_key_jwt) instead of a secret; algorithm
    // "RS256" or "ES256", empty: the key's own. Not kept in the store.
    void setClientAssertionKey(const QByteArray &pem, const QString &algorithm = QString());
    // A client ID metadata document, used when the server supports them.
    void setClientMetadataUrl(const QUrl &url);
    void setClientName(const QString &name);
    // Asked for when neither the challenge nor the resource metadata name scopes.
    void setScopes(const QStringList &scopes);

    // Without a redirect URI the authorizer opens its own loopback listener for
    // each flow; with one, the host receives the redirect itself and passes it
    // to handleRedirect().
    void setRedirectUri(const QUrl &uri);
    void setRedirectTimeout(int milliseconds);
    void setRequestTimeout(int milliseconds);
    void setMaximumResponseSize(qint64 bytes);
    void setMaximumAttempts(int attempts);

    // "Bearer <token>" while a token for the server is held and not expired.
    QByteArray authorization(const QUrl &serverUrl) const;
    bool needsRefresh(const QUrl &serverUrl) const;

    // Whether an answer of the MCP server is one authorize() can help with:
    // a 401, or a 403 whose Bearer challenge asks for more scope.
    static bool asksForAuthorization(int status, const QByteArray &wwwAuthenticate);

    quint64 authorize(const Request &request);
    void handleRedirect(const QUrl &url);
    // Ends every flow; waiting tickets fail.
    void cancel();

Q_SIGNALS:
    // Show this to the user (a GUI host opens a browser on it).
    void authorizationUrl(const QUrl &url);
    void authorized(quint64 ticket);
    void failed(quint64 ticket, const QString &text);

private:
    struct Flow;
    using FlowPtr = std::shared_ptr<Flow>;
    struct Answer {
        int status = 0;
        QByteArray body;
        QString failure;
        QJsonObject json() const;
    };
    using AnswerHandler = std::function<void(const Answer &answer)>;

    static QString resourceKey(const QUrl &serverUrl);
    McpOAuthStore::Registration clientFor(const QString &issuer) const;
    void finishLater(quint64 ticket, const QString &failure);

    void startFlow(const FlowPtr &flow);
    void fetchResourceMetadata(const FlowPtr &flow, int index);
    void useResourceMetadata(const FlowPtr &flow, const QJsonObject &metadata);
    void fetchServerMetadata(const FlowPtr &flow, int index);
    bool useServerMetadata(const FlowPtr &flow, const QJsonObject &metadata);
    void chooseClient(const FlowPtr &flow);
    void registerClient(const FlowPtr &flow);
    void requestAuthorization(const FlowPtr &flow);
    QStringList chosenScopes(const FlowPtr &flow) const;
    void requestClientCredentials(const FlowPtr &flow);
    void acceptRedirect(const FlowPtr &flow, const QUrl &url);
    void requestTokens(const FlowPtr &flow, const QList<QPair<QString, QString>> &grant);
    void refresh(const FlowPtr &flow);
    void finish(const FlowPtr &flow, const QString &failure);

    void send(const FlowPtr &flow, QNetworkRequest request, const QByteArray &method, const QByteArray &body,
              const AnswerHandler &handler);
    static QString authenticationMethod(const FlowPtr &flow);
    QString addClientAuthentication(const FlowPtr &flow, QNetworkRequest &request,
                                    QList<QPair<QString, QString>> &form) const;

    QNetworkAccessManager *network = nullptr;
    McpOAuthMemoryStore *memoryStore = nullptr;
    McpOAuthStore *tokenStore = nullptr;
    QHash<QString, FlowPtr> flows;
    McpOAuthStore::Registration preRegistered;
    Grant grantType = Grant::AuthorizationCode;
    QByteArray assertionKey;
    QString assertionAlgorithm;
    QUrl clientMetadataUrl;
    QString clientName = QStringLiteral("pelva");
    QStringList defaultScopes;
    QUrl redirectUri;
    int redirectTimeout = 300000;
    int requestTimeout = 30000;
    qint64 maximumResponseSize = 1048576;
    int maximumAttempts = 3;
    quint64 lastTicket = 0;
};

#endif
