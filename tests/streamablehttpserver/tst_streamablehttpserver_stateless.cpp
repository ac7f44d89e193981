/*
 * Runs a real server on a local port, writes raw HTTP requests to it and compares the replies,
 * often byte for byte, with what the stateless protocol revision should give. The helpers build
 * the request text and the expected JSON, while StatelessHost plays the application: it collects
 * the exchanges the server starts and answers, holds or hands over their messages. A test builds
 * the host, changes its settings, starts it, sends through a client and then checks both the reply
 * and what the host recorded. Held requests let a test decide when an answer is sent, so limits,
 * cancels and shutdown can be checked while requests are open.
 */
#include "mcpserverstreamablehttpsession.h"
#include "streamablehttpfixture.h"

#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <functional>

using TextLorvaneMcpProtocolCore::McpBase;
using Revisions = McpServerStreamableHttp::ServedRevisions;

// The test tables keep the enum in a column, and QtTest stores column values by meta type. The
// macro has to stand at global scope and name the type in full, so the shorter alias used below
// does not serve here.
Q_DECLARE_METATYPE(McpServerStreamableHttp::ServedRevisions)

// The stateless revision on the wire: each request validated, then served
// on an exchange of its own, beside (or instead of) the session path. Every
// test runs in both session modes.
class tst_StreamableHttpServerStateless : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows of this function are global: QtTest runs every test function once per row, and once
    // per pair when the function has rows of its own. Each test reads the value with
    // QFETCH_GLOBAL.
    void initTestCase_data();
    void init();

    void wireTable_data();
    void wireTable();
    void exactAnswers_data();
    void exactAnswers();
    void streamedAnswer();
    void sameIdFromTwoClients();
    void closedStreamCancels_data();
    void closedStreamCancels();
    void listenOutlivesTimeouts();
    void waitingLimit();
    void requestToClientRefused();
    void exchangeCarriesHeaders();
    void stopEndsExchanges();
    void sessionPathUnchangedBeside();
    void largeStatelessBody();
    void settings();
};

namespace {

// The expected head of a streamed answer, compared byte for byte, so the order of the headers
// counts. It has no Content-Length: the end of the stream is the closing of the connection.
const QByteArray streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
                               "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";

// A bare member without surrounding braces, so that it can be joined to other members inside a
// params object.
const QByteArray envelope = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A stateless request body: the envelope merged into params.
QByteArray modern(const QByteArray &id, const QByteArray &method, const QByteArray &params = QByteArray())
{
    // The id is pasted in as raw JSON: 2 gives a number, a quoted "a" a string and null a JSON
    // null. The params are members without braces. For example, id 2 and method tools/list give
    // {"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{...}}}.
    QByteArray body = R"({"jsonrpc":"2.0",)";
    // An empty id leaves the member out altogether, which makes the message a notification.
    if (!id.isEmpty())
        body += R"("id":)" + id + ',';
    // The comma is added only when there are params to separate from the envelope; a stray one
    // would make the body invalid JSON.
    return body + R"("method":")" + method + R"(","params":{)" + (params.isEmpty() ? QByteArray() : params + ',') + envelope + "}}";
}

// The headers a client of the revision sends with it.
QByteArray standard(const QByteArray &method, const QByteArray &name = QByteArray())
{
    QByteArray headers = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + method + "\r\n";
    // A null name, the default argument, leaves the header out, which is how the tests for a
    // missing Mcp-Name are built. An empty but non-null name would still send the header.
    if (!name.isNull())
        headers += "Mcp-Name: " + name + "\r\n";
    return headers;
}

// Extra headers are inserted as they are, so a caller must end each with CRLF; an empty array adds
// nothing. Content-Length is taken from the body in bytes, so a body must be complete before it is
// passed in.
QByteArray post(const QByteArray &body, const QByteArray &headers)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
        + headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// QJsonObject keeps its keys sorted, so the compact form always reads id, jsonrpc, result,
// whatever the order here. The literal answers in the tests are written in that order for the same
// reason.
QJsonObject result(const QJsonValue &id, const QJsonObject &content)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("result"), content}};
}

QJsonObject failure(const QJsonValue &id, int code, const QString &message)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}};
}

// A message with a method and no id, so a notification: the tests send it to turn a pending answer
// into an event stream. The step number tells several of them apart.
QJsonObject progress(int step)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("method"), QStringLiteral("notifications/progress")},
                       {QStringLiteral("params"), QJsonObject{{QStringLiteral("progress"), step}}}};
}

// A host as the protocol layer would be: it takes every exchange from
// sessionStarted() and answers its request, unless a test holds requests or
// takes over. "unknown/method" is answered -32601; "test/fail" with the
// error code in params.code; anything else with a result naming the method.
// In many-session mode it answers initialize on session objects too.
struct StatelessHost {
    StreamableHttpServer server;
    // One entry for each stateless exchange ever started, never removed, so the size is a running
    // count. The guarded pointers turn null when the server deletes an exchange, and tests wait
    // for that.
    QList<QPointer<McpServerStreamableHttpSession>> exchanges;
    // What arrived on stateless exchanges, in order, including notifications and the cancels the
    // server makes itself. Messages of session objects are not recorded here.
    QList<QJsonObject> exchangeMessages;
    // Counts finished() over all exchanges together, not per exchange.
    int finished = 0;
    // Looked at when a request arrives, so changing it in mid-test affects later requests only;
    // those already in held stay there until the test answers them.
    bool hold = false;
    // Requests kept back, in order of arrival, each with the exchange its answer must be sent on.
    // The id alone would not do, since two clients may use the same one.
    QList<std::pair<QPointer<McpServerStreamableHttpSession>, QJsonObject>> held;
    // When set, it takes the place of both hold and the automatic answers, and it is given
    // notifications as well as requests.
    std::function<void(McpServerStreamableHttpSession *, const QJsonObject &)> onReceived;

