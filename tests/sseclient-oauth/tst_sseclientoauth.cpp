/*
 * Plays the whole OAuth exchange between an SSE client, an MCP server and an authorization server,
 * with the two servers faked in the test process. A request without an accepted token gets a 401
 * that leads the authorizer to the fake authorization server; once a token is issued, the client
 * repeats the request with it. Harness wires these parts together and approves the authorization
 * by itself, and a test changes one part, such as the rule for accepted tokens, before it goes on.
 * Request logs and signal spies then show what was sent, how often, and how failures were
 * reported.
 */
#include "fakeauthserver.h"
#include "fakehttpserver.h"
#include "rawhttpclient.h"

#include "mcpclientsseplugininterface.h"
#include "mcpoauthauthorizer.h"
#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QRegularExpression>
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
    // False when the marker does not run within the default wait, so callers wrap the call in
    // QVERIFY.
    return QTest::qWaitFor([&reached] { return reached; });
}

QJsonObject request(int id)
{
    return QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":"tools/list"})").object();
}

// Serves both sides: the fake server sends this text and the tests compare the received message
// with it. Taking the id as a JSON value lets the server echo it unchanged, be it a number or a
// string.
QByteArray response(const QJsonValue &id)
{
    return QJsonDocument(QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"result"_s, QJsonObject{}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

// A legacy HTTP+SSE server behind OAuth: the event stream and the POSTs must
// carry the token `accepted` approves; answers travel on the stream.
struct Harness {
    // Members are destroyed in reverse order: the spies go first, then the plugin, then the
    // authorizer it was given, and the servers last.
    FakeAuthServer auth;
    FakeHttpServer mcp;
    McpOAuthAuthorizer authorizer;
    McpClientSsePluginInterface plugin;
    QSignalSpy started{&plugin, &McpClientSsePluginInterface::started};
    QSignalSpy received{&plugin, &McpClientSsePluginInterface::received};
    QSignalSpy errors{&plugin, &McpClientSsePluginInterface::error};
    QSignalSpy finished{&plugin, &McpClientSsePluginInterface::finished};
    QSignalSpy urls{&authorizer, &McpOAuthAuthorizer::authorizationUrl};
    // Asked anew for each request, so a test can replace it in the middle of a session and change
    // what the server takes from then on.
    std::function<bool(const FakeHttpServer::Request &)> accepted;

    Harness()
    {
        QVERIFY(auth.listen());
        QVERIFY(mcp.listen());
        // The path to the token: the 401 names /prm, this document names the authorization server,
        // and that server's well-known metadata is set next.
        auth.setJson(u"/prm"_s, QJsonObject{{u"resource"_s, serverUrl().toString()},
                                           {u"authorization_servers"_s, QJsonArray{auth.origin()}}});
        auth.setJson(u"/.well-known/oauth-authorization-server"_s, auth.serverMetadata(QString()));
        accepted = [this](const FakeHttpServer::Request &request) { return request.header("Authorization") == currentBearer(); };
        // Each limit is below the 15000 ms the tests wait, so a step that stalls can be reported
        // by the authorizer before the test gives up.
        authorizer.setRequestTimeout(5000);
        authorizer.setRedirectTimeout(10000);
        QObject::connect(&authorizer, &McpOAuthAuthorizer::authorizationUrl, &authorizer, [this](const QUrl &url) {
            // Takes the part of the user's browser. The zero timer lets the emission of
            // authorizationUrl finish before the approval goes on.
            QTimer::singleShot(0, &authorizer, [this, url] {
                const QUrl redirect = auth.approve(url);
                RawHttpClient::exchange(redirect.port(), "GET " + redirect.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                                                             + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            });
        });
        mcp.setHandler("GET", [this](Exchange *exchange) {
            if (!refuse(exchange))
                exchange->respond(Answer::eventStream("event: endpoint\ndata: /messages\n\n", Answer::End::KeepOpen));
        });
        mcp.setHandler("POST", [this](Exchange *exchange) {
            if (refuse(exchange))
                return;
            // The POST itself gets an empty 202. A message with an id is then answered on the
            // newest GET, which is the accepted stream, as the refused GET came before it; a
            // notification gets the 202 alone.
            exchange->respond(Answer::empty(202));
            const QJsonObject message = exchange->request().json();
            if (message.contains(u"id"_s))
                mcp.lastExchange("GET")->write("event: message\ndata: " + response(message.value(u"id"_s)) + "\n\n");
        });
        McpProtocolSettings settings;
        settings.setServerUrl(serverUrl());
        plugin.setProtocolSettings(settings);
        plugin.setAuthorizer(&authorizer);
    }

    QUrl serverUrl() const { return mcp.url(u"/sse"_s); }
    QByteArray currentBearer() const
    {
        // The placeholder matters: an empty value would equal the empty header of a request
        // without a token, and the server would let that request in.
        return auth.lastAccessToken().isEmpty() ? QByteArray("none yet") : "Bearer " + auth.lastAccessToken().toUtf8();
    }

    // True means that the exchange has been answered with the 401 already, so the calling handler
    // must not respond again.
    bool refuse(Exchange *exchange)
    {
        if (accepted(exchange->request()))
            return false;
        exchange->respond(Answer::text(401, "unauthorized")
                              .withHeader("WWW-Authenticate", "Bearer resource_metadata=\"" + auth.url(u"/prm"_s).toEncoded() + '"'));
        return true;
    }

    void connect()
    {
        // Behind started lie a refused GET, the authorization, a second GET and the endpoint
        // event, which is why the wait is long.
        plugin.start();
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 15000);
    }

    QStringList mcpLog() const
    {
        QStringList log;
        // One "METHOD credentials" line per request, with "-" when there are none, so a first
        // anonymous attempt reads "GET -".
        for (const FakeHttpServer::Request &request : mcp.requests())
            log << QString::fromLatin1(request.method + ' ' + (request.header("Authorization").isEmpty() ? "-" : request.header("Authorization")));
        return log;
    }
};

class TestSseClientOAuth : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void streamAndPostsAuthorized();
    void postRefusedThenRenewed();
    void streamAuthorizationFails();
    void postAuthorizationFails();
    void stopWhileStreamWaits();
    void staticTokenKeepsBehaviour();
};

// Every warning a test expects is declared; any other one fails it.
void TestSseClientOAuth::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void TestSseClientOAuth::streamAndPostsAuthorized()
{
    Harness h;
    h.connect();
    h.plugin.send(request(1));
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 1, 15000);
    QCOMPARE(h.received.at(0).at(0).toJsonObject(), QJsonDocument::fromJson(response(1)).object());
    const QString bearer = QString::fromLatin1(h.currentBearer());
    // The POST goes out once, with the token at its first attempt: what the stream obtained is
    // reused and not asked for again.
    QCOMPARE(h.mcpLog(), (QStringList{u"GET -"_s, u"GET "_s + bearer, u"POST "_s + bearer}));
    // The access token is meant for the MCP server and must not show up in requests to the
    // authorization server.
    for (const FakeHttpServer::Request &request : h.auth.http().requests())
        QVERIFY(!request.header("Authorization").startsWith("Bearer"));
    QCOMPARE(h.errors.size(), 0);
    QCOMPARE(h.finished.size(), 0);
    QCOMPARE(h.urls.size(), 1);
}

