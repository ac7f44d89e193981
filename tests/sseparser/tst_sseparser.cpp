/*
 * Checks how McpProtocolSseParser turns a stream of server-sent events into events, an id to
 * resume from and a retry time. Table tests feed one stream per row and compare the events
 * returned by feed(), then read lastEventId() and retry(), which hold what that feed left behind.
 * The chunking tests cut one mixed stream at many offsets and expect the same events wherever the
 * cuts fall. The remaining tests cover a connection that ends in the middle of an event, where
 * resetConnection() must drop the unfinished part but keep the id and retry time, and clear(),
 * which forgets those too. Events are compared as text made by describe().
 */
#include "mcpprotocolsseparser.h"

#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSseParser;

using Event = McpProtocolSseParser::Event;
using Events = QList<Event>;

// Needed for Events to be the type of a QTest data column. It stands at global scope because the
// macro specializes a Qt template and cannot be used inside the unnamed namespace below.
Q_DECLARE_METATYPE(Events)

namespace {

// Builds an expected event. Leaving out the id means that no id was in force when the event was
// dispatched.
Event ev(const QByteArray &type, const QByteArray &data, const QByteArray &id = {})
{
    // The values are positional, so their order must follow that of Event: type, data, id.
    return Event{type, data, id};
}

// Flattens events to one text so that a single comparison covers their number, order and fields:
// types a and message with data 1 and 2 and no ids give "[a|1|][message|2|]". Nothing is escaped,
// and a null id looks the same as an empty one. No events give an empty text.
QByteArray describe(const Events &events)
{
    QByteArray text;
    for (const Event &e : events)
        text += "[" + e.event + "|" + e.data + "|" + e.id + "]";
    return text;
}

// Feeds the stream cut at the given offsets and collects every event.
Events feedInPieces(McpProtocolSseParser &parser, const QByteArray &stream, const QList<int> &cuts)
{
    // The offsets count from the start of the stream and must not decrease. A repeated offset
    // feeds an empty piece, which is a case of its own in the chunking table.
    Events events;
    int from = 0;
    for (int cut : cuts) {
        events += parser.feed(stream.mid(from, cut - from));
        from = cut;
    }
    // The rest after the last cut. With no cuts this is the whole stream in one feed; with a cut
    // at the very end it is an empty feed.
    events += parser.feed(stream.mid(from));
    return events;
}

// A stream that uses every line ending, a BOM, comments, multi-line data,
// typed events, ids and retry.
const QByteArray mixedStream =
    "\xEF\xBB\xBF"
    ": keep-alive\r\n"
    "retry: 2500\r\n"
    "id: 7\r\n"
    "data: {\"a\":1}\r\n"
    "\r\n"
    "event: endpoint\n"
    "data: /messages?session=x\n"
    "\n"
    "data: line one\r"
    "data:line two\r"
    "\r"
    "id: 8\n"
    "event: ping\n"
    "data\n"
    "\n";

// The id 7 stays in force for the two events after the one that set it, until the last block
// replaces it with 8. That block's bare "data" line has no colon and still counts as a data line,
// so a ping with empty data is dispatched.
const Events mixedEvents = {
    ev("message", "{\"a\":1}", "7"),
    ev("endpoint", "/messages?session=x", "7"),
    ev("message", "line one\nline two", "7"),
    ev("ping", "", "8"),
};

} // namespace

// QTest runs a slot once for each row of the slot with the same name plus _data, where there is
// one. The tests build their own parsers, so no parser state passes from one test or row to the
// next.
class tst_SseParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fieldRules_data();
    void fieldRules();
    void chunkingGivesSameEvents_data();
    void chunkingGivesSameEvents();
    void everySplitPointGivesSameEvents();
    void connectionEndCutsEvent_data();
    void connectionEndCutsEvent();
    void crlfSplitAcrossFeeds();
    void byteOrderMarkOnlyAtStreamStart();
    void incompleteLineWaits();
    void resetConnectionKeepsIdAndRetry();
    void clearRestoresNewState();
};

