/*
 * Runs McpOAuthAuthorizer against a fake authorization server, with the test itself playing the
 * browser. Harness ties them together: challenge() hands the authorizer a refusal, as the
 * transport would, browse() answers the authorization URL it emits, and finished() waits for the
 * signal that carries the ticket. Tests prepare the fake's documents and queued answers before
 * they raise a challenge. Afterwards they compare its request log, which shows the order of
 * discovery, registration and token requests as well as any request too many. Expiry is played by
 * moving the times in the token store, so no test has to wait for it.
 */
#include "fakeauthserver.h"
#include "mcpoauthauthorizer.h"
#include "mcpoauthclientassertion.h"
#include "mcpoauthmemorystore.h"
#include "rawhttpclient.h"

#include <QTcpServer>
#include <QtTest>

#ifdef PELVA_HAVE_LIBCRYPTO
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

// What the browser does with the authorization URL.
enum class Browser {
    Approve, // follows the fake's redirect to the listener
    ApproveWithIssuer, // the redirect carries the right "iss"
    // The redirect carries an "iss" that names a server other than the one asked.
    WrongIssuer,
    WrongState, // the only callback carries another state
    StrayFirst, // a callback with another state, then the right one
    Deny, // error=access_denied
    // The code is cut out of the callback while its state stays right.
    NoCode,
    Ignore, // the user never comes back
};

using Form = FakeAuthServer::Form;

// Keeps the order and any repeated fields, so comparing the list checks the exact layout of a form
// and not only which names it has.
QStringList names(const Form &form)
{
    QStringList list;
    for (const auto &field : form)
        list << field.first;
    return list;
}

// Expires the held token: as if its life had run out meanwhile.
void expireTokens(McpOAuthStore &store, const QString &resource)
{
    McpOAuthStore::Tokens tokens = store.tokens(resource);
    // Both times move into the past, so the token looks like one that was issued an hour ago and
    // has just run out. The other fields are written back as read, which keeps the refresh token
    // usable.
    tokens.obtainedAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
    tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
    store.setTokens(resource, tokens);
}

QByteArray keyFile(const QString &name)
{
    QFile file(QFINDTESTDATA(u"keys/"_s + name));
    // A missing or unreadable file gives an empty array, which the caller must test for before it
    // uses the key.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Checks a JWT's signature against the public half of `pem`, independently
// of the client's signing code; true when it holds.
bool signatureHolds(const QByteArray &jwt, const QByteArray &pem)
{
#ifdef PELVA_HAVE_LIBCRYPTO
    // A signed JWT has exactly three parts, header, payload and signature, joined by dots.
    const QList<QByteArray> parts = jwt.split('.');
    if (parts.size() != 3)
        return false;
    // The signature covers the encoded text of the first two parts with the dot between them, not
    // the decoded JSON.
    const QByteArray input = parts.at(0) + '.' + parts.at(1);
    QByteArray signature = QByteArray::fromBase64(parts.at(2), QByteArray::Base64UrlEncoding);
    // The BIO reads from the array's own memory without copying it, so pem must stay alive until
    // the BIO is freed. The key read from it is independent of both.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        return false;
    // A JWT carries an EC signature as the two bare numbers r and s, while OpenSSL verifies the
    // DER form. The signature is therefore rebuilt before the check; an RSA signature is used as
    // it is.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        // On P-256 each of the two numbers takes 32 bytes, so any length other than 64 cannot be
        // an ES256 signature. The key has to be released on this early return too.
        if (signature.size() != 64) {
            EVP_PKEY_free(key);
            return false;
        }
        ECDSA_SIG *pair = ECDSA_SIG_new();
        const auto *raw = reinterpret_cast<const unsigned char *>(signature.constData());
        // The pair takes over both big numbers, so freeing the pair below frees them as well.
        ECDSA_SIG_set0(pair, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
        unsigned char *der = nullptr;
        // Given a null pointer, the encoder allocates the output itself. That is why it is
        // released with OPENSSL_free after it has been copied.
        const int length = i2d_ECDSA_SIG(pair, &der);
        signature = QByteArray(reinterpret_cast<const char *>(der), length);
        OPENSSL_free(der);
        ECDSA_SIG_free(pair);
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Both calls report success as exactly 1 and may return negative values for errors, so a plain
    // truth test would accept an error as a valid signature.
    const bool holds = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()))
            == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return holds;
#else
    // Without the crypto library nothing can be verified, so the answer is false.
    // clientCredentials() skips its signing rows in such a build before it gets here.
    Q_UNUSED(jwt)
    Q_UNUSED(pem)
    return false;
#endif
}

QJsonObject jwtPart(const QByteArray &jwt, int index)
{
    // value() gives an empty array for a part that is not there, so a malformed token yields an
    // empty object and the comparisons of its claims fail, with no access out of range.
    return QJsonDocument::fromJson(QByteArray::fromBase64(jwt.split('.').value(index), QByteArray::Base64UrlEncoding)).object();
}

} // namespace

// Lets Browser be used as a column type in the data tables, where values are stored as QVariant.
Q_DECLARE_METATYPE(Browser)

// One authorizer against one fake, with the browser played by the test.
struct Harness {
    // Members are destroyed in reverse order: the spies go first, then the authorizer, and the
    // server last. The server is therefore still there while the authorizer shuts down.
    FakeAuthServer server;
    McpOAuthAuthorizer authorizer;
    QSignalSpy urls{&authorizer, &McpOAuthAuthorizer::authorizationUrl};
    QSignalSpy authorized{&authorizer, &McpOAuthAuthorizer::authorized};
    QSignalSpy failed{&authorizer, &McpOAuthAuthorizer::failed};
    // Read when the authorization URL arrives, so a test sets it before it lets the event loop
    // run.
    Browser browser = Browser::Approve;
    QByteArray callbackAnswer;
    QByteArray strayAnswer;

    Harness()
    {
        QVERIFY(server.listen());
        authorizer.setRequestTimeout(5000);
        // Shorter than the 15 seconds that finished() waits, so a redirect that stays away can
        // show up as a failure with its text and not as an expired wait.
        authorizer.setRedirectTimeout(10000);
        // The timer runs browse() from the event loop, after the code that emitted the signal has
        // returned. With the authorizer as context the call is dropped if the authorizer is gone
        // by then.
        QObject::connect(&authorizer, &McpOAuthAuthorizer::authorizationUrl, &authorizer,
                         [this](const QUrl &url) { QTimer::singleShot(0, &authorizer, [this, url] { browse(url); }); });
    }

    QUrl serverUrl() const { return server.url(u"/mcp"_s); }

    // The usual layout: path-based resource metadata, issuer at the origin.
    void publishStandard(const QString &issuerPath = QString())
    {
        // Both documents use the same issuerPath, so the issuer named by the resource is the one
        // found at the second address. For "/tenant" the path comes after the well-known part:
        // /.well-known/oauth-authorization-server/tenant.
        server.setJson(u"/.well-known/oauth-protected-resource/mcp"_s, server.resourceMetadata(u"/mcp"_s, issuerPath));
        server.setJson(u"/.well-known/oauth-authorization-server"_s + issuerPath, server.serverMetadata(issuerPath));
    }

