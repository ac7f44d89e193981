/*
 * Checks the helpers that put extra headers and a bearer token on a network request, and the one
 * that builds the JSON-RPC error answer for a failed connection. Each case is a table of inputs
 * and results and needs no network. The header cases read the request back as a sorted list and
 * count warnings strictly, so a missing warning fails a row just as a surplus one does.
 */
#include "mcpclientutils.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTest>

namespace {
// Both texts are matched exactly, so a change of wording in the helpers has to be repeated here.
const char invalidHeaderWarning[] = "Invalid header, expected \"Name: Value\"";
const char replacedWarning[] = "Authorization header replaced by auth token";

// The request's raw headers as sorted "Name=Value" entries, so that rows do
// not depend on where a replaced header ends up in the list.
QStringList headersOf(const QNetworkRequest &request)
{
    QStringList entries;
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names)
        entries.append(QString::fromUtf8(name + '=' + request.rawHeader(name)));
    // With the sort, the expected lists in the tables have to be in sorted order too.
    entries.sort();
    return entries;
}

// Any warning but the ones a row announces fails the test.
void expectWarnings(const char *text, int count)
{
    // With a count of 3, exactly three such warnings must follow: each registration swallows one,
    // a fourth would fail the test, and so would a missing one. It has to be called before the
    // code under test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    for (int i = 0; i < count; ++i)
        QTest::ignoreMessage(QtWarningMsg, text);
}
}

class tst_ClientUtils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void addHeaders_data();
    void addHeaders();
    void addBearer_data();
    void addBearer();
    void createConnectionErrorResponse_data();
    void createConnectionErrorResponse();
};

void tst_ClientUtils::addHeaders_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<int>("warnings");

    // Decodes the literals as UTF-8, which the row with "Grüße" relies on.
    const auto l = [](std::initializer_list<const char *> items) {
        QStringList list;
        for (const char *item : items)
            list.append(QString::fromUtf8(item));
        return list;
    };

    QTest::newRow("none") << QStringList() << QStringList() << 0;
    QTest::newRow("plain") << l({"X-Api-Key: abc"}) << l({"X-Api-Key=abc"}) << 0;
    // The entry is split at the colon and both sides are trimmed, while the spaces inside the
    // value stay.
    QTest::newRow("spacing around name and value") << l({"  X-Trace :  value with inner space \t"})
                                                   << l({"X-Trace=value with inner space"}) << 0;
    QTest::newRow("no space after colon") << l({"X-A:1"}) << l({"X-A=1"}) << 0;
    // Only the first colon separates: the name is "X-Url" and the rest, with its own colons, is
    // the value.
    QTest::newRow("colons in value") << l({"X-Url: http://host:8080/a:b"}) << l({"X-Url=http://host:8080/a:b"}) << 0;
    // An empty value is valid and raises no warning; an empty name, as in ": no name", is not.
    QTest::newRow("empty value") << l({"X-Empty:"}) << l({"X-Empty="}) << 0;
    QTest::newRow("non-ascii value is utf-8") << l({"X-Name: Grüße"}) << l({"X-Name=Grüße"}) << 0;
    // The empty string, the text without a colon and the entry without a name give one warning
    // each, hence 3.
    QTest::newRow("invalid entries skipped, valid around them kept")
        << l({"X-First: 1", "", "no colon here", ": no name", "X-Last: 2"}) << l({"X-First=1", "X-Last=2"}) << 3;
    QTest::newRow("only invalid") << l({":", "NoColon"}) << QStringList() << 2;
    QTest::newRow("repeated name keeps the later value") << l({"X-Dup: one", "X-Dup: two"}) << l({"X-Dup=two"}) << 0;
    // Names are compared without regard to case, and the later entry brings its own spelling
    // along.
    QTest::newRow("repeated name in another case") << l({"x-dup: one", "X-DUP: two"}) << l({"X-DUP=two"}) << 0;
    // No warning at this stage; it is addBearer() that warns when it replaces such a header.
    QTest::newRow("authorization is an ordinary header") << l({"Authorization: Basic abc"})
                                                         << l({"Authorization=Basic abc"}) << 0;
}

