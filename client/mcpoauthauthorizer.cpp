/*
 * Obtains, renews and stores OAuth access tokens for MCP servers, and tells callers the outcome by
 * ticket through authorized() or failed(). authorize() answers at once-decidable cases through
 * finishLater(); otherwise it joins or creates a Flow, one per resource key. A flow tries a
 * refresh first if it can, else it walks through resource metadata, server metadata, client
 * choice, browser redirect and token request. Each step hands the shared Flow to the next through
 * the handler given to send(). Every flow that ends with a result goes through finish(), which is
 * why late callbacks check the done flag.
 */
#include "mcpoauthauthorizer.h"

#include "mcpclientutils.h"
#include "mcpoauthchallenge_p.h"
#include "mcpoauthclientassertion.h"
#include "mcpoauthmemorystore.h"
#include "mcpoauthredirectlistener_p.h"
#include "mcpoauthutils_p.h"
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

#include <mcptranslation_p.h>

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {

// A token this close to its expiry is renewed before use.
constexpr int ExpirySkewSeconds = 30;

// Keeps scheme, host and port and drops path, query, fragment and user information. A port that is
// not given stays absent, since port() then returns -1 and setPort(-1) means none.
QUrl originOf(const QUrl &url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin;
}

// Makes paths comparable and joinable: "/mcp/" becomes "/mcp" and "/" becomes an empty string, so
// a well-known prefix can be put in front without a trailing slash.
QString trimmedPath(const QUrl &url)
{
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QUrl withPath(const QUrl &origin, const QString &path)
{
    QUrl url = origin;
    url.setPath(path);
    return url;
}

// Accepts plain http as well. Where credentials are at stake, isSecureOrLoopback() has to be asked
// in addition.
bool isWebUrl(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// Registration, codes and verifiers cross the network in clear on plain
// http: only a server on this machine may do without TLS.
bool isSecureOrLoopback(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return true;
    // The host is compared as text and never resolved. A name other than localhost gives a null
    // QHostAddress, which is not loopback, so it needs https.
    const QString host = url.host();
    return url.scheme() == QLatin1String("http")
        && (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback());
}

// Query and user information are cut from the URL because the text ends up in the log and in
// failed().
QString insecureServerText(const QUrl &url)
{
    return McpTranslation::translate("The authorization server at %1 is not on https; only a server on this machine may use plain http.",
                                     url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
}

// An expires_in that is not a positive number of sensible size says nothing
// about the expiry: such a token is renewed when it is refused.
QDateTime expiryFrom(const QJsonValue &expiresIn)
{
    // Ten years of 366 days, 316224000 seconds. The bound also keeps the conversion to qint64
    // below well within range.
    constexpr double maximumLifetime = 10.0 * 366 * 24 * 3600;
    if (!expiresIn.isDouble())
        return {};
    const double seconds = expiresIn.toDouble();
    // Written as a negation so that a NaN, for which both comparisons are false, is refused as
    // well.
    if (!(seconds >= 1 && seconds <= maximumLifetime))
        return {};
    return QDateTime::currentDateTimeUtc().addSecs(qint64(seconds));
}

QStringList splitScopes(const QString &text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Tolerates malformed metadata: a value that is not an array gives an empty list, and entries that
// are not strings are dropped.
QStringList stringList(const QJsonValue &value)
{
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &entry : array) {
        if (entry.isString())
            list << entry.toString();
    }
    return list;
}

// The server's own words for a refusal: "error: description", or the status.
QString describeRefusal(int status, const QJsonObject &body)
{
    const QString code = body.value(QLatin1String("error")).toString();
    const QString description = body.value(QLatin1String("error_description")).toString();
    if (code.isEmpty())
        return QStringLiteral("HTTP %1").arg(status);
    return description.isEmpty() ? code : code + QLatin1String(": ") + description;
}

// The resource named by the metadata covers the server URL: same origin, and
// the server's path is the resource's path or below it.
bool resourceCovers(const QUrl &resource, const QUrl &server)
{
    // The ports are compared with the scheme's default filled in, so an https URL without a port
    // equals one with port 443. A resource with a query or fragment covers nothing.
    if (resource.scheme() != server.scheme() || resource.host().compare(server.host(), Qt::CaseInsensitive) != 0
        || resource.port(resource.scheme() == QLatin1String("https") ? 443 : 80)
            != server.port(server.scheme() == QLatin1String("https") ? 443 : 80)
        || resource.hasQuery() || resource.hasFragment())
        return false;
    const QString base = trimmedPath(resource);
    const QString path = trimmedPath(server);
    // The added slash keeps the match on whole segments: "/mcp" covers "/mcp" and "/mcp/a" but not
    // "/mcpx". A resource at the root has an empty base and covers every path.
    return path == base || path.startsWith(base + QLatin1Char('/'));
}

} // namespace

// The state of one authorization from authorize() to finish(). Handlers capture it by shared
// pointer, so it can outlive its entry in the flows map; callbacks must therefore look at done
// before acting on it.
struct McpOAuthAuthorizer::Flow {
    QString key;
    QUrl serverUrl;
    // The callers waiting for this flow. Calls for the same key add their ticket here, and
    // finish() reports to each of them.
    QList<quint64> tickets;
    // True while a stored refresh token is to be tried. It is cleared before discovery, which
    // keeps a failed refresh from being repeated.
    bool refreshFirst = false;
    bool done = false;

    QUrl challengeMetadata;
    // First the scopes of the challenge, or their union with the granted ones on a step-up; later
    // the scopes that were really requested.
    QStringList scopes;
    QStringList resourceScopes;
    // Metadata URLs still to be tried, in order. The list is refilled for the server metadata
    // after the resource metadata is dealt with.
    QList<QUrl> candidates;
    // Set when no protected resource metadata was found. It relaxes the issuer and PKCE checks and
    // allows default endpoints.
    bool legacy = false;

    QString issuer;
    // Stays empty during a refresh and with default endpoints, so readers must cope with missing
    // fields.
    QJsonObject serverMetadata;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl registrationEndpoint;
    McpOAuthStore::Registration client;

    // The PKCE secret behind the code challenge. It is sent only with the code, in the token
    // request.
    QByteArray verifier;
    QByteArray state;
    QUrl redirectUri;
    // True between the emission of the authorization URL and the first redirect with the right
    // state; other redirects are ignored.
    bool awaitingRedirect = false;

    // The latest request. Replies delete themselves later, so guarded pointers are used here and
    // for the two objects below.
    QPointer<QNetworkReply> reply;
    QPointer<McpOAuthRedirectListener> listener;
    QPointer<QTimer> redirectTimer;
};

// The outcome of one request. A non-empty failure means there is no usable answer, and handlers
// check it before status and body.
struct McpOAuthAuthorizer::Answer {
    int status = 0;
    QByteArray body;
    QString failure;
    QJsonObject json() const;
};

QJsonObject McpOAuthAuthorizer::Answer::json() const
{
    // A body that is not a JSON object yields an empty object, which callers treat like missing
    // fields.
    return QJsonDocument::fromJson(body).object();
}

// Tokens live in memory until setStore() names another store. tokenStore only points at the store
// in use; memoryStore is the one owned here.
McpOAuthAuthorizer::McpOAuthAuthorizer(QObject *parent)
    : QObject(parent)
    , network(new QNetworkAccessManager(this))
    , memoryStore(new McpOAuthMemoryStore)
    , tokenStore(memoryStore)
{
}

McpOAuthAuthorizer::~McpOAuthAuthorizer()
{
    // Silently: nobody is left to hear about the waiting tickets.
    const auto all = flows;
    // Emptied and marked done before anything is aborted, so that no callback finds a flow it
    // could continue.
    flows.clear();
    for (const FlowPtr &flow : all) {
        flow->done = true;
        if (flow->reply) {
            // abort() emits finished() synchronously, so the connection has to go first or the
            // handler would run inside the destructor.
            flow->reply->disconnect(this);
            flow->reply->abort();
        }
    }
    delete memoryStore;
}

void McpOAuthAuthorizer::setStore(McpOAuthStore *store)
{
    // Null goes back to the built-in memory store. Nothing is copied between stores, and a store
    // passed in is not deleted here.
    tokenStore = store ? store : memoryStore;
}

McpOAuthStore *McpOAuthAuthorizer::store() const
{
    return tokenStore;
}

void McpOAuthAuthorizer::setClientCredentials(const McpOAuthStore::Registration &registration)
{
    // A valid registration takes precedence over the stored ones in clientFor() and also turns off
    // the reuse of a registered redirect port.
    preRegistered = registration;
}

McpOAuthStore::Registration McpOAuthAuthorizer::clientCredentials() const
{
    return preRegistered;
}

void McpOAuthAuthorizer::setGrant(Grant grant)
{
    // Read in chooseClient(), after discovery, so a change also reaches a flow that has not come
    // that far.
    grantType = grant;
}

McpOAuthAuthorizer::Grant McpOAuthAuthorizer::grant() const
{
    return grantType;
}

void McpOAuthAuthorizer::setClientAssertionKey(const QByteArray &pem, const QString &algorithm)
{
    assertionKey = pem;
    assertionAlgorithm = algorithm;
}

QByteArray McpOAuthAuthorizer::clientAssertionKey() const
{
    return assertionKey;
}

QString McpOAuthAuthorizer::clientAssertionAlgorithm() const
{
    return assertionAlgorithm;
}

void McpOAuthAuthorizer::setClientMetadataUrl(const QUrl &url)
{
    metadataDocumentUrl = url;
}

QUrl McpOAuthAuthorizer::clientMetadataUrl() const
{
    return metadataDocumentUrl;
}

void McpOAuthAuthorizer::setClientName(const QString &name)
{
    registrationName = name;
}

QString McpOAuthAuthorizer::clientName() const
{
    return registrationName;
}

void McpOAuthAuthorizer::setScopes(const QStringList &scopes)
{
    defaultScopes = scopes;
}

QStringList McpOAuthAuthorizer::scopes() const
{
    return defaultScopes;
}

void McpOAuthAuthorizer::setRedirectUri(const QUrl &uri)
{
    // With a valid URI no listener is opened. The host then has to receive the redirect itself and
    // pass it to handleRedirect().
    fixedRedirectUri = uri;
}

QUrl McpOAuthAuthorizer::redirectUri() const
{
    return fixedRedirectUri;
}

void McpOAuthAuthorizer::setRedirectTimeout(int milliseconds)
{
    // Values below 1 are refused and the former setting stays in force; the setters below follow
    // the same rule.
    if (milliseconds < 1) {
        refuseSetting("redirectTimeout", milliseconds);
        return;
    }
    redirectTimeoutMs = milliseconds;
}

int McpOAuthAuthorizer::redirectTimeout() const
{
    return redirectTimeoutMs;
}

void McpOAuthAuthorizer::setRequestTimeout(int milliseconds)
{
    if (milliseconds < 1) {
        refuseSetting("requestTimeout", milliseconds);
        return;
    }
    requestTimeoutMs = milliseconds;
}

int McpOAuthAuthorizer::requestTimeout() const
{
    return requestTimeoutMs;
}

void McpOAuthAuthorizer::setMaximumResponseSize(qint64 bytes)
{
    if (bytes < 1) {
        refuseSetting("maximumResponseSize", bytes);
        return;
    }
    responseSizeLimit = bytes;
}

qint64 McpOAuthAuthorizer::maximumResponseSize() const
{
    return responseSizeLimit;
}

void McpOAuthAuthorizer::setMaximumAttempts(int attempts)
{
    if (attempts < 1) {
        refuseSetting("maximumAttempts", attempts);
        return;
    }
    attemptLimit = attempts;
}

int McpOAuthAuthorizer::maximumAttempts() const
{
    return attemptLimit;
}

// The canonical form of a server URL. It keys both the token store and the running flows and is
// sent as the resource parameter, so a change here would orphan stored tokens. Dot segments are
// resolved, but the query stays, and "/mcp" and "/mcp/" remain different keys.
QString McpOAuthAuthorizer::resourceKey(const QUrl &serverUrl)
{
    return serverUrl.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::NormalizePathSegments)
        .toString(QUrl::FullyEncoded);
}

// Returns the complete Authorization header value, or nothing when there is no token or it is
// about to expire. An expiry that is not known never makes a token stale.
QByteArray McpOAuthAuthorizer::authorization(const QUrl &serverUrl) const
{
    const McpOAuthStore::Tokens tokens = tokenStore->tokens(resourceKey(serverUrl));
    if (!tokens.isValid())
        return {};
    // Renewed a little before it expires, but never so early that a short-lived
    // token would not be used at all: at most a quarter of its life.
    qint64 margin = ExpirySkewSeconds;
    // A token living 3600 seconds would give 900 and is capped at 30; one living 60 seconds gets a
    // margin of 15. The lower bound of 0 catches an expiry before the time of issue.
    if (tokens.obtainedAt.isValid() && tokens.expiresAt.isValid())
        margin = qBound(qint64(0), tokens.obtainedAt.secsTo(tokens.expiresAt) / 4, qint64(ExpirySkewSeconds));
    if (tokens.expiresAt.isValid() && QDateTime::currentDateTimeUtc().addSecs(margin) >= tokens.expiresAt)
        return {};
    return "Bearer " + tokens.accessToken;
}

bool McpOAuthAuthorizer::needsRefresh(const QUrl &serverUrl) const
{
    const McpOAuthStore::Tokens tokens = tokenStore->tokens(resourceKey(serverUrl));
    // True only for a token that is held but too close to its expiry and comes with a refresh
    // token, the case that can usually be settled without the browser.
    return tokens.isValid() && !tokens.refreshToken.isEmpty() && authorization(serverUrl).isEmpty();
}

// Picks the client for an issuer: the configured one if valid, else the one stored from an earlier
// registration, which may be invalid when there is none.
McpOAuthStore::Registration McpOAuthAuthorizer::clientFor(const QString &issuer) const
{
    const McpOAuthStore::Registration stored = tokenStore->registration(issuer);
    if (!preRegistered.isValid())
        return stored;
    // The stored copy carries the authentication method chosen from the
    // metadata, which a refresh without discovery needs.
    if (preRegistered.tokenEndpointAuthMethod.isEmpty() && stored.clientId == preRegistered.clientId
        && stored.clientSecret == preRegistered.clientSecret)
        return stored;
    // Reached when the configured client names its own method or differs from the stored one, so
    // changed credentials take effect at once.
    return preRegistered;
}

void McpOAuthAuthorizer::finishLater(quint64 ticket, const QString &failure)
{
    // Queued, so that the signal comes after authorize() has returned and the caller knows its
    // ticket. The call is dropped if this object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, ticket, failure] {
            if (failure.isEmpty()) {
                Q_EMIT authorized(ticket);
            } else {
                qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth authorization failed:" << failure;
                Q_EMIT failed(ticket, failure);
            }
        },
        Qt::QueuedConnection);
}

