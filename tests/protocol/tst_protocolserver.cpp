/*
 * Plays the client of a McpProtocolServer with JSON-RPC messages and compares what comes back,
 * often byte for byte. init() builds a new server and FakePeer for each data row and registers a
 * fixed set of tools, resources, prompt and completions, which the expected answers rely on. A
 * test then speaks an older revision after handshake(), or the stateless one by putting the _meta
 * envelope in its requests. The tool "slow" leaves its open McpToolCall in lastCall, so the test
 * acts as the host through lastCall and as the client through peer. The HTTP tests attach the same
 * server to a real transport on a local port and reach it with the protocol client or with plain
 * posts.
 */
#include "fakepeer.h"

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolclient.h"
#include "mcpprotocolserver.h"
#include "mcpprotocolsettings.h"
#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamhttpplugininterface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// McpProtocolServer on an in-process peer (exact messages in and out), and
// once over Streamable HTTP with the protocol client on the other end.
class TestProtocolServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() and cleanup() around every test function and, where there is a _data()
    // slot, around every row of it. No registration, limit or id carries over from one row to the
    // next.
    void init();
    void cleanup();

    // Qt Test pairs a slot ending in _data with the slot of the same name without the suffix and
    // runs the latter once per row. Renaming one of the two alone cuts the rows off from their
    // test.
    void initialize_data();
    void initialize();
    void requests_data();
    void requests();
    void asyncCallProgressAndLogging();
    void cancelMidCall();
    void callEndsWithoutAnswer_data();
    void callEndsWithoutAnswer();
    void requestsToClient_data();
    void requestsToClient();
    void listChanged();
    void capabilitiesFollowContent();
    void subscriptions();
    void tooManyCalls();
    void overStreamableHttp_data();
    void overStreamableHttp();

    // The stateless revision.
    void firstMessage_data();
    void firstMessage();
    void statelessRequests_data();
    void statelessRequests();
    void statelessCall_data();
    void statelessCall();
    void statelessCancel();
    void listen_data();
    void listen();
    void listenLimitAndErrors();
    void inputRounds_data();
    void inputRounds();
    void inputRoundsOlderRevision();
    void statelessSettings();
    void statelessOverHttp_data();
    void statelessOverHttp();
    void listenOverHttp();
    void toolAnswerBytes_data();
    void toolAnswerBytes();

private:
    // Takes the next id from nextId at every call, delivered or not, so the order of calls decides
    // the ids in the answers. Empty params are left out of the message altogether; a test that
    // needs an empty params object has to insert it itself.
    QJsonObject request(const QString &method, const QJsonObject &params = QJsonObject());
    // Attaches the server to http on an ephemeral port and starts it.
    bool serveOverHttp(McpServerStreamHttpPluginInterface &http);
    // Brings peer into an initialized session of revision 2025-06-18 with the given client
    // capabilities. It uses up id 1, so the first request() after it carries id 2, and it empties
    // peer->sent, so a test counts its own messages from zero.
    void handshake(const QJsonObject &capabilities = QJsonObject());

    // Owned by the fixture: created in init(), deleted in cleanup(). Transports that a test
    // creates on its stack are gone before that, since the test function has returned by then.
    McpProtocolServer *server = nullptr;
    FakePeer *peer = nullptr;
    // Set by the handler of "slow" from init(). It turns null when the call object is deleted,
    // which is how the tests see that an ended call was cleaned up. A test that registers its own
    // "slow" replaces that handler, and lastCall then stays null.
    QPointer<McpToolCall> lastCall;
    // Numeric ids for request(), restarted at 1 by init(). Messages written as literals bring
    // their own ids and do not touch this counter.
    int nextId = 1;

};

namespace {

// Text that is not a JSON object gives an empty object and no error, so a typo in a literal shows
// up later, as an unexpected answer or a failed comparison.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal text whatever order they were
// filled in. The expected texts below must therefore list their keys in sorted order: "error" or
// "id" before "jsonrpc", and "$defs" and "_meta" before names in lower-case letters.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The envelope of the stateless revision, as a client sends it.
const QByteArray Envelope = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// A bare member without braces, to be pasted into the text of a result. It goes first in there,
// because an underscore sorts before the lower-case letters of the other keys.
const QByteArray ServerInfoMeta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server","version":"1.2"}})";

// ENV in a message stands for the envelope.
QJsonObject withEnvelope(QByteArray json)
{
    return QJsonDocument::fromJson(json.replace("ENV", Envelope)).object();
}

// One entry per blank-separated word: "legacy -32601" gives two. No entry can hold a blank itself.
QStringList kinds(const char *list)
{
    return QString::fromLatin1(list).split(QLatin1Char(' '));
}

// What kind of answer a message got: "legacy" or "modern" for a result
// (modern ones carry resultType and the server's identity), else the error code.
QString answerKind(const QJsonObject &answer)
{
    // An error answer is known by its code alone, as text such as "-32602", so that results and
    // errors fit in one list.
    if (answer.contains(QLatin1String("error")))
        return QString::number(answer.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt());
    const QJsonObject result = answer.value(QLatin1String("result")).toObject();
    // The two marks of a stateless answer are read separately: the server's identity in _meta, and
    // resultType being exactly "complete". Any other resultType counts as not typed here.
    const bool stamped = result.value(QLatin1String("_meta")).toObject().contains(QLatin1String("io.modelcontextprotocol/serverInfo"));
    const bool typed = result.value(QLatin1String("resultType")) == QJsonValue(QStringLiteral("complete"));
    // A result with one mark and not the other belongs to neither revision. It gets a name that no
    // row expects, so the comparison fails and prints it, where a check of a single mark would let
    // it pass.
    if (stamped != typed)
        return QStringLiteral("half-modern");
    return typed ? QStringLiteral("modern") : QStringLiteral("legacy");
}

}

QJsonObject TestProtocolServer::request(const QString &method, const QJsonObject &params)
{
    // The id is a JSON number. The server has to return it with the same value and type, which
    // requests() checks by comparing the two JSON values.
    QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), nextId++},
                        {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), params);
    return message;
}

bool TestProtocolServer::serveOverHttp(McpServerStreamHttpPluginInterface &http)
{
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    // Port 0 lets the system pick a free port, so runs cannot clash over a fixed one. The port in
    // use is known once the transport has started, which is why callers ask http.serverUrl()
    // afterwards.
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:0/mcp")));
    http.setProtocolSettings(settings);
    // Attached before the start, so the transport already knows the server, and the revisions it
    // serves, when the first request comes in.
    server->attach(&http);
    // The spy has to exist before start(), because started may be emitted inside that call.
    QSignalSpy started(&http, &McpServerStreamHttpPluginInterface::started);
    http.start();
    // When the signal has already come, wait() would sit out its ten seconds for a second one and
    // report failure. The count is looked at first, and waiting is for a start that ends later.
    return started.count() == 1 || started.wait(10000);
}

void TestProtocolServer::handshake(const QJsonObject &capabilities)
{
    // Delivered synchronously: the answer is in peer->sent when deliver() returns. The
    // capabilities decide later whether the server may send sampling, elicitation or roots
    // requests to this client.
    peer->deliver(request(QStringLiteral("initialize"),
                          {{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                           {QStringLiteral("capabilities"), capabilities},
                           {QStringLiteral("clientInfo"), parse(R"({"name":"t","version":"1"})")}}));
    // The session counts as initialized from this notification on, and list changes are announced
    // only after it. It is a notification, so it gets no answer.
    peer->deliver(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    peer->sent.clear();
}

void TestProtocolServer::init()
{
    // Several tests compare ids literally, such as 2 and 3 in inputRoundsOlderRevision(), which
    // holds only when every row starts counting at 1.
    nextId = 1;
    server = new McpProtocolServer(QStringLiteral("test-server"), QStringLiteral("1.2"));
    peer = new FakePeer;
    server->setInstructions(QStringLiteral("Be brief."));
    // The schema is built for the argument checks: two required numbers of which one must be
    // whole, and an optional value with a list of types. "$defs" plays no part in the checks; it
    // is there to show that tools/list hands the schema back complete.
    server->addTool(parse(R"({"name":"add","description":"Adds","inputSchema":{"type":"object",
                        "properties":{"a":{"type":"number"},"b":{"type":"integer"},"tag":{"type":["string","null"]}},
                        "required":["a","b"],"$defs":{"x":{"type":"string"}}}})"),
                    [](const QJsonObject &args) {
                        // QString::number() writes whole sums without a decimal point: 1.5 and 2
                        // give "3.5", while 1 and 2 give "3".
                        return McpToolResult(QString::number(args.value(QLatin1String("a")).toDouble()
                                                             + args.value(QLatin1String("b")).toDouble()));
                    });
    // A failure inside the tool, reported through the result. The client gets an ordinary answer
    // with isError set, not a JSON-RPC error. The list-change tests also use this tool as the one
    // to remove.
    server->addTool(QStringLiteral("broken"), QStringLiteral("Fails as a tool"), parse(R"({"type":"object"})"),
                    [](const QJsonObject &) { return McpToolResult::error(QStringLiteral("disk full")); });
    // The handler keeps the call and returns without finishing it, so the request stays unanswered
    // until the test finishes, cancels or deletes the call. That gives the test room to send
    // progress, logs and client requests in between.
    server->addAsyncTool(parse(R"({"name":"slow","description":"Waits","inputSchema":{"type":"object"}})"),
                         [this](McpToolCall *call) { lastCall = call; });
    server->addResource(parse(R"({"uri":"mem://a","name":"a","mimeType":"text/plain"})"),
                        [](const QString &uri, const QHash<QString, QString> &) {
                            return QJsonArray{QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("text"), QStringLiteral("A")}}};
                        });
    server->addResourceTemplate(parse(R"({"uriTemplate":"mem://items/{id}/v{rev}","name":"item"})"),
                                [](const QString &uri, const QHash<QString, QString> &p) {
                                    // An empty array is the handler's way to say that the uri fits
                                    // the template but names nothing; the client then gets the
                                    // error -32002.
                                    if (p.value(QStringLiteral("id")) == QLatin1String("none"))
                                        return QJsonArray();
                                    return QJsonArray{QJsonObject{{QStringLiteral("uri"), uri},
                                                                  {QStringLiteral("text"), p.value(QStringLiteral("id")) + QLatin1Char('/') + p.value(QStringLiteral("rev"))}}};
                                });
    // "who" is required and "mood" is not, so a request with mood alone must fail before this
    // handler runs.
    server->addPrompt(parse(R"({"name":"greet","description":"Greets","arguments":[{"name":"who","required":true},{"name":"mood"}]})"),
                      [](const QJsonObject &args) {
                          return QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                        {QStringLiteral("content"), QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                                                {QStringLiteral("text"), QStringLiteral("hi ") + args.value(QLatin1String("who")).toString()}}}}};
                      });
    // Returns 150 candidates, more than the 100 that go into one answer, unless the value typed so
    // far is "few". With one handler the tests can see both a short list and a cut one.
    server->setCompletionHandler([](const QJsonObject &, const QString &argument, const QString &value) {
        QStringList all;
        for (int i = 0; i < 150; ++i)
            all.append(argument + QString::number(i));
        return value == QLatin1String("few") ? QStringList{QStringLiteral("fewer")} : all;
    });
    server->attach(peer);
}

// Runs after a failed check too, so a test that returns early leaves nothing behind for the next
// row. The peer goes first, while the server it is attached to still exists.
void TestProtocolServer::cleanup()
{
    delete peer;
    delete server;
}

// The four older revisions are confirmed as asked. For a version the server does not know, or none
// at all, it offers 2025-11-25, the newest of those with an initialize handshake; the stateless
// revision is not offered this way.
void TestProtocolServer::initialize_data()
{
    QTest::addColumn<QJsonValue>("requested");
    QTest::addColumn<QString>("negotiated");
    QTest::newRow("2024-11-05") << QJsonValue(QStringLiteral("2024-11-05")) << QStringLiteral("2024-11-05");
    QTest::newRow("2025-03-26") << QJsonValue(QStringLiteral("2025-03-26")) << QStringLiteral("2025-03-26");
    QTest::newRow("2025-06-18") << QJsonValue(QStringLiteral("2025-06-18")) << QStringLiteral("2025-06-18");
    QTest::newRow("2025-11-25") << QJsonValue(QStringLiteral("2025-11-25")) << QStringLiteral("2025-11-25");
    QTest::newRow("unknown: latest") << QJsonValue(QStringLiteral("2099-01-01")) << QStringLiteral("2025-11-25");
    // A default QJsonValue is null and stands for a request without protocolVersion; initialize()
    // then leaves the member out and does not send a null.
    QTest::newRow("missing: latest") << QJsonValue() << QStringLiteral("2025-11-25");
}