void tst_ClientUtils::addHeaders()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, headers);
    QFETCH(int, warnings);

    expectWarnings(invalidHeaderWarning, warnings);
    QNetworkRequest request;
    McpClientUtils::addHeaders(request, entries);
    QCOMPARE(headersOf(request), headers);
}

void tst_ClientUtils::addBearer_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<bool>("replaced");

    const QString basic = QStringLiteral("Authorization: Basic abc");

    QTest::newRow("token") << QStringList() << QByteArray("s3cr3t") << QStringList{QStringLiteral("Authorization=Bearer s3cr3t")}
                           << false;
    // An empty token must not leave a bare "Bearer" header behind.
    QTest::newRow("empty token changes nothing") << QStringList() << QByteArray() << QStringList() << false;
    QTest::newRow("empty token leaves extra authorization") << QStringList{basic} << QByteArray()
                                                            << QStringList{QStringLiteral("Authorization=Basic abc")} << false;
    // The warning is due only when a header is really replaced, and unrelated headers stay as they
    // are.
    QTest::newRow("token replaces extra authorization")
        << QStringList{basic, QStringLiteral("X-Other: 1")} << QByteArray("tok")
        << QStringList{QStringLiteral("Authorization=Bearer tok"), QStringLiteral("X-Other=1")} << true;
    // The old header is found whatever its case, and just one remains, spelled "Authorization".
    QTest::newRow("token replaces lower-case extra authorization")
        << QStringList{QStringLiteral("authorization: Basic abc")} << QByteArray("tok")
        << QStringList{QStringLiteral("Authorization=Bearer tok")} << true;
}

void tst_ClientUtils::addBearer()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, token);
    QFETCH(QStringList, headers);
    QFETCH(bool, replaced);

    // Applied in the order the clients use: extra headers, then the token.
    expectWarnings(replacedWarning, replaced ? 1 : 0);
    QNetworkRequest request;
    McpClientUtils::addHeaders(request, entries);
    McpClientUtils::addBearer(request, token);
    QCOMPARE(headersOf(request), headers);
}

void tst_ClientUtils::createConnectionErrorResponse_data()
{
    // Held as a QJsonValue so that the rows can tell the number 7 from the string "7".
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<QByteArray>("json");

    // QJsonObject keeps its keys sorted, so the compact text always has the order error, id,
    // jsonrpc.
    QTest::newRow("numeric id") << QJsonValue(7)
                                << QByteArray(R"({"error":{"code":-32000,"message":"Connection refused"},"id":7,"jsonrpc":"2.0"})");
    QTest::newRow("string id") << QJsonValue(QStringLiteral("7"))
                               << QByteArray(R"({"error":{"code":-32000,"message":"Connection refused"},"id":"7","jsonrpc":"2.0"})");
    // A null id is written out as null; leaving the key away would fail the row.
    QTest::newRow("null id") << QJsonValue(QJsonValue::Null)
                             << QByteArray(R"({"error":{"code":-32000,"message":"Connection refused"},"id":null,"jsonrpc":"2.0"})");
}

void tst_ClientUtils::createConnectionErrorResponse()
{
    QFETCH(QJsonValue, id);
    QFETCH(QByteArray, json);

    const QJsonObject response = McpClientUtils::createConnectionErrorResponse(id, QStringLiteral("Connection refused"));
    QCOMPARE(QJsonDocument(response).toJson(QJsonDocument::Compact), json);
    // An id that was dropped would read back as Undefined, and one that was converted would show
    // another type than the input.
    QCOMPARE(response.value(QStringLiteral("id")).type(), id.type());
}

QTEST_GUILESS_MAIN(tst_ClientUtils)
#include "tst_clientutils.moc"