void TestSseClientOAuth::postRefusedThenRenewed()
{
    Harness h;
    h.connect();
    const QByteArray first = h.currentBearer();
    // The server has revoked the first token for messages.
    h.accepted = [&h, first](const FakeHttpServer::Request &request) {
        // The token must be the current one, and for a POST also differ from the first. The first
        // POST is therefore refused, and its repetition passes after the renewal: two POSTs in
        // all.
        const QByteArray sent = request.header("Authorization");
        return sent == h.currentBearer() && (request.method == "GET" || sent != first);
    };
    h.plugin.send(request(2));
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 1, 15000);
    QCOMPARE(h.received.at(0).at(0).toJsonObject(), QJsonDocument::fromJson(response(2)).object());
    QCOMPARE(h.mcp.count("POST"), 2);
    // The renewal uses the refresh token, so the user is not asked again and the count of
    // authorization URLs stays at 1.
    QCOMPARE(FakeAuthServer::formValue(h.auth.tokenRequests().last(), u"grant_type"_s), u"refresh_token"_s);
    QCOMPARE(h.urls.size(), 1);
    QCOMPARE(h.errors.size(), 0);
}

void TestSseClientOAuth::streamAuthorizationFails()
{
    Harness h;
    // Makes the client registration fail, a step that comes before any authorization URL or token.
    h.auth.registrationAnswers << Answer::json(400, R"({"error":"invalid_client_metadata"})");
    QTest::ignoreMessage(QtWarningMsg, "OAuth authorization failed: \"The client registration failed: invalid_client_metadata\"");
    h.plugin.start();
    QTRY_COMPARE_WITH_TIMEOUT(h.finished.size(), 1, 15000);
    QCOMPARE(h.errors.size(), 1);
    QCOMPARE(h.errors.at(0).at(0).toString(), u"The client registration failed: invalid_client_metadata"_s);
    QCOMPARE(h.started.size(), 0);
    // Just the anonymous attempt: without a token the GET is not repeated.
    QCOMPARE(h.mcp.count("GET"), 1);
}