    explicit StatelessHost(bool many)
    {
        server.plugin.setMultiSession(many);
        // Both revisions are served unless a test chooses otherwise; a test that does so calls the
        // setter again before start().
        server.plugin.setServedRevisions(Revisions::BothRevisions);
        QObject::connect(&server.plugin, &McpServerStreamHttpPluginInterface::sessionStarted, &server.plugin, [this](McpServerStreamableHttpSession *session) {
            // An initialize session in many-session mode. Its answers carry "session": true
            // instead of the method name, so a reply shows which of the two paths served it.
            if (!session->isStateless()) {
                QObject::connect(session, &McpBase::received, session, [session](const QJsonObject &message) {
                    if (message.contains(QLatin1String("id")))
                        session->send(result(message.value(QLatin1String("id")), {{QStringLiteral("session"), true}}));
                });
                return;
            }
            // The connections are made inside sessionStarted(), before the request is delivered
            // through received(). Connecting later could miss the one request an exchange is there
            // for.
            exchanges.append(session);
            QObject::connect(session, &McpBase::finished, session, [this] {
                ++finished;
            });
            QObject::connect(session, &McpBase::received, session, [this, session](const QJsonObject &message) {
                // Recorded before anything else is decided, so the count is right even when a test
                // takes over or the request is held.
                exchangeMessages.append(message);
                if (onReceived) {
                    onReceived(session, message);
                    return;
                }
                // Notifications are recorded but get no answer from the host; the client still
                // receives its 202 without one.
                if (!message.contains(QLatin1String("id")))
                    return;
                if (hold) {
                    held.append({session, message});
                    return;
                }
                answer(session, message);
            });
        });
    }

    // Static, as everything it needs is in the message and the exchange. The id is copied as a
    // JSON value, so a string id goes back as a string and a number as a number.
    static void answer(McpServerStreamableHttpSession *session, const QJsonObject &message)
    {
        const QJsonValue id = message.value(QLatin1String("id"));
        const QString method = message.value(QLatin1String("method")).toString();
        if (method == QLatin1String("unknown/method"))
            session->send(failure(id, -32601, QStringLiteral("Method not found")));
        else if (method == QLatin1String("test/fail"))
            session->send(failure(id, message.value(QLatin1String("params")).toObject().value(QLatin1String("code")).toInt(), QStringLiteral("failed")));
        else
            session->send(result(id, {{QStringLiteral("method"), method}}));
    }

    [[nodiscard]] bool start()
    {
        return server.start();
    }
};

}

void tst_StreamableHttpServerStateless::initTestCase_data()
{
    QTest::addColumn<bool>("many");
    QTest::newRow("single-session mode") << false;
    QTest::newRow("many-session mode") << true;
}

