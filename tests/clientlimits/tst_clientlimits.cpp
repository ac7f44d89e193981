#include "floodhttpserver.h"
#include "testpaths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>

using Flood = FloodHttpServer::Answer;
Q_DECLARE_METATYPE(FloodHttpServer::Answer)

namespace {

const QString timeoutText = QStringLiteral("The server did not answer in time.");
const QString tooLargeText = QStringLiteral("The server's answer is larger than the client accepts.");
const QString legacyTooBigText = QStringLiteral("Message received from server is too big.");

constexpr qint64 limit = 8 * 1024 * 1024;
// Half the limit again (a buffer growing to the limit may be copied once),
// plus what the network layer and one read slice hold whatever the limit.
constexpr qint64 peakBound = limit * 3 / 2 + 2 * 1024 * 1024;
// Under the address sanitizer every growing buffer is copied, and a little
// freed memory is held back: still bounded, but looser.
constexpr qint64 sanitizedPeakBound = limit * 3 + 32 * 1024 * 1024;

Flood initializeAnswer()
{
    Flood answer;
    answer.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: s1";
    answer.prefix = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"flood","version":"1"}}})";
    return answer;
}

Flood flood(const QByteArray &contentType, const QByteArray &prefix, const QByteArray &unit)
{
    Flood answer;
    answer.head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType;
    answer.prefix = prefix;
    answer.unit = unit;
    return answer;
}

// The child host, its output read line by line.
struct Child
{
    QProcess process;
    QList<QByteArray> lines;

    void start(const QStringList &arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                lines << process.readLine().trimmed();
        });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Qt's own leftovers at exit are not the child's: the suite's suppressions apply.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=") + TestPaths::sourceDir() + QStringLiteral("/tests/lsan.supp"));
        // Under the address sanitizer, freed memory is held back (256 MiB by
        // default) before reuse: that would be measured, not the client.
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                                               + QStringLiteral("quarantine_size_mb=4:thread_local_quarantine_size_kb=256"));
        process.setProcessEnvironment(environment);
        process.start(TestPaths::program(QStringLiteral("pelva-test-limits-client")), arguments);
    }

    QList<QByteArray> withPrefix(const QByteArray &prefix) const
    {
        QList<QByteArray> found;
        for (const QByteArray &line : lines) {
            if (line.startsWith(prefix))
                found << line.mid(prefix.size());
        }
        return found;
    }

    qint64 peakBound() const { return withPrefix("sanitized ").isEmpty() ? ::peakBound : sanitizedPeakBound; }

    // Asks for the peak and waits for the child to end.
    [[nodiscard]] qint64 peak()
    {
        process.write("report\n");
        if (!process.waitForFinished(10000))
            return -1;
        const QList<QByteArray> peaks = withPrefix("peak ");
        return peaks.size() == 1 ? peaks.at(0).toLongLong() : -1;
    }

    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

} // namespace

class tst_ClientLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outstandingRequest_data();
    void outstandingRequest();
    void hugeDeleteAnswer();
};

void tst_ClientLimits::outstandingRequest_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QList<Flood>>("posts");
    QTest::addColumn<Flood>("get"); // empty head: none
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("text");

    const QByteArray notification = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hi"}})";
    const QByteArray answerStart = R"({"jsonrpc":"2.0","id":2,"result":{"text":")";
    Flood accepted;
    accepted.head = "HTTP/1.1 202 Accepted\r\nContent-Length: 0";
    Flood endpoint = flood("text/event-stream", "event: endpoint\ndata: /messages\n\n", QByteArray());
    endpoint.keepOpen = true;

    QTest::newRow("event stream: flood of small events, the time-out ends it")
        << QStringLiteral("http") << QList<Flood>{initializeAnswer(), flood("text/event-stream", QByteArray(), "data: " + notification + "\n\n")}
        << Flood() << 1500 << timeoutText;
    QTest::newRow("event stream: one event without end")
        << QStringLiteral("http") << QList<Flood>{initializeAnswer(), flood("text/event-stream", "data: " + answerStart, QByteArray(1024, 'x'))}
        << Flood() << 0 << tooLargeText;
    QTest::newRow("JSON body without end")
        << QStringLiteral("http") << QList<Flood>{initializeAnswer(), flood("application/json", answerStart, QByteArray(1024, 'x'))} << Flood()
        << 0 << tooLargeText;
    QTest::newRow("legacy: POST answer without end")
        << QStringLiteral("sse") << QList<Flood>{accepted, flood("application/json", answerStart, QByteArray(1024, 'x'))} << endpoint << 0
        << legacyTooBigText;
}

// Whatever a server floods the client with, the request gets one answer in
// bounded time, and the client's peak grows by no more than half again its
// limit and the network layer's buffers.
void tst_ClientLimits::outstandingRequest()
{
    QFETCH(QString, transport);
    QFETCH(QList<Flood>, posts);
    QFETCH(Flood, get);
    QFETCH(int, timeout);
    QFETCH(QString, text);

    FloodHttpServer server;
    QVERIFY(server.listen());
    server.setAnswers("POST", posts);
    if (!get.head.isEmpty())
        server.setAnswer("GET", get);

    Child child;
    child.start({transport, server.url().toString(), QString::number(limit), QString::number(timeout), QStringLiteral("request")});
    QTRY_VERIFY_WITH_TIMEOUT(!child.withPrefix("answer ").isEmpty(), 20000);

    const qint64 peak = child.peak();
    QCOMPARE(child.process.exitCode(), 0);
    const QList<QByteArray> answers = child.withPrefix("answer ");
    QCOMPARE(answers.size(), 1);
    const QJsonObject answer = QJsonDocument::fromJson(answers.at(0)).object();
    QCOMPARE(answer.value(QLatin1String("id")), QJsonValue(2));
    QCOMPARE(answer.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(), text);
    // A limit ends the request only once the flood has passed it.
    if (timeout == 0)
        QVERIFY2(server.sent("POST") > limit, qPrintable(QString::number(server.sent("POST"))));
    QVERIFY2(peak >= 0 && peak <= child.peakBound(), qPrintable(QStringLiteral("peak grew by %1 bytes").arg(peak)));
}

// The body of the session DELETE is never kept, whatever its size.
void tst_ClientLimits::hugeDeleteAnswer()
{
    FloodHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer("POST", initializeAnswer());
    server.setAnswer("DELETE", flood("application/json", QByteArray(), QByteArray(1024, 'x')));
    QSignalSpy closed(&server, &FloodHttpServer::clientClosed);

    Child child;
    child.start({QStringLiteral("http"), server.url().toString(), QString::number(limit), QStringLiteral("0"), QStringLiteral("stop")});
    QTRY_COMPARE_WITH_TIMEOUT(child.withPrefix("stopped").size(), 1, 20000);
    // The client may drop the answer before its "stopped" line is read here.
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
    QCOMPARE(closed.at(0).at(0).toByteArray(), QByteArray("DELETE"));

    const qint64 peak = child.peak();
    QCOMPARE(child.process.exitCode(), 0);
    QVERIFY2(peak >= 0 && peak <= child.peakBound(), qPrintable(QStringLiteral("peak grew by %1 bytes").arg(peak)));
}

QTEST_GUILESS_MAIN(tst_ClientLimits)

#include "tst_clientlimits.moc"
