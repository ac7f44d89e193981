/*
 * Runs the real pelva-bridge as a child process and plays its application, over stdio or HTTP,
 * while a FakeHttpServer, a small shell script or a Node peer plays the remote. Most tests send
 * initialize first, then calls, and check the answers by id, then what the remote received, then
 * the exit status. Reading standard output to its end and finding it empty proves that no request
 * was answered twice. The failure tests pin the remote's revision; the translation tests let the
 * bridge ask for it, or force one. The Node tests skip themselves when their peers cannot run.
 */
#include "fakehttpserver.h"
#include "interoppeer.h"
#include "rawhttpclient.h"
#include "testpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

// pelva-bridge serving stdio (this test is its application) in front of a
// remote that fails, goes away or is left: what the application receives,
// what the remote sees, and the exit status. Then the bridge between the two
// protocol revisions, both ways: the official SDK's servers and client, and a
// mirror server that shows what reached it.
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
    void childThatEndsIsRestarted_data();
    void childThatEndsIsRestarted();
    void childThatKeepsEndingIsGivenUp();
    void newInitializeStartsNewRemoteSession();
    void servedSideCannotStart();
    void servedSideCloses_data();
    void servedSideCloses();
    void servedSessionsHaveTheirOwnRemoteChild();

    void olderClientToSdkServer_data();
    void olderClientToSdkServer();
    void newerSdkClientToOlderServer_data();
    void newerSdkClientToOlderServer();
    void olderClientOnTheWire();
    void newerClientOnTheWire();
    void translationRefused_data();
    void translationRefused();
    void statelessClientsOverHttp_data();
    void statelessClientsOverHttp();

private:
    // Replaced by init() before each test and each data row, so the scripts, run counters and
    // process id files that one row leaves behind cannot reach the next.
    std::unique_ptr<QTemporaryDir> tempDir;
};

namespace {

// Upper bound for one wait. The waits return as soon as their condition holds, so the size of this
// value costs time only when a test fails.
constexpr int waitMs = 20000;

// Exit statuses documented in pelva-bridge --help.
enum BridgeExit {
    // The application ended the session by closing the bridge's input, or terminate() ended a
    // bridge serving HTTP. Still the status when single requests failed or the remote child had to
    // be restarted on the way.
    Clean = 0,
    ServeFailed = 3,
    // No session ever came about: the remote could not be reached or started while the first
    // initialize was waiting.
    RemoteUnreachable = 4,
    // The remote had answered initialize and was lost afterwards. This and RemoteUnreachable tell
    // an application whether the remote ever worked.
    RemoteLost = 5,
};

// Stored in the test tables as int and cast back, which spares a metatype for the enum. Command
// has no row in the table that uses this type; its cases are there for the switch statements.
enum class Remote { StreamableHttp, LegacySse, Command };

// Frames a message for stdio, where a newline ends it. Compact output has no line breaks and JSON
// escapes those inside strings, so the one appended here is the only one. Tests can therefore join
// several lines into one write.
QByteArray line(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject request(int id, const QString &method, const QJsonObject &params = QJsonObject())
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                       {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
}

// The id is fixed at 1, the id that initializeResult carries, so the two belong together.
// remoteRestartedMidSession() also compares the initialize replayed by the bridge with this
// object, member by member.
QJsonObject initializeRequest()
{
    return request(1, QStringLiteral("initialize"),
                   QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                               {QStringLiteral("capabilities"), QJsonObject()},
                               {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("tst_bridge")},
                                                                          {QStringLiteral("version"), QStringLiteral("1")}}}});
}

// Calls "echo" with the text "hi"; tests that look at what came back or what the remote received
// expect exactly this name and text.
QJsonObject toolCall(int id)
{
    return request(id, QStringLiteral("tools/call"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")},
                               {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), QStringLiteral("hi")}}}});
}

// A finished answer to initializeRequest(), hence its id 1. It must stay on one line and free of
// single quotes: the shell scripts print it between single quotes as one stdio message, and the
// event stream sends it as one data line.
const QByteArray initializeResult =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"fake","version":"1"}}})";