// Each row is a complete input for a new parser, with the state expected afterwards. A retry of -1
// means that no valid retry line was read, and an empty lastEventId that no id is in force.
void tst_SseParser::fieldRules_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<Events>("events");
    QTest::addColumn<QByteArray>("lastEventId");
    QTest::addColumn<int>("retry");

    QTest::newRow("default type is message") << QByteArray("data: x\n\n") << Events{ev("message", "x")} << QByteArray() << -1;
    QTest::newRow("event field sets type") << QByteArray("event: endpoint\ndata: /m\n\n") << Events{ev("endpoint", "/m")} << QByteArray() << -1;
    QTest::newRow("type resets after dispatch") << QByteArray("event: a\ndata: 1\n\ndata: 2\n\n")
                                                << Events{ev("a", "1"), ev("message", "2")} << QByteArray() << -1;
    QTest::newRow("data lines joined with LF") << QByteArray("data: a\ndata: b\ndata: c\n\n") << Events{ev("message", "a\nb\nc")} << QByteArray() << -1;
    // Of the two spaces after the colon the first is dropped; the second and the trailing one
    // belong to the value, which leaves " x ".
    QTest::newRow("one space removed, not two") << QByteArray("data:  x \n\n") << Events{ev("message", " x ")} << QByteArray() << -1;
    QTest::newRow("no space after colon") << QByteArray("data:x\n\n") << Events{ev("message", "x")} << QByteArray() << -1;
    QTest::newRow("colon inside value kept") << QByteArray("data: a:b: c\n\n") << Events{ev("message", "a:b: c")} << QByteArray() << -1;
    // Two empty data lines joined with LF give a single "\n", not an empty text.
    QTest::newRow("field without colon is empty data") << QByteArray("data\ndata\n\n") << Events{ev("message", "\n")} << QByteArray() << -1;
    QTest::newRow("empty data line dispatches empty event") << QByteArray("data:\n\n") << Events{ev("message", "")} << QByteArray() << -1;
    // The blank line takes over the id even though the block has no data and so yields no event.
    QTest::newRow("no data line, no event") << QByteArray("event: ping\nid: 3\n\n") << Events{} << QByteArray("3") << -1;
    QTest::newRow("type from a data-less block does not leak") << QByteArray("event: ping\n\ndata: x\n\n")
                                                               << Events{ev("message", "x")} << QByteArray() << -1;
    QTest::newRow("comment ignored") << QByteArray(": hello\ndata: x\n: again\n\n") << Events{ev("message", "x")} << QByteArray() << -1;
    QTest::newRow("unknown field ignored") << QByteArray("foo: bar\ndata: x\n\n") << Events{ev("message", "x")} << QByteArray() << -1;
    QTest::newRow("field names are case-sensitive") << QByteArray("Data: x\nDATA: y\n\n") << Events{} << QByteArray() << -1;
    QTest::newRow("id recorded on event") << QByteArray("id: 42\ndata: x\n\n") << Events{ev("message", "x", "42")} << QByteArray("42") << -1;
    QTest::newRow("id persists to later events") << QByteArray("id: 1\ndata: a\n\ndata: b\n\n")
                                                 << Events{ev("message", "a", "1"), ev("message", "b", "1")} << QByteArray("1") << -1;
    // A bare "id" line is an id with an empty value, so it replaces 1 and the second event carries
    // none.
    QTest::newRow("empty id clears") << QByteArray("id: 1\ndata: a\n\nid\ndata: b\n\n")
                                     << Events{ev("message", "a", "1"), ev("message", "b", "")} << QByteArray() << -1;
    // QByteArrayLiteral takes its length from the literal and so keeps the NUL; the constructor
    // used in the other rows would stop there. The refused id leaves the earlier 1 in force.
    QTest::newRow("id with NUL ignored") << QByteArrayLiteral("id: 1\n\nid: 2\0x\ndata: a\n\n")
                                         << Events{ev("message", "a", "1")} << QByteArray("1") << -1;
    // A retry line counts as soon as it ends, without a blank line after it. An id, by contrast,
    // waits for the blank line, as the connection end tests show.
    QTest::newRow("retry digits") << QByteArray("retry: 3000\n") << Events{} << QByteArray() << 3000;
    QTest::newRow("retry zero") << QByteArray("retry: 0\n") << Events{} << QByteArray() << 0;
    QTest::newRow("retry later value wins") << QByteArray("retry: 10\nretry: 20\n") << Events{} << QByteArray() << 20;
    // The whole value must be digits. "20ms" is not read as 20, and the earlier 10 stays.
    QTest::newRow("retry with letters ignored") << QByteArray("retry: 10\nretry: 20ms\n") << Events{} << QByteArray() << 10;
    QTest::newRow("retry negative ignored") << QByteArray("retry: -5\n") << Events{} << QByteArray() << -1;
    QTest::newRow("retry with space inside ignored") << QByteArray("retry: 1 0\n") << Events{} << QByteArray() << -1;
    QTest::newRow("retry empty ignored") << QByteArray("retry:\n") << Events{} << QByteArray() << -1;
    QTest::newRow("retry beyond int ignored") << QByteArray("retry: 99999999999999\n") << Events{} << QByteArray() << -1;
    QTest::newRow("event without blank line is not dispatched") << QByteArray("data: x\n") << Events{} << QByteArray() << -1;
    // The second CR dispatches the event at once, without waiting to see whether an LF follows.
    QTest::newRow("CR line ends") << QByteArray("data: a\rdata: b\r\r") << Events{ev("message", "a\nb")} << QByteArray() << -1;
    QTest::newRow("CRLF line ends") << QByteArray("data: a\r\n\r\n") << Events{ev("message", "a")} << QByteArray() << -1;
    QTest::newRow("CR CR is two line ends") << QByteArray("data: a\r\rdata: b\r\r")
                                            << Events{ev("message", "a"), ev("message", "b")} << QByteArray() << -1;
    // Only CR followed by LF is one line end. Here LF ends the data line and the CR after it is a
    // blank line, which dispatches "a".
    QTest::newRow("LF CR is two line ends") << QByteArray("data: a\n\rdata: b\n\n")
                                            << Events{ev("message", "a"), ev("message", "b")} << QByteArray() << -1;
    // The literal is split because the "da" of "data" are hexadecimal digits and would otherwise
    // be read as part of the \xBF escape.
    QTest::newRow("leading BOM removed") << QByteArray("\xEF\xBB\xBF" "data: x\n\n") << Events{ev("message", "x")} << QByteArray() << -1;
    QTest::newRow("UTF-8 data passed through") << QByteArray("data: {\"t\":\"\xC3\xA4\xE2\x82\xAC\"}\n\n")
                                               << Events{ev("message", "{\"t\":\"\xC3\xA4\xE2\x82\xAC\"}")} << QByteArray() << -1;
}