    void browse(const QUrl &url)
    {
        // The fake checks the authorization request and returns the redirect it would send. The
        // last argument becomes the "iss" of the redirect, and a null string leaves it out.
        QUrl redirect = server.approve(url, browser == Browser::ApproveWithIssuer ? server.origin()
                                                : browser == Browser::WrongIssuer ? u"https://evil.example"_s
                                                                                  : QString());
        // The fully encoded form keeps escaped characters escaped. The codes contain "/", "+" and
        // "=", which would reach the listener changed if they were decoded here.
        QString query = redirect.query(QUrl::FullyEncoded);
        // Puts an x in front of the real value, so state=abc becomes state=xabc: well formed, but
        // not the state of this flow.
        if (browser == Browser::WrongState)
            query.replace(u"state="_s, u"state=x"_s);
        // The whole query is replaced, so no code is left in it. The state comes from the
        // authorization URL, since a refusal with another state would be ignored as not belonging
        // to the flow.
        if (browser == Browser::Deny)
            query = u"error=access_denied&error_description=user+said+no&state="_s
                + FakeAuthServer::formValue(FakeAuthServer::decodeForm(url.query(QUrl::FullyEncoded).toLatin1()), u"state"_s);
        if (browser == Browser::NoCode)
            query.replace(QRegularExpression(u"code=[^&]*&?"_s), QString());
        if (browser == Browser::Ignore || redirect.isEmpty())
            return; // the user gave up, or the provider showed an error page
        // The stray request differs from the right one only in its state and even carries the same
        // code. It is sent and answered first, so the listener must still be open for the second
        // request.
        if (browser == Browser::StrayFirst) {
            QString stray = query;
            stray.replace(u"state="_s, u"state=stale"_s);
            strayAnswer = RawHttpClient::exchange(redirect.port(), "GET " + redirect.path().toUtf8() + '?' + stray.toLatin1()
                                                      + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        callbackAnswer = RawHttpClient::exchange(redirect.port(), "GET " + redirect.path().toUtf8() + '?' + query.toLatin1()
                                                     + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // Waits for the ticket's one answer; true when authorized.
    bool finished(quint64 ticket, QString *failure = nullptr)
    {
        // Looks in both spies for the ticket, so a signal that came before this call counts too,
        // and the answers of other waiting requests do not.
        const auto done = [&] {
            for (const auto &args : std::as_const(authorized))
                if (args.at(0).toULongLong() == ticket)
                    return true;
            for (const auto &args : std::as_const(failed))
                if (args.at(0).toULongLong() == ticket)
                    return true;
            return false;
        };
        // An expired wait also returns false but leaves the failure text untouched. Tests that
        // expect a failure therefore compare the text as well.
        if (!QTest::qWaitFor(done, 15000))
            return false;
        for (const auto &args : std::as_const(failed)) {
            if (args.at(0).toULongLong() == ticket) {
                if (failure)
                    *failure = args.at(1).toString();
                return false;
            }
        }
        return true;
    }

    // Describes a refused request the way a transport would. Status 0 stands for a request that
    // has not been sent yet and needs a token first, while attempt counts the resends that have
    // already been tried.
    quint64 challenge(int status, const QByteArray &header, int attempt = 0)
    {
        McpOAuthAuthorizer::Request request;
        request.serverUrl = serverUrl();
        request.status = status;
        request.wwwAuthenticate = header;
        // Uses the token held right now, so the authorizer sees its current token as the one
        // refused. After expiry this is empty.
        request.sentAuthorization = authorizer.authorization(serverUrl());
        request.attempt = attempt;
        return authorizer.authorize(request);
    }

    Form authorizationQuery(int index = -1) const
    {
        // A negative index picks the latest URL. At least one must have been emitted before this
        // is called.
        const QUrl url = urls.at(index < 0 ? urls.size() - 1 : index).at(0).toUrl();
        return FakeAuthServer::decodeForm(url.query(QUrl::FullyEncoded).toLatin1());
    }

    // The bearer token never goes to metadata, registration or token endpoints.
    bool noBearerSent() const
    {
        for (const FakeHttpServer::Request &request : server.http().requests()) {
            if (request.header("Authorization").startsWith("Bearer"))
                return false;
        }
        return true;
    }
};

class TestOAuthAuthorizer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    // Happy flows
    void discovery_data();
    void discovery();
    void authorizationRequest();
    void tokenEndpointAuthentication_data();
    void tokenEndpointAuthentication();
    void clientMetadataDocument();
    void scopes_data();
    void scopes();
    void oneFlowForWaitingRequests();
    void refreshBeforeUse();
    void refreshOnUnauthorized();
    void refusedRefreshStartsOver();
    void secondBrowserFlow_data();
    void secondBrowserFlow();
    void renewedMeanwhileResendsAtOnce();
    void hostHandlesRedirect();
    void clientCredentials_data();
    void clientCredentials();
    void hostStoreSurvivesRestart();
    // Rainy day flows
    void failures_data();
    void failures();
    void strayCallbackThenTheRightOne();
    void oddExpiry_data();
    void oddExpiry();
    void renewalMarginOfShortLivedTokens_data();
    void issuerNamedWithTrailingSlash();
    void offlineAccess_data();
    void offlineAccess();
    void renewalMarginOfShortLivedTokens();
    void stepUpAndItsLimit();
    void freshTokenRefused();
    void forbiddenWithoutScopeChallenge();
    void cancelEndsWaitingRequests();
    void settingsOutOfRange_data();
    void settingsOutOfRange();
    void destroyedMidFlow();
    void noSecretsInLogs();
};

void TestOAuthAuthorizer::init()
{
    // Runs before each test function and each data row. A warning that does not begin with "OAuth"
    // fails the test, unless the test announced it with ignoreMessage().
    QTest::failOnWarning(QRegularExpression(u"^(?!OAuth).*"_s));
}

void TestOAuthAuthorizer::discovery_data()
{
    // Each row publishes only some of the metadata documents and lists the requests that must
    // follow, in order. Documents not published are part of the expectation, since the authorizer
    // has to ask for them before it moves on to the next place.
    QTest::addColumn<QString>("issuerPath");
    QTest::addColumn<QStringList>("documents"); // "prm:<path>" or "as:<path>"
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QStringList>("expected");

    const QString prm = u"GET /.well-known/oauth-protected-resource/mcp"_s;
    const QString prmRoot = u"GET /.well-known/oauth-protected-resource"_s;
    const QStringList flow{u"POST /register"_s, u"POST /token"_s};

    QTest::newRow("path-based resource metadata")
        << QString() << QStringList{u"prm:/.well-known/oauth-protected-resource/mcp"_s, u"as:/.well-known/oauth-authorization-server"_s}
        << QByteArray("Bearer") << QStringList{prm, u"GET /.well-known/oauth-authorization-server"_s} + flow;
    // A resource_metadata address in the challenge is used directly, so neither of the well-known
    // resource locations is asked. %ORIGIN% is filled in later, because the fake's port is known
    // only once it listens.
    QTest::newRow("challenge names the metadata")
        << QString() << QStringList{u"prm:/meta/prm"_s, u"as:/.well-known/oauth-authorization-server"_s}
        << QByteArray("Bearer realm=\"mcp\", resource_metadata=\"%ORIGIN%/meta/prm\"")
        << QStringList{u"GET /meta/prm"_s, u"GET /.well-known/oauth-authorization-server"_s} + flow;
    // Without a hint the location with the server's path is tried first and the root second. The
    // root document still describes /mcp.
    QTest::newRow("root resource metadata")
        << QString() << QStringList{u"prm:/.well-known/oauth-protected-resource"_s, u"as:/.well-known/oauth-authorization-server"_s}
        << QByteArray() << QStringList{prm, prmRoot, u"GET /.well-known/oauth-authorization-server"_s} + flow;
    QTest::newRow("issuer path inserted")
        << u"/tenant"_s << QStringList{u"prm:/.well-known/oauth-protected-resource/mcp"_s, u"as:/.well-known/oauth-authorization-server/tenant"_s}
        << QByteArray() << QStringList{prm, u"GET /.well-known/oauth-authorization-server/tenant"_s} + flow;
    QTest::newRow("issuer path, openid inserted")
        << u"/tenant"_s << QStringList{u"prm:/.well-known/oauth-protected-resource/mcp"_s, u"as:/.well-known/openid-configuration/tenant"_s}
        << QByteArray()
        << QStringList{prm, u"GET /.well-known/oauth-authorization-server/tenant"_s, u"GET /.well-known/openid-configuration/tenant"_s} + flow;
    // The last of three places for an issuer with a path. Both forms with the path inserted are
    // tried first, then the OpenID form with the well-known part appended to the issuer.
    QTest::newRow("issuer path, openid appended")
        << u"/tenant"_s << QStringList{u"prm:/.well-known/oauth-protected-resource/mcp"_s, u"as:/tenant/.well-known/openid-configuration"_s}
        << QByteArray()
        << QStringList{prm, u"GET /.well-known/oauth-authorization-server/tenant"_s, u"GET /.well-known/openid-configuration/tenant"_s,
                       u"GET /tenant/.well-known/openid-configuration"_s} + flow;
    QTest::newRow("openid at the root")
        << QString() << QStringList{u"prm:/.well-known/oauth-protected-resource/mcp"_s, u"as:/.well-known/openid-configuration"_s}
        << QByteArray()
        << QStringList{prm, u"GET /.well-known/oauth-authorization-server"_s, u"GET /.well-known/openid-configuration"_s} + flow;
    // No resource metadata names an issuer here, so there is nothing to hold the document at the
    // origin against, and it is accepted although it names /elsewhere.
    QTest::newRow("older server: metadata at the origin, issuer not checked")
        << u"/elsewhere"_s << QStringList{u"as:/.well-known/oauth-authorization-server"_s}
        << QByteArray() << QStringList{prm, prmRoot, u"GET /.well-known/oauth-authorization-server"_s} + flow;
    // With no metadata at all the login still goes through, on /authorize, /token and /register at
    // the server's origin.
    QTest::newRow("older server: default endpoints")
        << QString() << QStringList{} << QByteArray()
        << QStringList{prm, prmRoot, u"GET /.well-known/oauth-authorization-server"_s} + flow;
}

void TestOAuthAuthorizer::discovery()
{
    QFETCH(QString, issuerPath);
    QFETCH(QStringList, documents);
    QFETCH(QByteArray, challenge);
    QFETCH(QStringList, expected);

    Harness h;
    for (const QString &document : std::as_const(documents)) {
        // Takes everything after the first colon, so the path stays whole whatever else it
        // contains.
        const QString path = document.section(u':', 1);
        if (document.startsWith(u"prm:"_s))
            h.server.setJson(path, h.server.resourceMetadata(u"/mcp"_s, issuerPath));
        else
            h.server.setJson(path, h.server.serverMetadata(issuerPath));
    }
    challenge.replace("%ORIGIN%", h.server.origin().toUtf8());

    const quint64 ticket = h.challenge(401, challenge);
    QVERIFY(h.authorized.isEmpty()); // never before authorize() returns
    QVERIFY(h.finished(ticket));
    // The exact comparison also rules out repeated and additional requests. The visit to
    // /authorize is missing from the list because the harness answers it by a direct call to the
    // fake.
    QCOMPARE(h.server.log(), expected);
    QCOMPARE(h.urls.size(), 1);
    QCOMPARE(h.urls.at(0).at(0).toUrl().path(), u"/authorize"_s);
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
    QVERIFY(h.callbackAnswer.startsWith("HTTP/1.1 200 OK"));
    QVERIFY(h.noBearerSent());
    QCOMPARE(h.authorized.size(), 1);
    QCOMPARE(h.failed.size(), 0);
}

void TestOAuthAuthorizer::authorizationRequest()
{
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer scope=\"read\"")));

