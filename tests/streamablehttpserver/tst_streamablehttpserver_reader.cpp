/*
 * Sends hand-built HTTP bytes over a socket to a running server, then compares the complete answer
 * and the JSON messages that reached the host. Most cases are table rows: readRequest_data() lists
 * the pieces to write, the answer, the delivered messages and the warning, and readRequest() plays
 * each row against a fresh server. Two further tests cover what a table cannot: a body exactly at
 * the size limit, and clients that vanish in mid-exchange. They share the head builders below and
 * letServerRead(), which stands between two writes so that the server sees the first one alone.
 * Valid GET heads here carry no Accept line, so a 406 answer shows that the head was read to its
 * end and found well-formed.
 */
#include "streamablehttpfixture.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <vector>

// The request reader on the wire: how request bytes, in whatever pieces they
// arrive, become one request or a bare error status, and that no connection
// outlives its client.
class tst_StreamableHttpServerReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() before every test function and every data row, not as a test of its own.
    void init();

    void readRequest_data();
    void readRequest();
    void bodyAtTheSizeLimit();
    void abandonedConnectionsLeaveNoSocket();

private:
    // Returns once the server has looked at everything sent so far: a full
    // exchange on a second connection needs more turns of the event loop than
    // reading bytes that are already waiting.
    void letServerRead(quint16 port);
};

namespace {

// A POST that every state of the server accepts: an initialize notification
// gets 202 and starts a session nobody knows.
const QByteArray initializeNotification = R"({"method":"initialize"})";

// The result is a finished head: each line in extraLines must bring its own CR LF, and the last CR
// LF added here is the empty line. Callers append the body directly, or chop bytes off the end to
// cut the terminator apart.
QByteArray postHead(const QByteArray &extraLines)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraLines + "\r\n";
}

// A GET head of exactly size bytes that has not ended yet.
QByteArray unterminatedGet(qsizetype size)
{
    // The start is 30 bytes long, so size must be at least 30; a size of 65532 gets 65502 padding
    // bytes. No line end follows, which leaves the header line open as well as the head.
    QByteArray head = "GET /mcp HTTP/1.1\r\nX-Padding: ";
    head.append(size - head.size(), 'a');
    return head;
}

// Each piece costs a full letServerRead() exchange in readRequest(), so this suits short requests
// only.
QList<QByteArray> bytewise(const QByteArray &bytes)
{
    QList<QByteArray> pieces;
    for (char byte : bytes)
        pieces.append(QByteArray(1, byte));
    return pieces;
}

const QByteArray notAcceptable = "HTTP/1.1 406 Not Acceptable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}

