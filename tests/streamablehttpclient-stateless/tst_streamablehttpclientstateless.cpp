/*
 * Runs a Streamable HTTP client plugin against a scripted loopback server and checks both ends:
 * the headers and bodies that arrive, and the received() and error() signals that come out. Each
 * test scripts the server before it starts the client, whose URL is taken from the listening
 * server. Client bundles the plugin with spies whose counts run from construction, so the waits
 * take running totals. Warnings are part of the contract: init() turns each one into a failure
 * unless the test has announced it.
 */
#include "fakehttpserver.h"

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using Answer = FakeHttpServer::Answer;
using End = FakeHttpServer::Answer::End;
using Exchange = FakeHttpServer::Exchange;
using HeaderList = FakeHttpServer::HeaderList;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

// Lets Answer be a column type of the data tables, which hold their cells as QVariant. The macro
// has to stand at global scope and before the first addColumn<Answer>() and QFETCH that name the
// type.
Q_DECLARE_METATYPE(FakeHttpServer::Answer)

// The Streamable HTTP client carrying messages of the stateless revision
// (each one claims its protocol version in params._meta), on the wire
// against a scripted loopback server.
class tst_StreamableHttpClientStateless : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void headersFromBody();
    void noSessionTraffic();
    void invalidToolNotSent();
    void refusalIsTheAnswer_data();
    void refusalIsTheAnswer();
    void answerStream_data();
    void answerStream();
    void listenHasNoTimeout();
};

namespace {

// A bare JSON member, without enclosing braces or trailing comma, so it has to come last inside
// params. headersFromBody() and invalidToolNotSent() spell out the same version string for the
// header they expect; a change here has to be made there too.
const QByteArray envelope = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A request of the stateless revision; params is the JSON before the envelope, with its trailing comma.
QByteArray statelessRequest(int id, const QByteArray &method, const QByteArray &params = QByteArray())
{
    // With id 2, method tools/list and no params this yields
    // {"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{...}}}: the final two
    // braces close params and the request. Params without their trailing comma would make invalid
    // JSON, which object() turns into an empty message.
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":")" + method + R"(","params":{)" + params + envelope + "}}";
}

QByteArray result(int id, const QByteArray &resultJson = "{}")
{
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"result":)" + resultJson + "}";
}

// The id is raw JSON text and not an int, so a row can ask for null as well as for a number:
// "null" gives "id":null, "9" gives "id":9.
QByteArray errorAnswer(const QByteArray &id, int code)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + QByteArray::number(code) + R"(,"message":"refused"}})";
}

QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Rebuilds the response the client is expected to make up itself when a request fails. The tests
// compare whole objects, so leaving data out for status 0 also checks that the client adds no data
// when there was no HTTP error status.
QJsonObject connectionError(const QJsonValue &id, const QString &text, int httpStatus = 0)
{
    QJsonObject error{{QStringLiteral("code"), -32000}, {QStringLiteral("message"), text}};
    if (httpStatus)
        error.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("httpStatus"), httpStatus}});
    return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("error"), error}};
}

// The protocol headers a request carried, names as sent, in order.
HeaderList protocolHeaders(const FakeHttpServer::Request &request)
{
    HeaderList found;
    // Lower case serves the match alone; the pair is kept as it was sent, so comparing the result
    // with a HeaderList checks spelling and order too. Other headers, such as Content-Type, drop
    // out.
    for (const auto &header : request.headers) {
        if (header.first.toLower().startsWith("mcp-"))
            found.append(header);
    }
    return found;
}

