/*
 * Checks that the HTTP server cuts off clients that cost it too much, and that it recovers
 * afterwards. Each test that needs a server starts its own on the loopback address, lowers one or
 * more limits through the transport, then talks raw HTTP to it and compares what comes back.
 * Client and server share one thread, so the server makes progress only while a wait or a QTRY
 * check runs the event loop. Any warning fails a test unless the test announced it beforehand with
 * ignoreMessage, which makes the logged text part of what is checked.
 */
#include "streamablehttpfixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

// What one client may cost the server: requests refused on their head,
// time-outs, the connection limit, the event stream backlog, batches and
// running out of descriptors. Every limit is set small by the test.
class tst_StreamableHttpServerLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void refusedBeforeBody_data();
    void refusedBeforeBody();
    void timeOut_data();
    void timeOut();
    void waitingRequestsAreNotTimedOut();
    void connectionLimit();
    void unreadEventStreamIsClosed();
    void batchLength_data();
    void batchLength();
    void acceptResumesAfterDescriptorExhaustion();
    void settingOutOfRange_data();
    void settingOutOfRange();
};

namespace {

const QByteArray token = "s3cret";
// In milliseconds, as timeOut() compares it with QElapsedTimer::elapsed().
constexpr int shortTimeout = 300;

// One setting of the interface, reached by name from a test table.
struct Setting {
    // Both functions use qint64, whatever type the setting has, so that one table can drive all of
    // them; the macro below casts to the setting's own type on the way in and widens on the way
    // out.
    std::function<void(McpServerStreamHttpPluginInterface &, qint64)> set;
    std::function<qint64(const McpServerStreamHttpPluginInterface &)> get;
};

// The name is passed twice because the setter needs its capital letter and the getter and key do
// not. (IdleTimeout, idleTimeout, int) yields the key "idleTimeout", a call of
// setIdleTimeout(int(v)) and a read of idleTimeout().
#define PELVA_SETTING(Name, name, Type) \
    {QByteArrayLiteral(#name), \
     Setting{[](McpServerStreamHttpPluginInterface &p, qint64 v) { p.set##Name(Type(v)); }, \
             [](const McpServerStreamHttpPluginInterface &p) { return qint64(p.name()); }}}

// The keys must equal the names in settingOutOfRange_data(). A name that is not listed here yields
// a Setting with two empty functions, which settingOutOfRange() checks for before calling them.
const QHash<QByteArray, Setting> &settings()
{
    static const QHash<QByteArray, Setting> all{
        PELVA_SETTING(MaximumConnections, maximumConnections, int),
        PELVA_SETTING(MaximumMessageSize, maximumMessageSize, qint64),
        PELVA_SETTING(MaximumBatchSize, maximumBatchSize, qsizetype),
        PELVA_SETTING(IdleTimeout, idleTimeout, int),
        PELVA_SETTING(HeadTimeout, headTimeout, int),
        PELVA_SETTING(BodyTimeout, bodyTimeout, int),
        PELVA_SETTING(WriteTimeout, writeTimeout, int),
        PELVA_SETTING(MaximumWaitingRequests, maximumWaitingRequests, int),
        PELVA_SETTING(MaximumEventStreamBacklog, maximumEventStreamBacklog, qint64),
        PELVA_SETTING(MaximumQueuedEventBytes, maximumQueuedEventBytes, qint64),
        PELVA_SETTING(KeepAliveInterval, keepAliveInterval, int),
        PELVA_SETTING(MaximumSessions, maximumSessions, int),
        PELVA_SETTING(SessionIdleTimeout, sessionIdleTimeout, int),
    };
    return all;
}

#undef PELVA_SETTING

// The request line comes without its line end, but each header in lines must bring its own "\r\n":
// the last "\r\n" added here is then the empty line that ends the head.
QByteArray headOnly(const QByteArray &requestLine, const QByteArray &lines)
{
    return requestLine + "\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
}

}

void tst_StreamableHttpServerLimits::init()
{
    // The pattern matches any warning that is not empty. QTest drops it after each test function,
    // so it is set again here before every data row. Messages announced with ignoreMessage are
    // exempt, and one that is announced but never logged fails the test as well.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerLimits::refusedBeforeBody_data()
{
    // Each head announces a body that is never sent: the answer must come
    // from the head alone.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("warning");

    // 1000 bytes stay under the limit of 1024 set by the test, so the rows using this are refused
    // for the reason they name and not for size. The last row announces 1025, one byte too many.
    const QByteArray bigBody = "Content-Length: 1000\r\n";
    const QByteArray auth = "Authorization: Bearer " + token + "\r\n";
    QTest::addRow("no token")
        << headOnly("POST /mcp HTTP/1.1", bigBody) << Wire::answer("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Bearer\r\n")
        << QStringLiteral("^Invalid or missing authorization token");
    QTest::addRow("wrong path") << headOnly("POST /other HTTP/1.1", auth + bigBody) << Wire::answer("HTTP/1.1 404 Not Found") << QString();
    QTest::addRow("foreign origin")
        << headOnly("POST /mcp HTTP/1.1", auth + "Origin: http://192.0.2.1\r\n" + bigBody) << Wire::answer("HTTP/1.1 403 Forbidden")
        << QStringLiteral("^Origin not allowed:");
    QTest::addRow("method") << headOnly("PUT /mcp HTTP/1.1", auth + bigBody)
                            << Wire::answer("HTTP/1.1 405 Method Not Allowed", "Allow: GET, POST, DELETE\r\n") << QString();
    // No session is opened in this test, so any session id is unknown to the server.
    QTest::addRow("GET of an unknown session")
        << headOnly("GET /mcp HTTP/1.1", auth + "Accept: text/event-stream\r\nMcp-Session-Id: gone\r\n" + bigBody)
        << Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found") << QString();
    QTest::addRow("DELETE without session") << headOnly("DELETE /mcp HTTP/1.1", auth + bigBody)
                                            << Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized") << QString();
    QTest::addRow("body over the limit") << headOnly("POST /mcp HTTP/1.1", auth + "Content-Length: 1025\r\n")
                                         << Wire::answer("HTTP/1.1 413 Content Too Large") << QString();
}

void tst_StreamableHttpServerLimits::refusedBeforeBody()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, expected);
    QFETCH(QString, warning);
    // A row without a pattern expects silence: a warning logged there fails through init().
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));

    StreamableHttpServer server;
    QVERIFY(server.start(token));
    server.transport()->setMaximumMessageSize(1024);

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(head);
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), expected);
    // A refused request must not reach the host either.
    QVERIFY(server.messages.isEmpty());
}