void tst_SseParser::fieldRules()
{
    QFETCH(QByteArray, stream);
    QFETCH(Events, events);
    QFETCH(QByteArray, lastEventId);
    QFETCH(int, retry);

    McpProtocolSseParser parser;
    // This feed must come first, since the two comparisons after it read the state it leaves in
    // the parser.
    QCOMPARE(describe(parser.feed(stream)), describe(events));
    QCOMPARE(parser.lastEventId(), lastEventId);
    QCOMPARE(parser.retry(), retry);
}

void tst_SseParser::chunkingGivesSameEvents_data()
{
    QTest::addColumn<QList<int>>("cuts");

    QTest::newRow("whole") << QList<int>{};
    // Spreads the three bytes of the mark over three feeds, so the parser must hold back a partial
    // mark until it can tell.
    QTest::newRow("inside BOM") << QList<int>{1, 2};
    QTest::newRow("after BOM") << QList<int>{3};
    // The mark takes offsets 0 to 2 and ": keep-alive" 3 to 14, so the CR is at 15 and the LF at
    // 16.
    QTest::newRow("between CR and LF") << QList<int>{16};
    // The retry line starts at offset 17, so its name arrives as "ret" and "ry", with the colon in
    // the third piece.
    QTest::newRow("inside field name") << QList<int>{20, 22};
    QTest::newRow("right after colon") << QList<int>{39};
    // Cuts at the multiples of step that lie inside the stream: 7 gives 7, 14, 21 and so on.
    auto every = [](int step) {
        QList<int> cuts;
        for (int i = step; i < mixedStream.size(); i += step)
            cuts << i;
        return cuts;
    };
    QTest::newRow("one byte at a time") << every(1);
    QTest::newRow("two bytes") << every(2);
    QTest::newRow("three bytes") << every(3);
    QTest::newRow("seven bytes") << every(7);
    QTest::newRow("empty chunks between") << QList<int>{5, 5, 5, 30, 30};
}

