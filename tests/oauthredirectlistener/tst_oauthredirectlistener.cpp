/*
 * Runs a one-shot HTTP listener on the loopback address and talks to it with raw requests. The
 * tests start it with listen(), take the port from redirectUri(), send a request and then check
 * the answer, the redirected and failed signals and whether the port is still open. A GET on the
 * callback path ends the listening, whereas other requests get an error status and leave it
 * waiting. Time-outs and an occupied port are covered as well.
 */
#include "mcpoauthredirectlistener_p.h"
#include "rawhttpclient.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestOAuthRedirectListener : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void oneRedirectThenClosed();
    void otherRequestsChangeNothing_data();
    void otherRequestsChangeNothing();
    void loopbackOnly();
    void timeout();
    void timeoutOutOfRange();
    void portInUse();
};

void TestOAuthRedirectListener::init()
{
    // An unexpected warning fails the test, so the tests below announce each expected one with
    // ignoreMessage before the call that causes it. The setting lasts for one test function only,
    // which is why it is made in init.
    QTest::failOnWarning(QRegularExpression(u".*"_s));
}

void TestOAuthRedirectListener::oneRedirectThenClosed()
{
    McpOAuthRedirectListener listener;
    QSignalSpy redirected(&listener, &McpOAuthRedirectListener::redirected);
    QSignalSpy failed(&listener, &McpOAuthRedirectListener::failed);
    QVERIFY(listener.listen());
    // Read after listen(), which settles the port, and kept in a local because the port is tried
    // again once the listener has closed.
    const QUrl uri = listener.redirectUri();
    QCOMPARE(uri.scheme(), u"http"_s);
    QCOMPARE(uri.host(), u"127.0.0.1"_s);
    QCOMPARE(uri.path(), u"/callback"_s);

    const QByteArray answer = RawHttpClient::exchange(quint16(uri.port()),
        "GET /callback?code=a%2Fb%2B&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
    // Nothing is claimed that is not known yet: the code has still to be exchanged.
    QVERIFY(answer.contains("The answer was received and is being checked. You may close this window"));
    QVERIFY(!answer.contains("complete"));
    QCOMPARE(redirected.size(), 1);
    const QUrl url = redirected.at(0).at(0).toUrl();
    QCOMPARE(url.path(), u"/callback"_s);
    // Compared in encoded form: the code has to arrive as a%2Fb%2B, since decoding it to a/b+
    // would leave a plus that a later query parser may read as a space.
    QCOMPARE(url.query(QUrl::FullyEncoded), u"code=a%2Fb%2B&state=xyz"_s);
    QVERIFY(!listener.isListening());

    RawHttpClient second;
    QVERIFY(!second.connectTo(quint16(uri.port()), QHostAddress(QHostAddress::LocalHost), 2000));
    QCOMPARE(redirected.size(), 1);
    QCOMPARE(failed.size(), 0);
}

void TestOAuthRedirectListener::otherRequestsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("icon") << "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"_ba << "HTTP/1.1 404"_ba;
    QTest::newRow("callback prefix") << "GET /callbackx?code=1 HTTP/1.1\r\n\r\n"_ba << "HTTP/1.1 404"_ba;
    QTest::newRow("POST") << "POST /callback?code=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"_ba << "HTTP/1.1 404"_ba;
    QTest::newRow("garbage") << "\x01\x02\r\n\r\n"_ba << "HTTP/1.1 404"_ba;
    // These are 14 + 9000 = 9014 bytes without a line end, so the refusal has to come before the
    // head is complete.
    QTest::newRow("head too large") << "GET /callback?" + QByteArray(9000, 'a') << "HTTP/1.1 431"_ba;
}

void TestOAuthRedirectListener::otherRequestsChangeNothing()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);

    McpOAuthRedirectListener listener;
    QSignalSpy redirected(&listener, &McpOAuthRedirectListener::redirected);
    QVERIFY(listener.listen());
    const quint16 port = quint16(listener.redirectUri().port());
    // Announced for this row alone: QtTest also fails a test when an ignored message does not
    // appear, so the 404 rows must not ask for it.
    if (status.endsWith("431"))
        QTest::ignoreMessage(QtWarningMsg, "OAuth redirect request too large, dropped");
    QVERIFY(RawHttpClient::exchange(port, request).startsWith(status));
    QCOMPARE(redirected.size(), 0);
    QVERIFY(listener.isListening());

    // The real redirect still arrives afterwards.
    QVERIFY(RawHttpClient::exchange(port, "GET /callback?code=2 HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200"));
    QCOMPARE(redirected.size(), 1);
}