// A port on which nothing listens.
quint16 closedPort()
{
    // The system picks a free port, and the server's destructor releases it on return, so a
    // connection to that port is refused. 0 means that not even listening worked.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QString bridgeProgram()
{
    return TestPaths::program(QStringLiteral("pelva-bridge"));
}

// The remotes of the failure tests are scripted for the initialize
// revisions: they are not asked for their revision unless `upstreamProtocol` says so.
void startBridge(QProcess &bridge, const QStringList &remoteArgs, const QString &upstreamProtocol = QStringLiteral("2025"))
{
    // The bridge's diagnostics go straight to the test's own standard error. Standard output then
    // holds protocol messages only, which the checks for leftover output at the end of the tests
    // rely on.
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--serve"), QStringLiteral("stdio")};
    // An empty value leaves the option out, so the bridge's own default applies; tests pass
    // QString() when they want it to find out the revision itself.
    if (!upstreamProtocol.isEmpty())
        args << QStringLiteral("--upstream-protocol") << upstreamProtocol;
    bridge.start(bridgeProgram(), args + remoteArgs);
}

// The next message the bridge wrote on standard output.
[[nodiscard]] bool readMessage(QProcess &bridge, QJsonObject *message)
{
    // Also stops when the bridge has ended, so a crash fails at once and not after the full wait.
    // A line written just before the exit can still be read, which is why canReadLine() is asked
    // again below and the process state is not.
    if (!QTest::qWaitFor([&] { return bridge.canReadLine() || bridge.state() == QProcess::NotRunning; }, waitMs))
        return false;
    if (!bridge.canReadLine())
        return false;
    *message = QJsonDocument::fromJson(bridge.readLine()).object();
    return true;
}

[[nodiscard]] bool waitForExit(QProcess &bridge)
{
    // qWaitFor() keeps this process's event loop running, so servers living in the test can still
    // serve the bridge while it shuts down, for instance its closing DELETE.
    return QTest::qWaitFor([&] { return bridge.state() == QProcess::NotRunning; }, waitMs);
}

int errorCode(const QJsonObject &response)
{
    // Missing members turn into 0 on the way, so an answer without an error yields 0, a code no
    // test expects.
    return response.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
}

// Answers initialize with a session, notifications with 202, and holds every other request.
void scriptStreamableHttpRemote(FakeHttpServer &remote)
{
    // A request other than initialize matches neither branch and gets no respond(), so its
    // exchange stays open. remoteDropsMidSession() and requestTimeout() need exactly that: a call
    // that the remote has received and not answered.
    remote.setHandler("POST", [](FakeHttpServer::Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            exchange->respond(FakeHttpServer::Answer::json(200, initializeResult).withHeader("Mcp-Session-Id", "session-1"));
        else if (!message.contains(QLatin1String("id")))
            exchange->respond(FakeHttpServer::Answer::empty(202));
    });
    // Lets the bridge end its session when it shuts down; servedSideCloses() counts these
    // requests.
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

    // Both refused rows use this one port, picked while the table is built and closed again before
    // the rows run.
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    QTest::newRow("streamable http, refused") << QStringList{QStringLiteral("--connect"), nowhere + QStringLiteral("/mcp")} << false;
    QTest::newRow("legacy sse, refused") << QStringList{QStringLiteral("--connect-sse"), nowhere + QStringLiteral("/sse")} << false;
    // The rows that drop connections leave the address out. The port is known only once the test's
    // own server listens, so the test appends the address then.
    QTest::newRow("streamable http, accepts then drops") << QStringList{QStringLiteral("--connect")} << true;
    QTest::newRow("legacy sse, accepts then drops") << QStringList{QStringLiteral("--connect-sse")} << true;
    QTest::newRow("command that does not exist") << QStringList{QStringLiteral("--connect-command"), QStringLiteral("/nonexistent/mcp-server --stdio")} << false;
    // The file exists but cannot be executed, unlike the path in the row above, so starting it
    // fails for a different reason with the same outcome for the application.
    QTest::newRow("command that is not a program") << QStringList{QStringLiteral("--connect-command"), TestPaths::sourceDir() + QStringLiteral("/README.md")} << false;
}

void TestBridge::remoteGoneAtStart()
{
    QFETCH(QStringList, remoteArgs);
    QFETCH(bool, dropsConnections);

    QTcpServer dropper;
    if (dropsConnections) {
        QVERIFY(dropper.listen(QHostAddress::LocalHost, 0));
        // Runs from the event loop while readMessage() waits. abort() closes without sending a
        // byte, so the bridge sees a connection that worked and then vanished; the loop ends when
        // nextPendingConnection() returns null.
        connect(&dropper, &QTcpServer::newConnection, &dropper, [&dropper] {
            while (QTcpSocket *socket = dropper.nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
        remoteArgs.append(QStringLiteral("http://127.0.0.1:%1/mcp").arg(dropper.serverPort()));
    }

    // The request is on its way before the bridge has even looked at the remote:
    // it is answered, once, whenever the remote turns out to be missing. The
    // default asks the remote its revision first: that changes nothing here.
    QProcess bridge;
    startBridge(bridge, remoteArgs, QString());
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));

    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);
    QCOMPARE(errorCode(answer), -32000);
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    // Unreachable and not lost, even for the remote that accepted connections, because no
    // initialize was ever answered.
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
    // Shared by the two handlers of the legacy SSE remote and the test body. The GET handler sets
    // it, the POST handler writes the initialize answer to it, and the test aborts it later. The
    // GET comes first, since only its endpoint event tells the bridge where to POST, so the
    // pointer is set before it is used.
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
            // The tool call gets its 202 like any message but no event after it, so it stays open
            // from the bridge's point of view although its POST is complete.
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
        // Two POSTs are initialize and the tool call. Waiting for the second makes sure that the
        // remote has the call before it goes away; cut earlier, the test would check a failed
        // connection and not a lost answer.
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("POST"), 2, waitMs);
        fake.reset(); // every connection cut, nothing listens any more
        break;
    case Remote::LegacySse:
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("POST"), 2, waitMs);
        // Only the event stream is cut and the server keeps listening, yet the bridge must count
        // the remote as lost, because answers could arrive on that stream alone.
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
    // The same cut before initialize was answered would give RemoteUnreachable; see
    // remoteGoneAtStart().
    QCOMPARE(bridge.exitCode(), int(RemoteLost));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::remoteMisbehaves_data()
{
    QTest::addColumn<QByteArray>("script"); // a stdio server in sh, after it answered initialize
    QTest::addColumn<QList<int>>("calls"); // tools/call ids the application sends, all at once
    QTest::addColumn<QList<int>>("answers"); // ids in the order their answers reach the application
    QTest::addColumn<QList<bool>>("isError"); // each of those answers is a JSON-RPC error

    // One printf command of the script that answers request 2 with an empty result. The raw string
    // keeps \n for printf to interpret, and the real newline after it ends the shell command.
    const QByteArray answer2 = R"(printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"content":[]}}')" "\n";
    // The child takes the call, prints a line that is no JSON and a cut-off object, then ends.
    // Neither line may reach the application or count as an answer, so request 2 gets the bridge's
    // error.
    QTest::newRow("garbage, then ends") << QByteArray("read l\nprintf 'not json\\n{\"jsonrpc\":\n'\nexit 0\n")
                                        << QList<int>{2} << QList<int>{2} << QList<bool>{true};
    // Request 2 is answered twice and the unknown id 99 once. The application must see the first
    // answer to 2 and nothing else until the child reads request 3 and ends, which turns 3 into an
    // error.
    QTest::newRow("answers one request twice and an id never asked")
        << ("read l\n" + answer2 + answer2 + R"(printf '%s\n' '{"jsonrpc":"2.0","id":99,"result":{}}')" "\nread l\nexit 0\n")
        << QList<int>{2, 3} << QList<int>{2, 3} << QList<bool>{false, true};
    // The shell kills itself after reading both calls, so both are open. Each needs an error of
    // its own, in the order in which they were sent.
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
    // Each start of the child begins with this part: it reads one line, whatever it is, and prints
    // the fixed initialize answer. That lets a restarted child answer the replayed initialize as
    // well before it waits in the script's own read.
    file.write("read line\nprintf '%s\\n' '" + initializeResult + "'\n" + script);
    file.close();

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(path)});
    QVERIFY(bridge.waitForStarted());
    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);

    // All calls go out before any answer is read, so the child can have several open at once, as
    // the crash row needs.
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
    // The closed input tells the bridge that the application is done. The status is Clean although
    // the child ended on its own in between, because a restarted child counts as a remote still
    // there.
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
    // Picks the answer by id: 2 gets a bare HTTP 500 without a JSON-RPC body, so the bridge has to
    // make up the error answer itself; 3 gets a normal result, which shows that the failure
    // touched one request only.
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
    // Both variables are captured by reference. Each initialize counts sessions up and makes the
    // new name the current one; the test body plays the restart by changing the current name
    // behind the bridge's back.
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
            // Puts the session's name into the result, so the test can tell which session served a
            // call.
            const QJsonObject result{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), message.value(QLatin1String("id"))},
                                     {QStringLiteral("result"), QJsonObject{{QStringLiteral("session"), QString::fromLatin1(current)}}}};
            exchange->respond(FakeHttpServer::Answer::json(200, QJsonDocument(result).toJson(QJsonDocument::Compact)));
        }
    });
    // 405 says that this server offers no separate event stream; the bridge has to manage with the
    // answers to its POSTs.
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
    // Call 3 still carries session-1, which no longer matches "restarted", so it gets 404. The
    // application receives an error for it; the call is not repeated in the new session, where it
    // might run a second time.
    bridge.write(line(toolCall(3)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 3);
    QCOMPARE(errorCode(answer), -32000);
    bridge.write(line(toolCall(4)));
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 4);
    // The second initialize raised the counter from 1 to 2, so session-2 proves that call 4 ran in
    // the new session.
    QCOMPARE(answer.value(QLatin1String("result")).toObject().value(QLatin1String("session")).toString(), QStringLiteral("session-2"));

    // The new session began as the first did: initialize, then notifications/initialized.
    QStringList methods;
    for (const FakeHttpServer::Request &post : fake.requests("POST"))
        methods << post.json().value(QLatin1String("method")).toString();
    // The fourth entry is call 3, refused with 404; the initialize right after it shows that the
    // refusal set off the new session. Call 4 comes last, after the handshake is complete.
    QCOMPARE(methods, (QStringList{QStringLiteral("initialize"), QStringLiteral("notifications/initialized"), QStringLiteral("tools/call"),
                                   QStringLiteral("tools/call"), QStringLiteral("initialize"), QStringLiteral("notifications/initialized"),
                                   QStringLiteral("tools/call")}));
    // Entry 4, counted from 0, is the replayed initialize, equal to the application's own down to
    // its id. Its answer must stay inside the bridge: the application already has one for id 1, as
    // the check for leftover output confirms.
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
    // Initialize is answered at once and so stays within the limit; the tool call is held by the
    // scripted remote for good, so only the limit can end it.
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
    // Other failures use -32000 too, so the text is what shows that the time-out gave this answer
    // and not a lost connection.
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
    // On the first start the file is missing, cat fails and n becomes 0 + 1 = 1; each later start
    // reads the number and adds one. The count is written before anything is read, so a start is
    // counted even if the child never answers.
    QByteArray script = "n=$(cat '" + file + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + file + "'\n"
        "read line\nprintf '%s\\n' '" + initializeResult + "'\n";
    // The child ends right after answering initialize, on every start, so a restart can never
    // bring a lasting session.
    if (alwaysEnds)
        return script + "exit 3\n";
    // Run 1 reads one more message and ends without answering it. Later runs loop: sed cuts the
    // number out of "id":7, say, and the answer carries it with the run number; a message without
    // an id yields an empty string and gets no answer.
    return script + "if [ $n -eq 1 ]; then read line; exit 3; fi\n"
        "while read line; do\n"
        "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
        "  [ -n \"$id\" ] && printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"run\":%s}}\\n' \"$id\" \"$n\"\n"
        "done\n";
}
} // namespace

