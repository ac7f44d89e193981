/*
 * Runs an echo server as a child process and drives three clients against it: two scripted SDK
 * clients, which first only open their sessions, and then pelva-client, which starts and finishes
 * a full conversation beside them. Each client sends its own text, so an echo or notification
 * delivered to the wrong session shows up as foreign text. The exit codes and the summaries of the
 * clients are checked first. Then the server is stopped and its collected log is searched, to
 * match the sessions started with the sessions terminated.
 */
#include "interoppeer.h"
#include "testpaths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <array>

// Two SDK clients hold their sessions open on one pelva-echo-server while
// pelva-client runs a whole conversation of its own; then the SDK clients go
// on at the same time. Each must see only its own answers and notifications,
// and each ends its session with DELETE.
class TestMultiSessionInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void clientsAtOnce();
};

namespace {

// The same count goes to both kinds of client and is what each of them must report back, so a lost
// or a foreign notification changes the number.
constexpr int notifications = 3;
constexpr int processTimeoutMs = 45000;

QString pelva(const char *name)
{
    return TestPaths::program(QString::fromLatin1(name));
}

}

void TestMultiSessionInterop::initTestCase()
{
    // A non-null reason means that the peer cannot run here. Skipping in initTestCase skips the
    // whole test instead of failing it.
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
}