void tst_SseParser::chunkingGivesSameEvents()
{
    QFETCH(QList<int>, cuts);
    // A size hint changes how lines are buffered, never what is read: none,
    // smaller than every line, between the line lengths, larger than all.
    for (const qsizetype hint : {0, 5, 24, 4096}) {
        McpProtocolSseParser parser;
        // Set before the first feed, so that the whole stream is read under this hint.
        parser.setPendingSizeHint(hint);
        QCOMPARE(describe(feedInPieces(parser, mixedStream, cuts)), describe(mixedEvents));
        QCOMPARE(parser.lastEventId(), QByteArray("8"));
        QCOMPARE(parser.retry(), 2500);
    }
}

void tst_SseParser::everySplitPointGivesSameEvents()
{
    // Both ends are included: cutting at 0 or at the full size pairs an empty feed with one of the
    // whole stream.
    for (int cut = 0; cut <= mixedStream.size(); ++cut) {
        McpProtocolSseParser parser;
        const Events events = feedInPieces(parser, mixedStream, {cut});
        QVERIFY2(describe(events) == describe(mixedEvents), qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
}

// The rows rest on one rule: an id line takes effect at the blank line that ends its block. Until
// then lastEventId() still gives the id of the last finished block, here the 1 from done.
void tst_SseParser::connectionEndCutsEvent_data()
{
    QTest::addColumn<QByteArray>("first"); // what the connection carried before it ended
    QTest::addColumn<QByteArray>("lastEventId"); // to resume from
    QTest::addColumn<QByteArray>("second"); // the next connection of the same stream
    QTest::addColumn<Events>("events"); // from the second connection

    const QByteArray done = "id: 1\ndata: a\n\n";
    const QByteArray next = "data: c\n\n";
    QTest::newRow("cut after a whole event") << done + "id: 2\ndata: b\n\n" << QByteArray("2") << next << Events{ev("message", "c", "2")};
    QTest::newRow("cut before the blank line") << done + "id: 2\ndata: b\n" << QByteArray("1") << next << Events{ev("message", "c", "1")};
    QTest::newRow("cut after the id line") << done + "id: 2\n" << QByteArray("1") << next << Events{ev("message", "c", "1")};
    QTest::newRow("cut inside the id line") << done + "id: 2" << QByteArray("1") << next << Events{ev("message", "c", "1")};
    // The pending type must go as well: the next event is a plain message, not an "x".
    QTest::newRow("cut after the id, type and retry lines") << done + "event: x\nretry: 5\nid: 2\n" << QByteArray("1") << next
                                                           << Events{ev("message", "c", "1")};
    // The CR ends the data line but is not a blank line, so id 2 is still pending. In the next row
    // a second CR supplies the blank line and 2 takes effect.
    QTest::newRow("cut after a CR that ends the data line") << done + "id: 2\ndata: b\r" << QByteArray("1") << next
                                                           << Events{ev("message", "c", "1")};
    QTest::newRow("CR CR ends the event before the cut") << done + "id: 2\rdata: b\r\r" << QByteArray("2") << next
                                                        << Events{ev("message", "c", "2")};
    QTest::newRow("blank line of the next connection does not finish the cut event")
        << done + "id: 2\ndata: b\n" << QByteArray("1") << QByteArray("\n" + next) << Events{ev("message", "c", "1")};
    // No event comes from this block, yet its id is the one to resume from and is carried by the
    // next event.
    QTest::newRow("id-only block ended by a blank line") << done + "id: 2\n\n" << QByteArray("2") << next << Events{ev("message", "c", "2")};
    QTest::newRow("new connection sets its own id") << done + "id: 2\ndata: b\n" << QByteArray("1") << QByteArray("id: 3\n" + next)
                                                    << Events{ev("message", "c", "3")};
}

// An event that a connection end cut off was never dispatched: resuming from its id would skip it.
void tst_SseParser::connectionEndCutsEvent()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, lastEventId);
    QFETCH(QByteArray, second);
    QFETCH(Events, events);

    // Once in a single feed and once byte by byte, since what is pending at the cut must not
    // depend on how the bytes arrived.
    for (const bool bytewise : {false, true}) {
        McpProtocolSseParser parser;
        QList<int> cuts;
        for (int i = 1; bytewise && i < first.size(); ++i)
            cuts << i;
        const Events before = feedInPieces(parser, first, cuts);
        QCOMPARE(before.first().id, QByteArray("1"));
        // Checked before and after the reset: the pending id must not show while the connection is
        // still open, and the reset must not change the answer.
        QCOMPARE(parser.lastEventId(), lastEventId);
        parser.resetConnection();
        QCOMPARE(parser.lastEventId(), lastEventId);
        QCOMPARE(describe(parser.feed(second)), describe(events));
    }
}