void TestProtocolServer::initialize()
{
    QFETCH(QJsonValue, requested);
    QFETCH(QString, negotiated);
    QJsonObject params{{QStringLiteral("capabilities"), QJsonObject()},
                       {QStringLiteral("clientInfo"), parse(R"({"name":"t","version":"1"})")}};
    if (!requested.isNull())
        params.insert(QStringLiteral("protocolVersion"), requested);
    // Watches for the moment the server regards the client as ready, which must come with the
    // client's notification and not with the answer to initialize.
    QSignalSpy initialized(server, &McpProtocolServer::clientInitialized);
    peer->deliver(request(QStringLiteral("initialize"), params));
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject result = peer->takeFirst().value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(), negotiated);
    const QByteArray expectedInfo = R"({"name":"test-server","version":"1.2"})";
    QCOMPARE(compact(result.value(QLatin1String("serverInfo")).toObject()), expectedInfo);
    QCOMPARE(result.value(QLatin1String("instructions")).toString(), QStringLiteral("Be brief."));
    // Each group is here because init() registered content for it; completions comes from the
    // completion handler. Taking a kind of content out of init() changes this text.
    const QByteArray expectedCapabilities =
        R"({"completions":{},"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}})";
    QCOMPARE(compact(result.value(QLatin1String("capabilities")).toObject()), expectedCapabilities);
    // The answer has gone out but the client has not confirmed yet, so the signal must still be
    // silent.
    QCOMPARE(initialized.count(), 0);
    peer->deliver(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    QCOMPARE(initialized.count(), 1);
    // The first argument is the transport object the client came in on, and the second is the
    // clientInfo from its initialize request, which the server has to keep until this
    // notification.
    QCOMPARE(initialized.at(0).at(0).value<QObject *>(), peer);
    QCOMPARE(initialized.at(0).at(1).toJsonObject().value(QLatin1String("name")).toString(), QStringLiteral("t"));
}

// errorCode 0 means that a result is expected. With errorCode 0 and an empty result text,
// requests() checks the cut completion list, so that combination is taken and cannot be used for
// another row.
void TestProtocolServer::requests_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QByteArray>("result"); // compact JSON, checked when errorCode is 0

    QTest::newRow("ping") << "ping" << QByteArray() << 0 << QByteArray("{}");
    // -32601 and -32602 are the JSON-RPC codes for an unknown method and for invalid params. The
    // rows below rely on that split: a known method with bad arguments is -32602.
    QTest::newRow("unknown method") << "tools/destroy" << QByteArray() << -32601 << QByteArray();
    // JSON-RPC itself permits an array here, but the server reads params by name and refuses it.
    QTest::newRow("params not an object") << "tools/list" << QByteArray("[1]") << -32602 << QByteArray();
    QTest::newRow("tools/list keeps schemas as given")
        << "tools/list" << QByteArray()
        << 0 << QByteArray(R"({"tools":[{"description":"Adds","inputSchema":{"$defs":{"x":{"type":"string"}},"properties":{"a":{"type":"number"},"b":{"type":"integer"},"tag":{"type":["string","null"]}},"required":["a","b"],"type":"object"},"name":"add"},)"
                           R"({"description":"Fails as a tool","inputSchema":{"type":"object"},"name":"broken"},{"description":"Waits","inputSchema":{"type":"object"},"name":"slow"}]})");
    // "tag":null passes, because null is one of the two types in its list. The sum is 1.5 + 2, so
    // the text is "3.5".
    QTest::newRow("call") << "tools/call" << QByteArray(R"({"name":"add","arguments":{"a":1.5,"b":2,"tag":null}})")
                          << 0 << QByteArray(R"({"content":[{"text":"3.5","type":"text"}]})");
    // The call has no arguments member at all, and the handler runs all the same. An error code
    // would mean that the tool's own failure had been turned into a protocol error.
    QTest::newRow("call: tool error is a result") << "tools/call" << QByteArray(R"({"name":"broken"})")
                                                  << 0 << QByteArray(R"({"content":[{"text":"disk full","type":"text"}],"isError":true})");
    QTest::newRow("call: unknown tool") << "tools/call" << QByteArray(R"({"name":"nope","arguments":{}})") << -32602 << QByteArray();
    QTest::newRow("call: no name") << "tools/call" << QByteArray(R"({"arguments":{}})") << -32602 << QByteArray();
    QTest::newRow("call: missing required") << "tools/call" << QByteArray(R"({"name":"add","arguments":{"a":1}})") << -32602 << QByteArray();
    QTest::newRow("call: string for number") << "tools/call" << QByteArray(R"({"name":"add","arguments":{"a":"1","b":2}})") << -32602 << QByteArray();
    // "b" is declared as integer and 2.5 is a number with a fraction. "a" is declared as number,
    // and the call row above passes 1.5 for it.
    QTest::newRow("call: fraction for integer") << "tools/call" << QByteArray(R"({"name":"add","arguments":{"a":1,"b":2.5}})") << -32602 << QByteArray();
    // 5 is neither a string nor null. That "tag" is optional does not free it from its type once
    // it is given.
    QTest::newRow("call: none of a type list") << "tools/call" << QByteArray(R"({"name":"add","arguments":{"a":1,"b":2,"tag":5}})") << -32602 << QByteArray();
    QTest::newRow("call: arguments not an object") << "tools/call" << QByteArray(R"({"name":"add","arguments":[1,2]})") << -32602 << QByteArray();
    QTest::newRow("resources/list") << "resources/list" << QByteArray() << 0 << QByteArray(R"({"resources":[{"mimeType":"text/plain","name":"a","uri":"mem://a"}]})");
    QTest::newRow("templates/list") << "resources/templates/list" << QByteArray() << 0 << QByteArray(R"({"resourceTemplates":[{"name":"item","uriTemplate":"mem://items/{id}/v{rev}"}]})");
    QTest::newRow("read static") << "resources/read" << QByteArray(R"({"uri":"mem://a"})") << 0 << QByteArray(R"({"contents":[{"text":"A","uri":"mem://a"}]})");
    QTest::newRow("read template") << "resources/read" << QByteArray(R"({"uri":"mem://items/42/v7"})") << 0 << QByteArray(R"({"contents":[{"text":"42/7","uri":"mem://items/42/v7"}]})");
    // The uri fits the template with id "none", for which the handler returns an empty array. To
    // the client this looks the same as a uri that nothing matches.
    QTest::newRow("read: template refuses") << "resources/read" << QByteArray(R"({"uri":"mem://items/none/v1"})") << -32002 << QByteArray();
    // A placeholder takes one path segment. With "a/b" as the id the template would have to span a
    // slash, so nothing matches and the code is -32002.
    QTest::newRow("read: segment is not a path") << "resources/read" << QByteArray(R"({"uri":"mem://items/a/b/v1"})") << -32002 << QByteArray();
    QTest::newRow("read: unknown") << "resources/read" << QByteArray(R"({"uri":"mem://b"})") << -32002 << QByteArray();
    // Without a uri the request itself is invalid, hence -32602. The code -32002 is for a uri that
    // was given and not found.
    QTest::newRow("read: no uri") << "resources/read" << QByteArray("{}") << -32602 << QByteArray();
    QTest::newRow("prompts/list") << "prompts/list" << QByteArray() << 0 << QByteArray(R"({"prompts":[{"arguments":[{"name":"who","required":true},{"name":"mood"}],"description":"Greets","name":"greet"}]})");
    QTest::newRow("prompt") << "prompts/get" << QByteArray(R"({"name":"greet","arguments":{"who":"Ann"}})") << 0
                            << QByteArray(R"({"description":"Greets","messages":[{"content":{"text":"hi Ann","type":"text"},"role":"user"}]})");
    QTest::newRow("prompt: missing required") << "prompts/get" << QByteArray(R"({"name":"greet","arguments":{"mood":"x"}})") << -32602 << QByteArray();
    QTest::newRow("prompt: unknown") << "prompts/get" << QByteArray(R"({"name":"bye"})") << -32602 << QByteArray();
    QTest::newRow("complete") << "completion/complete" << QByteArray(R"({"ref":{"type":"ref/prompt","name":"greet"},"argument":{"name":"who","value":"few"}})")
                              << 0 << QByteArray(R"({"completion":{"hasMore":false,"total":1,"values":["fewer"]}})");
    // The result is left empty on purpose: requests() then checks the counts in place of a text of
    // 100 values. The empty value selects the long list of the handler.
    QTest::newRow("complete: at most 100") << "completion/complete" << QByteArray(R"({"ref":{"type":"ref/prompt","name":"greet"},"argument":{"name":"w","value":""}})")
                                           << 0 << QByteArray();
    QTest::newRow("complete: no argument") << "completion/complete" << QByteArray(R"({"ref":{"type":"ref/prompt","name":"greet"}})") << -32602 << QByteArray();
    QTest::newRow("setLevel") << "logging/setLevel" << QByteArray(R"({"level":"error"})") << 0 << QByteArray("{}");
    QTest::newRow("setLevel: unknown level") << "logging/setLevel" << QByteArray(R"({"level":"loud"})") << -32602 << QByteArray();
    QTest::newRow("subscribe: no uri") << "resources/subscribe" << QByteArray("{}") << -32602 << QByteArray();
}

// Sends one request of an older revision and checks the one answer. The envelope of the answer,
// its id and version, is checked for every row before the outcome.
void TestProtocolServer::requests()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, params);
    QFETCH(int, errorCode);
    QFETCH(QByteArray, result);
    handshake();

    QJsonObject message = request(method);
    // Inserted by hand because request() takes an object, while one row needs an array. The bytes
    // are parsed first, and the shape they turn out to have is what gets sent.
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), QJsonDocument::fromJson(params).isArray()
                                                     ? QJsonValue(QJsonDocument::fromJson(params).array())
                                                     : QJsonValue(QJsonDocument::fromJson(params).object()));
    peer->deliver(message);
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject answer = peer->takeFirst();
    QCOMPARE(answer.value(QLatin1String("id")), message.value(QLatin1String("id")));
    QCOMPARE(answer.value(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
    if (errorCode != 0) {
        // An answer holds either a result or an error. On failure the whole answer is printed,
        // since the code alone would not tell what came back.
        QVERIFY2(!answer.contains(QLatin1String("result")), compact(answer).constData());
        QCOMPARE(answer.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), errorCode);
        QVERIFY(!answer.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString().isEmpty());
    } else if (!result.isEmpty()) {
        QCOMPARE(compact(answer.value(QLatin1String("result")).toObject()), result);
    } else {
        // Of 150 candidates the first answer carries 100, while total still gives 150 and hasMore
        // tells the client that the list was cut.
        const QJsonObject completion = answer.value(QLatin1String("result")).toObject().value(QLatin1String("completion")).toObject();
        QCOMPARE(completion.value(QLatin1String("values")).toArray().size(), 100);
        QCOMPARE(completion.value(QLatin1String("total")).toInt(), 150);
        QCOMPARE(completion.value(QLatin1String("hasMore")).toBool(), true);
    }
}

void TestProtocolServer::asyncCallProgressAndLogging()
{
    handshake();
    // The level applies to later log() calls of this session: "debug" lies below "info" and is
    // dropped, "warning" passes. The answer to this request is cleared so that it does not show in
    // the comparison below.
    peer->deliver(request(QStringLiteral("logging/setLevel"), {{QStringLiteral("level"), QStringLiteral("info")}}));
    peer->sent.clear();
    // The client asks for progress by giving a token in _meta. The server has to send that token
    // back in each progress notification, as the client has no other link between the two.
    const QJsonObject call = request(QStringLiteral("tools/call"), parse(R"({"name":"slow","_meta":{"progressToken":"tok"}})"));
    peer->deliver(call);
    QVERIFY(lastCall);
    QCOMPARE(peer->sent.size(), 0);
    QCOMPARE(lastCall->progressToken(), QJsonValue(QStringLiteral("tok")));
    QCOMPARE(lastCall->protocolVersion(), QStringLiteral("2025-06-18"));

    // Registered before the calls that cause them; Qt Test fails the test when an announced
    // message does not come. The first text shows that a repeated value is refused too: 50 after
    // 50 is no increase.
    QTest::ignoreMessage(QtWarningMsg, "Tool call: progress must increase; dropped 50 after 50");
    QTest::ignoreMessage(QtWarningMsg, "Tool call: progress must increase; dropped 40 after 50");
    // 0 is accepted as the first value, so the rule of increasing values starts with the first
    // report and not with an assumed zero.
    lastCall->sendProgress(0, 100);
    lastCall->log(QStringLiteral("debug"), QStringLiteral("below the level"));
    lastCall->sendProgress(50, 100, QStringLiteral("half"));
    lastCall->sendProgress(50, 100);  // not forward: dropped
    lastCall->sendProgress(40, 100);  // backward: dropped
    lastCall->log(QStringLiteral("warning"), QStringLiteral("careful"), QStringLiteral("disk"));
    // Sent without a total, and the notification then has no total member; the 100 from earlier
    // reports is not repeated.
    lastCall->sendProgress(100);
    lastCall->finish(McpToolResult(QStringLiteral("done")));
    // 101 would satisfy the rule of increasing values, so it is the end of the call that keeps it
    // back. The object can still be used at this point because it is deleted later, from the event
    // loop.
    lastCall->sendProgress(101); // after the end: nothing

    QByteArrayList wire;
    for (const QJsonObject &m : std::as_const(peer->sent))
        wire.append(compact(m));
    // Nine calls leave five messages: one log is below the level, two reports do not increase, and
    // one comes after the end. Comparing the whole list also fixes the order, with the answer
    // last.
    const QByteArrayList expected{
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":0,"progressToken":"tok","total":100}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"half","progress":50,"progressToken":"tok","total":100}})",
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"careful","level":"warning","logger":"disk"}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":100,"progressToken":"tok"}})",
        compact({{QStringLiteral("id"), call.value(QLatin1String("id"))}, {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("result"), parse(R"({"content":[{"text":"done","type":"text"}]})")}}),
    };
    QCOMPARE(wire, expected);
    QTRY_VERIFY(!lastCall); // deleted once ended

    // Without a token, progress goes nowhere.
    peer->sent.clear();
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    QVERIFY(lastCall);
    lastCall->sendProgress(1);
    QCOMPARE(peer->sent.size(), 0);
    // A result without content is still an answer. Were it skipped, the client would wait for
    // ever.
    lastCall->finish(McpToolResult());
    QCOMPARE(peer->sent.size(), 1);
}

void TestProtocolServer::cancelMidCall()
{
    handshake();
    const QJsonObject call = request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})"));
    peer->deliver(call);
    QVERIFY(lastCall);
    // Connected to the object itself, so it has to be set up while the call is alive; after the
    // end lastCall would give a null pointer.
    QSignalSpy cancelled(lastCall.data(), &McpToolCall::cancelled);
    // A cancel for another id changes nothing.
    peer->deliver(parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1","reason":"x"}})"));
    QCOMPARE(cancelled.count(), 0);
    // Built from the id of the call so that value and type agree with the request. The reason
    // given by the client is passed on to the host through the signal.
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/cancelled")},
                   {QStringLiteral("params"), QJsonObject{{QStringLiteral("requestId"), call.value(QLatin1String("id"))},
                                                          {QStringLiteral("reason"), QStringLiteral("user gave up")}}}});
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(cancelled.at(0).at(0).toString(), QStringLiteral("user gave up"));
    QVERIFY(lastCall->isCancelled());
    // The handler may learn of the cancel late and go on for a while, so finishing and reporting
    // on a cancelled call must be possible. Both are silent towards the client, which expects no
    // answer any more.
    lastCall->finish(McpToolResult(QStringLiteral("too late")));
    lastCall->sendProgress(1);
    QCOMPARE(peer->sent.size(), 0);
    QTRY_VERIFY(!lastCall);
    // Looked at again after the event loop has run, because an answer queued by finish() would
    // become visible only now.
    QCOMPARE(peer->sent.size(), 0);
}

