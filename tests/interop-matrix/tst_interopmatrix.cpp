/*
 * Runs real client and server programs against each other and compares what the client reports
 * with what the row expects. A row holds two command lines. If the first is not empty, that server
 * starts first and the URL it announces replaces "{url}" in the client's arguments; otherwise the
 * client starts its peer itself over stdio. The client's standard output is then reduced to a
 * Transcript by the reader for its kind, so one set of checks serves both formats. Last, a
 * separately started server must still be running and must stop when asked.
 */
#include "interoppeer.h"
#include "testpaths.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

// Each row joins one client to one server across a transport, with at most
// one of the two being an independent SDK peer or the bridge in between, and
// checks the whole conversation: initialize, tools/list, tools/call echo, and
// tools/call notify with its server notifications.
class TestInteropMatrix : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // This has to run before matrix_data(), which puts the node path into its rows. A skip in
    // initTestCase() skips the tests that follow as well.
    void initTestCase();
    void matrix_data();
    void matrix();

private:
    QString node;
};

namespace {

// One number for both ends: it is the count asked of the notify tool, the count given to the
// clients on their command line, and the count expected in the transcript.
constexpr int notifications = 2;
// The limit applies to each wait on its own: the server's URL, the client's run and the server's
// end.
constexpr int processTimeoutMs = 45000;

enum class ClientKind { Sdk, Pelva };

QString pelva(const char *name)
{
    return TestPaths::program(QString::fromLatin1(name));
}

// The order of the two calls matters: readPelvaTranscript() takes the first tools/call result with
// text as the echo. The text goes through QJsonDocument, so quotes in it would be escaped
// properly.
QStringList pelvaClientArgs(const QString &text)
{
    return {QStringLiteral("--json"),
            QStringLiteral("--timeout"), QStringLiteral("20"),
            QStringLiteral("--call"), QStringLiteral("echo"),
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("text"), text}}).toJson(QJsonDocument::Compact)),
            QStringLiteral("--call"), QStringLiteral("notify"), QStringLiteral("{\"count\":%1}").arg(notifications),
            QStringLiteral("--notifications"), QString::number(notifications)};
}

// What a run of pelva-client --json saw: the "< " lines are the received messages.
struct Transcript {
    QString serverName;
    QStringList tools;
    QString echo;
    int notifications = 0;
};

Transcript readPelvaTranscript(const QByteArray &output)
{
    Transcript transcript;
    // The "> " lines name the method of each id; which ids the client uses
    // depends on the revision it settled on.
    QHash<int, QString> methods;
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray &line : lines) {
        // The two characters cut off are the direction mark. A line that is not JSON after that
        // gives an empty object, which adds nothing to the transcript.
        const QJsonObject message = QJsonDocument::fromJson(line.mid(2)).object();
        if (line.startsWith("> ")) {
            // Both members are needed to tell a request. A notification has no id, and an answer
            // by the client to a server request has no method.
            if (message.contains(QLatin1String("id")) && message.contains(QLatin1String("method")))
                methods.insert(message.value(QLatin1String("id")).toInt(), message.value(QLatin1String("method")).toString());
            continue;
        }
        if (!line.startsWith("< "))
            continue;
        const QJsonObject result = message.value(QLatin1String("result")).toObject();
        // This is counted before the filter below, which drops messages that carry a method.
        if (message.value(QLatin1String("method")).toString() == QLatin1String("notifications/message"))
            ++transcript.notifications;
        // What remains are successful results. An error answer is passed over too, so its field
        // stays empty and the comparison in matrix() fails.
        if (message.contains(QLatin1String("method")) || !message.contains(QLatin1String("result")))
            continue;
        // An answer does not name its method, so it is found through the id of the request. An
        // unknown id gives an empty string and matches no branch.
        const QString method = methods.value(message.value(QLatin1String("id")).toInt());
        if (method == QLatin1String("initialize")) {
            transcript.serverName = result.value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString();
        } else if (method == QLatin1String("server/discover")) {
            // A server/discover result carries the server's name under a key of "_meta", where
            // initialize has it in "serverInfo". Either way it ends up in the same field.
            transcript.serverName = result.value(QLatin1String("_meta")).toObject().value(QLatin1String("io.modelcontextprotocol/serverInfo"))
                                        .toObject().value(QLatin1String("name")).toString();
        } else if (method == QLatin1String("tools/list")) {
            // Names are appended in the order received, and the order counts in the final
            // comparison.
            const QJsonArray tools = result.value(QLatin1String("tools")).toArray();
            for (const QJsonValue &tool : tools)
                transcript.tools.append(tool.toObject().value(QLatin1String("name")).toString());
        } else if (method == QLatin1String("tools/call") && transcript.echo.isEmpty()) {
            // The first call is echo.
            transcript.echo = result.value(QLatin1String("content")).toArray().at(0).toObject().value(QLatin1String("text")).toString();
        }
    }
    return transcript;
}

