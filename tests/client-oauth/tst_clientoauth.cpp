/*
 * Runs the pelva-client program against two fake servers living in the test process, then checks
 * its exit code, its output, the requests the authorization server logged and the token file left
 * behind. Each end-to-end test builds a Harness, adjusts the fake authorization server if needed,
 * and calls run(), which starts the client and approves the authorization address it prints. The
 * MCP server accepts just the last access token the authorization server issued, so reaching the
 * tool list proves that the OAuth exchange worked. A second run on the same Harness sees the same
 * configuration folder and thus the stored token. The last test skips the program and exercises
 * OAuthFileStore directly.
 */
#include "fakeauthserver.h"
#include "fakehttpserver.h"
#include "oauthfilestore.h"
#include "rawhttpclient.h"
#include "testpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Answer = FakeHttpServer::Answer;
using Exchange = FakeHttpServer::Exchange;

namespace {

// Upper bound for one client run once it has started; run() reports -1 when it is exceeded.
constexpr int waitMs = 20000;

// %ID% is swapped for the JSON text of the request's id, so a number stays bare and a string keeps
// its quotes.
const QByteArray initializeResult = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":%ID%,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"guarded","version":"1"}}})");

} // namespace

// An MCP server that wants the token of the fake authorization server, and
// pelva-client run against it with its configuration folder in a temporary one.
struct Harness {
    FakeAuthServer auth;
    FakeHttpServer mcp;
    QTemporaryDir config;
    // Standard error of the latest run; run() clears it first, then appends chunks as they arrive.
    QByteArray errorOutput;
    QByteArray output;
    // Approvals made over the life of the Harness. run() doesn't reset it, so a second run that
    // prints an address gets no approval.
    int browsed = 0;

    // Publishes both discovery documents on the authorization server and gives the MCP server its
    // handlers. The handlers capture this, so they are valid just as long as the Harness.
    Harness()
    {
        QVERIFY(auth.listen());
        QVERIFY(mcp.listen());
        QVERIFY(config.isValid());
        QJsonObject metadata = auth.resourceMetadata(u"/mcp"_s, QString());
        // The metadata is served by the authorization server but describes the MCP server, so the
        // resource has to be replaced with the address the client is given.
        metadata.insert(u"resource"_s, mcp.url(u"/mcp"_s).toString());
        auth.setJson(u"/.well-known/oauth-protected-resource/mcp"_s, metadata);
        auth.setJson(u"/.well-known/oauth-authorization-server"_s, auth.serverMetadata(QString()));
        mcp.setHandler("POST", [this](Exchange *exchange) {
            // The token is checked before the body is looked at, so even initialize gets a 401
            // until the client has authorized.
            if (refused(exchange))
                return;
            const QJsonObject message = exchange->request().json();
            // A JSON-RPC message without an id is a notification and expects no result, hence a
            // bare 202.
            if (!message.contains(u"id"_s))
                return exchange->respond(Answer::empty(202));
            // QJsonDocument holds an object or array, not a lone value, so the id is wrapped and
            // the brackets cut off: 7 becomes [7], then 7; "a" becomes ["a"], then "a" with its
            // quotes.
            const QByteArray id = QJsonDocument(QJsonArray{message.value(u"id"_s)}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
            if (message.value(u"method"_s).toString() == u"initialize"_s)
                return exchange->respond(Answer::json(200, QByteArray(initializeResult).replace("%ID%", id)));
            // Every request other than initialize gets the tool list, whatever its method. The
            // name secret-tool in the client's output therefore shows that an authorized request
            // got through.
            exchange->respond(Answer::json(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[{"name":"secret-tool","inputSchema":{"type":"object"}}]}})"));
        });
        // An authorized GET gets 405, which in MCP's HTTP transport means the server offers no
        // event stream; the client has to carry on with POST alone.
        mcp.setHandler("GET", [this](Exchange *exchange) {
            if (!refused(exchange))
                exchange->respond(Answer::empty(405));
        });
        mcp.setHandler("DELETE", [](Exchange *exchange) { exchange->respond(Answer::empty(204)); });
    }

    // Returns true after answering 401 itself, so the caller must not respond again. On false the
    // exchange is still unanswered.
    bool refused(Exchange *exchange)
    {
        // Before a token is issued lastAccessToken() is empty, and a header of just "Bearer "
        // would match without the first test. Comparing with the latest token also turns away
        // earlier ones.
        if (!auth.lastAccessToken().isEmpty() && exchange->request().header("Authorization") == "Bearer " + auth.lastAccessToken().toUtf8())
            return false;
        // The challenge carries the metadata address, which is where the client starts discovery;
        // it leads to the first entry of the expected authLog.
        exchange->respond(Answer::empty(401).withHeader(
            "WWW-Authenticate", "Bearer resource_metadata=\"" + auth.url(u"/.well-known/oauth-protected-resource/mcp"_s).toEncoded() + '"'));
        return true;
    }