    // Registration asks for a public client with both grants and our redirect.
    const QJsonObject registration = h.server.http().requests("POST").at(0).json();
    const Form query = h.authorizationQuery();
    QCOMPARE(registration.value(u"grant_types"_s).toArray(), (QJsonArray{u"authorization_code"_s, u"refresh_token"_s}));
    QCOMPARE(registration.value(u"token_endpoint_auth_method"_s).toString(), u"none"_s);
    // The registered redirect must equal the one in the authorization request, port included. The
    // listener's port has to be known before the client registers.
    QCOMPARE(registration.value(u"redirect_uris"_s).toArray(), QJsonArray{FakeAuthServer::formValue(query, u"redirect_uri"_s)});

    // The order of the fields is compared as well. The scope comes last and is there only because
    // the challenge named one.
    QCOMPARE(names(query), (QStringList{u"response_type"_s, u"client_id"_s, u"redirect_uri"_s, u"state"_s, u"code_challenge"_s,
                                        u"code_challenge_method"_s, u"resource"_s, u"scope"_s}));
    QCOMPARE(FakeAuthServer::formValue(query, u"response_type"_s), u"code"_s);
    QCOMPARE(FakeAuthServer::formValue(query, u"code_challenge_method"_s), u"S256"_s);
    QCOMPARE(FakeAuthServer::formValue(query, u"resource"_s), h.serverUrl().toString());
    QCOMPARE(FakeAuthServer::formValue(query, u"scope"_s), u"read"_s);
    const QUrl redirect(FakeAuthServer::formValue(query, u"redirect_uri"_s));
    // The listener is addressed by the loopback number and not by the name localhost, so the
    // redirect does not depend on name lookup.
    QCOMPARE(redirect.host(), u"127.0.0.1"_s);
    QCOMPARE(redirect.path(), u"/callback"_s);
    // 128 bits of state, 256 of verifier, base64url.
    const QString state = FakeAuthServer::formValue(query, u"state"_s);
    // Base64url carries six bits in a character, so 16 bytes take 22 characters without padding.
    // The same sum gives 43 characters for the 32 bytes of the verifier below.
    QCOMPARE(state.size(), 22);
    QVERIFY(QRegularExpression(u"^[A-Za-z0-9_-]+$"_s).match(state).hasMatch());

    // The code (with "/", "+" and "=" in it) and the verifier reach the token
    // endpoint intact: the fake checks S256(verifier) against the challenge.
    const Form token = h.server.tokenRequests().at(0);
    QCOMPARE(names(token), (QStringList{u"grant_type"_s, u"code"_s, u"redirect_uri"_s, u"code_verifier"_s, u"resource"_s, u"client_id"_s}));
    QVERIFY(FakeAuthServer::formValue(token, u"code"_s).startsWith(u"c/+="_s));
    QCOMPARE(FakeAuthServer::formValue(token, u"code_verifier"_s).size(), 43);
    QCOMPARE(FakeAuthServer::formValue(token, u"resource"_s), h.serverUrl().toString());

    // The listener is gone after its one redirect.
    RawHttpClient again;
    QVERIFY(!again.connectTo(quint16(redirect.port()), QHostAddress(QHostAddress::LocalHost), 2000));

    // A second flow draws a new state and verifier.
    h.authorizer.store()->removeTokens(h.serverUrl().toString());
    // With the tokens removed there is nothing to refresh, so this challenge has to go through the
    // browser again.
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    QVERIFY(FakeAuthServer::formValue(h.authorizationQuery(), u"state"_s) != state);
    QVERIFY(FakeAuthServer::formValue(h.authorizationQuery(), u"code_challenge"_s)
            != FakeAuthServer::formValue(query, u"code_challenge"_s));
    // The registration was kept: no second POST /register.
    QCOMPARE(h.server.log().count(u"POST /register"_s), 1);
}

void TestOAuthAuthorizer::tokenEndpointAuthentication_data()
{
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("method"); // of the pre-registered client; empty: chosen from metadata
    QTest::addColumn<QStringList>("supported");
    QTest::addColumn<QByteArray>("basic"); // expected Authorization header
    QTest::addColumn<QStringList>("clientFields"); // expected client fields in the form

    QTest::newRow("none") << u"public-1"_s << QString() << u"none"_s << QStringList() << QByteArray()
                          << QStringList{u"client_id=public-1"_s};
    // The space, "+" and "/" in the values catch a form that is encoded wrongly: an unescaped "+"
    // would arrive as a space.
    QTest::newRow("client_secret_post, + and / kept")
        << u"id one"_s << u"s+e/c r=t"_s << u"client_secret_post"_s << QStringList() << QByteArray()
        << QStringList{u"client_id=id one"_s, u"client_secret=s+e/c r=t"_s};
    // The id and the secret are form-encoded before they are joined, so the colon inside the id
    // becomes %3A and cannot be taken for the separator. The space turns into "+", a real "+" into
    // %2B, and the accented letter into its two UTF-8 bytes.
    QTest::newRow("client_secret_basic, id and secret form-encoded")
        << u"id:1"_s << u"s+e/c r\u00e9t"_s << u"client_secret_basic"_s << QStringList()
        << QByteArray("Basic " + QByteArray("id%3A1:s%2Be%2Fc+r%C3%A9t").toBase64()) << QStringList();
    QTest::newRow("method from metadata: post only")
        << u"id"_s << u"pw"_s << QString() << QStringList{u"client_secret_post"_s} << QByteArray()
        << QStringList{u"client_id=id"_s, u"client_secret=pw"_s};
    // When the metadata lists no methods, client_secret_basic applies, which is the default that
    // the metadata standard sets.
    QTest::newRow("method from metadata: default basic")
        << u"id"_s << u"pw"_s << QString() << QStringList() << QByteArray("Basic " + QByteArray("id:pw").toBase64())
        << QStringList();
}

void TestOAuthAuthorizer::tokenEndpointAuthentication()
{
    QFETCH(QString, clientId);
    QFETCH(QString, secret);
    QFETCH(QString, method);
    QFETCH(QStringList, supported);
    QFETCH(QByteArray, basic);
    QFETCH(QStringList, clientFields);

    Harness h;
    h.publishStandard();
    QJsonObject metadata = h.server.serverMetadata(QString());
    // With no registration endpoint, the configured client is the only identity the authorizer can
    // use, and each POST in the log is a token request.
    metadata.remove(u"registration_endpoint"_s);
    if (!supported.isEmpty())
        metadata.insert(u"token_endpoint_auth_methods_supported"_s, QJsonArray::fromStringList(supported));
    h.server.setJson(u"/.well-known/oauth-authorization-server"_s, metadata);
    h.server.addClient(clientId, secret);
    h.authorizer.setClientCredentials({clientId, secret, method, {}});

    McpOAuthMemoryStore store;
    h.authorizer.setStore(&store);
    QString failure;
    QVERIFY2(h.finished(h.challenge(401, "Bearer"), &failure), qPrintable(failure));
    // Renewed at once, to see the refresh authenticate too.
    expireTokens(store, h.serverUrl().toString());
    // The held token has expired and status 0 reports no refusal, so this leads to a refresh.
    QVERIFY2(h.finished(h.challenge(0, QByteArray()), &failure), qPrintable(failure));
    QCOMPARE(FakeAuthServer::formValue(h.authorizationQuery(), u"client_id"_s), clientId);
    const QList<FakeHttpServer::Request> posts = h.server.http().requests("POST");
    // One exchanges the code and the other refreshes. The loop holds both to the same client
    // authentication.
    QCOMPARE(posts.size(), 2);
    for (const FakeHttpServer::Request &token : posts) {
        QCOMPARE(token.header("Authorization"), basic);
        QCOMPARE(token.header("Content-Type"), "application/x-www-form-urlencoded"_ba);
        QStringList fields;
        // Only the fields that identify the client are collected. With the basic method none may
        // be left in the form, so the list must be empty.
        for (const auto &field : FakeAuthServer::decodeForm(token.body)) {
            if (field.first.startsWith(u"client_"_s))
                fields << field.first + u'=' + field.second;
        }
        QCOMPARE(fields, clientFields);
    }
}

void TestOAuthAuthorizer::clientMetadataDocument()
{
    Harness h;
    h.publishStandard();
    QJsonObject metadata = h.server.serverMetadata(QString());
    // The document's URL is used as the client id only when the server announces this support, and
    // the fake must know the URL as a client. The second half of the test leaves the flag out.
    metadata.insert(u"client_id_metadata_document_supported"_s, true);
    h.server.setJson(u"/.well-known/oauth-authorization-server"_s, metadata);
    const QString document = u"https://app.example/client.json"_s;
    h.server.addClient(document, QString());
    h.authorizer.setClientMetadataUrl(QUrl(document));

    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    QVERIFY(!h.server.log().contains(u"POST /register"_s));
    QCOMPARE(FakeAuthServer::formValue(h.authorizationQuery(), u"client_id"_s), document);

    // Without server support the document is not used: registration it is.
    Harness plain;
    plain.publishStandard();
    plain.authorizer.setClientMetadataUrl(QUrl(document));
    QVERIFY(plain.finished(plain.challenge(401, "Bearer")));
    QVERIFY(plain.server.log().contains(u"POST /register"_s));
}

