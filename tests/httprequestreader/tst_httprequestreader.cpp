/*
 * Checks how many bytes McpServerHttpRequestReader takes, which state it ends in and what request
 * comes out. The reader works in two steps: feed() takes the head and stops, then the caller calls
 * readBody() and goes on feeding until the state is Complete or Failed. The table rows go through
 * readInPieces(), which plays that caller under small limits. The three other tests drive readers
 * with default limits by hand and check the byte counts at each stop.
 */
#include "mcpserverhttprequestreader_p.h"

#include <QTest>

// The request reader fed raw bytes, with small limits: each row is read in
// one piece and again one byte at a time, and both must give the same
// outcome.
class tst_HttpRequestReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void read_data();
    void read();
    void stopsAtTheEndOfTheHead();
    void takesNothingPastTheBody();
    void readsIntoGivenStorage();
};

namespace {

using State = McpServerHttpRequestReader::State;

constexpr qsizetype headLimit = 64;
constexpr qint64 bodyLimit = 16;

struct Outcome {
    State state = State::ReadingHead;
    int status = 0;
    McpServerHttpRequestReader::Request request;
};

// Feeds bytes in pieces of step bytes and continues with the body as soon
// as the head is complete, as the server does after its checks.
Outcome readInPieces(const QByteArray &bytes, qsizetype step)
{
    McpServerHttpRequestReader reader(headLimit, bodyLimit);
    for (qsizetype offset = 0; offset < bytes.size();) {
        const QByteArrayView piece = QByteArrayView(bytes).sliced(offset, qMin(step, bytes.size() - offset));
        qsizetype used = reader.feed(piece);
        if (reader.state() == State::HeadComplete) {
            reader.readBody();
            // readBody() has to come before this second feed, because in HeadComplete the reader
            // takes nothing. When the piece ended with the head, this feeds an empty view.
            used += reader.feed(piece.sliced(used));
        }
        offset += used;
        // A complete reader takes no more bytes, so without the break the offset would stand still
        // and the loop would never end. The row with a second request behind "ok" leaves through
        // here with bytes still unread.
        if (reader.state() == State::Failed || reader.state() == State::Complete)
            break;
    }
    // Braces evaluate their values from left to right, so state and status are read before
    // takeRequest() hands the request out.
    return Outcome{reader.state(), reader.errorStatus(), reader.takeRequest()};
}

}

