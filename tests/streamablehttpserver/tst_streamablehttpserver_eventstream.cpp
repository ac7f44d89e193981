/*
 * Checks byte for byte what a client sees on its event stream while the host sends messages
 * through the plug-in. The usual path is start(), openSession(), a GET with the session id, then
 * send(), after which the received bytes are compared with the stream head plus numbered events.
 * The tests build on one numbering rule: an event gets its id when it is written to a stream, not
 * when it is queued, and the count runs on across streams and sessions until the server stops.
 * Sending before or after the GET decides whether the queue is involved.
 */
#include "streamablehttpfixture.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <thread>

// The server's channel toward the client: the GET event stream, the queue
// that fills while no stream listens, and DELETE.
class tst_StreamableHttpServerEventStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row, which matters because Qt Test forgets the
    // warning rule when a test function ends.
    void init();

    void queuedMessagesReachFirstStream();
    void queueKeepsNewestThousand();
    void queueIsDiscardedByNewSession();
    void newerStreamTakesOver();
    void closedStreamQueuesAgain();
    void acceptHeader_data();
    void acceptHeader();
    void sendRouting_data();
    void sendRouting();
    void deleteEndsSession();
    void eventIdsRestartOnlyAfterStop();
    void eventsSentRightBeforeStopStillLeave();
    void eventLeavesWhileHostBlocks();
};

namespace {

QJsonObject notification(const QString &method)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), method}};
}

// Builds one event as the server writes it: an id line, a data line and a blank line as
// terminator. The method is not escaped, so it must be plain text without quotes.
QByteArray sseEvent(quint64 id, const QString &method)
{
    return "id: " + QByteArray::number(id) + "\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"" + method.toUtf8() + "\"}\n\n";
}

// Returns once the full head has arrived, so later messages go straight to the stream instead of
// through the queue. Queued events may already follow the head, hence startsWith rather than
// equality. The comma operator fits the write into the condition.
[[nodiscard]] bool openStream(RawHttpClient &client, const StreamableHttpServer &server, const QByteArray &session)
{
    return client.connectTo(server.port) && (client.write(StreamableHttpServer::get(session)), client.waitForBytes(Wire::eventStreamHead.size()))
        && client.received().startsWith(Wire::eventStreamHead);
}

// Anchored at both ends, so a warning with further text would not match and would fail the test.
const QString dropWarning = QStringLiteral("^Client doesn't listen event stream, drop message$");
const QByteArray deleted = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}

void tst_StreamableHttpServerEventStream::init()
{
    // Any warning with at least one character fails the test unless ignoreMessage() announced it.
    // Tests that expect silence, such as the late answer in deleteEndsSession(), depend on this.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerEventStream::queuedMessagesReachFirstStream()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());
    // Guards the expected head itself against accidental edits: 17 + 33 + 25 + 19 bytes for the
    // four lines and 2 for the blank line.
    QCOMPARE(Wire::eventStreamHead.size(), 96);

    // No stream is open yet, so these three wait in the queue and must do so without a warning.
    for (const QString &method : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        server.plugin.send(notification(method));

    RawHttpClient stream;
    // openStream() is not used here because the head and the queued events are compared as one
    // block.
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(session));
    const QByteArray expected = Wire::eventStreamHead + sseEvent(1, QStringLiteral("a")) + sseEvent(2, QStringLiteral("b")) + sseEvent(3, QStringLiteral("c"));
    QVERIFY(stream.waitForBytes(expected.size()));
    QCOMPARE(stream.received(), expected);

    // Once the stream is open, each message is written at once, as sent.
    const QJsonObject request{{QStringLiteral("id"), QStringLiteral("srv-1")},
                              {QStringLiteral("method"), QStringLiteral("sampling/createMessage")},
                              {QStringLiteral("params"), QJsonObject{{QStringLiteral("text"), QStringLiteral("ä\nb")}}}};
    server.plugin.send(request);
    // The newline inside the text leaves as the two characters \n, which keeps the JSON on a
    // single data line; a raw newline would split the event. The ä stays as UTF-8. The id is 4
    // because the queue used up 1 to 3.
    const QByteArray live = "id: 4\ndata: {\"id\":\"srv-1\",\"method\":\"sampling/createMessage\",\"params\":{\"text\":\"ä\\nb\"}}\n\n";
    QVERIFY(stream.waitForBytes(expected.size() + live.size()));
    QCOMPARE(stream.received(), expected + live);
    // Delivering an event must not end the stream.
    QVERIFY(stream.isConnected());
}

