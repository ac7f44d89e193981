#include "fakehttpserver.h"
#include "rawhttpclient.h"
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
    void remoteMisbehaves_data();
    void remoteMisbehaves();
    void remoteRefusesOneRequestButStaysUp();
    void remoteRestartedMidSession();
    void requestTimeout();
    void childThatEndsIsRestarted();
    void childThatKeepsEndingIsGivenUp();
    void newInitializeStartsNewRemoteSession();
    void servedSideCannotStart();
    void servedSideCloses_data();
    void servedSideCloses();
    void servedSessionsHaveTheirOwnRemoteChild();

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
    QTest::addColumn<bool>("dropsConnections"); // listens, accepts and closes every connection unanswered

    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    QTest::newRow("streamable http, refused") << QStringList{QStringLiteral("--connect"), nowhere + QStringLiteral("/mcp")} << false;
    QTest::newRow("legacy sse, refused") << QStringList{QStringLiteral("--connect-sse"), nowhere + QStringLiteral("/sse")} << false;
    QTest::newRow("streamable http, accepts then drops") << QStringList{QStringLiteral("--connect")} << true;
    QTest::newRow("legacy sse, accepts then drops") << QStringList{QStringLiteral("--connect-sse")} << true;
    QTest::newRow("command that does not exist") << QStringList{QStringLiteral("--connect-command"), QStringLiteral("/nonexistent/mcp-server --stdio")} << false;
    QTest::newRow("command that is not a program") << QStringList{QStringLiteral("--connect-command"), TestPaths::sourceDir() + QStringLiteral("/README.md")} << false;
}

void TestBridge::remoteGoneAtStart()
{
    QFETCH(QStringList, remoteArgs);
    QFETCH(bool, dropsConnections);

    QTcpServer dropper;
    if (dropsConnections) {
        QVERIFY(dropper.listen(QHostAddress::LocalHost, 0));
        connect(&dropper, &QTcpServer::newConnection, &dropper, [&dropper] {
            while (QTcpSocket *socket = dropper.nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
        remoteArgs.append(QStringLiteral("http://127.0.0.1:%1/mcp").arg(dropper.serverPort()));
    }

    // The request is on its way before the bridge has even looked at the remote:
    // it is answered, once, whenever the remote turns out to be missing.
    QProcess bridge;
    startBridge(bridge, remoteArgs);
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));

    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);
    QCOMPARE(errorCode(answer), -32000);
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
    case Remote::Command:
        QFAIL("a child that ends is restarted: see childThatEndsIsRestarted");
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
        break;
    }

    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 2);
    QCOMPARE(errorCode(answer), -32000);
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(RemoteLost));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::remoteMisbehaves_data()
{
    QTest::addColumn<QByteArray>("script"); // a stdio server in sh, after it answered initialize
    QTest::addColumn<QList<int>>("calls"); // tools/call ids the application sends, all at once
    QTest::addColumn<QList<int>>("answers"); // ids in the order their answers reach the application
    QTest::addColumn<QList<bool>>("isError"); // each of those answers is a JSON-RPC error

    const QByteArray answer2 = R"(printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"content":[]}}')" "\n";
    QTest::newRow("garbage, then ends") << QByteArray("read l\nprintf 'not json\\n{\"jsonrpc\":\n'\nexit 0\n")
                                        << QList<int>{2} << QList<int>{2} << QList<bool>{true};
    QTest::newRow("answers one request twice and an id never asked")
        << ("read l\n" + answer2 + answer2 + R"(printf '%s\n' '{"jsonrpc":"2.0","id":99,"result":{}}')" "\nread l\nexit 0\n")
        << QList<int>{2, 3} << QList<int>{2, 3} << QList<bool>{false, true};
    QTest::newRow("crashes with two requests open") << QByteArray("read l\nread l\nkill -9 $$\n")
                                                    << QList<int>{2, 3} << QList<int>{2, 3} << QList<bool>{true, true};
}