// The SDK client prints one JSON summary line.
Transcript readSdkTranscript(const QByteArray &output)
{
    // The summary is the last line, so earlier output does no harm. Without trimmed() the final
    // line break would leave an empty last piece. If there is no summary, the transcript stays
    // empty and the checks fail.
    const QJsonObject summary = QJsonDocument::fromJson(output.trimmed().split('\n').constLast()).object();
    Transcript transcript;
    transcript.serverName = summary.value(QLatin1String("server")).toString();
    const QJsonArray tools = summary.value(QLatin1String("tools")).toArray();
    for (const QJsonValue &tool : tools)
        transcript.tools.append(tool.toString());
    transcript.echo = summary.value(QLatin1String("echo")).toString();
    transcript.notifications = summary.value(QLatin1String("notifications")).toInt();
    return transcript;
}

// The placeholder may stand inside a longer argument, as in the bridge command of the last row, so
// the text is replaced within each one. The list is passed by value, and the row's own copy stays
// as it was.
QStringList withUrl(QStringList argv, const QString &url)
{
    for (QString &arg : argv)
        arg.replace(QLatin1String("{url}"), url);
    return argv;
}

}

void TestInteropMatrix::initTestCase()
{
    node = InteropPeer::node();
    // A null reason means that the SDK peers can be run.
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
}