void TestOAuthAuthorizer::scopes_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QStringList>("resourceScopes");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("expected"); // null: no scope parameter

    // The rows go down the order of precedence: the challenge wins over the resource metadata, and
    // that wins over the settings. In each row the sources further down are filled too, where
    // there are any, so a wrong choice would show.
    QTest::newRow("from the challenge") << QByteArray("Bearer scope=\"a b\"") << QStringList{u"x"_s} << QStringList{u"y"_s} << u"a b"_s;
    QTest::newRow("from the resource metadata") << QByteArray("Bearer") << QStringList{u"x"_s, u"z"_s} << QStringList{u"y"_s} << u"x z"_s;
    QTest::newRow("from the settings") << QByteArray("Bearer") << QStringList() << QStringList{u"y"_s} << u"y"_s;
    QTest::newRow("none") << QByteArray("Bearer") << QStringList() << QStringList() << QString();
}

void TestOAuthAuthorizer::scopes()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QStringList, resourceScopes);
    QFETCH(QStringList, settings);
    QFETCH(QString, expected);

    Harness h;
    h.publishStandard();
    QJsonObject resource = h.server.resourceMetadata(u"/mcp"_s, QString());
    if (!resourceScopes.isEmpty())
        resource.insert(u"scopes_supported"_s, QJsonArray::fromStringList(resourceScopes));
    h.server.setJson(u"/.well-known/oauth-protected-resource/mcp"_s, resource);
    h.authorizer.setScopes(settings);

    QVERIFY(h.finished(h.challenge(401, challenge)));
    const Form query = h.authorizationQuery();
    // A null expectation means that the parameter is missing altogether, which differs from
    // sending an empty scope.
    QCOMPARE(names(query).contains(u"scope"_s), !expected.isNull());
    QCOMPARE(FakeAuthServer::formValue(query, u"scope"_s), expected);
}

void TestOAuthAuthorizer::oneFlowForWaitingRequests()
{
    Harness h;
    h.publishStandard();
    // All three are raised before the event loop runs again, so the later two find a flow under
    // way. The third reports no refusal at all and must still wait for the same token.
    const quint64 first = h.challenge(401, "Bearer");
    const quint64 second = h.challenge(401, "Bearer");
    const quint64 third = h.challenge(0, QByteArray());
    QVERIFY(first != second && second != third);
    QVERIFY(h.finished(first) && h.finished(second) && h.finished(third));
    QCOMPARE(h.urls.size(), 1);
    // One code exchange serves the three tickets, and each of them gets its own signal, as the
    // count below shows.
    QCOMPARE(h.server.log().count(u"POST /token"_s), 1);
    QTest::qWait(50); // nothing more may follow
    QCOMPARE(h.authorized.size(), 3);
    QCOMPARE(h.failed.size(), 0);
}

void TestOAuthAuthorizer::refreshBeforeUse()
{
    // Created before the harness and therefore destroyed after it, so the store outlives the
    // authorizer that uses it.
    McpOAuthMemoryStore store;
    Harness h;
    h.publishStandard();
    h.authorizer.setStore(&store);
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    QVERIFY(!h.authorizer.authorization(h.serverUrl()).isEmpty());
    expireTokens(store, h.serverUrl().toString());
    // An expired token is withheld, so that it is not sent only to be refused. needsRefresh()
    // tells the caller to ask for a new one first.
    QVERIFY(h.authorizer.authorization(h.serverUrl()).isEmpty());
    QVERIFY(h.authorizer.needsRefresh(h.serverUrl()));
    const QStringList before = h.server.log();

    // Set before the refresh, so that the new token is issued with an hour to live and
    // needsRefresh() turns false below.
    h.server.expiresIn = 3600;
    QVERIFY(h.finished(h.challenge(0, QByteArray())));
    // A single token request: the endpoint and the client are remembered from the first login, so
    // neither discovery nor registration runs again.
    QCOMPARE(h.server.log().mid(before.size()), QStringList{u"POST /token"_s});
    const Form refresh = h.server.tokenRequests().last();
    QCOMPARE(names(refresh), (QStringList{u"grant_type"_s, u"refresh_token"_s, u"resource"_s, u"client_id"_s}));
    QCOMPARE(FakeAuthServer::formValue(refresh, u"grant_type"_s), u"refresh_token"_s);
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
    QVERIFY(!h.authorizer.needsRefresh(h.serverUrl()));
    QCOMPARE(h.urls.size(), 1);
}

void TestOAuthAuthorizer::refreshOnUnauthorized()
{
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    const QByteArray old = h.authorizer.authorization(h.serverUrl());
    const int logged = h.server.log().size();

    // The server no longer takes the token: refresh, no browser.
    QVERIFY(h.finished(h.challenge(401, "Bearer error=\"invalid_token\"")));
    QCOMPARE(h.server.log().mid(logged), QStringList{u"POST /token"_s});
    // challenge() reported the held token as the refused one, so it must have been replaced and
    // not offered again.
    QVERIFY(h.authorizer.authorization(h.serverUrl()) != old);
    QCOMPARE(h.urls.size(), 1);
}

void TestOAuthAuthorizer::refusedRefreshStartsOver()
{
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    // Queued answers are used up before the fake makes its own. This one meets the refresh, and
    // the code exchange that follows gets a normal token.
    h.server.tokenAnswers << FakeHttpServer::Answer::json(400, R"({"error":"invalid_grant"})");
    const int logged = h.server.log().size();

    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    // After the refused refresh the authorizer starts over with discovery and a new code. There is
    // no POST /register among the requests, since the client's registration is still good.
    QCOMPARE(h.server.log().mid(logged),
             (QStringList{u"POST /token"_s, u"GET /.well-known/oauth-protected-resource/mcp"_s,
                          u"GET /.well-known/oauth-authorization-server"_s, u"POST /token"_s}));
    QCOMPARE(h.urls.size(), 2);
}

void TestOAuthAuthorizer::secondBrowserFlow_data()
{
    QTest::addColumn<bool>("portTaken");
    QTest::newRow("registered port free: same client, same redirect URI") << false;
    QTest::newRow("registered port taken: a new registration") << true;
}

// The fake holds a registered client to its exact redirect URI, as strict
// providers do: a later browser flow must come back to the same one.
void TestOAuthAuthorizer::secondBrowserFlow()
{
    QFETCH(bool, portTaken);
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    const QList<FakeHttpServer::Request> registrations = h.server.http().requests("POST");
    QCOMPARE(registrations.size(), 2); // register, token
    QCOMPARE(registrations.at(0).json().value(u"application_type"_s).toString(), u"native"_s);
    const QString firstRedirect = FakeAuthServer::formValue(h.authorizationQuery(0), u"redirect_uri"_s);
    // The redirect URI is kept with the registration, under the issuer's name, so that a later
    // flow knows which port it has to listen on again.
    QCOMPARE(h.authorizer.store()->registration(h.server.origin()).redirectUri, firstRedirect);

    // Occupies the registered port, so the authorizer cannot listen there. A redirect to any other
    // port would not match the registration, which forces it to register anew.
    QTcpServer squatter;
    if (portTaken)
        QVERIFY(squatter.listen(QHostAddress::LocalHost, QUrl(firstRedirect).port()));
    // The refresh token was revoked: only the browser can help.
    h.server.tokenAnswers << FakeHttpServer::Answer::json(400, R"({"error":"invalid_grant"})");
    const int logged = h.server.log().size();
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    QCOMPARE(h.urls.size(), 2);
    // The fake counts redirects that do not match the registered one. Zero shows that the
    // authorizer did not simply try another port with the old client.
    QCOMPARE(h.server.refusedRedirects, 0);
    const QString secondRedirect = FakeAuthServer::formValue(h.authorizationQuery(1), u"redirect_uri"_s);
    const QString secondClient = FakeAuthServer::formValue(h.authorizationQuery(1), u"client_id"_s);
    // In this and the next two checks portTaken decides the outcome: port free means the same
    // client and redirect with no registration, port taken means that all three change.
    QCOMPARE(h.server.log().mid(logged).contains(u"POST /register"_s), portTaken);
    QCOMPARE(secondRedirect == firstRedirect, !portTaken);
    QCOMPARE(secondClient == FakeAuthServer::formValue(h.authorizationQuery(0), u"client_id"_s), !portTaken);
    QCOMPARE(h.authorizer.store()->registration(h.server.origin()).redirectUri, secondRedirect);
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
}

void TestOAuthAuthorizer::clientCredentials_data()
{
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QString>("expected"); // basic, post, ES256, RS256, or the start of the failure
    QTest::newRow("secret, basic listed") << QStringList{u"client_secret_basic"_s} << u"s3cret"_s << QString() << u"basic"_s;
    QTest::newRow("secret, only post listed") << QStringList{u"client_secret_post"_s} << u"s3cret"_s << QString() << u"post"_s;
    QTest::newRow("EC P-256 key") << QStringList{u"private_key_jwt"_s} << QString() << u"es256.pem"_s << u"ES256"_s;
    QTest::newRow("RSA key") << QStringList{u"private_key_jwt"_s} << QString() << u"rs256.pem"_s << u"RS256"_s;
    // ES256 is defined for P-256 alone, so a key on another curve must be turned down before
    // anything is sent.
    QTest::newRow("EC key on another curve") << QStringList{u"private_key_jwt"_s} << QString() << u"p384.pem"_s
                                             << u"The client assertion cannot be made"_s;
    QTest::newRow("neither secret nor key") << QStringList{u"client_secret_basic"_s} << QString() << QString()
                                            << u"Client credentials need"_s;
}

