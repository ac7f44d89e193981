/*
 * Feeds HTTP authentication challenge headers to McpOAuthChallenge::parse and compares the result
 * with a compact text form. QtTest runs a test once per row of its _data slot, and describe()
 * flattens the parsed list so that one comparison covers scheme, token68 and parameters. Other
 * tests look challenges up regardless of case, probe the limits from both sides, and send parsed
 * challenges through serialize and parse again. A refused header shows up as an empty list, not as
 * a partial one.
 */
#include "mcpoauthchallenge_p.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

// Challenges written out compactly for comparison: scheme, then either
// "=token68" or "|name=value" per parameter, challenges joined by " ; ".
static QByteArray describe(const QList<McpOAuthChallenge::Challenge> &challenges)
{
    // An empty list joins to an empty string, so an expected "" in the rows below stands for no
    // challenges. Values appear as parsed, without quotes: realm="x, y" becomes |realm=x, y.
    QByteArrayList parts;
    for (const McpOAuthChallenge::Challenge &challenge : challenges) {
        QByteArray part = challenge.scheme;
        if (!challenge.token68.isEmpty())
            part += '=' + challenge.token68;
        for (const auto &entry : challenge.parameters)
            part += '|' + entry.first + '=' + entry.second;
        parts << part;
    }
    return parts.join(" ; ");
}

class TestOAuthChallenge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void lookup();
    void limits_data();
    void limits();
    void serializeReadsBack_data();
    void serializeReadsBack();
};

void TestOAuthChallenge::parse_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("expected");

    // Happy flows
    QTest::newRow("bare scheme") << "Bearer"_ba << "Bearer"_ba;
    QTest::newRow("metadata and scope")
        << "Bearer resource_metadata=\"https://h/.well-known/oauth-protected-resource\", scope=\"a b\""_ba
        << "Bearer|resource_metadata=https://h/.well-known/oauth-protected-resource|scope=a b"_ba;
    QTest::newRow("token values, no spaces after commas")
        << "Bearer realm=api,error=invalid_token"_ba << "Bearer|realm=api|error=invalid_token"_ba;
    // A space before the equals sign must not turn a name into a scheme: "scope =y" after the
    // comma still belongs to Bearer.
    QTest::newRow("space around equals") << "Bearer realm = \"x\" , scope =y"_ba << "Bearer|realm=x|scope=y"_ba;
    QTest::newRow("names lower-cased, scheme kept")
        << "bEaReR Error=\"insufficient_scope\""_ba << "bEaReR|error=insufficient_scope"_ba;
    QTest::newRow("comma inside quotes")
        << "Bearer error_description=\"a, b=c, Basic d\", scope=\"s\""_ba
        << "Bearer|error_description=a, b=c, Basic d|scope=s"_ba;
    QTest::newRow("escaped quote and backslash")
        << "Bearer error_description=\"say \\\"no\\\" \\\\ later\""_ba
        << "Bearer|error_description=say \"no\" \\ later"_ba;
    QTest::newRow("escaped ordinary character") << "Bearer realm=\"\\a\\b\""_ba << "Bearer|realm=ab"_ba;
    QTest::newRow("empty quoted value") << "Bearer realm=\"\""_ba << "Bearer|realm="_ba;
    // Commas separate parameters as well as challenges, so the text after one decides.
    // "error=invalid_token" continues Bearer, "Bearer realm=api" opens a new challenge because a
    // space follows the word, and the comma in "x, y" is quoted and separates nothing.
    QTest::newRow("several challenges")
        << "Basic realm=\"x, y\", Bearer realm=api, error=invalid_token, Negotiate"_ba
        << "Basic|realm=x, y ; Bearer|realm=api|error=invalid_token ; Negotiate"_ba;
    QTest::newRow("token68") << "Negotiate YWJjZA=="_ba << "Negotiate=YWJjZA=="_ba;
    // "abc=" looks like a parameter without a value but is expected as token68 with its padding.
    // The "missing value" row below has the same shape followed by scope=x, which cannot belong to
    // a token68, and is refused.
    QTest::newRow("token68 with one pad, then another challenge")
        << "Basic abc=, Bearer scope=\"x\""_ba << "Basic=abc= ; Bearer|scope=x"_ba;
    QTest::newRow("token68 then bare scheme") << "Custom a/b+c~d, Bearer"_ba << "Custom=a/b+c~d ; Bearer"_ba;
    QTest::newRow("empty list elements") << ", ,Bearer ,, Basic realm=r,"_ba << "Bearer ; Basic|realm=r"_ba;
    QTest::newRow("tabs as white space") << "Bearer\trealm=\"x\"\t,\tscope=y"_ba << "Bearer|realm=x|scope=y"_ba;
    QTest::newRow("utf-8 in quotes") << "Bearer error_description=\"gr\xc3\xbc\xc3\x9f\""_ba
                                     << "Bearer|error_description=gr\xc3\xbc\xc3\x9f"_ba;
    QTest::newRow("empty header") << ""_ba << ""_ba;

    // Rainy day flows: the whole header is refused
    QTest::newRow("unterminated quote") << "Bearer realm=\"abc"_ba << ""_ba;
    QTest::newRow("backslash at the end") << "Bearer realm=\"abc\\"_ba << ""_ba;
    QTest::newRow("control character in quotes") << "Bearer realm=\"a\x01z\""_ba << ""_ba;
    QTest::newRow("newline in quotes") << "Bearer realm=\"a\nb\""_ba << ""_ba;
    QTest::newRow("parameter before any scheme") << "realm=x, Bearer"_ba << ""_ba;
    QTest::newRow("missing value") << "Bearer realm=, scope=x"_ba << ""_ba;
    QTest::newRow("text after a quoted value") << "Bearer realm=\"x\"y"_ba << ""_ba;
    QTest::newRow("parameter after token68") << "Basic abc==, realm=x"_ba << ""_ba;
    QTest::newRow("no space after scheme") << "Bearer\"x\""_ba << ""_ba;
    // "Bearer" alone would be valid, but a fault in a later element discards the challenges before
    // it too.
    QTest::newRow("separator as scheme") << "Bearer, @x"_ba << ""_ba;
    QTest::newRow("two tokens in one element") << "Bearer realm=x y"_ba << ""_ba;
}