void TestProtocolServer::callEndsWithoutAnswer_data()
{
    QTest::addColumn<bool>("transportEnds");
    QTest::newRow("host deletes the call") << false;
    QTest::newRow("transport finishes") << true;
}

void TestProtocolServer::callEndsWithoutAnswer()
{
    QFETCH(bool, transportEnds);
    // The roots capability is declared so that listRoots() really sends a request. Without it the
    // callback would get an error, and there would be nothing pending when the call ends.
    handshake(parse(R"({"roots":{}})"));
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    QVERIFY(lastCall);
    QSignalSpy cancelled(lastCall.data(), &McpToolCall::cancelled);
    QJsonObject rootsError;
    // Leaves a request to the client open. The two rows differ in what becomes of it: the end of
    // the transport runs the callback with an error, the deletion of the call drops it.
    lastCall->listRoots([&rootsError](const QJsonObject &, const QJsonObject &error) { rootsError = error; });
    QCOMPARE(peer->sent.size(), 1); // roots/list
    peer->sent.clear();
    if (transportEnds) {
        // All that is checked before the event loop runs happens inside stop(): the host hears
        // cancelled once, and the open roots request ends with -32000. No answer is sent, as there
        // is nobody left to read it.
        peer->stop();
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(rootsError.value(QLatin1String("code")).toInt(), -32000);
        QTRY_VERIFY(!lastCall);
        QCOMPARE(peer->sent.size(), 0);
    } else {
        // Deleted directly, so the destructor alone has to settle the request. The client gets
        // -32603, the JSON-RPC code for an internal error, and is not left waiting for a call that
        // no longer exists.
        delete lastCall.data();
        QCOMPARE(peer->sent.size(), 1);
        QCOMPARE(peer->sent.at(0).value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), -32603);
        QVERIFY(rootsError.isEmpty()); // the call is gone; its callback is not run
    }
}

void TestProtocolServer::requestsToClient_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("kind");
    // Only the body of the answer is given here. The id is made up by the server and known once
    // its request is out, so requestsToClient() adds it.
    QTest::addColumn<QString>("clientAnswer"); // empty: none, the time-out ends it
    QTest::addColumn<QString>("expectedResult");
    QTest::addColumn<int>("expectedError");

    QTest::newRow("sampling answered") << R"({"sampling":{}})" << "sampling" << R"({"result":{"content":{"type":"text","text":"hi"}}})"
                                       << R"({"content":{"text":"hi","type":"text"}})" << 0;
    QTest::newRow("elicitation answered") << R"({"elicitation":{}})" << "elicitation" << R"({"result":{"action":"decline"}})"
                                          << R"({"action":"decline"})" << 0;
    QTest::newRow("roots answered") << R"({"roots":{}})" << "roots" << R"({"result":{"roots":[]}})" << R"({"roots":[]})" << 0;
    QTest::newRow("client error") << R"({"sampling":{}})" << "sampling" << R"({"error":{"code":-1,"message":"no"}})" << "" << -1;
    // Nothing is sent for a capability the client did not declare. The error -32601 is produced by
    // the server itself and reaches the handler through the same callback as an error from the
    // client.
    QTest::newRow("no capability") << "{}" << "elicitation" << "" << "" << -32601;
    QTest::newRow("time-out") << R"({"sampling":{}})" << "sampling" << "" << "" << -32001;
}

void TestProtocolServer::requestsToClient()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, kind);
    QFETCH(QString, clientAnswer);
    QFETCH(QString, expectedResult);
    QFETCH(int, expectedError);
    // Short enough for the time-out row to end quickly. The answered rows reply before control
    // goes back to the event loop, so the time limit does not get in their way.
    server->setRequestTimeout(50);
    handshake(parse(capabilities.toUtf8()));
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    QVERIFY(lastCall);

    int answers = 0;
    QJsonObject result;
    QJsonObject error;
    // Captures the locals by reference and may run later, from the event loop. The wait for
    // answers below keeps those locals in scope until it has run.
    const auto callback = [&](const QJsonObject &r, const QJsonObject &e) { ++answers; result = r; error = e; };
    if (kind == QLatin1String("sampling"))
        lastCall->createMessage(parse(R"({"messages":[],"maxTokens":5})"), callback);
    else if (kind == QLatin1String("elicitation"))
        lastCall->elicit(parse(R"({"message":"?","requestedSchema":{"type":"object"}})"), callback);
    else
        lastCall->listRoots(callback);

    const QStringList methods{QStringLiteral("sampling/createMessage"), QStringLiteral("elicitation/create"), QStringLiteral("roots/list")};
    // The refusal is known at once but is delivered later. A handler can thus finish setting up
    // its own state after the call, without its callback running in the middle of it.
    if (expectedError == -32601) {
        QCOMPARE(peer->sent.size(), 0);
        QCOMPARE(answers, 0); // not before the caller's code has run
    } else {
        QCOMPARE(peer->sent.size(), 1);
        const QJsonObject sent = peer->takeFirst();
        QVERIFY(methods.contains(sent.value(QLatin1String("method")).toString()));
        if (!clientAnswer.isEmpty()) {
            QJsonObject answer = parse(clientAnswer.toUtf8());
            answer.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
            // The answer is matched to the request by this id, so it is copied from the message
            // that was sent.
            answer.insert(QStringLiteral("id"), sent.value(QLatin1String("id")));
            peer->deliver(answer);
            QCOMPARE(answers, 1);
            // A second answer to the same id is dropped.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("response to no request of ours")));
            peer->deliver(answer);
        }
    }
    // Returns at once for the answered rows, and waits here for the refusal and the time-out. It
    // also proves that the repeated answer did not run the callback again, as the count would then
    // be 2.
    QTRY_COMPARE(answers, 1);
    if (expectedError) {
        QCOMPARE(error.value(QLatin1String("code")).toInt(), expectedError);
    } else {
        QVERIFY(error.isEmpty());
        QCOMPARE(compact(result), expectedResult.toUtf8());
    }
    // No request is open any more, so finishing the call must not run the callback a second time;
    // the last check confirms it.
    lastCall->finish(McpToolResult());
    QCOMPARE(answers, 1);
}