void tst_StreamableHttpServerStateless::init()
{
    // The pattern matches any warning with text in it, so an unexpected warning fails the test.
    // QtTest drops this setting after each test function, hence init(). A test that provokes a
    // warning must announce it with ignoreMessage() before the call that causes it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerStateless::wireTable_data()
{
    QTest::addColumn<Revisions>("revisions");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // The JSON-RPC error code of the answer; 0 for a result or no body.
    QTest::addColumn<int>("code");
    // The answer's id, as JSON.
    QTest::addColumn<QByteArray>("id");
    // Whether the message reached the host on an exchange.
    QTest::addColumn<bool>("delivered");
    // A header the answer must carry, "Name: value"; empty for none.
    QTest::addColumn<QByteArray>("header");

    // Each row below ends with the same five expectations: status, error code, id, delivered,
    // header. The first group holds valid requests, which reach the host and come back as 200 with
    // the id they were sent with.
    const Revisions both = Revisions::BothRevisions;
    const Revisions only = Revisions::StatelessRevision;
    const QByteArray list = modern("2", "tools/list");
    const QByteArray call = modern("3", "tools/call", R"("name":"echo","arguments":{"text":"x"})");
    const QByteArray none;

    QTest::addRow("tools/list") << both << post(list, standard("tools/list")) << 200 << 0 << QByteArray("2") << true << none;
    QTest::addRow("tools/list, stateless only") << only << post(list, standard("tools/list")) << 200 << 0 << QByteArray("2") << true << none;
    QTest::addRow("string id") << both << post(modern(R"("a")", "tools/list"), standard("tools/list")) << 200 << 0 << QByteArray(R"("a")") << true << none;
    QTest::addRow("tools/call") << both << post(call, standard("tools/call", "echo")) << 200 << 0 << QByteArray("3") << true << none;
    // The name may also travel in Base64 between the marks =?base64? and ?=. The row expects it to
    // be accepted for the body's name echo, so the comparison is made on the decoded value.
    QTest::addRow("Mcp-Name base64") << both << post(call, standard("tools/call", "=?base64?ZWNobw==?=")) << 200 << 0 << QByteArray("3") << true << none;
    // Spaces around a header value are not part of it, so this still equals the name in the body.
    QTest::addRow("Mcp-Name with spaces around") << both << post(call, standard("tools/call", "   echo  ")) << 200 << 0 << QByteArray("3") << true << none;
    QTest::addRow("header names in lower case")
        << both << post(list, "mcp-protocol-version: 2026-07-28\r\nmcp-method: tools/list\r\n") << 200 << 0 << QByteArray("2") << true << none;
    QTest::addRow("header names in upper case")
        << both << post(list, "MCP-PROTOCOL-VERSION: 2026-07-28\r\nMCP-METHOD: tools/list\r\n") << 200 << 0 << QByteArray("2") << true << none;
    // For resources/read the header repeats params.uri, not params.name as it does for tools/call
    // and prompts/get.
    QTest::addRow("resources/read names its URI")
        << both << post(modern("4", "resources/read", R"("uri":"file:///a%20b.txt")"), standard("resources/read", "file:///a%20b.txt")) << 200 << 0
        << QByteArray("4") << true << none;
    QTest::addRow("prompts/get, other name")
        << both << post(modern("4", "prompts/get", R"("name":"p")"), standard("prompts/get", "q")) << 400 << -32020 << QByteArray("4") << false << none;

    // From here on a header and the body disagree. A missing header, a different one and an
    // undecodable one all give -32020 with the request's id, and the host hears nothing of them.
    QTest::addRow("no Mcp-Name") << both << post(call, standard("tools/call")) << 400 << -32020 << QByteArray("3") << false << none;
    QTest::addRow("Mcp-Name differs") << both << post(call, standard("tools/call", "other")) << 400 << -32020 << QByteArray("3") << false << none;
    // The same encoded text as in the accepted row above, but without its padding: that is enough
    // to have it refused rather than compared.
    QTest::addRow("Mcp-Name invalid base64") << both << post(call, standard("tools/call", "=?base64?ZWNobw?=")) << 400 << -32020 << QByteArray("3") << false << none;
    QTest::addRow("no Mcp-Method") << both << post(list, "MCP-Protocol-Version: 2026-07-28\r\n") << 400 << -32020 << QByteArray("2") << false << none;
    QTest::addRow("Mcp-Method differs") << both << post(list, standard("prompts/list")) << 400 << -32020 << QByteArray("2") << false << none;
    // Header names are matched without regard to case, as the rows above show, but the method
    // inside the value is not.
    QTest::addRow("Mcp-Method in other case") << both << post(list, standard("TOOLS/LIST")) << 400 << -32020 << QByteArray("2") << false << none;
    QTest::addRow("no MCP-Protocol-Version") << both << post(list, "Mcp-Method: tools/list\r\n") << 400 << -32020 << QByteArray("2") << false << none;
    // The envelope in the body makes this a stateless request although the header names a session
    // revision, so the answer is a header mismatch and not a missing session.
    QTest::addRow("MCP-Protocol-Version older than the envelope")
        << both << post(list, "MCP-Protocol-Version: 2025-11-25\r\nMcp-Method: tools/list\r\n") << 400 << -32020 << QByteArray("2") << false << none;
    QTest::addRow("envelope without capabilities")
        << both << post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})", standard("tools/list"))
        << 400 << -32602 << QByteArray("5") << false << none;
    // The key is there but its value is a number and not a string. That counts as a bad envelope,
    // -32602, just like a missing key.
    QTest::addRow("envelope version a number")
        << both << post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":2026,"io.modelcontextprotocol/clientCapabilities":{}}}})", standard("tools/list"))
        << 400 << -32602 << QByteArray("5") << false << none;
    // The opposite case: the header alone marks the request as stateless, and then the body has to
    // carry the envelope.
    QTest::addRow("modern header, no envelope")
        << both << post(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})", standard("tools/list")) << 400 << -32602 << QByteArray("6") << false << none;
    // Replaces the version inside the body only, so the header has to be written out to match it.
    const QByteArray future = QByteArray(list).replace("2026-07-28", "2027-01-01");
    QTest::addRow("unsupported version")
        << both << post(future, "MCP-Protocol-Version: 2027-01-01\r\nMcp-Method: tools/list\r\n") << 400 << -32022 << QByteArray("2") << false << none;
    // With neither Mcp-Method nor a version header this could also be -32020. The row fixes the
    // order of the checks: an unsupported version is reported first, so a client learns which
    // versions it may use.
    QTest::addRow("unsupported version before missing headers") << both << post(future, QByteArray()) << 400 << -32022 << QByteArray("2") << false << none;
    // These three rows show how the host's error code picks the HTTP status when nothing has been
    // streamed yet: -32601 gives 404, -32021 gives 400 and -32602 stays 200. The server's own
    // -32602 for a bad envelope is 400, so the status depends on who made the error, and delivered
    // tells the two apart.
    QTest::addRow("unknown method: the host's -32601 is 404")
        << both << post(modern("7", "unknown/method"), standard("unknown/method")) << 404 << -32601 << QByteArray("7") << true << none;
    QTest::addRow("the host's -32021 is 400")
        << both << post(modern("8", "test/fail", R"("code":-32021)"), standard("test/fail")) << 400 << -32021 << QByteArray("8") << true << none;
    QTest::addRow("the host's -32602 is 200")
        << both << post(modern("8", "test/fail", R"("code":-32602)"), standard("test/fail")) << 200 << -32602 << QByteArray("8") << true << none;
    // No id, no answer: 202 with an empty body, while the message still reaches the host on an
    // exchange of its own.
    QTest::addRow("notification")
        << both << post(modern(QByteArray(), "notifications/cancelled", R"("requestId":1)"), standard("notifications/cancelled")) << 202 << 0
        << QByteArray() << true << none;
    // The error answers the whole batch and not one request in it, so its id is null although the
    // element has id 2.
    QTest::addRow("batch with a modern message") << both << post('[' + list + ']', QByteArray()) << 400 << -32600 << QByteArray("null") << false << none;
    // Unlike a request, a notification under the stateless header is accepted without an envelope.
    QTest::addRow("notification under a modern header, no envelope")
        << both << post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", standard("notifications/cancelled")) << 202 << 0
        << QByteArray() << true << none;
    // A notification with wrong headers is refused rather than accepted silently; as it has no id
    // to repeat, the error carries null.
    QTest::addRow("notification, Mcp-Method differs")
        << both << post(modern(QByteArray(), "notifications/cancelled"), standard("notifications/progress")) << 400 << -32020 << QByteArray("null") << false << none;
    // An empty _meta is treated like a missing one: the header made the claim and the body does
    // not back it up.
    QTest::addRow("modern header over a body without envelope keys")
        << both << post(R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"_meta":{}}})", standard("tools/list")) << 400 << -32602 << QByteArray("6") << false << none;
    // Only a claim in the body makes a batch stateless; this one takes
    // the session path, which has no session for it.
    QTest::addRow("batch under a modern header")
        << both << post(R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", standard("tools/list")) << 400 << -32600 << QByteArray("null") << false << none;
    // The body starts a session while the header names the stateless revision. The server reports
    // the contradiction instead of choosing one of the two paths.
    QTest::addRow("initialize with a modern header")
        << both << post(R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", standard("initialize")) << 400
        << -32020 << QByteArray("9") << false << none;
    QTest::addRow("not JSON, modern header") << both << post("{", standard("tools/list")) << 400 << -32700 << QByteArray("null") << false << none;
    // A null id makes the message neither a valid request nor a notification, so it is refused and
    // not answered with 202.
    QTest::addRow("null id") << both << post(modern("null", "tools/list"), standard("tools/list")) << 400 << -32600 << QByteArray("null") << false << none;
    // The message is invalid but its id can still be read, so the error repeats 2 instead of null.
    QTest::addRow("no jsonrpc member")
        << both << post(QByteArray(list).replace(R"("jsonrpc":"2.0",)", ""), standard("tools/list")) << 400 << -32600 << QByteArray("2") << false << none;

    // The session path beside it, as before; and what a server of the
    // stateless revision alone says to older clients.
    QTest::addRow("legacy initialize, both revisions")
        << both << post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", QByteArray()) << 200 << 0
        << QByteArray("1") << false << QByteArray("Mcp-Session-Id");
    // Nothing in this request claims the stateless revision, so it goes down the session path and
    // fails there for want of a session, with a null id.
    QTest::addRow("legacy request without session, both revisions")
        << both << post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", QByteArray()) << 400 << -32600 << QByteArray("null") << false << none;
    // With no session path to fall back on, older clients are told that their version is
    // unsupported, -32022, under their own id.
    QTest::addRow("legacy initialize, stateless only")
        << only << post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", QByteArray()) << 400 << -32022
        << QByteArray("1") << false << none;
    QTest::addRow("legacy request, stateless only")
        << only << post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "MCP-Protocol-Version: 2025-06-18\r\n") << 400 << -32022 << QByteArray("1")
        << false << none;
    // A notification cannot be answered with an error, so it is accepted with 202 and then
    // dropped: delivered is false.
    QTest::addRow("legacy notification, stateless only")
        << only << post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", QByteArray()) << 202 << 0 << QByteArray() << false << none;
    // GET and DELETE belong to sessions. Where sessions are served they fail with 400 for lack of
    // one; where they are not, the method itself is not allowed and Allow names POST as what is
    // left.
    const QByteArray get = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    const QByteArray del = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::addRow("GET, both revisions") << both << get << 400 << -32600 << QByteArray("null") << false << none;
    QTest::addRow("DELETE, both revisions") << both << del << 400 << -32600 << QByteArray("null") << false << none;
    QTest::addRow("GET, stateless only") << only << get << 405 << -32000 << QByteArray("null") << false << QByteArray("Allow: POST");
    QTest::addRow("DELETE, stateless only") << only << del << 405 << -32000 << QByteArray("null") << false << QByteArray("Allow: POST");
    QTest::addRow("PUT, stateless only") << only << QByteArray("PUT /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n") << 405 << -32000
                                         << QByteArray("null") << false << QByteArray("Allow: POST");
}

