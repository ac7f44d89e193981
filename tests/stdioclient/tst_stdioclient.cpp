#include "mcpclientstdio.h"
#include "mcpclientstdioplugininterface.h"
#include "testpaths.h"

#include "mcpprotocolsettings.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <functional>

#include <cerrno>
#include <csignal>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

constexpr int waitTimeout = 20000;
const char tooBig[] = "Message received from server is too big.";
// What a request sent while no child runs gets: an error and its synthetic answer.
const QStringList notReadyFor1{QStringLiteral("error: Server is not ready."),
                               QStringLiteral(R"(received: {"error":{"code":-32000,"message":"Server is not ready."},"id":1,"jsonrpc":"2.0"})")};

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// Quotes a script as one argument for the argument string; a single quote
// inside becomes '\''.
QString quoted(const QString &script)
{
    QString text = script;
    text.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

McpProtocolSettings shell(const char *script)
{
    McpProtocolSettings settings;
    settings.setCommand(QStringLiteral("/bin/sh"));
    settings.setArguments(QStringLiteral("-c ") + quoted(QString::fromUtf8(script)));
    return settings;
}

// Every signal of a transport or interface, in order, as one line each;
// large messages are summarised, every message is also kept whole.
class Recorder : public QObject
{
public:
    template<typename Source>
    explicit Recorder(Source *source)
    {
        connect(source, &Source::started, this, [this] { record(QStringLiteral("started")); });
        connect(source, &Source::finished, this, [this] { record(QStringLiteral("finished")); });
        connect(source, &Source::error, this, [this](const QString &text) { record(QStringLiteral("error: ") + text); });
        connect(source, &Source::received, this, [this](const QJsonObject &message) {
            messages.append(message);
            const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
            wire.append(text);
            record(QStringLiteral("received: ") + (text.size() > 200 ? QStringLiteral("<large>") : QString::fromUtf8(text)));
        });
    }

    int count(const QString &event) const { return events.count(event); }
    int receivedCount() const { return messages.size(); }

    // Runs the event loop until done() holds after some signal. QTRY_* sleeps
    // between event passes, one pipe read each, which is far too slow for a
    // child that writes 64 MiB.
    bool waitFor(const std::function<bool()> &done)
    {
        if (done())
            return true;
        QEventLoop loop;
        QTimer::singleShot(waitTimeout, &loop, &QEventLoop::quit);
        changed = [&] {
            if (done())
                loop.quit();
        };
        loop.exec();
        changed = nullptr;
        return done();
    }

    QStringList events;
    QList<QJsonObject> messages;
    // Each message as compact JSON.
    QList<QByteArray> wire;

private:
    void record(const QString &event)
    {
        events.append(event);
        if (changed)
            changed();
    }

    std::function<void()> changed;
};

// A client whose child is the stdio server test host, its signals recorded.
struct TestHostClient
{
    TestHostClient()
    {
        McpProtocolSettings settings;
        settings.setCommand(program());
        client.setProtocolSettings(settings);
    }

    static QString program() { return TestPaths::program(QStringLiteral("pelva-test-stdio-host")); }

    McpClientStdioPluginInterface client;
    Recorder recorder{&client};
};

bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

// A process that ended but was not reaped yet (an orphan waits for whatever
// adopts it) counts as gone.
bool processAlive(qint64 pid)
{
    if (!processExists(pid))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype state = text.lastIndexOf(')') + 2;
    return state >= 2 && state < text.size() && text.at(state) != 'Z';
}

}

class tst_StdioClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void roundTrip();
    void hostStopsItself();
    void output_data();
    void output();
    void lineSplitOverReads();
    void stopInsideReceived();
    void longLines_data();
    void longLines();
    void argumentsReachChildVerbatim();
    void environment();
    void stop_data();
    void stop();
    void missingProgram();
    void emptyCommand();
    void unbalancedQuotes();
    void sendBeforeStart();
    void sendWhileStarting();
    void destroyWhileRunning();
    void outstandingRequest_data();
    void outstandingRequest();
    void nothingOfTheChildOutlivesIt_data();
    void nothingOfTheChildOutlivesIt();
};

