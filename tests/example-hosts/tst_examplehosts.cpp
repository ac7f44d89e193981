#include "fakehttpserver.h"
#include "testpaths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>

// pelva-echo-server as its clients and the benchmarks rely on it, and
// pelva-client's exit statuses and messages.
class TestExampleHosts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void echoServerAnswers_data();
    void echoServerAnswers();
    void echoServerNegotiatesProtocolVersion_data();
    void echoServerNegotiatesProtocolVersion();
    void echoServerHttpPrintsOnlyItsUrl();
    void echoServerPortTaken();
    void echoServerCommandLine_data();
    void echoServerCommandLine();
    void initTestCase();
    void cleanupTestCase();
    void failures_data();
    void failures();
    void clientShowsProgress_data();
    void clientShowsProgress();
private:
    QProcess httpServer; // pelva-echo-server over Streamable HTTP with a token
    QString httpUrl;
    QTemporaryDir tempDir;
};

namespace {

constexpr int waitMs = 20000;

QString echoServer()
{
    return TestPaths::program(QStringLiteral("pelva-echo-server"));
}

QString pelvaClient()
{
    return TestPaths::program(QStringLiteral("pelva-client"));
}

// Runs a program to its end with `input` on standard input.
[[nodiscard]] bool run(QProcess &process, const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    process.start(program, args);
    if (!process.waitForStarted())
        return false;
    process.write(input);
    process.closeWriteChannel();
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, waitMs);
}

QByteArray toolCall(const QByteArray &id, const QByteArray &tool, const QByteArray &arguments)
{
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" + arguments + R"(,"name":")" + tool + "\"}}\n";
}

QByteArray textResult(const QByteArray &id, const QByteArray &text)
{
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}]}})" "\n";
}

QByteArray errorAnswer(const QByteArray &id, int code, const QByteArray &message)
{
    return R"({"error":{"code":)" + QByteArray::number(code) + R"(,"message":")" + message + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})" "\n";
}

QByteArray logMessage(const QByteArray &text)
{
    return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" + text
        + R"(","level":"info","logger":"pelva-echo-server"}})" "\n";
}

quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

}