void tst_StreamableHttpServerStateless::wireTable()
{
    QFETCH_GLOBAL(bool, many);
    QFETCH(Revisions, revisions);
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QByteArray, id);
    QFETCH(bool, delivered);
    QFETCH(QByteArray, header);

    StatelessHost host(many);
    // Replaces the constructor's choice, and comes before start() so that the server serves the
    // row's revisions from its first request.
    host.server.plugin.setServedRevisions(revisions);
    QVERIFY(host.start());

    // Only the row with the broken body logs a warning. Announcing it for the others would fail
    // them, since QtTest also fails a test whose expected message never comes.
    if (code == -32700)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid json:")));
    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(request);
    // The server closes the connection after an answer, so from here on the reply is complete and
    // the checks below need no further waiting.
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.status(), status);

    const QJsonObject body = Wire::object(client.body());
    if (status == 202) {
        QCOMPARE(client.body(), QByteArray());
    } else {
        QCOMPARE(client.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(body.value(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
        // The id goes into an array because a JSON document holds an array or an object, not a
        // bare value. The comparison is on text, so the type counts: [2] is not ["2"].
        QCOMPARE(QJsonDocument(QJsonArray{body.value(QLatin1String("id"))}).toJson(QJsonDocument::Compact), '[' + id + ']');
        if (code != 0)
            QCOMPARE(body.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), code);
        else
            QVERIFY(body.value(QLatin1String("result")).isObject());
    }
    if (!header.isEmpty()) {
        const qsizetype colon = header.indexOf(':');
        // Without a colon the column gives just a name, and any non-empty value will do, as for a
        // generated session id. With one the value is compared too: in "Allow: POST" the colon is
        // at 5, so left(5) is "Allow" and mid(7) is "POST".
        if (colon < 0)
            QVERIFY(!client.header(header).isEmpty());
        else
            QCOMPARE(client.header(header.left(colon)), header.mid(colon + 2));
    }

    // Both are checked because a refused request must not even start an exchange, let alone
    // deliver a message on one.
    QCOMPARE(host.exchanges.size(), delivered ? 1 : 0);
    QCOMPARE(host.exchangeMessages.size(), delivered ? 1 : 0);
    if (delivered) {
        // The body starts after the first blank line, hence the 4 for its CRLF pair. Both sides
        // are parsed and written again, so key order and spacing do not matter, only that the
        // content arrived unchanged, envelope included.
        QCOMPARE(Wire::compact(host.exchangeMessages.first()), Wire::compact(Wire::object(request.mid(request.indexOf("\r\n\r\n") + 4))));
        // The client may see the close before the exchange has finished and been deleted, so both
        // are waited for while the event loop runs.
        QTRY_COMPARE(host.finished, 1);
        QTRY_VERIFY(host.exchanges.first().isNull());
    }
}

// The texts a client or a conformance check may read, byte for byte.
void tst_StreamableHttpServerStateless::exactAnswers_data()
{
    // These rows compare the complete reply, head included, so a changed word, key or header fails
    // them. The JSON is in sorted key order, as Qt writes it.
    QTest::addColumn<Revisions>("revisions");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    const Revisions both = Revisions::BothRevisions;
    const QByteArray bad = "HTTP/1.1 400 Bad Request";
    const QByteArray call = modern("3", "tools/call", R"("name":"echo")");
    QTest::addRow("unsupported version")
        << both << post(modern("2", "tools/list").replace("2026-07-28", "2027-01-01"), "MCP-Protocol-Version: 2027-01-01\r\nMcp-Method: tools/list\r\n")
        << Wire::json(bad, R"({"error":{"code":-32022,"data":{"requested":"2027-01-01","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2027-01-01"},"id":2,"jsonrpc":"2.0"})");
    // The faulty key is named twice, in data for programs and in the message for people. For an
    // envelope that is missing altogether, a row further down expects another form of data that
    // lists _meta.
    QTest::addRow("envelope without capabilities")
        << both << post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})", standard("tools/list"))
        << Wire::json(bad, R"({"error":{"code":-32602,"data":{"envelope":{"key":"io.modelcontextprotocol/clientCapabilities","problem":"missing"}},)"
                           R"("message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/clientCapabilities: missing"},"id":5,"jsonrpc":"2.0"})");
    // The first literal needs the delimiter x because its text contains (missing)", and a closing
    // parenthesis followed by a quote would end a plain raw string there.
    QTest::addRow("no Mcp-Name")
        << both << post(call, standard("tools/call"))
        << Wire::json(bad, R"x({"error":{"code":-32020,"data":{"mismatch":{"body":"the body carries params.name=\"echo\" but the required Mcp-Name header is absent","header":"(missing)"}},)x"
                           R"("message":"Bad Request: the request headers and body disagree: the body carries params.name=\"echo\" but the required Mcp-Name header is absent"},"id":3,"jsonrpc":"2.0"})");
    // The data repeats the header as it was sent, still encoded, since there is no decoded value
    // to show.
    QTest::addRow("Mcp-Name invalid base64")
        << both << post(call, standard("tools/call", "=?base64?ZWNobw?="))
        << Wire::json(bad, R"({"error":{"code":-32020,"data":{"mismatch":{"body":"the Mcp-Name header carries an invalid Base64 sentinel value","header":"=?base64?ZWNobw?="}},)"
                           R"("message":"Bad Request: the request headers and body disagree: the Mcp-Name header carries an invalid Base64 sentinel value"},"id":3,"jsonrpc":"2.0"})");
    QTest::addRow("initialize with a modern header")
        << both << post(R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{}})", standard("initialize"))
        << Wire::json(bad, R"({"error":{"code":-32020,"data":{"mismatch":{"body":"an initialize request (legacy handshake) was sent with a modern MCP-Protocol-Version header","header":"2026-07-28"}},)"
                           R"("message":"Bad Request: the request headers and body disagree: an initialize request (legacy handshake) was sent with a modern MCP-Protocol-Version header"},"id":9,"jsonrpc":"2.0"})");
    QTest::addRow("modern header, no envelope")
        << both << post(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})", standard("tools/list"))
        << Wire::json(bad, R"({"error":{"code":-32602,"data":{"envelope":{"missing":["_meta"]}},"message":"Invalid params: the MCP-Protocol-Version header names protocol revision 2026-07-28, )"
                           R"(but the request is missing the required per-request envelope key(s): _meta"},"id":6,"jsonrpc":"2.0"})");
    QTest::addRow("batch")
        << both << post('[' + modern("2", "tools/list") + ']', QByteArray())
        << Wire::json(bad, R"({"error":{"code":-32600,"message":"Bad Request: JSON-RPC batches may not contain requests for protocol revision 2026-07-28 or later"},"id":null,"jsonrpc":"2.0"})");
    QTest::addRow("unknown method")
        << both << post(modern("14", "unknown/method"), standard("unknown/method"))
        << Wire::json("HTTP/1.1 404 Not Found", R"({"error":{"code":-32601,"message":"Method not found"},"id":14,"jsonrpc":"2.0"})");
    QTest::addRow("GET, stateless only")
        << Revisions::StatelessRevision << QByteArray("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        << Wire::json("HTTP/1.1 405 Method Not Allowed", R"({"error":{"code":-32000,"message":"Method not allowed."},"id":null,"jsonrpc":"2.0"})", "Allow: POST\r\n");
}

