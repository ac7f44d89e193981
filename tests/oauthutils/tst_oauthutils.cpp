/*
 * Checks the helpers that build and read OAuth form bodies, Basic credentials and PKCE values by
 * comparing their output with literal bytes. Qt Test runs a slot that has a _data twin once per
 * row, and QFETCH reads that row's columns by name, so a new case is normally just a new row. The
 * slots share no state and can run in any order. Random values have no expected literal, so their
 * length, alphabet and uniqueness are checked instead.
 */
#include "mcpoauthutils_p.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestOAuthUtils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void formEncode_data();
    void formEncode();
    void formDecodeReadsBack();
    void basicCredentials_data();
    void basicCredentials();
    void codeChallenge();
    void randomValues();
};

void TestOAuthUtils::formEncode_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("unreserved kept") << u"AZaz09-._~"_s << "v=AZaz09-._~"_ba;
    QTest::newRow("plus in a secret") << u"a+b"_s << "v=a%2Bb"_ba;
    // The %2F here is plain text, so its percent sign is encoded too. If existing escapes were
    // left alone, the receiver would decode the value to x/y/ instead of x/y%2F.
    QTest::newRow("slash in a code, encoded once") << u"x/y%2F"_s << "v=x%2Fy%252F"_ba;
    QTest::newRow("space as plus") << u"read write"_s << "v=read+write"_ba;
    QTest::newRow("separators") << u"a&b=c?d#e"_s << "v=a%26b%3Dc%3Fd%23e"_ba;
    QTest::newRow("utf-8") << u"\u00e9\u20ac"_s << "v=%C3%A9%E2%82%AC"_ba;
    QTest::newRow("url") << u"http://127.0.0.1:8/cb"_s << "v=http%3A%2F%2F127.0.0.1%3A8%2Fcb"_ba;
    // A null string still yields the name and the equals sign, so the field stays in the body.
    QTest::newRow("empty") << QString() << "v="_ba;
}

void TestOAuthUtils::formEncode()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(McpOAuthUtils::formEncode({{u"v"_s, value}}), encoded);
}

void TestOAuthUtils::formDecodeReadsBack()
{
    const McpOAuthUtils::Form form{{u"grant type"_s, u"a+b/c d=e&f"_s}, {u"empty"_s, QString()}, {u"\u00e9"_s, u"%41"_s}};
    const QByteArray encoded = McpOAuthUtils::formEncode(form);
    // The encoded text is pinned before it is decoded, since matching mistakes in both directions
    // would cancel out in a plain round trip. The value %41 must come back as three characters,
    // not as A.
    QCOMPARE(encoded, "grant+type=a%2Bb%2Fc+d%3De%26f&empty=&%C3%A9=%2541"_ba);
    const McpOAuthUtils::Form decoded = McpOAuthUtils::formDecode(encoded);
    QCOMPARE(decoded.size(), 3);
    QCOMPARE(McpOAuthUtils::formValue(decoded, u"grant type"_s), u"a+b/c d=e&f"_s);
    QVERIFY(McpOAuthUtils::formValue(decoded, u"empty"_s).isEmpty());
    QCOMPARE(McpOAuthUtils::formValue(decoded, u"\u00e9"_s), u"%41"_s);
    // An absent name gives a null string, which lets a caller tell it from an empty string that is
    // not null.
    QVERIFY(McpOAuthUtils::formValue(decoded, u"missing"_s).isNull());
}

void TestOAuthUtils::basicCredentials_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QByteArray>("joined"); // before base64

    QTest::newRow("plain") << u"client"_s << u"secret"_s << "client:secret"_ba;
    // The colon separates id from secret. Unescaped, a:b:s would be read as id a with secret b:s.
    QTest::newRow("colon in the id") << u"a:b"_s << u"s"_s << "a%3Ab:s"_ba;
    QTest::newRow("plus, slash, space in the secret") << u"c"_s << u"p+q/r s"_s << "c:p%2Bq%2Fr+s"_ba;
}

void TestOAuthUtils::basicCredentials()
{
    QFETCH(QString, id);
    QFETCH(QString, secret);
    QFETCH(QByteArray, joined);
    QCOMPARE(McpOAuthUtils::basicCredentials(id, secret), "Basic " + joined.toBase64());
}

void TestOAuthUtils::codeChallenge()
{
    // A known verifier and the S256 challenge every authorization server computes from it.
    QCOMPARE(McpOAuthUtils::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
             "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"_ba);
}

void TestOAuthUtils::randomValues()
{
    const QRegularExpression base64url(u"^[A-Za-z0-9_-]+$"_s);
    QSet<QByteArray> seen;
    for (int i = 0; i < 64; ++i) {
        const QByteArray verifier = McpOAuthUtils::createCodeVerifier();
        const QByteArray state = McpOAuthUtils::createState();
        // Base64 carries 6 bits per character and no padding is kept: 256 / 6 rounds up to 43, and
        // 128 / 6 to 22.
        QCOMPARE(verifier.size(), 43); // 256 bits
        QCOMPARE(state.size(), 22); // 128 bits
        QVERIFY(base64url.match(QString::fromLatin1(verifier)).hasMatch());
        QVERIFY(base64url.match(QString::fromLatin1(state)).hasMatch());
        seen << verifier << state;
    }
    // 64 rounds add two values each. A repeat, even between a verifier and a state, would leave
    // the set smaller.
    QCOMPARE(seen.size(), 128);
}

QTEST_GUILESS_MAIN(TestOAuthUtils)
#include "tst_oauthutils.moc"