void TestExampleHosts::echoServerAnswers_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("ping") << QByteArray(R"({"id":7,"jsonrpc":"2.0","method":"ping"})" "\n")
                          << QByteArray(R"({"id":7,"jsonrpc":"2.0","result":{}})" "\n");
    QTest::newRow("string id kept") << QByteArray(R"({"id":"a-1","jsonrpc":"2.0","method":"ping"})" "\n")
                                    << QByteArray(R"({"id":"a-1","jsonrpc":"2.0","result":{}})" "\n");
    QTest::newRow("unknown method") << QByteArray(R"({"id":2,"jsonrpc":"2.0","method":"nope/nothing"})" "\n")
                                    << errorAnswer("2", -32601, "Method not found: nope/nothing");
    QTest::newRow("notifications and responses get no answer")
        << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})" "\n"
                      R"({"id":5,"jsonrpc":"2.0","result":{}})" "\n"
                      R"({"id":3,"jsonrpc":"2.0","method":"ping"})" "\n")
        << QByteArray(R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n");
    QTest::newRow("batch answered message by message")
        << QByteArray(R"([{"id":1,"jsonrpc":"2.0","method":"ping"},{"id":2,"jsonrpc":"2.0","method":"ping"}])" "\n")
        << QByteArray(R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");

    QTest::newRow("echo") << toolCall("4", "echo", R"({"text":"h\u00e9llo"})") << textResult("4", "h\xc3\xa9llo");
    QTest::newRow("echo without text") << toolCall("4", "echo", "{}")
                                       << errorAnswer("4", -32602, "Invalid arguments for tool echo: missing required argument 'text'");
    QTest::newRow("echo with a number") << toolCall("4", "echo", R"({"text":5})")
                                        << errorAnswer("4", -32602, "Invalid arguments for tool echo: argument 'text' must be of type string");
    QTest::newRow("unknown tool") << toolCall("4", "nope", "{}") << errorAnswer("4", -32602, "Unknown tool: nope");

    QTest::newRow("notify sends its notifications before the answer")
        << toolCall("5", "notify", R"({"count":2,"text":"tick"})")
        << logMessage("tick 1 of 2") + logMessage("tick 2 of 2") + textResult("5", "sent 2 notifications");
    QTest::newRow("notify counts 1 by default") << toolCall("5", "notify", "{}")
                                                << logMessage("notification 1 of 1") + textResult("5", "sent 1 notifications");
    QTest::newRow("notify is silenced by a higher logging level")
        << QByteArray(R"({"id":1,"jsonrpc":"2.0","method":"logging/setLevel","params":{"level":"warning"}})" "\n")
               + toolCall("5", "notify", R"({"count":2})")
        << QByteArray(R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n") + textResult("5", "sent 2 notifications");
    QTest::newRow("notify 0") << toolCall("5", "notify", R"({"count":0})") << textResult("5", "sent 0 notifications");
    QTest::newRow("notify at the limit is refused past it")
        << toolCall("5", "notify", R"({"count":10001})")
        << errorAnswer("5", -32602, R"(Invalid params: notify needs a whole \"count\" from 0 to 10000)");
    QTest::newRow("notify with a fraction")
        << toolCall("5", "notify", R"({"count":1.5})")
        << errorAnswer("5", -32602, "Invalid arguments for tool notify: argument 'count' must be of type integer");
    QTest::newRow("slow with too many steps")
        << toolCall("6", "slow", R"({"steps":101})")
        << errorAnswer("6", -32602, R"(Invalid params: slow needs whole \"steps\" from 1 to 100 and \"stepMs\" from 0 to 10000)");

    // The stateless revision, decided by the first message.
    const QByteArray envelope = R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
    const QByteArray identity = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"pelva-echo-server","version":")" PELVA_VERSION R"("}})";
    QTest::newRow("stateless: discover, then initialize still works")
        << QByteArray(R"({"id":1,"jsonrpc":"2.0","method":"server/discover","params":{)" + envelope + "}}\n"
                      R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n")
        << QByteArray(R"({"id":1,"jsonrpc":"2.0","result":{)" + identity + R"(,"cacheScope":"private","capabilities":{"logging":{},"tools":{"listChanged":true}},"resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":0}})" "\n"
                      R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},"protocolVersion":"2025-11-25","serverInfo":{"name":"pelva-echo-server","version":")" PELVA_VERSION R"("}}})" "\n");
    QTest::newRow("stateless: echo, then initialize is refused")
        << QByteArray(R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"x"},"name":"echo",)" + envelope + "}}\n"
                      R"({"id":5,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
                      R"({"id":6,"jsonrpc":"2.0","method":"ping","params":{)" + envelope + "}}\n")
        << QByteArray(R"({"id":4,"jsonrpc":"2.0","result":{)" + identity + R"(,"content":[{"text":"x","type":"text"}],"resultType":"complete"}})" "\n"
                      R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2025-11-25"},"id":5,"jsonrpc":"2.0"})" "\n")
           + errorAnswer("6", -32601, "Method not found");
    QTest::newRow("stateless: notify logs at the request's level only")
        << QByteArray(R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"count":1},"name":"notify",)" + envelope + "}}\n"
                      R"({"id":8,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"count":1},"name":"notify","_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"info","io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})" "\n")
        << QByteArray(R"({"id":7,"jsonrpc":"2.0","result":{)" + identity + R"(,"content":[{"text":"sent 1 notifications","type":"text"}],"resultType":"complete"}})" "\n")
           + logMessage("notification 1 of 1")
           + QByteArray(R"({"id":8,"jsonrpc":"2.0","result":{)" + identity + R"(,"content":[{"text":"sent 1 notifications","type":"text"}],"resultType":"complete"}})" "\n");
}

void TestExampleHosts::echoServerAnswers()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);

    QProcess server;
    QVERIFY(run(server, echoServer(), {QStringLiteral("--stdio")}, input));
    QCOMPARE(server.readAllStandardOutput(), output);
    // End of standard input is the normal end of a stdio session.
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