// The tools/list result of the fixture: one tool mirroring two arguments,
// one with a declaration on a number (invalid), one without any.
const QByteArray toolsResult = R"({"tools":[
 {"name":"routed","inputSchema":{"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"},
   "priority":{"type":"integer","x-mcp-header":"Priority"},"query":{"type":"string"}}}},
 {"name":"bad","inputSchema":{"type":"object","properties":{"score":{"type":"number","x-mcp-header":"Score"}}}},
 {"name":"plain","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}}]})";

// The spies connect to plugin in the constructor's initializer list, and members are built in
// declaration order, so plugin has to stay declared above them.
struct Client {
    explicit Client(const QUrl &url)
        : received(&plugin, &McpClientStreamableHttpPluginInterface::received)
        , errors(&plugin, &McpClientStreamableHttpPluginInterface::error)
    {
        McpProtocolSettings settings;
        settings.setServerUrl(url);
        plugin.setProtocolSettings(settings);
    }

    void send(const QByteArray &json) { plugin.send(object(json)); }

    // The count is the total since construction, not the messages since the last wait. More than
    // asked for also satisfies it, so a test that cares about a surplus has to compare the count
    // or the list afterwards.
    [[nodiscard]] bool waitForReceived(int count) { return QTest::qWaitFor([&] { return received.count() >= count; }, 10000); }

    QJsonObject message(int index) const { return received.at(index).at(0).toJsonObject(); }

    // The operations of the replies the client holds right now.
    QList<QNetworkAccessManager::Operation> operations() const
    {
        // Searches the plugin's whole object tree, so it sees a request as soon as its reply
        // object exists, before anything could have reached the server. That makes it a quicker
        // check for an unwanted GET or DELETE than the server's counters.
        QList<QNetworkAccessManager::Operation> list;
        for (const QNetworkReply *reply : plugin.findChildren<QNetworkReply *>())
            list.append(reply->operation());
        return list;
    }

    McpClientStreamableHttpPluginInterface plugin;
    QSignalSpy received;
    QSignalSpy errors;
};

// Answers each POST by the method of its body.
void answerByMethod(FakeHttpServer &server, const QHash<QByteArray, Answer> &answers)
{
    server.setHandler("POST", [answers](Exchange *exchange) {
        const QJsonObject body = exchange->request().json();
        const QByteArray method = body.value(QLatin1String("method")).toString().toUtf8();
        // A method without an entry gets an empty 202. The id is turned into JSON text by way of a
        // one-element array: 3 becomes [3], mid(1) leaves 3], chopped(1) leaves 3, and a string id
        // would keep its quotes. The replacement hits each "id":0 in the body, so a fixture must
        // not hold that text in another place.
        Answer answer = answers.value(method, Answer::empty(202));
        // Results carry the request's id.
        answer.body.replace("\"id\":0", "\"id\":" + QJsonDocument(QJsonArray{body.value(QLatin1String("id"))}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
        exchange->respond(answer);
    });
}

} // namespace

void tst_StreamableHttpClientStateless::init()
{
    // The pattern matches any text, so a warning fails the test unless ignoreMessage() announced
    // it first. An announced warning that does not come fails the test as well, which makes each
    // ignoreMessage() below a check of its own.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

// Each stateless POST carries the headers its body calls for, and neither
// the session nor the version an earlier initialize set up.
void tst_StreamableHttpClientStateless::headersFromBody()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    answerByMethod(server, {
        {"initialize", Answer::json(200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"f","version":"1"}}})")
                           .withHeader("Mcp-Session-Id", "s-1")},
        {"tools/list", Answer::json(200, result(0, toolsResult))},
        {"tools/call", Answer::json(200, result(0))},
        {"resources/read", Answer::json(200, result(0))},
        {"prompts/list", Answer::json(200, result(0))},
    });
    Client client(server.url());
    client.plugin.start();

    // The older revision's handshake goes first and is waited for, so that the client holds
    // session s-1 and the older version while it sends the stateless requests; otherwise the lack
    // of session headers on them would prove nothing.
    client.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    QVERIFY(client.waitForReceived(1));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Tool with invalid x-mcp-header declaration, calls refused: \"bad\"")));
    // The tool list has to be in before the calls: the Mcp-Param headers expected below come from
    // the x-mcp-header declarations in its schemas, not from the call itself.
    client.send(statelessRequest(2, "tools/list"));
    QVERIFY(client.waitForReceived(2));
    client.send(statelessRequest(3, "tools/call", R"("name":"routed","arguments":{"region":"eu west","priority":7,"query":"q"},)"));
    client.send(statelessRequest(4, "tools/call", R"("name":"plain","arguments":{"text":"t"},)"));
    client.send(statelessRequest(5, "resources/read", R"("uri":"file:///h\u00e9.txt",)"));
    QVERIFY(client.waitForReceived(5));
    QCOMPARE(client.errors.count(), 0);

    QHash<int, HeaderList> byId;
    for (const FakeHttpServer::Request &request : server.requests("POST"))
        byId.insert(request.json().value(QLatin1String("id")).toInt(), protocolHeaders(request));
    const HeaderList::value_type version{"MCP-Protocol-Version", "2026-07-28"};
    QCOMPARE(byId.value(1), HeaderList());
    QCOMPARE(byId.value(2), HeaderList({version, {"Mcp-Method", "tools/list"}}));
    // Parameter headers are expected sorted by name, Priority before Region, although the body has
    // region first. The integer 7 is sent as the text 7.
    QCOMPARE(byId.value(3), HeaderList({version, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "routed"},
                                        {"Mcp-Param-Priority", "7"}, {"Mcp-Param-Region", "eu west"}}));
    QCOMPARE(byId.value(4), HeaderList({version, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "plain"}}));
    QCOMPARE(byId.value(5), HeaderList({version, {"Mcp-Method", "resources/read"},
                                        {"Mcp-Name", "=?base64?" + QByteArray("file:///h\xc3\xa9.txt").toBase64() + "?="}}));
    // The older revision's traffic keeps its session.
    client.send(R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})");
    QVERIFY(client.waitForReceived(6));
    // Request 6 is the latest POST and has been answered, so it is the last in the list. Without
    // _meta it is older-revision traffic, and it must still get the session that the stateless
    // requests in between left alone.
    const FakeHttpServer::Request legacy = server.requests("POST").constLast();
    QCOMPARE(protocolHeaders(legacy), HeaderList({{"Mcp-Session-Id", "s-1"}, {"MCP-Protocol-Version", "2025-06-18"}}));
}