void tst_StreamableHttpServerLimits::timeOut_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");

    // Nothing was asked, so the connection is closed without an answer, whereas a request that was
    // begun gets a 408.
    QTest::addRow("idle connection") << QByteArray() << QByteArray();
    // The text breaks off inside a header name, so the empty line that ends the head never
    // arrives.
    QTest::addRow("slow head") << QByteArray("POST /mcp HTTP/1.1\r\nContent-Le") << Wire::answer("HTTP/1.1 408 Request Timeout");
    // The head is complete, but the last three bytes of the body are held back, so the server goes
    // on waiting for them.
    QTest::addRow("slow body") << StreamableHttpServer::post(R"({"method":"initialize"})").chopped(3) << Wire::answer("HTTP/1.1 408 Request Timeout");
}

void tst_StreamableHttpServerLimits::timeOut()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);

    StreamableHttpServer server;
    QVERIFY(server.start());
    server.transport()->setIdleTimeout(shortTimeout);
    server.transport()->setHeadTimeout(shortTimeout);
    // All three time-outs get the same value, so one lower bound on the elapsed time fits every
    // row.
    server.transport()->setBodyTimeout(shortTimeout);

    QElapsedTimer elapsed;
    // Started before connecting, so the measured time covers the server's whole wait and cannot
    // fall short of the time-out. Only a close that comes too early is caught here; a late one is
    // bounded by waitForClosed().
    elapsed.start();
    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(sent);
    QVERIFY(client.waitForClosed());
    QCOMPARE_GE(elapsed.elapsed(), shortTimeout);
    QCOMPARE(client.received(), expected);
    QVERIFY(server.messages.isEmpty());
    // The client can see the close before the server has let go of its socket, hence the retrying
    // check.
    QTRY_COMPARE(server.socketCount(), qsizetype(0));
}

