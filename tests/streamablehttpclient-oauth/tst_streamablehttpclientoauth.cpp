/*
 * Tests how the Streamable HTTP client obtains, uses, renews and gives up on OAuth tokens. Harness
 * joins the plugin and its authorizer to two fake servers: a request to the MCP server passes
 * through refuse(), which asks `judge` for a verdict, and a refusal sends the authorizer to the
 * authorization server for metadata, registration and a token, with follow() standing in for the
 * browser. The held request is then sent again with the new token. Tests steer this by replacing
 * the judge, the challenges or the handlers, and check the outcome through signal spies and the
 * request logs of both servers.
 */
#include "fakeauthserver.h"
#include "fakehttpserver.h"
#include "rawhttpclient.h"

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpoauthauthorizer.h"
#include "mcpoauthmemorystore.h"
#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using Answer = FakeHttpServer::Answer;
using Exchange = FakeHttpServer::Exchange;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// Lets everything already queued in the event loop (late signals of the
// client or of the authorizer) be delivered: a marker posted now runs after them.
[[nodiscard]] bool drainQueuedEvents()
{
    bool reached = false;
    QTimer::singleShot(0, [&reached] { reached = true; });
    // qWaitFor() runs the event loop and returns false when its time runs out, so callers check
    // the result.
    return QTest::qWaitFor([&reached] { return reached; });
}

const QByteArray initializeRequest = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tst","version":"1"}}})");
// The fake server sends these bytes for every initialize, whatever its id, so the id here must
// stay equal to the one in the request above.
const QByteArray initializeResult = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"fake","version":"1"}}})");

