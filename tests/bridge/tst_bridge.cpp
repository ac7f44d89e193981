#include "fakehttpserver.h"
#include "testpaths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// pelva-bridge serving stdio (this test is its application) in front of a
// remote that fails, goes away or is left: what the application receives,
// what the remote sees, and the exit status.
class TestBridge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void remoteGoneAtStart_data();
    void remoteGoneAtStart();
    void remoteDropsMidSession_data();
    void remoteDropsMidSession();
    void remoteRefusesOneRequestButStaysUp();
    void newInitializeStartsNewRemoteSession();
    void servedSideCannotStart();
    void servedSideCloses_data();
    void servedSideCloses();

private:
    std::unique_ptr<QTemporaryDir> tempDir;
};

namespace {

constexpr int waitMs = 20000;

// Exit statuses documented in pelva-bridge --help.
enum BridgeExit {
    Clean = 0,
    ServeFailed = 3,
    RemoteUnreachable = 4,
    RemoteLost = 5,
};

enum class Remote { StreamableHttp, LegacySse, Command };

QByteArray line(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject request(int id, const QString &method, const QJsonObject &params = QJsonObject())
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                       {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
}

QJsonObject initializeRequest()
{
    return request(1, QStringLiteral("initialize"),
                   QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                               {QStringLiteral("capabilities"), QJsonObject()},
                               {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("tst_bridge")},
                                                                          {QStringLiteral("version"), QStringLiteral("1")}}}});
}

QJsonObject toolCall(int id)
{
    return request(id, QStringLiteral("tools/call"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")},
                               {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), QStringLiteral("hi")}}}});
}

const QByteArray initializeResult =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"fake","version":"1"}}})";

// A port on which nothing listens.
quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QString bridgeProgram()
{
    return TestPaths::program(QStringLiteral("pelva-bridge"));
}

void startBridge(QProcess &bridge, const QStringList &remoteArgs)
{
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(bridgeProgram(), QStringList{QStringLiteral("--serve"), QStringLiteral("stdio")} + remoteArgs);
}

// The next message the bridge wrote on standard output.
[[nodiscard]] bool readMessage(QProcess &bridge, QJsonObject *message)
{
    if (!QTest::qWaitFor([&] { return bridge.canReadLine() || bridge.state() == QProcess::NotRunning; }, waitMs))
        return false;
    if (!bridge.canReadLine())
        return false;
    *message = QJsonDocument::fromJson(bridge.readLine()).object();
    return true;
}

[[nodiscard]] bool waitForExit(QProcess &bridge)
{
    return QTest::qWaitFor([&] { return bridge.state() == QProcess::NotRunning; }, waitMs);
}

int errorCode(const QJsonObject &response)
{
    return response.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
}

// Answers initialize with a session, notifications with 202, and holds every other request.
void scriptStreamableHttpRemote(FakeHttpServer &remote)
{
    remote.setHandler("POST", [](FakeHttpServer::Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            exchange->respond(FakeHttpServer::Answer::json(200, initializeResult).withHeader("Mcp-Session-Id", "session-1"));
        else if (!message.contains(QLatin1String("id")))
            exchange->respond(FakeHttpServer::Answer::empty(202));
    });
    remote.setDefaultAnswer("DELETE", FakeHttpServer::Answer::empty(200));
}

}

void TestBridge::init()
{
    tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(tempDir->isValid());
}

void TestBridge::remoteGoneAtStart_data()
{
    QTest::addColumn<QStringList>("remoteArgs");
    QTest::addColumn<bool>("answersInitialize"); // the served side was up and owes the application an answer

    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    // Streamable HTTP has no connection of its own: the first request finds the server missing.
    QTest::newRow("streamable http") << QStringList{QStringLiteral("--connect"), nowhere + QStringLiteral("/mcp")} << true;
    QTest::newRow("legacy sse") << QStringList{QStringLiteral("--connect-sse"), nowhere + QStringLiteral("/sse")} << false;
    QTest::newRow("command") << QStringList{QStringLiteral("--connect-command"), QStringLiteral("/nonexistent/mcp-server --stdio")} << false;
}

void TestBridge::remoteGoneAtStart()
{
    QFETCH(QStringList, remoteArgs);
    QFETCH(bool, answersInitialize);

    QProcess bridge;
    startBridge(bridge, remoteArgs);
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));

    if (answersInitialize) {
        QJsonObject answer;
        QVERIFY(readMessage(bridge, &answer));
        QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);
        QCOMPARE(errorCode(answer), -32000);
    }
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(RemoteUnreachable));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::remoteDropsMidSession_data()
{
    QTest::addColumn<int>("remote");
    QTest::newRow("streamable http") << int(Remote::StreamableHttp);
    QTest::newRow("legacy sse") << int(Remote::LegacySse);
    QTest::newRow("command") << int(Remote::Command);
}