void tst_StreamableHttpServerLimits::waitingRequestsAreNotTimedOut()
{
    // A POST waiting for the host and an event stream live on past every
    // time-out; a connection opened after them and closed for idleness shows
    // that the time-outs have passed.
    StreamableHttpServer server;
    QVERIFY(server.start());
    server.transport()->setIdleTimeout(shortTimeout);
    server.transport()->setHeadTimeout(shortTimeout);
    server.transport()->setBodyTimeout(shortTimeout);
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());
    // With a handler that does nothing, the host leaves the next request unanswered and the POST
    // stays open. Messages are still recorded, as the count of 2 below relies on: the initialize
    // of openSession() and the tools/call.
    server.onReceived = [](const QJsonObject &) { };

    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(session));
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size()));
    RawHttpClient waiting;
    QVERIFY(waiting.connectTo(server.port));
    waiting.write(StreamableHttpServer::post(R"({"id":1,"method":"tools/call"})", session));
    QTRY_COMPARE(server.messages.size(), 2);

    RawHttpClient idle;
    QVERIFY(idle.connectTo(server.port));
    QVERIFY(idle.waitForClosed());
    QVERIFY(stream.isConnected());
    QVERIFY(waiting.isConnected());

    // The id matches the one in the waiting POST, which is how the answer finds its connection.
    server.plugin.send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), 1}, {QStringLiteral("result"), QJsonObject()}});
    QVERIFY(waiting.waitForClosed());
    QCOMPARE(waiting.status(), 200);
}

void tst_StreamableHttpServerLimits::connectionLimit()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    server.transport()->setMaximumConnections(2);

    RawHttpClient first;
    RawHttpClient second;
    QVERIFY(first.connectTo(server.port));
    QVERIFY(second.connectTo(server.port));
    // A client counts as connected once the system has completed the handshake, possibly before
    // the server accepts it. Both places must really be taken before the third client arrives.
    QTRY_COMPARE(server.socketCount(), qsizetype(2));

    // The third waits in the system's queue: connected, but not served.
    RawHttpClient third;
    QVERIFY(third.connectTo(server.port));
    // Sent already now, so that the request is waiting when a place becomes free. OPTIONS needs no
    // session and gets a 405, which is enough to show that the connection was served.
    third.write("OPTIONS /mcp HTTP/1.1\r\n\r\n");
    // A marker: a connection made after the third one, to a listener of the
    // test's own. Once the event loop has seen it, it has seen the third one
    // waiting too, and a server that accepted it would hold it now.
    QTcpServer marker;
    QVERIFY(marker.listen(QHostAddress::LocalHost, 0));
    QSignalSpy markerSeen(&marker, &QTcpServer::newConnection);
    QTcpSocket markerClient;
    markerClient.connectToHost(QHostAddress::LocalHost, marker.serverPort());
    QVERIFY(markerSeen.wait());
    QCOMPARE(server.socketCount(), qsizetype(2));
    QVERIFY(third.received().isEmpty());

    // A closed connection frees its place.
    first.abort();
    QVERIFY(third.waitForClosed());
    QCOMPARE(third.status(), 405);
    QVERIFY(second.isConnected());
}