QJsonObject json(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// The id is passed as a JSON value and keeps its type, so a number comes back as a number. The
// fake server answers with this and the tests use it as the expected message, for example
// response(2).
QByteArray response(const QJsonValue &id)
{
    return QJsonDocument(QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"result"_s, QJsonObject{}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

// What the MCP server makes of the token a request carries.
enum class Verdict { Accept, Unauthorized, InsufficientScope, Forbidden };
// Lets the enum be used as a test data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Verdict)

// An MCP server behind OAuth: a scriptable endpoint whose requests are judged
// by `judge`, and an authorization server on a port of its own. The test
// plays the browser by following the redirect to the client's listener.
struct Harness {
    // The order of the members matters. The spies take the addresses of the plugin and the
    // authorizer and must follow them, and as destruction runs in reverse, the plugin goes before
    // the authorizer, the authorizer before its store, and the servers last.
    FakeAuthServer auth;
    FakeHttpServer mcp;
    McpOAuthMemoryStore store;
    McpOAuthAuthorizer authorizer;
    McpClientStreamableHttpPluginInterface plugin;
    QSignalSpy received{&plugin, &McpClientStreamableHttpPluginInterface::received};
    QSignalSpy errors{&plugin, &McpClientStreamableHttpPluginInterface::error};
    QSignalSpy finished{&plugin, &McpClientStreamableHttpPluginInterface::finished};
    QSignalSpy urls{&authorizer, &McpOAuthAuthorizer::authorizationUrl};
    // When false, the flow stops after the authorization URL is announced and stays pending, which
    // lets a test interrupt it there.
    bool browse = true;
    // Default: a request without the latest token is unauthorized.
    std::function<Verdict(const FakeHttpServer::Request &)> judge;
    // What an accepted GET gets.
    Answer eventStream = Answer::empty(405);
    // Each entry becomes one WWW-Authenticate header of a 401; the 403 answers build their own.
    QList<QByteArray> challenges;

    Harness()
    {
        // Both servers listen before anything below builds a URL from them.
        QVERIFY(auth.listen());
        QVERIFY(mcp.listen());
        // The resource metadata is served by the authorization server's host, not by the MCP
        // server, so the client can find it only through the pointer in the challenge.
        auth.setJson(u"/prm"_s, QJsonObject{{u"resource"_s, serverUrl().toString()},
                                           {u"authorization_servers"_s, QJsonArray{auth.origin()}},
                                           {u"scopes_supported"_s, QJsonArray{u"read"_s}}});
        auth.setJson(u"/.well-known/oauth-authorization-server"_s, auth.serverMetadata(QString()));
        challenges = {"Bearer resource_metadata=\"" + auth.url(u"/prm"_s).toEncoded() + '"'};
        // The test for an empty token keeps a bare "Bearer " from matching before a token has been
        // issued.
        judge = [this](const FakeHttpServer::Request &request) {
            return !auth.lastAccessToken().isEmpty() && request.header("Authorization") == currentBearer() ? Verdict::Accept
                                                                                                           : Verdict::Unauthorized;
        };

        authorizer.setStore(&store);
        authorizer.setRequestTimeout(5000);
        authorizer.setRedirectTimeout(10000);
        // The redirect is followed from a zero timer, so the authorizer has returned from emitting
        // its signal before its listener is contacted. With the authorizer as context object, a
        // pending timer is dropped when it is destroyed.
        QObject::connect(&authorizer, &McpOAuthAuthorizer::authorizationUrl, &authorizer, [this](const QUrl &url) {
            if (browse)
                QTimer::singleShot(0, &authorizer, [this, url] { follow(url); });
        });

        // When refuse() returns true it has already answered, so the handler must stop. Otherwise
        // initialize gets the fixed result and a session id, a message without an id is a
        // notification and gets 202 with no body, and any other request gets an empty result with
        // its own id.
        mcp.setHandler("POST", [this](Exchange *exchange) {
            if (refuse(exchange))
                return;
            const QJsonObject message = exchange->request().json();
            if (message.value(u"method"_s) == u"initialize"_s)
                return exchange->respond(Answer::json(200, initializeResult).withHeader("Mcp-Session-Id", "s-1"));
            if (!message.contains(u"id"_s))
                return exchange->respond(Answer::empty(202));
            exchange->respond(Answer::json(200, response(message.value(u"id"_s))));
        });
        mcp.setHandler("GET", [this](Exchange *exchange) {
            if (!refuse(exchange))
                exchange->respond(eventStream);
        });
        // DELETE is not judged, so ending a session succeeds with any token; tests see what it
        // carried in the log.
        mcp.setHandler("DELETE", [](Exchange *exchange) { exchange->respond(Answer::empty(204)); });

        McpProtocolSettings settings;
        settings.setServerUrl(serverUrl());
        plugin.setProtocolSettings(settings);
        plugin.setAuthorizer(&authorizer);
    }

    QUrl serverUrl() const { return mcp.url(u"/mcp"_s); }
    // Follows the latest token issued, so its value changes with each renewal. A test that needs
    // an earlier token must keep a copy.
    QByteArray currentBearer() const { return "Bearer " + auth.lastAccessToken().toUtf8(); }

    // Returns true if the exchange has been answered here, and false if the caller still owes the
    // answer. The judge is asked only about requests to the MCP path, so a judge that keeps state
    // is not disturbed by lookups elsewhere.
    bool refuse(Exchange *exchange)
    {
        // The MCP server publishes no metadata of its own.
        if (QUrl::fromEncoded(exchange->request().target).path() != serverUrl().path()) {
            exchange->respond(Answer::empty(404));
            return true;
        }
        const QByteArray metadata = "resource_metadata=\"" + auth.url(u"/prm"_s).toEncoded() + '"';
        Answer answer;
        switch (judge(exchange->request())) {
        case Verdict::Accept:
            return false;
        case Verdict::Unauthorized:
            answer = Answer::text(401, "unauthorized");
            for (const QByteArray &challenge : std::as_const(challenges))
                answer = answer.withHeader("WWW-Authenticate", challenge);
            break;
        // Names only the missing scope; the client has to add it to what it already holds.
        case Verdict::InsufficientScope:
            answer = Answer::empty(403).withHeader("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"admin\", " + metadata);
            break;
        // A 403 whose error is not insufficient_scope, so a wider scope would not help.
        case Verdict::Forbidden:
            answer = Answer::empty(403).withHeader("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            break;
        }
        exchange->respond(answer);
        return true;
    }

    void follow(const QUrl &url)
    {
        const QUrl redirect = auth.approve(url);
        RawHttpClient::exchange(redirect.port(), "GET " + redirect.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                                                     + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    void start()
    {
        // The spy exists before start() and is read right after it, so the signal has to come from
        // within the call.
        QSignalSpy started(&plugin, &McpClientStreamableHttpPluginInterface::started);
        plugin.start();
        QCOMPARE(started.size(), 1);
    }

    // Leaves the initialize answer in `received`, so a test that goes on from here finds its own
    // first message at index 1 and waits for a size of 2. The long timeout covers a full
    // authorization, not just one request.
    void initialize()
    {
        start();
        plugin.send(json(initializeRequest));
        // The server may already be sending on its event stream: the answer comes first.
        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 15000);
        QCOMPARE(received.at(0).at(0).toJsonObject(), json(initializeResult));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(0).toString()));
    }

    // One entry per request, with "-" where no Authorization header was sent. It lists requests to
    // other paths too, so an unexpected metadata lookup on the MCP server would show up as an
    // additional line.
    QStringList mcpLog() const
    {
        QStringList log;
        for (const FakeHttpServer::Request &request : mcp.requests())
            log << QString::fromLatin1(request.method + ' ' + (request.header("Authorization").isEmpty() ? "-" : request.header("Authorization")));
        return log;
    }

    // Looks at the scheme only, so another kind of Authorization header at the authorization
    // server is accepted, while an access token sent there is found.
    bool bearerOnlyToMcpServer() const
    {
        for (const FakeHttpServer::Request &request : auth.http().requests()) {
            if (request.header("Authorization").startsWith("Bearer"))
                return false;
        }
        return true;
    }

    // The one answer owed to request `id`: a synthetic error with `text`.
    void expectSyntheticAnswer(int id, const QString &text)
    {
        // Needs an exact count of one, so it suits only tests in which no message has been
        // received before.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 15000);
        const QJsonObject answer = received.at(0).at(0).toJsonObject();
        QCOMPARE(answer.value(u"id"_s), QJsonValue(id));
        QCOMPARE(answer.value(u"error"_s)[u"code"_s], QJsonValue(-32000));
        QCOMPARE(answer.value(u"error"_s)[u"message"_s].toString(), text);
        // The same text must reach the user of the plugin twice: inside the answer and once
        // through the error signal.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), text);
    }
};

class TestStreamableHttpClientOAuth : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void authorizeOnInitialize_data();
    void authorizeOnInitialize();
    void stepUpWithUnionOfScopes();
    void refusals_data();
    void refusals();
    void refreshBeforeUse();
    void eventStreamRefusedThenRenewed();
    void resumptionRefusedThenRenewed();
    void stopWhileAuthorizing();
    void destroyedAuthorizerFailsWaitingRequests();
    void staticTokenKeepsBehaviour();
};

// Every warning a test expects is declared; any other one fails it.
void TestStreamableHttpClientOAuth::init()
{
    // Set before each test and data row, because the pattern lasts only for the current one.
    // Warnings announced with ignoreMessage() are taken out before this applies.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void TestStreamableHttpClientOAuth::authorizeOnInitialize_data()
{
    // %PRM% stands for the metadata URL, which is known only once the harness of the test is
    // listening.
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::newRow("one challenge") << QList<QByteArray>{"Bearer resource_metadata=\"%PRM%\""};
    // Two header lines must reach the parser as one list, or the pointer is lost.
    QTest::newRow("challenge in a second header")
        << QList<QByteArray>{"Basic realm=\"x, y\"", "Bearer realm=\"mcp\", resource_metadata=\"%PRM%\""};
}

void TestStreamableHttpClientOAuth::authorizeOnInitialize()
{
    QFETCH(QList<QByteArray>, challenges);
    Harness h;
    for (QByteArray &challenge : challenges)
        challenge.replace("%PRM%", h.auth.url(u"/prm"_s).toEncoded());
    // Replaces the default challenge before the first request is sent.
    h.challenges = challenges;
    h.initialize();

    // The metadata lives only where the challenge points.
    QCOMPARE(h.auth.log(), (QStringList{u"GET /prm"_s, u"GET /.well-known/oauth-authorization-server"_s,
                                         u"POST /register"_s, u"POST /token"_s}));
    QCOMPARE(h.urls.size(), 1);
    const QString bearer = QString::fromLatin1(h.currentBearer());
    // The plugin opens its event stream by itself after initialize. Waiting for that request
    // before stop() fixes the order of the log compared below.
    QTRY_COMPARE(h.mcp.count("GET"), 1);
    h.plugin.stop();
    // Polled, because the request reaches the server only after stop() has returned and events are
    // processed.
    QTRY_COMPARE(h.mcp.count("DELETE"), 1);
    // Refused once, then every request (event stream and DELETE too) carries the token.
    QCOMPARE(h.mcpLog(), (QStringList{u"POST -"_s, u"POST "_s + bearer, u"GET "_s + bearer, u"DELETE "_s + bearer}));
    QVERIFY(h.bearerOnlyToMcpServer());
    // The 405 for the event stream must produce neither a message nor an error.
    QCOMPARE(h.received.size(), 1);
    QCOMPARE(h.errors.size(), 0);
}

void TestStreamableHttpClientOAuth::stepUpWithUnionOfScopes()
{
    Harness h;
    h.challenges = {"Bearer resource_metadata=\"" + h.auth.url(u"/prm"_s).toEncoded() + "\", scope=\"read\""};
    h.initialize();
    // Tools need more than the first token grants.
    h.judge = [&h](const FakeHttpServer::Request &request) {
        // Counts authorization URLs to tell the rounds apart: after initialize there is one, so
        // the call is refused for its scope; once the second has been announced, the latest token
        // is accepted.
        if (request.header("Authorization") != h.currentBearer())
            return Verdict::Unauthorized;
        return h.urls.size() < 2 ? Verdict::InsufficientScope : Verdict::Accept;
    };
    h.plugin.send(json(R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})"));
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 2, 15000);
    QCOMPARE(h.received.at(1).at(0).toJsonObject(), json(response(2)));
    QCOMPARE(h.errors.size(), 0);
    // The first flow asked for "read" and the refusal names "admin". Asking for "admin" alone
    // would lose the access already granted, so the second URL must carry both.
    const QUrl second = h.urls.at(1).at(0).toUrl();
    QCOMPARE(FakeAuthServer::formValue(FakeAuthServer::decodeForm(second.query(QUrl::FullyEncoded).toLatin1()), u"scope"_s),
             u"read admin"_s);
    // Two for initialize, refused and then accepted, and two for tools/call in the same way.
    QCOMPARE(h.mcp.count("POST"), 4);
}

void TestStreamableHttpClientOAuth::refusals_data()
{
    // `posts` includes the first request, which has no token. An empty `text` marks a row whose
    // message is checked only in part.
    QTest::addColumn<Verdict>("afterToken");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("posts");
    QTest::addColumn<int>("flows");

    QTest::newRow("fresh token refused") << Verdict::Unauthorized << u"The server refused a freshly issued access token."_s << 2 << 1;
    // The 401 starts flow 1 and two 403 answers start flows 2 and 3; the 403 to the fourth POST
    // ends the attempts. That makes 4 posts and 3 flows.
    QTest::newRow("step-up limit") << Verdict::InsufficientScope << u"Access is still refused after 3 authorization attempts."_s
                                   << 4 << 3;
    // Not a question of scope: the client does not try again.
    QTest::newRow("forbidden") << Verdict::Forbidden << QString() << 2 << 1;
}

void TestStreamableHttpClientOAuth::refusals()
{
    QFETCH(Verdict, afterToken);
    QFETCH(QString, text);
    QFETCH(int, posts);
    QFETCH(int, flows);

    Harness h;
    // Only a request without a token gets the 401 that starts a flow; any token at all gets the
    // verdict of the row.
    h.judge = [&h, afterToken](const FakeHttpServer::Request &request) {
        return request.header("Authorization").isEmpty() ? Verdict::Unauthorized : afterToken;
    };
    // Declared before the request is sent, because an undeclared warning fails the test, and so
    // does a declared one that never comes.
    if (text.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Post failed: 403 "_s));
    else
        QTest::ignoreMessage(QtWarningMsg, qPrintable(u"OAuth authorization failed: \"%1\""_s.arg(text)));
    // start() and not initialize(), since the latter expects a successful answer.
    h.start();
    h.plugin.send(json(initializeRequest));
    if (text.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 1, 15000);
        // The actual text is taken from the error signal, checked for its fixed part, and then
        // serves as the expected text of the answer below.
        text = h.errors.value(0).value(0).toString();
        QVERIFY2(text.contains(u"answered HTTP 403: the server forbids this client or token"_s), qPrintable(text));
    }
    h.expectSyntheticAnswer(1, text);
    QCOMPARE(h.mcp.count("POST"), posts);
    QCOMPARE(h.urls.size(), flows);
    // Nothing more follows: one answer per request.
    QVERIFY(drainQueuedEvents());
    QCOMPARE(h.received.size(), 1);
    QCOMPARE(h.mcp.count("POST"), posts);
}

void TestStreamableHttpClientOAuth::refreshBeforeUse()
{
    Harness h;
    h.initialize();
    // Lets the event stream request leave with the first token. If it went out after the expiry
    // below, it could start the renewal itself.
    QTRY_COMPARE(h.mcp.count("GET"), 1);
    const QByteArray old = h.currentBearer();
    // The store is keyed by the complete server URL.
    const QString key = h.serverUrl().toString(QUrl::FullyEncoded);
    McpOAuthStore::Tokens tokens = h.store.tokens(key);
    QVERIFY(tokens.isValid());
    // One second in the past makes the token expired for the client, although the server would
    // still accept it. `tokens` is a local copy, so it has to be written back.
    tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
    h.store.setTokens(key, tokens);

    h.plugin.send(json(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    // Checked before the event loop runs again: the two are the refused and the repeated
    // initialize, and the new request has not been sent.
    QCOMPARE(h.mcp.count("POST"), 2); // held until renewed
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 2, 15000);
    QCOMPARE(h.received.at(1).at(0).toJsonObject(), json(response(2)));
    // The first token request exchanged the code from the browser, the second is the renewal.
    QCOMPARE(h.auth.tokenRequests().size(), 2);
    QCOMPARE(FakeAuthServer::formValue(h.auth.tokenRequests().at(1), u"grant_type"_s), u"refresh_token"_s);
    QVERIFY(h.currentBearer() != old);
    QCOMPARE(h.mcp.requests("POST").at(2).header("Authorization"), h.currentBearer());
    QCOMPARE(h.urls.size(), 1); // no browser again
    QCOMPARE(h.errors.size(), 0);
}

void TestStreamableHttpClientOAuth::eventStreamRefusedThenRenewed()
{
    Harness h;
    QByteArray first;
    // The server turns the first token down on the event stream; a renewed one gets the stream.
    h.judge = [&h, &first](const FakeHttpServer::Request &request) {
        // Trace: the initialize POST is the first request with a valid token and sets `first`. The
        // GET with that token gets 401, the renewal changes the current token, and the second GET
        // no longer equals `first` and is accepted.
        const QByteArray sent = request.header("Authorization");
        if (sent != h.currentBearer() || h.auth.lastAccessToken().isEmpty())
            return Verdict::Unauthorized;
        if (first.isEmpty())
            first = sent;
        return request.method == "GET" && sent == first ? Verdict::Unauthorized : Verdict::Accept;
    };
    // Set before initialize(), which leads the plugin to open the stream. Keeping the stream open
    // gives the client no reason to reconnect, which would add to the GET count below.
    h.eventStream = Answer::eventStream("id: 1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/ping\"}\n\n",
                                        Answer::End::KeepOpen);
    h.initialize();
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 2, 15000);
    QCOMPARE(h.received.at(1).at(0).toJsonObject().value(u"method"_s), u"notifications/ping"_s);
    QCOMPARE(h.mcp.count("GET"), 2);
    // Renewed with the refresh token, not with the browser.
    QCOMPARE(FakeAuthServer::formValue(h.auth.tokenRequests().last(), u"grant_type"_s), u"refresh_token"_s);
    QCOMPARE(h.urls.size(), 1);
    QCOMPARE(h.errors.size(), 0);
    h.plugin.stop();
}

void TestStreamableHttpClientOAuth::resumptionRefusedThenRenewed()
{
    Harness h;
    h.initialize();
    // Kept by value, since currentBearer() will return the renewed token later.
    const QByteArray first = h.currentBearer();
    // The request's stream breaks after an event id; the resumption meets an expired token.
    h.mcp.setHandler("POST", [&h](Exchange *exchange) {
        if (!h.refuse(exchange))
            exchange->respond(Answer::eventStream("id: e1\nretry: 100\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"));
    });
    h.judge = [&h, first](const FakeHttpServer::Request &request) {
        const QByteArray sent = request.header("Authorization");
        // Only the resumption is refused for the first token; the POST with the same token passes.
        // Once a token has been renewed, the old one is refused everywhere.
        if (sent != h.currentBearer() || (request.method == "GET" && request.header("Last-Event-ID") == "e1" && sent == first))
            return Verdict::Unauthorized;
        return Verdict::Accept;
    };
    // Only the resumption carries the answer; the standalone stream, however
    // late it is opened, is refused.
    h.mcp.setHandler("GET", [&h](Exchange *exchange) {
        if (h.refuse(exchange))
            return;
        if (exchange->request().header("Last-Event-ID") == "e1")
            exchange->respond(Answer::eventStream("data: " + response(2) + "\n\n"));
        else
            exchange->respond(Answer::empty(405));
    });
    h.plugin.send(json(R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})"));
    // Filters by id, because the initialize answer and the progress notification are in the same
    // spy and a plain count would not show that request 2 was answered exactly once.
    const auto answers = [&h] {
        QList<QJsonObject> found;
        for (const QList<QVariant> &signal : std::as_const(h.received)) {
            const QJsonObject message = signal.at(0).toJsonObject();
            if (message.value(u"id"_s) == QJsonValue(2))
                found << message;
        }
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 15000);
    QCOMPARE(answers().first(), json(response(2)));
    QList<FakeHttpServer::Request> resumptions;
    // The standalone GET may fall before, between or after the resumptions, so it is left out by
    // its missing event id.
    for (const FakeHttpServer::Request &request : h.mcp.requests("GET")) {
        if (request.header("Last-Event-ID") == "e1")
            resumptions << request;
    }
    // The first attempt met the refusal and the second repeated the same event id with the renewed
    // token, so the position in the stream was not lost.
    QCOMPARE(resumptions.size(), 2);
    QCOMPARE(resumptions.at(0).header("Authorization"), first);
    QCOMPARE(resumptions.at(1).header("Authorization"), h.currentBearer());
    QCOMPARE(h.errors.size(), 0);
    h.plugin.stop();
}

void TestStreamableHttpClientOAuth::stopWhileAuthorizing()
{
    Harness h;
    // Nobody follows the URL, so the request is still waiting for its token when the client stops.
    h.browse = false;
    QTest::ignoreMessage(QtWarningMsg, "OAuth authorization failed: \"The authorization was cancelled.\"");
    h.start();
    h.plugin.send(json(initializeRequest));
    QTRY_COMPARE_WITH_TIMEOUT(h.urls.size(), 1, 15000);
    h.plugin.stop();
    // Read straight after stop(), so the client must finish at once and not wait for the
    // authorization.
    QCOMPARE(h.finished.size(), 1);
    // The authorizer gives up later; the stopped client owes nothing.
    h.authorizer.cancel();
    // Started again so that a late failure would meet a running client; it belongs to the earlier
    // run and must not appear as an answer or error in this one.
    h.plugin.start();
    QVERIFY(drainQueuedEvents());
    QCOMPARE(h.received.size(), 0);
    QCOMPARE(h.errors.size(), 0);
}

void TestStreamableHttpClientOAuth::destroyedAuthorizerFailsWaitingRequests()
{
    Harness h;
    auto *authorizer = new McpOAuthAuthorizer;
    h.plugin.setAuthorizer(authorizer);
    QSignalSpy urls(authorizer, &McpOAuthAuthorizer::authorizationUrl);
    h.start();
    h.plugin.send(json(initializeRequest));
    QTRY_COMPARE_WITH_TIMEOUT(urls.size(), 1, 15000);
    // Deleted while a request is waiting on it. The plugin must notice and answer the request, or
    // its sender would wait forever. No warning is declared, so none may be logged.
    delete authorizer;
    h.expectSyntheticAnswer(1, u"The authorization was cancelled."_s);
}

void TestStreamableHttpClientOAuth::staticTokenKeepsBehaviour()
{
    Harness h;
    McpProtocolSettings settings = h.plugin.protocolSettings();
    // The harness's authorizer stays set, so this shows that a fixed token takes precedence over
    // it: the 401 is reported as an error and starts no flow.
    settings.setAuthToken("static");
    h.plugin.setProtocolSettings(settings);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Post failed: 401 "_s));
    h.start();
    h.plugin.send(json(initializeRequest));
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 1, 15000);
    // Makes sure there is a real text before it is used as the expected one.
    QVERIFY(!h.errors.value(0).value(0).toString().isEmpty());
    h.expectSyntheticAnswer(1, h.errors.at(0).at(0).toString());
    QCOMPARE(h.mcpLog(), QStringList{u"POST Bearer static"_s});
    QCOMPARE(h.urls.size(), 0);
    // Not even the metadata was looked up.
    QCOMPARE(h.auth.http().requests().size(), 0);
}

QTEST_MAIN(TestStreamableHttpClientOAuth)
#include "tst_streamablehttpclientoauth.moc"
