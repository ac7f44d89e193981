/*
 * Holds McpJsonWriter to the bytes that QJsonDocument writes in compact form. Table rows and
 * seeded random input go both through the writer and through the reference functions, and a
 * difference fails the test. The same rows serve twice, once for whole messages through compact()
 * and once for appendValue() and appendString(), where collectStrings() pulls out the keys and
 * strings to be written alone. The append calls add to a buffer the caller owns, so some tests put
 * bytes in it first that must survive.
 */
#include "mcpjsonwriter_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <limits>

using TextLorvaneMcpProtocolCore::McpJsonWriter;
using namespace Qt::Literals::StringLiterals;

namespace {

QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (char16_t unit : list)
        text.append(QChar(unit));
    return text;
}

// The reference: what the peers of this library already accept.
QByteArray reference(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// UTF-16 units that take every path of the encoder, in any order, surrogates
// paired or not.
QString randomText(QRandomGenerator &random)
{
    // 0x7f, 0x80, 0x7ff and 0x800 sit on the borders where UTF-8 goes from one byte to two and
    // from two to three. 0xd83d and 0xdbff are high surrogates, 0xde00 and 0xdc00 low ones, so a
    // high one drawn just before a low one makes a pair that takes four bytes.
    static const char16_t pool[] = {u'a', u'Z', u' ', u'?', u'"', u'\\', u'/', 0x00, 0x08, 0x0c, 0x0a, 0x0d, 0x09, 0x1f,
                                    0x7f, 0x80, 0xe9, 0x7ff, 0x800, 0x20ac, 0xfffd, 0xffff, 0xd83d, 0xde00, 0xdbff, 0xdc00};
    QString text;
    const int length = random.bounded(12);
    for (int i = 0; i < length; ++i)
        text.append(QChar(pool[random.bounded(int(std::size(pool)))]));
    return text;
}

QJsonValue randomValue(QRandomGenerator &random, int depth)
{
    // At depth 0 the draw is 0 to 6 and misses the array and object cases, which ends the
    // recursion.
    switch (random.bounded(depth > 0 ? 9 : 7)) {
    case 0: return QJsonValue::Null;
    case 1: return random.bounded(2) == 1;
    case 2: return qint64(random.generate64());
    case 3: return random.bounded(2000) - 1000;
    case 4: return (random.generateDouble() - 0.5) * std::pow(10.0, random.bounded(-20, 40));
    // A whole number below 2^60 computed as a double, so large integers are also tried that did
    // not come in as qint64.
    case 5: return double(random.bounded(1 << 30)) * double(1 << 30);
    case 6: return randomText(random);
    case 7: {
        QJsonArray array;
        for (int i = random.bounded(4); i > 0; --i)
            array.append(randomValue(random, depth - 1));
        return array;
    }
    default: {
        QJsonObject object;
        for (int i = random.bounded(4); i > 0; --i)
            object.insert(randomText(random), randomValue(random, depth - 1));
        return object;
    }
    }
}

// Every string of a value, keys included.
void collectStrings(const QJsonValue &value, QStringList &strings)
{
    if (value.isString()) {
        strings.append(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collectStrings(item, strings);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            strings.append(it.key());
            collectStrings(it.value(), strings);
        }
    }
}

// What the reference writes for one string.
QByteArray referenceString(const QString &text)
{
    // QJsonDocument holds an array or an object at the top, so the string goes into an array and
    // the brackets come off again: ["a"] is 5 bytes, and mid(1, 3) leaves "a" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

}

class TestJsonWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesWhatTheReferenceWrites_data();
    void writesWhatTheReferenceWrites();
    void randomMessagesMatchTheReference();
    void appendsAfterWhatTheBufferHolds();
    void partsWriteWhatTheReferenceWrites_data();
    void partsWriteWhatTheReferenceWrites();
    void randomStringsMatchTheReference();
};