void tst_StreamableHttpServerEventStream::queueKeepsNewestThousand()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();

    // Covers exactly one warning. The first 1000 messages fit, and number 1001 pushes out number
    // 1; a second drop would fail the test through init().
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(dropWarning));
    for (int i = 1; i <= 1001; ++i)
        server.plugin.send(notification(QString::number(i)));

    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(session));
    QByteArray expected = Wire::eventStreamHead;
    // Message 1 is gone, so message 2 leads with id 1 and message 1001 ends with id 1000. The
    // dropped message leaves no gap, since ids are given out on writing.
    for (int i = 2; i <= 1001; ++i)
        expected += sseEvent(i - 1, QString::number(i));
    QVERIFY(stream.waitForBytes(expected.size()));
    QCOMPARE(stream.received(), expected);
}

void tst_StreamableHttpServerEventStream::queueIsDiscardedByNewSession()
{
    // What the host sent before (or during) a session does not reach the next one.
    StreamableHttpServer server;
    // Sending before any session exists is allowed and causes no warning.
    QVERIFY(server.start());
    server.plugin.send(notification(QStringLiteral("before")));
    QByteArray session = server.openSession();
    server.plugin.send(notification(QStringLiteral("during")));
    // Opened without a DELETE first: a second initialize replaces the running session and empties
    // the queue.
    session = server.openSession();

    RawHttpClient stream;
    QVERIFY(openStream(stream, server, session));
    server.plugin.send(notification(QStringLiteral("after")));
    // Id 1 shows that the two discarded messages used up no ids.
    const QByteArray expected = Wire::eventStreamHead + sseEvent(1, QStringLiteral("after"));
    QVERIFY(stream.waitForBytes(expected.size()));
    QCOMPARE(stream.received(), expected);
}

void tst_StreamableHttpServerEventStream::newerStreamTakesOver()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();

    RawHttpClient first;
    QVERIFY(openStream(first, server, session));
    server.plugin.send(notification(QStringLiteral("one")));
    const QByteArray one = Wire::eventStreamHead + sseEvent(1, QStringLiteral("one"));
    // The event must have reached the first stream before the second one opens, or it would be
    // unclear which of them should carry it.
    QVERIFY(first.waitForBytes(one.size()));

    RawHttpClient second;
    // The same session id is used, so the newer GET displaces the older stream instead of being
    // refused.
    QVERIFY(openStream(second, server, session));
    QVERIFY(first.waitForClosed());
    // The displaced stream ends without any closing bytes.
    QCOMPARE(first.received(), one);

    server.plugin.send(notification(QStringLiteral("two")));
    // The second stream does not repeat event 1, yet the count goes on with 2.
    const QByteArray two = Wire::eventStreamHead + sseEvent(2, QStringLiteral("two"));
    QVERIFY(second.waitForBytes(two.size()));
    QCOMPARE(second.received(), two);
}