void tst_StreamableHttpServerReader::init()
{
    // The pattern matches any warning with text in it, so a row with an empty warning column also
    // asserts silence. Warnings announced with ignoreMessage() are taken out first and do not fail
    // the test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerReader::letServerRead(quint16 port)
{
    // OPTIONS is answered with 405 from the head alone and delivers no message, so the exchange
    // leaves server.messages untouched. A mismatch here returns only from this helper: the test is
    // marked as failed, but its caller runs on.
    QCOMPARE(RawHttpClient::exchange(port, "OPTIONS /mcp HTTP/1.1\r\n\r\n"),
             Wire::answer("HTTP/1.1 405 Method Not Allowed", "Allow: GET, POST, DELETE\r\n"));
}

void tst_StreamableHttpServerReader::readRequest_data()
{
    // Pieces are written one after another; before each next piece the
    // server must have read the previous ones and neither answered nor closed.
    QTest::addColumn<QList<QByteArray>>("pieces");
    // The answer is compared as the whole byte stream up to the close, so anything sent after it
    // fails the row too.
    QTest::addColumn<QByteArray>("expected");
    // The messages the host must have received, as compact JSON in order of arrival; empty when
    // the request must stop before the host.
    QTest::addColumn<QByteArrayList>("delivered");
    // A regular expression for the one warning the row must cause, or empty for none.
    QTest::addColumn<QString>("warning");

    const QByteArray wholePost = StreamableHttpServer::post(initializeNotification);
    const QByteArrayList deliveredPost{initializeNotification};
    // Computed from the body (23 bytes), so the rows stay valid if the notification text changes.
    const QByteArray lengthLine = "Content-Length: " + QByteArray::number(initializeNotification.size()) + "\r\n";

    QTest::addRow("in one piece") << QList<QByteArray>{wholePost} << Wire::accepted << deliveredPost << QString();
    QTest::addRow("one byte at a time") << bytewise(wholePost) << Wire::accepted << deliveredPost << QString();
    // chopped(1) takes off the last LF, so the first piece ends in CR LF CR. A reader that
    // searches only the newly arrived bytes for the terminator would miss it here and wait for
    // ever.
    QTest::addRow("terminator split after CR LF CR")
        << QList<QByteArray>{postHead(lengthLine).chopped(1), "\n" + initializeNotification}
        << Wire::accepted << deliveredPost << QString();
    QTest::addRow("terminator split in the middle")
        << QList<QByteArray>{postHead(lengthLine).chopped(2), "\r\n" + initializeNotification}
        << Wire::accepted << deliveredPost << QString();
    // The first piece holds the complete head and 5 of the 23 body bytes; the server must wait for
    // the other 18 without answering.
    QTest::addRow("body in two pieces")
        << QList<QByteArray>{postHead(lengthLine) + initializeNotification.left(5), initializeNotification.mid(5)}
        << Wire::accepted << deliveredPost << QString();
    QTest::addRow("header lines ending in a bare line feed")
        << QList<QByteArray>{"POST /mcp HTTP/1.1\nHost: 127.0.0.1\n" + lengthLine + "\r\n" + initializeNotification}
        << Wire::accepted << deliveredPost << QString();

    // The head limit holds for the whole head, up to and including its empty
    // line, however it arrives: a boundary pair, and one large write.
    QTest::addRow("head of 65536 bytes")
        << QList<QByteArray>{unterminatedGet(65532), "\r\n\r\n"} << notAcceptable << QByteArrayList() << QString();
    // 65533 bytes plus the 4 of the terminator make 65537, one over the limit. The first piece
    // alone is still below it, so the refusal may come only after the second.
    QTest::addRow("head of 65537 bytes")
        << QList<QByteArray>{unterminatedGet(65533), "\r\n\r\n"}
        << Wire::answer("HTTP/1.1 431 Request Header Fields Too Large") << QByteArrayList() << QString();
    // The terminator is already in the same write, so finding the end of the head must not bypass
    // the size check.
    QTest::addRow("head of 96 KiB in one write")
        << QList<QByteArray>{unterminatedGet(98304) + "\r\n\r\n"}
        << Wire::answer("HTTP/1.1 431 Request Header Fields Too Large") << QByteArrayList() << QString();

    // Malformed heads: what another reader in front might frame differently.
    const QByteArray badRequest = Wire::answer("HTTP/1.1 400 Bad Request");
    // The name goes through "%s" because addRow() takes a printf-style format. Each head is sent
    // in one piece and must give a 400 with no message delivered and no warning logged.
    const auto malformed = [&](const char *name, const QByteArray &head) {
        QTest::addRow("%s", name) << QList<QByteArray>{head} << badRequest << QByteArrayList() << QString();
    };
    malformed("request line of two words", "GET /mcp\r\nAccept: text/event-stream\r\n\r\n");
    // Splitting at each single space gives "GET", "", "/mcp" and "HTTP/1.1": four parts. The next
    // row has the right count of three, but its middle part is empty, so counting parts is not
    // enough.
    malformed("request line of four parts", "GET  /mcp HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
    malformed("empty target between two spaces", "GET  HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
    malformed("version not HTTP", "GET /mcp SPDY/9\r\n\r\n");
    malformed("white space before the request line", " GET /mcp HTTP/1.1\r\n\r\n");
    // The length line and the body are correct here, so the line without a colon is the only
    // reason for the 400.
    malformed("header line without colon", postHead("No colon here\r\n" + lengthLine) + initializeNotification);
    malformed("header line beginning with a colon", postHead(": leading colon\r\n" + lengthLine) + initializeNotification);
    malformed("white space before a colon", postHead("Content-Length : 22\r\n"));
    // A reader that joins folded lines takes the second line as part of X-Note, while one that
    // does not sees a length of 5 next to the real 23.
    malformed("folded line", postHead("X-Note: a\r\n Content-Length: 5\r\n" + lengthLine) + initializeNotification);
    // Bare line feeds end lines, and the head, as CR LF does: never a wait.
    QTest::addRow("head of bare line feeds")
        << QList<QByteArray>{"OPTIONS /mcp HTTP/1.1\nHost: 127.0.0.1\n\n"}
        << Wire::answer("HTTP/1.1 405 Method Not Allowed", "Allow: GET, POST, DELETE\r\n") << QByteArrayList() << QString();
    // The CR LF after the request line is already the empty line, so the Accept line belongs to
    // whatever follows the head. The 406 proves it was not read as a header; with it, the GET
    // would have got past that check.
    QTest::addRow("bare empty line ends the head")
        << QList<QByteArray>{"GET /mcp HTTP/1.1\n\r\nAccept: text/event-stream\r\n\r\n"} << notAcceptable << QByteArrayList() << QString();
    // A header that decides access, given twice with different values.
    malformed("two different tokens", "GET /mcp HTTP/1.1\r\nAuthorization: Bearer bad\r\nAuthorization: Bearer good\r\n\r\n");
    malformed("two different origins", "GET /mcp HTTP/1.1\r\nOrigin: http://evil.example\r\nOrigin: http://127.0.0.1\r\n\r\n");
    malformed("two different hosts", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n");
    malformed("two different session ids", "GET /mcp HTTP/1.1\r\nMcp-Session-Id: a\r\nMcp-Session-Id: b\r\n\r\n");
    malformed("bare carriage return in a value", postHead("X-Note: a\rb\r\n" + lengthLine) + initializeNotification);
    // The names differ in case but mean the same header, so 5 and 23 contradict each other.
    // Repeating an equal value is accepted, as the row "the same content-length twice" shows.
    malformed("two different content-length values",
              postHead("Content-Length: 5\r\ncontent-LENGTH: " + QByteArray::number(initializeNotification.size()) + "\r\n") + initializeNotification);
    // Only plain decimal digits count as a length: a sign, a list, trailing letters or an empty
    // value gives 400, even where a lenient number parser would find a usable number.
    malformed("content-length +43", postHead("Content-Length: +43\r\n"));
    malformed("content-length as a list", postHead("Content-Length: 22, 22\r\n"));
    malformed("content-length -1", postHead("Content-Length: -1\r\n"));
    malformed("content-length 12abc", postHead("Content-Length: 12abc\r\n"));
    malformed("empty content-length", postHead("Content-Length:\r\n"));
    QTest::addRow("version 9.9")
        << QList<QByteArray>{"GET /mcp HTTP/9.9\r\n\r\n"} << Wire::answer("HTTP/1.1 505 HTTP Version Not Supported") << QByteArrayList() << QString();
    QTest::addRow("version 1.0 is read") << QList<QByteArray>{"GET /mcp HTTP/1.0\r\n\r\n"} << notAcceptable << QByteArrayList() << QString();
    QTest::addRow("the same content-length twice")
        << QList<QByteArray>{postHead(lengthLine + lengthLine) + initializeNotification} << Wire::accepted << deliveredPost << QString();

    // Transfer-Encoding is refused by its presence alone: a valid length beside it does not help,
    // and in the next row neither does an empty value.
    QTest::addRow("transfer-encoding next to a valid content-length")
        << QList<QByteArray>{postHead("Transfer-Encoding: chunked\r\n" + lengthLine) + initializeNotification}
        << Wire::answer("HTTP/1.1 501 Not Implemented") << QByteArrayList() << QString();
    QTest::addRow("empty transfer-encoding")
        << QList<QByteArray>{"GET /mcp HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n"}
        << Wire::answer("HTTP/1.1 501 Not Implemented") << QByteArrayList() << QString();
    // One byte over 64 MiB. No body is sent, so the answer has to come from the announced length.
    QTest::addRow("content-length 67108865")
        << QList<QByteArray>{postHead("Content-Length: 67108865\r\n")} << Wire::answer("HTTP/1.1 413 Content Too Large") << QByteArrayList()
        << QString();
    // One byte over 4 MiB, the lower limit that holds when the head names no session.
    // bodyAtTheSizeLimit() sends 64 MiB within a session.
    QTest::addRow("content-length over 4 MiB outside a session")
        << QList<QByteArray>{postHead("Content-Length: 4194305\r\n")} << Wire::answer("HTTP/1.1 413 Content Too Large") << QByteArrayList()
        << QString();
    // Thirty digits do not fit a 64-bit integer, yet the value is well-formed: it must count as
    // too large, neither as malformed nor as a wrapped small number.
    QTest::addRow("content-length of 30 digits")
        << QList<QByteArray>{postHead("Content-Length: 123456789012345678901234567890\r\n")} << Wire::answer("HTTP/1.1 413 Content Too Large")
        << QByteArrayList() << QString();
    QTest::addRow("POST without content-length")
        << QList<QByteArray>{postHead(QByteArray())} << Wire::answer("HTTP/1.1 411 Length Required") << QByteArrayList() << QString();
    // Zero is a valid length, unlike a missing one. The empty body goes on to the JSON parser,
    // which rejects it with a warning.
    QTest::addRow("POST with content-length 0 is read")
        << QList<QByteArray>{postHead("Content-Length: 0\r\n")} << Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32700, "Parse error")
        << QByteArrayList() << QStringLiteral("^Invalid json:");
    // Methods are case-sensitive, so "post" is an unknown method and gets 405 instead of the 411 a
    // POST would get.
    QTest::addRow("lower-case post needs no content-length")
        << QList<QByteArray>{"post /mcp HTTP/1.1\r\n\r\n"}
        << Wire::answer("HTTP/1.1 405 Method Not Allowed", "Allow: GET, POST, DELETE\r\n") << QByteArrayList() << QString();
    // The 5 announced bytes never arrive; a server that waited for them before answering would
    // hang this row.
    QTest::addRow("GET refused before its body")
        << QList<QByteArray>{"GET /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\n"} << notAcceptable << QByteArrayList() << QString();

    // Both requests arrive in one write. One answer and one delivered message show that the bytes
    // after the first body are dropped at the close.
    QTest::addRow("two pipelined requests, only the first handled")
        << QList<QByteArray>{wholePost + StreamableHttpServer::post(R"({"method":"notifications/second"})")}
        << Wire::accepted << deliveredPost << QString();
}

void tst_StreamableHttpServerReader::readRequest()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArrayList, delivered);
    QFETCH(QString, warning);

    // Must be registered before the request is sent. It also works as a check, since Qt Test fails
    // the function if the announced message never comes.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));

    StreamableHttpServer server;
    QVERIFY(server.start());

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            letServerRead(server.port);
            // An early answer or close would mean that the server decided on an incomplete
            // request.
            QVERIFY2(client.isConnected() && client.received().isEmpty(), client.received().constData());
        }
        client.write(pieces.at(i));
    }
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), expected);

    QByteArrayList messages;
    // std::as_const keeps the range loop from detaching the Qt container.
    for (const QJsonObject &message : std::as_const(server.messages))
        messages.append(Wire::compact(message));
    QCOMPARE(messages, delivered);
}