// A service without a browser: discovery, then one token request for the
// client itself; no registration, no authorization URL.
void TestOAuthAuthorizer::clientCredentials()
{
    QFETCH(QStringList, methods);
    QFETCH(QString, secret);
    QFETCH(QString, keyName);
    QFETCH(QString, expected);
    // True for ES256 and RS256. The words basic and post and the two failure texts do not end in
    // 256.
    const bool signs = expected.endsWith(u"256"_s);
    if (signs && !McpOAuthClientAssertion::isSupported())
        QSKIP("built without the crypto library");
    Harness h;
    h.publishStandard();
    QJsonObject metadata = h.server.serverMetadata(QString());
    metadata.insert(u"grant_types_supported"_s, QJsonArray{u"client_credentials"_s});
    metadata.insert(u"token_endpoint_auth_methods_supported"_s, QJsonArray::fromStringList(methods));
    h.server.setJson(u"/.well-known/oauth-authorization-server"_s, metadata);
    h.server.addClient(u"service"_s, secret);
    h.authorizer.setGrant(McpOAuthAuthorizer::Grant::ClientCredentials);
    // The method is left empty, so the authorizer has to choose it from the list in the metadata.
    h.authorizer.setClientCredentials({u"service"_s, secret, QString(), QString()});
    const QByteArray key = keyName.isEmpty() ? QByteArray() : keyFile(keyName);
    if (!keyName.isEmpty()) {
        QVERIFY(!key.isEmpty());
        h.authorizer.setClientAssertionKey(key);
    }

    QString failure;
    const bool done = h.finished(h.challenge(401, "Bearer"), &failure);
    // Checked before the outcome, since neither a success nor a failure of this grant may open a
    // browser or register a client.
    QCOMPARE(h.urls.size(), 0);
    QVERIFY(!h.server.log().contains(u"POST /register"_s));
    if (expected == u"basic"_s || expected == u"post"_s || signs) {
        QVERIFY2(done, qPrintable(failure));
        QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
    } else {
        QVERIFY(!done);
        QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        // Unusable credentials are noticed on the client's side, so the token endpoint is not
        // asked even once.
        QCOMPARE(h.server.tokenRequests().size(), 0);
        return;
    }
    QCOMPARE(h.server.tokenRequests().size(), 1);
    const Form form = h.server.tokenRequests().at(0);
    QCOMPARE(FakeAuthServer::formValue(form, u"grant_type"_s), u"client_credentials"_s);
    QCOMPARE(FakeAuthServer::formValue(form, u"resource"_s), h.serverUrl().toString());
    // The first POST is the token request, because no registration comes before it.
    const QByteArray authorizationHeader = h.server.http().requests("POST").at(0).header("Authorization");
    QCOMPARE(authorizationHeader.startsWith("Basic "), expected == u"basic"_s);
    // A secret belongs in the form with the post method alone. For the other methods the field is
    // missing and reads as an empty string.
    QCOMPARE(FakeAuthServer::formValue(form, u"client_secret"_s), expected == u"post"_s ? secret : QString());
    const QByteArray assertion = FakeAuthServer::formValue(form, u"client_assertion"_s).toLatin1();
    QCOMPARE(assertion.isEmpty(), !signs);
    if (signs) {
        QCOMPARE(FakeAuthServer::formValue(form, u"client_assertion_type"_s),
                 u"urn:ietf:params:oauth:client-assertion-type:jwt-bearer"_s);
        QCOMPARE(jwtPart(assertion, 0).value(u"alg"_s).toString(), expected);
        const QJsonObject claims = jwtPart(assertion, 1);
        // The client makes the statement about itself, so issuer and subject are both its id. The
        // audience is the authorization server that is to accept it.
        QCOMPARE(claims.value(u"iss"_s).toString(), u"service"_s);
        QCOMPARE(claims.value(u"sub"_s).toString(), u"service"_s);
        QCOMPARE(claims.value(u"aud"_s).toString(), h.server.origin());
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(claims.value(u"exp"_s).toInteger() > now);
        QVERIFY(claims.value(u"iat"_s).toInteger() <= now);
        QVERIFY(!claims.value(u"jti"_s).toString().isEmpty());
        QVERIFY(signatureHolds(assertion, key));
        QByteArray tampered = assertion;
        // Changes the second character of the payload to a different one whatever it was: an A
        // becomes B, anything else A. This shows that the check above can fail and does not accept
        // just any signature.
        tampered[tampered.indexOf('.') + 2] = tampered.at(tampered.indexOf('.') + 2) == 'A' ? 'B' : 'A';
        QVERIFY(!signatureHolds(tampered, key));
        QVERIFY(!h.server.secrets().contains(QString::fromLatin1(key)));
    }

    // Expired: no refresh token, so the same grant again, still no browser.
    expireTokens(*h.authorizer.store(), h.serverUrl().toString());
    const int logged = h.server.tokenRequests().size();
    // Status and header stay at their defaults, so this asks for a token ahead of a request and
    // does not report a refusal.
    McpOAuthAuthorizer::Request renew;
    renew.serverUrl = h.serverUrl();
    QVERIFY(h.finished(h.authorizer.authorize(renew)));
    QCOMPARE(h.server.tokenRequests().size(), logged + 1);
    QCOMPARE(FakeAuthServer::formValue(h.server.tokenRequests().last(), u"grant_type"_s), u"client_credentials"_s);
    QCOMPARE(h.urls.size(), 0);
}

void TestOAuthAuthorizer::renewedMeanwhileResendsAtOnce()
{
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    const int logged = h.server.log().size();

    McpOAuthAuthorizer::Request request;
    request.serverUrl = h.serverUrl();
    request.status = 401;
    // Not the token held now: the request was sent before a renewal and refused after it. The
    // authorizer should answer with the token it has, so no new request may reach the log.
    request.sentAuthorization = "Bearer older";
    QVERIFY(h.finished(h.authorizer.authorize(request)));
    QCOMPARE(h.server.log().size(), logged);
}

void TestOAuthAuthorizer::hostHandlesRedirect()
{
    Harness h;
    h.publishStandard();
    h.browser = Browser::Ignore;
    // Setting a redirect URI hands the callback to the host. The harness ignores the URL here, so
    // the flow can finish only through handleRedirect() below.
    h.authorizer.setRedirectUri(QUrl(u"http://127.0.0.1:1/app-callback"_s));
    const quint64 ticket = h.challenge(401, "Bearer");
    QTRY_COMPARE_WITH_TIMEOUT(h.urls.size(), 1, 10000);
    QCOMPARE(FakeAuthServer::formValue(h.authorizationQuery(), u"redirect_uri"_s), u"http://127.0.0.1:1/app-callback"_s);

    // The host passes the redirect back itself; no listener is involved.
    const QUrl redirect = h.server.approve(h.urls.at(0).at(0).toUrl());
    h.authorizer.handleRedirect(redirect);
    QVERIFY(h.finished(ticket));
}

void TestOAuthAuthorizer::hostStoreSurvivesRestart()
{
    McpOAuthMemoryStore store;
    Harness h;
    h.publishStandard();
    h.authorizer.setStore(&store);
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    expireTokens(store, h.serverUrl().toString());
    const McpOAuthStore::Tokens tokens = store.tokens(h.serverUrl().toString());
    // A refresh needs more than the token itself. The issuer, the token endpoint and the
    // registration must be in the store, or a new authorizer would have to repeat the discovery.
    QCOMPARE(tokens.accessToken, h.server.lastAccessToken().toUtf8());
    QCOMPARE(tokens.issuer, h.server.origin());
    QCOMPARE(tokens.tokenEndpoint, h.server.origin() + u"/token"_s);
    QVERIFY(store.registration(h.server.origin()).isValid());

    // A new authorizer on the same store refreshes without discovery or browser.
    McpOAuthAuthorizer restarted;
    restarted.setStore(&store);
    QSignalSpy authorized(&restarted, &McpOAuthAuthorizer::authorized);
    QSignalSpy urls(&restarted, &McpOAuthAuthorizer::authorizationUrl);
    QVERIFY(restarted.needsRefresh(h.serverUrl()));
    const int logged = h.server.log().size();
    h.server.expiresIn = 3600;
    McpOAuthAuthorizer::Request request;
    request.serverUrl = h.serverUrl();
    const quint64 ticket = restarted.authorize(request);
    // The signal does not come before authorize() has returned, so starting to wait here cannot
    // miss it.
    QVERIFY(authorized.wait(10000));
    QCOMPARE(authorized.at(0).at(0).toULongLong(), ticket);
    QCOMPARE(h.server.log().mid(logged), QStringList{u"POST /token"_s});
    QCOMPARE(restarted.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
    QCOMPARE(urls.size(), 0);
}

void TestOAuthAuthorizer::cancelEndsWaitingRequests()
{
    Harness h;
    h.publishStandard();
    h.browser = Browser::Ignore;
    const quint64 first = h.challenge(401, "Bearer");
    const quint64 second = h.challenge(401, "Bearer");
    // Waits until the flow stands at the browser, which means that the listener is open when the
    // flow is cancelled.
    QTRY_COMPARE_WITH_TIMEOUT(h.urls.size(), 1, 10000);
    // An announced message must also arrive, or the test fails. This makes the warning part of
    // what is checked.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^OAuth authorization failed"_s));
    h.authorizer.cancel();
    QString failure;
    QVERIFY(!h.finished(first, &failure));
    QCOMPARE(failure, u"The authorization was cancelled."_s);
    QVERIFY(!h.finished(second));
    // Both tickets belonged to the one flow, and each gets its own failure signal.
    QCOMPARE(h.failed.size(), 2);

    // The listener went with the flow.
    const QUrl redirect(FakeAuthServer::formValue(h.authorizationQuery(), u"redirect_uri"_s));
    RawHttpClient late;
    QVERIFY(!late.connectTo(quint16(redirect.port()), QHostAddress(QHostAddress::LocalHost), 2000));
}

void TestOAuthAuthorizer::settingsOutOfRange_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("value");
    for (const char *setting : {"requestTimeout", "redirectTimeout", "maximumResponseSize", "maximumAttempts"}) {
        // The name of the setting is part of the row's name and is also the text by which the test
        // picks the setter and getter.
        QTest::addRow("%s 0", setting) << QString::fromLatin1(setting) << 0;
        QTest::addRow("%s -1", setting) << QString::fromLatin1(setting) << -1;
    }
}