void TestBridge::childThatEndsIsRestarted_data()
{
    QTest::addColumn<bool>("stateless"); // the child serves the stateless revision (no session to replay)
    // In the first row run 1 ends on call 2 and run 2 answers call 3. In the second, run 1 answers
    // the question about the revision, run 2 ends on call 2 and run 3 answers call 3.
    QTest::addColumn<int>("answeringRun"); // the start of the child that answers after the restart
    QTest::newRow("initialize revisions") << false << 2;
    // The first start is the bridge asking the revision.
    QTest::newRow("stateless revision") << true << 3;
}

void TestBridge::childThatEndsIsRestarted()
{
    QFETCH(bool, stateless);
    QFETCH(int, answeringRun);
    const QString path = tempDir->filePath(QStringLiteral("server.sh"));
    const QByteArray counter = tempDir->filePath(QStringLiteral("runs")).toUtf8();
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The stateless script handles server/discover before it looks at the run number, so asking
    // the revision never ends a child. Only another request with an id does, and only in run 2;
    // messages without an id are passed over.
    if (stateless) {
        // Answers server/discover; its second start ends on the first request.
        file.write("n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter + "'\n"
                   "while read line; do\n"
                   "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
                   "  [ -z \"$id\" ] && continue\n"
                   "  case \"$line\" in *server/discover*) printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"supportedVersions\":[\"2026-07-28\"],\"capabilities\":{}}}\\n' \"$id\"; continue;; esac\n"
                   "  [ $n -eq 2 ] && exit 3\n"
                   "  printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"run\":%s}}\\n' \"$id\" \"$n\"\n"
                   "done\n");
    } else {
        file.write(restartingServer(QString::fromUtf8(counter), false));
    }
    file.close();

    QProcess bridge;
    // The stateless child needs "auto", because the bridge then asks the remote for its revision,
    // and that accounts for one start of the child. With "2025" it does not ask, so the first
    // start already serves the session.
    startBridge(bridge, {QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(path)},
                stateless ? QStringLiteral("auto") : QStringLiteral("2025"));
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
    // The result holds the number of the start that produced it, so this tells a restarted child
    // from one that survived.
    QCOMPARE(answer.value(QLatin1String("result")).toObject().value(QLatin1String("run")).toInt(), answeringRun);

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

    // The bridge must end by itself here: its input is still open, and the application sent
    // nothing after initialize that could fail.
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), int(RemoteLost));
    QFile runs(counter);
    QVERIFY(runs.open(QIODevice::ReadOnly));
    // The first start and three restarts.
    QCOMPARE(runs.readAll().trimmed(), QByteArray("4"));
    // The replayed initialize is answered by each new child, three times in all; none of those
    // answers may reach the application.
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::newInitializeStartsNewRemoteSession()
{
    // Remote servers refuse a second initialize within one session; the
    // application may well send one (after reconnecting, say).
    FakeHttpServer fake;
    QVERIFY(fake.listen());
    int sessions = 0;
    // Each initialize gets a new session name. Any other request with a body would be left open,
    // but the test sends none.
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
    // Both rounds send the same message with the same id 1. The first is already answered, so the
    // second is a new request and not a duplicate, and it needs an answer too.
    for (int i = 0; i < 2; ++i) {
        bridge.write(line(initializeRequest()));
        QJsonObject answer;
        QVERIFY(readMessage(bridge, &answer));
        QCOMPARE(answer, QJsonDocument::fromJson(initializeResult).object());
    }
    // The bridge ends the old session with a DELETE of its own, which may arrive after the second
    // answer; hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(fake.count("DELETE"), 1, waitMs);
    QCOMPARE(fake.requests("DELETE").first().header("Mcp-Session-Id"), QByteArray("session-1"));
    const QList<FakeHttpServer::Request> posts = fake.requests("POST");
    QCOMPARE(posts.size(), 2);
    // A header naming the old session would make the second initialize part of session-1, which is
    // what the bridge has to avoid.
    QVERIFY(!posts.at(1).hasHeader("Mcp-Session-Id"));

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    // The second session is ended when the bridge shuts down. It is the last DELETE, after the one
    // for session-1.
    QCOMPARE(fake.requests("DELETE").constLast().header("Mcp-Session-Id"), QByteArray("session-2"));
}

