#include "streamablehttpfixture.h"
#include "testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

// What the server does when clients ask for more than its limits allow:
// every request whose head was read is answered once, nothing waits without
// end, and nothing grows without bound.
class tst_StreamableHttpServerOverload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void capHeldWithMoreClientsQueued();
    void threeTimesTheCapAnsweredOnce();
    void waitingRequestLimit();
    void unreadAnswerDropped();
    void queuedEventsBoundedInBytes();
    void keepAliveComments();
    void descriptorExhaustion();
};

namespace {

QByteArray call(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":"tools/call","params":{}})";
}

QJsonObject result(const QJsonValue &id, const QJsonValue &value = QStringLiteral("done"))
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("result"), QJsonObject{{QStringLiteral("value"), value}}}};
}

QJsonObject notification(const QString &text)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("method"), QStringLiteral("notifications/message")},
                       {QStringLiteral("params"), QJsonObject{{QStringLiteral("data"), text}}}};
}

QByteArray sseEvent(quint64 id, const QJsonObject &message)
{
    return "id: " + QByteArray::number(id) + "\ndata: " + Wire::compact(message) + "\n\n";
}

const QByteArray tooManyWaiting = Wire::json("HTTP/1.1 503 Service Unavailable",
                                             R"({"error":{"code":-32000,"message":"Too many requests waiting"},"id":null,"jsonrpc":"2.0"})",
                                             "Retry-After: 1\r\n");

// Descriptor numbers below the limit that a process has in use, from the
// kernel's table; it may have inherited some above the limit.
int openDescriptors(qint64 pid, int limit)
{
    const QStringList entries = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    return static_cast<int>(std::count_if(entries.cbegin(), entries.cend(), [limit](const QString &entry) {
        return entry.toInt() < limit;
    }));
}

// User and system CPU time of a process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses: utime and
    // stime are the 12th and 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// Connections the server holds open, answered ones that still close
// included; sockets already closed wait only for their deletion.
qsizetype openConnections(const StreamableHttpServer &server)
{
    const QList<QTcpSocket *> sockets = server.transport()->findChildren<QTcpSocket *>();
    return std::count_if(sockets.cbegin(), sockets.cend(), [](const QTcpSocket *socket) {
        return socket->state() != QAbstractSocket::UnconnectedState;
    });
}

// A child process that is killed should the test end early.
struct ChildProcess : QProcess {
    ~ChildProcess() override
    {
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished();
        }
    }
};

}

void tst_StreamableHttpServerOverload::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerOverload::capHeldWithMoreClientsQueued()
{
    constexpr int cap = 2;
    constexpr int clients = 5;
    StreamableHttpServer server;
    server.plugin.setMaximumConnections(cap);
    QList<QJsonObject> held;
    qsizetype mostConnections = 0;
    server.onReceived = [&](const QJsonObject &message) {
        mostConnections = qMax(mostConnections, openConnections(server));
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            server.plugin.send(result(message.value(QLatin1String("id"))));
        else
            held.append(message);
    };
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    // All connected (in the system's queue at least) and sent before the
    // server gets to run.
    std::vector<std::unique_ptr<RawHttpClient>> posts;
    for (int i = 0; i < clients; ++i) {
        posts.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(posts.back()->connectTo(server.port));
        posts.back()->write(StreamableHttpServer::post(call(i), session));
    }
    QTRY_COMPARE(held.size(), cap);
    // Whatever the server would take from its queue, it takes on the next
    // turns of the event loop: a round of them changes nothing.
    for (int round = 0; round < 20; ++round)
        QCoreApplication::processEvents();
    QCOMPARE(held.size(), cap);
    QCOMPARE(openConnections(server), cap);

    // Each answer frees a place for exactly one more.
    for (int answered = 0; answered < clients; ++answered) {
        QTRY_VERIFY(!held.isEmpty());
        server.plugin.send(result(held.takeFirst().value(QLatin1String("id"))));
    }
    for (int i = 0; i < clients; ++i) {
        QVERIFY(posts.at(i)->waitForClosed());
        QCOMPARE(posts.at(i)->status(), 200);
        QCOMPARE(Wire::object(posts.at(i)->body()), result(i));
    }
    QCOMPARE(mostConnections, cap);
}