// A server offers resources and prompts only when it has some; a client
// that was not offered them hears no list changes of them.
void TestProtocolServer::capabilitiesFollowContent()
{
    // A server of its own, because the one from init() already has every kind of content. The
    // peers in this test are declared after it and so are destroyed before it.
    McpProtocolServer toolsOnly(QStringLiteral("tools-only"), QStringLiteral("1"));
    toolsOnly.addTool(QStringLiteral("t"), QString(), parse(R"({"type":"object"})"), [](const QJsonObject &) { return McpToolResult(); });
    FakePeer client;
    toolsOnly.attach(&client);
    client.deliver(request(QStringLiteral("initialize"), {{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")}}));
    client.deliver(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    QCOMPARE(client.sent.size(), 1);
    // Compared with initialize(), completions, prompts and resources are gone, as nothing was
    // registered for them. Logging and tools remain.
    QCOMPARE(compact(client.takeFirst().value(QLatin1String("result")).toObject().value(QLatin1String("capabilities")).toObject()),
             QByteArray(R"({"logging":{},"tools":{"listChanged":true}})"));

    // Added later: not announced to this client, whose tools still are.
    toolsOnly.addPrompt(parse(R"({"name":"p"})"), [](const QJsonObject &) { return QJsonArray(); });
    toolsOnly.addResource(parse(R"({"uri":"mem://r","name":"r"})"), [](const QString &, const QHash<QString, QString> &) { return QJsonArray(); });
    // Three kinds of content have changed by now, yet one notification is expected: the client was
    // told of tools at its handshake, and not of prompts or resources.
    toolsOnly.removeTool(QStringLiteral("t"));
    QTRY_COMPARE(client.sent.size(), 1);
    QCOMPARE(client.takeFirst().value(QLatin1String("method")).toString(), QStringLiteral("notifications/tools/list_changed"));

    // A client that initializes now is offered both.
    FakePeer later;
    toolsOnly.attach(&later);
    // What is offered is worked out at the time of each initialize. Prompts and resources exist
    // now and are offered; tools is still offered although the last tool was just removed, so it
    // does not depend on the list being filled.
    later.deliver(request(QStringLiteral("initialize"), {{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")}}));
    QCOMPARE(compact(later.takeFirst().value(QLatin1String("result")).toObject().value(QLatin1String("capabilities")).toObject()),
             QByteArray(R"({"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}})"));
}

void TestProtocolServer::listChanged()
{
    // Changes before the client is initialized are not announced.
    server->removeTool(QStringLiteral("broken"));
    // Gives the gathered notice of the removal a chance to run while the client is not initialized
    // yet. Without this turn of the event loop it would still be pending during the handshake and
    // could arrive after it.
    QTest::qWait(0);
    handshake();
    QCOMPARE(peer->sent.size(), 0);

    // Added and removed again in the same turn: the list ends up as it was, and the two changes
    // are gathered into one notification.
    server->addTool(QStringLiteral("more"), QString(), QJsonObject(), [](const QJsonObject &) { return McpToolResult(); });
    server->removeTool(QStringLiteral("more"));
    server->removePrompt(QStringLiteral("greet"));
    // The second removal finds nothing and returns false. Two messages are expected below, one per
    // kind of list, however many changes there were.
    QVERIFY(!server->removePrompt(QStringLiteral("greet")));
    QCOMPARE(peer->sent.size(), 0); // gathered until the event loop runs
    QTRY_COMPARE(peer->sent.size(), 2);
    QCOMPARE(peer->sent.at(0).value(QLatin1String("method")).toString(), QStringLiteral("notifications/tools/list_changed"));
    QCOMPARE(peer->sent.at(1).value(QLatin1String("method")).toString(), QStringLiteral("notifications/prompts/list_changed"));
    peer->sent.clear();
    server->addResource(parse(R"({"uri":"mem://new","name":"n"})"), [](const QString &, const QHash<QString, QString> &) { return QJsonArray(); });
    QTRY_COMPARE(peer->sent.size(), 1);
    QCOMPARE(peer->sent.at(0).value(QLatin1String("method")).toString(), QStringLiteral("notifications/resources/list_changed"));
}

void TestProtocolServer::subscriptions()
{
    // The limit counts different uris: the second request repeats the first and succeeds, the
    // third names another uri and is refused with -32000.
    server->setMaximumSubscriptions(1);
    handshake();
    peer->deliver(request(QStringLiteral("resources/subscribe"), {{QStringLiteral("uri"), QStringLiteral("mem://a")}}));
    peer->deliver(request(QStringLiteral("resources/subscribe"), {{QStringLiteral("uri"), QStringLiteral("mem://a")}}));
    peer->deliver(request(QStringLiteral("resources/subscribe"), {{QStringLiteral("uri"), QStringLiteral("mem://b")}}));
    QCOMPARE(peer->sent.size(), 3);
    QVERIFY(peer->sent.at(1).contains(QLatin1String("result"))); // the same uri again is no new subscription
    QCOMPARE(peer->sent.at(2).value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), -32000);
    peer->sent.clear();

    server->notifyResourceUpdated(QStringLiteral("mem://b"));
    server->notifyResourceUpdated(QStringLiteral("mem://a"));
    QCOMPARE(peer->sent.size(), 1);
    const QByteArray updated = R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"mem://a"}})";
    QCOMPARE(compact(peer->takeFirst()), updated);

    // The answer to this request is cleared, so what is counted afterwards could only be an
    // update.
    peer->deliver(request(QStringLiteral("resources/unsubscribe"), {{QStringLiteral("uri"), QStringLiteral("mem://a")}}));
    peer->sent.clear();
    server->notifyResourceUpdated(QStringLiteral("mem://a"));
    QCOMPARE(peer->sent.size(), 0);
}

void TestProtocolServer::tooManyCalls()
{
    // One open asynchronous call is permitted. A further one is refused with -32000 and is not put
    // in a queue.
    server->setMaximumConcurrentCalls(1);
    handshake();
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    // Kept apart because the handler of "slow" overwrites lastCall when the next call gets
    // through.
    QPointer<McpToolCall> first = lastCall;
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    QCOMPARE(peer->sent.size(), 1);
    QCOMPARE(peer->takeFirst().value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), -32000);
    // Synchronous tools are not held back by running calls.
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"broken"})")));
    QVERIFY(peer->takeFirst().contains(QLatin1String("result")));
    // The place is free as soon as the call is finished: the next request is accepted without the
    // event loop running, although the finished object may still be waiting for its deletion.
    first->finish(McpToolResult());
    peer->sent.clear();
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    QCOMPARE(peer->sent.size(), 0);
    // A different object shows that the handler really ran again and that lastCall is not simply
    // the old call still being alive.
    QVERIFY(lastCall && lastCall != first);
    lastCall->finish(McpToolResult());
}

void TestProtocolServer::overStreamableHttp_data()
{
    QTest::addColumn<bool>("multiSession");
    // Decides how the client ends the running call: by stopping its transport, which ends the
    // whole session, or by aborting this one call.
    QTest::addColumn<bool>("endByDelete");
    QTest::newRow("sessions, abort") << true << false;
    QTest::newRow("sessions, DELETE") << true << true;
    QTest::newRow("one session, abort") << false << false;
    QTest::newRow("one session, DELETE") << false << true;
}

void TestProtocolServer::overStreamableHttp()
{
    QFETCH(bool, multiSession);
    QFETCH(bool, endByDelete);
    // The server follows the transport into each session; the client on
    // the real HTTP client transport sees progress, list changes and its
    // cancellation reach the call.
    McpServerStreamHttpPluginInterface http;
    http.setMultiSession(multiSession);
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:0/mcp")));
    http.setProtocolSettings(settings);
    server->attach(&http);
    QSignalSpy started(&http, &McpServerStreamHttpPluginInterface::started);
    // Counts sessions opened by clients. The signal comes in multi-session mode; with one session
    // the transport itself is that session and the count stays 0.
    QSignalSpy sessions(&http, &McpServerStreamHttpPluginInterface::sessionStarted);
    http.start();
    QTRY_COMPARE(started.count(), 1);
    const QUrl url = http.serverUrl();
    // port(0) returns 0 when the url has no port, so this tells that serverUrl() gives the port
    // really opened and not the 0 from the settings.
    QVERIFY(url.port(0) != 0);

    McpClientStreamableHttpPluginInterface transport;
    TextLorvaneMcpProtocolCore::McpProtocolSettings clientSettings;
    clientSettings.setServerUrl(url);
    transport.setProtocolSettings(clientSettings);
    McpProtocolClient client(QStringLiteral("c"), QStringLiteral("1"));
    client.attach(&transport);
    // Starts the handshake and returns at once. The spy on the next line is still in time, as the
    // reply needs the event loop to finish.
    McpProtocolReply *init = client.connectToServer();
    QSignalSpy initFinished(init, &McpProtocolReply::finished);
    QVERIFY(initFinished.wait(10000));
    QVERIFY2(!init->hasError(), qPrintable(init->errorMessage()));
    QCOMPARE(client.protocolVersion(), QStringLiteral("2025-11-25"));
    QCOMPARE(sessions.count(), multiSession ? 1 : 0);

    // The reply on the client and lastCall on the server are the two ends of one call. lastCall is
    // set when the HTTP request arrives, so it has to be waited for before it can be used.
    McpProtocolReply *call = client.callTool(QStringLiteral("slow"));
    QSignalSpy progress(call, &McpProtocolReply::progress);
    QTRY_VERIFY(lastCall);
    lastCall->sendProgress(1, 2);
    QVERIFY(progress.wait(10000));
    QCOMPARE(progress.at(0).at(0).toDouble(), 1.0);
    QCOMPARE(progress.at(0).at(1).toDouble(), 2.0);

    QSignalSpy toolsChanged(&client, &McpProtocolClient::toolsListChanged);
    // Happens while a call is open: the list change belongs to the session and must reach the
    // client without disturbing the call.
    server->removeTool(QStringLiteral("broken"));
    QVERIFY(toolsChanged.wait(10000));

    // Set up before the call is ended, since it needs the live object.
    QSignalSpy cancelled(lastCall.data(), &McpToolCall::cancelled);
    if (endByDelete) {
        // The client's own reply fails at once with ConnectionClosed. The server learns of it when
        // the request has crossed the connection, so the cancelled signal is waited for
        // afterwards.
        transport.stop(); // the client's DELETE ends the session and its call
        QCOMPARE(call->errorCode(), int(McpProtocolReply::ConnectionClosed));
    } else {
        call->abort();
        QCOMPARE(call->errorCode(), int(McpProtocolReply::Aborted));
    }
    QVERIFY(cancelled.wait(10000));
    transport.stop();
    http.stop();
}

// Each row is one connection with BothRevisions unless it says otherwise. The first message that
// settles the matter pins the connection to the older revisions or to the stateless one, and later
// messages are judged by that. Probes and malformed messages pin nothing.
void TestProtocolServer::firstMessage_data()
{
    QTest::addColumn<int>("served"); // McpProtocolServer::ServedRevisions
    QTest::addColumn<QByteArrayList>("messages"); // delivered in order; ENV is the envelope
    QTest::addColumn<QStringList>("answers");     // per request: legacy, modern or the error code
    QTest::addColumn<QByteArray>("lastAnswer");   // exact compact answer to the last request, when given

    // Passed through the table as int and turned back into the enum in firstMessage().
    const int both = int(McpProtocolServer::ServedRevisions::BothRevisions);
    const QByteArray initialize = R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})";
    const QByteArray discover = R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{ENV}})";
    const QByteArray modernList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{ENV}})";
    const QByteArray olderList = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";

    // The first request has no envelope and pins the older revisions. server/discover is no method
    // there, so it gets -32601 even though it carries a correct envelope.
    QTest::newRow("no claim pins the older revisions")
        << both << QByteArrayList{olderList, discover} << kinds("legacy -32601") << QByteArray();
    // Once pinned to the older revisions, the server pays no heed to an envelope: the list is
    // answered without the stateless marks.
    QTest::newRow("initialize pins the older revisions")
        << both << QByteArrayList{initialize, modernList} << kinds("legacy legacy") << QByteArray();
    // The envelope decides before the method name does. initialize is unknown in the stateless
    // revision, and the request still pins the connection, so the plain request after it fails for
    // having no envelope.
    QTest::newRow("initialize with a stateless claim is no handshake")
        << both << QByteArrayList{R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{ENV}})", olderList}
        << kinds("-32601 -32602") << QByteArray();
    // A client may ask what is supported and then choose the handshake. Were discover to pin the
    // connection, such a client could not go on.
    QTest::newRow("discover is a probe: initialize may follow")
        << both << QByteArrayList{discover, initialize, olderList} << kinds("modern legacy legacy") << QByteArray();
    // Any number of probes leaves the choice open; the list request then makes it. The refusal of
    // initialize names the version that it asked for and those that would be served.
    QTest::newRow("discover, then a stateless request pins it")
        << both << QByteArrayList{discover, discover, modernList, initialize} << kinds("modern modern modern -32022")
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2025-06-18"},"id":9,"jsonrpc":"2.0"})");
    QTest::newRow("pinned: a request without envelope")
        << both << QByteArrayList{modernList, olderList} << kinds("modern -32602")
        << QByteArray(R"({"error":{"code":-32602,"data":{"envelope":{"key":"_meta","problem":"the per-request envelope is required on protocol revision 2026-07-28"}},)"
                      R"("message":"Invalid _meta envelope for protocol revision 2026-07-28: _meta: the per-request envelope is required on protocol revision 2026-07-28"},"id":3,"jsonrpc":"2.0"})");
    // The required clientCapabilities is left out of the envelope. The request fails, but the
    // connection stays undecided and the handshake after it succeeds.
    QTest::newRow("malformed envelope decides nothing")
        << both << QByteArrayList{R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})", initialize}
        << kinds("-32602 legacy") << QByteArray();
    QTest::newRow("malformed envelope: exact answer")
        << both << QByteArrayList{R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"}
        << kinds("-32602")
        << QByteArray(R"({"error":{"code":-32602,"data":{"envelope":{"key":"io.modelcontextprotocol/clientCapabilities","problem":"missing"}},)"
                      R"("message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/clientCapabilities: missing"},"id":5,"jsonrpc":"2.0"})");
    // The envelope is well formed but names a version that is not served. The client can read the
    // supported ones from the error and try again on the same connection.
    QTest::newRow("unsupported version decides nothing")
        << both << QByteArrayList{R"({"jsonrpc":"2.0","id":"v","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})", modernList}
        << kinds("-32022 modern") << QByteArray();
    QTest::newRow("unsupported version: exact answer")
        << both << QByteArrayList{R"({"jsonrpc":"2.0","id":"v","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})"}
        << kinds("-32022")
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2027-01-01","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2027-01-01"},"id":"v","jsonrpc":"2.0"})");
    // Two messages and one expected answer, since a notification is not answered even when it is
    // malformed. The word "dropped" in the row name matters: firstMessage() looks for it to know
    // that a warning will come.
    QTest::newRow("notification with a malformed envelope is dropped")
        << both << QByteArrayList{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"_meta":{"io.modelcontextprotocol/protocolVersion":3}}})", initialize}
        << kinds("legacy") << QByteArray();
    // Without the older revisions there is nothing to fall back to, so initialize and a request
    // without envelope both get -32022. Neither spoils the connection for the correct request that
    // follows.
    QTest::newRow("stateless only: initialize refused")
        << int(McpProtocolServer::ServedRevisions::StatelessRevision) << QByteArrayList{initialize, olderList, modernList}
        << kinds("-32022 -32022 modern")
        << QByteArray();
    // data has no "requested" member here, because the request named no version that could be
    // repeated.
    QTest::newRow("stateless only: a request naming no version")
        << int(McpProtocolServer::ServedRevisions::StatelessRevision) << QByteArrayList{olderList}
        << kinds("-32022")
        << QByteArray(R"({"error":{"code":-32022,"data":{"supported":["2026-07-28"]},"message":"Unsupported protocol version: the request did not name a protocol version"},"id":3,"jsonrpc":"2.0"})");
    // With the older revisions alone, discover is an unknown method. The failed probe does not
    // stand in the way of the handshake that follows.
    QTest::newRow("older only: discover unknown")
        << int(McpProtocolServer::ServedRevisions::InitializeRevisions) << QByteArrayList{discover, initialize}
        << kinds("-32601 legacy") << QByteArray();
}

void TestProtocolServer::firstMessage()
{
    QFETCH(int, served);
    QFETCH(QByteArrayList, messages);
    QFETCH(QStringList, answers);
    QFETCH(QByteArray, lastAnswer);
    // Set after the peer was attached but before its first message, which is when the choice of
    // revision is made.
    server->setServedRevisions(McpProtocolServer::ServedRevisions(served));
    if (QByteArray(QTest::currentDataTag()).contains("dropped"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("dropped a notification with a malformed envelope")));
    QStringList got;
    // Adds the kind of every answer to one list, across all messages. An answer too many or too
    // few shifts the list and fails the comparison at the end.
    for (const QByteArray &message : std::as_const(messages)) {
        peer->deliver(withEnvelope(message));
        for (const QJsonObject &answer : std::as_const(peer->sent))
            got.append(answerKind(answer));
        // Compares addresses to find the last element, as two messages of a row can have the same
        // text. This works because the loop and constLast() both refer to the same unshared list.
        if (!lastAnswer.isEmpty() && &message == &messages.constLast())
            QCOMPARE(compact(peer->sent.value(0)), lastAnswer);
        peer->sent.clear();
    }
    QCOMPARE(got, answers);
}