// A run of stateless traffic alone opens no event stream and ends without a DELETE.
void tst_StreamableHttpClientStateless::noSessionTraffic()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    // A discover result that also looks like an initialize result must not start a session's ways.
    answerByMethod(server, {{"server/discover", Answer::json(200, result(0, R"({"supportedVersions":["2026-07-28"],"capabilities":{},"protocolVersion":"2026-07-28","serverInfo":{"name":"f","version":"1"}})"))
                                                    .withHeader("Mcp-Session-Id", "not-for-us")},
                            {"tools/list", Answer::json(200, result(0, R"({"tools":[]})"))}});
    Client client(server.url());
    client.plugin.start();
    client.send(statelessRequest(1, "server/discover"));
    QVERIFY(client.waitForReceived(1));
    client.send(statelessRequest(2, "tools/list"));
    QVERIFY(client.waitForReceived(2));
    QCOMPARE(server.count("GET"), 0);
    QVERIFY(!server.requests("POST").constLast().hasHeader("Mcp-Session-Id"));

    client.plugin.stop();
    // A DELETE would be a reply the client holds from stop() on.
    QVERIFY(!client.operations().contains(QNetworkAccessManager::DeleteOperation));
    QVERIFY(!client.operations().contains(QNetworkAccessManager::GetOperation));
    QCOMPARE(client.errors.count(), 0);
}

// A tools/call of a tool whose x-mcp-header declarations are invalid is
// answered by the client and never reaches the server; the same call in the
// older revision (no parameter headers) goes out.
void tst_StreamableHttpClientStateless::invalidToolNotSent()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    answerByMethod(server, {{"tools/list", Answer::json(200, result(0, toolsResult))}, {"tools/call", Answer::json(200, result(0))}});
    Client client(server.url());
    client.plugin.start();
    client.send(statelessRequest(1, "tools/list"));
    // Announced after the send but before the wait: the answer is handled once the event loop
    // runs, and that happens in waitForReceived(). The anchors at both ends fix the whole text,
    // including the reason for refusing score.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Tool with invalid x-mcp-header declaration, calls refused: \"bad\" \"score: x-mcp-header is only allowed on a string, integer or boolean property, not number\"$")));
    QVERIFY(client.waitForReceived(1));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Tool call not sent, invalid x-mcp-header declaration: \"bad\"")));
    client.send(statelessRequest(2, "tools/call", R"("name":"bad","arguments":{"score":1.5},)"));
    // From the event loop, so a host that connects after send() sees it.
    QCOMPARE(client.received.count(), 1);
    QCOMPARE(client.errors.count(), 0);
    QVERIFY(client.waitForReceived(2));
    QCOMPARE(client.errors.count(), 1);
    const QString text = client.errors.at(0).at(0).toString();
    QVERIFY2(text.startsWith(QStringLiteral("Tool bad was not called: its input schema declares its header parameters (x-mcp-header) wrongly.")), qPrintable(text));
    QCOMPARE(client.message(1), connectionError(2, text));

    client.send(statelessRequest(3, "tools/call", R"("name":"routed","arguments":{"region":"r"},)"));
    client.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"bad","arguments":{"score":1.5}}})");
    // Four in total: the tool list, the client's own answer to request 2, and the server's answers
    // to 3 and 4.
    QVERIFY(client.waitForReceived(4));
    QHash<int, HeaderList> calls;
    for (const FakeHttpServer::Request &request : server.requests("POST")) {
        if (request.json().value(QLatin1String("method")).toString() == QLatin1String("tools/call"))
            calls.insert(request.json().value(QLatin1String("id")).toInt(), protocolHeaders(request));
    }
    // QHash gives its keys in no fixed order, hence the sort. Id 2 must not be among them: that
    // call stayed in the client.
    QList<int> called = calls.keys();
    std::sort(called.begin(), called.end());
    QCOMPARE(called, QList<int>({3, 4}));
    QCOMPARE(calls.value(3), HeaderList({{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "routed"},
                                         {"Mcp-Param-Region", "r"}}));
    QCOMPARE(calls.value(4), HeaderList());
}