void tst_StreamableHttpServerLimits::unreadEventStreamIsClosed()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    server.transport()->setMaximumEventStreamBacklog(1 << 20);
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    // A client that opens a stream and stops reading it.
    QTcpSocket reader;
    // With a full read buffer QTcpSocket stops taking data from the system. The system's buffers
    // then fill up, and what the server sends piles up on its side. The test never reads from this
    // socket.
    reader.setReadBufferSize(4096);
    reader.connectToHost(QHostAddress::LocalHost, server.port);
    QVERIFY(reader.waitForConnected(5000));
    reader.write(StreamableHttpServer::get(session));
    QVERIFY(reader.waitForBytesWritten(5000));
    // The count comes first: once exactly one socket is left, the connection used by openSession()
    // is gone and findChild can only return that of the stream. An empty write buffer and bytes at
    // the reader show that the stream's head has gone out before the flood begins.
    QTRY_VERIFY(server.socketCount() == 1 && server.transport()->findChild<QTcpSocket *>()->bytesToWrite() == 0
                && reader.bytesAvailable() > 0);
    // Becomes null when the server deletes the socket, so the loop below can test it without
    // touching a dead object.
    const QPointer<QTcpSocket> streamSocket = server.transport()->findChild<QTcpSocket *>();

    // Each message is a little over 64 KiB, so sixteen of them exceed the backlog of 1 MiB; a
    // thousand come to more than 62 MiB.
    const QString padding(65536, QLatin1Char('x'));
    const auto notification = [&padding](int number) {
        return QJsonObject{{QStringLiteral("method"), QStringLiteral("notifications/message")},
                           {QStringLiteral("params"), QJsonObject{{QStringLiteral("n"), number}, {QStringLiteral("padding"), padding}}}};
    };
    // Far more than the system's buffers and the backlog hold.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Event stream not read, closing it")));
    int sent = 0;
    // The bound only keeps the test from running forever if the server never closes the stream;
    // reaching it fails the comparison below. The events are processed after each message so that
    // the server can write and the close can take effect.
    for (; sent < 1000 && streamSocket && streamSocket->state() == QAbstractSocket::ConnectedState; ++sent) {
        server.plugin.send(notification(sent));
        QCoreApplication::processEvents();
    }
    QCOMPARE_LT(sent, 1000);
    QTRY_COMPARE(server.socketCount(), qsizetype(0));

    // Later messages wait for the next stream.
    server.plugin.send(notification(sent));
    RawHttpClient next;
    QVERIFY(next.connectTo(server.port));
    next.write(StreamableHttpServer::get(session));
    QVERIFY(next.waitForBytes(Wire::eventStreamHead.size() + 65536));
    QVERIFY(next.received().startsWith(Wire::eventStreamHead));
    // The loop counts once more after its last message, so that one carries the number sent - 1.
    // If it stops with sent at 40, message 39 was the last one sent in the loop and 40 was sent
    // with no stream open. Finding 39 shows that what the closed stream did not deliver is kept
    // for the next one, and not just what came later.
    QVERIFY(next.body().contains("\ndata: {\"method\":\"notifications/message\",\"params\":{\"n\":" + QByteArray::number(sent - 1)));
}

void tst_StreamableHttpServerLimits::batchLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("inSession");
    QTest::addColumn<bool>("refused");

    QTest::addRow("at the limit") << 10 << true << false;
    QTest::addRow("over the limit") << 11 << true << true;
    QTest::addRow("huge, in session") << 200000 << true << true;
    // The limit holds before any session exists too: the answer is about the batch, not about the
    // missing session.
    QTest::addRow("huge, no session") << 40000 << false << true;
}