void TestMultiSessionInterop::clientsAtOnce()
{
    // The server's log names every session that starts and every DELETE.
    QProcess server;
    // The QVERIFY and QCOMPARE macros return from the function on failure, so the guard is what
    // ends the server on those paths. It is declared after the process and therefore runs before
    // the QProcess is destroyed.
    const auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The URL is
    // therefore known only from the server's own announcement.
    server.start(pelva("pelva-echo-server"), {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--verbose")});
    QVERIFY2(server.waitForStarted(), qPrintable(server.errorString()));
    // It announces the URL it serves (the port it was given) on standard error.
    QByteArray serverLog;
    const QRegularExpression listening(QStringLiteral("^pelva-echo-server: listening on (\\S+)$"), QRegularExpression::MultilineOption);
    QString url;
    // The output is gathered across reads, because one read may end in the middle of the line. The
    // wait also ends when the server stops running, so a failed start is reported at once and not
    // after 45 seconds.
    QVERIFY(QTest::qWaitFor([&] {
        serverLog += server.readAllStandardError();
        url = listening.match(QString::fromUtf8(serverLog)).captured(1);
        return !url.isEmpty() || server.state() != QProcess::Running;
    }, processTimeoutMs));
    QVERIFY2(url.startsWith(QLatin1String("http://127.0.0.1:")), serverLog.constData());

    const std::array<QString, 2> sdkTexts{QStringLiteral("first-sdk"), QStringLiteral("second-sdk")};
    std::array<InteropPeer, 2> sdkClients;
    QSet<QByteArray> sdkSessions;
    for (size_t i = 0; i < sdkClients.size(); ++i) {
        QVERIFY(sdkClients[i].startScript(QStringLiteral("multi-session-sdk-client.mjs"),
                                          {QStringLiteral("--http"), url, QStringLiteral("--text"), sdkTexts[i],
                                           QStringLiteral("--count"), QString::number(notifications)}));
        // The line reads "ready " followed by the session id, and mid(6) drops those six
        // characters. Reading it here also makes sure that this session is open before the next
        // client starts.
        const QByteArray ready = sdkClients[i].readFirstLine();
        QVERIFY2(ready.startsWith("ready "), ready.constData());
        sdkSessions.insert(ready.mid(6));
    }
    // Two sessions side by side: the second initialize did not end the first.
    QCOMPARE(sdkSessions.size(), 2);

    // pelva-client runs its whole conversation while both are open.
    QProcess client;
    // Standard error goes straight to the test's own output. Standard output stays separate, since
    // it is parsed below.
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString pelvaText = QStringLiteral("pelva");
    client.start(pelva("pelva-client"),
                 {QStringLiteral("--http"), url, QStringLiteral("--json"), QStringLiteral("--timeout"), QStringLiteral("20"),
                  // Sessions are what this test is about: the older revisions.
                  QStringLiteral("--protocol"), QStringLiteral("2025"),
                  QStringLiteral("--call"), QStringLiteral("echo"), QStringLiteral("{\"text\":\"%1\"}").arg(pelvaText),
                  QStringLiteral("--call"), QStringLiteral("notify"), QStringLiteral("{\"count\":%1,\"text\":\"%2\"}").arg(notifications).arg(pelvaText),
                  QStringLiteral("--notifications"), QString::number(notifications)});
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));

    // The SDK clients go on at the same time.
    for (InteropPeer &sdkClient : sdkClients)
        sdkClient.process().write("go\n");

    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, processTimeoutMs);
    const QByteArray clientOutput = client.readAllStandardOutput();
    QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0, clientOutput.constData());
    int pelvaNotifications = 0;
    QString pelvaEcho;
    const QList<QByteArray> lines = clientOutput.split('\n');
    for (const QByteArray &line : lines) {
        // Lines that start with "< " hold the messages the client received. Other output is passed
        // over, and the JSON begins after those two characters.
        if (!line.startsWith("< "))
            continue;
        const QJsonObject message = QJsonDocument::fromJson(line.mid(2)).object();
        if (message.value(QLatin1String("method")).toString() == QLatin1String("notifications/message")) {
            const QString data = message.value(QLatin1String("params")).toObject().value(QLatin1String("data")).toString();
            // The text must be followed by a space, so a notification made for one of the SDK
            // clients fails here and is not counted.
            QVERIFY2(data.startsWith(pelvaText + QLatin1Char(' ')), qPrintable(data));
            ++pelvaNotifications;
        }
        // initialize is 1, tools/list 2, echo 3.
        if (message.value(QLatin1String("id")).toInt() == 3)
            pelvaEcho = message.value(QLatin1String("result")).toObject().value(QLatin1String("content")).toArray().at(0).toObject().value(QLatin1String("text")).toString();
    }
    QCOMPARE(pelvaEcho, pelvaText);
    QCOMPARE(pelvaNotifications, notifications);

    for (size_t i = 0; i < sdkClients.size(); ++i) {
        QProcess &process = sdkClients[i].process();
        QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, processTimeoutMs);
        // output() holds what the peer has already read, and the rest is still in the process.
        // Only the two together give the whole output.
        const QByteArray output = sdkClients[i].output() + process.readAllStandardOutput();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output.constData());
        // The summary is the last line. Without trimmed() the final newline would make the last
        // piece of the split empty.
        const QJsonObject summary = QJsonDocument::fromJson(output.trimmed().split('\n').last()).object();
        QVERIFY2(sdkSessions.contains(summary.value(QLatin1String("sessionId")).toString().toUtf8()), output.constData());
        QCOMPARE(summary.value(QLatin1String("tools")).toArray(),
                 QJsonArray({QStringLiteral("echo"), QStringLiteral("notify"), QStringLiteral("slow")}));
        QCOMPARE(summary.value(QLatin1String("echo")).toString(), sdkTexts[i]);
        QCOMPARE(summary.value(QLatin1String("notifyError")).toBool(), false);
        QCOMPARE(summary.value(QLatin1String("notifications")).toInt(), notifications);
        QCOMPARE(summary.value(QLatin1String("foreign")).toArray(), QJsonArray());
        QCOMPARE(summary.value(QLatin1String("terminated")).toBool(), true);
    }

    // Three sessions were opened, and each was ended by its client's DELETE.
    server.terminate();
    QTRY_COMPARE_WITH_TIMEOUT(server.state(), QProcess::NotRunning, processTimeoutMs);
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    // What was read while waiting for the URL is no longer in the process, so it is put in front
    // of the remainder.
    const QString log = QString::fromUtf8(serverLog + server.readAllStandardError());
    const QRegularExpression started(QStringLiteral("Session started: \"([0-9a-f-]+)\""));
    const QRegularExpression terminated(QStringLiteral("Client terminated session: \"([0-9a-f-]+)\""));
    QSet<QString> startedIds;
    QSet<QString> terminatedIds;
    for (auto it = started.globalMatch(log); it.hasNext();)
        startedIds.insert(it.next().captured(1));
    for (auto it = terminated.globalMatch(log); it.hasNext();)
        terminatedIds.insert(it.next().captured(1));
    // Three are the two SDK sessions and the one of pelva-client. Comparing the sets below then
    // shows that no session was left open and no unknown one was ended.
    QCOMPARE(startedIds.size(), 3);
    QCOMPARE(terminatedIds, startedIds);
    for (const QByteArray &id : std::as_const(sdkSessions))
        QVERIFY(terminatedIds.contains(QString::fromUtf8(id)));
}

QTEST_GUILESS_MAIN(TestMultiSessionInterop)
#include "tst_multisession_interop.moc"