    // Follows from XDG_CONFIG_HOME, which run() points at the temporary folder.
    QString storePath() const { return config.path() + u"/pelva/oauth.json"_s; }

    // Runs pelva-client to its end, playing the browser for every address it prints.
    int run(const QStringList &extra, const QProcessEnvironment &extraEnvironment = {})
    {
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_CONFIG_HOME"_s, config.path());
        // Without display variables the client has no desktop named to open a browser on; the
        // approval comes from the handler below instead.
        environment.remove(u"DISPLAY"_s);
        environment.remove(u"WAYLAND_DISPLAY"_s);
        // Inserted last, so a test's own values win over inherited ones.
        for (const QString &key : extraEnvironment.keys())
            environment.insert(key, extraEnvironment.value(key));
        client.setProcessEnvironment(environment);
        errorOutput.clear();
        // A chunk may end in the middle of the address, so the whole text so far is searched each
        // time, and the pattern wants the closing newline before it accepts a match.
        QObject::connect(&client, &QProcess::readyReadStandardError, &client, [this, &client] {
            errorOutput += client.readAllStandardError();
            static const QRegularExpression address(u"authorize: (\\S+)\\n"_s);
            const auto match = address.match(QString::fromUtf8(errorOutput), 0);
            // The text keeps matching on later chunks; the counter stops the same address from
            // being approved twice.
            if (match.hasMatch() && browsed == 0) {
                ++browsed;
                // The browser: the authorization server sends it back to the client's listener.
                const QUrl redirect = auth.approve(QUrl(match.captured(1), QUrl::StrictMode));
                RawHttpClient::exchange(redirect.port(), "GET " + redirect.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                                                             + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            }
        });
        client.start(TestPaths::program(u"pelva-client"_s), QStringList{u"--http"_s, mcp.url(u"/mcp"_s).toString()} + extra);
        // qWaitFor keeps the event loop turning while the client runs, so events for objects in
        // this process are still delivered. The -1 differs from the exit codes 0, 1 and 2 the
        // tests expect.
        if (!client.waitForStarted() || !QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, waitMs))
            return -1;
        output = client.readAllStandardOutput();
        // Picks up whatever arrived after the last readyRead signal was handled.
        errorOutput += client.readAllStandardError();
        return client.exitCode();
    }

    // No token, code, verifier or client secret in anything the program printed.
    QStringList leakedSecrets() const
    {
        QStringList leaked;
        for (const QString &secret : auth.secrets()) {
            // Empty entries are skipped because contains() is true for an empty string, which
            // would report a leak every time. Just the latest run's output is searched.
            if (!secret.isEmpty() && (output.contains(secret.toUtf8()) || errorOutput.contains(secret.toUtf8())))
                leaked << secret;
        }
        return leaked;
    }
};

class TestClientOAuth : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void authorizeThenReuse_data();
    void authorizeThenReuse();
    void refusedAuthorization();
    void usageErrors_data();
    void usageErrors();
    void storeKeepsWhatItWasGiven();
};