void tst_SseParser::crlfSplitAcrossFeeds()
{
    // The LF that completes a CRLF must not count as a second, blank line.
    McpProtocolSseParser parser;
    // Had the LF at the start of the second feed counted as a line of its own, that feed would
    // already have returned an event with "a".
    QCOMPARE(parser.feed("data: a\r").size(), 0);
    QCOMPARE(parser.feed("\ndata: b\r").size(), 0);
    QCOMPARE(describe(parser.feed("\n\r\n")), describe({ev("message", "a\nb")}));
}

void tst_SseParser::byteOrderMarkOnlyAtStreamStart()
{
    McpProtocolSseParser parser;
    // Later in the stream the mark is ordinary bytes. It becomes part of the field name, which is
    // then unknown, so the second block has no data and yields no event.
    QCOMPARE(describe(parser.feed("data: a\n\n\xEF\xBB\xBF" "data: b\n\n")), describe({ev("message", "a")}));

    // A partial mark that turns out not to be one stays part of the first line.
    McpProtocolSseParser partial;
    QCOMPARE(partial.feed("\xEF\xBB").size(), 0);
    // The two held bytes go in front of "data: x" and make its field name unknown, so only "y"
    // comes out.
    QCOMPARE(describe(partial.feed("data: x\n\ndata: y\n\n")), describe({ev("message", "y")}));
}

void tst_SseParser::incompleteLineWaits()
{
    McpProtocolSseParser parser;
    QCOMPARE(parser.feed("data: {\"big\":").size(), 0);
    QCOMPARE(parser.feed("\"value\"}").size(), 0);
    // This LF merely ends the data line; the event needs the blank line made by the next one.
    QCOMPARE(parser.feed("\n").size(), 0);
    QCOMPARE(describe(parser.feed("\n")), describe({ev("message", "{\"big\":\"value\"}")}));
}

void tst_SseParser::resetConnectionKeepsIdAndRetry()
{
    McpProtocolSseParser parser;
    QCOMPARE(parser.feed("retry: 1500\nid: 9\ndata: done\n\nevent: half\ndata: never fini").size(), 1);
    // Also puts the parser back at the start of a stream. The mark that opens the next feed is
    // removed again; if it were kept, "fresh" would sit under an unknown field and be lost.
    parser.resetConnection();
    QCOMPARE(parser.lastEventId(), QByteArray("9"));
    QCOMPARE(parser.retry(), 1500);
    // Nothing of the broken event survives: not its type, not its data, not its partial line.
    QCOMPARE(describe(parser.feed("\xEF\xBB\xBF" "data: fresh\n\n")), describe({ev("message", "fresh", "9")}));

    // A CR that ended the old connection must not eat the new connection's first LF.
    McpProtocolSseParser cr;
    cr.feed("data: a\r");
    cr.resetConnection();
    // The leading LF is a blank line with nothing pending: "a" went with the reset, so the first
    // event is "b".
    QCOMPARE(describe(cr.feed("\ndata: b\n\n")), describe({ev("message", "b")}));
}

void tst_SseParser::clearRestoresNewState()
{
    McpProtocolSseParser parser;
    // The retry time is in force by now, while the last line is unfinished and still buffered;
    // clear() has to drop both.
    parser.feed("retry: 1500\nid: 9\ndata: partial");
    parser.clear();
    QCOMPARE(parser.lastEventId(), QByteArray());
    QCOMPARE(parser.retry(), -1);
    // An event with exactly "x" and no id shows that neither the buffered "data: partial" nor the
    // id 9 is left.
    QCOMPARE(describe(parser.feed("data: x\n\n")), describe({ev("message", "x")}));
}

// Runs the tests without creating an application object; the parser is called directly and needs
// no event loop here.
QTEST_APPLESS_MAIN(tst_SseParser)
#include "tst_sseparser.moc"