void TestJsonWriter::writesWhatTheReferenceWrites_data()
{
    QTest::addColumn<QJsonObject>("message");

    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("request") << QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, 7}, {u"method"_s, u"tools/call"_s},
                                            {u"params"_s, QJsonObject{{u"name"_s, u"echo"_s}, {u"arguments"_s, QJsonObject{{u"text"_s, u"hi"_s}}}}}};
    QTest::newRow("escapes") << QJsonObject{{u"t"_s, u"\"\\/\b\f\n\r\t"_s + units({0x00, 0x01, 0x1f, 0x7f})}};
    QTest::newRow("multi-byte") << QJsonObject{{units({0xe9, 0x20ac}), units({0x80, 0x7ff, 0x800, 0xffff, 0xd83d, 0xde00})}};
    QTest::newRow("lone surrogates") << QJsonObject{{u"t"_s, units({0xd800, u'x', 0xdc00, 0xdbff})}, {u"u"_s, units({0xd83d})}};
    // A lone surrogate and a '?' look alike in some encodings: both, in keys
    // and values, at several depths.
    QTest::newRow("question marks") << QJsonObject{
        {u"q?"_s, u"why?"_s},
        {units({u'k', 0xdc00}), QJsonArray{u"?"_s, units({u'?', 0xd800}), QJsonObject{{u"x"_s, units({0xdbff, u'?'})}}}},
        {u"z"_s, QJsonArray{QJsonArray{1, units({0xd83d, 0xde00, u'?'}), QJsonObject{{units({0xd800}), u"?"_s}}}}}};
    // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992, so integers have to
    // be written from the integer itself. The last value lies above the qint64 range.
    QTest::newRow("numbers") << QJsonObject{{u"a"_s, QJsonArray{0, -1, 2.5, -0.0, 1e17, 1e15, qint64(9007199254740993LL), 1e300, 0.1, 3.0, 1e-7,
                                                             std::numeric_limits<qint64>::min(), 12345678901234567890.0}}};
    {
        // Sizes and integers around each step of a length or number field.
        QJsonArray integers;
        // For the step 23 this adds 23, -23 and -24, then 24, -24 and -25, so both signs are tried
        // on each side of the step.
        for (qint64 step : {qint64(23), qint64(255), qint64(65535), qint64(4294967295LL)}) {
            for (qint64 delta : {0, 1})
                integers << step + delta << -(step + delta) << -(step + delta + 1);
        }
        QJsonObject sized{{u"integers"_s, integers}};
        for (qsizetype length : {23, 24, 255, 256, 65535, 65536})
            sized.insert(QString(length, QLatin1Char('k')), QString(length, QLatin1Char('v')));
        QJsonArray many;
        for (int i = 0; i < 300; ++i)
            many.append(i);
        sized.insert(u"many"_s, many);
        QJsonObject wide;
        for (int i = 0; i < 30; ++i)
            wide.insert(QString::number(i), i);
        sized.insert(u"wide"_s, wide);
        QTest::newRow("sizes and integers") << sized;
    }
    QTest::newRow("not finite") << QJsonObject{{u"a"_s, QJsonArray{std::nan(""), inf, -inf}}};
    QTest::newRow("nesting and literals") << QJsonObject{{u"a"_s, QJsonArray{QJsonArray{}, QJsonObject{}, true, false, QJsonValue::Null,
                                                                          QJsonObject{{u"b"_s, QJsonArray{QJsonObject{{u"c"_s, 1}}}}}}}};
    // These numbers come from the parser instead of a C++ value; 1e17 and 100000000000000000 are
    // one value in two spellings.
    QTest::newRow("parsed numbers")
        << QJsonDocument::fromJson("{\"n\":[1e17,100000000000000000,12345678901234567890,2.0,-0,1.5e2,9223372036854775807]}").object();
    // Long texts are scanned a word at a time: a unit that needs care at
    // every offset of a word and of the scan's blocks.
    QJsonArray placed;
    for (char16_t special : {u'"', u'\\', u'?', char16_t(0x01), char16_t(0x1f), char16_t(0x7f), char16_t(0xe9), char16_t(0xdc00)}) {
        for (int at = 0; at < 140; ++at) {
            QString text(140, QLatin1Char('a'));
            text[at] = QChar(special);
            placed.append(text);
        }
    }
    QTest::newRow("one special unit at each place of a long text") << QJsonObject{{u"t"_s, placed}};
    // The one unit outside ASCII comes last, after 300000 plain ones, so what holds for the start
    // of the text does not hold to its end.
    QTest::newRow("large string") << QJsonObject{{u"text"_s, QString(300000, QLatin1Char('x')) + units({0xe9})}};
}