void tst_StreamableHttpServerOverload::threeTimesTheCapAnsweredOnce()
{
    constexpr int cap = 4;
    constexpr int clients = 3 * cap;
    constexpr int waiting = 2;
    StreamableHttpServer server;
    server.plugin.setMaximumConnections(cap);
    server.plugin.setMaximumWaitingRequests(waiting);
    // A host that takes its time: nothing is answered until every client
    // has had its turn.
    QList<QJsonObject> held;
    server.onReceived = [&](const QJsonObject &message) {
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            server.plugin.send(result(message.value(QLatin1String("id"))));
        else
            held.append(message);
    };
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    for (int i = waiting; i < clients; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Request refused, already 2 waiting")));
    std::vector<std::unique_ptr<RawHttpClient>> posts;
    for (int i = 0; i < clients; ++i) {
        posts.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(posts.back()->connectTo(server.port));
        posts.back()->write(StreamableHttpServer::post(call(i), session));
    }
    // Every client beyond the waiting ones is refused, the queued ones too.
    QTRY_COMPARE_WITH_TIMEOUT(std::count_if(posts.cbegin(), posts.cend(), [](const auto &client) { return !client->isConnected(); }),
                              clients - waiting, 10000);
    QCOMPARE(held.size(), waiting);
    for (const QJsonObject &request : std::as_const(held))
        server.plugin.send(result(request.value(QLatin1String("id"))));

    int answered = 0;
    for (int i = 0; i < clients; ++i) {
        RawHttpClient &client = *posts.at(i);
        QVERIFY2(client.waitForClosed(10000), QByteArray::number(i).constData());
        // Exactly one whole answer: its length is what its head announced.
        QCOMPARE(client.header("Content-Length").toLongLong(), client.body().size());
        if (client.status() == 200) {
            QCOMPARE(Wire::object(client.body()), result(i));
            ++answered;
        } else {
            QCOMPARE(client.received(), tooManyWaiting);
        }
    }
    QCOMPARE(answered, waiting);
    QTRY_COMPARE(openConnections(server), 0);
}

void tst_StreamableHttpServerOverload::waitingRequestLimit()
{
    StreamableHttpServer server;
    server.plugin.setMaximumWaitingRequests(2);
    QList<QJsonObject> held;
    server.onReceived = [&](const QJsonObject &message) {
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            server.plugin.send(result(message.value(QLatin1String("id"))));
        else if (message.contains(QLatin1String("id")))
            held.append(message);
    };
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    // A batch waits as one.
    RawHttpClient first;
    QVERIFY(first.connectTo(server.port));
    first.write(StreamableHttpServer::post("[" + call(1) + "," + call(2) + "]", session));
    RawHttpClient second;
    QVERIFY(second.connectTo(server.port));
    second.write(StreamableHttpServer::post(call(3), session));
    QTRY_COMPARE(held.size(), 3);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Request refused, already 2 waiting for the host in session")));
    QCOMPARE(server.exchange(StreamableHttpServer::post(call(4), session)), tooManyWaiting);
    // Nothing to wait for: a notification still goes through.
    QCOMPARE(server.exchange(StreamableHttpServer::post(Wire::compact(notification(QStringLiteral("n"))), session)), Wire::accepted);
    QCOMPARE(held.size(), 3);

    // An answer frees a place.
    server.plugin.send(result(3));
    QVERIFY(second.waitForClosed());
    QCOMPARE(second.status(), 200);
    RawHttpClient third;
    QVERIFY(third.connectTo(server.port));
    third.write(StreamableHttpServer::post(call(4), session));
    QTRY_COMPARE(held.size(), 4);
    QCOMPARE(held.last().value(QLatin1String("id")).toInt(), 4);
}

void tst_StreamableHttpServerOverload::unreadAnswerDropped()
{
    StreamableHttpServer server;
    server.plugin.setWriteTimeout(200);
    // Far more than the system's buffers of a loopback connection hold.
    const QString large(32 * 1024 * 1024, QLatin1Char('x'));
    server.onReceived = [&](const QJsonObject &message) {
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
            server.plugin.send(result(message.value(QLatin1String("id"))));
        else
            server.plugin.send(result(message.value(QLatin1String("id")), large));
    };
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    // A client that reads a few bytes of the answer, then no more.
    QTcpSocket client;
    client.setReadBufferSize(1024);
    client.connectToHost(QHostAddress::LocalHost, server.port);
    QVERIFY(client.waitForConnected(5000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Client does not read its answer or event stream, dropping the connection")));
    client.write(StreamableHttpServer::post(call(1), session));
    QTRY_VERIFY(client.bytesAvailable() > 0);
    QTRY_COMPARE_WITH_TIMEOUT(openConnections(server), 0, 20000);
    QVERIFY(client.bytesAvailable() < 2048);
}

void tst_StreamableHttpServerOverload::queuedEventsBoundedInBytes()
{
    StreamableHttpServer server;
    const QString text(200, QLatin1Char('m'));
    const qsizetype messageSize = Wire::compact(notification(text + QLatin1Char('0'))).size();
    // Room for two messages, not three.
    server.plugin.setMaximumQueuedEventBytes(2 * messageSize + messageSize / 2);
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Client doesn't listen event stream, message larger than the queue dropped: %1 bytes").arg(3 * messageSize)));
    for (int i = 0; i < 3; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Client doesn't listen event stream, drop message$")));
    for (int i = 0; i < 5; ++i) {
        server.plugin.send(notification(text + QString::number(i)));
        if (i == 2)
            server.plugin.send(notification(QString(3 * messageSize - (messageSize - text.size() - 1), QLatin1Char('L'))));
    }

    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(session));
    const QByteArray expected = Wire::eventStreamHead + sseEvent(1, notification(text + QLatin1Char('3'))) + sseEvent(2, notification(text + QLatin1Char('4')));
    QVERIFY(stream.waitForBytes(expected.size()));
    QCOMPARE(stream.received(), expected);
}

void tst_StreamableHttpServerOverload::keepAliveComments()
{
    StreamableHttpServer server;
    server.plugin.setKeepAliveInterval(50);
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(session));
    const QByteArray comment = ": keep-alive\n\n";
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size() + comment.size()));
    QCOMPARE(stream.received().left(Wire::eventStreamHead.size() + comment.size()), Wire::eventStreamHead + comment);

    // Events and comments take turns; an event is never split by one.
    server.plugin.send(notification(QStringLiteral("between")));
    const QByteArray withEvent = stream.received() + sseEvent(1, notification(QStringLiteral("between")));
    QVERIFY(stream.waitForBytes(withEvent.size() + comment.size()));
    QVERIFY(stream.received().startsWith(Wire::eventStreamHead));
    QString rest = QString::fromLatin1(stream.received().mid(Wire::eventStreamHead.size()));
    rest.remove(QString::fromLatin1(comment));
    QCOMPARE(rest.toLatin1(), sseEvent(1, notification(QStringLiteral("between"))));
}