void TestExampleHosts::echoServerNegotiatesProtocolVersion_data()
{
    QTest::addColumn<QJsonValue>("requested");
    QTest::addColumn<QString>("answered");
    QTest::newRow("2025-06-18") << QJsonValue(QStringLiteral("2025-06-18")) << QStringLiteral("2025-06-18");
    QTest::newRow("2025-03-26") << QJsonValue(QStringLiteral("2025-03-26")) << QStringLiteral("2025-03-26");
    QTest::newRow("2024-11-05") << QJsonValue(QStringLiteral("2024-11-05")) << QStringLiteral("2024-11-05");
    QTest::newRow("2025-11-25") << QJsonValue(QStringLiteral("2025-11-25")) << QStringLiteral("2025-11-25");
    QTest::newRow("newer than supported") << QJsonValue(QStringLiteral("2099-01-01")) << QStringLiteral("2025-11-25");
    QTest::newRow("unknown") << QJsonValue(QStringLiteral("1999-01-01")) << QStringLiteral("2025-11-25");
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("2025-11-25");
}

void TestExampleHosts::echoServerNegotiatesProtocolVersion()
{
    QFETCH(QJsonValue, requested);
    QFETCH(QString, answered);

    QJsonObject params{{QStringLiteral("capabilities"), QJsonObject()}};
    if (!requested.isUndefined())
        params.insert(QStringLiteral("protocolVersion"), requested);
    const QJsonObject initialize{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), 1},
                                 {QStringLiteral("method"), QStringLiteral("initialize")}, {QStringLiteral("params"), params}};
    QProcess server;
    QVERIFY(run(server, echoServer(), {QStringLiteral("--stdio")}, QJsonDocument(initialize).toJson(QJsonDocument::Compact) + '\n'));

    const QJsonObject result = QJsonDocument::fromJson(server.readAllStandardOutput()).object().value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(), answered);
    QCOMPARE(result.value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("pelva-echo-server"));
    QVERIFY(result.value(QLatin1String("capabilities")).toObject().contains(QLatin1String("tools")));
}

void TestExampleHosts::echoServerHttpPrintsOnlyItsUrl()
{
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(echoServer(), {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")});
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), waitMs);
    const QUrl url(QString::fromUtf8(server.readLine()).trimmed());
    QCOMPARE(url.scheme(), QStringLiteral("http"));
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(url.path(), QStringLiteral("/mcp"));
    QVERIFY(url.port() > 0);

    QProcess client;
    QVERIFY(run(client, pelvaClient(), {QStringLiteral("--http"), url.toString(), QStringLiteral("--call"), QStringLiteral("notify"),
                                        QStringLiteral("{\"count\":3}"), QStringLiteral("--notifications"), QStringLiteral("3")}));
    QCOMPARE(client.exitCode(), 0);

    server.terminate();
    QTRY_COMPARE_WITH_TIMEOUT(server.state(), QProcess::NotRunning, waitMs);
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    QCOMPARE(server.readAllStandardOutput(), QByteArray());
}

void TestExampleHosts::echoServerPortTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QProcess server;
    QVERIFY(run(server, echoServer(), {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(holder.serverPort())}));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 1);
    QCOMPARE(server.readAllStandardOutput(), QByteArray());
}

void TestExampleHosts::echoServerCommandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("no transport") << QStringList() << 2;
    QTest::newRow("two transports") << QStringList{QStringLiteral("--stdio"), QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")} << 2;
    QTest::newRow("token on stdio") << QStringList{QStringLiteral("--stdio"), QStringLiteral("--token-env"), QStringLiteral("HOME")} << 2;
    QTest::newRow("token variable unset")
        << QStringList{QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--token-env"), QStringLiteral("PELVA_TEST_UNSET_TOKEN")} << 2;
    QTest::newRow("https") << QStringList{QStringLiteral("--http"), QStringLiteral("https://127.0.0.1:0/mcp")} << 2;
    QTest::newRow("host name") << QStringList{QStringLiteral("--http"), QStringLiteral("http://example.invalid:0/mcp")} << 2;
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--stdio"), QStringLiteral("--frobnicate")} << 2;
}

void TestExampleHosts::echoServerCommandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);

    QProcess server;
    QVERIFY(run(server, echoServer(), args));
    QCOMPARE(server.exitCode(), exitCode);
    QCOMPARE(server.readAllStandardOutput(), QByteArray());
    QVERIFY(!server.readAllStandardError().isEmpty());
}