void tst_StdioClient::init()
{
    // Warnings a test does not announce with ignoreMessage() are faults.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

// Requests, notifications and responses through both libraries over real
// pipes: the child is the stdio server test host.
void tst_StdioClient::roundTrip()
{
    if (!QFileInfo(TestHostClient::program()).isExecutable())
        QSKIP("pelva-test-stdio-host is not built");
    TestHostClient host;

    host.client.start();
    QTRY_COMPARE_WITH_TIMEOUT(host.recorder.events, QStringList{QStringLiteral("started")}, waitTimeout);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Client already started: \".*pelva-test-stdio-host\"$")));
    host.client.start();
    QCOMPARE(host.recorder.events.size(), 1);

    host.client.send(json(R"({"id":1,"jsonrpc":"2.0","method":"echo","params":{"text":"héllo\nworld"}})"));
    host.client.send(json(R"({"id":"two","jsonrpc":"2.0","method":"tools/list"})"));
    host.client.send(json(R"({"jsonrpc":"2.0","method":"host/notify","params":{"count":3}})"));
    host.client.send(json(R"({"id":3,"jsonrpc":"2.0","result":{}})")); // a response: the host ignores it
    host.client.send(json(R"({"id":4,"jsonrpc":"2.0","method":"echo"})"));
    QTRY_COMPARE_WITH_TIMEOUT(host.recorder.receivedCount(), 6, waitTimeout);

    const QStringList expected = {
        QStringLiteral("started"),
        QStringLiteral(R"(received: {"id":1,"jsonrpc":"2.0","result":{"text":"héllo\nworld"}})"),
        QStringLiteral(R"(received: {"error":{"code":-32601,"message":"Method not found"},"id":"two","jsonrpc":"2.0"})"),
        QStringLiteral(R"(received: {"jsonrpc":"2.0","method":"host/notified","params":{"index":1}})"),
        QStringLiteral(R"(received: {"jsonrpc":"2.0","method":"host/notified","params":{"index":2}})"),
        QStringLiteral(R"(received: {"jsonrpc":"2.0","method":"host/notified","params":{"index":3}})"),
        QStringLiteral(R"(received: {"id":4,"jsonrpc":"2.0","result":{}})"),
    };
    QCOMPARE(host.recorder.events, expected);

    // The host ends on end of input, before the stop sequence escalates.
    host.client.stop();
    const QProcess *process = host.client.findChild<QProcess *>();
    QVERIFY(process);
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.recorder.events.mid(expected.size()), QStringList{QStringLiteral("finished")});

    host.client.stop();
    QCOMPARE(host.recorder.count(QStringLiteral("finished")), 1);
}