void tst_StreamableHttpServerEventStream::closedStreamQueuesAgain()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();

    RawHttpClient first;
    QVERIFY(openStream(first, server, session));
    // What the client writes on its stream is never taken for a request.
    first.write(StreamableHttpServer::deleteRequest(session));
    server.plugin.send(notification(QStringLiteral("one")));
    const QByteArray one = Wire::eventStreamHead + sseEvent(1, QStringLiteral("one"));
    QVERIFY(first.waitForBytes(one.size()));
    // Had the DELETE been obeyed, the session would have ended and an answer might have shown up
    // among these bytes.
    QCOMPARE(first.received(), one);
    first.abort();
    // The server learns of the abort through its event loop. Sending before it has dropped the
    // connection could put "two" on the dead stream instead of in the queue.
    QTRY_COMPARE(server.socketCount(), qsizetype(0));

    server.plugin.send(notification(QStringLiteral("two")));
    server.plugin.send(notification(QStringLiteral("three")));
    RawHttpClient second;
    QVERIFY(second.connectTo(server.port));
    second.write(StreamableHttpServer::get(session));
    // Only the messages sent after the abort were queued; "one" had been delivered and is not
    // repeated.
    const QByteArray expected = Wire::eventStreamHead + sseEvent(2, QStringLiteral("two")) + sseEvent(3, QStringLiteral("three"));
    QVERIFY(second.waitForBytes(expected.size()));
    QCOMPARE(second.received(), expected);
}

// The media type must be named outright and in lower case. A wildcard does not count, while
// further types beside it or a parameter such as ;q=0.9 do no harm.
void tst_StreamableHttpServerEventStream::acceptHeader_data()
{
    QTest::addColumn<QByteArray>("acceptLine");
    QTest::addColumn<bool>("opens");

    QTest::addRow("no accept") << QByteArray() << false;
    QTest::addRow("json only") << QByteArray("Accept: application/json\r\n") << false;
    QTest::addRow("wildcard") << QByteArray("Accept: */*\r\n") << false;
    QTest::addRow("other letter case") << QByteArray("Accept: Text/Event-Stream\r\n") << false;
    QTest::addRow("json and event stream") << QByteArray("Accept: application/json, text/event-stream\r\n") << true;
    QTest::addRow("event stream with parameter") << QByteArray("Accept: text/event-stream;q=0.9\r\n") << true;
}

void tst_StreamableHttpServerEventStream::acceptHeader()
{
    QFETCH(QByteArray, acceptLine);
    QFETCH(bool, opens);

    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    // Written by hand because get() puts in an Accept header of its own. The valid session id
    // leaves the Accept line as the one thing that varies.
    client.write("GET /mcp HTTP/1.1\r\n" + acceptLine + "Mcp-Session-Id: " + session + "\r\n\r\n");
    if (opens) {
        QVERIFY(client.waitForBytes(Wire::eventStreamHead.size()));
        QCOMPARE(client.received(), Wire::eventStreamHead);
        // An accepted stream stays open, whereas the refusal below comes with a close.
        QVERIFY(client.isConnected());
    } else {
        QVERIFY(client.waitForClosed());
        QCOMPARE(client.received(), Wire::answer("HTTP/1.1 406 Not Acceptable"));
    }
}

void tst_StreamableHttpServerEventStream::sendRouting_data()
{
    // What send() puts on the event stream: everything but a response.
    QTest::addColumn<QByteArray>("message");
    // A message that has a method goes out even if it also has a result. Without a method, an id
    // together with a result or an error makes it a response, which needs a waiting POST. The keys
    // in the rows are in alphabetical order, so the text survives parsing and writing unchanged.
    QTest::addColumn<bool>("onStream");

    QTest::addRow("method, id and result") << QByteArray(R"({"id":1,"method":"m","result":{}})") << true;
    QTest::addRow("only an id") << QByteArray(R"({"id":1})") << true;
    QTest::addRow("neither method nor id") << QByteArray(R"({"params":[]})") << true;
    QTest::addRow("response without its POST") << QByteArray(R"({"id":1,"result":{}})") << false;
    QTest::addRow("error response without its POST") << QByteArray(R"({"error":{"code":1,"message":"m"},"id":"e"})") << false;
}

void tst_StreamableHttpServerEventStream::sendRouting()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, onStream);

    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    RawHttpClient stream;
    QVERIFY(openStream(stream, server, session));

    // Announced before send(), since the warning is expected during that call. Qt Test also fails
    // the row if the warning never comes.
    if (!onStream)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No pending request for response, client is disconnected:")));
    server.plugin.send(Wire::object(message));
    // The marker makes an absence testable: if the response is dropped, the marker is the first
    // event and has id 1; otherwise it follows with id 2. No waiting for something that must not
    // happen is needed.
    server.plugin.send(notification(QStringLiteral("marker")));

    const QByteArray expected = Wire::eventStreamHead + (onStream ? "id: 1\ndata: " + message + "\n\n" + sseEvent(2, QStringLiteral("marker"))
                                                                  : sseEvent(1, QStringLiteral("marker")));
    QVERIFY(stream.waitForBytes(expected.size()));
    QCOMPARE(stream.received(), expected);
}