void TestBridge::servedSideCannotStart()
{
    // Keeps the port taken for the whole test, so the bridge cannot listen on the address it is
    // told to serve.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QProcess bridge;
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A Streamable HTTP remote starts without any traffic, so the served side is the one that fails.
    bridge.start(bridgeProgram(), {QStringLiteral("--serve"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(holder.serverPort()),
                                   QStringLiteral("--connect"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(closedPort())});
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    // The remote's port is closed as well, so this status also shows that the failure to serve is
    // reported first and not hidden behind an unreachable remote.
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
    // Without initialize the bridge has no session at the remote, so closing its input must end it
    // cleanly without any request to end one.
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
    // "$0.pids" is the script's path with a suffix, matching pidFile below. $$ is the shell's own
    // process id, appended once per start. The pattern for request 2 needs JSON without spaces,
    // which the compact form gives, and an id that the bridge passes on unchanged.
    file.write("echo $$ >> \"$0.pids\"\nread line\nprintf '%s\\n' '" + initializeResult
               + "'\nwhile read line; do case \"$line\" in *'\"id\":2'*) printf '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pid\":%s}}\\n' $$;; "
                 "esac; done\n");
    file.close();
    const QString pidFile = script + QStringLiteral(".pids");
    // Lists the ids in the order in which the children started; ended ones stay in the file.
    // Without a file no child has started yet, and the list is empty.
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
    // On Linux a process has a directory under /proc for as long as it exists. An ended child that
    // its parent has not yet collected still has one, so this turns false only after the bridge
    // has done that too.
    const auto running = [](const QByteArray &pid) { return QFile::exists(QStringLiteral("/proc/%1").arg(QString::fromLatin1(pid))); };

    QProcess bridge;
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(bridgeProgram(), {QStringLiteral("--serve"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--upstream-protocol"),
                                   QStringLiteral("2025"), QStringLiteral("--connect-command"), QStringLiteral("sh \"%1\"").arg(script)});
    // Serving on port 0 lets the system choose the port; the bridge prints the address it got as
    // its first line, and the requests below take the port from there.
    QVERIFY(QTest::qWaitFor([&] { return bridge.canReadLine() || bridge.state() == QProcess::NotRunning; }, waitMs));
    const QUrl url(QString::fromUtf8(bridge.readLine().trimmed()));
    QVERIFY(url.port() > 0);
    // No session, no child.
    QVERIFY(childPids().isEmpty());

    // Sends one message on a connection of its own; an empty session leaves the header out, as the
    // first initialize must. "Connection: close" makes the end of the connection mark the end of
    // the answer, and the length counts the bytes of the encoded body.
    const auto post = [&url](const QByteArray &session, const QByteArray &body) {
        const QByteArray sessionHeader = session.isEmpty() ? QByteArray() : "Mcp-Session-Id: " + session + "\r\n";
        return RawHttpClient::exchange(quint16(url.port()),
                                       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                       "Accept: application/json, text/event-stream\r\nConnection: close\r\n"
                                           + sessionHeader + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
                                       waitMs);
    };
    // The lower-case copy only finds the header, whatever its case; the value is cut from the
    // original, since it has to be sent back unchanged. 16 is the length of "mcp-session-id: ":
    // found at 30 with the line ending at 55, it takes the 55 - 30 - 16 = 9 characters from 46.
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
    // The second initialize was posted after the first was answered, so entry 0 belongs to the
    // first session and entry 1 to the second.
    const QList<QByteArray> pids = childPids();
    QCOMPARE(pids.size(), 2);
    QVERIFY(pids.at(0) != pids.at(1));
    QVERIFY(running(pids.at(0)));
    QVERIFY(running(pids.at(1)));

    // Each session's request reaches its own child, and only its answer comes back.
    const QByteArray firstAnswer = post(firstSession, call);
    // Both calls carry the same id 2, so the bridge can tell them apart by their session only; a
    // mix-up would show as the other child's process id.
    const QByteArray secondAnswer = post(secondSession, call);
    QVERIFY2(firstAnswer.contains("\"pid\":" + pids.at(0)), firstAnswer.constData());
    QVERIFY2(secondAnswer.contains("\"pid\":" + pids.at(1)), secondAnswer.constData());

    // Ending one session ends its child only.
    const QByteArray ended = terminate(firstSession);
    QVERIFY2(ended.startsWith("HTTP/1.1 2"), ended.constData());
    // The child may outlive the answer to the DELETE for a moment, hence the wait. The second
    // child is checked after it, when the first is surely gone.
    QTRY_VERIFY_WITH_TIMEOUT(!running(pids.at(0)), waitMs);
    QVERIFY(running(pids.at(1)));
    QCOMPARE(bridge.state(), QProcess::Running);
    const QByteArray stillThere = post(secondSession, call);
    QVERIFY2(stillThere.contains("\"pid\":" + pids.at(1)), stillThere.constData());

    // A later session gets a child of its own.
    const QByteArray third = post(QByteArray(), initialize);
    QVERIFY2(third.contains("serverInfo"), third.constData());
    // Three entries although one child has ended, because the file is only ever appended to. Entry
    // 2 is the new one.
    QCOMPARE(childPids().size(), 3);
    QVERIFY(running(childPids().at(2)));

    // The bridge's end ends every child that is left.
    bridge.terminate();
    // terminate() only asks, with SIGTERM on Unix, so the bridge can still shut down in order;
    // Clean shows that it did and was not killed by the signal.
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QTRY_VERIFY_WITH_TIMEOUT(!running(pids.at(1)), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!running(childPids().at(2)), waitMs);
}


namespace {

// Node for the interop peers: the pinned one when installed. Empty with the reason set when the peers cannot run.
QString interopNode(const char **skipReason)
{
    *skipReason = InteropPeer::secondSdkUnavailable();
    // The reason and not the path tells the callers what to do: null means that the peers can run.
    // The skip itself is left to them, because QSKIP returns from the function it stands in and so
    // must stand in the test.
    return *skipReason ? QString() : InteropPeer::pinnedNode();
}

// A command line for --connect-command.
QString commandLine(const QStringList &words)
{
    // Each word goes in double quotes, so paths with spaces stay one argument when the bridge
    // splits the line. Quotes inside a word are not escaped, so the words must not contain any.
    QStringList quoted;
    for (const QString &word : words)
        quoted.append(QLatin1Char('"') + word + QLatin1Char('"'));
    return quoted.join(QLatin1Char(' '));
}

QJsonObject notification(const QString &method, const QJsonObject &params = QJsonObject())
{
    // Has no "id", which is what makes a JSON-RPC message a notification: nothing may answer it.
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
}

// Keys of the "_meta" object inside a request's params. In the stateless revision each request
// carries there what initialize settled once for a whole session in the older ones.
const QString envelopeVersion = QStringLiteral("io.modelcontextprotocol/protocolVersion");
const QString envelopeCapabilities = QStringLiteral("io.modelcontextprotocol/clientCapabilities");
const QString envelopeClientInfo = QStringLiteral("io.modelcontextprotocol/clientInfo");
const QString envelopeLogLevel = QStringLiteral("io.modelcontextprotocol/logLevel");

// The stateless revision's envelope, as an application of that revision sends it.
QJsonObject envelope(const QJsonObject &capabilities = QJsonObject(), const QString &version = QStringLiteral("2026-07-28"))
{
    // Log level left out on purpose: a test that wants log messages inserts it. The version can be
    // replaced to play a client that is too new for the bridge.
    return QJsonObject{{envelopeVersion, version},
                       {envelopeCapabilities, capabilities},
                       {envelopeClientInfo, QJsonObject{{QStringLiteral("name"), QStringLiteral("tst_bridge")}, {QStringLiteral("version"), QStringLiteral("1")}}}};
}

QJsonObject withEnvelope(QJsonObject message, const QJsonObject &meta)
{
    // QJsonObject members come out as copies, so the changed params have to be put back into the
    // message. An existing "_meta" is replaced, and params are created if the message had none.
    QJsonObject params = message.value(QLatin1String("params")).toObject();
    params.insert(QStringLiteral("_meta"), meta);
    message.insert(QStringLiteral("params"), params);
    return message;
}

// Reads messages until the answers to all of `ids` are in (notifications kept aside).
[[nodiscard]] bool readAnswers(QProcess &bridge, const QList<int> &ids, QHash<int, QJsonObject> *answers, QList<QJsonObject> *notifications = nullptr)
{
    // The map is not emptied first. Answers from earlier calls stay in it, so a late second answer
    // to an old request is caught as well; an id already in the map counts as read. The order in
    // which answers arrive does not matter.
    while (!std::all_of(ids.cbegin(), ids.cend(), [answers](int id) { return answers->contains(id); })) {
        QJsonObject message;
        if (!readMessage(bridge, &message))
            return false;
        // Anything with a method is treated as a notification and dropped if the caller gave no
        // list, so a test that expects one should pass the list or read it with readMessage().
        if (message.contains(QLatin1String("method"))) {
            if (notifications)
                notifications->append(message);
            continue;
        }
        const int id = message.value(QLatin1String("id")).toInt();
        if (answers->contains(id))
            return false; // answered twice
        answers->insert(id, message);
    }
    return true;
}

QString echoText(const QJsonObject &answer)
{
    // A missing member or an empty content array leads to an empty string and not to a crash,
    // since QJsonArray::at() returns an undefined value outside its range; the comparison then
    // fails with a readable text.
    return answer.value(QLatin1String("result")).toObject().value(QLatin1String("content")).toArray().at(0).toObject()
        .value(QLatin1String("text")).toString();
}

}

void TestBridge::olderClientToSdkServer_data()
{
    QTest::addColumn<bool>("http");                // the SDK's server over Streamable HTTP, else over stdio
    QTest::addColumn<QString>("serverMode");       // modern, dual or legacy
    QTest::addColumn<QString>("upstreamProtocol"); // empty: the default (auto)
    QTest::addColumn<bool>("translated");          // the remote is reached in the stateless revision

    // Five rows for each transport. Only a forced "2025" or a server without the stateless
    // revision leads to an untranslated session; with a server that speaks both, the default picks
    // the stateless one.
    for (const bool http : {false, true}) {
        const char *transport = http ? "http" : "stdio";
        QTest::addRow("%s: auto > stateless only", transport) << http << "modern" << QString() << true;
        QTest::addRow("%s: 2026 > stateless only", transport) << http << "modern" << "2026" << true;
        QTest::addRow("%s: auto > both", transport) << http << "dual" << QString() << true;
        QTest::addRow("%s: 2025 > both", transport) << http << "dual" << "2025" << false;
        QTest::addRow("%s: auto > older only", transport) << http << "legacy" << QString() << false;
    }
}

// This test is an application of the initialize revisions; the SDK's server
// behind the bridge may serve the stateless revision only.
void TestBridge::olderClientToSdkServer()
{
    QFETCH(bool, http);
    QFETCH(QString, serverMode);
    QFETCH(QString, upstreamProtocol);
    QFETCH(bool, translated);
    const char *skipReason = nullptr;
    const QString node = interopNode(&skipReason);
    if (skipReason)
        QSKIP(skipReason);

    InteropPeer server;
    QStringList remoteArgs;
    // The HTTP servers run on their own and print their address as the first line, which must be
    // read before the bridge can start. The stdio server is started by the bridge itself, so here
    // only its command line is built.
    if (http) {
        // The legacy HTTP server is a script of its own and takes no mode; the other one and the
        // stdio server are told theirs as an argument.
        const bool legacy = serverMode == QLatin1String("legacy");
        QStringList serverArguments{InteropPeer::script(legacy ? QStringLiteral("era-http-server-legacy.mjs") : QStringLiteral("era-http-server.mjs"))};
        if (!legacy)
            serverArguments << serverMode;
        QVERIFY2(server.start(node, serverArguments), qPrintable(server.errorString()));
        const QUrl url(QString::fromUtf8(server.readFirstLine()));
        QVERIFY2(url.isValid() && !url.isEmpty(), qPrintable(server.errorString()));
        remoteArgs = QStringList{QStringLiteral("--connect"), url.toString()};
    } else {
        remoteArgs = QStringList{QStringLiteral("--connect-command"), commandLine({node, InteropPeer::script(QStringLiteral("era-stdio-server.mjs")), serverMode})};
    }
    // The HTTP servers name themselves after their script.
    const QString serverName = (http ? QStringLiteral("era-http-server-") : QStringLiteral("era-stdio-server-")) + serverMode;

    QProcess bridge;
    startBridge(bridge, remoteArgs, upstreamProtocol);
    QVERIFY(bridge.waitForStarted());

    bridge.write(line(initializeRequest()));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 1);
    const QJsonObject initialized = answer.value(QLatin1String("result")).toObject();
    // The version asked for, which both the bridge and the SDK speak.
    QCOMPARE(initialized.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2025-06-18"));
    QCOMPARE(initialized.value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString(), serverName);
    QVERIFY2(initialized.value(QLatin1String("capabilities")).toObject().contains(QLatin1String("tools")), line(answer).constData());
    bridge.write(line(notification(QStringLiteral("notifications/initialized"))));

    // ping and logging/setLevel have no stateless counterpart: the bridge answers them.
    bridge.write(line(request(2, QStringLiteral("ping"))));
    bridge.write(line(request(3, QStringLiteral("tools/list"))));
    // Two calls at once, and an unknown tool whose error comes back as the server gave it.
    QJsonObject first = toolCall(4);
    QJsonObject second = toolCall(5);
    second.insert(QStringLiteral("params"), QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")},
                                                        {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), QStringLiteral("b\u00e9")}}}});
    QJsonObject unknown = toolCall(6);
    unknown.insert(QStringLiteral("params"), QJsonObject{{QStringLiteral("name"), QStringLiteral("nope")}, {QStringLiteral("arguments"), QJsonObject()}});
    // One write carries the three lines, so the bridge can have all of them open at once and must
    // keep their answers apart.
    bridge.write(line(first) + line(second) + line(unknown));

    QHash<int, QJsonObject> answers;
    QVERIFY(readAnswers(bridge, {2, 3, 4, 5, 6}, &answers));
    QCOMPARE(answers.value(2).value(QLatin1String("result")).toObject(), QJsonObject());
    // The list passes through the bridge unchanged in either revision: the server has the one tool
    // "echo".
    const QJsonArray tools = answers.value(3).value(QLatin1String("result")).toObject().value(QLatin1String("tools")).toArray();
    QCOMPARE(tools.size(), 1);
    QCOMPARE(tools.at(0).toObject().value(QLatin1String("name")).toString(), QStringLiteral("echo"));
    QCOMPARE(echoText(answers.value(4)), QStringLiteral("echo: hi"));
    // The accented letter travels to the server and back, so a wrong text encoding on either side
    // would show here.
    QCOMPARE(echoText(answers.value(5)), QStringLiteral("echo: b\u00e9"));
    const QJsonObject unknownAnswer = answers.value(6);
    // Servers may report an unknown tool as a JSON-RPC error or as a result with "isError"; both
    // count, as long as the text names the tool asked for.
    const bool failed = unknownAnswer.contains(QLatin1String("error"))
        || unknownAnswer.value(QLatin1String("result")).toObject().value(QLatin1String("isError")).toBool();
    QVERIFY2(failed, line(unknownAnswer).constData());
    QVERIFY2(line(unknownAnswer).contains("nope"), line(unknownAnswer).constData());
    // Results of the stateless revision say so; those of the older ones do not.
    QCOMPARE(answers.value(4).value(QLatin1String("result")).toObject().contains(QLatin1String("resultType")), translated);

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::newerSdkClientToOlderServer_data()
{
    QTest::addColumn<QString>("mode");             // era-sdk-client.mjs: a pinned version, or auto
    QTest::addColumn<bool>("pelvaServer");         // pelva-echo-server; else the SDK's server of the older revisions
    QTest::addColumn<bool>("http");                // that server over Streamable HTTP, else over stdio
    QTest::addColumn<QString>("upstreamProtocol"); // empty: the default (auto)

    // Four rows for each transport. The row forcing "2025" must end like the one above it that
    // leaves the bridge to find out.
    for (const bool http : {false, true}) {
        const char *transport = http ? "http" : "stdio";
        QTest::addRow("%s: pinned 2026-07-28 > pelva-echo-server", transport) << "2026-07-28" << true << http << QString();
        QTest::addRow("%s: pinned 2026-07-28 > pelva-echo-server, 2025", transport) << "2026-07-28" << true << http << "2025";
        QTest::addRow("%s: pinned 2026-07-28 > sdk legacy server", transport) << "2026-07-28" << false << http << QString();
        QTest::addRow("%s: auto > sdk legacy server", transport) << "auto" << false << http << QString();
    }
}