void tst_StreamableHttpServerLimits::batchLength()
{
    QFETCH(int, length);
    QFETCH(bool, inSession);
    QFETCH(bool, refused);

    StreamableHttpServer server;
    QVERIFY(server.start());
    server.transport()->setMaximumBatchSize(10);
    const QByteArray session = inSession ? server.openSession() : QByteArray();
    // Drops the initialize recorded by openSession(), so that only messages from the batch are
    // counted below.
    server.messages.clear();

    // Notifications with nested values, so that commas inside elements and
    // strings do not count.
    QByteArray body = "[";
    for (int i = 0; i < length; ++i) {
        if (i > 0)
            body += ",";
        // Each element holds five commas of its own. Ten elements have nine commas between them
        // but 59 in all, so a plain count of commas would refuse the batch that is exactly at the
        // limit.
        body += R"({"jsonrpc":"2.0","method":"notifications/x","params":{"a":[1,2],"s":"],{"}})";
    }
    body += "]";
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Batch too large")));
    // Exactly the size of the body, so the size limit cannot be what refuses the batch. Each
    // element takes 75 bytes and a separator, which makes 761 bytes for 10 elements and 15200001
    // for 200000.
    server.transport()->setMaximumMessageSize(body.size());
    const QByteArray answer = RawHttpClient::exchange(server.port, StreamableHttpServer::post(body, session), 10000);
    if (refused) {
        QCOMPARE(answer, Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Batch too large"));
        QVERIFY(server.messages.isEmpty());
    } else {
        QCOMPARE(answer, Wire::accepted);
        QCOMPARE(server.messages.size(), length);
    }
}

void tst_StreamableHttpServerLimits::acceptResumesAfterDescriptorExhaustion()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    QTcpServer *listener = server.transport()->findChild<QTcpServer *>();
    QVERIFY(listener);
    // The failure shows only in the server's log; passed on to QTest,
    // which checks there is exactly one warning for the whole run.
    static bool acceptFailed = false;
    // The initializer of a static runs only once, so the flag is reset here for a repeated run.
    acceptFailed = false;
    // A message handler is a plain function pointer and its lambda can capture nothing, so what it
    // uses has to be static.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.startsWith(QLatin1String("Accepting a connection failed")))
            acceptFailed = true;
        // Handing every message on keeps QTest's own handling at work, both for the announced
        // warning and for unexpected ones.
        previous(type, context, text);
    });

    const QRegularExpression acceptWarning(QStringLiteral("^Accepting a connection failed, retrying shortly:"));
    QTest::ignoreMessage(QtWarningMsg, acceptWarning);

    // The client's descriptor exists before the limit is lowered.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(descriptor >= 0);
    rlimit original {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Every descriptor number below the new limit is in use: the server can
    // accept nothing.
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit lowered = original;
    // The limit is one above the highest number allowed. If 12 is the lowest free one, 0 to 11 are
    // taken and a limit of 12 leaves nothing for accept. Descriptors already open keep working.
    // Only the soft limit changes, so it can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket does not block, so the thread stays free to run the server. The system completes
    // the handshake for the listening socket even though the server cannot accept yet.
    const int connected = ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    // Evaluated straight away, because a later call may overwrite errno.
    const bool connecting = connected == 0 || errno == EINPROGRESS;

    const bool failed = QTest::qWaitFor([] { return acceptFailed; }, 5000);
    // The handler and the limit are restored before the two results are checked: a failing QVERIFY
    // returns from the function at once and would leave both in place for the tests that follow.
    qInstallMessageHandler(previous);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
    QVERIFY(connecting);
    QVERIFY(failed);

    RawHttpClient client;
    // Takes over the connection made under the lowered limit instead of opening a new one. Its
    // answer shows that the server came back to the waiting connection by itself.
    QVERIFY(client.socket()->setSocketDescriptor(descriptor));
    client.write("OPTIONS /mcp HTTP/1.1\r\n\r\n");
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.status(), 405);

    // Served at once from now on: no pause for an error that is over, so the
    // next clients are served without waiting for a retry round.
    auto *retry = server.transport()->findChild<QTimer *>(QStringLiteral("acceptRetryTimer"));
    QVERIFY(retry);
    // Counts only from here on, after the retry that let the waiting client in.
    QSignalSpy retries(retry, &QTimer::timeout);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(RawHttpClient::exchange(server.port, "OPTIONS /mcp HTTP/1.1\r\n\r\n").left(12), QByteArray("HTTP/1.1 405"));
    QCOMPARE(retries.count(), 0);
    // A timer still running would mean that the server has not yet left its retry state, even if
    // it has not fired during the three exchanges.
    QVERIFY(!retry->isActive());
}

