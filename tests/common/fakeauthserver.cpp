/*
 * Runs an OAuth provider in memory on top of a FakeHttpServer, whose GET and POST handlers answer
 * from the state kept here. A flow starts with listen(), because the metadata and the endpoint
 * URLs contain the port. Registration fills clients and redirectUris, approve() turns an
 * authorization URL into a stored code, and answerToken() trades that code for tokens. One
 * counter, serial, numbers clients, codes and tokens alike: a registration, an approval and an
 * exchange in a row give client-1, a code ending in 2, then access-3 with refresh-3. Secrets that
 * pass through are gathered in handedOut, so that a test can search other output for them.
 */
#include "fakeauthserver.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

FakeAuthServer::FakeAuthServer(QObject *parent)
    : QObject(parent)
{
    // A handler takes precedence over the queue and the default answer, so GET or POST answers
    // enqueued through http() are not used while these are installed. Only the path selects the
    // document: a request for /doc?x=1 finds the one set for /doc.
    server.setHandler("GET", [this](FakeHttpServer::Exchange *exchange) {
        const QString path = QUrl::fromEncoded(exchange->request().target).path();
        exchange->respond(documents.value(path, FakeHttpServer::Answer::json(404, R"({"error":"not_found"})")));
    });
    server.setHandler("POST", [this](FakeHttpServer::Exchange *exchange) {
        const QString path = QUrl::fromEncoded(exchange->request().target).path();
        if (path == QLatin1String("/token"))
            answerToken(exchange);
        else if (path == QLatin1String("/register"))
            answerRegistration(exchange);
        else
            exchange->respond(FakeHttpServer::Answer::empty(404));
    });
}

bool FakeAuthServer::listen()
{
    return server.listen();
}

QString FakeAuthServer::origin() const
{
    // The port is assigned by listen(); before that it reads 0, and every URL built from this
    // origin would be unusable.
    return QStringLiteral("http://127.0.0.1:%1").arg(server.port());
}

QUrl FakeAuthServer::url(const QString &path) const
{
    return QUrl(origin() + path);
}

FakeHttpServer &FakeAuthServer::http()
{
    return server;
}

const FakeHttpServer &FakeAuthServer::http() const
{
    return server;
}

void FakeAuthServer::setDocument(const QString &path, const FakeHttpServer::Answer &answer)
{
    documents.insert(path, answer);
}

void FakeAuthServer::setJson(const QString &path, const QJsonObject &json)
{
    setDocument(path, FakeHttpServer::Answer::json(200, QJsonDocument(json).toJson(QJsonDocument::Compact)));
}

QJsonObject FakeAuthServer::resourceMetadata(const QString &resourcePath, const QString &issuerPath) const
{
    // This only builds the object. It is served once the caller passes it to setJson() with the
    // path to publish it under.
    return {{QStringLiteral("resource"), origin() + resourcePath},
            {QStringLiteral("authorization_servers"), QJsonArray{origin() + issuerPath}}};
}

QJsonObject FakeAuthServer::serverMetadata(const QString &issuerPath) const
{
    // Only the issuer varies with issuerPath. The endpoints stay the same, so several issuers
    // published on this host share one set of clients, codes and tokens.
    return {{QStringLiteral("issuer"), origin() + issuerPath},
            {QStringLiteral("authorization_endpoint"), origin() + QStringLiteral("/authorize")},
            {QStringLiteral("token_endpoint"), origin() + QStringLiteral("/token")},
            {QStringLiteral("registration_endpoint"), origin() + QStringLiteral("/register")},
            {QStringLiteral("response_types_supported"), QJsonArray{QStringLiteral("code")}},
            {QStringLiteral("code_challenge_methods_supported"), QJsonArray{QStringLiteral("S256")}}};
}

void FakeAuthServer::addClient(const QString &clientId, const QString &clientSecret)
{
    clients.insert(clientId, clientSecret);
}

FakeAuthServer::Form FakeAuthServer::decodeForm(const QByteArray &encoded)
{
    // Order matters in decoding: plus signs become spaces before the percent escapes are resolved,
    // so an escaped plus survives. For example "a=x+y%2Bz&b" gives a = "x y+z" and b with a null
    // value.
    Form form;
    for (const QByteArray &field : encoded.split('&')) {
        if (field.isEmpty())
            continue;
        const qsizetype equals = field.indexOf('=');
        const auto decode = [](QByteArray part) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        form.append({decode(field.left(equals < 0 ? field.size() : equals)),
                     equals < 0 ? QString() : decode(field.mid(equals + 1))});
    }
    return form;
}