// A zero or negative limit is refused with a warning, and the flow still runs
// with the value held before (a 0 once ended every request at once).
void TestOAuthAuthorizer::settingsOutOfRange()
{
    QFETCH(QString, setting);
    QFETCH(int, value);
    Harness h;
    h.publishStandard();
    // The explicit return type brings the four getters, whose own types may differ, to one type
    // that can be compared.
    const auto current = [&]() -> qint64 {
        if (setting == u"requestTimeout"_s)
            return h.authorizer.requestTimeout();
        if (setting == u"redirectTimeout"_s)
            return h.authorizer.redirectTimeout();
        if (setting == u"maximumResponseSize"_s)
            return h.authorizer.maximumResponseSize();
        return h.authorizer.maximumAttempts();
    };
    const qint64 before = current();
    // The whole text is compared. This warning does not start with "OAuth", so without the
    // announcement init() would turn it into a failure.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Setting ignored, out of range: %1 %2"_s.arg(setting).arg(value)));
    if (setting == u"requestTimeout"_s)
        h.authorizer.setRequestTimeout(value);
    else if (setting == u"redirectTimeout"_s)
        h.authorizer.setRedirectTimeout(value);
    else if (setting == u"maximumResponseSize"_s)
        h.authorizer.setMaximumResponseSize(value);
    else
        h.authorizer.setMaximumAttempts(value);
    QCOMPARE(current(), before);

    QString failure;
    QVERIFY2(h.finished(h.challenge(401, "Bearer"), &failure), qPrintable(failure));
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
}

void TestOAuthAuthorizer::destroyedMidFlow()
{
    FakeAuthServer server;
    QVERIFY(server.listen());
    server.setJson(u"/.well-known/oauth-protected-resource/mcp"_s, server.resourceMetadata(u"/mcp"_s, QString()));
    // The metadata request stays unanswered while the authorizer goes away.
    server.http().setHandler("GET", [](FakeHttpServer::Exchange *) {});
    // Lives outside the block below, so the handlers can still count while the authorizer is being
    // destroyed.
    int answers = 0;
    {
        McpOAuthAuthorizer authorizer;
        connect(&authorizer, &McpOAuthAuthorizer::authorized, this, [&answers] { ++answers; });
        connect(&authorizer, &McpOAuthAuthorizer::failed, this, [&answers] { ++answers; });
        McpOAuthAuthorizer::Request request;
        request.serverUrl = server.url(u"/mcp"_s);
        request.status = 401;
        authorizer.authorize(request);
        // The request must really be on its way before the block ends, or the test would destroy
        // an idle authorizer.
        QTRY_COMPARE_WITH_TIMEOUT(server.http().count("GET"), 1, 10000);
    }
    // Gives a late signal or timer the chance to run, so that the count of zero means something.
    QTest::qWait(50);
    QCOMPARE(answers, 0);
}

void TestOAuthAuthorizer::failures_data()
{
    // The fault column names one change made to the documents or answers, and the browser column
    // decides how the callback goes. The log column shows how far the flow may get before it
    // stops.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Browser>("browser");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<bool>("browserOpened");

    const QString prm = u"GET /.well-known/oauth-protected-resource/mcp"_s;
    const QString as = u"GET /.well-known/oauth-authorization-server"_s;
    // The full course of a login. Faults in the browser step cut it to the first three, because no
    // token request may follow a callback that was not accepted.
    const QStringList upToToken{prm, as, u"POST /register"_s, u"POST /token"_s};

    QTest::newRow("resource of another server") << u"resource"_s << Browser::Approve
        << u"The protected resource metadata is for %ORIGIN%/other, not for this server."_s << QStringList{prm} << false;
    // Metadata that is present but useless ends the flow. The fallback for older servers applies
    // when there is no such document, not when a document is wrong.
    QTest::newRow("no authorization server") << u"no-servers"_s << Browser::Approve
        << u"The protected resource metadata names no authorization server."_s << QStringList{prm} << false;
    QTest::newRow("resource metadata fails") << u"prm-500"_s << Browser::Approve
        << u"The authorization metadata at %ORIGIN%/.well-known/oauth-protected-resource/mcp is unusable."_s << QStringList{prm} << false;
    QTest::newRow("metadata too large") << u"large"_s << Browser::Approve
        << u"The answer from %ORIGIN%/.well-known/oauth-protected-resource/mcp is too large."_s << QStringList{prm} << false;
    QTest::newRow("issuer of another server") << u"issuer"_s << Browser::Approve
        << u"The authorization server metadata names another issuer: https://evil.example"_s << QStringList{prm, as} << false;
    QTest::newRow("no PKCE") << u"no-pkce"_s << Browser::Approve
        << u"The authorization server does not support PKCE with S256."_s << QStringList{prm, as} << false;
    // A 404 on the first form sends the authorizer on to the OpenID form, and only when that is
    // missing as well does it give up. The default endpoints are not used, since the resource did
    // name this server.
    QTest::newRow("no server metadata") << u"no-as"_s << Browser::Approve
        << u"The authorization server %ORIGIN% publishes no metadata."_s
        << QStringList{prm, as, u"GET /.well-known/openid-configuration"_s} << false;
    QTest::newRow("no client identity") << u"no-registration"_s << Browser::Approve
        << u"No client identity: the authorization server offers no registration and no client is configured."_s
        << QStringList{prm, as} << false;
    QTest::newRow("registration refused") << u"register-400"_s << Browser::Approve
        << u"The client registration failed: invalid_redirect_uri: loopback only"_s << QStringList{prm, as, u"POST /register"_s} << false;
    QTest::newRow("authorization denied") << QString() << Browser::Deny
        << u"The authorization server refused the authorization: access_denied: user said no"_s << upToToken.mid(0, 3) << true;
    // Answered with an error page; the listener waits on for the right one until its time-out.
    QTest::newRow("wrong state only") << QString() << Browser::WrongState
        << u"No authorization redirect arrived in time: run again and finish the sign-in in the browser sooner."_s << upToToken.mid(0, 3) << true;
    QTest::newRow("authorization server on plain http elsewhere") << u"http-issuer"_s << Browser::Approve
        << u"The authorization server at http://192.0.2.1 is not on https; only a server on this machine may use plain http."_s
        << QStringList{prm} << false;
    QTest::newRow("token endpoint on plain http elsewhere") << u"http-token"_s << Browser::Approve
        << u"The authorization server at http://192.0.2.1/token is not on https; only a server on this machine may use plain http."_s
        << QStringList{prm, as} << false;
    // Never silent for long, never done: only a time-out on the whole exchange ends it.
    QTest::newRow("token endpoint trickles") << u"token-trickle"_s << Browser::Approve
        << u"The authorization server did not answer in time: %ORIGIN%/token"_s << upToToken << true;
    QTest::newRow("wrong issuer") << QString() << Browser::WrongIssuer
        << u"The authorization response comes from another issuer: https://evil.example"_s << upToToken.mid(0, 3) << true;
    // The metadata promises an "iss" in the response, which makes a missing one an error. Without
    // that promise the other tests log in without it.
    QTest::newRow("issuer announced but missing") << u"iss-supported"_s << Browser::Approve
        << u"The authorization response names no issuer."_s << upToToken.mid(0, 3) << true;
    QTest::newRow("no code") << QString() << Browser::NoCode
        << u"The authorization response carries no code."_s << upToToken.mid(0, 3) << true;
    QTest::newRow("user never returns") << QString() << Browser::Ignore
        << u"No authorization redirect arrived in time: run again and finish the sign-in in the browser sooner."_s << upToToken.mid(0, 3) << true;
    QTest::newRow("token refused") << u"token-400"_s << Browser::Approve
        << u"The token request failed: invalid_grant: code expired"_s << upToToken << true;
    QTest::newRow("token not bearer") << u"token-mac"_s << Browser::Approve
        << u"The token endpoint issued no bearer token."_s << upToToken << true;
}