// Sorts a request by what the server answered: status 401 or 403 for a refusal, 0 for asking ahead
// of a request. The order of the checks matters, since cases that need no network are settled
// before a flow is joined or created. Each call gets a ticket of its own, even when it shares a
// flow.
quint64 McpOAuthAuthorizer::authorize(const Request &request)
{
    const quint64 ticket = ++lastTicket;
    if (!isWebUrl(request.serverUrl)) {
        finishLater(ticket, McpTranslation::translate("Authorization impossible: the server URL is invalid."));
        return ticket;
    }
    // Attempts count from 0: with a limit of 3, attempts 0, 1 and 2 proceed and attempt 3 fails.
    // This ends the loop of a server that refuses every token.
    if (request.attempt >= attemptLimit) {
        finishLater(ticket, McpTranslation::translate("Access is still refused after %1 authorization attempts.",
                                                      QString::number(attemptLimit)));
        return ticket;
    }

    const McpOAuthChallenge::Challenge challenge =
        McpOAuthChallenge::find(McpOAuthChallenge::parse(request.wwwAuthenticate), "Bearer");
    const bool insufficientScope = request.status == 403 && challenge.parameter("error") == "insufficient_scope";
    // A 403 for any other reason is final, because a new token would carry the same rights.
    if (request.status == 403 && !insufficientScope) {
        finishLater(ticket, McpTranslation::translate("The server refused access (HTTP 403)."));
        return ticket;
    }

    const QString key = resourceKey(request.serverUrl);
    const QByteArray current = authorization(request.serverUrl);
    if (request.status == 401 && !current.isEmpty()) {
        if (request.sentAuthorization != current) {
            // Renewed since the request left: resend it with the new token.
            finishLater(ticket, {});
            return ticket;
        }
        // The refused token is the one still held, and it was already obtained for this request,
        // so another round would bring nothing new. On attempt 0 the flow below replaces it.
        if (request.attempt > 0) {
            finishLater(ticket, McpTranslation::translate("The server refused a freshly issued access token."));
            return ticket;
        }
    }
    // The caller asks ahead of a request and the held token is still good, so no exchange is
    // needed.
    if (request.status == 0 && !current.isEmpty()) {
        finishLater(ticket, {});
        return ticket;
    }

    // A flow for this resource is under way. Waiting for it spares the user a second sign-in and
    // keeps two refreshes from using the same refresh token.
    if (const FlowPtr running = flows.value(key)) {
        running->tickets.append(ticket);
        return ticket;
    }

    auto flow = std::make_shared<Flow>();
    flow->key = key;
    // The URL to discover from keeps its query and path as given, whereas the key is normalized.
    flow->serverUrl = request.serverUrl.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    flow->tickets.append(ticket);
    const McpOAuthStore::Tokens held = tokenStore->tokens(key);
    // A refresh cannot widen the granted scopes, so a step-up goes straight to the full flow.
    flow->refreshFirst = !insufficientScope && !held.refreshToken.isEmpty();
    const QUrl metadataUrl = QUrl(QString::fromUtf8(challenge.parameter("resource_metadata")));
    // A missing or unusable pointer is simply left out; startFlow() then falls back on the
    // well-known URLs.
    if (isWebUrl(metadataUrl))
        flow->challengeMetadata = metadataUrl;
    flow->scopes = splitScopes(QString::fromUtf8(challenge.parameter("scope")));
    if (insufficientScope) {
        // Step up: keep what was granted, add what the server asks for.
        QStringList scopes = held.scopes;
        // With "read" granted and "read write" asked for, the result is "read write": duplicates
        // are skipped and the granted scopes stay in front.
        for (const QString &scope : std::as_const(flow->scopes)) {
            if (!scopes.contains(scope))
                scopes << scope;
        }
        flow->scopes = scopes;
    }
    // Entered before the start is queued, so that a second call made in the meantime joins this
    // flow.
    flows.insert(key, flow);
    qCInfo(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth authorization for" << key;
    // Starting from the event loop guarantees that even an early failure is reported after the
    // ticket was returned. The captured pointer keeps the flow alive until then.
    QMetaObject::invokeMethod(this, [this, flow] { startFlow(flow); }, Qt::QueuedConnection);
    return ticket;
}

// Applies the same test to 401 and 403 as authorize(), so a transport can decide whether asking
// makes sense before it does so.
bool McpOAuthAuthorizer::asksForAuthorization(int status, const QByteArray &wwwAuthenticate)
{
    if (status == 401)
        return true;
    return status == 403
        && McpOAuthChallenge::find(McpOAuthChallenge::parse(wwwAuthenticate), "Bearer").parameter("error") == "insufficient_scope";
}

void McpOAuthAuthorizer::cancel()
{
    // Works on a copy, because finish() removes entries from the map and its signals may lead to
    // new ones.
    const auto all = flows.values();
    for (const FlowPtr &flow : all)
        finish(flow, McpTranslation::translate("The authorization was cancelled."));
}

// Entered from authorize(), and once more from requestTokens() after a refresh that failed, then
// with refreshFirst cleared so that discovery runs.
void McpOAuthAuthorizer::startFlow(const FlowPtr &flow)
{
    // cancel() may have ended the flow between the queueing and this call.
    if (flow->done)
        return;
    if (flow->refreshFirst) {
        const McpOAuthStore::Tokens held = tokenStore->tokens(flow->key);
        // Issuer and token endpoint were stored along with the token, so a refresh needs no
        // discovery. If either the client or the endpoint is unusable, the full flow follows.
        flow->client = clientFor(held.issuer);
        flow->tokenEndpoint = QUrl(held.tokenEndpoint);
        flow->issuer = held.issuer;
        if (flow->client.isValid() && isWebUrl(flow->tokenEndpoint)) {
            refresh(flow);
            return;
        }
    }
    flow->refreshFirst = false;

    // Protected resource metadata: the challenge's pointer, else the path-based
    // then the root well-known URL.
    flow->candidates.clear();
    if (flow->challengeMetadata.isValid())
        flow->candidates << flow->challengeMetadata;
    const QUrl origin = originOf(flow->serverUrl);
    const QString path = trimmedPath(flow->serverUrl);
    // For a server at "/mcp" this is "/.well-known/oauth-protected-resource/mcp". At the root it
    // would equal the next candidate and is left out.
    if (!path.isEmpty())
        flow->candidates << withPath(origin, QLatin1String("/.well-known/oauth-protected-resource") + path);
    flow->candidates << withPath(origin, QStringLiteral("/.well-known/oauth-protected-resource"));
    fetchResourceMetadata(flow, 0);
}

// Tries the candidates one after another by calling itself with the next index from the handler.
// Only a 4xx answer moves on; a network failure or any other unusable answer ends the flow.
void McpOAuthAuthorizer::fetchResourceMetadata(const FlowPtr &flow, int index)
{
    if (index >= flow->candidates.size()) {
        // No protected resource metadata: a server of the older revision, whose
        // authorization server lives at its own origin.
        flow->legacy = true;
        flow->issuer = originOf(flow->serverUrl).toString();
        // The older revision has a single place to look, so the list is replaced and the index
        // starts again at 0.
        flow->candidates = {withPath(originOf(flow->serverUrl), QStringLiteral("/.well-known/oauth-authorization-server"))};
        fetchServerMetadata(flow, 0);
        return;
    }
    const QUrl url = flow->candidates.at(index);
    send(flow, QNetworkRequest(url), "GET", {}, [this, flow, index, url](const Answer &answer) {
        if (!answer.failure.isEmpty())
            return finish(flow, answer.failure);
        if (answer.status >= 400 && answer.status < 500)
            return fetchResourceMetadata(flow, index + 1);
        const QJsonObject metadata = answer.json();
        if (answer.status != 200 || metadata.isEmpty())
            return finish(flow, McpTranslation::translate("The authorization metadata at %1 is unusable.",
                                                          url.toString()));
        useResourceMetadata(flow, metadata);
    });
}

// Checks that the metadata belongs to this server, takes its authorization server and prepares the
// URLs of that server's own metadata.
void McpOAuthAuthorizer::useResourceMetadata(const FlowPtr &flow, const QJsonObject &metadata)
{
    const QString resource = metadata.value(QLatin1String("resource")).toString();
    // Without this check, metadata describing another resource could decide where the user is sent
    // to sign in.
    if (!resourceCovers(QUrl(resource), flow->serverUrl))
        return finish(flow, McpTranslation::translate("The protected resource metadata is for %1, not for this server.",
                                                      resource));
    const QStringList servers = stringList(metadata.value(QLatin1String("authorization_servers")));
    // Only the first server listed is used; the others are not tried as substitutes.
    const QUrl issuer = servers.isEmpty() ? QUrl() : QUrl(servers.first());
    if (!isWebUrl(issuer))
        return finish(flow, McpTranslation::translate("The protected resource metadata names no authorization server."));
    if (!isSecureOrLoopback(issuer))
        return finish(flow, insecureServerText(issuer));
    flow->resourceScopes = stringList(metadata.value(QLatin1String("scopes_supported")));
    // Kept as the text given, not as a parsed URL, because it is compared with the issuer in the
    // metadata and keys the stored registration.
    flow->issuer = servers.first();

    // RFC 8414 with the issuer's path inserted, then the OpenID forms.
    const QUrl origin = originOf(issuer);
    const QString path = trimmedPath(issuer);
    flow->candidates.clear();
    // For an issuer path "/t1" the suffixes tried are "oauth-authorization-server/t1",
    // "openid-configuration/t1" and, with the path in front,
    // "/t1/.well-known/openid-configuration".
    flow->candidates << withPath(origin, QLatin1String("/.well-known/oauth-authorization-server") + path)
                     << withPath(origin, QLatin1String("/.well-known/openid-configuration") + path);
    if (!path.isEmpty())
        flow->candidates << withPath(origin, path + QLatin1String("/.well-known/openid-configuration"));
    fetchServerMetadata(flow, 0);
}

// Walks the candidates like fetchResourceMetadata(), then checks issuer, endpoints and PKCE
// support before a client is chosen. Running out of candidates is fatal unless the flow is legacy.
void McpOAuthAuthorizer::fetchServerMetadata(const FlowPtr &flow, int index)
{
    if (index >= flow->candidates.size()) {
        if (!flow->legacy)
            return finish(flow, McpTranslation::translate("The authorization server %1 publishes no metadata.",
                                                          flow->issuer));
        // The older revision's defaults at the server's origin.
        const QUrl origin = originOf(flow->serverUrl);
        // Nothing has vetted the server's origin in the legacy case, so it is checked here before
        // codes and tokens are sent to it.
        if (!isSecureOrLoopback(origin))
            return finish(flow, insecureServerText(origin));
        flow->authorizationEndpoint = withPath(origin, QStringLiteral("/authorize"));
        flow->tokenEndpoint = withPath(origin, QStringLiteral("/token"));
        flow->registrationEndpoint = withPath(origin, QStringLiteral("/register"));
        return chooseClient(flow);
    }
    const QUrl url = flow->candidates.at(index);
    QNetworkRequest request(url);
    if (flow->legacy)
        request.setRawHeader("MCP-Protocol-Version", "2025-03-26");
    send(flow, request, "GET", {}, [this, flow, index, url](const Answer &answer) {
        if (!answer.failure.isEmpty())
            return finish(flow, answer.failure);
        if (answer.status >= 400 && answer.status < 500)
            return fetchServerMetadata(flow, index + 1);
        const QJsonObject metadata = answer.json();
        // useServerMetadata() fills the endpoints of the flow even when it returns false; that is
        // harmless because the flow ends here in that case.
        if (answer.status != 200 || !useServerMetadata(flow, metadata))
            return finish(flow, McpTranslation::translate("The authorization metadata at %1 is unusable.",
                                                          url.toString()));
        if (!flow->legacy) {
            // A single trailing slash is ignored on both sides, since issuers are often written
            // both ways. Anything else must match exactly.
            const auto chop = [](QString text) { return text.endsWith(QLatin1Char('/')) ? text.chopped(1) : text; };
            const QString issuer = metadata.value(QLatin1String("issuer")).toString();
            if (chop(issuer) != chop(flow->issuer))
                return finish(flow, McpTranslation::translate(
                                        "The authorization server metadata names another issuer: %1", issuer));
        }
        // The registration endpoint is optional, so an invalid URL is passed over here. The other
        // two were already checked to be web URLs.
        for (const QUrl &endpoint : {flow->authorizationEndpoint, flow->tokenEndpoint, flow->registrationEndpoint}) {
            if (endpoint.isValid() && !isSecureOrLoopback(endpoint))
                return finish(flow, insecureServerText(endpoint));
        }
        const QStringList methods = stringList(metadata.value(QLatin1String("code_challenge_methods_supported")));
        // Current servers have to list S256, and a missing list counts as no support. A legacy
        // server may omit the field, but if it has one, S256 must be in it.
        if ((!flow->legacy || metadata.contains(QLatin1String("code_challenge_methods_supported")))
            && !methods.contains(QLatin1String("S256")))
            return finish(flow, McpTranslation::translate("The authorization server does not support PKCE with S256."));
        chooseClient(flow);
    });
}

// Stores the document and its endpoints and returns whether they can be used. A missing
// registration endpoint is fine, but one that is present has to be a web URL.
bool McpOAuthAuthorizer::useServerMetadata(const FlowPtr &flow, const QJsonObject &metadata)
{
    flow->serverMetadata = metadata;
    flow->authorizationEndpoint = QUrl(metadata.value(QLatin1String("authorization_endpoint")).toString());
    flow->tokenEndpoint = QUrl(metadata.value(QLatin1String("token_endpoint")).toString());
    const QString registration = metadata.value(QLatin1String("registration_endpoint")).toString();
    flow->registrationEndpoint = registration.isEmpty() ? QUrl() : QUrl(registration);
    return isWebUrl(flow->authorizationEndpoint) && isWebUrl(flow->tokenEndpoint)
        && (registration.isEmpty() || isWebUrl(flow->registrationEndpoint));
}

// Settles who the client is and where the redirect goes. The redirect URI comes first, because a
// registration has to name it. Client identities are then tried in order: configured or stored,
// metadata document, new registration.
void McpOAuthAuthorizer::chooseClient(const FlowPtr &flow)
{
    flow->client = clientFor(flow->issuer);
    // Has to precede the redirect setup, as this grant needs neither a listener nor a browser.
    if (grantType == Grant::ClientCredentials)
        return requestClientCredentials(flow);
    if (fixedRedirectUri.isValid()) {
        flow->redirectUri = fixedRedirectUri;
    } else {
        // A client we registered ourselves came with its redirect URI; strict
        // providers take no other, so its port is listened on again. When it
        // cannot be had (or an older registration recorded none), a new
        // registration is made with the port we get.
        const bool ours = flow->client.isValid() && !preRegistered.isValid();
        const QUrl registered(flow->client.redirectUri);
        // Stays 0 for a configured client and for a registration without a usable port; only a
        // port other than 0 leads to the second try below.
        const quint16 port = ours && registered.isValid() ? quint16(registered.port(0)) : 0;
        auto *listener = new McpOAuthRedirectListener(this);
        listener->setTimeout(redirectTimeoutMs);
        if (!registered.path().isEmpty() && port != 0)
            listener->setPath(registered.path());
        listener->setPort(port);
        flow->listener = listener;
        bool listening = listener->listen();
        if (!listening && port != 0) {
            qCInfo(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect port" << port << "taken, registering again:"
                                                << listener->errorString();
            // The old path belonged to the registration that is being given up, so both path and
            // port start afresh.
            listener->setPath(QStringLiteral("/callback"));
            listener->setPort(0);
            listening = listener->listen();
        }
        if (!listening)
            return finish(flow, McpTranslation::translate("The redirect listener could not start: %1",
                                                          listener->errorString()));
        flow->redirectUri = listener->redirectUri();
        // The stored client is tied to another redirect URI. Clearing it leads to registerClient()
        // below; without a registration endpoint the old client is kept, as nothing could replace
        // it.
        if (ours && flow->redirectUri.toString(QUrl::FullyEncoded) != flow->client.redirectUri
            && flow->registrationEndpoint.isValid())
            flow->client = McpOAuthStore::Registration();
        connect(listener, &McpOAuthRedirectListener::redirected, this,
                [this, flow](const QUrl &url) { acceptRedirect(flow, url); });
        connect(listener, &McpOAuthRedirectListener::failed, this,
                [this, flow](const QString &text) { finish(flow, text); });
    }

    if (flow->client.isValid()) {
        if (flow->client.tokenEndpointAuthMethod.isEmpty()) {
            // Chosen now and saved, since a later refresh works without the server metadata from
            // which the method is derived.
            flow->client.tokenEndpointAuthMethod = authenticationMethod(flow);
            tokenStore->setRegistration(flow->issuer, flow->client);
        }
        return requestAuthorization(flow);
    }
    if (metadataDocumentUrl.isValid()
        && flow->serverMetadata.value(QLatin1String("client_id_metadata_document_supported")).toBool()) {
        // The URL of the document is itself the client ID. There is no secret, hence the method
        // "none".
        flow->client.clientId = metadataDocumentUrl.toString(QUrl::FullyEncoded);
        flow->client.tokenEndpointAuthMethod = QStringLiteral("none");
        return requestAuthorization(flow);
    }
    if (flow->registrationEndpoint.isValid())
        return registerClient(flow);
    finish(flow, McpTranslation::translate(
                     "No client identity: the authorization server offers no registration and no client is configured."));
}

void McpOAuthAuthorizer::registerClient(const FlowPtr &flow)
{
    // A public client unless the server only accepts secrets.
    const QStringList methods = stringList(flow->serverMetadata.value(QLatin1String("token_endpoint_auth_methods_supported")));
    QString method = QStringLiteral("none");
    // If the server lists methods without "none", basic is preferred and post is the fallback. An
    // empty list keeps "none".
    if (!methods.isEmpty() && !methods.contains(method))
        method = methods.contains(QLatin1String("client_secret_basic")) ? QStringLiteral("client_secret_basic")
                                                                          : QStringLiteral("client_secret_post");
    QJsonObject body{
        {QStringLiteral("client_name"), registrationName},
        // A loopback redirect of a native client may change its port under
        // RFC 8252; providers hold web clients to the exact URI.
        {QStringLiteral("application_type"), QStringLiteral("native")},
        {QStringLiteral("redirect_uris"), QJsonArray{flow->redirectUri.toString(QUrl::FullyEncoded)}},
        {QStringLiteral("grant_types"), QJsonArray{QStringLiteral("authorization_code"), QStringLiteral("refresh_token")}},
        {QStringLiteral("response_types"), QJsonArray{QStringLiteral("code")}},
        {QStringLiteral("token_endpoint_auth_method"), method},
    };
    QNetworkRequest request(flow->registrationEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    send(flow, request, "POST", QJsonDocument(body).toJson(QJsonDocument::Compact), [this, flow](const Answer &answer) {
        if (!answer.failure.isEmpty())
            return finish(flow, answer.failure);
        const QJsonObject reply = answer.json();
        const QString clientId = reply.value(QLatin1String("client_id")).toString();
        // Any 2xx counts as success, but an answer without a client ID cannot be used.
        if (answer.status < 200 || answer.status > 299 || clientId.isEmpty())
            return finish(flow, McpTranslation::translate("The client registration failed: %1",
                                                          describeRefusal(answer.status, reply)));
        McpOAuthStore::Registration client;
        client.clientId = clientId;
        client.clientSecret = reply.value(QLatin1String("client_secret")).toString();
        // The server may have settled on another method than the one requested, so its answer
        // wins. If it names none, a secret implies basic and no secret implies "none".
        client.tokenEndpointAuthMethod = reply.value(QLatin1String("token_endpoint_auth_method")).toString();
        // Recorded so that chooseClient() can listen on the same port and path next time.
        client.redirectUri = flow->redirectUri.toString(QUrl::FullyEncoded);
        if (client.tokenEndpointAuthMethod.isEmpty())
            client.tokenEndpointAuthMethod = client.clientSecret.isEmpty() ? QStringLiteral("none")
                                                                           : QStringLiteral("client_secret_basic");
        // Saved before the sign-in, so that an abandoned browser step does not cost another
        // registration.
        tokenStore->setRegistration(flow->issuer, client);
        flow->client = client;
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth client registered at" << flow->issuer;
        requestAuthorization(flow);
    });
}

// The most specific source wins as a whole: the scopes of the challenge, then those the resource
// metadata lists, then the configured ones. Lists are not merged, and the result may be empty.
QStringList McpOAuthAuthorizer::chosenScopes(const FlowPtr &flow) const
{
    QStringList scopes = flow->scopes;
    if (scopes.isEmpty())
        scopes = flow->resourceScopes;
    if (scopes.isEmpty())
        scopes = defaultScopes;
    return scopes;
}

// A service on its own behalf: no browser, no refresh token; the same grant
// is simply asked for again when the token runs out.
void McpOAuthAuthorizer::requestClientCredentials(const FlowPtr &flow)
{
    // A registration stored from the browser flow does not count here; only configured credentials
    // can stand for the service itself.
    if (!preRegistered.isValid() || (preRegistered.clientSecret.isEmpty() && assertionKey.isEmpty()))
        return finish(flow, McpTranslation::translate(
                                "Client credentials need a client ID and its secret or private key."));
    flow->client = preRegistered;
    // A key takes precedence over a secret when both are configured.
    if (!assertionKey.isEmpty())
        flow->client.tokenEndpointAuthMethod = QStringLiteral("private_key_jwt");
    flow->scopes = chosenScopes(flow);
    QList<QPair<QString, QString>> grant{{QStringLiteral("grant_type"), QStringLiteral("client_credentials")},
                                         {QStringLiteral("resource"), flow->key}};
    // An empty scope is left out altogether, which leaves the choice to the server.
    if (!flow->scopes.isEmpty())
        grant.append({QStringLiteral("scope"), flow->scopes.join(QLatin1Char(' '))});
    requestTokens(flow, grant);
}

// Builds the authorization URL and hands it to the host through authorizationUrl(). The flow then
// rests until acceptRedirect(), a time-out or cancel().
void McpOAuthAuthorizer::requestAuthorization(const FlowPtr &flow)
{
    QStringList scopes = chosenScopes(flow);
    // Providers that issue refresh tokens only for offline_access say so in
    // their metadata; without it every expiry would need the browser.
    const QStringList supportedScopes = stringList(flow->serverMetadata.value(QLatin1String("scopes_supported")));
    const QJsonValue grants = flow->serverMetadata.value(QLatin1String("grant_types_supported"));
    const QString offlineAccess = QStringLiteral("offline_access");
    // Added only if the server lists the scope, it is not yet requested, and the server either
    // names no grant types or includes refresh_token among them.
    if (supportedScopes.contains(offlineAccess) && !scopes.contains(offlineAccess)
        && (grants.isUndefined() || stringList(grants).contains(QLatin1String("refresh_token"))))
        scopes.append(offlineAccess);
    // Kept because a token answer without a scope field means that the requested scopes were
    // granted.
    flow->scopes = scopes;
    // Verifier and state are made anew for each authorization. The verifier ties the code to this
    // client, the state ties the redirect to this flow.
    flow->verifier = McpOAuthUtils::createCodeVerifier();
    flow->state = McpOAuthUtils::createState();

    McpOAuthUtils::Form query{
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), flow->client.clientId},
        {QStringLiteral("redirect_uri"), flow->redirectUri.toString(QUrl::FullyEncoded)},
        {QStringLiteral("state"), QString::fromLatin1(flow->state)},
        {QStringLiteral("code_challenge"), QString::fromLatin1(McpOAuthUtils::codeChallenge(flow->verifier))},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("resource"), flow->key},
    };
    if (!scopes.isEmpty())
        query.append({QStringLiteral("scope"), scopes.join(QLatin1Char(' '))});
    QByteArray encoded = flow->authorizationEndpoint.toEncoded(QUrl::RemoveFragment);
    // An endpoint may carry a query of its own, which has to survive: after "/auth?tenant=a" the
    // parameters follow with "&", after "/auth" with "?". Joining encoded bytes leaves the form
    // encoding untouched.
    encoded += (flow->authorizationEndpoint.hasQuery() ? '&' : '?') + McpOAuthUtils::formEncode(query);
    const QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);

    // Has to be set before the signal below, since a slot may call handleRedirect() directly.
    flow->awaitingRedirect = true;
    if (flow->listener)
        flow->listener->setExpectedState(flow->state);
    if (!flow->listener) {
        // The listener was given the time-out in chooseClient(). With a fixed redirect URI there
        // is none, so this timer ends the wait.
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, flow] {
            finish(flow, McpTranslation::translate("No authorization redirect arrived in time: run again and finish the sign-in in the browser sooner."));
        });
        timer->start(redirectTimeoutMs);
        flow->redirectTimer = timer;
    }
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth authorization at" << flow->authorizationEndpoint.toString(QUrl::RemoveQuery);
    Q_EMIT authorizationUrl(url);
}