// A server that stops on its own ends the client with one finished().
void tst_StdioClient::hostStopsItself()
{
    if (!QFileInfo(TestHostClient::program()).isExecutable())
        QSKIP("pelva-test-stdio-host is not built");
    TestHostClient host;

    host.client.start();
    host.client.send(json(R"({"id":1,"jsonrpc":"2.0","method":"echo"})"));
    host.client.send(json(R"({"jsonrpc":"2.0","method":"host/stop"})"));
    QTRY_COMPARE_WITH_TIMEOUT(host.recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    QCOMPARE(host.recorder.events,
             QStringList({QStringLiteral("started"), QStringLiteral(R"(received: {"id":1,"jsonrpc":"2.0","result":{}})"),
                          QStringLiteral("finished")}));
}

// Children that write something and exit: everything they cause, in order.
void tst_StdioClient::output_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("invalidLines");

    const QString started = QStringLiteral("started");
    const QString finished = QStringLiteral("finished");
    const QString a = QStringLiteral(R"(received: {"a":1})");
    const QString b = QStringLiteral(R"(received: {"b":2})");

    QTest::newRow("exits at once") << QByteArray("exit 0") << QStringList{started, finished} << 0;
    QTest::newRow("exit code is not an error") << QByteArray("exit 3") << QStringList{started, finished} << 0;
    QTest::newRow("two messages in one write") << QByteArray(R"(printf '{"a":1}\n{"b":2}\n')")
                                               << QStringList{started, a, b, finished} << 0;
    QTest::newRow("CRLF, blank lines and surrounding white space")
        << QByteArray(R"(printf '\r\n  {"a":1}  \r\n\n\t{"b":2}\r\n \n')") << QStringList{started, a, b, finished} << 0;
    QTest::newRow("array line is no batch") << QByteArray(R"(printf '[{"a":1}]\n{"b":2}\n')")
                                            << QStringList{started, b, finished} << 1;
    QTest::newRow("invalid lines") << QByteArray(R"(printf 'hello\n{"a":1}\n{"b":\n42\n"text"\n{"b":2}\n')")
                                   << QStringList{started, a, b, finished} << 4;
    QTest::newRow("unterminated last line") << QByteArray(R"(printf '{"a":1}\n{"b":2}')")
                                            << QStringList{started, a, finished} << 0;
    QTest::newRow("standard error is only logged")
        << QByteArray(R"(printf '{"x":0}\n' >&2; printf '{"a":1}\n'; printf 'error: {"y":0}\n' >&2)")
        << QStringList{started, a, finished} << 0;
    QTest::newRow("crash") << QByteArray(R"(printf '{"a":1}\n'; kill -9 $$)")
                           << QStringList{started, a, QStringLiteral("error: The server command '/bin/sh' crashed."), finished} << 0;
}

void tst_StdioClient::output()
{
    QFETCH(QByteArray, script);
    QFETCH(QStringList, events);
    QFETCH(int, invalidLines);

    for (int i = 0; i < invalidLines; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid json received: ")));
    if (events.contains(QStringLiteral("error: The server command '/bin/sh' crashed.")))
        QTest::ignoreMessage(QtWarningMsg, "\"Process crashed\"");

    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell(script.constData()));
    Recorder recorder(&client);

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    QCOMPARE(recorder.events, events);
}

// A message cut anywhere is delivered once its newline arrives. The child
// waits for a message from the test between its writes, so each piece comes
// in a read of its own.
void tst_StdioClient::lineSplitOverReads()
{
    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell(R"(printf '{"step":1}\n{"a":'; read -r go; printf '1'; read -r go; printf '}\n{"b"'; )"
                                     R"(read -r go; printf ':2}\n{"c":3}\n'; read -r go)"));
    Recorder recorder(&client);
    const QJsonObject go = json(R"({"method":"go"})");

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 1, waitTimeout);
    client.send(go);
    client.send(go);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 2, waitTimeout);
    QCOMPARE(recorder.messages.last(), json(R"({"a":1})"));
    client.send(go);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 4, waitTimeout);
    QCOMPARE(recorder.messages.mid(2), QList<QJsonObject>({json(R"({"b":2})"), json(R"({"c":3})")}));

    client.send(go);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    QCOMPARE(recorder.events.size(), 6);
}

// stop() from a received() handler: the wait for the child reads its last
// output while later lines of the same read are still undelivered. Every
// message arrives once and in order, and finished() comes last.
void tst_StdioClient::stopInsideReceived()
{
    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell(R"(printf '{"n":1}\n{"n":2}\n'; read -r go; printf '{"n":3}\n')"));
    Recorder recorder(&client);
    connect(&client, &McpClientStdioPluginInterface::received, this, [&](const QJsonObject &message) {
        if (message.value(QStringLiteral("n")).toInt() == 1)
            client.stop();
    });

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 3, waitTimeout);
    QCOMPARE(recorder.events, QStringList({QStringLiteral("started"), QStringLiteral(R"(received: {"n":1})"),
                                           QStringLiteral(R"(received: {"n":2})"), QStringLiteral(R"(received: {"n":3})"),
                                           QStringLiteral("finished")}));
}

