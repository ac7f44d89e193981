#include "testpaths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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
    void clientExitStatus_data();
    void clientExitStatus();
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
    QTest::newRow("unknown method") << QByteArray(R"({"id":2,"jsonrpc":"2.0","method":"resources/list"})" "\n")
                                    << errorAnswer("2", -32601, "Method not found");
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
                                       << errorAnswer("4", -32602, R"(Invalid params: echo needs a string \"text\")");
    QTest::newRow("unknown tool") << toolCall("4", "nope", "{}") << errorAnswer("4", -32602, "Unknown tool: nope");

    QTest::newRow("notify sends its notifications before the answer")
        << toolCall("5", "notify", R"({"count":2,"text":"tick"})")
        << logMessage("tick 1 of 2") + logMessage("tick 2 of 2") + textResult("5", "sent 2 notifications");
    QTest::newRow("notify counts 1 by default") << toolCall("5", "notify", "{}")
                                                << logMessage("notification 1 of 1") + textResult("5", "sent 1 notifications");
    QTest::newRow("notify 0") << toolCall("5", "notify", R"({"count":0})") << textResult("5", "sent 0 notifications");
    QTest::newRow("notify at the limit is refused past it")
        << toolCall("5", "notify", R"({"count":10001})")
        << errorAnswer("5", -32602, R"(Invalid params: notify needs a whole \"count\" from 0 to 10000)");
    QTest::newRow("notify with a fraction")
        << toolCall("5", "notify", R"({"count":1.5})")
        << errorAnswer("5", -32602, R"(Invalid params: notify needs a whole \"count\" from 0 to 10000)");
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
    QTest::newRow("newer than supported") << QJsonValue(QStringLiteral("2025-11-25")) << QStringLiteral("2025-06-18");
    QTest::newRow("unknown") << QJsonValue(QStringLiteral("1999-01-01")) << QStringLiteral("2025-06-18");
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("2025-06-18");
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

void TestExampleHosts::clientExitStatus_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // part of what standard error says

    const QString echo = QStringLiteral("\"%1\" --stdio").arg(echoServer());
    const QString stdio = QStringLiteral("--stdio");
    const QString call = QStringLiteral("--call");

    QTest::newRow("success") << QStringList{stdio, echo, call, QStringLiteral("echo"), QStringLiteral("{\"text\":\"x\"}")} << 0 << QString();
    QTest::newRow("error answer") << QStringList{stdio, echo, call, QStringLiteral("nope")} << 1 << QStringLiteral("Unknown tool: nope");
    QTest::newRow("server ends at once") << QStringList{stdio, QStringLiteral("true")} << 1 << QStringLiteral("Connection lost before receiving answer.");
    QTest::newRow("server not reachable")
        << QStringList{QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(closedPort())} << 1 << QStringLiteral("refused");
    QTest::newRow("silent server")
        << QStringList{stdio, QStringLiteral("sleep 30"), QStringLiteral("--timeout"), QStringLiteral("0.5")}
        << 3 << QStringLiteral("timed out: no answer to initialize (id 1) within 0.5 s");
    QTest::newRow("fewer notifications than awaited")
        << QStringList{stdio, echo, call, QStringLiteral("notify"), QStringLiteral("{\"count\":1}"), QStringLiteral("--notifications"),
                       QStringLiteral("2"), QStringLiteral("--timeout"), QStringLiteral("0.5")}
        << 3 << QStringLiteral("1 of 2 server notifications");
    QTest::newRow("no transport") << QStringList{call, QStringLiteral("echo")} << 2 << QStringLiteral("give one of");
    QTest::newRow("token variable unset")
        << QStringList{QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:1/mcp"), QStringLiteral("--token-env"), QStringLiteral("PELVA_TEST_UNSET_TOKEN")}
        << 2 << QStringLiteral("PELVA_TEST_UNSET_TOKEN is not set");
    QTest::newRow("arguments not an object") << QStringList{stdio, echo, call, QStringLiteral("echo"), QStringLiteral("{\"text\":")}
                                             << 2 << QStringLiteral("not a JSON object");
}

void TestExampleHosts::clientExitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QProcess client;
    QVERIFY(run(client, pelvaClient(), args));
    const QString errors = QString::fromLocal8Bit(client.readAllStandardError());
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QVERIFY2(client.exitCode() == exitCode, qPrintable(errors));
    if (message.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    else
        QVERIFY2(errors.contains(message), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestExampleHosts)
#include "tst_examplehosts.moc"