// A 4xx whose JSON body is the JSON-RPC error for the request is its answer,
// in either revision; other failures still fail the request.
void tst_StreamableHttpClientStateless::refusalIsTheAnswer_data()
{
    QTest::addColumn<bool>("stateless");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QJsonArray>("delivered"); // what the host receives, in order
    QTest::addColumn<int>("errors");

    const QByteArray unsupported = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2026-07-28"}}})";
    QTest::newRow("stateless 400 -32022") << true << Answer::json(400, unsupported) << QJsonArray{object(unsupported)} << 0;
    QTest::newRow("stateless 404 -32601") << true << Answer::json(404, errorAnswer("1", -32601)) << QJsonArray{object(errorAnswer("1", -32601))} << 0;
    QTest::newRow("stateless 400 -32020") << true << Answer::json(400, errorAnswer("1", -32020)) << QJsonArray{object(errorAnswer("1", -32020))} << 0;
    QTest::newRow("older revision 400 with the id") << false << Answer::json(400, errorAnswer("1", -32600)) << QJsonArray{object(errorAnswer("1", -32600))} << 0;
    QTest::newRow("older revision 429 with the id") << false << Answer::json(429, errorAnswer("1", -32000)) << QJsonArray{object(errorAnswer("1", -32000))} << 0;

    // %1 stays open here because the server's port is known only once the test listens;
    // refusalIsTheAnswer() fills it in.
    const QString refused400 = QStringLiteral("The server at %1 answered HTTP 400: the server refused the request as malformed.");
    // The body is still delivered, but its id does not match request 1, so a second message has to
    // end the request.
    QTest::newRow("400 with id null: not the answer") << true << Answer::json(400, errorAnswer("null", -32600))
        << QJsonArray{object(errorAnswer("null", -32600)), connectionError(1, refused400, 400)} << 1;
    QTest::newRow("400 with another id") << true << Answer::json(400, errorAnswer("9", -32600))
        << QJsonArray{object(errorAnswer("9", -32600)), connectionError(1, refused400, 400)} << 1;
    QTest::newRow("400 plain text") << true << Answer::text(400, "no") << QJsonArray{connectionError(1, refused400, 400)} << 1;
    // Authorization and server failures stay failures: the host must learn the status.
    QTest::newRow("401 with the id") << true << Answer::json(401, errorAnswer("1", -32001)) << QJsonArray{object(errorAnswer("1", -32001))} << 1;
    QTest::newRow("500 with the id") << true << Answer::json(500, errorAnswer("1", -32603)) << QJsonArray{object(errorAnswer("1", -32603))} << 1;
}