// Every warning a test expects is declared; any other one fails it.
void TestClientOAuth::init()
{
    // The setting lasts for one test function, so it is made in init(), which runs before each
    // test and each data row.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void TestClientOAuth::authorizeThenReuse_data()
{
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("secret");
    // The exact requests, in order, that the first run may make to the authorization server. The
    // approval has no entry, as run() makes it through approve().
    QTest::addColumn<QStringList>("authLog");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QString>("mode");
    // An empty client id means nothing is registered beforehand, so POST /register has to appear
    // between discovery and the token request. The other rows supply an id and must skip it; their
    // secret contains +, / and =, characters that form encoding changes.
    QTest::newRow("registered on the fly") << QString() << QString()
                                           << QStringList{u"GET /.well-known/oauth-protected-resource/mcp"_s,
                                                          u"GET /.well-known/oauth-authorization-server"_s, u"POST /register"_s,
                                                          u"POST /token"_s}
                                           << false << u"--oauth"_s;
    // Every library log line on standard error, and still no secret in them.
    QTest::newRow("registered beforehand, verbose") << u"pre-registered"_s << u"s3cr+t/=x"_s
                                           << QStringList{u"GET /.well-known/oauth-protected-resource/mcp"_s,
                                                          u"GET /.well-known/oauth-authorization-server"_s, u"POST /token"_s}
                                           << true << u"--oauth"_s;
    // A service: the client's own credentials, no browser at all.
    QTest::newRow("client credentials") << u"service"_s << u"s3cr+t/=x"_s
                                        << QStringList{u"GET /.well-known/oauth-protected-resource/mcp"_s,
                                                       u"GET /.well-known/oauth-authorization-server"_s, u"POST /token"_s}
                                        << false << u"--oauth-client-credentials"_s;
}

void TestClientOAuth::authorizeThenReuse()
{
    QFETCH(QString, clientId);
    QFETCH(QString, secret);
    QFETCH(QStringList, authLog);
    QFETCH(bool, verbose);
    QFETCH(QString, mode);
    // Client credentials need no user, so no address may be approved in that mode.
    const int browsed = mode == u"--oauth"_s ? 1 : 0;

    Harness h;
    QStringList args{mode};
    if (verbose)
        args << u"--verbose"_s;
    QProcessEnvironment environment;
    if (!clientId.isEmpty()) {
        // The server must know the client before the run starts. The secret travels in an
        // environment variable; the command line carries just the variable's name.
        h.auth.addClient(clientId, secret);
        args << u"--oauth-client-id"_s << clientId << u"--oauth-client-secret-env"_s << u"TST_OAUTH_SECRET"_s;
        environment.insert(u"TST_OAUTH_SECRET"_s, secret);
    }
    QCOMPARE(h.run(args, environment), 0);
    QVERIFY2(h.output.contains("secret-tool"), h.output.constData());
    QCOMPARE(h.browsed, browsed);
    QCOMPARE(h.auth.log(), authLog);
    QVERIFY2(h.leakedSecrets().isEmpty(), qPrintable(h.leakedSecrets().join(u", "_s)));
    if (verbose)
        QVERIFY(h.errorOutput.contains("OAuth authorization done"));
    // Checks the secret this row passed in directly, independent of what auth.secrets() lists.
    if (!secret.isEmpty())
        QVERIFY(!h.errorOutput.contains(secret.toUtf8()));

    // Readable by the user alone.
    QCOMPARE(QFileInfo(h.storePath()).permissions() & 0x0777,
             QFileDevice::ReadUser | QFileDevice::WriteUser);
    // The folder also needs the execute bit, without which the user couldn't reach the file
    // inside; that makes 0x0700.
    QCOMPARE(QFileInfo(QFileInfo(h.storePath()).path()).permissions() & 0x0777,
             QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);

    // The next run reuses the token: no browser, no authorization server.
    const int exchanges = h.auth.http().requests().size();
    // Same Harness, so the configuration folder and the accepted token are those of the first run.
    // An unchanged request count shows the token came from the store.
    QCOMPARE(h.run(args, environment), 0);
    QVERIFY2(h.output.contains("secret-tool"), h.output.constData());
    QCOMPARE(h.browsed, browsed);
    QCOMPARE(h.auth.http().requests().size(), exchanges);
}

void TestClientOAuth::refusedAuthorization()
{
    Harness h;
    // Supplies the answer to the token request, so discovery, registration and approval succeed
    // and the failure comes at the last step.
    h.auth.tokenAnswers << Answer::json(400, R"({"error":"invalid_grant","error_description":"code spent"})");
    // 1 is a failure while running, distinct from the 2 that usageErrors() expects for bad
    // arguments.
    QCOMPARE(h.run({u"--oauth"_s}), 1);
    QVERIFY2(h.errorOutput.contains("invalid_grant: code spent"), h.errorOutput.constData());
    QVERIFY(!h.output.contains("secret-tool"));
    QVERIFY2(h.leakedSecrets().isEmpty(), qPrintable(h.leakedSecrets().join(u", "_s)));
}

void TestClientOAuth::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("secret without id") << QStringList{u"--oauth"_s, u"--oauth-client-secret-env"_s, u"TST_NONE"_s}
                                       << QByteArray("needs --oauth-client-id");
    QTest::newRow("secret variable unset") << QStringList{u"--oauth"_s, u"--oauth-client-id"_s, u"x"_s, u"--oauth-client-secret-env"_s,
                                                          u"TST_UNSET_VARIABLE"_s}
                                           << QByteArray("TST_UNSET_VARIABLE is not set");
    QTest::newRow("id without --oauth") << QStringList{u"--oauth-client-id"_s, u"x"_s} << QByteArray("need --oauth");
    // HOME is normally set, so the complaint is about combining the two options and not about an
    // unset variable.
    QTest::newRow("with a static token") << QStringList{u"--oauth"_s, u"--token-env"_s, u"HOME"_s} << QByteArray("not both");
    QTest::newRow("missing value") << QStringList{u"--oauth-client-id"_s} << QByteArray("needs a value");
    QTest::newRow("client credentials without secret or key")
        << QStringList{u"--oauth-client-credentials"_s, u"--oauth-client-id"_s, u"x"_s}
        << QByteArray("--oauth-client-credentials needs --oauth-client-id and --oauth-client-secret-env or --oauth-private-key");
    QTest::newRow("private key missing") << QStringList{u"--oauth-client-credentials"_s, u"--oauth-client-id"_s, u"x"_s,
                                                        u"--oauth-private-key"_s, u"/nonexistent/key.pem"_s}
                                         << QByteArray("cannot read /nonexistent/key.pem");
    // This source file serves as a file that exists and can be read but holds no PEM key, unlike
    // the missing path in the row before.
    QTest::newRow("private key not a key") << QStringList{u"--oauth-client-credentials"_s, u"--oauth-client-id"_s, u"x"_s,
                                                          u"--oauth-private-key"_s, QFINDTESTDATA(u"tst_clientoauth.cpp"_s)}
                                           << QByteArray("not an unencrypted PEM private key");
}