void TestBridge::remoteMisbehaves()
{
    QFETCH(QByteArray, script);
    QFETCH(QList<int>, calls);
    QFETCH(QList<int>, answers);
    QFETCH(QList<bool>, isError);

    const QString path = tempDir->filePath(QStringLiteral("server.sh"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("read line\nprintf '%s\\n' '" + initializeResult + "'\n" + script);
    file.close();

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(path)});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);

    for (int id : calls)
        bridge.write(line(toolCall(id)));
    for (qsizetype i = 0; i < answers.size(); ++i) {
        QVERIFY2(readMessage(bridge, &answer), qPrintable(QStringLiteral("answer %1 missing").arg(i)));
        QCOMPARE(answer.value(QLatin1String("id")).toInt(), answers.at(i));
        QCOMPARE(answer.contains(QLatin1String("error")), isError.at(i));
        if (isError.at(i))
            QCOMPARE(errorCode(answer), -32000);
    }
    // The ended child is started again (it answers the replayed initialize
    // and waits): the session goes on until the application ends it.
    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(Clean));
    // Exactly one answer per request: nothing more came.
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

// The remote server restarts (its session unknown: 404): the bridge opens a
// new session with the application's initialize and notifications/initialized
// and carries on; what was open in the old session gets an error answer.
void TestBridge::remoteRestartedMidSession()
{
    FakeHttpServer fake;
    QVERIFY(fake.listen());
    int sessions = 0;
    QByteArray current = "session-1";
    fake.setHandler("POST", [&](FakeHttpServer::Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        const QString method = message.value(QLatin1String("method")).toString();
        if (method == QLatin1String("initialize")) {
            current = "session-" + QByteArray::number(++sessions);
            exchange->respond(FakeHttpServer::Answer::json(200, initializeResult).withHeader("Mcp-Session-Id", current));
        } else if (exchange->request().header("Mcp-Session-Id").isEmpty()) {
            exchange->respond(FakeHttpServer::Answer::text(400, "no session"));
        } else if (exchange->request().header("Mcp-Session-Id") != current) {
            exchange->respond(FakeHttpServer::Answer::text(404, "no such session"));
        } else if (!message.contains(QLatin1String("id"))) {
            exchange->respond(FakeHttpServer::Answer::empty(202));
        } else {
            const QJsonObject result{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), message.value(QLatin1String("id"))},
                                     {QStringLiteral("result"), QJsonObject{{QStringLiteral("session"), QString::fromLatin1(current)}}}};
            exchange->respond(FakeHttpServer::Answer::json(200, QJsonDocument(result).toJson(QJsonDocument::Compact)));
        }
    });
    fake.setDefaultAnswer("GET", FakeHttpServer::Answer::empty(405));
    fake.setDefaultAnswer("DELETE", FakeHttpServer::Answer::empty(200));

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect"), fake.url().toString()});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    const QJsonObject initialized{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/initialized")}};
    bridge.write(line(initialized));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);
    bridge.write(line(toolCall(2)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("result")).toObject().value(QLatin1String("session")).toString(), QStringLiteral("session-1"));

    // The server restarts: it knows no session.
    current = "restarted";
    bridge.write(line(toolCall(3)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 3);
    QCOMPARE(errorCode(answer), -32000);
    bridge.write(line(toolCall(4)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 4);
    QCOMPARE(answer.value(QLatin1String("result")).toObject().value(QLatin1String("session")).toString(), QStringLiteral("session-2"));

    // The new session began as the first did: initialize, then notifications/initialized.
    QStringList methods;
    for (const FakeHttpServer::Request &post : fake.requests("POST"))
        methods << post.json().value(QLatin1String("method")).toString();
    QCOMPARE(methods, (QStringList{QStringLiteral("initialize"), QStringLiteral("notifications/initialized"), QStringLiteral("tools/call"),
                                   QStringLiteral("tools/call"), QStringLiteral("initialize"), QStringLiteral("notifications/initialized"),
                                   QStringLiteral("tools/call")}));
    QCOMPARE(fake.requests("POST").at(4).json(), initializeRequest());

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    // Only one answer per request reached the application.
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

// A remote that stays up and never answers: --request-timeout answers for it.
void TestBridge::requestTimeout()
{
    FakeHttpServer fake;
    QVERIFY(fake.listen());
    scriptStreamableHttpRemote(fake);
    fake.setDefaultAnswer("GET", FakeHttpServer::Answer::empty(405));

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect"), fake.url().toString(), QStringLiteral("--request-timeout"), QStringLiteral("300")});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);

    bridge.write(line(toolCall(2)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 2);
    QCOMPARE(errorCode(answer), -32000);
    QCOMPARE(answer.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(),
             QStringLiteral("The server did not answer in time."));
    // The held POST was closed by the bridge, and the session goes on.
    QTRY_VERIFY_WITH_TIMEOUT(!fake.lastExchange("POST")->isOpen(), waitMs);
    QCOMPARE(bridge.state(), QProcess::Running);

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
}

namespace {
// A stdio server that counts its starts in `counter`: the first run answers
// initialize and ends on the next message; later runs answer everything.
QByteArray restartingServer(const QString &counter, bool alwaysEnds)
{
    const QByteArray file = counter.toUtf8();
    QByteArray script = "n=$(cat '" + file + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + file + "'\n"
        "read line\nprintf '%s\\n' '" + initializeResult + "'\n";
    if (alwaysEnds)
        return script + "exit 3\n";
    return script + "if [ $n -eq 1 ]; then read line; exit 3; fi\n"
        "while read line; do\n"
        "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
        "  [ -n \"$id\" ] && printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"run\":%s}}\\n' \"$id\" \"$n\"\n"
        "done\n";
}
} // namespace

void TestBridge::childThatEndsIsRestarted()
{
    const QString path = tempDir->filePath(QStringLiteral("server.sh"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(restartingServer(tempDir->filePath(QStringLiteral("runs")), false));
    file.close();

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(path)});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);

    // The first child ends on this request: it gets an error answer.
    bridge.write(line(toolCall(2)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 2);
    QCOMPARE(errorCode(answer), -32000);
    // The next one is answered by the second child, after the replayed initialize.
    bridge.write(line(toolCall(3)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 3);
    QCOMPARE(answer.value(QLatin1String("result")).toObject().value(QLatin1String("run")).toInt(), 2);

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

// A child that ends again and again is given up after a few restarts.
void TestBridge::childThatKeepsEndingIsGivenUp()
{
    const QString counter = tempDir->filePath(QStringLiteral("runs"));
    const QString path = tempDir->filePath(QStringLiteral("server.sh"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(restartingServer(counter, true));
    file.close();

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(path)});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);

    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(RemoteLost));
    QFile runs(counter);
    QVERIFY(runs.open(QIODevice::ReadOnly));
    // The first start and three restarts.
    QCOMPARE(runs.readAll().trimmed(), QByteArray("4"));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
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

void TestBridge::servedSessionsHaveTheirOwnRemoteChild()
{
    // The stdio server writes its process id to a file of its own, answers
    // initialize, then answers request 2 with its process id.
    const QString script = tempDir->filePath(QStringLiteral("server.sh"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("echo $$ >> \"$0.pids\"\nread line\nprintf '%s\\n' '" + initializeResult
               + "'\nwhile read line; do case \"$line\" in *'\"id\":2'*) printf '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pid\":%s}}\\n' $$;; "
                 "esac; done\n");
    file.close();
    const QString pidFile = script + QStringLiteral(".pids");
    const auto childPids = [&pidFile] {
        QFile pids(pidFile);
        QList<QByteArray> list;
        if (pids.open(QIODevice::ReadOnly)) {
            for (const QByteArray &pid : pids.readAll().split('\n')) {
                if (!pid.isEmpty())
                    list.append(pid);
            }
        }
        return list;
    };
    const auto running = [](const QByteArray &pid) { return QFile::exists(QStringLiteral("/proc/%1").arg(QString::fromLatin1(pid))); };

    QProcess bridge;
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(bridgeProgram(), {QStringLiteral("--serve"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--connect-command"),
                                   QStringLiteral("sh \"%1\"").arg(script)});
    QVERIFY(QTest::qWaitFor([&] { return bridge.canReadLine() || bridge.state() == QProcess::NotRunning; }, waitMs));
    const QUrl url(QString::fromUtf8(bridge.readLine().trimmed()));
    QVERIFY(url.port() > 0);
    // No session, no child.
    QVERIFY(childPids().isEmpty());

    const auto post = [&url](const QByteArray &session, const QByteArray &body) {
        const QByteArray sessionHeader = session.isEmpty() ? QByteArray() : "Mcp-Session-Id: " + session + "\r\n";
        return RawHttpClient::exchange(quint16(url.port()),
                                       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                       "Accept: application/json, text/event-stream\r\nConnection: close\r\n"
                                           + sessionHeader + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
                                       waitMs);
    };
    const auto sessionOf = [](const QByteArray &answer) {
        const qsizetype at = answer.toLower().indexOf("mcp-session-id: ");
        return at < 0 ? QByteArray() : answer.mid(at + 16, answer.indexOf("\r\n", at) - at - 16);
    };
    const auto terminate = [&url](const QByteArray &session) {
        return RawHttpClient::exchange(quint16(url.port()),
                                       "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + session + "\r\nConnection: close\r\n\r\n",
                                       waitMs);
    };
    const QByteArray call = QJsonDocument(toolCall(2)).toJson(QJsonDocument::Compact);

    // Two clients at once: each session starts a child of its own.
    const QByteArray initialize = QJsonDocument(initializeRequest()).toJson(QJsonDocument::Compact);
    const QByteArray first = post(QByteArray(), initialize);
    QVERIFY2(first.contains("serverInfo"), first.constData());
    const QByteArray second = post(QByteArray(), initialize);
    QVERIFY2(second.contains("serverInfo"), second.constData());
    const QByteArray firstSession = sessionOf(first);
    const QByteArray secondSession = sessionOf(second);
    QVERIFY(!firstSession.isEmpty());
    QVERIFY(!secondSession.isEmpty());
    QVERIFY(firstSession != secondSession);
    const QList<QByteArray> pids = childPids();
    QCOMPARE(pids.size(), 2);
    QVERIFY(pids.at(0) != pids.at(1));
    QVERIFY(running(pids.at(0)));
    QVERIFY(running(pids.at(1)));

    // Each session's request reaches its own child, and only its answer comes back.
    const QByteArray firstAnswer = post(firstSession, call);
    const QByteArray secondAnswer = post(secondSession, call);
    QVERIFY2(firstAnswer.contains("\"pid\":" + pids.at(0)), firstAnswer.constData());
    QVERIFY2(secondAnswer.contains("\"pid\":" + pids.at(1)), secondAnswer.constData());

    // Ending one session ends its child only.
    const QByteArray ended = terminate(firstSession);
    QVERIFY2(ended.startsWith("HTTP/1.1 2"), ended.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!running(pids.at(0)), waitMs);
    QVERIFY(running(pids.at(1)));
    QCOMPARE(bridge.state(), QProcess::Running);
    const QByteArray stillThere = post(secondSession, call);
    QVERIFY2(stillThere.contains("\"pid\":" + pids.at(1)), stillThere.constData());

    // A later session gets a child of its own.
    const QByteArray third = post(QByteArray(), initialize);
    QVERIFY2(third.contains("serverInfo"), third.constData());
    QCOMPARE(childPids().size(), 3);
    QVERIFY(running(childPids().at(2)));

    // The bridge's end ends every child that is left.
    bridge.terminate();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QTRY_VERIFY_WITH_TIMEOUT(!running(pids.at(1)), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!running(childPids().at(2)), waitMs);
}

QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