void tst_StreamableHttpServerReader::bodyAtTheSizeLimit()
{
    // The largest body announced (64 MiB) waits for all of its bytes, then
    // reaches the host whole.
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());
    // Drops what opening the session left behind, so the checks below count the upload alone.
    server.messages.clear();

    const QByteArray prefix = R"({"method":"notifications/upload","params":{"padding":")";
    const QByteArray suffix = R"("}})";
    QByteArray body = prefix;
    // The prefix has 54 bytes and the suffix 3, which leaves 67108807 bytes of padding.
    body.append(67108864 - prefix.size() - suffix.size(), 'x');
    body.append(suffix);
    QCOMPARE(body.size(), 67108864);

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    // The session id is essential: without it any length over 4 MiB is answered with 413.
    client.write(postHead("Mcp-Session-Id: " + session + "\r\nContent-Length: 67108864\r\n"));
    letServerRead(server.port);
    // The first 1048576 bytes go out alone, so the checks below see the server with a partly
    // received body.
    client.write(body.left(1 << 20));
    letServerRead(server.port);
    QVERIFY(client.isConnected());
    QVERIFY(client.received().isEmpty());
    QVERIFY(server.messages.isEmpty());

    client.write(body.mid(1 << 20));
    QVERIFY(client.waitForClosed(30000));
    QCOMPARE(client.received(), Wire::accepted);
    QCOMPARE(server.messages.size(), 1);
    const QJsonObject params = server.messages.constFirst().value(QLatin1String("params")).toObject();
    // The padding length shows that no byte was lost or added where the two writes meet.
    QCOMPARE(params.value(QLatin1String("padding")).toString().size(), 67108864 - prefix.size() - suffix.size());
}