void tst_StreamableHttpClientStateless::refusalIsTheAnswer()
{
    QFETCH(bool, stateless);
    QFETCH(Answer, answer);
    QFETCH(QJsonArray, delivered);
    QFETCH(int, errors);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", answer);
    Client client(server.url());
    client.plugin.start();
    if (errors)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Post failed: %1 ").arg(answer.status)));
    client.send(stateless ? statelessRequest(1, "tools/list") : QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    QVERIFY(client.waitForReceived(int(delivered.size())));
    QJsonArray got;
    for (int i = 0; i < client.received.count(); ++i)
        got.append(client.message(i));
    const QString url = server.url().toString();
    for (qsizetype i = 0; i < delivered.size(); ++i) {
        QJsonObject expected = delivered.at(i).toObject();
        // Picks out the responses built by connectionError() with a status. The 429 row has code
        // -32000 too, but its error comes from the server and has no data, so its text is left as
        // it is.
        if (expected.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt() == -32000
            && expected.value(QLatin1String("error")).toObject().contains(QLatin1String("data"))) {
            QJsonObject error = expected.value(QLatin1String("error")).toObject();
            error.insert(QStringLiteral("message"), error.value(QLatin1String("message")).toString().arg(url));
            expected.insert(QStringLiteral("error"), error);
        }
        delivered.replace(i, expected);
    }
    QCOMPARE(got, delivered);
    QCOMPARE(client.errors.count(), errors);
}

// A stateless answer stream needs no event ids; one that ends before the
// answer is not resumed, ids or not.
void tst_StreamableHttpClientStateless::answerStream_data()
{
    QTest::addColumn<QByteArray>("events");
    QTest::addColumn<bool>("answered");

    const QByteArray progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})";
    QTest::newRow("no ids, then the answer") << QByteArray("event: message\ndata: " + progress + "\n\nevent: message\ndata: " + result(1) + "\n\n") << true;
    // With an id the older revision would ask for the rest with Last-Event-ID; the stateless one
    // must give up just as it does without an id.
    QTest::newRow("ends before the answer, with an id") << QByteArray("id: e1\ndata: " + progress + "\n\n") << false;
    QTest::newRow("ends before the answer, no id") << QByteArray("data: " + progress + "\n\n") << false;
}

void tst_StreamableHttpClientStateless::answerStream()
{
    QFETCH(QByteArray, events);
    QFETCH(bool, answered);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::eventStream(events));
    Client client(server.url());
    client.plugin.start();
    if (!answered)
        QTest::ignoreMessage(QtWarningMsg, "Stream closed before response, it can't be resumed. Request: QJsonValue(double, 1)");
    client.send(statelessRequest(1, "tools/call", R"("name":"plain",)"));
    QVERIFY(client.waitForReceived(2));
    QCOMPARE(client.message(0).value(QLatin1String("method")).toString(), QStringLiteral("notifications/progress"));
    if (answered) {
        QCOMPARE(client.message(1), object(result(1)));
        QCOMPARE(client.errors.count(), 0);
    } else {
        QCOMPARE(client.message(1), connectionError(1, QStringLiteral("Connection lost before receiving answer.")));
        QCOMPARE(client.errors.count(), 1);
    }
    // No resumption: a GET would be held by the client from the failure on.
    QVERIFY(!client.operations().contains(QNetworkAccessManager::GetOperation));
    QCOMPARE(server.count("GET"), 0);
}

// subscriptions/listen stays open past the request time-out that ends an
// ordinary request sent at the same time.
void tst_StreamableHttpClientStateless::listenHasNoTimeout()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    // Filled in by the handler once the listen request arrives, which happens while the test runs
    // the event loop. It serves as the signal to go on and later as the handle for writing to the
    // open stream.
    Exchange *listen = nullptr;
    server.setHandler("POST", [&listen](Exchange *exchange) {
        if (exchange->request().json().value(QLatin1String("method")).toString() == QLatin1String("subscriptions/listen")) {
            listen = exchange;
            exchange->respond(Answer::eventStream(": open\n\n", End::KeepOpen));
        }
        // Anything else is never answered.
    });
    Client client(server.url());
    client.plugin.setRequestTimeout(200);
    client.plugin.start();
    client.send(statelessRequest(1, "subscriptions/listen", R"("notifications":{"toolsListChanged":true},)"));
    // The listen request is sent first and seen by the server before the ordinary one goes out, so
    // a time-out of its own would be due no later than that of request 2.
    QTRY_VERIFY(listen);
    QTest::ignoreMessage(QtWarningMsg, "No answer in time. Request: QJsonValue(double, 2) time-out: 200");
    client.send(statelessRequest(2, "tools/list"));
    QVERIFY(client.waitForReceived(1));
    QCOMPARE(client.message(0).value(QLatin1String("id")).toInt(), 2);
    QCOMPARE(client.message(0).value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), -32000);

    // The listen stream outlived that time-out and still delivers.
    QVERIFY(listen->isOpen());
    listen->write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n");
    QVERIFY(client.waitForReceived(2));
    QCOMPARE(client.message(1).value(QLatin1String("method")).toString(), QStringLiteral("notifications/tools/list_changed"));
    QCOMPARE(client.errors.count(), 1);
    client.plugin.stop();
}

QTEST_GUILESS_MAIN(tst_StreamableHttpClientStateless)
#include "tst_streamablehttpclientstateless.moc"