void TestInteropMatrix::matrix_data()
{
    QTest::addColumn<QStringList>("server"); // started first when not empty; tells the URL it serves
    QTest::addColumn<QStringList>("client"); // "{url}" stands for the server's URL
    QTest::addColumn<int>("clientKind");
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QString>("text");

    const QString sdkClient = InteropPeer::script(QStringLiteral("matrix-sdk-client.mjs"));
    const QString sdkServer = InteropPeer::script(QStringLiteral("matrix-sdk-server.mjs"));
    const QString echoServer = pelva("pelva-echo-server");
    const QString client = pelva("pelva-client");
    const QString bridge = pelva("pelva-bridge");
    // Port 0 lets the system pick a free port, so the address is known only once the server has
    // announced it.
    const QString anyPort = QStringLiteral("http://127.0.0.1:0/mcp");
    // This is one argument holding a whole command line, so the two paths are quoted in case they
    // contain spaces. Passing both to one arg() call fills them in a single pass, and a "%1"
    // inside a path would not be replaced again.
    const QString sdkStdioCommand = QStringLiteral("\"%1\" \"%2\" --stdio").arg(node, sdkServer);
    const auto sdkClientArgs = [&](const QString &text) {
        return QStringList{node, sdkClient, QStringLiteral("--count"), QString::number(notifications), QStringLiteral("--text"), text};
    };
    const int sdk = int(ClientKind::Sdk);
    const int pelvaKind = int(ClientKind::Pelva);
    const QString echoName = QStringLiteral("pelva-echo-server");
    const QString sdkName = QStringLiteral("matrix-sdk-server");

    // The SDK client against pelva's servers.
    QString text = QStringLiteral("sdk client, pelva server, http");
    QTest::newRow("sdk-client > pelva-echo-server (http)")
        << QStringList{echoServer, QStringLiteral("--http"), anyPort}
        << sdkClientArgs(text) + QStringList{QStringLiteral("--http"), QStringLiteral("{url}")} << sdk << echoName << text;
    // The text changes with the row, so a matching echo shows that the answer belongs to this
    // conversation.
    text = QStringLiteral("sdk client, pelva server, stdio");
    // With an empty server list the client gets the server's command line after --stdio and starts
    // it as its own child.
    QTest::newRow("sdk-client > pelva-echo-server (stdio)")
        << QStringList()
        << sdkClientArgs(text) + QStringList{QStringLiteral("--stdio"), echoServer, QStringLiteral("--stdio")} << sdk << echoName << text;

    // pelva's clients against the SDK servers.
    text = QStringLiteral("pelva client, sdk server, http event-stream answers");
    QTest::newRow("pelva-client > sdk-server (http, event-stream answers)")
        << QStringList{node, sdkServer, QStringLiteral("--http")}
        << QStringList{client, QStringLiteral("--http"), QStringLiteral("{url}")} + pelvaClientArgs(text) << pelvaKind << sdkName << text;
    text = QStringLiteral("pelva client, sdk server, http json answers");
    QTest::newRow("pelva-client > sdk-server (http, json answers)")
        << QStringList{node, sdkServer, QStringLiteral("--http"), QStringLiteral("--json")}
        << QStringList{client, QStringLiteral("--http"), QStringLiteral("{url}")} + pelvaClientArgs(text) << pelvaKind << sdkName << text;
    text = QStringLiteral("pelva client, sdk server, legacy sse");
    QTest::newRow("pelva-client > sdk-server (legacy sse)")
        << QStringList{node, sdkServer, QStringLiteral("--sse")}
        << QStringList{client, QStringLiteral("--sse"), QStringLiteral("{url}")} + pelvaClientArgs(text) << pelvaKind << sdkName << text;
    text = QStringLiteral("pelva client, sdk server, stdio");
    QTest::newRow("pelva-client > sdk-server (stdio)")
        << QStringList()
        << QStringList{client, QStringLiteral("--stdio"), sdkStdioCommand} + pelvaClientArgs(text) << pelvaKind << sdkName << text;

    // The bridge between two SDK peers, both ways.
    text = QStringLiteral("sdk client on stdio, bridge, sdk server on http");
    // The client starts the bridge, and the bridge connects to the server started beforehand. The
    // expected name is still that of the SDK server, so the bridge must pass on the server's own
    // identity.
    QTest::newRow("sdk-client (stdio) > bridge > sdk-server (http)")
        << QStringList{node, sdkServer, QStringLiteral("--http")}
        << sdkClientArgs(text) + QStringList{QStringLiteral("--stdio"), bridge, QStringLiteral("--serve"), QStringLiteral("stdio"), QStringLiteral("--connect"), QStringLiteral("{url}")}
        << sdk << sdkName << text;
    text = QStringLiteral("sdk client on http, bridge, sdk server on stdio");
    // Here the bridge is the process started first and announces the URL, while the SDK server is
    // its child. It therefore falls under the clean-exit check at the end of matrix().
    QTest::newRow("sdk-client (http) > bridge > sdk-server (stdio)")
        << QStringList{bridge, QStringLiteral("--serve"), anyPort, QStringLiteral("--connect-command"), sdkStdioCommand}
        << sdkClientArgs(text) + QStringList{QStringLiteral("--http"), QStringLiteral("{url}")} << sdk << sdkName << text;
    text = QStringLiteral("sdk client on stdio, bridge, sdk server on legacy sse");
    QTest::newRow("sdk-client (stdio) > bridge > sdk-server (legacy sse)")
        << QStringList{node, sdkServer, QStringLiteral("--sse")}
        << sdkClientArgs(text) + QStringList{QStringLiteral("--stdio"), bridge, QStringLiteral("--serve"), QStringLiteral("stdio"), QStringLiteral("--connect-sse"), QStringLiteral("{url}")}
        << sdk << sdkName << text;

    // pelva on both ends, as the demo runs them.
    text = QStringLiteral("pelva both ends, http");
    QTest::newRow("pelva-client > pelva-echo-server (http)")
        << QStringList{echoServer, QStringLiteral("--http"), anyPort}
        << QStringList{client, QStringLiteral("--http"), QStringLiteral("{url}")} + pelvaClientArgs(text) << pelvaKind << echoName << text;
    text = QStringLiteral("pelva both ends, stdio");
    // The command for --stdio is again a single argument, with the program's path in quotes.
    QTest::newRow("pelva-client > pelva-echo-server (stdio)")
        << QStringList()
        << QStringList{client, QStringLiteral("--stdio"), QStringLiteral("\"%1\" --stdio").arg(echoServer)} + pelvaClientArgs(text)
        << pelvaKind << echoName << text;
    text = QStringLiteral("pelva client on stdio, bridge, pelva server on http");
    QTest::newRow("pelva-client (stdio) > bridge > pelva-echo-server (http)")
        << QStringList{echoServer, QStringLiteral("--http"), anyPort}
        << QStringList{client, QStringLiteral("--stdio"), QStringLiteral("\"%1\" --serve stdio --connect {url}").arg(bridge)} + pelvaClientArgs(text)
        << pelvaKind << echoName << text;
}