// The 64 MiB bound on a line, at the boundary: 64 MiB + 1 bytes without a
// newline are dropped together with the rest of their line, and the next
// line starts clean; a line of 64 MiB and its newline is a message.
void tst_StdioClient::longLines_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("64 MiB + 1 without newline")
        << QByteArray(R"(head -c 67108865 /dev/zero | tr '\0' x; read -r go; printf '{"hidden":1}\n{"after":1}\n'; read -r go)")
        << true;
    // {"d":"…"} with 67108856 characters of data is a line of 67108864 bytes.
    QTest::newRow("64 MiB line with its newline")
        << QByteArray(R"(printf '{"d":"'; head -c 67108856 /dev/zero | tr '\0' x; printf '"}\n'; read -r go; )"
                      R"(printf '{"after":1}\n'; read -r go)")
        << false;
}

void tst_StdioClient::longLines()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, dropped);

    if (dropped)
        QTest::ignoreMessage(QtWarningMsg, "Message too big, drop it");

    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell(script.constData()));
    Recorder recorder(&client);

    client.start();
    QVERIFY(recorder.waitFor([&] { return recorder.events.size() >= 2; }));
    if (dropped) {
        QCOMPARE(recorder.events.last(), QStringLiteral("error: ") + QLatin1String(tooBig));
    } else {
        QCOMPARE(recorder.events.last(), QStringLiteral("received: <large>"));
        const QByteArray expected = QByteArray(R"({"d":")") + QByteArray(67108856, 'x') + QByteArray(R"("})");
        QVERIFY(recorder.wire.first() == expected);
        recorder.messages.clear();
        recorder.wire.clear();
    }

    // Nothing of the long line is left in front of the next one.
    client.send(json(R"({"method":"go"})"));
    QVERIFY(recorder.waitFor([&] { return recorder.events.size() >= 3; }));
    QCOMPARE(recorder.events.last(), QStringLiteral(R"(received: {"after":1})"));

    client.stop();
    QCOMPARE(recorder.events.size(), 4);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
}

// The argument string is split into the child's argument list; nothing in it
// is expanded and no shell ever sees it.
void tst_StdioClient::argumentsReachChildVerbatim()
{
    McpClientStdioPluginInterface client;
    McpProtocolSettings settings;
    settings.setCommand(QStringLiteral("/bin/sh"));
    settings.setArguments(QStringLiteral(
        R"(-c 'printf "{\"n\":%d,\"a\":[\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"]}\n" "$#" "$1" "$2" "$3" "$4" "$5"' )"
        R"(sh "two words" '$HOME' "; echo injected" '*' ~)"));
    client.setProtocolSettings(settings);
    Recorder recorder(&client);

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    QCOMPARE(recorder.events,
             QStringList({QStringLiteral("started"),
                          QStringLiteral(R"(received: {"a":["two words","$HOME","; echo injected","*","~"],"n":5})"),
                          QStringLiteral("finished")}));
}