QString FakeAuthServer::formValue(const Form &form, const QString &name)
{
    // The first field of that name wins. An absent name gives a null string, as does a field
    // without an equals sign.
    for (const auto &field : form) {
        if (field.first == name)
            return field.second;
    }
    return {};
}

QUrl FakeAuthServer::approve(const QUrl &authorizationUrl, const QString &iss)
{
    // The query is taken still encoded, so decodeForm() does the only decoding and a literal plus
    // is told apart from a space.
    const Form query = decodeForm(authorizationUrl.query(QUrl::FullyEncoded).toLatin1());
    const QString clientId = formValue(query, QStringLiteral("client_id"));
    // Only clients that came through /register have an entry here; those added with addClient()
    // alone skip the check. The comparison is on the whole decoded string, and a refusal uses up
    // no serial number and stores no code.
    if (redirectUris.contains(clientId)
        && !redirectUris.value(clientId).contains(formValue(query, QStringLiteral("redirect_uri")))) {
        ++refusedRedirects;
        return {};
    }
    const QString code = codePrefix + QString::number(++serial);
    // The grant keeps what the token request must match later: client, challenge and redirect URI.
    // The scope is kept because the tokens take it from here, not from the exchange request.
    codes.insert(code, {formValue(query, QStringLiteral("client_id")), formValue(query, QStringLiteral("code_challenge")),
                        formValue(query, QStringLiteral("redirect_uri")), formValue(query, QStringLiteral("scope"))});
    handedOut << code;
    QUrl redirect(formValue(query, QStringLiteral("redirect_uri")));
    // Code and state are percent-encoded by hand, since the default prefix holds characters that
    // are special in a query: code "c/+=1" travels as "c%2F%2B%3D1". StrictMode below takes the
    // string as already encoded.
    QByteArray back = "code=" + code.toUtf8().toPercentEncoding() + "&state="
        + formValue(query, QStringLiteral("state")).toUtf8().toPercentEncoding();
    // Null means no iss parameter at all; an empty but non-null string still sends one, with an
    // empty value.
    if (!iss.isNull())
        back += "&iss=" + iss.toUtf8().toPercentEncoding();
    redirect.setQuery(QString::fromLatin1(back), QUrl::StrictMode);
    return redirect;
}

FakeHttpServer::Answer FakeAuthServer::refusal(int status, const QString &error)
{
    return FakeHttpServer::Answer::json(status, QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact));
}