void tst_StreamableHttpServerStateless::exactAnswers()
{
    QFETCH_GLOBAL(bool, many);
    QFETCH(Revisions, revisions);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    StatelessHost host(many);
    host.server.plugin.setServedRevisions(revisions);
    QVERIFY(host.start());
    // The same bytes are expected in both session modes, so a stateless answer may not depend on
    // the mode.
    QCOMPARE(host.server.exchange(request), answer);
}

void tst_StreamableHttpServerStateless::streamedAnswer()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    // The first notification sent before the answer forces an event stream. Without the two
    // progress messages this error would be a plain JSON body with status 404.
    host.onReceived = [](McpServerStreamableHttpSession *session, const QJsonObject &message) {
        session->send(progress(1));
        session->send(progress(2));
        session->send(failure(message.value(QLatin1String("id")), -32601, QStringLiteral("Method not found")));
    };
    QVERIFY(host.start());

    const QByteArray answer = host.server.exchange(post(modern("1", "unknown/method"), standard("unknown/method")));
    // Once streamed, the status is committed: the error is the last event.
    QCOMPARE(answer,
             streamHead
                 + "event: message\ndata: " + Wire::compact(progress(1)) + "\n\n"
                 + "event: message\ndata: " + Wire::compact(progress(2)) + "\n\n"
                 + "event: message\ndata: " + Wire::compact(failure(1, -32601, QStringLiteral("Method not found"))) + "\n\n");
    QTRY_COMPARE(host.finished, 1);
}

void tst_StreamableHttpServerStateless::sameIdFromTwoClients()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    host.hold = true;
    QVERIFY(host.start());

    RawHttpClient first;
    RawHttpClient second;
    QVERIFY(first.connectTo(host.server.port));
    QVERIFY(second.connectTo(host.server.port));
    first.write(post(modern("1", "tools/list"), standard("tools/list")));
    // The second request is written only after the first has arrived, so index 0 of held is surely
    // the first client's and index 1 the second's.
    QTRY_COMPARE(host.held.size(), 1);
    second.write(post(modern("1", "tools/list"), standard("tools/list")));
    QTRY_COMPARE(host.held.size(), 2);
    QVERIFY(host.held.at(0).first != host.held.at(1).first);

    // Answered in reverse order, each with what only its exchange knows.
    host.held.at(1).first->send(result(1, {{QStringLiteral("client"), 2}}));
    // Both results have id 1 and differ only in the client number. If answers were matched to
    // connections by id, the numbers would be swapped or lost in the checks below.
    host.held.at(0).first->send(result(1, {{QStringLiteral("client"), 1}}));
    QVERIFY(first.waitForClosed());
    QVERIFY(second.waitForClosed());
    QCOMPARE(first.body(), Wire::compact(result(1, {{QStringLiteral("client"), 1}})));
    QCOMPARE(second.body(), Wire::compact(result(1, {{QStringLiteral("client"), 2}})));
    QTRY_COMPARE(host.finished, 2);
}