void TestProtocolServer::statelessRequests_data()
{
    QTest::addColumn<QByteArray>("request"); // ENV: the envelope
    QTest::addColumn<QByteArray>("answer");  // exact compact answer

    // Successful results carry the server's identity and a resultType; error answers have neither.
    // Lists, discover and resources/read also have cacheScope and ttlMs, while calls, prompts/get
    // and completions do not.
    const QByteArray info = ServerInfoMeta;
    QTest::newRow("discover") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{ENV}})")
                              << R"({"id":1,"jsonrpc":"2.0","result":{)" + info + R"(,"cacheScope":"private","capabilities":{"completions":{},"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}},"instructions":"Be brief.","resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":0}})";
    QTest::newRow("tools/call") << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add","arguments":{"a":1,"b":2},ENV}})")
                                << R"({"id":2,"jsonrpc":"2.0","result":{)" + info + R"(,"content":[{"text":"3","type":"text"}],"resultType":"complete"}})";
    QTest::newRow("tools/call: tool error") << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"broken",ENV}})")
                                            << R"({"id":2,"jsonrpc":"2.0","result":{)" + info + R"(,"content":[{"text":"disk full","type":"text"}],"isError":true,"resultType":"complete"}})";
    // An unknown tool is an error in the request and so has no result to stamp, in contrast to the
    // row above it, where the tool ran and failed.
    QTest::newRow("tools/call: unknown tool") << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope",ENV}})")
                                              << QByteArray(R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":2,"jsonrpc":"2.0"})");
    QTest::newRow("resources/list") << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"resources/list","params":{ENV}})")
                                    << R"({"id":3,"jsonrpc":"2.0","result":{)" + info + R"(,"cacheScope":"private","resources":[{"mimeType":"text/plain","name":"a","uri":"mem://a"}],"resultType":"complete","ttlMs":0}})";
    QTest::newRow("resources/templates/list") << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list","params":{ENV}})")
                                              << R"({"id":3,"jsonrpc":"2.0","result":{)" + info + R"(,"cacheScope":"private","resourceTemplates":[{"name":"item","uriTemplate":"mem://items/{id}/v{rev}"}],"resultType":"complete","ttlMs":0}})";
    QTest::newRow("resources/read") << QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"mem://a",ENV}})")
                                    << R"({"id":4,"jsonrpc":"2.0","result":{)" + info + R"(,"cacheScope":"private","contents":[{"text":"A","uri":"mem://a"}],"resultType":"complete","ttlMs":0}})";
    QTest::newRow("resources/read: unknown") << QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"mem://b",ENV}})")
                                             << QByteArray(R"({"error":{"code":-32002,"data":{"uri":"mem://b"},"message":"Resource not found"},"id":4,"jsonrpc":"2.0"})");
    QTest::newRow("prompts/list") << QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"prompts/list","params":{ENV}})")
                                  << R"({"id":5,"jsonrpc":"2.0","result":{)" + info + R"(,"cacheScope":"private","prompts":[{"arguments":[{"name":"who","required":true},{"name":"mood"}],"description":"Greets","name":"greet"}],"resultType":"complete","ttlMs":0}})";
    QTest::newRow("prompts/get") << QByteArray(R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"greet","arguments":{"who":"Ann"},ENV}})")
                                 << R"({"id":6,"jsonrpc":"2.0","result":{)" + info + R"(,"description":"Greets","messages":[{"content":{"text":"hi Ann","type":"text"},"role":"user"}],"resultType":"complete"}})";
    QTest::newRow("completion/complete") << QByteArray(R"({"jsonrpc":"2.0","id":7,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"greet"},"argument":{"name":"who","value":"few"},ENV}})")
                                         << R"({"id":7,"jsonrpc":"2.0","result":{)" + info + R"(,"completion":{"hasMore":false,"total":1,"values":["fewer"]},"resultType":"complete"}})";
    // All but the last are methods of the older revisions that are not served here; the last
    // exists in neither. The params hold a uri and a level, so that the methods which need them
    // fail for their name and not for an argument.
    for (const char *removed : {"initialize", "ping", "logging/setLevel", "resources/subscribe", "resources/unsubscribe", "tools/destroy"}) {
        QTest::addRow("-32601 %s", removed) << QByteArray(R"({"jsonrpc":"2.0","id":14,"method":")") + removed + R"(","params":{"uri":"mem://a","level":"info",ENV}})"
                                            << QByteArray(R"({"error":{"code":-32601,"message":"Method not found"},"id":14,"jsonrpc":"2.0"})");
    }
    // The error names the key at fault and the problem with it, both in data for programs and in
    // the message for people. Here the version is a number where text is required.
    QTest::newRow("version not a string")
        << QByteArray(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}}})")
        << QByteArray(R"({"error":{"code":-32602,"data":{"envelope":{"key":"io.modelcontextprotocol/protocolVersion","problem":"Invalid input: expected string, received number"}},)"
                      R"("message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/protocolVersion: Invalid input: expected string, received number"},"id":8,"jsonrpc":"2.0"})");
    QTest::newRow("unknown log level")
        << QByteArray(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"loud"}}})")
        << QByteArray(R"({"error":{"code":-32602,"data":{"envelope":{"key":"io.modelcontextprotocol/logLevel","problem":"Invalid option: expected one of debug|info|notice|warning|error|critical|alert|emergency"}},)"
                      R"("message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/logLevel: Invalid option: expected one of debug|info|notice|warning|error|critical|alert|emergency"},"id":8,"jsonrpc":"2.0"})");
    // clientInfo may be left out, as other rows do, but once given it must be complete. The key in
    // the error is a path that leads to the inner member.
    QTest::newRow("clientInfo without version")
        << QByteArray(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"x"}}}})")
        << QByteArray(R"({"error":{"code":-32602,"data":{"envelope":{"key":"io.modelcontextprotocol/clientInfo.version","problem":"Invalid input: expected string, received undefined"}},)"
                      R"("message":"Invalid _meta envelope for protocol revision 2026-07-28: io.modelcontextprotocol/clientInfo.version: Invalid input: expected string, received undefined"},"id":8,"jsonrpc":"2.0"})");
    QTest::newRow("unsupported version")
        << QByteArray(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-12-01","io.modelcontextprotocol/clientCapabilities":{}}}})")
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2026-12-01","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2026-12-01"},"id":8,"jsonrpc":"2.0"})");
    // No envelope data in this error: the shape of params is checked first, as an array has no
    // place for an envelope.
    QTest::newRow("params not an object") << QByteArray(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":[1]})")
                                          << QByteArray(R"({"error":{"code":-32602,"message":"params must be an object"},"id":8,"jsonrpc":"2.0"})");
}

void TestProtocolServer::statelessRequests()
{
    // These locals come from the data row. This one hides the member function request() for the
    // rest of the test, so messages are built with withEnvelope() alone.
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    // Pinned by a first request of the stateless revision.
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":0,"method":"tools/list","params":{ENV}})"));
    // Drops the answer to the pinning request. With the revision settled, even a row such as
    // initialize is judged by the rules of the stateless revision.
    peer->sent.clear();
    peer->deliver(withEnvelope(request));
    QCOMPARE(peer->sent.size(), 1);
    QCOMPARE(compact(peer->takeFirst()), answer);
}

void TestProtocolServer::statelessCall_data()
{
    // Starts with a comma when not empty, since statelessCall() pastes it behind a first member. A
    // key that the envelope already has replaces the value there.
    QTest::addColumn<QByteArray>("meta");      // the envelope's extra members
    QTest::addColumn<QString>("kind");         // what the call asks the client, or "log"
    QTest::addColumn<QByteArray>("firstSent"); // exact first message out; the call's answer or the request
    QTest::addColumn<int>("callbackError");    // what the handler's callback gets, 0: nothing (yet)

    QTest::newRow("sampling undeclared: -32021") << QByteArray() << "sampling"
        << QByteArray(R"({"error":{"code":-32021,"data":{"requiredCapabilities":{"sampling":{}}},"message":"Missing required client capabilities: sampling"},"id":"c","jsonrpc":"2.0"})") << -32021;
    // sampling is declared and elicitation is asked for: each capability stands for itself, and
    // having another one does not help.
    QTest::newRow("elicitation undeclared: -32021") << QByteArray(R"(,"io.modelcontextprotocol/clientCapabilities":{"sampling":{}})") << "elicitation"
        << QByteArray(R"({"error":{"code":-32021,"data":{"requiredCapabilities":{"elicitation":{}}},"message":"Missing required client capabilities: elicitation"},"id":"c","jsonrpc":"2.0"})") << -32021;
    QTest::newRow("roots undeclared: -32021") << QByteArray() << "roots"
        << QByteArray(R"({"error":{"code":-32021,"data":{"requiredCapabilities":{"roots":{}}},"message":"Missing required client capabilities: roots"},"id":"c","jsonrpc":"2.0"})") << -32021;
    // The request to the client has an id of the server's own making, "s1" for the first one. The
    // call stays open, so the callback has not run.
    QTest::newRow("sampling declared: asked") << QByteArray(R"(,"io.modelcontextprotocol/clientCapabilities":{"sampling":{}})") << "sampling"
        << QByteArray(R"({"id":"s1","jsonrpc":"2.0","method":"sampling/createMessage","params":{"maxTokens":5,"messages":[]}})") << 0;
    // The level comes with the request and holds for it alone, in place of logging/setLevel, which
    // this revision does not have.
    QTest::newRow("log at the envelope's level") << QByteArray(R"(,"io.modelcontextprotocol/logLevel":"warning")") << "log"
        << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"careful","level":"warning"}})") << 0;
    // Without a level in the envelope even the warning is held back, so the first message out is
    // already the answer to the call.
    QTest::newRow("no log level: no log") << QByteArray() << "log"
        << R"({"id":"c","jsonrpc":"2.0","result":{)" + ServerInfoMeta + R"(,"content":[{"text":"done","type":"text"}],"resultType":"complete"}})" << 0;
}

void TestProtocolServer::statelessCall()
{
    QFETCH(QByteArray, meta);
    QFETCH(QString, kind);
    QFETCH(QByteArray, firstSent);
    QFETCH(int, callbackError);
    QJsonObject call = withEnvelope(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"slow",ENV}})");
    QJsonObject params = call.value(QLatin1String("params")).toObject();
    QJsonObject envelope = params.value(QLatin1String("_meta")).toObject();
    // The dummy member "x" makes the text valid JSON whether meta is empty or begins with its
    // comma: {"x":0} or {"x":0,"key":...}. The loop leaves it out again.
    const QJsonObject extra = QJsonDocument::fromJson("{\"x\":0" + meta + "}").object();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.key() != QLatin1String("x"))
            envelope.insert(it.key(), it.value());
    }
    params.insert(QStringLiteral("_meta"), envelope);
    call.insert(QStringLiteral("params"), params);
    peer->deliver(call);
    QVERIFY(lastCall);
    QCOMPARE(lastCall->protocolVersion(), QStringLiteral("2026-07-28"));
    // What the call reports must be the capabilities of this very request; there is no handshake
    // from which they could be taken.
    QCOMPARE(lastCall->clientCapabilities(), envelope.value(QLatin1String("io.modelcontextprotocol/clientCapabilities")).toObject());

    int callbacks = 0;
    int error = 0;
    const auto callback = [&](const QJsonObject &, const QJsonObject &e) { ++callbacks; error = e.value(QLatin1String("code")).toInt(); };
    if (kind == QLatin1String("sampling")) {
        lastCall->createMessage(parse(R"({"messages":[],"maxTokens":5})"), callback);
    } else if (kind == QLatin1String("elicitation")) {
        lastCall->elicit(parse(R"({"message":"?","requestedSchema":{"type":"object"}})"), callback);
    } else if (kind == QLatin1String("roots")) {
        lastCall->listRoots(callback);
    } else {
        // "info" is under the "warning" of the envelope. If it got through, it would be the first
        // message and the comparison would fail.
        lastCall->log(QStringLiteral("info"), QStringLiteral("below the level"));
        lastCall->log(QStringLiteral("warning"), QStringLiteral("careful"));
        lastCall->finish(McpToolResult(QStringLiteral("done")));
    }
    QVERIFY(!peer->sent.isEmpty());
    QCOMPARE(compact(peer->sent.constFirst()), firstSent);
    if (callbackError) {
        // The one message is the error that answers the call itself: asking for an undeclared
        // capability ends the call. The callback hears of it later, from the event loop, and by
        // then the call is done or already deleted.
        QCOMPARE(peer->sent.size(), 1);
        QTRY_COMPARE(callbacks, 1);
        QCOMPARE(error, callbackError);
        QVERIFY(!lastCall || lastCall->isDone());
    } else {
        QCOMPARE(callbacks, 0);
    }
    // Only the row with declared sampling comes here with an open call; in the others it was
    // finished above or ended by the error.
    if (lastCall && !lastCall->isDone())
        lastCall->finish(McpToolResult());
}