void tst_HttpRequestReader::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");

    const auto complete = [](const char *name, const QByteArray &bytes, const QByteArray &method, const QByteArray &body) {
        QTest::addRow("%s", name) << bytes << State::Complete << 0 << method << body;
    };
    // A failed request must come out with an empty method and body, even where its request line
    // was well formed.
    const auto failed = [](const char *name, const QByteArray &bytes, int status) {
        QTest::addRow("%s", name) << bytes << State::Failed << status << QByteArray() << QByteArray();
    };

    complete("GET without body", "GET /mcp HTTP/1.1\r\nHost: a\r\n\r\n", "GET", QByteArray());
    complete("POST with body", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "hello");
    complete("bytes past the body are not taken", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n", "POST", "ok");
    complete("bare line feeds between lines", "POST / HTTP/1.0\nContent-Length: 1\r\n\r\nx", "POST", "x");
    complete("bare line feeds throughout", "POST / HTTP/1.1\nContent-Length: 1\n\nx", "POST", "x");
    complete("bare line feed ends a CR LF head", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\nx", "POST", "x");
    complete("CR LF ends a bare line feed head", "POST / HTTP/1.1\nContent-Length: 1\n\r\nx", "POST", "x");
    // The head ends at the second line feed, so the X line counts as bytes past the request and is
    // not taken.
    complete("bare empty line ends the head early", "GET / HTTP/1.1\n\nX: a\r\n\r\n", "GET", QByteArray());
    complete("same token twice", "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: a\r\n\r\n", "GET", QByteArray());
    complete("other headers may differ", "GET / HTTP/1.1\r\nAccept: a\r\nAccept: b\r\n\r\n", "GET", QByteArray());
    complete("same length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", "POST", "x");
    complete("leading zeros", "POST / HTTP/1.1\r\nContent-Length: 0003\r\n\r\nabc", "POST", "abc");
    complete("body at the limit", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "POST", "0123456789abcdef");
    // The limit counts the whole head with its closing empty line: 16 bytes of request line, 3 for
    // "X: ", 41 letters and 4 for the two line ends make 64. The matching failure row has 42
    // letters and reaches 65.
    complete("head at the limit", "GET / HTTP/1.1\r\nX: " + QByteArray(64 - 23, 'a') + "\r\n\r\n", "GET", QByteArray());

    // Input that runs out is no failure: the state stays where it was, and takeRequest() shows the
    // part of the body that arrived. Neither helper fits a request still being read, so these two
    // rows are written out.
    QTest::addRow("body still missing") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel") << State::ReadingBody << 0
                                        << QByteArray("POST") << QByteArray("hel");
    QTest::addRow("head not ended") << QByteArray("GET / HTTP/1.1\r\nX: y\r\n\r") << State::ReadingHead << 0 << QByteArray() << QByteArray();

    failed("head one byte over the limit", "GET / HTTP/1.1\r\nX: " + QByteArray(64 - 22, 'a') + "\r\n\r\n", 431);
    // At 119 bytes with no empty line, the reader has to give up on the length alone instead of
    // waiting for the end.
    failed("head over the limit, no end", "GET / HTTP/1.1\r\nX: " + QByteArray(100, 'a'), 431);
    failed("body over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413);
    // Twenty digits overflow a 64-bit integer, yet the answer must be the one for a body that is
    // too large, not the 400 of a malformed number.
    failed("length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 413);
    failed("POST without length", "POST / HTTP/1.1\r\n\r\n", 411);
    failed("transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501);
    failed("version 2.0", "GET / HTTP/2.0\r\n\r\n", 505);
    failed("version in lower case", "GET / http/1.1\r\n\r\n", 400);
    failed("version with two digits", "GET / HTTP/1.10\r\n\r\n", 400);
    failed("no version", "GET /\r\n\r\n", 400);
    failed("method not a token", "G(T / HTTP/1.1\r\n\r\n", 400);
    failed("control character in target", "GET /\x01 HTTP/1.1\r\n\r\n", 400);
    failed("two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400);
    failed("length with sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400);
    failed("length with inner space", "POST / HTTP/1.1\r\nContent-Length: 1 1\r\n\r\nx", 400);
    failed("space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400);
    failed("tab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", 400);
    failed("folded with space", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400);
    failed("folded with tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", 400);
    failed("line without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400);
    failed("empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400);
    // The explicit length of 26 is needed because the array would otherwise end at the NUL: 16
    // bytes of request line, 6 for the X line and 4 for the line ends.
    failed("NUL in a value", QByteArray("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400);
    // Without a line feed the CR does not end the line, so the text behind it must not pass as a
    // header of its own.
    failed("bare CR in a line", "GET / HTTP/1.1\r\nX: a\rContent-Length: 1\r\n\r\n", 400);
    failed("two different tokens", "GET / HTTP/1.1\r\nAuthorization: a\r\nauthorization: b\r\n\r\n", 400);
    failed("two different origins", "GET / HTTP/1.1\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n", 400);
    failed("two different hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400);
    failed("two different session ids", "GET / HTTP/1.1\r\nMcp-Session-Id: a\r\nMcp-Session-Id: b\r\n\r\n", 400);
}

void tst_HttpRequestReader::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(State, state);
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);

    // First the whole input in one piece, then single bytes, where each line end is split between
    // two calls.
    for (const qsizetype step : {bytes.size(), qsizetype(1)}) {
        const Outcome outcome = readInPieces(bytes, step);
        QCOMPARE(outcome.state, state);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.request.method, method);
        QCOMPARE(outcome.request.body, body);
    }
}

void tst_HttpRequestReader::stopsAtTheEndOfTheHead()
{
    // Nothing of the body is taken before the caller has accepted the head.
    const QByteArray head = "POST /mcp HTTP/1.1\r\nContent-Length: 4\r\nAuthorization: Bearer x\r\n\r\n";
    // This head is 66 bytes long and would break headLimit, so the default limits have to stay.
    McpServerHttpRequestReader reader;
    QCOMPARE(reader.feed(head + "body"), head.size());
    QCOMPARE(reader.state(), State::HeadComplete);
    QCOMPARE(reader.feed("body"), 0);
    QCOMPARE(reader.currentRequest().path, QByteArray("/mcp"));
    QCOMPARE(reader.currentRequest().headers.value("authorization"), QByteArray("Bearer x"));
    QCOMPARE(reader.currentRequest().headers.value("content-length"), QByteArray("4"));
    QVERIFY(reader.currentRequest().body.isEmpty());

    reader.readBody();
    QCOMPARE(reader.remainingBodyLength(), 4);
    QCOMPARE(reader.feed("bo"), 2);
    QCOMPARE(reader.state(), State::ReadingBody);
    QCOMPARE(reader.feed("dyXX"), 2);
    QCOMPARE(reader.state(), State::Complete);
    QCOMPARE(reader.takeRequest().body, QByteArray("body"));
}

void tst_HttpRequestReader::takesNothingPastTheBody()
{
    McpServerHttpRequestReader reader;
    QVERIFY(!reader.hasStarted());
    QCOMPARE(reader.feed("GET / HTTP/1.1\r\n\r\nGET"), 18);
    QVERIFY(reader.hasStarted());
    // With no Content-Length there is nothing to wait for, so the state goes to Complete without
    // another feed.
    reader.readBody();
    QCOMPARE(reader.state(), State::Complete);
    QCOMPARE(reader.feed("more"), 0);
}

void tst_HttpRequestReader::readsIntoGivenStorage()
{
    // The buffer of an earlier request serves again: its memory, none of its bytes.
    QByteArray storage(300, 'o');
    const char *const memory = storage.constData();
    McpServerHttpRequestReader reader;
    const QByteArray head = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
    QCOMPARE(reader.feed(head), head.size());
    // Moving is what hands the memory over. With a copy the buffer would be shared, and QByteArray
    // detaches to new memory when a shared one is written, so the address check below would fail.
    reader.readBody(std::move(storage));
    QCOMPARE(reader.feed("new"), 3);
    QCOMPARE(reader.state(), State::Complete);
    const McpServerHttpRequestReader::Request request = reader.takeRequest();
    QCOMPARE(request.body, QByteArray("new"));
    QCOMPARE(request.body.constData(), memory);

    // A body larger than the storage still arrives whole.
    McpServerHttpRequestReader larger;
    const QByteArray largeHead = "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
    QCOMPARE(larger.feed(largeHead), largeHead.size());
    larger.readBody(QByteArray("xy"));
    QCOMPARE(larger.feed("0123456789ab"), 12);
    QCOMPARE(larger.takeRequest().body, QByteArray("0123456789ab"));
}

QTEST_APPLESS_MAIN(tst_HttpRequestReader)
#include "tst_httprequestreader.moc"