void TestOAuthAuthorizer::failures()
{
    QFETCH(QString, fault);
    QFETCH(Browser, browser);
    QFETCH(QString, text);
    QFETCH(QStringList, log);
    QFETCH(bool, browserOpened);

    Harness h;
    h.browser = browser;
    h.publishStandard();
    QJsonObject resource = h.server.resourceMetadata(u"/mcp"_s, QString());
    QJsonObject metadata = h.server.serverMetadata(QString());
    if (fault == u"resource"_s)
        resource.insert(u"resource"_s, h.server.origin() + u"/other"_s);
    if (fault == u"no-servers"_s)
        resource.remove(u"authorization_servers"_s);
    if (fault == u"issuer"_s)
        metadata.insert(u"issuer"_s, u"https://evil.example"_s);
    if (fault == u"no-pkce"_s)
        metadata.remove(u"code_challenge_methods_supported"_s);
    if (fault == u"no-registration"_s)
        metadata.remove(u"registration_endpoint"_s);
    if (fault == u"iss-supported"_s)
        metadata.insert(u"authorization_response_iss_parameter_supported"_s, true);
    if (fault == u"http-issuer"_s)
        resource.insert(u"authorization_servers"_s, QJsonArray{u"http://192.0.2.1"_s});
    if (fault == u"http-token"_s)
        metadata.insert(u"token_endpoint"_s, u"http://192.0.2.1/token"_s);
    // Replaces the documents of publishStandard() with the changed ones. The faults that concern
    // the HTTP answer itself are set after this, or they would be overwritten here.
    h.server.setJson(u"/.well-known/oauth-protected-resource/mcp"_s, resource);
    h.server.setJson(u"/.well-known/oauth-authorization-server"_s, metadata);
    if (fault == u"prm-500"_s)
        h.server.setDocument(u"/.well-known/oauth-protected-resource/mcp"_s, FakeHttpServer::Answer::text(500, "down"));
    if (fault == u"large"_s) {
        h.authorizer.setMaximumResponseSize(64);
        // 65 spaces and the two braces make 67 bytes against a limit of 64. Spaces before an
        // object are valid JSON, so the size is the only reason to refuse it.
        h.server.setDocument(u"/.well-known/oauth-protected-resource/mcp"_s, FakeHttpServer::Answer::json(200, QByteArray(65, ' ') + "{}"));
    }
    if (fault == u"no-as"_s)
        h.server.setDocument(u"/.well-known/oauth-authorization-server"_s, FakeHttpServer::Answer::empty(404));
    if (fault == u"register-400"_s)
        h.server.registrationAnswers << FakeHttpServer::Answer::json(
            400, R"({"error":"invalid_redirect_uri","error_description":"loopback only"})");
    if (fault == u"token-400"_s)
        h.server.tokenAnswers << FakeHttpServer::Answer::json(400, R"({"error":"invalid_grant","error_description":"code expired"})");
    if (fault == u"token-mac"_s)
        h.server.tokenAnswers << FakeHttpServer::Answer::json(200, R"({"access_token":"t","token_type":"mac"})");
    QTimer trickle;
    if (fault == u"token-trickle"_s) {
        // Sends the beginning of an object and leaves the connection open, so the answer is valid
        // so far but never complete.
        h.server.tokenAnswers << FakeHttpServer::Answer::json(200, "{").withEnd(FakeHttpServer::Answer::End::KeepOpen);
        // Six times the interval of the trickle: data keeps coming well within the limit, so a
        // time-out that restarted with each byte would never strike.
        h.authorizer.setRequestTimeout(600);
        connect(&trickle, &QTimer::timeout, &trickle, [&h] {
            FakeHttpServer::Exchange *token = h.server.http().lastExchange("POST");
            // The latest POST may still be the registration, so the target is checked, and nothing
            // is written once the authorizer has closed the connection.
            if (token && token->request().target == "/token" && token->isOpen())
                token->write(" ");
        });
        trickle.start(100);
    }
    // Keeps the rows that wait for a time-out short. The wrong state gets a full second, because
    // its callback must be received and answered before the time runs out.
    if (browser == Browser::Ignore || browser == Browser::WrongState)
        h.authorizer.setRedirectTimeout(browser == Browser::Ignore ? 200 : 1000);
    text.replace(u"%ORIGIN%"_s, h.server.origin());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^OAuth authorization failed"_s));
    // These cases log the time-out in addition to the general failure, and a wrong state logs the
    // ignored callback as well. Each announced warning has to appear.
    if (browser == Browser::Ignore || browser == Browser::WrongState)
        QTest::ignoreMessage(QtWarningMsg, "OAuth redirect did not arrive in time");
    if (browser == Browser::WrongState)
        QTest::ignoreMessage(QtWarningMsg, "OAuth redirect with another state ignored, still waiting");
    QString failure;
    const quint64 ticket = h.challenge(401, "Bearer");
    QVERIFY(!h.finished(ticket, &failure));
    QCOMPARE(failure, text);
    QCOMPARE(h.server.log(), log);
    // One signal for the one ticket: the ways in which a flow can end must not report it twice.
    QCOMPARE(h.failed.size(), 1);
    QCOMPARE(h.authorized.size(), 0);
    QVERIFY(h.authorizer.authorization(h.serverUrl()).isEmpty());
    // Nothing reaches the browser before the resource and its server are known good.
    QCOMPARE(h.urls.size(), browserOpened ? 1 : 0);
    if (browser == Browser::WrongState)
        QVERIFY2(h.callbackAnswer.startsWith("HTTP/1.1 400 "), h.callbackAnswer.constData());
}

// A stale tab or a stray request on the callback does not end the login: it
// gets an error page, and the right callback still completes it.
void TestOAuthAuthorizer::strayCallbackThenTheRightOne()
{
    Harness h;
    h.browser = Browser::StrayFirst;
    h.publishStandard();
    QTest::ignoreMessage(QtWarningMsg, "OAuth redirect with another state ignored, still waiting");
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    QVERIFY2(h.strayAnswer.startsWith("HTTP/1.1 400 "), h.strayAnswer.constData());
    QVERIFY(h.strayAnswer.contains("does not belong to the authorization under way"));
    QVERIFY2(h.callbackAnswer.startsWith("HTTP/1.1 200 "), h.callbackAnswer.constData());
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
    // The stray callback carried the same code, and it must not be redeemed: the single token
    // request belongs to the callback with the right state.
    QCOMPARE(h.server.tokenRequests().size(), 1);
}

void TestOAuthAuthorizer::oddExpiry_data()
{
    // The value is raw JSON text, pasted into the answer unchanged, so a string, null and a number
    // beyond any integer range can be tried as well.
    QTest::addColumn<QByteArray>("expiresIn"); // JSON value
    QTest::addColumn<bool>("known");

    QTest::newRow("an hour") << QByteArray("3600") << true;
    QTest::newRow("negative") << QByteArray("-5") << false;
    QTest::newRow("zero") << QByteArray("0") << false;
    QTest::newRow("a fraction of a second") << QByteArray("0.5") << false;
    QTest::newRow("huge") << QByteArray("1e300") << false;
    QTest::newRow("a string") << QByteArray("\"3600\"") << false;
    QTest::newRow("null") << QByteArray("null") << false;
}

// The resource metadata may name the issuer as a normalised URL (with a
// trailing slash); the "iss" of the answer is the provider's own form.
void TestOAuthAuthorizer::issuerNamedWithTrailingSlash()
{
    Harness h;
    h.browser = Browser::ApproveWithIssuer;
    h.publishStandard();
    QJsonObject resource = h.server.resourceMetadata(u"/mcp"_s, QString());
    // The document names the origin with a slash at its end, while the redirect's "iss" is the
    // origin without it. The comparison must treat the two as the same server.
    resource.insert(u"authorization_servers"_s, QJsonArray{h.server.origin() + u'/'});
    h.server.setJson(u"/.well-known/oauth-protected-resource/mcp"_s, resource);

    QString failure;
    QVERIFY2(h.finished(h.challenge(401, "Bearer"), &failure), qPrintable(failure));
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), "Bearer " + h.server.lastAccessToken().toUtf8());
}

void TestOAuthAuthorizer::offlineAccess_data()
{
    QTest::addColumn<QJsonValue>("scopesSupported");
    QTest::addColumn<QJsonValue>("grantTypes");
    QTest::addColumn<QString>("scope"); // asked for

    // Undefined marks a field to be left out of the metadata, which is not the same as an empty
    // list.
    const QJsonValue none(QJsonValue::Undefined);
    const QJsonArray withOffline{u"tools"_s, u"offline_access"_s};
    QTest::newRow("listed, refresh tokens issued") << QJsonValue(withOffline)
                                                   << QJsonValue(QJsonArray{u"authorization_code"_s, u"refresh_token"_s}) << u"tools offline_access"_s;
    QTest::newRow("listed, grant types not named") << QJsonValue(withOffline) << none << u"tools offline_access"_s;
    // The server says which grants it has and refresh_token is not among them, so asking for
    // offline_access would bring nothing. In the row above, which names no grants, it is still
    // asked for.
    QTest::newRow("listed, no refresh tokens") << QJsonValue(withOffline) << QJsonValue(QJsonArray{u"authorization_code"_s}) << u"tools"_s;
    QTest::newRow("not listed") << QJsonValue(QJsonArray{u"tools"_s}) << none << u"tools"_s;
}