void TestClientOAuth::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    Harness h;
    QCOMPARE(h.run(args), 2);
    QVERIFY2(h.errorOutput.contains(message), h.errorOutput.constData());
    // Bad arguments must be rejected before the MCP server is contacted.
    QCOMPARE(h.mcp.requests().size(), 0);
}

void TestClientOAuth::storeKeepsWhatItWasGiven()
{
    QTemporaryDir dir;
    // The sub folder doesn't exist yet, so the store has to create it.
    const QString path = dir.path() + u"/sub/oauth.json"_s;
    McpOAuthStore::Tokens tokens;
    tokens.accessToken = "a";
    tokens.refreshToken = "r";
    // A whole number of seconds in UTC, so the comparison after reading back doesn't depend on
    // milliseconds or the local time zone.
    tokens.expiresAt = QDateTime::fromSecsSinceEpoch(1900000000, Qt::UTC);
    tokens.scopes = QStringList{u"read"_s, u"write"_s};
    tokens.issuer = u"http://issuer"_s;
    tokens.tokenEndpoint = u"http://issuer/token"_s;
    {
        OAuthFileStore store(path);
        // Registrations are keyed by issuer, tokens by resource address. The values are client id,
        // secret, authentication method and redirect address.
        store.setRegistration(u"http://issuer"_s, {u"id"_s, u"se+cret"_s, u"client_secret_post"_s,
                                                     u"http://127.0.0.1:4567/callback"_s});
        store.setTokens(u"http://mcp/a"_s, tokens);
        store.setTokens(u"http://mcp/b"_s, tokens);
        // Both resources hold equal tokens, so the later checks show that removing one entry
        // leaves the other alone.
        store.removeTokens(u"http://mcp/b"_s);
        QVERIFY(store.errorString().isEmpty());
    }
    // A fresh object after the first has been destroyed, so what it returns must have come from
    // the file.
    OAuthFileStore again(path);
    const McpOAuthStore::Registration registration = again.registration(u"http://issuer"_s);
    QCOMPARE(registration.clientSecret, u"se+cret"_s);
    QCOMPARE(registration.tokenEndpointAuthMethod, u"client_secret_post"_s);
    QCOMPARE(registration.redirectUri, u"http://127.0.0.1:4567/callback"_s);
    const McpOAuthStore::Tokens read = again.tokens(u"http://mcp/a"_s);
    QCOMPARE(read.accessToken, tokens.accessToken);
    QCOMPARE(read.refreshToken, tokens.refreshToken);
    QCOMPARE(read.expiresAt, tokens.expiresAt);
    QCOMPARE(read.scopes, tokens.scopes);
    QCOMPARE(read.tokenEndpoint, tokens.tokenEndpoint);
    QVERIFY(!again.tokens(u"http://mcp/b"_s).isValid());

    // A damaged file is ignored, not trusted.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{not json");
    file.close();
    // A new store has to read the damaged file; the one above may still hold the earlier tokens in
    // memory.
    QVERIFY(!OAuthFileStore(path).tokens(u"http://mcp/a"_s).isValid());
}

// The moc include after this line is needed because a class with Q_OBJECT is defined in a source
// file, not a header.
QTEST_MAIN(TestClientOAuth)
#include "tst_clientoauth.moc"