// Finds the flow for a redirect that the host received. Several flows may wait on the same
// redirect URI, so the state decides between them.
void McpOAuthAuthorizer::handleRedirect(const QUrl &url)
{
    const QString state = McpOAuthUtils::formValue(McpOAuthUtils::formDecode(url.query(QUrl::FullyEncoded).toLatin1()),
                                                   QStringLiteral("state"));
    FlowPtr match;
    int waiting = 0;
    for (const FlowPtr &flow : std::as_const(flows)) {
        if (!flow->awaitingRedirect)
            continue;
        ++waiting;
        // The first waiting flow is only a fallback. With flows A and B and the state of B, A is
        // noted first and then replaced by B.
        if (QString::fromLatin1(flow->state) == state)
            match = flow;
        else if (!match && waiting == 1)
            match = flow;
    }
    // The fallback holds only if a single flow is waiting; acceptRedirect() then still compares
    // the state and logs a mismatch. With several waiting, the state has to match.
    if (!match || (waiting > 1 && QString::fromLatin1(match->state) != state)) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect matches no authorization, ignored";
        return;
    }
    acceptRedirect(match, url);
}

// Takes the redirect from the listener or from handleRedirect(), checks it and exchanges its code
// for tokens. It acts on one redirect per authorization.
void McpOAuthAuthorizer::acceptRedirect(const FlowPtr &flow, const QUrl &url)
{
    if (flow->done || !flow->awaitingRedirect)
        return;
    const McpOAuthUtils::Form fields = McpOAuthUtils::formDecode(url.query(QUrl::FullyEncoded).toLatin1());
    // Tells a parameter that is present but empty from one that is missing, which value() cannot
    // do.
    const auto has = [&fields](const QString &name) {
        return std::any_of(fields.begin(), fields.end(), [&name](const auto &field) { return field.first == name; });
    };
    const auto value = [&fields](const char *name) { return McpOAuthUtils::formValue(fields, QLatin1String(name)); };

    // A stray or stale answer does not end the authorization: the right one may still come.
    if (value("state") != QString::fromLatin1(flow->state)) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect with another state ignored, still waiting";
        return;
    }
    // From here on the answer counts. A repeated redirect, such as a reloaded browser page, is
    // stopped by the check at the top.
    flow->awaitingRedirect = false;
    if (flow->redirectTimer) {
        flow->redirectTimer->stop();
        flow->redirectTimer->deleteLater();
    }
    if (has(QStringLiteral("error"))) {
        QString refusal = value("error");
        if (!value("error_description").isEmpty())
            refusal += QLatin1String(": ") + value("error_description");
        return finish(flow, McpTranslation::translate("The authorization server refused the authorization: %1", refusal));
    }
    if (has(QStringLiteral("iss"))) {
        // The provider names itself as its metadata does, whatever form the
        // resource metadata gave its URL in (a trailing slash, say).
        const QString metadataIssuer = flow->serverMetadata.value(QLatin1String("issuer")).toString();
        // Without metadata of its own name, the server is known by the issuer the flow started
        // from.
        const QString issuer = metadataIssuer.isEmpty() ? flow->issuer : metadataIssuer;
        if (!flow->legacy && value("iss") != issuer)
            return finish(flow, McpTranslation::translate("The authorization response comes from another issuer: %1",
                                                          value("iss")));
    } else if (flow->serverMetadata.value(QLatin1String("authorization_response_iss_parameter_supported")).toBool()) {
        // The server's metadata promises the parameter, so an answer without it cannot be
        // attributed to that server.
        return finish(flow, McpTranslation::translate("The authorization response names no issuer."));
    }
    if (value("code").isEmpty())
        return finish(flow, McpTranslation::translate("The authorization response carries no code."));

    // The redirect URI has to be the very string sent in the authorization request, or the server
    // rejects the code. The verifier proves that the same client started the flow.
    requestTokens(flow, {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                         {QStringLiteral("code"), value("code")},
                         {QStringLiteral("redirect_uri"), flow->redirectUri.toString(QUrl::FullyEncoded)},
                         {QStringLiteral("code_verifier"), QString::fromLatin1(flow->verifier)},
                         {QStringLiteral("resource"), flow->key}});
}