void tst_StreamableHttpServerReader::abandonedConnectionsLeaveNoSocket()
{
    // Clients in every state a connection can be left in go away without a
    // word: the server must drop each connection and everything tied to it.
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());
    // The host takes each request but never replies, which keeps the tools/list connections open.
    server.onReceived = [](const QJsonObject &) { };

    const QList<QByteArray> starts{
        QByteArray(), // connected, nothing sent
        "POST /mcp HTTP/1.1\r\nContent-Le", // head cut short
        postHead("Content-Length: 100\r\n") + "{\"method\":", // body cut short
        unterminatedGet(60000), // a large unfinished head
    };
    // Owns the clients so that their connections stay open until the abort() loop.
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int round = 0; round < 10; ++round) {
        for (const QByteArray &start : starts) {
            clients.push_back(std::make_unique<RawHttpClient>());
            QVERIFY(clients.back()->connectTo(server.port));
            clients.back()->write(start);
        }
        // A request still waiting for the host's response.
        clients.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(clients.back()->connectTo(server.port));
        clients.back()->write(StreamableHttpServer::post(R"({"id":)" + QByteArray::number(round) + R"(,"method":"tools/list"})", session));
    }
    // The event stream, also left behind.
    clients.push_back(std::make_unique<RawHttpClient>());
    QVERIFY(clients.back()->connectTo(server.port));
    clients.back()->write(StreamableHttpServer::get(session));
    // Waits until the stream is established; otherwise the abort could overtake the GET and no
    // open stream would be tested.
    QVERIFY(clients.back()->waitForBytes(Wire::eventStreamHead.size()));

    // Ten tools/list requests plus the one message left from opening the session.
    QTRY_COMPARE(server.messages.size(), 11);
    // 10 rounds of 5 clients plus the stream make 51. Without this check, a count of 0 below could
    // also mean that the connections were never accepted.
    QTRY_COMPARE(server.socketCount(), qsizetype(clients.size()));
    for (const auto &client : clients)
        client->abort();
    QTRY_COMPARE(server.socketCount(), qsizetype(0));

    // Nothing refers to the lost connections any more: their responses find
    // no request, and a notification waits for the next stream.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No pending request for response, client is disconnected:")));
    // Id 3 belongs to the request of round 3, whose client is gone.
    server.plugin.send(QJsonObject{{QStringLiteral("id"), 3}, {QStringLiteral("result"), QJsonObject()}});
    server.plugin.send(QJsonObject{{QStringLiteral("method"), QStringLiteral("notifications/later")}});
    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    // The old session id still works: the session outlives its lost connections.
    stream.write(StreamableHttpServer::get(session));
    const QByteArray event = "id: 1\ndata: {\"method\":\"notifications/later\"}\n\n";
    // An event stream stays open, so the test waits for a byte count rather than for the close.
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size() + event.size()));
    QCOMPARE(stream.received(), Wire::eventStreamHead + event);
}

// Runs the tests with an event loop but without a GUI. The moc include has to follow because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_StreamableHttpServerReader)
#include "tst_streamablehttpserver_reader.moc"
