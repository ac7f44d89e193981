/*
 * Checks how the client judges an HTTP answer: by its Content-Type, and by how much data one event
 * of an event stream may hold. Qt Test runs each _data slot first and then the slot of the same
 * name once per row. The bound test passes a fresh parser and an empty list to readEvents(), then
 * compares both the return value and the number of events delivered.
 */
#include "mcpclienthttpanswer_p.h"

#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSseParser;

class tst_ClientHttpAnswer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mediaType_data();
    void mediaType();
    void eventBound_data();
    void eventBound();
};

void tst_ClientHttpAnswer::mediaType_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("eventStream");
    QTest::addColumn<bool>("json");

    QTest::newRow("event stream") << QByteArray("text/event-stream") << true << false;
    QTest::newRow("event stream, other case") << QByteArray("Text/Event-STREAM") << true << false;
    QTest::newRow("event stream with parameters") << QByteArray("text/event-stream; charset=utf-8") << true << false;
    QTest::newRow("white space before the parameters") << QByteArray(" text/event-stream ;charset=utf-8") << true << false;
    QTest::newRow("JSON") << QByteArray("application/json") << false << true;
    QTest::newRow("JSON, other case, parameters") << QByteArray("Application/JSON;charset=UTF-8") << false << true;
    // The type is compared whole: a prefix match would wrongly accept this row and the next one.
    QTest::newRow("longer type sharing the prefix") << QByteArray("text/event-streamer") << false << false;
    QTest::newRow("JSON-based type") << QByteArray("application/json-seq") << false << false;
    QTest::newRow("plain text") << QByteArray("text/plain") << false << false;
    QTest::newRow("none") << QByteArray() << false << false;
}

void tst_ClientHttpAnswer::mediaType()
{
    QFETCH(QByteArray, contentType);
    QFETCH(bool, eventStream);
    QFETCH(bool, json);

    QCOMPARE(McpClientHttpAnswer::isEventStream(contentType), eventStream);
    QCOMPARE(McpClientHttpAnswer::isJson(contentType), json);
}

void tst_ClientHttpAnswer::eventBound_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("withinBound");
    QTest::addColumn<int>("events"); // delivered before the bound was passed

    // Ten bytes, the bound eventBound() passes. Only the data counts: the first row's line is 16
    // bytes with its "data: " and still fits.
    const QByteArray ten(10, 'x');
    QTest::newRow("event of exactly the bound") << "data: " + ten + "\n\n" << true << 1;
    QTest::newRow("event one byte over") << "data: " + ten + "x\n\n" << false << 0;
    QTest::newRow("earlier events still delivered") << "data: a\n\ndata: " + ten + "x\n\n" << false << 1;
    // Neither line passes the bound alone, but 6 + 6 = 12 bytes of one event do.
    QTest::newRow("data lines adding up past the bound") << QByteArray("data: xxxxxx\ndata: xxxxxx\n\n") << false << 0;
    QTest::newRow("unfinished line past the bound") << "data: " + ten + ten << false << 0;
}

// The bound holds for the event being assembled too, so a stream that never ends
// its event cannot make the client hold more than the bound.
void tst_ClientHttpAnswer::eventBound()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, withinBound);
    QFETCH(int, events);

    McpProtocolSseParser parser;
    QList<McpProtocolSseParser::Event> delivered;
    // Events completed before the bound was passed stay in the list even when the result is false.
    QCOMPARE(McpClientHttpAnswer::readEvents(parser, stream, 10, delivered), withinBound);
    QCOMPARE(delivered.size(), events);
}

QTEST_APPLESS_MAIN(tst_ClientHttpAnswer)
#include "tst_clienthttpanswer.moc"