void McpOAuthAuthorizer::refresh(const FlowPtr &flow)
{
    const McpOAuthStore::Tokens held = tokenStore->tokens(flow->key);
    // No scope is named, which under OAuth 2.0 asks for the same scopes as before.
    requestTokens(flow, {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                         {QStringLiteral("refresh_token"), QString::fromUtf8(held.refreshToken)},
                         {QStringLiteral("resource"), flow->key}});
}

// Adds the client's proof of identity to the header or to the form, depending on the method.
// Returns an empty string on success, else the text with which requestTokens() ends the flow.
QString McpOAuthAuthorizer::addClientAuthentication(const FlowPtr &flow, QNetworkRequest &request,
                                                    QList<QPair<QString, QString>> &form) const
{
    const McpOAuthStore::Registration &client = flow->client;
    const QString method = client.tokenEndpointAuthMethod.isEmpty() ? authenticationMethod(flow)
                                                                    : client.tokenEndpointAuthMethod;
    // Basic puts ID and secret in the header only, so the function returns before client_id is
    // added to the form.
    if (method == QLatin1String("client_secret_basic")) {
        request.setRawHeader("Authorization", McpOAuthUtils::basicCredentials(client.clientId, client.clientSecret));
        return {};
    }
    // All other methods name the client in the form. For "none" this is the whole identification.
    form.append({QStringLiteral("client_id"), client.clientId});
    if (method == QLatin1String("client_secret_post"))
        form.append({QStringLiteral("client_secret"), client.clientSecret});
    if (method == QLatin1String("private_key_jwt")) {
        // Addressed to the server by the name its metadata gives itself.
        const QString metadataIssuer = flow->serverMetadata.value(QLatin1String("issuer")).toString();
        const QString audience = metadataIssuer.isEmpty() ? flow->issuer : metadataIssuer;
        QString error;
        // A new assertion is signed for each token request. An empty result means that signing
        // failed, with the reason in error.
        const QByteArray assertion = McpOAuthClientAssertion::sign(
            assertionKey, assertionAlgorithm, McpOAuthClientAssertion::claims(client.clientId, audience), &error);
        if (assertion.isEmpty())
            return McpTranslation::translate("The client assertion cannot be made: %1", error);
        form.append({QStringLiteral("client_assertion_type"),
                     QStringLiteral("urn:ietf:params:oauth:client-assertion-type:jwt-bearer")});
        form.append({QStringLiteral("client_assertion"), QString::fromLatin1(assertion)});
    }
    return {};
}