// A provider that issues refresh tokens only for offline_access gets asked for it.
void TestOAuthAuthorizer::offlineAccess()
{
    QFETCH(QJsonValue, scopesSupported);
    QFETCH(QJsonValue, grantTypes);
    QFETCH(QString, scope);

    Harness h;
    h.publishStandard();
    // The configured scope is the base, and offline_access is expected to be added behind it.
    h.authorizer.setScopes({u"tools"_s});
    QJsonObject metadata = h.server.serverMetadata(QString());
    metadata.insert(u"scopes_supported"_s, scopesSupported);
    if (!grantTypes.isUndefined())
        metadata.insert(u"grant_types_supported"_s, grantTypes);
    h.server.setJson(u"/.well-known/oauth-authorization-server"_s, metadata);
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    QCOMPARE(FakeAuthServer::formValue(h.authorizationQuery(), u"scope"_s), scope);
}

void TestOAuthAuthorizer::renewalMarginOfShortLivedTokens_data()
{
    QTest::addColumn<int>("lifetime"); // seconds
    QTest::addColumn<int>("elapsed"); // seconds since the token was issued
    QTest::addColumn<bool>("used");

    QTest::newRow("20 s token, fresh") << 20 << 0 << true;
    // A quarter of 20 seconds is 5, and after 16 seconds only 4 are left, so the token is due for
    // renewal. A fixed margin of 30 seconds would have made it unusable from the start.
    QTest::newRow("20 s token, within its last quarter") << 20 << 16 << false;
    QTest::newRow("an hour's token, fresh") << 3600 << 0 << true;
    // A quarter of an hour-long life would be 900 seconds, so the 30 seconds apply. After 3575
    // seconds 25 are left, which is inside the margin; after 3560 there are 40, which is not.
    QTest::newRow("an hour's token, in its last 30 s") << 3600 << 3575 << false;
    QTest::newRow("an hour's token, before its last 30 s") << 3600 << 3560 << true;
}

// A token is renewed a little before it expires, but a short-lived one is
// still used: the margin is at most a quarter of its life.
void TestOAuthAuthorizer::renewalMarginOfShortLivedTokens()
{
    QFETCH(int, lifetime);
    QFETCH(int, elapsed);
    QFETCH(bool, used);

    McpOAuthMemoryStore store;
    Harness h;
    h.publishStandard();
    h.authorizer.setStore(&store);
    h.server.expiresIn = lifetime;
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    const QString resource = h.serverUrl().toString();
    McpOAuthStore::Tokens tokens = store.tokens(resource);
    QVERIFY(tokens.obtainedAt.isValid());
    // The life is worked out from the two stored times, so both must be there. One second of
    // difference is allowed for rounding.
    QVERIFY(qAbs(tokens.obtainedAt.secsTo(tokens.expiresAt) - lifetime) <= 1);
    // As if the token had been issued `elapsed` seconds ago.
    tokens.obtainedAt = tokens.obtainedAt.addSecs(-elapsed);
    // Both times move by the same amount. Moving the expiry alone would shorten the token's life
    // and with it the margin under test.
    tokens.expiresAt = tokens.expiresAt.addSecs(-elapsed);
    store.setTokens(resource, tokens);

    QCOMPARE(!h.authorizer.authorization(h.serverUrl()).isEmpty(), used);
    // The two answers must agree: a token held back with no refresh due would leave the caller
    // with no way on.
    QCOMPARE(h.authorizer.needsRefresh(h.serverUrl()), !used);
}

// Only a positive number of sensible size is an expiry; anything else leaves
// the expiry unknown: the token is used, and renewed only once refused.
void TestOAuthAuthorizer::oddExpiry()
{
    QFETCH(QByteArray, expiresIn);
    QFETCH(bool, known);

    McpOAuthMemoryStore store;
    Harness h;
    h.publishStandard();
    h.authorizer.setStore(&store);
    // Queued before the login, so this token with its fixed names is the one issued for the code,
    // and no random value gets into the comparison.
    h.server.tokenAnswers << FakeHttpServer::Answer::json(
        200, R"({"access_token":"t1","token_type":"Bearer","refresh_token":"r1","expires_in":)" + expiresIn + "}");
    QVERIFY(h.finished(h.challenge(401, "Bearer")));

    const McpOAuthStore::Tokens tokens = store.tokens(h.serverUrl().toString());
    QCOMPARE(tokens.accessToken, QByteArray("t1"));
    QCOMPARE(tokens.expiresAt.isValid(), known);
    // 3000 leaves ten minutes of slack below the 3600 granted, so a slow run does not fail.
    if (known)
        QVERIFY(tokens.expiresAt > QDateTime::currentDateTimeUtc().addSecs(3000));
    // An unknown expiry does not count as expired. The token is offered as usual, and no refresh
    // is asked for beforehand.
    QCOMPARE(h.authorizer.authorization(h.serverUrl()), QByteArray("Bearer t1"));
    QVERIFY(!h.authorizer.needsRefresh(h.serverUrl()));
}

void TestOAuthAuthorizer::stepUpAndItsLimit()
{
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer scope=\"read\"")));

    // Step up: the union of what was granted and what is asked, in a new
    // authorization (a refresh cannot widen scopes).
    QVERIFY(h.finished(h.challenge(403, "Bearer error=\"insufficient_scope\", scope=\"write read\"", 1)));
    QCOMPARE(h.urls.size(), 2);
    // The granted scope comes first and the new one after it. "read" is in both and appears once.
    QCOMPARE(FakeAuthServer::formValue(h.authorizationQuery(), u"scope"_s), u"read write"_s);

    // The third resend is the last: a further refusal fails without a request.
    const int logged = h.server.log().size();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^OAuth authorization failed"_s));
    QString failure;
    // The last argument says that three resends have been tried, which is the limit named in the
    // failure text, so the new scope is not even asked for.
    QVERIFY(!h.finished(h.challenge(403, "Bearer error=\"insufficient_scope\", scope=\"admin\"", 3), &failure));
    QCOMPARE(failure, u"Access is still refused after 3 authorization attempts."_s);
    QCOMPARE(h.server.log().size(), logged);
    QCOMPARE(h.urls.size(), 2);
}

void TestOAuthAuthorizer::freshTokenRefused()
{
    Harness h;
    h.publishStandard();
    QVERIFY(h.finished(h.challenge(401, "Bearer")));
    const int logged = h.server.log().size();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^OAuth authorization failed"_s));
    QString failure;
    // Attempt 1 means that the request was already resent with a new token. The same refusal with
    // attempt 0 leads to a refresh, as in refreshOnUnauthorized(); here another round would only
    // repeat itself.
    QVERIFY(!h.finished(h.challenge(401, "Bearer", 1), &failure));
    QCOMPARE(failure, u"The server refused a freshly issued access token."_s);
    QCOMPARE(h.server.log().size(), logged);
}

void TestOAuthAuthorizer::forbiddenWithoutScopeChallenge()
{
    Harness h;
    h.publishStandard();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^OAuth authorization failed"_s));
    QString failure;
    // A 403 is answered with a new login only when it asks for more scope. This one names another
    // error, so the flow ends before discovery and the log stays empty.
    QVERIFY(!h.finished(h.challenge(403, "Bearer error=\"invalid_token\""), &failure));
    QCOMPARE(failure, u"The server refused access (HTTP 403)."_s);
    QVERIFY(h.server.log().isEmpty());
}

namespace {
// A message handler is a plain function and cannot capture anything, so the lines it collects need
// a place outside the test.
QStringList capturedLines;
void capture(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedLines << message;
}
}

void TestOAuthAuthorizer::noSecretsInLogs()
{
    // Turns on debug output in all categories, since the most talkative setting is the one in
    // which a secret would slip out.
    QLoggingCategory::setFilterRules(u"*.debug=true"_s);
    capturedLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    {
        Harness h;
        h.publishStandard();
        h.server.registrationSecret = u"reg-secret+/1"_s;
        // With this method the secret travels in the body of the token request, so a log line that
        // printed the form would show it.
        h.server.registrationAuthMethod = u"client_secret_post"_s;
        McpOAuthMemoryStore store;
        h.authorizer.setStore(&store);
        const quint64 first = h.challenge(401, "Bearer");
        // The results are kept and not verified on the spot. A failing QVERIFY would return from
        // the function with the capturing handler still installed.
        const bool authorized = h.finished(first);
        expireTokens(store, h.serverUrl().toString());
        const bool ok = authorized && h.finished(h.challenge(0, QByteArray()));
        expireTokens(store, h.serverUrl().toString());
        // Refuses the second refresh, so the third round goes through the browser once more.
        // Together the rounds cover a login, a refresh and a refused refresh.
        h.server.tokenAnswers << FakeHttpServer::Answer::json(400, R"({"error":"invalid_grant"})");
        const bool again = h.finished(h.challenge(0, QByteArray()));
        // The handler and the filter rules go back before the first check, so failures are
        // reported normally and an early return leaves nothing behind.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(ok && again);
        const QStringList secrets = h.server.secrets();
        QVERIFY(secrets.size() >= 8); // codes, verifiers, tokens, the client secret
        QVERIFY(!capturedLines.isEmpty());
        // Shows that the authorizer's own request lines were captured. Without them the search
        // below would pass for lack of text.
        QVERIFY(capturedLines.join(u'\n').contains(u"OAuth request"_s));
        for (const QString &line : std::as_const(capturedLines)) {
            for (const QString &secret : secrets)
                QVERIFY2(!line.contains(secret), qPrintable(u"secret in: "_s + line));
        }
    }
    qInstallMessageHandler(previous);
}

// The requests, timers and listener need an event loop, so a core application is created, but no
// part of the test needs a display.
QTEST_GUILESS_MAIN(TestOAuthAuthorizer)
#include "tst_oauthauthorizer.moc"