void tst_StreamableHttpServerEventStream::deleteEndsSession()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();

    RawHttpClient stream;
    QVERIFY(openStream(stream, server, session));
    // Takes over from the automatic answers and does nothing, so the POST below stays unanswered.
    // It is set after openSession(), which needs the automatic answer.
    server.onReceived = [](const QJsonObject &) { };
    RawHttpClient waiting;
    QVERIFY(waiting.connectTo(server.port));
    waiting.write(StreamableHttpServer::post(R"({"id":4,"method":"tools/call"})", session));
    // The two messages are the initialize and the tools/call. Waiting for the second ensures the
    // POST is pending when the DELETE arrives.
    QTRY_COMPARE(server.messages.size(), 2);

    QSignalSpy terminated(&server.plugin, &McpServerStreamHttpPluginInterface::sessionTerminated);
    QCOMPARE(server.exchange(StreamableHttpServer::deleteRequest(session)), deleted);
    QCOMPARE(terminated.count(), 1);
    QVERIFY(stream.waitForClosed());
    QCOMPARE(stream.received(), Wire::eventStreamHead);
    QVERIFY(waiting.waitForClosed());
    // The pending POST is closed without a status line or any other byte.
    QCOMPARE(waiting.received(), QByteArray());

    // The ended session's late answer is dropped quietly.
    server.plugin.send(QJsonObject{{QStringLiteral("id"), 4}, {QStringLiteral("result"), QJsonObject()}});

    // No session any more, until the next initialize.
    const QByteArray notFound = Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found");
    // After the end, a request that names the old session gets 404, while one without a session id
    // gets 400. Both GET and DELETE are tried with the old id, POST and DELETE without one.
    QCOMPARE(server.exchange(StreamableHttpServer::get(session)), notFound);
    QCOMPARE(server.exchange(StreamableHttpServer::deleteRequest(session)), notFound);
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"method":"n"})")),
             Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized"));
    QCOMPARE(server.exchange("DELETE /mcp HTTP/1.1\r\n\r\n"), Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized"));
    // Brings back the automatic initialize answer that openSession() waits for.
    server.onReceived = nullptr;
    const QByteArray next = server.openSession();
    QVERIFY(!next.isEmpty());
    QCOMPARE(server.exchange(StreamableHttpServer::deleteRequest(next)), deleted);
    // The refused DELETE requests in between emitted no signal; the two successful ones account
    // for both.
    QCOMPARE(terminated.count(), 2);
}

void tst_StreamableHttpServerEventStream::eventIdsRestartOnlyAfterStop()
{
    StreamableHttpServer server;
    QVERIFY(server.start());

    // Opens a new session and stream, sends one message and compares its id. It returns a bool
    // because QVERIFY and QCOMPARE leave with a plain return, which would not fit a lambda with a
    // result.
    const auto nextEvent = [&server](quint64 expectedId) {
        const QByteArray session = server.openSession();
        RawHttpClient stream;
        if (!openStream(stream, server, session))
            return false;
        server.plugin.send(notification(QStringLiteral("n")));
        const QByteArray expected = Wire::eventStreamHead + sseEvent(expectedId, QStringLiteral("n"));
        return stream.waitForBytes(expected.size()) && stream.received() == expected;
    };

    QVERIFY(nextEvent(1));
    // A new session, after a DELETE of the old one, keeps counting.
    const QByteArray session = server.openSession();
    QCOMPARE(server.exchange(StreamableHttpServer::deleteRequest(session)), deleted);
    QVERIFY(nextEvent(2));

    server.plugin.stop();
    // start() asks for a free port again and updates server.port, which the lambda reads through
    // its reference.
    QVERIFY(server.start());
    QVERIFY(nextEvent(1));
}