void tst_StdioClient::environment()
{
    qputenv("PELVA_TEST_OVERRIDDEN", "inherited");
    qputenv("PELVA_TEST_KEPT", "inherited");
    qunsetenv("PELVA_TEST_UNSET");
    qunsetenv("PELVA_TEST_NEW");

    McpClientStdioPluginInterface client;
    McpProtocolSettings settings = shell(R"(printf '{"overridden":"%s","kept":"%s","unset":"%s","new":"%s","path":%d}\n' )"
                                         R"("$PELVA_TEST_OVERRIDDEN" "$PELVA_TEST_KEPT" "${PELVA_TEST_UNSET-<unset>}" )"
                                         R"("$PELVA_TEST_NEW" "${PATH:+1}")");
    settings.setEnvironments({{QStringLiteral("PELVA_TEST_OVERRIDDEN"), QStringLiteral("from settings")},
                              {QStringLiteral("PELVA_TEST_KEPT"), QString()},
                              {QStringLiteral("PELVA_TEST_UNSET"), QString()},
                              {QStringLiteral("PELVA_TEST_NEW"), QStringLiteral("new value")}});
    client.setProtocolSettings(settings);
    Recorder recorder(&client);

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    qunsetenv("PELVA_TEST_OVERRIDDEN");
    qunsetenv("PELVA_TEST_KEPT");
    QCOMPARE(recorder.messages.size(), 1);
    QCOMPARE(recorder.messages.first(),
             json(R"({"overridden":"from settings","kept":"inherited","unset":"<unset>","new":"new value","path":1})"));
}

// stop() closes the child's input, then terminates, then kills it; each child
// says it is ready before the test stops it.
void tst_StdioClient::stop_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("atLeast");
    QTest::addColumn<int>("endedBy"); // the signal that ended the child; 0: it exited

    QTest::newRow("ends on end of input") << QByteArray(R"(printf '{"ready":1}\n'; exec cat >/dev/null)") << 0 << 0;
    QTest::newRow("ignores end of input") << QByteArray(R"(printf '{"ready":1}\n'; exec sleep 30)") << 500 << int(SIGTERM);
    QTest::newRow("ignores end of input and SIGTERM")
        << QByteArray(R"(trap '' TERM; printf '{"ready":1}\n'; exec sleep 30)") << 1500 << int(SIGKILL);
}

void tst_StdioClient::stop()
{
    QFETCH(QByteArray, script);
    QFETCH(int, atLeast);
    QFETCH(int, endedBy);

    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell(script.constData()));
    Recorder recorder(&client);

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 1, waitTimeout);

    QElapsedTimer timer;
    timer.start();
    client.stop();
    QCOMPARE_GE(timer.elapsed(), atLeast);
    // Each step of the sequence was taken only when the one before did not end the child.
    const QProcess *process = client.findChild<QProcess *>();
    QVERIFY(process);
    QCOMPARE(process->exitStatus(), endedBy ? QProcess::CrashExit : QProcess::NormalExit);
    if (endedBy)
        QCOMPARE(process->exitCode(), endedBy);
    // The child's end is reported before stop() returns, once and without an
    // error: a child ended by our own signal has not crashed.
    QCOMPARE(recorder.events,
             QStringList({QStringLiteral("started"), QStringLiteral(R"(received: {"ready":1})"), QStringLiteral("finished")}));

    client.stop();
    QCOMPARE(recorder.events.size(), 3);
}