void tst_StreamableHttpServerLimits::settingOutOfRange_data()
{
    // In each row, refused lies below the range and lowestAccepted is the smallest value inside
    // it, which pins down the lower bound.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<qint64>("defaultValue");
    QTest::addColumn<qint64>("refused");
    QTest::addColumn<qint64>("lowestAccepted");

    QTest::addRow("connections") << QByteArray("maximumConnections") << qint64(128) << qint64(0) << qint64(1);
    QTest::addRow("message size") << QByteArray("maximumMessageSize") << qint64(64 * 1024 * 1024) << qint64(0) << qint64(1);
    QTest::addRow("negative message size") << QByteArray("maximumMessageSize") << qint64(64 * 1024 * 1024) << qint64(-1) << qint64(1);
    QTest::addRow("batch") << QByteArray("maximumBatchSize") << qint64(1000) << qint64(0) << qint64(1);
    QTest::addRow("idle time-out") << QByteArray("idleTimeout") << qint64(10000) << qint64(0) << qint64(1);
    QTest::addRow("head time-out") << QByteArray("headTimeout") << qint64(30000) << qint64(0) << qint64(1);
    QTest::addRow("body time-out") << QByteArray("bodyTimeout") << qint64(60000) << qint64(-5) << qint64(1);
    QTest::addRow("write time-out") << QByteArray("writeTimeout") << qint64(15000) << qint64(0) << qint64(1);
    QTest::addRow("waiting requests") << QByteArray("maximumWaitingRequests") << qint64(16) << qint64(0) << qint64(1);
    QTest::addRow("event stream backlog") << QByteArray("maximumEventStreamBacklog") << qint64(16 * 1024 * 1024) << qint64(0) << qint64(1);
    QTest::addRow("queued event bytes") << QByteArray("maximumQueuedEventBytes") << qint64(32 * 1024 * 1024) << qint64(0) << qint64(1);
    // 0 turns keep-alive comments off: a choice, not a mistake.
    QTest::addRow("keep-alive") << QByteArray("keepAliveInterval") << qint64(0) << qint64(-1) << qint64(0);
    QTest::addRow("sessions") << QByteArray("maximumSessions") << qint64(64) << qint64(0) << qint64(1);
    QTest::addRow("session idle time") << QByteArray("sessionIdleTimeout") << qint64(1800000) << qint64(0) << qint64(1);
}

// Every setting has a getter that starts at the documented default; a value
// out of range is refused with one warning naming the setting, and the
// value in force stays.
void tst_StreamableHttpServerLimits::settingOutOfRange()
{
    QFETCH(QByteArray, name);
    QFETCH(qint64, defaultValue);
    QFETCH(qint64, refused);
    QFETCH(qint64, lowestAccepted);

    const Setting setting = settings().value(name);
    QVERIFY(setting.set && setting.get);
    // No server is started: the settings are held by the plugin object and can be read and changed
    // before it runs.
    McpServerStreamHttpPluginInterface plugin;
    QCOMPARE(setting.get(plugin), defaultValue);

    // 4242 is in range for every setting and equals none of the defaults, so a setter without
    // effect is noticed, as is a refusal that falls back to the default.
    setting.set(plugin, 4242);
    QCOMPARE(setting.get(plugin), qint64(4242));
    // Given as plain text, the message has to match in full, for example "Setting ignored, out of
    // range: bodyTimeout -5".
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Setting ignored, out of range: %1 %2").arg(QString::fromLatin1(name)).arg(refused)));
    setting.set(plugin, refused);
    QCOMPARE(setting.get(plugin), qint64(4242));
    // No warning is announced for this call, so one logged at the bound itself would fail the
    // test.
    setting.set(plugin, lowestAccepted);
    QCOMPARE(setting.get(plugin), lowestAccepted);
}

QTEST_GUILESS_MAIN(tst_StreamableHttpServerLimits)
#include "tst_streamablehttpserver_limits.moc"