void TestOAuthChallenge::parse()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, expected);
    QCOMPARE(describe(McpOAuthChallenge::parse(header)), expected);
}

void TestOAuthChallenge::lookup()
{
    // The quoted "scope=wrong" must not be taken for a parameter, and the two Bearer challenges
    // differ in scope, so getting files:read shows that the first match wins.
    const auto challenges = McpOAuthChallenge::parse(
        "Basic realm=\"scope=wrong\", bearer Scope=\"files:read\", error=insufficient_scope, Bearer scope=second");
    const McpOAuthChallenge::Challenge bearer = McpOAuthChallenge::find(challenges, "Bearer");
    QVERIFY(bearer.isScheme("BEARER"));
    QCOMPARE(bearer.parameter("scope"), "files:read"_ba);
    QCOMPARE(bearer.parameter("ERROR"), "insufficient_scope"_ba);
    QVERIFY(bearer.hasParameter("error"));
    QVERIFY(!bearer.hasParameter("resource_metadata"));
    QVERIFY(bearer.parameter("resource_metadata").isNull());

    const McpOAuthChallenge::Challenge none = McpOAuthChallenge::find(challenges, "DPoP");
    // A miss is not reported separately: find returns a challenge whose empty scheme tells the
    // caller that nothing matched.
    QVERIFY(none.scheme.isEmpty());
    QVERIFY(none.parameters.isEmpty());
}

void TestOAuthChallenge::limits_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("challenges");

    // The text around the x run takes 14 bytes before it and 1 after, so quoted is MaximumSize - 1
    // bytes long. One trailing space reaches the limit exactly and two pass it, while the
    // challenge itself stays the same.
    const QByteArray quoted = "Bearer realm=\"" + QByteArray(McpOAuthChallenge::MaximumSize - 16, 'x') + "\"";
    QTest::newRow("size at the limit") << quoted + QByteArray(McpOAuthChallenge::MaximumSize - quoted.size(), ' ') << 1;
    QTest::newRow("size past the limit") << quoted + QByteArray(McpOAuthChallenge::MaximumSize - quoted.size() + 1, ' ')
                                         << 0;

    QByteArrayList schemes;
    for (int i = 0; i < McpOAuthChallenge::MaximumChallenges; ++i)
        schemes << "S" + QByteArray::number(i);
    QTest::newRow("challenges at the limit") << schemes.join(", ") << McpOAuthChallenge::MaximumChallenges;
    QTest::newRow("challenges past the limit") << schemes.join(", ") + ", Extra" << 0;

    QByteArrayList parameters;
    for (int i = 0; i < McpOAuthChallenge::MaximumParameters; ++i)
        parameters << "p" + QByteArray::number(i) + "=v";
    // The parameters share one Bearer challenge, hence a count of 1; the extra q=v costs the whole
    // challenge, not just itself.
    QTest::newRow("parameters at the limit") << "Bearer " + parameters.join(", ") << 1;
    QTest::newRow("parameters past the limit") << "Bearer " + parameters.join(", ") + ", q=v" << 0;
}

void TestOAuthChallenge::limits()
{
    QFETCH(QByteArray, header);
    QFETCH(int, challenges);
    QCOMPARE(McpOAuthChallenge::parse(header).size(), challenges);
}

void TestOAuthChallenge::serializeReadsBack_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("quotes, backslashes, commas")
        << "Bearer error_description=\"a \\\"b\\\", c \\\\ d\", scope=x, Basic realm=\"r\""_ba;
    // The empty realm needs its quotes when written back: a bare realm= would read as token68 or
    // as a missing value.
    QTest::newRow("token68 and bare schemes") << "Negotiate YWJj==, Bearer, Basic realm=\"\""_ba;
}

void TestOAuthChallenge::serializeReadsBack()
{
    QFETCH(QByteArray, header);
    const auto challenges = McpOAuthChallenge::parse(header);
    // If the header were refused, both sides below could be empty and compare equal without
    // testing anything.
    QVERIFY(!challenges.isEmpty());
    const QByteArray written = McpOAuthChallenge::serialize(challenges);
    // Comparing parsed forms instead of bytes leaves serialize free in its spacing and quoting,
    // such as scope=x or scope="x".
    QCOMPARE(describe(McpOAuthChallenge::parse(written)), describe(challenges));
}

QTEST_GUILESS_MAIN(TestOAuthChallenge)
#include "tst_oauthchallenge.moc"