void TestOAuthRedirectListener::loopbackOnly()
{
    McpOAuthRedirectListener listener;
    QVERIFY(listener.listen());
    const quint16 port = quint16(listener.redirectUri().port());
    // Bound to 127.0.0.1 alone: another loopback address of the same port
    // answers nothing, and the port is still free on the other interfaces.
    RawHttpClient elsewhere;
    QVERIFY(!elsewhere.connectTo(port, QHostAddress(u"127.0.0.2"_s), 2000));
    RawHttpClient here;
    // Shows that the listener is up, so the failed connection above is due to the address.
    QVERIFY(here.connectTo(port, QHostAddress(QHostAddress::LocalHost), 2000));
    QTcpServer other;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : addresses) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        // This would fail if the listener held the port on every interface. Closing again
        // afterwards lets the same server object listen on the next address.
        QVERIFY2(other.listen(address, port), qPrintable(address.toString()));
        other.close();
    }
}

void TestOAuthRedirectListener::timeout()
{
    McpOAuthRedirectListener listener;
    listener.setTimeout(100);
    QSignalSpy failed(&listener, &McpOAuthRedirectListener::failed);
    QVERIFY(listener.listen());
    const quint16 port = quint16(listener.redirectUri().port());
    QTest::ignoreMessage(QtWarningMsg, "OAuth redirect did not arrive in time");
    // The wait runs the event loop, which the time-out needs in order to fire, and returns as soon
    // as failed is emitted; 5000 ms is only the upper bound.
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.at(0).at(0).toString(), u"No authorization redirect arrived in time: run again and finish the sign-in in the browser sooner."_s);
    QVERIFY(!listener.isListening());
    RawHttpClient late;
    QVERIFY(!late.connectTo(port, QHostAddress(QHostAddress::LocalHost), 2000));
}

// 0 or a negative time-out is refused: the listener keeps its five minutes
// instead of giving up before the browser could come back.
void TestOAuthRedirectListener::timeoutOutOfRange()
{
    McpOAuthRedirectListener listener;
    QTest::ignoreMessage(QtWarningMsg, "Setting ignored, out of range: timeout 0");
    listener.setTimeout(0);
    QTest::ignoreMessage(QtWarningMsg, "Setting ignored, out of range: timeout -1");
    listener.setTimeout(-1);
    // 5 * 60 * 1000 = 300000 ms: neither refused value has replaced the default.
    QCOMPARE(listener.timeout(), 300000);

    QSignalSpy redirected(&listener, &McpOAuthRedirectListener::redirected);
    QSignalSpy failed(&listener, &McpOAuthRedirectListener::failed);
    QVERIFY(listener.listen());
    const QByteArray answer = RawHttpClient::exchange(quint16(listener.redirectUri().port()),
        "GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(answer.startsWith("HTTP/1.1 200"));
    QCOMPARE(redirected.size(), 1);
    QCOMPARE(failed.size(), 0);
}

void TestOAuthRedirectListener::portInUse()
{
    QTcpServer taken;
    // Port 0 lets the system pick a free port, and taken keeps it occupied so that the listener's
    // first attempt must fail.
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const quint16 port = taken.serverPort();
    McpOAuthRedirectListener listener;
    listener.setPort(port);
    listener.setPath(u"cb"_s);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^OAuth redirect listener failed"_s));
    QVERIFY(!listener.listen());
    QVERIFY(!listener.errorString().isEmpty());
    QVERIFY(listener.redirectUri().isEmpty());

    taken.close();
    // The same object is used again without new settings: a failed listen() keeps port and path,
    // so a retry works once the port is free. The path given as "cb" comes back with its leading
    // slash.
    QVERIFY(listener.listen());
    QCOMPARE(listener.redirectUri().path(), u"/cb"_s);
    QCOMPARE(listener.redirectUri().port(), int(port));
}

QTEST_GUILESS_MAIN(TestOAuthRedirectListener)
#include "tst_oauthredirectlistener.moc"
