#ifndef MCPOAUTHAUTHORIZER_H
#define MCPOAUTHAUTHORIZER_H

#include "mcpoauthstore.h"
#include "pelvaclient_export.h"

#include <QByteArray>
#include <QHash>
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

/*!
    \brief Obtains and renews the bearer tokens an HTTP client transport sends
    to an MCP server that requires authorization.

    The authorizer discovers the protected resource and its authorization
    server, registers the client (or uses the credentials given with
    setClientCredentials() or a client ID metadata document), runs the
    authorization code flow with PKCE (or the client credentials grant, see
    Grant), and refreshes tokens. A host usually only creates one, connects
    authorizationUrl() to show the sign-in page to the user, and installs it
    with \c setAuthorizer() on a Streamable HTTP or legacy SSE client before
    \c start(); the transport does the rest.

    A transport that has an authorizer:
    \li sets "Authorization" to authorization() on every request to the MCP
        server (nothing when it is empty). If needsRefresh() is true, it first
        calls authorize() with only Request::serverUrl set and sends on
        authorized().
    \li on a 401, or a 403 whose Bearer challenge has
        error="insufficient_scope" (see asksForAuthorization()), calls
        authorize() with the status, the "WWW-Authenticate" value, the
        "Authorization" value the refused request carried and how many times
        that request was already resent; it resends the request on
        authorized() with the new authorization(), or fails it on failed().

    For each ticket authorize() returns, exactly one of authorized() and
    failed() is emitted, always after authorize() has returned (queued), so a
    caller may connect after the call. Only one flow runs per MCP server;
    requests that ask while it runs wait for it and are resumed together.
    The bearer token goes only to the MCP server: metadata, registration and
    token requests never carry it, and no token, code or secret is logged.

    Tokens and registrations live in a McpOAuthStore; by default in memory for
    the life of the authorizer (see setStore()).

    The authorizer lives in the thread that created it and is used from that
    thread only; the transports that use it must live there too. Several
    transports may share one authorizer. It must outlive the transports it is
    installed on (they do not own it).

    Limits, all settable: maximumAttempts() 3, requestTimeout() 30000 ms,
    maximumResponseSize() 1048576 bytes, redirectTimeout() 300000 ms.
*/
class PELVACLIENT_EXPORT McpOAuthAuthorizer : public QObject
{
    Q_OBJECT
public:
    /*!
        \brief What a transport passes to authorize().
    */
    struct Request {
        //! The URL of the MCP server the request went to.
        QUrl serverUrl;
        //! 0 to renew a token before use, else the server's answer: 401 or 403.
        int status = 0;
        //! The "WWW-Authenticate" value of that answer, empty when there was none.
        QByteArray wwwAuthenticate;
        //! The "Authorization" value the refused request carried, empty when none.
        QByteArray sentAuthorization;
        //! How many times the request was already resent after an authorization.
        int attempt = 0;
    };

    /*!
        \brief How tokens are obtained.
    */
    enum class Grant {
        //! A user signs in with a browser (authorization code flow with PKCE). The default.
        AuthorizationCode,
        //! The client obtains tokens on its own behalf, without a browser (for
        //! services); needs setClientCredentials() with a secret, or a key given
        //! to setClientAssertionKey().
        ClientCredentials
    };

    //! Creates an authorizer with an in-memory store and the default limits.
    explicit McpOAuthAuthorizer(QObject *parent = nullptr);
    //! Ends every flow without emitting failed() for the waiting tickets.
    ~McpOAuthAuthorizer() override;

    /*!
        Keeps registrations and tokens in \a store instead of the built-in
        in-memory store. The store is not owned and must outlive the
        authorizer; null restores the built-in store.
    */
    void setStore(McpOAuthStore *store);
    //! The store in use: the one set with setStore(), else the built-in one (never null).
    McpOAuthStore *store() const;

    /*!
        Uses a client the host registered with the authorization server
        beforehand instead of registering one. An invalid registration (empty
        client ID, the default) lets the authorizer register its own client.
    */
    void setClientCredentials(const McpOAuthStore::Registration &registration);
    //! The registration set with setClientCredentials(); invalid by default.
    McpOAuthStore::Registration clientCredentials() const;

    //! Sets how tokens are obtained; Grant::AuthorizationCode by default.
    void setGrant(Grant grant);
    //! How tokens are obtained.
    Grant grant() const;

    /*!
        Authenticates the client at the token endpoint with a JWT signed by
        the PEM private key \a pem (private_key_jwt) instead of a secret;
        \a algorithm is "RS256" or "ES256", empty to use the key's own. The
        key is not put in the store. Needs McpOAuthClientAssertion::isSupported().
        An empty key (the default) turns this off.
    */
    void setClientAssertionKey(const QByteArray &pem, const QString &algorithm = QString());
    //! The key set with setClientAssertionKey(); empty by default.
    QByteArray clientAssertionKey() const;
    //! The algorithm set with setClientAssertionKey(); empty: the key's own.
    QString clientAssertionAlgorithm() const;