void TestBridge::remoteDropsMidSession()
{
    QFETCH(int, remote);

    auto fake = std::make_unique<FakeHttpServer>();
    QVERIFY(fake->listen());
    FakeHttpServer::Exchange *eventStream = nullptr;
    QStringList remoteArgs;
    switch (Remote(remote)) {
    case Remote::StreamableHttp:
        scriptStreamableHttpRemote(*fake);
        remoteArgs = {QStringLiteral("--connect"), fake->url().toString()};
        break;
    case Remote::LegacySse:
        // Answers arrive on the event stream; the POSTs only get 202.
        fake->setHandler("GET", [&eventStream](FakeHttpServer::Exchange *exchange) {
            eventStream = exchange;
            exchange->respond(FakeHttpServer::Answer::eventStream("event: endpoint\ndata: /messages\n\n", FakeHttpServer::Answer::End::KeepOpen));
        });
        fake->setHandler("POST", [&eventStream](FakeHttpServer::Exchange *exchange) {
            exchange->respond(FakeHttpServer::Answer::empty(202));
            if (exchange->request().json().value(QLatin1String("method")).toString() == QLatin1String("initialize"))
                eventStream->write("event: message\ndata: " + initializeResult + "\n\n");
        });
        remoteArgs = {QStringLiteral("--connect-sse"), fake->url(QStringLiteral("/sse")).toString()};
        break;
    case Remote::Command: {
        // Answers initialize, then ends while the next request is open.
        const QString script = tempDir->filePath(QStringLiteral("server.sh"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("read line\nprintf '%s\\n' '" + initializeResult + "'\nread line\nexit 3\n");
        file.close();
        remoteArgs = {QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(script)};
        break;
    }
    }

    QProcess bridge;
    startBridge(bridge, remoteArgs);
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer, QJsonDocument::fromJson(initializeResult).object());

    bridge.write(line(toolCall(2)));
    switch (Remote(remote)) {
    case Remote::StreamableHttp:
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("POST"), 2, waitMs);
        fake.reset(); // every connection cut, nothing listens any more
        break;
    case Remote::LegacySse:
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("POST"), 2, waitMs);
        eventStream->abort();
        break;
    case Remote::Command:
        break; // the script ends as it reads the request
    }

    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 2);
    QCOMPARE(errorCode(answer), -32000);
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(RemoteLost));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::remoteRefusesOneRequestButStaysUp()
{
    // A remote that answers one request with a bare HTTP error is still there:
    // the application gets an error answer for that request and the session goes on.
    FakeHttpServer fake;
    QVERIFY(fake.listen());
    fake.setHandler("POST", [](FakeHttpServer::Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        const int id = message.value(QLatin1String("id")).toInt();
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            exchange->respond(FakeHttpServer::Answer::json(200, initializeResult));
        else if (id == 2)
            exchange->respond(FakeHttpServer::Answer::text(500, "broken"));
        else
            exchange->respond(FakeHttpServer::Answer::json(200, R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    });

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect"), fake.url().toString()});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);

    bridge.write(line(toolCall(2)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 2);
    QCOMPARE(errorCode(answer), -32000);

    bridge.write(line(toolCall(3)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 3);
    QVERIFY(answer.contains(QLatin1String("result")));
    QCOMPARE(bridge.state(), QProcess::Running);

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
}

void TestBridge::newInitializeStartsNewRemoteSession()
{
    // Remote servers refuse a second initialize within one session; the
    // application may well send one (after reconnecting, say).
    FakeHttpServer fake;
    QVERIFY(fake.listen());
    int sessions = 0;
    fake.setHandler("POST", [&sessions](FakeHttpServer::Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize")) {
            const QByteArray session = "session-" + QByteArray::number(++sessions);
            exchange->respond(FakeHttpServer::Answer::json(200, initializeResult).withHeader("Mcp-Session-Id", session));
        }
    });
    fake.setDefaultAnswer("DELETE", FakeHttpServer::Answer::empty(200));

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect"), fake.url().toString()});
    QVERIFY(bridge.waitForStarted());
    for (int i = 0; i < 2; ++i) {
        bridge.write(line(initializeRequest()));
        QJsonObject answer;
        QVERIFY(readMessage(bridge, &answer));
        QCOMPARE(answer, QJsonDocument::fromJson(initializeResult).object());
    }
    QTRY_COMPARE_WITH_TIMEOUT(fake.count("DELETE"), 1, waitMs);
    QCOMPARE(fake.requests("DELETE").first().header("Mcp-Session-Id"), QByteArray("session-1"));
    const QList<FakeHttpServer::Request> posts = fake.requests("POST");
    QCOMPARE(posts.size(), 2);
    QVERIFY(!posts.at(1).hasHeader("Mcp-Session-Id"));

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QCOMPARE(fake.requests("DELETE").constLast().header("Mcp-Session-Id"), QByteArray("session-2"));
}

void TestBridge::servedSideCannotStart()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QProcess bridge;
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A Streamable HTTP remote starts without any traffic, so the served side is the one that fails.
    bridge.start(bridgeProgram(), {QStringLiteral("--serve"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(holder.serverPort()),
                                   QStringLiteral("--connect"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(closedPort())});
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(ServeFailed));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::servedSideCloses_data()
{
    QTest::addColumn<bool>("initialized");
    QTest::newRow("after initialize") << true;
    QTest::newRow("before any message") << false;
}

void TestBridge::servedSideCloses()
{
    QFETCH(bool, initialized);

    FakeHttpServer fake;
    QVERIFY(fake.listen());
    scriptStreamableHttpRemote(fake);

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect"), fake.url().toString()});
    QVERIFY(bridge.waitForStarted());
    if (initialized) {
        bridge.write(line(initializeRequest()));
        QJsonObject answer;
        QVERIFY(readMessage(bridge, &answer));
        QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);
    }

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(Clean));

    // The bridge waited for its DELETE before it ended; with no session there is nothing to end.
    const QList<FakeHttpServer::Request> deletes = fake.requests("DELETE");
    if (initialized) {
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.first().header("Mcp-Session-Id"), QByteArray("session-1"));
    } else {
        QCOMPARE(deletes.size(), 0);
    }
}

QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