void TestExampleHosts::initTestCase()
{
    QVERIFY(tempDir.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELVA_TEST_TOKEN"), QStringLiteral("right"));
    httpServer.setProcessEnvironment(environment);
    httpServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    httpServer.start(echoServer(), {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--token-env"),
                                    QStringLiteral("PELVA_TEST_TOKEN")});
    QVERIFY(QTest::qWaitFor([this] { return httpServer.canReadLine() || httpServer.state() == QProcess::NotRunning; }, waitMs));
    httpUrl = QString::fromUtf8(httpServer.readLine().trimmed());
    QVERIFY(httpUrl.startsWith(QLatin1String("http://127.0.0.1:")));
}

void TestExampleHosts::cleanupTestCase()
{
    httpServer.terminate();
    QVERIFY(httpServer.waitForFinished(waitMs));
}

void TestExampleHosts::failures_data()
{
    // "{url}" is the token-protected echo server, "{dir}" a scratch folder;
    // "{port}" a port nobody listens on. Tokens: PELVA_TEST_RIGHT holds the
    // right one, PELVA_TEST_WRONG another.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("script"); // written to {dir}/server.sh when not empty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("messages"); // each is part of what standard error says

    const QString client = QStringLiteral("pelva-client");
    const QString echo = QStringLiteral("\"%1\" --stdio").arg(echoServer());
    const QString stdio = QStringLiteral("--stdio");
    const QString http = QStringLiteral("--http");
    const QString sse = QStringLiteral("--sse");
    const QString call = QStringLiteral("--call");
    const QString token = QStringLiteral("--token-env");
    const QString timeout = QStringLiteral("--timeout");
    // Rows that script the older revisions' exchange byte for byte.
    const QString protocol = QStringLiteral("--protocol");
    const QString older = QStringLiteral("2025");
    const QByteArray initializeAnswer =
        R"(read l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}}}')" "\n";

    QTest::newRow("client: success") << client << QStringList{stdio, echo, call, QStringLiteral("echo"), QStringLiteral("{\"text\":\"x\"}")}
                                     << QByteArray() << 0 << QStringList();
    QTest::newRow("client: success over http")
        << client << QStringList{http, QStringLiteral("{url}"), token, QStringLiteral("PELVA_TEST_RIGHT"), call, QStringLiteral("echo"),
                                 QStringLiteral("{\"text\":\"x\"}")}
        << QByteArray() << 0 << QStringList();

    // Could not connect.
    QTest::newRow("client: missing command") << client << QStringList{stdio, QStringLiteral("/nonexistent/mcp-server --stdio")} << QByteArray() << 1
                                             << QStringList{QStringLiteral("Could not start the server command '/nonexistent/mcp-server': No such file or directory. Check that the program exists and may be executed.")};
    QTest::newRow("client: not a program") << client << QStringList{stdio, QStringLiteral("{dir}/server.sh")} << QByteArray("not a program\n")
                                           << 1 << QStringList{QStringLiteral("Could not start the server command '{dir}/server.sh': Exec format error.")};
    QTest::newRow("client: server dies at start with a reason")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh")} << QByteArray("echo 'starting' >&2\nprintf '%s\\n' 'config \"/etc/x\" is missing (\xc3\xa9t\xc3\xa9)\\' >&2\nexit 7\n") << 1
        << QStringList{QStringLiteral("starting\nconfig \"/etc/x\" is missing (\u00e9t\u00e9)\\\npelva-client: the server 'sh {dir}/server.sh' ended (exit status 7) before answering initialize")};
    // The version asked for is offered, and taken when the server answers it, known or not.
    QTest::newRow("client: --protocol-version")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh"), protocol, older, QStringLiteral("--protocol-version"), QStringLiteral("2099-01-01")}
        << QByteArray(R"(read l; case "$l" in *'"protocolVersion":"2099-01-01"'*) ;; *) echo "offered: $l" >&2; exit 9 ;; esac)" "\n"
                      R"(printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2099-01-01","capabilities":{},"serverInfo":{"name":"s","version":"1"}}}')" "\n"
                      R"(read l; read l; printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"tools":[]}}'; read l)" "\n")
        << 0 << QStringList();
    QTest::newRow("client: protocol version neither offered nor known")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh"), protocol, older}
        << QByteArray(R"(read l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1999-01-01","capabilities":{},"serverInfo":{"name":"s","version":"1"}}}'; read l)" "\n")
        << 1 << QStringList{QStringLiteral("could not connect to sh {dir}/server.sh: the server answered protocol version '1999-01-01', which pelva-client does not speak")};
    QTest::newRow("client: closed port") << client << QStringList{http, QStringLiteral("http://127.0.0.1:{port}/mcp")} << QByteArray() << 1
                                         << QStringList{QStringLiteral("could not connect to http://127.0.0.1:{port}/mcp"), QStringLiteral("refused")};
    QTest::newRow("client: closed port, legacy sse") << client << QStringList{sse, QStringLiteral("http://127.0.0.1:{port}/sse")} << QByteArray() << 1
                                                     << QStringList{QStringLiteral("could not connect to http://127.0.0.1:{port}/sse"), QStringLiteral("refused")};
    QTest::newRow("client: 404") << client << QStringList{http, QStringLiteral("{url}-nope"), token, QStringLiteral("PELVA_TEST_RIGHT")} << QByteArray() << 1
                                 << QStringList{QStringLiteral("could not connect to {url}-nope: 404: nothing is served at this URL")};
    QTest::newRow("client: legacy sse at a streamable http server")
        << client << QStringList{sse, QStringLiteral("{url}"), token, QStringLiteral("PELVA_TEST_RIGHT")} << QByteArray() << 1
        << QStringList{QStringLiteral("could not connect to {url}: ")};
    QTest::newRow("client: wrong token") << client << QStringList{http, QStringLiteral("{url}"), token, QStringLiteral("PELVA_TEST_WRONG")} << QByteArray() << 1
                                         << QStringList{QStringLiteral("could not connect to {url}: 401: the token was refused or missing")};
    QTest::newRow("client: no token") << client << QStringList{http, QStringLiteral("{url}")} << QByteArray() << 1
                                      << QStringList{QStringLiteral("401: the token was refused or missing")};
    // The password is never shown, neither in the transcript nor in the error.
    QTest::newRow("client: password in the URL") << client << QStringList{http, QStringLiteral("http://user:s3cret@127.0.0.1:{port}/mcp")}
                                                 << QByteArray() << 1 << QStringList{QStringLiteral("could not connect to http://127.0.0.1:{port}/mcp")};
    QTest::newRow("client: --ca-cert file without a certificate")
        << client << QStringList{http, QStringLiteral("{url}"), QStringLiteral("--ca-cert"), QStringLiteral("{dir}/server.sh")}
        << QByteArray("not a certificate\n") << 2 << QStringList{QStringLiteral("holds no PEM certificate")};
    QTest::newRow("client: --ca-cert on stdio") << client << QStringList{stdio, echo, QStringLiteral("--ca-cert"), QStringLiteral("{dir}/none.pem")}
                                                << QByteArray() << 2 << QStringList{QStringLiteral("apply to --http and --sse only")};

    // Usage.
    QTest::newRow("client: --protocol unknown") << client << QStringList{stdio, echo, protocol, QStringLiteral("2024")} << QByteArray() << 2
                                                << QStringList{QStringLiteral("--protocol expects auto, 2025 or 2026")};
    QTest::newRow("client: --protocol 2026 on legacy sse") << client << QStringList{sse, QStringLiteral("http://127.0.0.1:1/sse"), protocol, QStringLiteral("2026")}
                                                           << QByteArray() << 2 << QStringList{QStringLiteral("--protocol 2026 needs --stdio or --http")};
    QTest::newRow("client: --call without a tool") << client << QStringList{stdio, echo, call} << QByteArray() << 2
                                                   << QStringList{QStringLiteral("--call expects a tool name"), QStringLiteral("given no tool name")};
    QTest::newRow("client: --call with an array") << client << QStringList{stdio, echo, call, QStringLiteral("echo"), QStringLiteral("[\"hi\"]")}
                                                  << QByteArray() << 2
                                                  << QStringList{QStringLiteral("--call expects a tool name"), QStringLiteral("'[\"hi\"]', are not a JSON object")};
    QTest::newRow("client: --call with broken json") << client << QStringList{stdio, echo, call, QStringLiteral("echo"), QStringLiteral("{\"text\":")}
                                                     << QByteArray() << 2 << QStringList{QStringLiteral("not a JSON object")};
    QTest::newRow("client: unbalanced quote") << client << QStringList{stdio, QStringLiteral("sh -c 'exit 0")} << QByteArray() << 2
                                              << QStringList{QStringLiteral("--stdio cannot split")};
    QTest::newRow("client: no transport") << client << QStringList{call, QStringLiteral("echo")} << QByteArray() << 2 << QStringList{QStringLiteral("give one of")};
    QTest::newRow("client: token variable unset")
        << client << QStringList{http, QStringLiteral("http://127.0.0.1:1/mcp"), token, QStringLiteral("PELVA_TEST_UNSET_TOKEN")} << QByteArray() << 2
        << QStringList{QStringLiteral("PELVA_TEST_UNSET_TOKEN is not set")};

    // Time-outs.
    QTest::newRow("client: silent server") << client << QStringList{stdio, QStringLiteral("sleep 30"), timeout, QStringLiteral("0.5")} << QByteArray() << 3
                                           << QStringList{QStringLiteral("timed out: no answer to initialize (id 2) from sleep 30 within 0.5 s")};
    QTest::newRow("client: silent server, older revisions only") << client << QStringList{stdio, QStringLiteral("sleep 30"), protocol, older, timeout, QStringLiteral("0.5")}
                                           << QByteArray() << 3 << QStringList{QStringLiteral("timed out: no answer to initialize (id 1) from sleep 30 within 0.5 s")};
    QTest::newRow("client: silent server, stateless revision") << client << QStringList{stdio, QStringLiteral("sleep 30"), protocol, QStringLiteral("2026"), timeout, QStringLiteral("0.5")}
                                           << QByteArray() << 3 << QStringList{QStringLiteral("timed out: no answer to server/discover (id 1) from sleep 30 within 0.5 s")};
    // What a child asks of the user (a sign-in address) reaches the user while it waits.
    QTest::newRow("client: a child's prompt is shown as it comes")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh"), timeout, QStringLiteral("0.5")}
        << QByteArray("echo 'open https://example.invalid/sign-in to go on' >&2\nexec sleep 30\n") << 3
        << QStringList{QStringLiteral("open https://example.invalid/sign-in to go on\n")};
    QTest::newRow("client: slow call") << client << QStringList{stdio, echo, call, QStringLiteral("slow"), QStringLiteral("{\"steps\":1,\"stepMs\":10000}"), timeout, QStringLiteral("3")}
                                       << QByteArray() << 3 << QStringList{QStringLiteral("timed out: no answer to tools/call slow (id 3)")}; // after server/discover and tools/list
    QTest::newRow("client: fewer notifications than awaited")
        << client << QStringList{stdio, echo, protocol, older, call, QStringLiteral("notify"), QStringLiteral("{\"count\":1}"), QStringLiteral("--notifications"), QStringLiteral("2"), timeout, QStringLiteral("3")}
        << QByteArray() << 3 << QStringList{QStringLiteral("1 of 2 server notifications")};

    // The server answered with an error.
    QTest::newRow("client: server error answer") << client << QStringList{stdio, echo, call, QStringLiteral("nope")} << QByteArray() << 4
                                                 << QStringList{QStringLiteral("tools/call nope: the server answered with error -32602: Unknown tool: nope")};
    QTest::newRow("client: --protocol 2026, server of the older revisions")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh"), protocol, QStringLiteral("2026")}
        << QByteArray(R"(read l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}'; read l)" "\n") << 4
                                                 << QStringList{QStringLiteral("server/discover: the server answered with error -32601")};
    QTest::newRow("client: stateless server, none of its versions ours")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh")}
        << QByteArray(R"(read l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2099-01-01"],"requested":"2026-07-28"}}}'; read l)" "\n")
        << 1 << QStringList{QStringLiteral("could not connect to sh {dir}/server.sh: the server speaks protocol versions 2099-01-01, none of which pelva-client speaks")};

    // Lost after initialize. {fake} answers initialize, then knows no session.
    QTest::newRow("client: the server ends the session") << client << QStringList{http, QStringLiteral("{fake}"), protocol, older} << QByteArray() << 5
                                                         << QStringList{QStringLiteral("404: the server ended the session")};
    QTest::newRow("client: server dies mid-call")
        << client << QStringList{stdio, QStringLiteral("sh {dir}/server.sh"), protocol, older, call, QStringLiteral("echo"), QStringLiteral("{\"text\":\"x\"}")}
        << (initializeAnswer + "read l; read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}'\n"
                               "read l; echo 'out of memory' >&2; exit 3\n")
        << 5 << QStringList{QStringLiteral("the server 'sh {dir}/server.sh' ended (exit status 3) before answering tools/call echo"),
                            QStringLiteral("out of memory\n")};

    // The other two programs.
    const QString bridge = QStringLiteral("pelva-bridge");
    const QString server = QStringLiteral("pelva-echo-server");
    QTest::newRow("bridge: missing command")
        << bridge << QStringList{QStringLiteral("--serve"), QStringLiteral("stdio"), QStringLiteral("--connect-command"), QStringLiteral("/nonexistent/mcp-server")}
        << QByteArray() << 4 << QStringList{QStringLiteral("could not be started or reached")};
    QTest::newRow("bridge: closed port, legacy sse")
        << bridge << QStringList{QStringLiteral("--serve"), QStringLiteral("stdio"), QStringLiteral("--connect-sse"), QStringLiteral("http://127.0.0.1:{port}/sse")}
        << QByteArray() << 4 << QStringList{QStringLiteral("could not be started or reached")};
    QTest::newRow("bridge: unbalanced quote")
        << bridge << QStringList{QStringLiteral("--serve"), QStringLiteral("stdio"), QStringLiteral("--connect-command"), QStringLiteral("sh -c 'exit")}
        << QByteArray() << 2 << QStringList{QStringLiteral("--connect-command cannot split")};
    QTest::newRow("bridge: --request-timeout without a number")
        << bridge << QStringList{QStringLiteral("--serve"), QStringLiteral("stdio"), QStringLiteral("--connect"), QStringLiteral("{url}"),
                                 QStringLiteral("--request-timeout"), QStringLiteral("soon")}
        << QByteArray() << 2 << QStringList{QStringLiteral("--request-timeout needs a positive number of milliseconds")};
    QTest::newRow("echo server: port taken") << server << QStringList{http, QStringLiteral("{url}")} << QByteArray() << 1 << QStringList();
}