void tst_StdioClient::missingProgram()
{
    const QString program = QStringLiteral("/nonexistent/pelva-no-such-program");

    // The text is the process's own error string, whatever the platform says;
    // the reference is set up as the client sets up its child.
    QProcess reference;
    reference.setProgram(program);
    reference.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    reference.start(QIODevice::ReadWrite);
    QVERIFY(!reference.waitForStarted(waitTimeout));
    const QString processError = reference.errorString();
    QVERIFY(!processError.isEmpty());

    McpClientStdioPluginInterface client;
    McpProtocolSettings settings;
    settings.setCommand(program);
    client.setProtocolSettings(settings);
    Recorder recorder(&client);

    QTest::ignoreMessage(QtWarningMsg, qPrintable(QLatin1Char('"') + processError + QLatin1Char('"')));
    client.start();
    // Sent while the child is starting: it gets one synthetic answer when the start fails.
    client.send(json(R"({"id":1,"method":"echo"})"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    // The library names the command and what to check, with the reason but
    // without the system call Qt names.
    const QString reason = processError.mid(processError.indexOf(QLatin1String(": ")) + 2);
    const QString text = QStringLiteral("Could not start the server command '%1': %2. Check that the program exists and may be executed.").arg(program, reason);
    QCOMPARE(recorder.events, QStringList({QStringLiteral("error: ") + text}) + notReadyFor1 + QStringList{QStringLiteral("finished")});

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to send message. Client is not running.")));
    client.send(json(R"({"id":1,"method":"echo"})"));
    QCOMPARE(recorder.events.mid(recorder.events.size() - 2), notReadyFor1);
}

void tst_StdioClient::emptyCommand()
{
    McpClientStdioPluginInterface client;
    McpProtocolSettings settings;
    settings.setArguments(QStringLiteral("-c 'exit 0'"));
    client.setProtocolSettings(settings);
    Recorder recorder(&client);

    QTest::ignoreMessage(QtWarningMsg, "Impossible to start client. Command is empty.");
    client.start();
    // Reported from the event loop, so a host that enters exec() after start() sees it, and ended.
    QCOMPARE(recorder.events, QStringList());
    QTRY_COMPARE(recorder.events, QStringList({QStringLiteral("error: Impossible to start client. Command is empty."), QStringLiteral("finished")}));

    // Nothing runs, so there is nothing to stop.
    client.stop();
    QCOMPARE(recorder.events.size(), 2);
}

void tst_StdioClient::unbalancedQuotes()
{
    McpClientStdioPluginInterface client;
    McpProtocolSettings settings = shell(R"(printf '{"a":1}\n')");
    const QString valid = settings.arguments();
    settings.setArguments(QStringLiteral("-c 'printf x"));
    client.setProtocolSettings(settings);
    Recorder recorder(&client);

    QTest::ignoreMessage(QtWarningMsg, "Impossible to start client. Invalid arguments: \"-c 'printf x\"");
    client.start();
    // Both signals once control is back in the event loop; no child was started.
    QCOMPARE(recorder.events, QStringList());
    QTRY_COMPARE(recorder.events, QStringList({QStringLiteral("error: Impossible to start client. Arguments are invalid."),
                                               QStringLiteral("finished")}));

    // The client is not stuck: fixed settings start normally.
    settings.setArguments(valid);
    client.setProtocolSettings(settings);
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 2, waitTimeout);
    QCOMPARE(recorder.events.mid(2), QStringList({QStringLiteral("started"), QStringLiteral(R"(received: {"a":1})"),
                                                  QStringLiteral("finished")}));
}

void tst_StdioClient::sendBeforeStart()
{
    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell("exec cat"));
    Recorder recorder(&client);

    QTest::ignoreMessage(QtWarningMsg, R"(Impossible to send message. Client is not running. QJsonObject({"id":1,"method":"echo"}))");
    client.send(json(R"({"id":1,"method":"echo"})"));
    QCOMPARE(recorder.events, notReadyFor1);
}

// Bytes sent while the child is still starting reach it once it runs.
void tst_StdioClient::sendWhileStarting()
{
    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell("exec cat"));
    Recorder recorder(&client);

    client.start();
    QVERIFY(recorder.events.isEmpty()); // started() has not come yet
    client.send(json(R"({"id":1,"method":"echo","params":{"text":"early"}})"));
    client.send(json(R"({"id":2,"method":"echo"})"));
    QVERIFY(recorder.events.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 2, waitTimeout);
    QCOMPARE(recorder.events, QStringList({QStringLiteral("started"),
                                           QStringLiteral(R"(received: {"id":1,"method":"echo","params":{"text":"early"}})"),
                                           QStringLiteral(R"(received: {"id":2,"method":"echo"})")}));
    client.stop();
    QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
}