// The client's cancel reaches a running call of the stateless revision;
// progress goes out with the caller's token before.
void TestProtocolServer::statelessCancel()
{
    // The envelope is written out because the progress token belongs in the same _meta; with ENV
    // the object would have that key twice. No message has to come before this one, as the request
    // carries all the server needs.
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":"p","io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"));
    QVERIFY(lastCall);
    lastCall->sendProgress(1, 2);
    QCOMPARE(compact(peer->takeFirst()), QByteArray(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":"p","total":2}})"));
    QSignalSpy cancelled(lastCall.data(), &McpToolCall::cancelled);
    // The text "7" is not the number 7: ids are matched by type as well as value, as JSON-RPC
    // takes the two for different requests.
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7","reason":"other id",ENV}})"));
    QCOMPARE(cancelled.count(), 0);
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"gone",ENV}})"));
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(cancelled.at(0).at(0).toString(), QStringLiteral("gone"));
    // A late finish of a cancelled call sends nothing, and the object is still cleaned up
    // afterwards.
    lastCall->finish(McpToolResult(QStringLiteral("late")));
    QTRY_VERIFY(!lastCall);
    QCOMPARE(peer->sent.size(), 0);
}

void TestProtocolServer::listen_data()
{
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QByteArray>("acknowledged"); // the honored filter
    // Written in sorted order, because listen() sorts what it received before comparing.
    QTest::addColumn<QByteArrayList>("delivered"); // methods that reach the stream after the changes

    QTest::newRow("tools") << QByteArray(R"({"toolsListChanged":true})") << QByteArray(R"({"toolsListChanged":true})")
                           << QByteArrayList{"notifications/tools/list_changed"};
    // A false entry is treated like one that is not there: the acknowledged filter does not repeat
    // it, and tool changes stay away.
    QTest::newRow("prompts only: no tool changes") << QByteArray(R"({"promptsListChanged":true,"toolsListChanged":false})")
                                                   << QByteArray(R"({"promptsListChanged":true})")
                                                   << QByteArrayList{"notifications/prompts/list_changed"};
    QTest::newRow("resources and one uri")
        << QByteArray(R"({"resourcesListChanged":true,"resourceSubscriptions":["mem://a"]})")
        << QByteArray(R"({"resourceSubscriptions":["mem://a"],"resourcesListChanged":true})")
        << QByteArrayList{"notifications/resources/list_changed", "notifications/resources/updated"};
    // With nothing to listen for, the request is acknowledged and answered right away. An empty
    // list here makes listen() expect that closing answer.
    QTest::newRow("nothing asked: the stream ends") << QByteArray("{}") << QByteArray("{}") << QByteArrayList{};
}

void TestProtocolServer::listen()
{
    QFETCH(QByteArray, filter);
    QFETCH(QByteArray, acknowledged);
    QFETCH(QByteArrayList, delivered);
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":"L","method":"subscriptions/listen","params":{"notifications":)" + filter + R"(,ENV}})"));
    QVERIFY(!peer->sent.isEmpty());
    // The acknowledgement has to be the first message, so that the client knows which parts of its
    // filter are honored before a change arrives. The id of the request serves as the name of the
    // subscription.
    QCOMPARE(compact(peer->takeFirst()),
             R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"L"},"notifications":)"
                 + acknowledged + "}}");
    if (delivered.isEmpty()) {
        QCOMPARE(peer->sent.size(), 1);
        // The closing answer is a normal stamped result which also names the subscription, so its
        // _meta has two members.
        QCOMPARE(compact(peer->takeFirst()),
                 QByteArray(R"({"id":"L","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server","version":"1.2"},"io.modelcontextprotocol/subscriptionId":"L"},"resultType":"complete"}})"));
    }
    QCOMPARE(peer->sent.size(), 0);

    server->removeTool(QStringLiteral("broken"));
    server->removePrompt(QStringLiteral("greet"));
    server->addResource(parse(R"({"uri":"mem://n","name":"n"})"), [](const QString &, const QHash<QString, QString> &) { return QJsonArray(); });
    server->notifyResourceUpdated(QStringLiteral("mem://b"));
    server->notifyResourceUpdated(QStringLiteral("mem://a"));
    QTest::qWait(0); // list changes are gathered until the event loop runs
    // For the row that expects nothing this is true from the start, which is why the event loop
    // was run once before.
    QTRY_COMPARE(peer->sent.size(), delivered.size());
    QByteArrayList methods;
    for (const QJsonObject &m : std::as_const(peer->sent)) {
        methods.append(m.value(QLatin1String("method")).toString().toUtf8());
        // On a connection with several streams this tag is what tells the client where a change
        // belongs.
        QCOMPARE(m.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject()
                     .value(QLatin1String("io.modelcontextprotocol/subscriptionId")), QJsonValue(QStringLiteral("L")));
        QVERIFY(!m.contains(QLatin1String("id")));
    }
    std::sort(methods.begin(), methods.end());
    QCOMPARE(methods, delivered);
    peer->sent.clear();

    // The client's cancel ends the stream: nothing more reaches it, and no answer.
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"L",ENV}})"));
    server->removeTool(QStringLiteral("add"));
    server->notifyResourceUpdated(QStringLiteral("mem://a"));
    // Lets gathered changes go out if there were any listener left; an immediate check would pass
    // even if the stream were still open.
    QTest::qWait(0);
    QTest::qWait(0);
    QCOMPARE(peer->sent.size(), 0);
}

void TestProtocolServer::listenLimitAndErrors()
{
    // The same setting that limits resource subscriptions in the older revisions limits open
    // listen streams here.
    server->setMaximumSubscriptions(1);
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},ENV}})"));
    QCOMPARE(peer->sent.size(), 1); // acknowledged, open
    peer->sent.clear();
    // Open streams of every client count; the same id twice is no second stream.
    FakePeer other;
    // A second client on the same server. It is a local object and so is destroyed before
    // cleanup() deletes the server.
    server->attach(&other);
    other.deliver(withEnvelope(R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},ENV}})"));
    // The stream that fills the limit belongs to the other client, so the limit counts for the
    // server as a whole. The code is -32603 here, not the -32000 of a refused resources/subscribe.
    QCOMPARE(compact(other.takeFirst()), QByteArray(R"({"error":{"code":-32603,"message":"Subscription limit reached"},"id":2,"jsonrpc":"2.0"})"));
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":3,"method":"subscriptions/listen","params":{ENV}})"));
    // The limit is reached at this point as well, yet the error is about the filter: the params
    // are checked before the limit.
    QCOMPARE(compact(peer->takeFirst()),
             QByteArray(R"({"error":{"code":-32602,"message":"Invalid params: 'notifications' is required and must be a valid SubscriptionFilter"},"id":3,"jsonrpc":"2.0"})"));
    // Once the first stream ends, there is room again.
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,ENV}})"));
    // The same id as before may be used again, because the refused request left no stream behind.
    other.deliver(withEnvelope(R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},ENV}})"));
    QCOMPARE(other.takeFirst().value(QLatin1String("method")).toString(), QStringLiteral("notifications/subscriptions/acknowledged"));
    QCOMPARE(other.sent.size(), 0);
    // Cancelling the first stream got no answer, so its client has heard nothing since.
    QCOMPARE(peer->sent.size(), 0);
}

void TestProtocolServer::inputRounds_data()
{
    QTest::addColumn<QByteArray>("capabilities");
    // The state differs from the plain "s1" and is not known beforehand, so the row holds a
    // marker, which inputRounds() fills in from the answer it got.
    QTest::addColumn<QByteArray>("firstAnswer"); // exact, with STATE for the signed state
    QTest::addColumn<bool>("tamper");            // the retry changes the state
    QTest::addColumn<QByteArray>("secondAnswer"); // exact answer to the retry; empty: no retry

    const QByteArray info = ServerInfoMeta;
    // The first answer ends the request with resultType "input_required" and lists what the client
    // should find out. The retry is a new request; its handler gets the plain "s1" back, as the
    // text of the second answer shows.
    QTest::newRow("asked, then answered")
        << QByteArray(R"({"elicitation":{}})")
        << R"({"id":"r","jsonrpc":"2.0","result":{)" + info + R"(,"inputRequests":{"who":{"method":"elicitation/create","params":{"message":"Name?"}}},"requestState":"STATE","resultType":"input_required"}})"
        << false
        << R"({"id":"r","jsonrpc":"2.0","result":{)" + info + R"(,"content":[{"text":"Hi Ann, state s1","type":"text"}],"resultType":"complete"}})";
    // The first round is the same as above. The retry is refused by the server, and the handler
    // does not see the changed state.
    QTest::newRow("state changed by the client") << QByteArray(R"({"elicitation":{}})")
        << R"({"id":"r","jsonrpc":"2.0","result":{)" + info + R"(,"inputRequests":{"who":{"method":"elicitation/create","params":{"message":"Name?"}}},"requestState":"STATE","resultType":"input_required"}})"
        << true
        << QByteArray(R"({"error":{"code":-32602,"message":"Invalid params: requestState is not one this server handed out for tool slow"},"id":"r","jsonrpc":"2.0"})");
    // Every method asked for in a round needs the matching capability. Without it there is no
    // state to return, so there is no second answer either.
    QTest::newRow("capability not declared") << QByteArray("{}")
        << QByteArray(R"({"error":{"code":-32021,"data":{"requiredCapabilities":{"elicitation":{}}},"message":"Missing required client capabilities: elicitation"},"id":"r","jsonrpc":"2.0"})")
        << false << QByteArray();
}

// A call of the stateless revision asks for input in a round of its own; the
// retry brings the answers and the state, which the client cannot change.
void TestProtocolServer::inputRounds()
{
    QFETCH(QByteArray, capabilities);
    QFETCH(QByteArray, firstAnswer);
    QFETCH(bool, tamper);
    QFETCH(QByteArray, secondAnswer);
    // Takes the place of the "slow" from init(). The handler runs once per round and keeps nothing
    // in between: what it knows of the earlier round comes from the state and the responses in the
    // request.
    server->addAsyncTool(parse(R"({"name":"slow","inputSchema":{"type":"object"}})"), [](McpToolCall *call) {
        const QJsonObject who = call->inputResponses().value(QLatin1String("who")).toObject();
        if (who.isEmpty())
            return call->requestInput(parse(R"({"who":{"method":"elicitation/create","params":{"message":"Name?"}}})"), QStringLiteral("s1"));
        call->finish(QStringLiteral("Hi %1, state %2").arg(who.value(QLatin1String("name")).toString(), call->requestState()));
    });
    // Built by hand, since the capabilities vary by row while ENV declares none.
    const QByteArray meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)" + capabilities + "}";
    peer->deliver(parse(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"slow",)" + meta + "}}"));
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject first = peer->takeFirst();
    const QString state = first.value(QLatin1String("result")).toObject().value(QLatin1String("requestState")).toString();
    // The whole first answer is compared, with the state it contained put in for the marker.
    QCOMPARE(compact(first), QByteArray(firstAnswer).replace("STATE", state.toUtf8()));
    if (secondAnswer.isEmpty())
        return;
    // What the client holds must not show the handler's text as it was given.
    QVERIFY(!state.contains(QLatin1String("s1"))); // carried, not readable as given
    QString echoed = state;
    if (tamper)
        echoed.replace(0, 2, QStringLiteral("c2")); // "s2" instead of "s1"
    QJsonObject retry = parse(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"slow","inputResponses":{"who":{"action":"accept","content":{}}},)" + meta + "}}");
    QJsonObject params = retry.value(QLatin1String("params")).toObject();
    params.insert(QStringLiteral("requestState"), echoed);
    // insert() replaces the value that the literal above has under this key, so the handler finds
    // {"name":"Ann"} under "who". The id "r" may be used again because the first request has been
    // answered.
    params.insert(QStringLiteral("inputResponses"), parse(R"({"who":{"name":"Ann"}})"));
    retry.insert(QStringLiteral("params"), params);
    peer->deliver(retry);
    QCOMPARE(peer->sent.size(), 1);
    QCOMPARE(compact(peer->takeFirst()), secondAnswer);
}