void tst_StreamableHttpServerStateless::closedStreamCancels_data()
{
    QTest::addColumn<QByteArray>("method");
    // Whether the host sends a notification before the client leaves, which opens the stream. For
    // subscriptions/listen it is false and a head is expected all the same: that method opens its
    // stream before the host has sent anything.
    QTest::addColumn<bool>("streamFirst");
    QTest::addColumn<QByteArray>("head");

    QTest::addRow("waiting for a JSON answer") << QByteArray("tools/call") << false << QByteArray();
    QTest::addRow("streaming") << QByteArray("tools/call") << true << streamHead;
    QTest::addRow("subscriptions/listen") << QByteArray("subscriptions/listen") << false << streamHead;
}

// The client going away is the host's only news that a request is over:
// it comes as a cancel naming the request, then finished(); what the host
// sends later is dropped without a word.
void tst_StreamableHttpServerStateless::closedStreamCancels()
{
    QFETCH_GLOBAL(bool, many);
    QFETCH(QByteArray, method);
    QFETCH(bool, streamFirst);
    QFETCH(QByteArray, head);

    StatelessHost host(many);
    // At the cancel, the host answers as if nothing had happened.
    host.onReceived = [&host](McpServerStreamableHttpSession *session, const QJsonObject &message) {
        // The request itself is kept back; the later call with the cancel falls through to the two
        // sends below, which go to a client that has already left.
        if (message.value(QLatin1String("method")).toString() != QLatin1String("notifications/cancelled")) {
            host.held.append({session, message});
            return;
        }
        session->send(progress(2));
        session->send(result(QStringLiteral("r1"), {}));
    };
    QVERIFY(host.start());

    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    // The method without a name gets a null array, so standard() leaves Mcp-Name out; for
    // tools/call the header has to match params.name.
    const QByteArray name = method == "tools/call" ? QByteArray("echo") : QByteArray();
    client.write(post(modern(R"("r1")", method, method == "tools/call" ? QByteArray(R"("name":"echo")") : QByteArray()), standard(method, name)));
    QTRY_COMPARE(host.held.size(), 1);
    // A guarded pointer, because the end of the test waits for the server to delete the exchange.
    const QPointer<McpServerStreamableHttpSession> exchange = host.held.first().first;
    // Watches the late sends made at the cancel. Together with the ban on warnings from init() it
    // shows that they are dropped silently.
    QSignalSpy errors(exchange.data(), &McpBase::error);
    if (streamFirst)
        exchange->send(progress(1));
    // Waits until the stream is really open before the client breaks off. With a JSON answer
    // pending nothing is sent, and there is nothing to wait for.
    if (!head.isEmpty())
        QVERIFY(client.waitForBytes(head.size()));
    QVERIFY(client.received().startsWith(head));

    client.abort();
    QTRY_COMPARE(host.finished, 1);
    // The request and one cancel. A second cancel, or none, would fail here.
    QCOMPARE(host.exchangeMessages.size(), 2);
    QCOMPARE(Wire::compact(host.exchangeMessages.at(1)),
             QByteArray(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"The client closed the stream.","requestId":"r1"}})"));
    QCOMPARE(errors.count(), 0);
    QTRY_VERIFY(exchange.isNull());
}

// A subscription stream is never cut by the request time-outs while the
// client reads: keep-alive comments keep it busy long after all of them.
void tst_StreamableHttpServerStateless::listenOutlivesTimeouts()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    host.hold = true;
    // All four time-outs are 20 ms and the comments come 60 ms apart, so by the third comment,
    // after about 180 ms, each time-out could have run out several times over.
    host.server.plugin.setIdleTimeout(20);
    host.server.plugin.setHeadTimeout(20);
    host.server.plugin.setBodyTimeout(20);
    host.server.plugin.setWriteTimeout(20);
    host.server.plugin.setStatelessKeepAliveInterval(60);
    QVERIFY(host.start());

    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(post(modern("1", "subscriptions/listen"), standard("subscriptions/listen")));
    QTRY_COMPARE(host.held.size(), 1);
    const QByteArray head = streamHead;
    const QByteArray comment = ": keep-alive\n\n";
    QVERIFY(client.waitForBytes(head.size() + 3 * comment.size(), 10000));
    QCOMPARE(client.received(), head + comment + comment + comment);

    // The host's notifications go out as events between the comments.
    host.held.first().first->send(progress(1));
    const QByteArray event = "event: message\ndata: " + Wire::compact(progress(1)) + "\n\n";
    // Looks for the event anywhere in the stream, as further comments may arrive before or after
    // it.
    QTRY_VERIFY(client.received().contains(event));
    QVERIFY(client.isConnected());
    QCOMPARE(host.finished, 0);
}