// Chooses from the secret and the server's list. The secret is looked at first, since without one
// neither basic nor post is possible.
QString McpOAuthAuthorizer::authenticationMethod(const FlowPtr &flow)
{
    // Basic is what a server that names no methods supports.
    const QStringList supported =
        stringList(flow->serverMetadata.value(QLatin1String("token_endpoint_auth_methods_supported")));
    if (flow->client.clientSecret.isEmpty())
        return QStringLiteral("none");
    if (supported.isEmpty() || supported.contains(QLatin1String("client_secret_basic")))
        return QStringLiteral("client_secret_basic");
    return QStringLiteral("client_secret_post");
}

// The common end of all grants: adds the client authentication, posts the form and stores the
// tokens. The grant decides only what is sent; refreshing decides how a failure and missing fields
// are treated.
void McpOAuthAuthorizer::requestTokens(const FlowPtr &flow, const QList<QPair<QString, QString>> &grant)
{
    QList<QPair<QString, QString>> form = grant;
    QNetworkRequest request(flow->tokenEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const QString unauthenticated = addClientAuthentication(flow, request, form);
    if (!unauthenticated.isEmpty())
        return finish(flow, unauthenticated);
    // Remembered by value, because the handler clears the flag in the flow.
    const bool refreshing = flow->refreshFirst;
    send(flow, request, "POST", McpOAuthUtils::formEncode(form), [this, flow, refreshing](const Answer &answer) {
        const QJsonObject reply = answer.json();
        const QByteArray accessToken = reply.value(QLatin1String("access_token")).toString().toUtf8();
        // Transports send the token with the Bearer scheme, so another type is of no use. The type
        // name is compared without regard to case.
        const bool bearer = reply.value(QLatin1String("token_type")).toString().compare(QLatin1String("bearer"), Qt::CaseInsensitive) == 0;
        if (!answer.failure.isEmpty() || answer.status != 200 || accessToken.isEmpty() || !bearer) {
            if (refreshing) {
                // A refused refresh token is spent; the full flow gets a new one.
                qCInfo(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth refresh refused, authorizing anew";
                McpOAuthStore::Tokens held = tokenStore->tokens(flow->key);
                // Cleared in the store as well; otherwise the next authorize() would begin with
                // the same token again.
                held.refreshToken.clear();
                tokenStore->setTokens(flow->key, held);
                flow->refreshFirst = false;
                return startFlow(flow);
            }
            if (!answer.failure.isEmpty())
                return finish(flow, answer.failure);
            if (answer.status == 200)
                return finish(flow, McpTranslation::translate("The token endpoint issued no bearer token."));
            return finish(flow, McpTranslation::translate("The token request failed: %1",
                                                          describeRefusal(answer.status, reply)));
        }
        // Starts from the stored entry, so that fields a refresh answer leaves out keep their
        // values.
        McpOAuthStore::Tokens tokens = tokenStore->tokens(flow->key);
        tokens.accessToken = accessToken;
        const QByteArray refreshToken = reply.value(QLatin1String("refresh_token")).toString().toUtf8();
        // A refresh answer without a new refresh token leaves the old one valid. After a full
        // authorization the old one belongs to a former grant, so it is dropped even if nothing
        // replaces it.
        if (!refreshToken.isEmpty() || !refreshing)
            tokens.refreshToken = refreshToken;
        tokens.expiresAt = expiryFrom(reply.value(QLatin1String("expires_in")));
        // Together with expiresAt this gives the token's lifetime, from which authorization()
        // derives its margin.
        tokens.obtainedAt = QDateTime::currentDateTimeUtc();
        if (reply.contains(QLatin1String("scope")))
            tokens.scopes = splitScopes(reply.value(QLatin1String("scope")).toString());
        else if (!refreshing)
            tokens.scopes = flow->scopes;
        // Issuer and endpoint let the next refresh go straight to the token endpoint.
        tokens.issuer = flow->issuer;
        tokens.tokenEndpoint = flow->tokenEndpoint.toString(QUrl::FullyEncoded);
        // Has to precede finish(), since a slot on authorized() may at once ask authorization()
        // for the new token.
        tokenStore->setTokens(flow->key, tokens);
        finish(flow, {});
    });
}

// Runs one request and passes the outcome to the handler. It ends in one of three ways: the reply
// finishes, the deadline passes or the body grows too large. The last two arrive as an Answer with
// a failure, so handlers need no extra path for them.
void McpOAuthAuthorizer::send(const FlowPtr &flow, QNetworkRequest request, const QByteArray &method,
                              const QByteArray &body, const AnswerHandler &handler)
{
    request.setTransferTimeout(requestTimeoutMs);
    request.setRawHeader("Accept", "application/json");
    const QUrl url = request.url();
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth request" << method << url.toString(QUrl::RemoveQuery);
    QNetworkReply *reply = method == "POST" ? network->post(request, body) : network->get(request);
    // One byte more than the limit is enough to notice an excess, and 64 KiB caps the rest: a
    // limit of 1000 gives 1001, a limit of 1 MiB gives 65536.
    McpClientUtils::limitReadBuffer(reply, qMin<qint64>(responseSizeLimit + 1, 64 * 1024));
    flow->reply = reply;
    auto buffer = std::make_shared<QByteArray>();
    // The transfer time-out catches silence only; a server that trickles
    // bytes is ended by this one, over the whole exchange.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, flow, reply, url, handler] {
        if (flow->done)
            return;
        // Disconnected before abort(), whose finished() signal would otherwise call the handler a
        // second time.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        Answer answer;
        answer.failure = McpTranslation::translate("The authorization server did not answer in time: %1", url.toString(QUrl::RemoveQuery));
        handler(answer);
    });
    deadline->start(requestTimeoutMs);
    // Returns true when the body was too large, in which case the exchange is over and the handler
    // has been called. A body of exactly the limit passes.
    const auto overflow = [this, reply, buffer, url, handler] {
        if (buffer->size() <= responseSizeLimit)
            return false;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        Answer answer;
        answer.failure = McpTranslation::translate("The answer from %1 is too large.", url.toString(QUrl::RemoveQuery));
        handler(answer);
        return true;
    };
    connect(reply, &QNetworkReply::readyRead, this, [reply, buffer, overflow] {
        // Drained on each signal: with a bounded read buffer the transfer would stall if the data
        // were left in the reply.
        buffer->append(reply->readAll());
        overflow();
    });
    connect(reply, &QNetworkReply::finished, this, [flow, reply, buffer, url, handler, overflow, deadline] {
        deadline->stop();
        reply->deleteLater();
        // Picks up what arrived since the last readyRead(), so the size has to be checked once
        // more below.
        buffer->append(reply->readAll());
        if (flow->done || overflow())
            return;
        Answer answer;
        // An HTTP refusal is still an answer here, with its status and body for the handler to
        // judge. Only a missing status counts as a failure.
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = *buffer;
        if (answer.status == 0)
            answer.failure = McpTranslation::translate("The request to the authorization server failed: %1",
                                                       url.toString(QUrl::RemoveQuery) + QLatin1String(": ")
                                                           + reply->errorString());
        handler(answer);
    });
}