void tst_StreamableHttpServerEventStream::eventsSentRightBeforeStopStillLeave()
{
    // Events are handed to the kernel lazily; stopping in the same turn must not lose them.
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    RawHttpClient stream;
    QVERIFY(openStream(stream, server, session));

    server.plugin.send(notification(QStringLiteral("last-1")));
    server.plugin.send(notification(QStringLiteral("last-2")));
    // No event loop runs between the two sends and the stop, so stop() itself has to see to it
    // that the pending bytes leave.
    server.plugin.stop();

    const QByteArray expected = Wire::eventStreamHead + sseEvent(1, QStringLiteral("last-1")) + sseEvent(2, QStringLiteral("last-2"));
    // The client reads after the server has stopped and must still get both events complete.
    QVERIFY(stream.waitForBytes(expected.size()));
    QCOMPARE(stream.received(), expected);
}

void tst_StreamableHttpServerEventStream::eventLeavesWhileHostBlocks()
{
    // A host sends a progress notification and then works without returning
    // to its event loop: the notification must reach the client meanwhile.
    // The client reads on a thread of its own, with blocking calls.
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    enum Phase { Connecting, StreamOpen, EventArrived, Failed };
    // Shared by both threads, hence atomic. The client moves it from Connecting to StreamOpen and
    // on to EventArrived, or to Failed; the main thread just reads it.
    std::atomic<int> phase{Connecting};
    QByteArray received;
    // Copied so that the client thread does not touch the server object, which belongs to the main
    // thread.
    const quint16 port = server.port;
    std::thread client([&phase, &received, port, session] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000)) {
            phase = Failed;
            return;
        }
        socket.write(StreamableHttpServer::get(session));
        socket.waitForBytesWritten(5000);
        QByteArray data;
        // The blank line ends the head, which may arrive in several pieces. A silent server ends
        // the loop after 5 seconds, and the check below then sets Failed.
        while (!data.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            data += socket.readAll();
        phase = data.startsWith(Wire::eventStreamHead) ? StreamOpen : Failed;
        // The search starts behind the head, at byte 96, and looks for the blank line that ends an
        // event. If the head was wrong, the phase is Failed and the loop is skipped.
        while (phase == StreamOpen && data.indexOf("\n\n", Wire::eventStreamHead.size()) < 0 && socket.waitForReadyRead(5000))
            data += socket.readAll();
        // Written without a lock; the main thread reads it after join(), which orders the two
        // accesses.
        received = data;
        if (phase == StreamOpen && data.indexOf("\n\n", Wire::eventStreamHead.size()) >= 0)
            phase = EventArrived;
    });

    // The server needs its event loop to open the stream.
    const bool answered = QTest::qWaitFor([&phase] { return phase != Connecting; }, 5000);
    // Kept as a copy because the phase moves on once the event is sent, and the comparison at the
    // end needs the earlier value.
    const int opened = phase;
    if (opened == StreamOpen) {
        server.plugin.send(notification(QStringLiteral("notifications/progress")));
        // Busy: no event loop until the client has seen the event (or time is up).
        const QDeadlineTimer deadline(5000);
        // Yields without processing events, so the server gets no help from the event loop here.
        // If the event waited for that loop, the phase would stay at StreamOpen until the
        // deadline.
        while (phase == StreamOpen && !deadline.hasExpired())
            std::this_thread::yield();
    }
    const int reached = phase;
    // The checks come after this because a failing one returns at once, and destroying a
    // std::thread that has not been joined ends the whole program.
    client.join();

    QVERIFY(answered);
    QCOMPARE(opened, int(StreamOpen));
    QCOMPARE(reached, int(EventArrived));
    QCOMPARE(received, Wire::eventStreamHead + sseEvent(1, QStringLiteral("notifications/progress")));
}

// Supplies an application object without a GUI, whose event loop the sockets need.
QTEST_GUILESS_MAIN(tst_StreamableHttpServerEventStream)
#include "tst_streamablehttpserver_eventstream.moc"