void TestExampleHosts::failures()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, script);
    QFETCH(int, exitCode);
    QFETCH(QStringList, messages);

    const QString port = QString::number(closedPort());
    FakeHttpServer fake;
    QVERIFY(fake.listen());
    fake.setHandler("POST", [](FakeHttpServer::Exchange *exchange) {
        if (exchange->request().json().value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            exchange->respond(FakeHttpServer::Answer::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                                                                R"("capabilities":{},"serverInfo":{"name":"f","version":"1"}}})")
                                  .withHeader("Mcp-Session-Id", "s1"));
        else
            exchange->respond(FakeHttpServer::Answer::text(404, "no such session"));
    });
    const auto expand = [&](QString text) {
        return text.replace(QLatin1String("{url}"), httpUrl)
            .replace(QLatin1String("{dir}"), tempDir.path())
            .replace(QLatin1String("{port}"), port)
            .replace(QLatin1String("{fake}"), fake.url().toString());
    };
    for (QString &arg : args)
        arg = expand(arg);
    if (!script.isEmpty()) {
        QFile file(tempDir.filePath(QStringLiteral("server.sh")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(script);
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // What a user sees: no test-suite settings that turn Qt's warnings into crashes or hide them.
    environment.remove(QStringLiteral("QT_FATAL_WARNINGS"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.insert(QStringLiteral("PELVA_TEST_RIGHT"), QStringLiteral("right"));
    environment.insert(QStringLiteral("PELVA_TEST_WRONG"), QStringLiteral("wrong"));
    process.setProcessEnvironment(environment);
    QVERIFY(run(process, TestPaths::program(program), args));
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    QVERIFY2(!errors.contains(QLatin1String("s3cret")) && !output.contains(QLatin1String("s3cret")), qPrintable(output + errors));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, qPrintable(QStringLiteral("exit %1: %2").arg(process.exitCode()).arg(errors)));
    if (messages.isEmpty() && exitCode == 0)
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    for (const QString &message : messages)
        QVERIFY2(errors.contains(expand(message)), qPrintable(errors));
    // Nothing of Qt's or the libraries' own logging: only the program's words.
    static const QRegularExpression internal(QStringLiteral("QNetworkReply|QObject::|QSocketNotifier|QProcess|QIODevice|QTimer|QThread|"
                                                            "Internal problem|org\\.halyx|^qt\\.|Quor6|execve:"),
                                             QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = internal.match(errors);
    QVERIFY2(!match.hasMatch(), qPrintable(errors));
}

void TestExampleHosts::clientShowsProgress_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("transcript") << false;
    QTest::newRow("json") << true;
}

void TestExampleHosts::clientShowsProgress()
{
    QFETCH(bool, json);

    QStringList args{QStringLiteral("--stdio"), QStringLiteral("\"%1\" --stdio").arg(echoServer()), QStringLiteral("--call"), QStringLiteral("slow"),
                     QStringLiteral("{\"steps\":3,\"stepMs\":20}"), QStringLiteral("--progress")};
    if (json)
        args.append(QStringLiteral("--json"));
    QProcess client;
    QVERIFY(run(client, pelvaClient(), args));
    const QByteArray out = client.readAllStandardOutput();
    const QByteArray errors = client.readAllStandardError();
    QCOMPARE(client.exitCode(), 0);

    // Not a terminal: one plain line per update, in order.
    QCOMPARE(errors, QByteArray("pelva-client: progress 1/3 step 1 of 3\n"
                                "pelva-client: progress 2/3 step 2 of 3\n"
                                "pelva-client: progress 3/3 step 3 of 3\n"));
    if (json) {
        const QList<QByteArray> lines = out.split('\n');
        QByteArray callLine;
        int progressLines = 0;
        for (const QByteArray &line : lines) {
            if (line.startsWith("> ") && line.contains("\"tools/call\""))
                callLine = line;
            if (line.startsWith("< ") && line.contains("\"notifications/progress\"") && line.contains("\"progressToken\":\"pelva-client-1\""))
                ++progressLines;
        }
        // Beside the stateless revision's envelope, when the server speaks it.
        const QJsonObject callMeta = QJsonDocument::fromJson(callLine.mid(2)).object().value(QLatin1String("params")).toObject()
                                         .value(QLatin1String("_meta")).toObject();
        QVERIFY2(callMeta.value(QLatin1String("progressToken")) == QJsonValue(QStringLiteral("pelva-client-1")), out.constData());
        QCOMPARE(progressLines, 3);
        QVERIFY2(out.contains(R"("text":"done after 3 steps")"), out.constData());
    } else {
        QVERIFY2(out.contains("<- slow: done after 3 steps\n"), out.constData());
        QVERIFY2(!out.contains("notifications/progress"), out.constData()); // on standard error only
    }
}

QTEST_GUILESS_MAIN(TestExampleHosts)
#include "tst_examplehosts.moc"