void tst_StreamableHttpServerStateless::waitingLimit()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    host.hold = true;
    // A subscription counts as a waiting request for as long as it is open, so one plain request
    // and one listen fill a limit of 2.
    host.server.plugin.setMaximumWaitingRequests(2);
    QVERIFY(host.start());

    RawHttpClient first;
    RawHttpClient second;
    QVERIFY(first.connectTo(host.server.port));
    QVERIFY(second.connectTo(host.server.port));
    first.write(post(modern("1", "tools/list"), standard("tools/list")));
    second.write(post(modern("2", "subscriptions/listen"), standard("subscriptions/listen")));
    // Both must have reached the host before the limit is tried; otherwise the request below could
    // still find a free place.
    QTRY_COMPARE(host.held.size(), 2);

    // Notifications wait for nobody: they pass at the limit.
    QCOMPARE(QByteArray(host.server.exchange(post(modern(QByteArray(), "notifications/cancelled", R"("requestId":1)"), standard("notifications/cancelled")))),
             Wire::accepted);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Request refused, already 2 stateless requests waiting")));
    // A refusal for load, so it has status 503 and a Retry-After header, yet still repeats the id
    // of the request.
    QCOMPARE(host.server.exchange(post(modern("3", "tools/list"), standard("tools/list"))),
             Wire::json("HTTP/1.1 503 Service Unavailable", R"({"error":{"code":-32000,"message":"Too many requests waiting"},"id":3,"jsonrpc":"2.0"})",
                        "Retry-After: 1\r\n"));
    // The third request was turned away by the server, so the host never had to hold it.
    QCOMPARE(host.held.size(), 2);

    // An answered request makes room; so does a client that goes away.
    host.held.first().first->send(result(1, {}));
    QVERIFY(first.waitForClosed());
    // Lets the next request be answered at once. The other request is still held and takes one of
    // the two places, so this one fits only because an answer freed the other.
    host.hold = false;
    QCOMPARE(RawHttpClient::exchange(host.server.port, post(modern("4", "tools/list"), standard("tools/list"))),
             Wire::json("HTTP/1.1 200 OK", Wire::compact(result(4, {{QStringLiteral("method"), QStringLiteral("tools/list")}}))));
}

// The revision has no requests from server to client on an exchange.
void tst_StreamableHttpServerStateless::requestToClientRefused()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    host.hold = true;
    QVERIFY(host.start());

    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(post(modern("1", "tools/list"), standard("tools/list")));
    QTRY_COMPARE(host.held.size(), 1);
    // A plain pointer is enough here: the exchange stays open until its request has been answered,
    // which is the last thing the test does with it.
    McpServerStreamableHttpSession *exchange = host.held.first().first;
    QSignalSpy errors(exchange, &McpBase::error);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Request to the client on a stateless exchange refused")));
    // An id together with a method makes this a request to the client. A notification, without the
    // id, may be sent on an exchange and would open a stream.
    exchange->send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                               {QStringLiteral("id"), 99},
                               {QStringLiteral("method"), QStringLiteral("sampling/createMessage")}});
    // Checked without waiting: error() is emitted within send() itself.
    QCOMPARE(errors.count(), 1);
    // Nothing went out; the request still gets its answer.
    exchange->send(result(1, {}));
    QVERIFY(client.waitForClosed());
    // The whole reply is compared, and it is plain JSON and not a stream. The refused message
    // therefore left no trace and did not commit the answer to streaming either.
    QCOMPARE(client.received(), Wire::json("HTTP/1.1 200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"));
}

void tst_StreamableHttpServerStateless::exchangeCarriesHeaders()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    host.hold = true;
    QVERIFY(host.start());

    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(post(modern("1", "tools/call", R"("name":"echo","arguments":{"region":"eu"})"),
                      standard("tools/call", "echo") + "Mcp-Param-Region: eu\r\n"));
    QTRY_COMPARE(host.held.size(), 1);
    McpServerStreamableHttpSession *exchange = host.held.first().first;
    QVERIFY(exchange->isStateless());
    // An exchange belongs to no session, so its session id is empty; isStateless() is what tells
    // it from a session object.
    QCOMPARE(exchange->sessionId(), QByteArray());
    const QList<QPair<QByteArray, QByteArray>> headers = exchange->requestHeaders();
    // The names come back in lower case although they were sent as Mcp-Param-Region and Mcp-Name,
    // so a search has to use lower case. The values are left as sent.
    QVERIFY(headers.contains(QPair<QByteArray, QByteArray>("mcp-param-region", "eu")));
    QVERIFY(headers.contains(QPair<QByteArray, QByteArray>("mcp-name", "echo")));
    // The schema ties an argument to a header: x-mcp-header with the value Region on the property
    // region means that Mcp-Param-Region must repeat that argument.
    const QJsonObject schema{{QStringLiteral("properties"),
                              QJsonObject{{QStringLiteral("region"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                                                                 {QStringLiteral("x-mcp-header"), QStringLiteral("Region")}}}}}};
    // The header says eu, so the argument eu passes and us, in the next check, does not.
    QVERIFY(McpServerStreamableHttp::checkParameterHeaders(schema, QJsonObject{{QStringLiteral("region"), QStringLiteral("eu")}}, headers, nullptr));
    QVERIFY(!McpServerStreamableHttp::checkParameterHeaders(schema, QJsonObject{{QStringLiteral("region"), QStringLiteral("us")}}, headers, nullptr));
    exchange->send(result(1, {}));
    QVERIFY(client.waitForClosed());
}

// stop() ends every open exchange, its client without an answer.
void tst_StreamableHttpServerStateless::stopEndsExchanges()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    host.hold = true;
    QVERIFY(host.start());

    RawHttpClient waiting;
    RawHttpClient listening;
    QVERIFY(waiting.connectTo(host.server.port));
    QVERIFY(listening.connectTo(host.server.port));
    waiting.write(post(modern("1", "tools/list"), standard("tools/list")));
    listening.write(post(modern("2", "subscriptions/listen"), standard("subscriptions/listen")));
    // One exchange waits with nothing sent yet and the other has an open stream, so stop() has to
    // end both kinds.
    QTRY_COMPARE(host.held.size(), 2);

    QSignalSpy finished(&host.server.plugin, &McpServerStreamHttpPluginInterface::finished);
    host.server.plugin.stop();
    // Compared at once, without waiting: both exchanges and the plugin itself have finished by the
    // time stop() returns.
    QCOMPARE(host.finished, 2);
    QCOMPARE(finished.count(), 1);
    QVERIFY(waiting.waitForClosed());
    QVERIFY(listening.waitForClosed());
    // Not even a status line: the connection just closes.
    QCOMPARE(waiting.received(), QByteArray());
    // Ended by the host, not the client: no cancel.
    QCOMPARE(host.exchangeMessages.size(), 2);
}