void TestJsonWriter::writesWhatTheReferenceWrites()
{
    QFETCH(QJsonObject, message);
    QCOMPARE(McpJsonWriter::compact(message), reference(message));
    QCOMPARE(McpJsonWriter::compact(message, "\n"), reference(message) + '\n');
}

void TestJsonWriter::randomMessagesMatchTheReference()
{
    // The seed is fixed, so a failing case number comes back in the next run.
    QRandomGenerator random(20261216);
    for (int i = 0; i < 3000; ++i) {
        // toObject() turns a drawn value of another kind into an empty object, so about one case
        // in nine starts from a generated object.
        const QJsonObject message = randomValue(random, 3).toObject();
        const QByteArray expected = reference(message);
        const QByteArray written = McpJsonWriter::compact(message);
        // The texts are percent-encoded to make control bytes visible. Both go into one arg()
        // call, because with a call for each, a %20 from the first text would be taken for a place
        // marker by the second.
        if (written != expected)
            QFAIL(qPrintable(QStringLiteral("case %1:\n  written  %2\n  expected %3")
                                 .arg(i).arg(QString::fromLatin1(written.toPercentEncoding("{}[]:,\"")),
                                             QString::fromLatin1(expected.toPercentEncoding("{}[]:,\"")))));
    }
}

void TestJsonWriter::appendsAfterWhatTheBufferHolds()
{
    QByteArray out("data: ");
    // U+00E9 becomes the two bytes c3 a9, and the text already in the buffer stays in front.
    McpJsonWriter::appendCompact(out, QJsonObject{{u"a"_s, units({0xe9})}});
    QCOMPARE(out, QByteArray("data: {\"a\":\"\xc3\xa9\"}"));
}

void TestJsonWriter::partsWriteWhatTheReferenceWrites_data()
{
    writesWhatTheReferenceWrites_data();
}

void TestJsonWriter::partsWriteWhatTheReferenceWrites()
{
    QFETCH(QJsonObject, message);
    QByteArray out("x");
    McpJsonWriter::appendValue(out, message);
    QCOMPARE(out, "x" + reference(message));

    QStringList strings;
    collectStrings(message, strings);
    for (const QString &text : std::as_const(strings)) {
        // The buffer is set back each time, so each string is checked alone, with the quotes that
        // appendString() adds.
        out = "x";
        McpJsonWriter::appendString(out, text);
        QCOMPARE(out, "x" + referenceString(text));
    }
}

// Plain runs of every length around the scan's blocks, broken by a unit of
// each kind.
void TestJsonWriter::randomStringsMatchTheReference()
{
    QRandomGenerator random(20270105);
    for (int i = 0; i < 3000; ++i) {
        QString text;
        // One to four parts, each 0 to 47 equal letters followed by 0 to 11 units of the pool, so
        // special units fall at changing distances from the start.
        for (int part = random.bounded(4); part >= 0; --part)
            text += QString(random.bounded(48), QLatin1Char('a' + random.bounded(26))) + randomText(random);
        QByteArray out;
        McpJsonWriter::appendString(out, text);
        if (out != referenceString(text))
            QFAIL(qPrintable(QStringLiteral("case %1:\n  written  %2\n  expected %3")
                                 .arg(i).arg(QString::fromLatin1(out.toPercentEncoding("\"")),
                                             QString::fromLatin1(referenceString(text).toPercentEncoding("\"")))));
    }
}

QTEST_APPLESS_MAIN(TestJsonWriter)

#include "tst_jsonwriter.moc"