// In the older revisions the server asks the client itself and runs the
// handler again with the answers; the client sees one call and one answer.
void TestProtocolServer::inputRoundsOlderRevision()
{
    // Counts the runs of the handler, so the test can tell when the server starts the next round.
    int runs = 0;
    // The state alone tells the handler where it is: empty asks for two things, "round-1" asks for
    // one more, and "round-2" finishes. No call object is carried from one round to the next.
    server->addAsyncTool(parse(R"({"name":"slow","inputSchema":{"type":"object"}})"), [&runs](McpToolCall *call) {
        ++runs;
        if (call->requestState().isEmpty())
            return call->requestInput(parse(R"({"a":{"method":"roots/list","params":{}},"b":{"method":"sampling/createMessage","params":{"maxTokens":1}}})"),
                                      QStringLiteral("round-1"));
        if (call->requestState() == QLatin1String("round-1"))
            return call->requestInput(parse(R"({"c":{"method":"roots/list","params":{}}})"), QStringLiteral("round-2"));
        call->finish(QStringLiteral("%1 %2").arg(call->requestState(), QString::fromUtf8(compact(call->inputResponses()))));
    });
    // Both capabilities are needed, because the server really sends these requests to the client
    // here.
    handshake(parse(R"({"roots":{},"sampling":{}})"));
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    // The requests of one round go out together and arrive in the order of their keys, "a" before
    // "b".
    QCOMPARE(peer->sent.size(), 2);
    const QJsonObject roots = peer->takeFirst();
    const QJsonObject sampling = peer->takeFirst();
    QCOMPARE(roots.value(QLatin1String("method")).toString(), QStringLiteral("roots/list"));
    QCOMPARE(sampling.value(QLatin1String("method")).toString(), QStringLiteral("sampling/createMessage"));
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), roots.value(QLatin1String("id"))},
                   {QStringLiteral("result"), parse(R"({"roots":[]})")}});
    QCOMPARE(runs, 1); // not before every answer is in
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), sampling.value(QLatin1String("id"))},
                   {QStringLiteral("result"), parse(R"({"content":{"type":"text","text":"x"}})")}});
    // The last answer starts the next round inside deliver(), without waiting for the event loop.
    QCOMPARE(runs, 2);
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject second = peer->takeFirst();
    QCOMPARE(second.value(QLatin1String("method")).toString(), QStringLiteral("roots/list"));
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), second.value(QLatin1String("id"))},
                   {QStringLiteral("result"), parse(R"({"roots":[{"uri":"mem:r"}]})")}});
    QCOMPARE(runs, 3);
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject done = peer->takeFirst();
    // The one answer carries the id of the original call: 1 went to the handshake and 2 to the
    // call. The server's own requests have ids of their own.
    QCOMPARE(done.value(QLatin1String("id")), QJsonValue(2));
    // The responses hold "c" and neither "a" nor "b", so each round gets the answers to its own
    // questions. What a later round needs from an earlier one has to go into the state.
    QCOMPARE(done.value(QLatin1String("result")).toObject().value(QLatin1String("content")).toArray().at(0).toObject()
                 .value(QLatin1String("text")).toString(),
             QStringLiteral("round-2 ") + QString::fromUtf8(compact(parse(R"({"c":{"roots":[{"uri":"mem:r"}]}})"))));

    // A client error ends the call with that error.
    peer->deliver(request(QStringLiteral("tools/call"), parse(R"({"name":"slow"})")));
    QCOMPARE(peer->sent.size(), 2);
    const QJsonObject refused = peer->takeFirst();
    // The sampling request stays unanswered on purpose: the first error is enough to end the call,
    // without waiting for the rest.
    peer->takeFirst();
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), refused.value(QLatin1String("id"))},
                   {QStringLiteral("error"), parse(R"({"code":-1,"message":"no roots today"})")}});
    // The code and the message of the client are passed on unchanged, under id 3 of the second
    // call.
    QCOMPARE(compact(peer->takeFirst()), QByteArray(R"({"error":{"code":-1,"message":"no roots today"},"id":3,"jsonrpc":"2.0"})"));
}

void TestProtocolServer::statelessSettings()
{
    QCOMPARE(server->servedRevisions(), McpProtocolServer::ServedRevisions::BothRevisions);
    QCOMPARE(server->statelessProtocolVersions(), QStringList{QStringLiteral("2026-07-28")});
    // Two refused settings: an empty list, and one that contains 2025-11-25, a revision with a
    // handshake. Each is ignored as a whole with a warning, and the earlier value stays in force.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Setting ignored, out of range: statelessProtocolVersions")));
    server->setStatelessProtocolVersions({});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Setting ignored, out of range: statelessProtocolVersions")));
    server->setStatelessProtocolVersions({QStringLiteral("2026-07-28"), QStringLiteral("2025-11-25")});
    QCOMPARE(server->statelessProtocolVersions(), QStringList{QStringLiteral("2026-07-28")});

    // A version the server did not have by default is accepted, and discover then lists both in
    // the order given.
    server->setStatelessProtocolVersions({QStringLiteral("2026-07-28"), QStringLiteral("2027-01-01")});
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})"));
    QCOMPARE(peer->takeFirst().value(QLatin1String("result")).toObject().value(QLatin1String("supportedVersions")).toArray(),
             QJsonArray({QStringLiteral("2026-07-28"), QStringLiteral("2027-01-01")}));
    // 2026-08-01 lies between the two supported versions and is refused all the same: a version
    // has to be in the list, a range is not formed.
    peer->deliver(withEnvelope(R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-08-01","io.modelcontextprotocol/clientCapabilities":{}}}})"));
    QCOMPARE(peer->takeFirst().value(QLatin1String("error")).toObject().value(QLatin1String("data")).toObject().value(QLatin1String("supported")).toArray().size(), 2);

    // Servers sharing a secret accept each other's request states.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Setting ignored, out of range: requestStateSecret 15")));
    // 15 bytes are too few and are ignored with a warning; the 16 bytes set below are accepted.
    server->setRequestStateSecret(QByteArray(15, 'k'));
    McpProtocolServer second(QStringLiteral("second"), QStringLiteral("1"));
    // Both servers get the same secret and the same tool. The tool matters too, since a state is
    // handed out for a tool by name, as the error text in inputRounds() shows.
    for (McpProtocolServer *s : {server, &second}) {
        s->setRequestStateSecret(QByteArray(16, 'k'));
        s->addAsyncTool(parse(R"({"name":"ask","inputSchema":{"type":"object"}})"), [](McpToolCall *call) {
            if (call->requestState().isEmpty())
                return call->requestInput(parse(R"({"x":{"method":"roots/list","params":{}}})"), QStringLiteral("kept"));
            call->finish(call->requestState());
        });
    }
    FakePeer secondPeer;
    second.attach(&secondPeer);
    const QByteArray meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{}}})";
    peer->deliver(parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ask",)" + meta + "}}"));
    // Made by the first server, then given back to the second one, which has not seen this call.
    // It can accept the state only by checking it with the shared secret.
    const QString state = peer->takeFirst().value(QLatin1String("result")).toObject().value(QLatin1String("requestState")).toString();
    QVERIFY(!state.isEmpty());
    QJsonObject retry = parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"ask","inputResponses":{"x":{"roots":[]}},)" + meta + "}}");
    QJsonObject params = retry.value(QLatin1String("params")).toObject();
    params.insert(QStringLiteral("requestState"), state);
    retry.insert(QStringLiteral("params"), params);
    secondPeer.deliver(retry);
    // "kept" is what the first server's handler stored, so the state arrives whole and the handler
    // of the second server carries on from it.
    QCOMPARE(secondPeer.takeFirst().value(QLatin1String("result")).toObject().value(QLatin1String("content")).toArray().at(0).toObject()
                 .value(QLatin1String("text")).toString(), QStringLiteral("kept"));
}

namespace {

// A POST of the stateless revision with the headers its client sends.
QNetworkReply *statelessPost(QNetworkAccessManager &network, const QUrl &url, const QJsonObject &message)
{
    // The headers repeat what the body says: the revision, the method and, for a tool call, the
    // name of the tool. They are taken from the message so that the two agree.
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // Both types are offered, because the server answers with one JSON document or with an event
    // stream, depending on what happens during the call.
    request.setRawHeader("Accept", "application/json, text/event-stream");
    request.setRawHeader("MCP-Protocol-Version", "2026-07-28");
    const QString method = message.value(QLatin1String("method")).toString();
    request.setRawHeader("Mcp-Method", method.toUtf8());
    if (method == QLatin1String("tools/call"))
        request.setRawHeader("Mcp-Name", message.value(QLatin1String("params")).toObject().value(QLatin1String("name")).toString().toUtf8());
    // The caller has to delete the reply; otherwise it lives as long as the network manager.
    return network.post(request, compact(message));
}

}

void TestProtocolServer::statelessOverHttp_data()
{
    QTest::addColumn<bool>("multiSession");
    QTest::addColumn<QByteArray>("request"); // ENV: the envelope
    QTest::addColumn<QString>("action");     // done to the running call of "slow": progress, sample, close
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArrayList>("body"); // in this order in the body

    // Carries a progress token as well, so the envelope is written out here and ENV does not occur
    // in it.
    const QByteArray call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":"t","io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
    for (const bool multi : {true, false}) {
        const char *mode = multi ? "sessions" : "one session";
        QTest::addRow("%s: discover", mode) << multi << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{ENV}})") << QString()
                                            << 200 << QByteArray("application/json")
                                            << QByteArrayList{R"("id":1)", R"("resultType":"complete")", R"("supportedVersions":["2026-07-28"])"};
        // Over HTTP an error also has a status: an unknown method gives 404 and an undeclared
        // capability 400, with the JSON-RPC error in the body. A tool that fails is a result and
        // not such an error.
        QTest::addRow("%s: ping is gone", mode) << multi << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{ENV}})") << QString()
                                                << 404 << QByteArray("application/json")
                                                << QByteArrayList{R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"};
        QTest::addRow("%s: call", mode) << multi << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":{"a":1,"b":2},ENV}})")
                                        << QString() << 200 << QByteArray("application/json")
                                        << QByteArrayList{R"("content":[{"text":"3","type":"text"}],"resultType":"complete")"};
        // Progress before the answer turns the response into an event stream. The event prefix is
        // listed twice, once for the notification and once for the result, which come in the same
        // stream.
        QTest::addRow("%s: progress streams", mode) << multi << call << "progress" << 200 << QByteArray("text/event-stream")
                                                    << QByteArrayList{"event: message\ndata: ", R"("method":"notifications/progress")",
                                                                      "event: message\ndata: ", R"("id":5,"jsonrpc":"2.0","result":)"};
        QTest::addRow("%s: undeclared sampling", mode) << multi << call << "sample" << 400 << QByteArray("application/json")
                                                       << QByteArrayList{R"({"error":{"code":-32021,"data":{"requiredCapabilities":{"sampling":{}}})"};
        // Status 0 stands for no response to check: the client has closed the connection itself.
        QTest::addRow("%s: client closes", mode) << multi << call << "close" << 0 << QByteArray() << QByteArrayList{};
    }
}