void TestSseClientOAuth::postAuthorizationFails()
{
    Harness h;
    h.connect();
    QTest::ignoreMessage(QtWarningMsg, "OAuth authorization failed: \"The server refused a freshly issued access token.\"");
    QTest::ignoreMessage(QtWarningMsg, "Post failed: \"The server refused a freshly issued access token.\"");
    // Messages refuse every token, even a new one.
    h.accepted = [](const FakeHttpServer::Request &request) { return request.method == "GET"; };
    h.plugin.send(request(3));
    QTRY_COMPARE_WITH_TIMEOUT(h.received.size(), 1, 15000);
    const QString text = u"The server refused a freshly issued access token."_s;
    // The request still gets an answer under its own id, carrying the same text as the error
    // signal, so its sender is not left waiting.
    const QJsonObject answer = h.received.at(0).at(0).toJsonObject();
    QCOMPARE(answer.value(u"id"_s), QJsonValue(3));
    QCOMPARE(answer.value(u"error"_s)[u"message"_s].toString(), text);
    QCOMPARE(h.errors.size(), 1);
    QCOMPARE(h.errors.at(0).at(0).toString(), text);
    // A second answer or a late finished would be delivered here, before the counts are read
    // again. The stream outlives the failed POST.
    QVERIFY(drainQueuedEvents());
    QCOMPARE(h.received.size(), 1);
    QCOMPARE(h.finished.size(), 0);
}

void TestSseClientOAuth::stopWhileStreamWaits()
{
    Harness h;
    // Removes the automatic approval, so the authorization stays pending. The spy is a different
    // receiver and goes on counting.
    QObject::disconnect(&h.authorizer, &McpOAuthAuthorizer::authorizationUrl, &h.authorizer, nullptr);
    QTest::ignoreMessage(QtWarningMsg, "OAuth authorization failed: \"The authorization was cancelled.\"");
    h.plugin.start();
    QTRY_COMPARE_WITH_TIMEOUT(h.urls.size(), 1, 15000);
    h.plugin.stop();
    QCOMPARE(h.finished.size(), 1);
    // Ending the authorization after stop() must no longer reach the client: no error, and no
    // second finished.
    h.authorizer.cancel();
    QVERIFY(drainQueuedEvents());
    QCOMPARE(h.errors.size(), 0);
    QCOMPARE(h.finished.size(), 1);
    QCOMPARE(h.started.size(), 0);
}

void TestSseClientOAuth::staticTokenKeepsBehaviour()
{
    Harness h;
    McpProtocolSettings settings = h.plugin.protocolSettings();
    // With a fixed token the authorizer is left out. The server has issued no token and refuses
    // "static", which ends the start with one error and not a single request to the authorization
    // server.
    settings.setAuthToken("static");
    h.plugin.setProtocolSettings(settings);
    h.plugin.start();
    QTRY_COMPARE_WITH_TIMEOUT(h.finished.size(), 1, 15000);
    QCOMPARE(h.errors.size(), 1);
    QCOMPARE(h.mcpLog(), QStringList{u"GET Bearer static"_s});
    QCOMPARE(h.urls.size(), 0);
    QCOMPARE(h.auth.http().requests().size(), 0);
}

QTEST_MAIN(TestSseClientOAuth)
#include "tst_sseclientoauth.moc"