// A session and stateless requests side by side on one endpoint: the
// session keeps its own ids, the stateless request is told nothing of it.
void tst_StreamableHttpServerStateless::sessionPathUnchangedBeside()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    QVERIFY(host.start());

    const QByteArray session = host.server.openSession();
    QVERIFY(!session.isEmpty());
    QSignalSpy received(&host.server.plugin, &McpServerStreamHttpPluginInterface::received);
    // In single-session mode session messages arrive through the plugin and not on a session
    // object, so the host's constructor does not answer them and the test has to. The reply has
    // the same form in both modes, which lets one expectation serve both.
    if (!many) {
        host.server.onReceived = [&host](const QJsonObject &message) {
            if (message.contains(QLatin1String("id")))
                host.server.plugin.send(result(message.value(QLatin1String("id")), {{QStringLiteral("session"), true}}));
        };
    }
    // The same id on both paths at once.
    QCOMPARE(host.server.exchange(StreamableHttpServer::post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", session)),
             Wire::json("HTTP/1.1 200 OK", R"({"id":1,"jsonrpc":"2.0","result":{"session":true}})"));
    // The session id is sent along on purpose. The answer names the method and lacks "session":
    // true, so the envelope and headers decide the path and the session id does not.
    QCOMPARE(host.server.exchange(post(modern("1", "tools/list"), standard("tools/list") + "Mcp-Session-Id: " + session + "\r\n")),
             Wire::json("HTTP/1.1 200 OK", R"({"id":1,"jsonrpc":"2.0","result":{"method":"tools/list"}})"));
    // The session's own request started no exchange; only the stateless one did.
    QCOMPARE(host.exchanges.size(), 1);
}

// The 4 MiB bound on bodies outside a session is for initialize; a
// stateless request is valid without one.
void tst_StreamableHttpServerStateless::largeStatelessBody()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    QVERIFY(host.start());

    // 5 MiB, so the body is over the 4 MiB bound before the JSON around it is counted.
    const QByteArray text(5 * 1024 * 1024, 'x');
    // The raw literal ends inside an open JSON string. The text follows, and the last piece closes
    // the string and the arguments object; modern() adds the rest.
    const QByteArray body = modern("1", "tools/call", R"("name":"echo","arguments":{"text":")" + text + "\"}");
    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(post(body, standard("tools/call", "echo")));
    QVERIFY(client.waitForClosed(20000));
    QCOMPARE(client.status(), 200);
    QCOMPARE(host.exchangeMessages.size(), 1);

    // Without the revision's header it is what it always was: refused by
    // its head.
    const QByteArray plain = post(body, QByteArray());
    // Just the head is sent, up to and including the blank line, while its Content-Length still
    // announces more than 5 MiB. The refusal can therefore not depend on the body having arrived.
    QCOMPARE(RawHttpClient::exchange(host.server.port, plain.left(plain.indexOf("\r\n\r\n") + 4)), Wire::answer("HTTP/1.1 413 Content Too Large"));
}

// The new settings: defaults, refusals, and the version list on the wire.
void tst_StreamableHttpServerStateless::settings()
{
    QFETCH_GLOBAL(bool, many);
    StatelessHost host(many);
    McpServerStreamHttpPluginInterface &plugin = host.server.plugin;
    // The host's constructor has already changed the served revisions of its plugin, so the
    // defaults are read from an untouched one.
    McpServerStreamHttpPluginInterface fresh;
    QCOMPARE(fresh.servedRevisions(), Revisions::InitializeRevisions);
    QCOMPARE(fresh.statelessProtocolVersions(), QStringList{QStringLiteral("2026-07-28")});
    QCOMPARE(fresh.statelessKeepAliveInterval(), 15000);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Setting ignored, out of range:.*statelessKeepAliveInterval.*-1")));
    // A refused value leaves the old setting in place and logs a warning; it is not moved to the
    // nearest allowed value.
    plugin.setStatelessKeepAliveInterval(-1);
    QCOMPARE(plugin.statelessKeepAliveInterval(), 15000);
    // Zero is within the range and is stored as it is, without a warning.
    plugin.setStatelessKeepAliveInterval(0);
    QCOMPARE(plugin.statelessKeepAliveInterval(), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Setting ignored, out of range:.*statelessProtocolVersions")));
    // An empty list would leave no version to serve, so it is refused and the default stays.
    plugin.setStatelessProtocolVersions({});
    QCOMPARE(plugin.statelessProtocolVersions(), QStringList{QStringLiteral("2026-07-28")});

    // The list is replaced, not extended: the first request below, with the former default
    // version, is now refused and told of the new one.
    plugin.setStatelessProtocolVersions({QStringLiteral("2026-12-01")});
    QCOMPARE(plugin.statelessProtocolVersions(), QStringList{QStringLiteral("2026-12-01")});
    QVERIFY(host.start());
    QCOMPARE(host.server.exchange(post(modern("1", "tools/list"), standard("tools/list"))),
             Wire::json("HTTP/1.1 400 Bad Request",
                        R"({"error":{"code":-32022,"data":{"requested":"2026-07-28","supported":["2026-12-01"]},"message":"Unsupported protocol version: 2026-07-28"},"id":1,"jsonrpc":"2.0"})"));
    // The version has to change in the envelope and in the header alike, or the request would fail
    // as a mismatch.
    QCOMPARE(host.server.exchange(post(modern("2", "tools/list").replace("2026-07-28", "2026-12-01"), "MCP-Protocol-Version: 2026-12-01\r\nMcp-Method: tools/list\r\n")),
             Wire::json("HTTP/1.1 200 OK", R"({"id":2,"jsonrpc":"2.0","result":{"method":"tools/list"}})"));

    // Back to the session revisions only: a stateless request is what it
    // always was to this server, a request without a session.
    plugin.setServedRevisions(Revisions::InitializeRevisions);
    // The setting was changed while the server was running and already holds for the next request,
    // which is now judged by the session rules although it has all the stateless headers.
    QCOMPARE(host.server.exchange(post(modern("3", "tools/list"), standard("tools/list"))),
             Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized"));
    // Of the three requests only the second was served on an exchange; the first and the third
    // were refused before one was started.
    QCOMPARE(host.exchanges.size(), 1);
}

// Supplies main() for the test class. As the class with Q_OBJECT is declared in a .cpp file, the
// code moc generates for it has to be included after it, or the program would not link.
QTEST_MAIN(tst_StreamableHttpServerStateless)
#include "tst_streamablehttpserver_stateless.moc"