    /*!
        Names the client by a client ID metadata document at \a url, used
        instead of registration when the authorization server supports such
        documents. Invalid (the default): not used.
    */
    void setClientMetadataUrl(const QUrl &url);
    //! The URL set with setClientMetadataUrl(); invalid by default.
    QUrl clientMetadataUrl() const;

    //! The client name sent when the authorizer registers a client; "pelva" by default.
    void setClientName(const QString &name);
    //! The client name sent at registration.
    QString clientName() const;

    //! The scopes asked for when neither the server's challenge nor its resource
    //! metadata name any; none by default.
    void setScopes(const QStringList &scopes);
    //! The scopes set with setScopes().
    QStringList scopes() const;

    /*!
        Without a redirect URI (the default) the authorizer opens its own
        listener on 127.0.0.1 for each browser flow; with one, the host
        receives the redirect itself and passes it to handleRedirect().
    */
    void setRedirectUri(const QUrl &uri);
    //! The redirect URI set with setRedirectUri(); invalid by default.
    QUrl redirectUri() const;

    /*!
        How long the user has to finish the sign-in in the browser, counted
        from when the flow gets ready for it (shortly before
        authorizationUrl() is emitted); then the flow fails. Default
        300000 ms (five minutes). Values below 1 are refused with a warning
        and the current value is kept.
    */
    void setRedirectTimeout(int milliseconds);
    //! How long the user has to finish the sign-in, in milliseconds.
    int redirectTimeout() const;

    /*!
        The longest time one metadata, registration or token request may take
        as a whole, however the server trickles its answer. Default 30000 ms.
        Values below 1 are refused with a warning and the current value is
        kept: a request to the authorization server always ends.
    */
    void setRequestTimeout(int milliseconds);
    //! The longest time of one request to the authorization server, in milliseconds.
    int requestTimeout() const;

    /*!
        The largest answer read from the authorization server, in bytes; a
        larger one fails the flow. Default 1048576 (1 MiB). Values below 1 are
        refused with a warning and the current value is kept.
    */
    void setMaximumResponseSize(qint64 bytes);
    //! The largest answer read from the authorization server, in bytes.
    qint64 maximumResponseSize() const;

    /*!
        How many times one request may be resent after an authorization; a
        request still refused then fails ("Access is still refused after N
        authorization attempts."). Default 3. Values below 1 are refused with
        a warning and the current value is kept.
    */
    void setMaximumAttempts(int attempts);
    //! How many times one request may be resent after an authorization.
    int maximumAttempts() const;

    //! "Bearer <token>" while a token for \a serverUrl is held and not
    //! expired, else empty.
    QByteArray authorization(const QUrl &serverUrl) const;
    //! True when the token for \a serverUrl has expired (or is about to) and
    //! can be renewed: call authorize() before sending.
    bool needsRefresh(const QUrl &serverUrl) const;

    //! Whether an answer of an MCP server is one authorize() can help with: a
    //! 401, or a 403 whose Bearer challenge asks for more scope.
    static bool asksForAuthorization(int status, const QByteArray &wwwAuthenticate);

    /*!
        Starts (or joins) the flow that obtains a token for
        Request::serverUrl and returns its ticket. authorized(ticket) or
        failed(ticket, text) follows, exactly once, after this call returned.
    */
    quint64 authorize(const Request &request);
    /*!
        Hands the redirect the browser was sent to (with its "code" and
        "state") to the flow that waits for it, when the host receives
        redirects itself (see setRedirectUri()). A redirect no flow waits for
        is ignored.
    */
    void handleRedirect(const QUrl &url);
    //! Ends every flow; each waiting ticket gets failed().
    void cancel();

Q_SIGNALS:
    //! The page where the user signs in; show it to the user (a GUI host
    //! opens a browser on it). Emitted once per browser flow.
    void authorizationUrl(const QUrl &url);
    //! The flow of \a ticket obtained a token: resend with authorization().
    void authorized(quint64 ticket);
    //! The flow of \a ticket failed; \a text says what failed and what to do.
    void failed(quint64 ticket, const QString &text);

private:
    struct Flow;
    using FlowPtr = std::shared_ptr<Flow>;
    struct Answer;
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
    QUrl metadataDocumentUrl;
    QString registrationName = QStringLiteral("pelva");
    QStringList defaultScopes;
    QUrl fixedRedirectUri;
    int redirectTimeoutMs = 300000;
    int requestTimeoutMs = 30000;
    qint64 responseSizeLimit = 1048576;
    int attemptLimit = 3;
    quint64 lastTicket = 0;
};

#endif