// Destroying the transport ends its child and emits nothing; a child that
// ignores end of input needs the escalation.
void tst_StdioClient::destroyWhileRunning()
{
    McpClientStdioPluginInterface settingsSource;
    settingsSource.setProtocolSettings(shell(R"(printf '{"pid":%d}\n' $$; exec sleep 30)"));
    auto *transport = new McpClientStdio(&settingsSource, nullptr);
    Recorder recorder(transport);

    transport->connection();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 1, waitTimeout);
    const qint64 pid = recorder.messages.first().value(QStringLiteral("pid")).toInteger();
    QVERIFY(pid > 0);
    QVERIFY(transport->isRunning());
    QVERIFY(processExists(pid));

    const QStringList before = recorder.events;
    delete transport;
    QCOMPARE(recorder.events, before);
    QVERIFY(!processExists(pid));
}

// What ends a request the child has been sent, on every path: its answer,
// one synthetic error before finished(), or the host's own stop(), which
// ends it silently. The child reads the request before it acts.
void tst_StdioClient::outstandingRequest_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("hostAction");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("answers");
    QTest::addColumn<QStringList>("warnings");

    const QString started = QStringLiteral("started");
    const QString finished = QStringLiteral("finished");
    const QString answer = QStringLiteral(R"(received: {"id":1,"jsonrpc":"2.0","result":{}})");
    const QString lost = QStringLiteral("error: Connection lost before receiving answer.");
    const QString synthetic =
        QStringLiteral(R"(received: {"error":{"code":-32000,"message":"Connection lost before receiving answer."},"id":1,"jsonrpc":"2.0"})");

    QTest::newRow("answered, then the peer exits")
        << QByteArray(R"(read -r r; printf '{"id":1,"jsonrpc":"2.0","result":{}}\n')") << QString()
        << QStringList{started, answer, finished} << 1 << QStringList{};
    QTest::newRow("peer exits without answering")
        << QByteArray("read -r r; exit 0") << QString() << QStringList{started, lost, synthetic, finished} << 1
        << QStringList{};
    QTest::newRow("peer crashes")
        << QByteArray("read -r r; kill -9 $$") << QString()
        << QStringList{started, QStringLiteral("error: The server command '/bin/sh' crashed."), lost, synthetic, finished} << 1
        << QStringList{QStringLiteral("\"Process crashed\"")};
    QTest::newRow("answer cut off by the end of output")
        << QByteArray(R"(read -r r; printf '{"id":1,"jsonrpc":"2.0","res')") << QString()
        << QStringList{started, lost, synthetic, finished} << 1 << QStringList{};
    QTest::newRow("answer to another request only")
        << QByteArray(R"(read -r r; printf '{"id":2,"jsonrpc":"2.0","result":{}}\n')") << QString()
        << QStringList{started, QStringLiteral(R"(received: {"id":2,"jsonrpc":"2.0","result":{}})"), lost, synthetic, finished}
        << 1 << QStringList{};
    // The client accepts lines of up to 64 bytes here.
    QTest::newRow("answer hidden behind an oversized line")
        << QByteArray(R"(read -r r; printf '%0100d{"id":1,"jsonrpc":"2.0","result":{}}\n' 0)") << QString()
        << QStringList{started, QStringLiteral("error: ") + QLatin1String(tooBig), lost, synthetic, finished} << 1
        << QStringList{QStringLiteral("Message too big, drop it")};
    // The child answers only once the host, after the time-out, sends it a cue: that late answer is dropped.
    QTest::newRow("time-out, then a late answer")
        << QByteArray(R"(read -r r; read -r cue; printf '{"id":1,"jsonrpc":"2.0","result":{}}\n')") << QStringLiteral("timeout")
        << QStringList{started, QStringLiteral("error: The server did not answer in time."),
                       QStringLiteral(R"(received: {"error":{"code":-32000,"message":"The server did not answer in time."},"id":1,"jsonrpc":"2.0"})"),
                       finished}
        << 1 << QStringList{QStringLiteral("No answer in time. Request: QJsonValue(double, 1) time-out: 200")};
    QTest::newRow("stop() ends it silently")
        << QByteArray("read -r r; exec sleep 30") << QStringLiteral("stop") << QStringList{started, finished} << 0
        << QStringList{};
    // The second child exits at once: the first run's request is not its to fail.
    QTest::newRow("restart")
        << QByteArray("read -r r; exec sleep 30") << QStringLiteral("restart")
        << QStringList{started, finished, started, finished} << 0 << QStringList{};
}