// The SDK's client pinned to the stateless revision, which has no fallback,
// through the bridge to servers of the older revisions only.
void TestBridge::newerSdkClientToOlderServer()
{
    QFETCH(QString, mode);
    QFETCH(bool, pelvaServer);
    QFETCH(bool, http);
    QFETCH(QString, upstreamProtocol);
    const char *skipReason = nullptr;
    const QString node = interopNode(&skipReason);
    if (skipReason)
        QSKIP(skipReason);

    InteropPeer server;
    QStringList remoteArgs;
    if (http) {
        QUrl url;
        if (pelvaServer) {
            QVERIFY2(server.start(TestPaths::program(QStringLiteral("pelva-echo-server")), {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")}),
                     qPrintable(server.errorString()));
            // The two kinds of server announce their address in different ways, so each branch
            // reads it by its own means; an empty or broken one stops the test right below.
            url = server.waitForListening();
        } else {
            QVERIFY2(server.start(node, {InteropPeer::script(QStringLiteral("era-http-server-legacy.mjs"))}), qPrintable(server.errorString()));
            url = QUrl(QString::fromUtf8(server.readFirstLine()));
        }
        QVERIFY2(url.isValid() && !url.isEmpty(), qPrintable(server.errorString()));
        remoteArgs = QStringList{QStringLiteral("--connect"), url.toString()};
    } else {
        remoteArgs = QStringList{QStringLiteral("--connect-command"),
                                 pelvaServer ? commandLine({TestPaths::program(QStringLiteral("pelva-echo-server")), QStringLiteral("--stdio")})
                                             : commandLine({node, InteropPeer::script(QStringLiteral("era-stdio-server.mjs")), QStringLiteral("legacy")})};
    }
    // Here the SDK's client is the application and starts the bridge itself: after the script and
    // the mode come the bridge's program and arguments. Whatever is appended below therefore goes
    // to the bridge and not to the client.
    QStringList arguments{InteropPeer::script(QStringLiteral("era-sdk-client.mjs")), mode, bridgeProgram(), QStringLiteral("--serve"),
                          QStringLiteral("stdio")};
    arguments += remoteArgs;
    if (!upstreamProtocol.isEmpty())
        arguments << QStringLiteral("--upstream-protocol") << upstreamProtocol;
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.setWorkingDirectory(InteropPeer::directory());
    client.start(node, arguments);
    QVERIFY(client.waitForStarted());
    QVERIFY(waitForExit(client));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    // The exit code is checked first, with the whole output as the failure message. Only then is
    // the last line read as the JSON summary; lines before it may hold anything.
    const QByteArray out = client.readAllStandardOutput();
    QVERIFY2(client.exitCode() == 0, out.constData());
    const QJsonObject summary = QJsonDocument::fromJson(out.trimmed().split('\n').constLast()).object();
    // Also expected in the "auto" rows: the bridge serves the stateless revision whatever its
    // remote speaks, so the client has no cause to fall back.
    QCOMPARE(summary.value(QLatin1String("era")).toString(), QStringLiteral("modern"));
    QCOMPARE(summary.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2026-07-28"));
    // The name is that of the server behind the bridge, so the bridge must pass the remote's
    // identity on and not give its own.
    QCOMPARE(summary.value(QLatin1String("server")).toString(),
             pelvaServer ? QStringLiteral("pelva-echo-server") : http ? QStringLiteral("era-http-server-legacy") : QStringLiteral("era-stdio-server-legacy"));
    QCOMPARE(summary.value(QLatin1String("tools")).toArray().contains(QJsonValue(QStringLiteral("echo"))), true);
    // pelva-echo-server returns the text as it is, while the SDK's server puts "echo: " before it.
    QCOMPARE(summary.value(QLatin1String("echo")).toString(), pelvaServer ? QStringLiteral("era h\u00e9") : QStringLiteral("echo: era h\u00e9"));
}

namespace {

QStringList methodsOf(const QJsonArray &messages)
{
    // Keeps the order and the repeats, so a list compared with it fixes how often and when each
    // message reached the server. A message without a method adds an empty string.
    QStringList methods;
    for (const QJsonValue &message : messages)
        methods.append(message.toObject().value(QLatin1String("method")).toString());
    return methods;
}

QJsonObject resultOf(const QJsonObject &answer)
{
    return answer.value(QLatin1String("result")).toObject();
}

QJsonObject receivedBy(const QJsonObject &answer)
{
    // The mirror server puts the message it was sent into its result, as it arrived. This is how a
    // test sees the id and the params that the bridge really sent on.
    return resultOf(answer).value(QLatin1String("received")).toObject();
}

}

// What an application of the initialize revisions sends, as a stateless
// server receives it: the envelope on every message, the bridge's own ids,
// cancellations following them, and nothing of the older revision.
void TestBridge::olderClientOnTheWire()
{
    const char *skipReason = nullptr;
    const QString node = interopNode(&skipReason);
    if (skipReason)
        QSKIP(skipReason);

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), commandLine({node, InteropPeer::script(QStringLiteral("bridge-mirror-server.mjs")), QStringLiteral("modern")})},
                QString());
    QVERIFY(bridge.waitForStarted());
    QJsonObject initialize = initializeRequest();
    QJsonObject initializeParams = initialize.value(QLatin1String("params")).toObject();
    // A capability that the bridge would not have on its own, so finding it in the envelope later
    // shows that it came from the application.
    const QJsonObject capabilities{{QStringLiteral("roots"), QJsonObject{{QStringLiteral("listChanged"), true}}}};
    initializeParams.insert(QStringLiteral("capabilities"), capabilities);
    initializeParams.insert(QStringLiteral("protocolVersion"), QStringLiteral("2099-01-01"));
    initialize.insert(QStringLiteral("params"), initializeParams);
    bridge.write(line(initialize));
    QJsonObject answer;
    QVERIFY(readMessage(bridge, &answer));
    // A version the bridge does not speak is answered with its newest of the older revisions.
    QCOMPARE(resultOf(answer).value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2025-11-25"));
    QCOMPARE(resultOf(answer).value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString(),
             QStringLiteral("bridge-mirror-server-modern"));
    // These come from the remote: a stateless server is never sent initialize, so the bridge has
    // to build this result from what the server says about itself.
    QCOMPARE(resultOf(answer).value(QLatin1String("capabilities")).toObject(),
             (QJsonObject{{QStringLiteral("tools"), QJsonObject()}, {QStringLiteral("logging"), QJsonObject()}}));

    bridge.write(line(notification(QStringLiteral("notifications/initialized"))));
    // Before any logging/setLevel the older revisions get every log message.
    bridge.write(line(toolCall(10)));
    // Read before logging/setLevel is sent, so call 10 surely left with the level that holds at
    // the start.
    QVERIFY(readMessage(bridge, &answer));
    QCOMPARE(answer.value(QLatin1String("id")).toInt(), 10);
    QCOMPARE(receivedBy(answer).value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().value(envelopeLogLevel).toString(),
             QStringLiteral("debug"));
    // The bridge keeps this level and puts it into later envelopes, so it must come before call 4,
    // whose envelope is checked for "warning" below.
    bridge.write(line(request(2, QStringLiteral("logging/setLevel"), QJsonObject{{QStringLiteral("level"), QStringLiteral("warning")}})));
    bridge.write(line(request(3, QStringLiteral("ping"))));
    bridge.write(line(toolCall(4)) + line(toolCall(5)));
    // The mirror does not answer "hold". Its id is therefore missing from the awaited ones, and
    // the request is still open when it is cancelled below.
    bridge.write(line(request(6, QStringLiteral("hold"))));
    QHash<int, QJsonObject> answers;
    QVERIFY(readAnswers(bridge, {2, 3, 4, 5}, &answers));
    QCOMPARE(resultOf(answers.value(2)), QJsonObject());
    QCOMPARE(resultOf(answers.value(3)), QJsonObject());

    // Two calls at once: each answer under the application's id, each request
    // under an id of its own at the server.
    const QJsonObject call4 = receivedBy(answers.value(4));
    const QJsonObject call5 = receivedBy(answers.value(5));
    // The ids at the server are the bridge's own, so the test can only ask that they differ; which
    // numbers they are is up to the bridge.
    QVERIFY(call4.value(QLatin1String("id")) != call5.value(QLatin1String("id")));
    QCOMPARE(call4.value(QLatin1String("method")).toString(), QStringLiteral("tools/call"));
    const QJsonObject meta = call4.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject();
    QCOMPARE(meta.value(envelopeVersion).toString(), QStringLiteral("2026-07-28"));
    QCOMPARE(meta.value(envelopeCapabilities).toObject(), capabilities);
    QCOMPARE(meta.value(envelopeClientInfo).toObject().value(QLatin1String("name")).toString(), QStringLiteral("tst_bridge"));
    QCOMPARE(meta.value(envelopeLogLevel).toString(), QStringLiteral("warning"));
    QCOMPARE(call4.value(QLatin1String("params")).toObject().value(QLatin1String("arguments")).toObject().value(QLatin1String("text")).toString(),
             QStringLiteral("hi"));
    // The stateless result's own fields pass to the application.
    QCOMPARE(resultOf(answers.value(4)).value(QLatin1String("resultType")).toString(), QStringLiteral("complete"));

    // The cancel names the request as the server knows it.
    bridge.write(line(notification(QStringLiteral("notifications/cancelled"),
                                   QJsonObject{{QStringLiteral("requestId"), 6}, {QStringLiteral("reason"), QStringLiteral("enough")}})));
    QJsonObject cancelled;
    // The mirror reports a cancellation with a log message that holds the ids of its open requests
    // and the id it was told to cancel. Equal values prove that the bridge turned the
    // application's 6 into the id it had used for "hold".
    QVERIFY(readMessage(bridge, &cancelled));
    QCOMPARE(cancelled.value(QLatin1String("method")).toString(), QStringLiteral("notifications/message"));
    const QJsonObject data = cancelled.value(QLatin1String("params")).toObject().value(QLatin1String("data")).toObject();
    QCOMPARE(data.value(QLatin1String("held")).toArray().size(), 1);
    QCOMPARE(data.value(QLatin1String("cancelled")), data.value(QLatin1String("held")).toArray().at(0));

    // An error passes through under the application's id; the server saw
    // nothing of initialize, ping or logging/setLevel.
    bridge.write(line(request(7, QStringLiteral("fail"))) + line(request(8, QStringLiteral("mirror/log"))));
    // The map still holds the answers to 2 to 5, so a second answer to any of them would fail
    // here.
    QVERIFY(readAnswers(bridge, {7, 8}, &answers));
    QCOMPARE(errorCode(answers.value(7)), -32099);
    const QJsonArray seen = resultOf(answers.value(8)).value(QLatin1String("seen")).toArray();
    // The three calls are 10, 4 and 5. The mirror's log also holds no notifications/initialized,
    // which like initialize belongs to the older revisions and ends at the bridge.
    QCOMPARE(methodsOf(seen), (QStringList{QStringLiteral("tools/call"), QStringLiteral("tools/call"), QStringLiteral("tools/call"), QStringLiteral("hold"),
                                           QStringLiteral("notifications/cancelled"), QStringLiteral("fail"), QStringLiteral("mirror/log")}));
    // The cancellation is in this list too, so notifications need the envelope just as requests
    // do.
    for (const QJsonValue &message : seen)
        QVERIFY(message.toObject().value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().contains(envelopeVersion));

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

// What an application of the stateless revision sends, as a server of the
// initialize revisions receives it: one session opened by the bridge with the
// first envelope's capabilities, envelopes stripped, the bridge's own ids.
void TestBridge::newerClientOnTheWire()
{
    const char *skipReason = nullptr;
    const QString node = interopNode(&skipReason);
    if (skipReason)
        QSKIP(skipReason);

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), commandLine({node, InteropPeer::script(QStringLiteral("bridge-mirror-server.mjs")), QStringLiteral("legacy")})},
                QString());
    QVERIFY(bridge.waitForStarted());
    // Sent in each envelope, as the stateless revision asks. The bridge has one initialize to send
    // and must carry the capabilities over into it, which is checked at the end.
    const QJsonObject capabilities{{QStringLiteral("sampling"), QJsonObject()}};
    // Only call 1 asks for log messages. An older server knows no level per request, so the bridge
    // has to send it a logging/setLevel, and just one is expected.
    QJsonObject withLevel = envelope(capabilities);
    withLevel.insert(envelopeLogLevel, QStringLiteral("debug"));
    // The ids are those the bridge would pick for its own first requests.
    bridge.write(line(withEnvelope(toolCall(1), withLevel)) + line(withEnvelope(toolCall(2), envelope(capabilities)))
                 + line(withEnvelope(request(3, QStringLiteral("server/discover")), envelope(capabilities)))
                 + line(withEnvelope(request(4, QStringLiteral("hold")), envelope(capabilities)))
                 + line(withEnvelope(request(5, QStringLiteral("tools/list")), envelope(capabilities, QStringLiteral("2027-01-01")))));
    QHash<int, QJsonObject> answers;
    // Request 4 is held by the mirror and so not waited for. Request 5 names a version the bridge
    // does not speak and still gets an answer, an error.
    QVERIFY(readAnswers(bridge, {1, 2, 3, 5}, &answers));

    for (int id : {1, 2}) {
        // A server of the older revisions does not write "resultType"; the bridge adds it, since a
        // stateless client expects it in a result.
        QCOMPARE(resultOf(answers.value(id)).value(QLatin1String("resultType")).toString(), QStringLiteral("complete"));
        const QJsonObject received = receivedBy(answers.value(id));
        // Compared as a whole: the params must be back to name and arguments, without even an
        // empty "_meta" left over.
        QCOMPARE(received.value(QLatin1String("params")).toObject(),
                 (QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")},
                              {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), QStringLiteral("hi")}}}}));
    }
    // Made by the bridge from the remote's initialize result: the older server knows no
    // server/discover, and none shows up in its log below.
    const QJsonObject discovered = resultOf(answers.value(3));
    QCOMPARE(discovered.value(QLatin1String("supportedVersions")).toArray(), QJsonArray{QStringLiteral("2026-07-28")});
    QCOMPARE(discovered.value(QLatin1String("capabilities")).toObject(),
             (QJsonObject{{QStringLiteral("tools"), QJsonObject()}, {QStringLiteral("logging"), QJsonObject()}}));
    QCOMPARE(discovered.value(QLatin1String("_meta")).toObject().value(QLatin1String("io.modelcontextprotocol/serverInfo")).toObject()
                 .value(QLatin1String("name")).toString(),
             QStringLiteral("bridge-mirror-server-legacy"));
    QCOMPARE(discovered.value(QLatin1String("resultType")).toString(), QStringLiteral("complete"));
    // Refused by the bridge itself: tools/list does not appear in the remote's log. The error's
    // data names the versions that the client may try again with.
    QCOMPARE(errorCode(answers.value(5)), -32022);
    QCOMPARE(answers.value(5).value(QLatin1String("error")).toObject().value(QLatin1String("data")).toObject().value(QLatin1String("supported")).toArray(),
             QJsonArray{QStringLiteral("2026-07-28")});

    bridge.write(line(withEnvelope(notification(QStringLiteral("notifications/cancelled"), QJsonObject{{QStringLiteral("requestId"), 4}}),
                                   envelope(capabilities))));
    QJsonObject cancelled;
    // As in olderClientOnTheWire(), the mirror reports the cancelled id beside the held one; the
    // client's 4 must have become the bridge's own id for "hold".
    QVERIFY(readMessage(bridge, &cancelled));
    const QJsonObject data = cancelled.value(QLatin1String("params")).toObject().value(QLatin1String("data")).toObject();
    QCOMPARE(data.value(QLatin1String("held")).toArray().size(), 1);
    QCOMPARE(data.value(QLatin1String("cancelled")), data.value(QLatin1String("held")).toArray().at(0));

    bridge.write(line(withEnvelope(request(6, QStringLiteral("fail")), envelope(capabilities)))
                 + line(withEnvelope(request(7, QStringLiteral("mirror/log")), envelope(capabilities))));
    QVERIFY(readAnswers(bridge, {6, 7}, &answers));
    QCOMPARE(errorCode(answers.value(6)), -32099);
    const QJsonArray seen = resultOf(answers.value(7)).value(QLatin1String("seen")).toArray();
    // Nine messages for seven requests and one cancellation: three open the session and set the
    // level, requests 3 and 5 never left the bridge. Both tool calls come after the whole
    // handshake although they were sent before it began.
    QCOMPARE(methodsOf(seen), (QStringList{QStringLiteral("initialize"), QStringLiteral("notifications/initialized"),
                                           QStringLiteral("logging/setLevel"), QStringLiteral("tools/call"), QStringLiteral("tools/call"),
                                           QStringLiteral("hold"), QStringLiteral("notifications/cancelled"), QStringLiteral("fail"),
                                           QStringLiteral("mirror/log")}));
    const QJsonObject opened = seen.at(0).toObject().value(QLatin1String("params")).toObject();
    QCOMPARE(opened.value(QLatin1String("capabilities")).toObject(), capabilities);
    // The older server's client is the bridge, so the bridge gives its own name here, while the
    // capabilities are the application's.
    QCOMPARE(opened.value(QLatin1String("clientInfo")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("pelva-bridge"));
    QCOMPARE(seen.at(2).toObject().value(QLatin1String("params")).toObject().value(QLatin1String("level")).toString(), QStringLiteral("debug"));
    // Every request under an id of its own in the one session; no envelope reached the server.
    QSet<QJsonValue> ids;
    for (const QJsonValue &value : seen) {
        const QJsonObject message = value.toObject();
        QVERIFY(!message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().contains(envelopeVersion));
        if (message.contains(QLatin1String("id"))) {
            QVERIFY2(!ids.contains(message.value(QLatin1String("id"))), line(message).constData());
            ids.insert(message.value(QLatin1String("id")));
        }
    }
    // Nine messages less the two notifications: initialize, logging/setLevel, two tools/call,
    // "hold", "fail" and "mirror/log". Since the client's ids start at 1 too, passing them on
    // could have clashed with the bridge's own requests.
    QCOMPARE(ids.size(), 7);

    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::translationRefused_data()
{
    QTest::addColumn<QString>("upstreamProtocol"); // forced, and wrong for the remote
    QTest::addColumn<QString>("mirrorMode");
    QTest::addColumn<bool>("newerClient"); // the application speaks the stateless revision
    QTest::addColumn<QJsonObject>("meta"); // the newer client's envelope
    // The three codes come from different places: the remote's refusal passed on, the bridge's
    // general failure, and JSON-RPC's "invalid params" for an envelope that lacks a member it
    // needs.
    QTest::addColumn<int>("code");

    // The remote's own refusal of the bridge's initialize, passed through.
    QTest::newRow("2025, stateless remote, newer client") << "2025" << "modern" << true << envelope() << -32022;
    // No server/discover answer to make an initialize result of.
    QTest::newRow("2026, older remote, older client") << "2026" << "legacy" << false << QJsonObject() << -32000;
    // Refused before any session is opened with it.
    QJsonObject withoutCapabilities = envelope();
    withoutCapabilities.remove(envelopeCapabilities);
    QTest::newRow("auto, older remote, envelope without capabilities") << "auto" << "legacy" << true << withoutCapabilities << -32602;
}

// A remote that does not speak the revision the bridge was told: every
// request is answered with the reason, each time again, and the bridge stays.
void TestBridge::translationRefused()
{
    QFETCH(QString, upstreamProtocol);
    QFETCH(QString, mirrorMode);
    QFETCH(bool, newerClient);
    QFETCH(QJsonObject, meta);
    QFETCH(int, code);
    const char *skipReason = nullptr;
    const QString node = interopNode(&skipReason);
    if (skipReason)
        QSKIP(skipReason);

    QProcess bridge;
    startBridge(bridge, {QStringLiteral("--connect-command"), commandLine({node, InteropPeer::script(QStringLiteral("bridge-mirror-server.mjs")), mirrorMode})},
                upstreamProtocol);
    QVERIFY(bridge.waitForStarted());
    // Two rounds, to show that the first refusal neither ends the bridge nor leaves the second
    // request without an answer. The older client's initialize is built anew with each id, because
    // initializeRequest() always has id 1.
    for (int id : {1, 2}) {
        bridge.write(line(newerClient ? withEnvelope(toolCall(id), meta) : request(id, QStringLiteral("initialize"), initializeRequest().value(QLatin1String("params")).toObject())));
        QJsonObject answer;
        QVERIFY(readMessage(bridge, &answer));
        QCOMPARE(answer.value(QLatin1String("id")).toInt(), id);
        QCOMPARE(errorCode(answer), code);
    }
    // A wrong revision is not a lost remote: the bridge keeps running, and ends with Clean once
    // the application closes its input.
    QCOMPARE(bridge.state(), QProcess::Running);
    bridge.closeWriteChannel();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
    QCOMPARE(bridge.readAllStandardOutput(), QByteArray());
}

void TestBridge::statelessClientsOverHttp_data()
{
    QTest::addColumn<QString>("mirrorMode"); // the remote's revision
    QTest::newRow("remote of the initialize revisions") << "legacy";
    QTest::newRow("stateless remote") << "modern";
}

// Clients of the stateless revision reach the bridge served over HTTP, each
// request on an exchange of its own: they share one remote (one child, one
// session), and their ids, alike, never cross there.
void TestBridge::statelessClientsOverHttp()
{
    QFETCH(QString, mirrorMode);
    const char *skipReason = nullptr;
    const QString node = interopNode(&skipReason);
    if (skipReason)
        QSKIP(skipReason);

    QProcess bridge;
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The upstream option is left out, so the bridge finds out the mirror's revision itself in
    // both rows.
    bridge.start(bridgeProgram(), {QStringLiteral("--serve"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--connect-command"),
                                   commandLine({node, InteropPeer::script(QStringLiteral("bridge-mirror-server.mjs")), mirrorMode})});
    QVERIFY(QTest::qWaitFor([&] { return bridge.canReadLine() || bridge.state() == QProcess::NotRunning; }, waitMs));
    const QUrl url(QString::fromUtf8(bridge.readLine().trimmed()));
    QVERIFY(url.port() > 0);

    // Builds the request text only; the caller sends it. The method and the version stand in
    // headers as well as in the body, and both are taken from or match the message. As above, the
    // connection closes after the answer.
    const auto post = [](const QJsonObject &message) {
        const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
               "Connection: close\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: "
            + message.value(QLatin1String("method")).toString().toUtf8() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body;
    };
    const auto answerOf = [](RawHttpClient &client) { return QJsonDocument::fromJson(client.body()).object(); };

    // Two clients, the same id, both open at the remote at once (it answers the pair together).
    RawHttpClient first;
    RawHttpClient second;
    QVERIFY(first.connectTo(quint16(url.port())));
    QVERIFY(second.connectTo(quint16(url.port())));
    // The mirror holds the first "pair" until the second is there. A bridge that sent requests on
    // one after the other would never get an answer, and the waits below would fail.
    first.write(post(withEnvelope(request(1, QStringLiteral("pair"), QJsonObject{{QStringLiteral("who"), QStringLiteral("first")}}), envelope())));
    second.write(post(withEnvelope(request(1, QStringLiteral("pair"), QJsonObject{{QStringLiteral("who"), QStringLiteral("second")}}), envelope())));
    QVERIFY(first.waitForClosed(waitMs));
    QVERIFY(second.waitForClosed(waitMs));
    QCOMPARE(first.status(), 200);
    QCOMPARE(second.status(), 200);
    const QJsonObject firstAnswer = answerOf(first);
    const QJsonObject secondAnswer = answerOf(second);
    QCOMPARE(firstAnswer.value(QLatin1String("id")).toInt(), 1);
    QCOMPARE(secondAnswer.value(QLatin1String("id")).toInt(), 1);
    QCOMPARE(receivedBy(firstAnswer).value(QLatin1String("params")).toObject().value(QLatin1String("who")).toString(), QStringLiteral("first"));
    QCOMPARE(receivedBy(secondAnswer).value(QLatin1String("params")).toObject().value(QLatin1String("who")).toString(), QStringLiteral("second"));
    // Both clients used id 1, so the bridge must have given each request an id of its own at the
    // remote, and the "who" checks above show that it found the way back.
    QVERIFY(receivedBy(firstAnswer).value(QLatin1String("id")) != receivedBy(secondAnswer).value(QLatin1String("id")));
    // The same process id in both results: one child serves both clients, unlike the sessions of
    // the older revisions in servedSessionsHaveTheirOwnRemoteChild().
    QCOMPARE(resultOf(firstAnswer).value(QLatin1String("pid")), resultOf(secondAnswer).value(QLatin1String("pid")));
    QCOMPARE(resultOf(firstAnswer).value(QLatin1String("resultType")).toString(), QStringLiteral("complete"));

    // A client that closes its stream cancels its request, under the id the remote knows.
    RawHttpClient leaving;
    QVERIFY(leaving.connectTo(quint16(url.port())));
    leaving.write(post(withEnvelope(request(1, QStringLiteral("hold")), envelope())));
    // What the remote received so far.
    const auto remoteLog = [&] {
        const QByteArray answer = RawHttpClient::exchange(quint16(url.port()), post(withEnvelope(request(2, QStringLiteral("mirror/log")), envelope())), waitMs);
        return resultOf(QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object()).value(QLatin1String("seen")).toArray();
    };
    // The held request reached the remote before the client leaves.
    QJsonArray seen;
    // Without this wait the client could leave before the bridge had sent the request on; there
    // would then be nothing to cancel at the remote.
    QVERIFY(QTest::qWaitFor([&] {
        seen = remoteLog();
        return methodsOf(seen).contains(QStringLiteral("hold"));
    }, waitMs));
    leaving.abort();
    // The id under which the remote knows the held request. It is taken from the log and not from
    // the client, whose id 1 was replaced by the bridge.
    QJsonValue heldId;
    for (const QJsonValue &message : std::as_const(seen)) {
        if (message.toObject().value(QLatin1String("method")).toString() == QLatin1String("hold"))
            heldId = message.toObject().value(QLatin1String("id"));
    }
    // The cancellation reaches the remote only after the bridge has noticed the closed connection,
    // so the log is fetched again until it shows up.
    QVERIFY(QTest::qWaitFor([&] {
        seen = remoteLog();
        return methodsOf(seen).contains(QStringLiteral("notifications/cancelled"));
    }, waitMs));
    for (const QJsonValue &message : std::as_const(seen)) {
        if (message.toObject().value(QLatin1String("method")).toString() == QLatin1String("notifications/cancelled"))
            QCOMPARE(message.toObject().value(QLatin1String("params")).toObject().value(QLatin1String("requestId")), heldId);
    }
    // One session for them all on a remote of the initialize revisions; none on a stateless one.
    QCOMPARE(methodsOf(seen).count(QStringLiteral("initialize")), mirrorMode == QLatin1String("legacy") ? 1 : 0);

    bridge.terminate();
    QVERIFY(waitForExit(bridge));
    QCOMPARE(bridge.exitCode(), int(Clean));
}

// Processes and sockets need an event loop but no window, so a QCoreApplication is enough. The
// .moc file has to be included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