void tst_StreamableHttpServerOverload::descriptorExhaustion()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("prlimit is not installed");

    // pelva-echo-server with few descriptors, so that clients can use them up.
    constexpr int limit = 64;
    ChildProcess server;
    server.setProgram(prlimit);
    server.setArguments({QStringLiteral("--nofile=%1:%1").arg(limit), TestPaths::program(QStringLiteral("pelva-echo-server")),
                         QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")});
    server.start();
    QVERIFY(server.waitForStarted());
    QVERIFY(server.waitForReadyRead(30000));
    const QUrl url(QString::fromUtf8(server.readLine().trimmed()));
    const auto port = static_cast<quint16>(url.port());
    QVERIFY(port > 0);
    const qint64 pid = server.processId();
    const QByteArray initialize = StreamableHttpServer::post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");

    const int baseline = openDescriptors(pid, limit);
    for (int phase = 0; phase < 2; ++phase) {
        // More clients than descriptors are left; the rest wait in the
        // system's queue.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(pid, limit), baseline, 30000);
        const int spare = limit - baseline;
        std::vector<std::unique_ptr<RawHttpClient>> idle;
        for (int i = 0; i < spare + 8; ++i) {
            idle.push_back(std::make_unique<RawHttpClient>());
            QVERIFY(idle.back()->connectTo(port));
        }
        // Out of descriptors: the server keeps a few free for the rest of
        // the process, so it does not get quite to the limit.
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(pid, limit) >= limit - 8, 10000);
        RawHttpClient waiting;
        QVERIFY(waiting.connectTo(port));
        waiting.write(initialize);

        QElapsedTimer wall;
        wall.start();
        const qint64 ticksBefore = cpuTicks(pid);
        if (phase == 0) {
            // Out of descriptors until the server closes its idle
            // connections (10 s): it waits, it does not spin.
            QVERIFY(waiting.waitForClosed(30000));
            const double cpuSeconds = double(cpuTicks(pid) - ticksBefore) / double(sysconf(_SC_CLK_TCK));
            const double share = cpuSeconds / (double(wall.elapsed()) / 1000.0);
            qInfo("Out of descriptors for %lld ms: %.1f %% of a core", wall.elapsed(), 100.0 * share);
            QCOMPARE_LT(share, 0.2);
        } else {
            // Every client goes at once, while the server is out of descriptors.
            for (auto &client : idle)
                client->abort();
            QVERIFY(waiting.waitForClosed(30000));
        }
        QCOMPARE(waiting.status(), 200);
    }

    QCOMPARE(server.state(), QProcess::Running);
    server.terminate();
    QVERIFY(server.waitForFinished(30000));
    // A sanitizer build reports here too: its own checks need descriptors
    // (a type check opens a pipe), which the server keeps free for them.
    const QString errors = QString::fromLocal8Bit(server.readAllStandardError());
    QVERIFY2(!errors.contains(QLatin1String("Sanitizer")) && !errors.contains(QLatin1String("runtime error")), qPrintable(errors));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_StreamableHttpServerOverload)
#include "tst_streamablehttpserver_overload.moc"