// Ends a flow, with an empty failure meaning success. It first releases all that could call back
// into the flow, then reports to the waiting tickets.
void McpOAuthAuthorizer::finish(const FlowPtr &flow, const QString &failure)
{
    // Makes a second call harmless, so several sources may try to end the same flow and the first
    // one wins.
    if (flow->done)
        return;
    flow->done = true;
    flow->awaitingRedirect = false;
    // Removed before the signals, so that an authorize() called from a slot starts a new flow
    // instead of joining this finished one. The comparison protects a newer flow under the same
    // key.
    if (flows.value(flow->key) == flow)
        flows.remove(flow->key);
    if (flow->reply) {
        // As in send(), the connection goes before abort() so that no handler runs for a flow that
        // has ended.
        flow->reply->disconnect(this);
        flow->reply->abort();
        flow->reply->deleteLater();
    }
    if (flow->listener) {
        flow->listener->disconnect(this);
        flow->listener->close();
        flow->listener->deleteLater();
    }
    if (flow->redirectTimer) {
        flow->redirectTimer->stop();
        flow->redirectTimer->deleteLater();
    }
    const QList<quint64> tickets = flow->tickets;
    if (!failure.isEmpty())
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth authorization failed:" << failure;
    else
        qCInfo(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth authorization done for" << flow->key;
    // A slot may delete this object. The guard is checked before each signal, and the local copy
    // of the tickets keeps the loop independent of the flow.
    QPointer<McpOAuthAuthorizer> self(this);
    for (quint64 ticket : tickets) {
        if (!self)
            return;
        if (failure.isEmpty())
            Q_EMIT authorized(ticket);
        else
            Q_EMIT failed(ticket, failure);
    }
}