void TestInteropMatrix::matrix()
{
    QFETCH(QStringList, server);
    QFETCH(QStringList, client);
    QFETCH(int, clientKind);
    QFETCH(QString, serverName);
    QFETCH(QString, text);

    InteropPeer serverPeer;
    QProcess &serverProcess = serverPeer.process();
    QString url;
    if (!server.isEmpty()) {
        QVERIFY2(serverPeer.start(server.first(), server.mid(1)), qPrintable(serverPeer.errorString()));
        // A node peer prints its URL first; pelva's programs announce it on standard error.
        url = server.first() == node ? QString::fromUtf8(serverPeer.readFirstLine(processTimeoutMs))
                                     : serverPeer.waitForListening(processTimeoutMs).toString();
        // An empty result, as after a wait that ran out, fails here, before a client is started
        // with a useless address.
        QVERIFY2(url.startsWith(QLatin1String("http://127.0.0.1:")), qPrintable(url));
    }

    // The client ends by itself; its diagnostics land in the test log.
    QProcess clientProcess;
    const QStringList clientArgv = withUrl(client, url);
    // Standard output must stay separate, since it is what the transcript is read from.
    clientProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clientProcess.start(clientArgv.first(), clientArgv.mid(1));
    QVERIFY2(clientProcess.waitForStarted(), qPrintable(clientProcess.errorString()));
    // The macro keeps the event loop turning while it waits, so QProcess goes on reading the
    // client's output. A client that filled the pipe would otherwise block and never end.
    QTRY_COMPARE_WITH_TIMEOUT(clientProcess.state(), QProcess::NotRunning, processTimeoutMs);
    const QByteArray output = clientProcess.readAllStandardOutput();
    // The exit code means something only after a normal exit, so both are checked. The message is
    // the client's output, which shows how far the conversation got.
    QVERIFY2(clientProcess.exitStatus() == QProcess::NormalExit && clientProcess.exitCode() == 0, output.constData());

    const Transcript transcript = ClientKind(clientKind) == ClientKind::Sdk ? readSdkTranscript(output) : readPelvaTranscript(output);
    QCOMPARE(transcript.serverName, serverName);
    // pelva's echo server also offers "slow", a tool that reports progress.
    QStringList tools{QStringLiteral("echo"), QStringLiteral("notify")};
    if (serverName != QLatin1String("matrix-sdk-server"))
        tools << QStringLiteral("slow");
    // Lists compare element by element, so the servers must offer the tools in this order, without
    // extras.
    QCOMPARE(transcript.tools, tools);
    QCOMPARE(transcript.echo, text);
    QCOMPARE(transcript.notifications, notifications);

    if (!server.isEmpty()) {
        // The server must outlast its client: one that fell over during the conversation would be
        // caught here, even if the answers were right.
        QCOMPARE(serverProcess.state(), QProcess::Running);
        // On Unix this sends SIGTERM, a request the program can act on, unlike kill().
        serverProcess.terminate();
        QTRY_COMPARE_WITH_TIMEOUT(serverProcess.state(), QProcess::NotRunning, processTimeoutMs);
        // pelva's programs end cleanly on SIGTERM (the node peers just die).
        if (server.first() != node) {
            QCOMPARE(serverProcess.exitStatus(), QProcess::NormalExit);
            QCOMPARE(serverProcess.exitCode(), 0);
        }
    }
}

// QProcess and the waiting macros need an event loop, so this test runs with a QCoreApplication,
// though without a GUI.
QTEST_GUILESS_MAIN(TestInteropMatrix)
#include "tst_interopmatrix.moc"