FakeHttpServer::Answer FakeAuthServer::issueTokens(const QString &scope)
{
    // One increment serves both tokens, so access-5 and refresh-5 belong to the same answer.
    ++serial;
    accessToken = QStringLiteral("access-%1").arg(serial);
    QJsonObject body{{QStringLiteral("access_token"), accessToken},
                     {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                     {QStringLiteral("expires_in"), expiresIn}};
    handedOut << accessToken;
    if (issueRefreshTokens) {
        const QString refresh = QStringLiteral("refresh-%1").arg(serial);
        refreshTokens.insert(refresh, scope);
        body.insert(QStringLiteral("refresh_token"), refresh);
        handedOut << refresh;
    }
    // An empty scope is left out of the answer instead of being sent as an empty string.
    if (!scope.isEmpty())
        body.insert(QStringLiteral("scope"), scope);
    return FakeHttpServer::Answer::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void FakeAuthServer::answerToken(FakeHttpServer::Exchange *exchange)
{
    const FakeHttpServer::Request &request = exchange->request();
    const Form form = decodeForm(request.body);
    // Recorded before any answer is chosen, so secrets() also covers requests that get a scripted
    // answer or a refusal. Absent fields add null strings, which secrets() filters out.
    handedOut << formValue(form, QStringLiteral("code_verifier")) << formValue(form, QStringLiteral("client_secret"));
    if (!tokenAnswers.isEmpty())
        return exchange->respond(tokenAnswers.takeFirst());

    // Client authentication: Basic (form-encoded id and secret) or the form.
    QString clientId = formValue(form, QStringLiteral("client_id"));
    QString secret = formValue(form, QStringLiteral("client_secret"));
    const QByteArray basic = request.header("Authorization");
    // A Basic header overrides the form fields. The pair is split at the first colon before
    // decoding, so an escaped colon in the id does no harm. Prefixing a dummy field name lets
    // decodeForm() undo the encoding: "my%20id:s%2Bt" gives "my id" and "s+t".
    if (basic.startsWith("Basic ")) {
        const QByteArray pair = QByteArray::fromBase64(basic.mid(6));
        const qsizetype colon = pair.indexOf(':');
        clientId = formValue(decodeForm("i=" + pair.left(colon)), QStringLiteral("i"));
        secret = formValue(decodeForm("s=" + pair.mid(colon + 1)), QStringLiteral("s"));
        handedOut << secret;
    }
    // A signed assertion names its client; the test checks the signature.
    const bool asserted = formValue(form, QStringLiteral("client_assertion_type"))
        == QLatin1String("urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    // An assertion replaces only the secret; the client must still be known. A public client is
    // stored with an empty secret, and a missing client_secret compares equal to that.
    if (!clients.contains(clientId) || (!asserted && clients.value(clientId) != secret))
        return exchange->respond(refusal(401, QStringLiteral("invalid_client")));
    if (formValue(form, QStringLiteral("grant_type")) == QLatin1String("client_credentials")) {
        const bool keepRefresh = issueRefreshTokens;
        issueRefreshTokens = false; // nothing to refresh: the client asks again
        const FakeHttpServer::Answer answer = issueTokens(formValue(form, QStringLiteral("scope")));
        // Restored so that the test's own setting holds for later grants.
        issueRefreshTokens = keepRefresh;
        return exchange->respond(answer);
    }

    const QString grant = formValue(form, QStringLiteral("grant_type"));
    if (grant == QLatin1String("authorization_code")) {
        const QString code = formValue(form, QStringLiteral("code"));
        // take() removes the code before the checks, so it is spent even when the exchange then
        // fails. An unknown code yields an empty Grant, whose empty challenge cannot equal the
        // 43-character digest computed below.
        const Grant issued = codes.take(code);
        const QByteArray challenge = QCryptographicHash::hash(formValue(form, QStringLiteral("code_verifier")).toUtf8(),
                                                              QCryptographicHash::Sha256)
                                         .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (issued.clientId != clientId || issued.challenge != QString::fromLatin1(challenge)
            || issued.redirectUri != formValue(form, QStringLiteral("redirect_uri")))
            return exchange->respond(refusal(400, QStringLiteral("invalid_grant")));
        return exchange->respond(issueTokens(issued.scope));
    }
    if (grant == QLatin1String("refresh_token")) {
        const QString refresh = formValue(form, QStringLiteral("refresh_token"));
        // Checked first because take() on an unknown token would return an empty scope, which
        // looks like a valid grant without one.
        if (!refreshTokens.contains(refresh))
            return exchange->respond(refusal(400, QStringLiteral("invalid_grant")));
        // Refresh tokens rotate: the old one is removed here, and its scope moves to the new pair.
        return exchange->respond(issueTokens(refreshTokens.take(refresh)));
    }
    exchange->respond(refusal(400, QStringLiteral("unsupported_grant_type")));
}

void FakeAuthServer::answerRegistration(FakeHttpServer::Exchange *exchange)
{
    if (!registrationAnswers.isEmpty())
        return exchange->respond(registrationAnswers.takeFirst());
    const QJsonObject asked = exchange->request().json();
    const QString clientId = QStringLiteral("client-%1").arg(++serial);
    addClient(clientId, registrationSecret);
    QStringList uris;
    for (const QJsonValue &uri : asked.value(QStringLiteral("redirect_uris")).toArray())
        uris << uri.toString();
    // Stored even when the list is empty; approve() then refuses every redirect for this client.
    redirectUris.insert(clientId, uris);
    // The answer echoes the request's metadata, with the server's own values inserted over any of
    // the same name.
    QJsonObject body = asked;
    body.insert(QStringLiteral("client_id"), clientId);
    if (!registrationSecret.isEmpty()) {
        body.insert(QStringLiteral("client_secret"), registrationSecret);
        handedOut << registrationSecret;
    }
    if (!registrationAuthMethod.isEmpty())
        body.insert(QStringLiteral("token_endpoint_auth_method"), registrationAuthMethod);
    exchange->respond(FakeHttpServer::Answer::json(201, QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

QStringList FakeAuthServer::log() const
{
    QStringList lines;
    for (const FakeHttpServer::Request &request : server.requests())
        lines << QString::fromLatin1(request.method + ' ' + QUrl::fromEncoded(request.target).path().toUtf8());
    return lines;
}

QList<FakeAuthServer::Form> FakeAuthServer::tokenRequests() const
{
    QList<Form> forms;
    // Read from the recorded requests, so those that got a scripted answer or a refusal are
    // included.
    for (const FakeHttpServer::Request &request : server.requests("POST")) {
        if (QUrl::fromEncoded(request.target).path() == QLatin1String("/token"))
            forms << decodeForm(request.body);
    }
    return forms;
}

QStringList FakeAuthServer::secrets() const
{
    QStringList all = handedOut;
    // In Qt a null string equals an empty one, so this drops both kinds.
    all.removeAll(QString());
    return all;
}

QString FakeAuthServer::lastAccessToken() const
{
    return accessToken;
}
