/*
 * Checks that McpJsonShape builds the same object as an initializer list with the same members. A
 * shape holds the member names and, optionally, fixed members; make() takes the values in the
 * order of the names and leaves out those that are undefined. The table test sends its rows
 * through the one shape of answerShape(), and the last test makes several objects from a local
 * shape to see that none affects another.
 */
#include "mcpjsonshape_p.h"

#include <QJsonArray>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpJsonShape;

class tst_JsonShape : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void make_data();
    void make();
    void leavesTheShapeAlone();
};

namespace {

const McpJsonShape &answerShape()
{
    // Built on the first call and shared by all rows, so a value left over from one row would show
    // in the next.
    static const McpJsonShape shape({"id", "result", "error"}, {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}});
    return shape;
}

}

void tst_JsonShape::make_data()
{
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<QJsonValue>("result");
    QTest::addColumn<QJsonValue>("error");
    // What an initializer list makes of the same members.
    QTest::addColumn<QJsonObject>("expected");

    const QJsonObject result{{QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}}}}};
    const QJsonObject error{{QStringLiteral("code"), -32601}, {QStringLiteral("message"), QStringLiteral("Method not found")}};
    const QString large(70000, QLatin1Char('x'));

    // Null and undefined differ: the null error stays as a member with the value null, while an
    // undefined value in the next two rows drops the member. The values are wrapped in QJsonValue
    // because Qt Test wants the exact type of the column.
    QTest::newRow("number id, result") << QJsonValue(7) << QJsonValue(result) << QJsonValue()
        << QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), 7},
                       {QStringLiteral("result"), result}, {QStringLiteral("error"), QJsonValue()}};
    QTest::newRow("string id, error, result left out") << QJsonValue(QStringLiteral("a")) << QJsonValue(QJsonValue::Undefined)
        << QJsonValue(error)
        << QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), QStringLiteral("a")},
                       {QStringLiteral("error"), error}};
    QTest::newRow("every value left out") << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Undefined)
        << QJsonValue(QJsonValue::Undefined) << QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}};
    QTest::newRow("large string, array, bool") << QJsonValue(large) << QJsonValue(QJsonArray{1, u"two"_qs, true})
        << QJsonValue(false)
        << QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), large},
                       {QStringLiteral("result"), QJsonArray{1, u"two"_qs, true}}, {QStringLiteral("error"), false}};
}

void tst_JsonShape::make()
{
    QFETCH(QJsonValue, id);
    QFETCH(QJsonValue, result);
    QFETCH(QJsonValue, error);
    QFETCH(QJsonObject, expected);

    const QJsonObject made = answerShape().make({id, result, error});
    QCOMPARE(made, expected);
    QCOMPARE(made.keys(), expected.keys());
}

void tst_JsonShape::leavesTheShapeAlone()
{
    // Each message starts from the shape, never from the one made before it;
    // values missing at the end count as left out.
    const McpJsonShape shape({"code", "message"});
    QJsonObject first = shape.make({1, QStringLiteral("one")});
    // Made before first is changed and compared after that, so shared data would show here as an
    // extra member.
    const QJsonObject second = shape.make({2});
    first.insert(QStringLiteral("data"), true);
    QCOMPARE(second, (QJsonObject{{QStringLiteral("code"), 2}}));
    QCOMPARE(shape.make({}), QJsonObject());
    QCOMPARE(first, (QJsonObject{{QStringLiteral("code"), 1}, {QStringLiteral("message"), QStringLiteral("one")},
                                 {QStringLiteral("data"), true}}));
}

QTEST_APPLESS_MAIN(tst_JsonShape)
#include "tst_jsonshape.moc"