void tst_StdioClient::outstandingRequest()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, hostAction);
    QFETCH(QStringList, events);
    QFETCH(int, answers);
    QFETCH(QStringList, warnings);

    for (const QString &warning : std::as_const(warnings))
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());

    McpClientStdioPluginInterface client;
    client.setProtocolSettings(shell(script.constData()));
    client.setMaximumMessageSize(64);
    if (hostAction == QLatin1String("timeout"))
        client.setRequestTimeout(200);
    Recorder recorder(&client);

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("started")), 1, waitTimeout);
    client.send(json(R"({"id":1,"jsonrpc":"2.0","method":"tools/call"})"));
    if (hostAction == QLatin1String("timeout")) {
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 3, waitTimeout);
        client.send(json(R"({"jsonrpc":"2.0","method":"notifications/cue"})"));
    } else if (!hostAction.isEmpty()) {
        // Once the child has the request: it is waiting for the answer.
        QTRY_VERIFY_WITH_TIMEOUT(client.findChild<QProcess *>()->bytesToWrite() == 0, waitTimeout);
        client.stop();
    }
    if (hostAction == QLatin1String("restart")) {
        client.setProtocolSettings(shell("exit 0"));
        client.start();
    }
    const int finishedCount = int(events.count(QStringLiteral("finished")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), finishedCount, waitTimeout);

    QCOMPARE(recorder.events, events);
    const auto forRequest = [](const QJsonObject &message) { return message.value(QStringLiteral("id")) == QJsonValue(1); };
    QCOMPARE(std::count_if(recorder.messages.cbegin(), recorder.messages.cend(), forRequest), answers);
}

void tst_StdioClient::nothingOfTheChildOutlivesIt_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("hostAction");

    // The wrapper shell starts the real server (here a sleep) and reports its pid.
    QTest::newRow("stop(), wrapper waits for the server")
        << QByteArray(R"(sleep 30 & printf '{"pid":%d}\n' $!; wait)") << QStringLiteral("stop");
    QTest::newRow("stop(), wrapper ends on end of input and leaves the server")
        << QByteArray(R"(sleep 30 & printf '{"pid":%d}\n' $!; read -r r; exit 0)") << QStringLiteral("stop");
    QTest::newRow("destruction")
        << QByteArray(R"(sleep 30 & printf '{"pid":%d}\n' $!; wait)") << QStringLiteral("destroy");
    QTest::newRow("wrapper exits on its own")
        << QByteArray(R"(sleep 30 & printf '{"pid":%d}\n' $!; read -r r; exit 0)") << QStringLiteral("close");
}

// A server started through a wrapper: what the wrapper started ends with it.
void tst_StdioClient::nothingOfTheChildOutlivesIt()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, hostAction);

    auto *client = new McpClientStdioPluginInterface;
    Recorder recorder(client);
    client->setProtocolSettings(shell(script.constData()));

    client->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.receivedCount(), 1, waitTimeout);
    const qint64 pid = recorder.messages.first().value(QStringLiteral("pid")).toInteger();
    QVERIFY(pid > 0);
    QVERIFY(processAlive(pid));

    if (hostAction == QLatin1String("stop")) {
        client->stop();
        QCOMPARE(recorder.count(QStringLiteral("finished")), 1);
    } else if (hostAction == QLatin1String("close")) {
        // A notification: the wrapper reads it as its cue to leave.
        client->send(json(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("finished")), 1, waitTimeout);
    } else {
        delete std::exchange(client, nullptr);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), waitTimeout);
    delete client;
}

QTEST_GUILESS_MAIN(tst_StdioClient)
#include "tst_stdioclient.moc"