// The stateless revision over Streamable HTTP: attach() lets the transport
// serve it, each request is an exchange of its own in either session mode,
// error answers carry their status, and a client closing its stream cancels
// the call.
void TestProtocolServer::statelessOverHttp()
{
    QFETCH(bool, multiSession);
    QFETCH(QByteArray, request);
    QFETCH(QString, action);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArrayList, body);
    McpServerStreamHttpPluginInterface http;
    http.setMultiSession(multiSession);
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:0/mcp")));
    http.setProtocolSettings(settings);
    // By itself the transport serves the older revisions. The pair of checks shows that attach()
    // is what hands it the setting of the server, so attaching comes before the start.
    QCOMPARE(http.servedRevisions(), McpServerStreamableHttp::ServedRevisions::InitializeRevisions);
    server->attach(&http);
    QCOMPARE(http.servedRevisions(), McpServerStreamableHttp::ServedRevisions::BothRevisions);
    QSignalSpy started(&http, &McpServerStreamHttpPluginInterface::started);
    http.start();
    QTRY_COMPARE(started.count(), 1);

    QNetworkAccessManager network;
    QNetworkReply *reply = statelessPost(network, http.serverUrl(), withEnvelope(request));
    // Set up directly after the post. The reply needs the event loop to finish, so the signal
    // cannot be lost in between.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!action.isEmpty()) {
        QTRY_VERIFY(lastCall);
        QCOMPARE(lastCall->protocolVersion(), QStringLiteral("2026-07-28"));
        if (action == QLatin1String("progress")) {
            lastCall->sendProgress(1, 2);
            lastCall->finish(McpToolResult(QStringLiteral("ok")));
        } else if (action == QLatin1String("sample")) {
            // Nothing else is done to this call: asking for the undeclared capability ends it with
            // the error that the row expects.
            lastCall->createMessage(parse(R"({"messages":[],"maxTokens":5})"), [](const QJsonObject &, const QJsonObject &) {});
        } else {
            QSignalSpy cancelled(lastCall.data(), &McpToolCall::cancelled);
            // In this revision closing the response takes the place of a cancel message. The
            // server has to notice the lost connection, so the signal is waited for.
            reply->abort();
            QVERIFY(cancelled.wait(10000));
            QCOMPARE(cancelled.at(0).at(0).toString(), QStringLiteral("The client closed the stream."));
            QTRY_VERIFY(!lastCall);
        }
    }
    if (status != 0) {
        // The reply may have finished while the test was waiting for lastCall, so the count is
        // asked before a wait that would then time out.
        QVERIFY(finished.count() == 1 || finished.wait(10000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QVERIFY(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().startsWith(contentType));
        const QByteArray received = reply->readAll();
        // Each part is searched from the end of the one before. This proves the order, and makes a
        // part that is listed twice occur twice.
        qsizetype from = 0;
        for (const QByteArray &part : std::as_const(body)) {
            const qsizetype at = received.indexOf(part, from);
            QVERIFY2(at >= 0, received.constData());
            from = at + part.size();
        }
    }
    // Deleted before its manager, which is a local of the same test and is destroyed at the end.
    delete reply;
    http.stop();
}

// A subscriptions/listen stream over HTTP: acknowledged first, then the
// changes it asked for, each tagged with its subscription.
void TestProtocolServer::listenOverHttp()
{
    McpServerStreamHttpPluginInterface http;
    QVERIFY(serveOverHttp(http));

    QNetworkAccessManager network;
    QNetworkReply *reply = statelessPost(network, http.serverUrl(),
                                         withEnvelope(R"({"jsonrpc":"2.0","id":9,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},ENV}})"));
    QByteArray received;
    // The stream stays open, so the text cannot be read at the end as with other replies. It is
    // gathered piece by piece, because what belongs together may arrive in several reads.
    connect(reply, &QNetworkReply::readyRead, this, [&received, reply] { received += reply->readAll(); });
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("notifications/subscriptions/acknowledged"), 10000);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), QByteArray("text/event-stream"));
    // Done after the acknowledgement has arrived; an earlier change could come before the stream
    // is open and would then not be reported.
    server->removeTool(QStringLiteral("broken"));
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("notifications/tools/list_changed"), 10000);
    // The id is the number 9 and is written without quotes, so its type is kept. The notification
    // has no params besides this tag.
    QVERIFY(received.contains(R"("params":{"_meta":{"io.modelcontextprotocol/subscriptionId":9}})"));
    QVERIFY(!reply->isFinished());
    reply->abort();
    delete reply;
    // The closed stream hears nothing more, and the server carries on.
    server->removeTool(QStringLiteral("add"));
    // Lets the gathered change be sent while the stream is already closed on this side.
    QTest::qWait(0);
    QNetworkReply *after = statelessPost(network, http.serverUrl(), withEnvelope(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{ENV}})"));
    QSignalSpy finished(after, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(after->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The removal took effect, so the server is still answering from its current state after the
    // stream was lost.
    QVERIFY(!after->readAll().contains(R"("name":"add")"));
    delete after;
    http.stop();
}

namespace {

// The results "shaped" answers with, by name.
QHash<QString, McpToolResult> shapedToolResults()
{
    QHash<QString, McpToolResult> results;
    results.insert(QStringLiteral("text"), McpToolResult(QStringLiteral("plain text")));
    // No content block at all, whereas the next entry has one block with an empty text. The two
    // must stay different in the answer: an empty array against an array with one element.
    results.insert(QStringLiteral("empty"), McpToolResult());
    results.insert(QStringLiteral("empty text"), McpToolResult(QString()));
    // The characters with a short escape in JSON, together with a plain slash. The loop adds two
    // control characters that need the numeric form and 0x7f, which lies just outside the range
    // that has to be escaped.
    QString escapes = QStringLiteral("q\"b\\s/\b\f\n\r\t");
    for (const char16_t unit : {u'\x01', u'\x1f', u'\x7f'})
        escapes += QChar(unit);
    results.insert(QStringLiteral("escapes"), McpToolResult(escapes + QStringLiteral(" end")));
    QString unicode = QStringLiteral("gr\u00fc\u00dfe \u263a \U0001F600 ");
    // Half of a pair without its other half has no valid form in UTF-8. Text follows it, so the
    // writer also has to find its way back to normal characters.
    unicode += QChar(0xd800); // a lone surrogate
    unicode += QStringLiteral(" \u20ac");
    results.insert(QStringLiteral("unicode"), McpToolResult(unicode));
    // The quote and the accented letter stand at the very end, so escaping and multi-byte output
    // are still needed after 70000 plain characters have been written.
    results.insert(QStringLiteral("large"), McpToolResult(QString(70000, QLatin1Char('x')) + QStringLiteral("\"\u00e9")));
    // Text blocks alternate with others, so a writer with a fast path for text has to keep the
    // order of the blocks: one, image, two, link, three.
    results.insert(QStringLiteral("blocks in order"),
                   McpToolResult(QStringLiteral("one"))
                       .addImage(QByteArray("\x89PNG"), QStringLiteral("image/png"))
                       .addText(QStringLiteral("two"))
                       .addContent(QJsonObject{{QStringLiteral("type"), QStringLiteral("resource_link")},
                                               {QStringLiteral("uri"), QStringLiteral("mem://a")},
                                               {QStringLiteral("name"), QStringLiteral("a \u00e9")}})
                       .addText(QStringLiteral("three")));
    // Combines the error flag with structured content of several types, including a negative
    // fraction, a null and a nested object.
    results.insert(QStringLiteral("error, structured"),
                   McpToolResult::error(QStringLiteral("failed"))
                       .setStructuredContent(QJsonObject{{QStringLiteral("n"), -1.5},
                                                         {QStringLiteral("list"), QJsonArray{true, QJsonValue::Null, QStringLiteral("s")}},
                                                         {QStringLiteral("deep"), QJsonObject{{QStringLiteral("k"), QStringLiteral("\u00fc")}}}}));
    return results;
}

QNetworkReply *sessionPost(QNetworkAccessManager &network, const QUrl &url, const QByteArray &session, const QByteArray &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setRawHeader("Accept", "application/json, text/event-stream");
    // The first request, initialize, has no session yet and goes out without both headers. All
    // later ones name the session that the server handed out and the revision agreed on.
    if (!session.isEmpty()) {
        request.setRawHeader("Mcp-Session-Id", session);
        request.setRawHeader("MCP-Protocol-Version", "2025-06-18");
    }
    return network.post(request, body);
}

QByteArray shapedCall(const QByteArray &id, const char *tool, const QString &result)
{
    // The id is pasted in as JSON text, so it can be a number or a string with its quotes. The
    // text ends in three closing braces, for arguments, params and message, which
    // toolAnswerBytes() relies on when it adds an envelope.
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool
           + R"(","arguments":{"result":")" + result.toUtf8() + R"("}}})";
}

// The answer as Qt writes it from the result's JSON form.
QByteArray expectedAnswer(const QByteArray &id, const McpToolResult &result)
{
    // The id is wrapped in an array because a JSON document is read from an object or an array:
    // "7" becomes [7], and element 0 is the number 7.
    const QJsonValue idValue = QJsonDocument::fromJson("[" + id + "]").array().at(0);
    return compact(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), idValue},
                               {QStringLiteral("result"), result.toJson()}});
}

}

// The ids are varied along with the results, as the server has to write them back as well: large,
// negative, fractional, zero, and a string with quotes in it.
void TestProtocolServer::toolAnswerBytes_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QStringList>("results"); // one call each; more than one: a batch

    QTest::newRow("text") << QByteArray("7") << QStringList{QStringLiteral("text")};
    QTest::newRow("no block") << QByteArray("8") << QStringList{QStringLiteral("empty")};
    QTest::newRow("empty text") << QByteArray("9") << QStringList{QStringLiteral("empty text")};
    QTest::newRow("escapes") << QByteArray(R"("id \"1\"")") << QStringList{QStringLiteral("escapes")};
    QTest::newRow("unicode, lone surrogate") << QByteArray("-3") << QStringList{QStringLiteral("unicode")};
    // This number is 2^53 + 1, which a double cannot hold exactly, so an id that went through one
    // would come back changed.
    QTest::newRow("larger than the first buffer") << QByteArray("9007199254740993") << QStringList{QStringLiteral("large")};
    QTest::newRow("text among other blocks") << QByteArray("1.5") << QStringList{QStringLiteral("blocks in order")};
    QTest::newRow("tool error, structured content") << QByteArray("0") << QStringList{QStringLiteral("error, structured")};
    // The first answer waits for the second: each must keep its own bytes.
    QTest::newRow("batch") << QByteArray("20")
                           << QStringList{QStringLiteral("large"), QStringLiteral("unicode"), QStringLiteral("text")};
}

void TestProtocolServer::toolAnswerBytes()
{
    QFETCH(QByteArray, id);
    QFETCH(QStringList, results);
    // Tool answers are written as text straight from the result on our own
    // transports: the bytes must be those of the result's JSON form, in one
    // session and in many.
    const QHash<QString, McpToolResult> shaped = shapedToolResults();
    // Answers inside the handler. The results are captured by reference and are a local of this
    // test, so all calls must end before it returns; the transports are stopped and destroyed
    // within the loop.
    server->addTool(QStringLiteral("shaped"), QString(), parse(R"({"type":"object"})"),
                    [&shaped](const QJsonObject &args) { return shaped.value(args.value(QLatin1String("result")).toString()); });
    server->addAsyncTool(parse(R"({"name":"shapedLater","inputSchema":{"type":"object"}})"), [&shaped](McpToolCall *call) {
        // The zero timer makes the answer come after the handler has returned, which takes the
        // other path through the server. With the call as its context, the timer does not fire
        // once the call is deleted.
        QTimer::singleShot(0, call, [call, &shaped] { call->finish(shaped.value(call->arguments().value(QLatin1String("result")).toString())); });
    });

    // Each mode gets a transport of its own on the same server. It is stopped and destroyed at the
    // end of the round, together with its network manager and the replies that belong to it.
    for (const bool multiSession : {false, true}) {
        McpServerStreamHttpPluginInterface http;
        http.setMultiSession(multiSession);
        QVERIFY(serveOverHttp(http));

        QNetworkAccessManager network;
        QNetworkReply *init = sessionPost(network, http.serverUrl(), QByteArray(),
                                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        QSignalSpy initDone(init, &QNetworkReply::finished);
        QVERIFY(initDone.wait(10000));
        // The server hands out a session id in both modes, so the requests that follow look the
        // same in either.
        const QByteArray session = init->rawHeader("Mcp-Session-Id");
        QVERIFY(!session.isEmpty());
        QNetworkReply *initialized = sessionPost(network, http.serverUrl(), session,
                                                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        QSignalSpy initializedDone(initialized, &QNetworkReply::finished);
        // Waited for, so that the session is initialized before the first call is posted on
        // another connection.
        QVERIFY(initializedDone.wait(10000));

        // Twice, the second time by a call answered later: the second
        // answer is written into the buffer the first left behind.
        for (const char *tool : {"shaped", "shapedLater"}) {
            QByteArray body;
            QByteArray expected;
            for (qsizetype i = 0; i < results.size(); ++i) {
                // A single call uses the id of the row as it stands. In a batch the ids count up
                // from it: 20, 21 and 22 for the three results.
                const QByteArray callId = results.size() == 1 ? id : QByteArray::number(id.toInt() + i);
                body += (i > 0 ? "," : "") + shapedCall(callId, tool, results.at(i));
                expected += (i > 0 ? "," : "") + expectedAnswer(callId, shaped.value(results.at(i)));
            }
            if (results.size() > 1) {
                // A batch is a JSON array, and its answer is expected as one array in the order of
                // the calls, although the first result is by far the largest.
                body = '[' + body + ']';
                expected = '[' + expected + ']';
            }
            QNetworkReply *reply = sessionPost(network, http.serverUrl(), session, body);
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(done.wait(10000));
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            const QByteArray answer = reply->readAll();
            // The length is compared first, so a difference in size is reported as two numbers
            // before the long texts are looked at.
            QCOMPARE(answer.size(), expected.size());
            QCOMPARE(answer, expected);
        }

        // The stateless revision: a call per exchange, its result stamped.
        if (results.size() == 1) {
            // Starts from the same JSON form as the older revisions and adds the two marks of the
            // stateless one. The object sorts its keys, so the order of the inserts does not
            // matter.
            QJsonObject stamped = shaped.value(results.constFirst()).toJson();
            stamped.insert(QStringLiteral("resultType"), QStringLiteral("complete"));
            // ServerInfoMeta is a member without braces; the braces make it an object, from which
            // the value of _meta is taken.
            stamped.insert(QStringLiteral("_meta"), parse(("{" + ServerInfoMeta + "}").constData()).value(QLatin1String("_meta")));
            const QJsonValue idValue = QJsonDocument::fromJson("[" + id + "]").array().at(0);
            const QByteArray expected = compact(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                                            {QStringLiteral("id"), idValue}, {QStringLiteral("result"), stamped}});
            for (const char *tool : {"shaped", "shapedLater"}) {
                QByteArray call = shapedCall(id, tool, results.constFirst());
                // Puts the envelope behind arguments as a further member of params: the end "}}}
                // becomes "},ENV}}, where the first brace still closes arguments. withEnvelope()
                // then fills in ENV.
                call.replace(R"("}}})", R"("},ENV}})");
                QNetworkReply *reply = statelessPost(network, http.serverUrl(), withEnvelope(call));
                QSignalSpy done(reply, &QNetworkReply::finished);
                QVERIFY(done.wait(10000));
                QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
                // The same bytes are expected from the tool that answers at once and from the one
                // that answers later.
                QCOMPARE(reply->readAll(), expected);
            }
        }
        http.stop();
    }
}

// Supplies a main() with a core application and no GUI, which gives the timers, deferred deletions
// and network replies used above their event loop. The moc file is included after it because the
// class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TestProtocolServer)
#include "tst_protocolserver.moc"
