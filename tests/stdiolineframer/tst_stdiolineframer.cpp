/*
 * Checks that a line framer yields the same lines from the same bytes whichever of its input calls
 * carries them. Each chunk goes in through feed(), then drain() takes results until none is left,
 * so what the framer carries from one read to the next is tested too. The data rows give the
 * chunks, the expected lines with "!" for a dropped one, and the bytes that should remain
 * unterminated. A second test watches pendingSize() while a line without end keeps growing.
 */
#include "mcpstdiolineframer_p.h"

#include <QTest>

#include <cstring>

using TextLorvaneMcpProtocolCore::McpStdioLineFramer;

namespace {

// How the bytes of one read reach the framer: the three ways the transports use.
enum class Feed { View, Adopt, ReadInPlace };

void feed(McpStdioLineFramer &framer, const QByteArray &chunk, Feed how)
{
    switch (how) {
    case Feed::View:
        framer.append(QByteArrayView(chunk));
        break;
    case Feed::Adopt:
        // The temporary can be taken over by the callee, while the view above only lends its
        // bytes.
        framer.append(QByteArray(chunk));
        break;
    case Feed::ReadInPlace: {
        // More room than the read fills, like a read() that returns less than asked.
        char *space = framer.appendSpace(chunk.size() + 7);
        std::memcpy(space, chunk.constData(), size_t(chunk.size()));
        // Commits what was copied, not what was asked for: the 7 spare bytes were never written
        // and must not become part of a line.
        framer.commitAppend(chunk.size());
        break;
    }
    }
}

// Takes every result, writing lines as themselves and a dropped line as "!".
QByteArrayList drain(McpStdioLineFramer &framer)
{
    QByteArrayList out;
    QByteArrayView line;
    for (;;) {
        switch (framer.next(&line)) {
        case McpStdioLineFramer::Result::NoLine:
            return out;
        case McpStdioLineFramer::Result::Line:
            out.append(line.toByteArray());
            break;
        case McpStdioLineFramer::Result::LineTooLong:
            // A dropped line does not end the loop, since complete lines behind it in the same
            // chunk still have to come out.
            out.append("!");
            break;
        }
    }
}

}

class TestStdioLineFramer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void framesTheSameWhateverTheFeed_data();
    void framesTheSameWhateverTheFeed();
    void heldBytesStayBounded();
};

void TestStdioLineFramer::framesTheSameWhateverTheFeed_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("unterminated");

    // The limit is 8 bytes per line.
    QTest::newRow("two lines in one read") << QByteArrayList{"{\"a\":1}\n{}\r\n"} << QByteArrayList{"{\"a\":1}", "{}"} << QByteArray();
    QTest::newRow("one line over three reads") << QByteArrayList{"{\"a\"", ":", "1}\n"} << QByteArrayList{"{\"a\":1}"} << QByteArray();
    QTest::newRow("blank lines skipped, partial line kept")
        << QByteArrayList{"\n  \r\n[1]\n{\"b\""} << QByteArrayList{"[1]"} << QByteArray("{\"b\"");
    QTest::newRow("overlong line in one read, next line kept")
        << QByteArrayList{"0123456789\n{}\n"} << QByteArrayList{"!", "{}"} << QByteArray();
    // The first read holds 9 bytes, one over the limit, so "!" comes at once. "9abc" and "def"
    // belong to the same line and add no second "!"; "{}" then waits for the newline in the last
    // read.
    QTest::newRow("overlong line skipped over reads up to its newline")
        << QByteArrayList{"012345678", "9abc", "def\n{}", "\n"} << QByteArrayList{"!", "{}"} << QByteArray();
    QTest::newRow("newline of a skipped line in the middle of a read")
        << QByteArrayList{"0123456789", "xx\n[2]\n[3"} << QByteArrayList{"!", "[2]"} << QByteArray("[3");
    QTest::newRow("a line of exactly the limit") << QByteArrayList{"01234567\n"} << QByteArrayList{"01234567"} << QByteArray();
}

void TestStdioLineFramer::framesTheSameWhateverTheFeed()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, unterminated);

    for (Feed how : {Feed::View, Feed::Adopt, Feed::ReadInPlace}) {
        // A new framer for each feed, so that no remainder or half-skipped line passes from one
        // round to the next.
        McpStdioLineFramer framer(8);
        QByteArrayList got;
        for (const QByteArray &chunk : std::as_const(chunks)) {
            feed(framer, chunk, how);
            got += drain(framer);
        }
        QCOMPARE(got, lines);
        QCOMPARE(framer.unterminatedLine().toByteArray(), unterminated);
    }
}

void TestStdioLineFramer::heldBytesStayBounded()
{
    // A line that never ends costs no more than the limit plus one read.
    for (Feed how : {Feed::View, Feed::Adopt, Feed::ReadInPlace}) {
        McpStdioLineFramer framer(1000);
        const QByteArray chunk(300, 'x');
        QByteArrayList got;
        // Twenty chunks make 6000 bytes without a newline. The fourth brings the line to 1200,
        // past the limit of 1000, while the bound checked after each drain is 1300.
        for (int i = 0; i < 20; ++i) {
            feed(framer, chunk, how);
            got += drain(framer);
            QVERIFY2(framer.pendingSize() <= 1000 + chunk.size(), QByteArray::number(framer.pendingSize()).constData());
        }
        feed(framer, "\n{}\n", how);
        got += drain(framer);
        // One "!" for all 6000 bytes: the line is reported once, not once per read.
        QCOMPARE(got, (QByteArrayList{"!", "{}"}));
        QCOMPARE(framer.pendingSize(), 0);
    }
}

QTEST_APPLESS_MAIN(TestStdioLineFramer)

#include "tst_stdiolineframer.moc"
