/*
 * Sends one complete request per table row to a fresh server and compares the answer byte for
 * byte, to pin down which check stops it. Each row of route_data() gives the listen address, the
 * configured token, the request, the answer and the expected warning; route() plays it. No session
 * is ever opened, so a request that gets through all checks still ends in an error from the
 * session check, and that particular error is the sign of success. A last test changes the token
 * on a running server.
 */
#include "streamablehttpfixture.h"

#include <QRegularExpression>
#include <QTest>

// Which requests reach a method handler: the endpoint path, the Origin
// rule, the bearer token and the method, checked in that order.
class tst_StreamableHttpServerRouting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Called by Qt Test before every test function and every data row.
    void init();

    void route_data();
    void route();
    void tokenIsReadAtEveryRequest();
};

namespace {

// Every request accepts text/event-stream, so a GET is not turned away with 406 before the session
// check. Lines in extraLines must each end in CR LF, because only the empty line is added after
// them.
QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &extraLines = QByteArray())
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + extraLines + "\r\n";
}

QByteArray get(const QByteArray &extraLines)
{
    return request("GET", "/mcp", extraLines);
}

// A GET that passed every check reaches the session check, which finds no session.
const QByteArray passed = Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized");
// The refusals are spelled out in full, so a changed header, a body or a missing Connection: close
// shows up as a difference.
const QByteArray notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray unauthorized = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray notAllowed = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, POST, DELETE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Left open at the end, where the refused value follows; a row can append that value to check it
// as well. The token pattern is closed with $, so a warning that also printed the token would not
// match.
const QString refusedOrigin = QStringLiteral("^Origin not allowed:");
const QString refusedToken = QStringLiteral("^Invalid or missing authorization token$");

}

void tst_StreamableHttpServerRouting::init()
{
    // Makes any unannounced warning a failure, so rows with an empty warning column also check
    // that nothing is logged.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerRouting::route_data()
{
    QTest::addColumn<QString>("listen");
    // The token the server is configured with, not the one sent; empty means that none is
    // required.
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    // A pattern for the warning of the refusal. The one about the listen address is not listed
    // here, since route() derives it from the listen and token columns.
    QTest::addColumn<QString>("warning");

    const QString loopback = QStringLiteral("127.0.0.1");
    const QByteArray token = "s3cret-token";

    // Path: the decoded path of the target must be the endpoint path exactly.
    QTest::addRow("path with query") << loopback << QByteArray() << request("GET", "/mcp?x=1&y=%2F") << passed << QString();
    QTest::addRow("path with trailing slash") << loopback << QByteArray() << request("GET", "/mcp/") << notFound << QString();
    QTest::addRow("path in other case") << loopback << QByteArray() << request("GET", "/MCP") << notFound << QString();
    // Decoding gives "/mcp", so the comparison must come after the decoding.
    QTest::addRow("path percent-encoded") << loopback << QByteArray() << request("GET", "/%6d%63%70") << passed << QString();
    // Host, port and query of an absolute target play no part, even where they differ from the
    // Host line: only the path "/mcp" counts.
    QTest::addRow("absolute-form target") << loopback << QByteArray() << request("GET", "http://elsewhere.example:8080/mcp?q") << passed << QString();
    QTest::addRow("absolute-form target, other path") << loopback << QByteArray() << request("GET", "http://127.0.0.1/other") << notFound << QString();

    // Origin: absent, empty, localhost and loopback pass; everything else is refused.
    QTest::addRow("origin absent") << loopback << QByteArray() << get(QByteArray()) << passed << QString();
    QTest::addRow("origin empty") << loopback << QByteArray() << get("Origin:\r\n") << passed << QString();
    // "null" is what browsers send for an opaque origin. It is a value like any other and must not
    // be treated like an absent or empty header.
    QTest::addRow("origin null") << loopback << QByteArray() << get("Origin: null\r\n") << forbidden << refusedOrigin + QStringLiteral(" \"null\"$");
    // The port is ignored: 5173 is not a port the server was told about.
    QTest::addRow("origin localhost with port") << loopback << QByteArray() << get("Origin: http://localhost:5173\r\n") << passed << QString();
    QTest::addRow("origin localhost, other scheme and case") << loopback << QByteArray() << get("Origin: https://LocalHost\r\n") << passed << QString();
    QTest::addRow("origin 127.0.0.1 with port") << loopback << QByteArray() << get("Origin: http://127.0.0.1:1\r\n") << passed << QString();
    QTest::addRow("origin elsewhere in 127/8") << loopback << QByteArray() << get("Origin: http://127.200.3.4\r\n") << passed << QString();
    QTest::addRow("origin ::1") << loopback << QByteArray() << get("Origin: http://[::1]:3000\r\n") << passed << QString();
    QTest::addRow("origin another host") << loopback << QByteArray() << get("Origin: http://example.com\r\n") << forbidden << refusedOrigin;
    // The host must match as a whole; a prefix test for "localhost" would let this name through.
    QTest::addRow("origin a name starting with localhost") << loopback << QByteArray() << get("Origin: http://localhost.example.com\r\n") << forbidden
                                                           << refusedOrigin;
    QTest::addRow("origin another address") << loopback << QByteArray() << get("Origin: http://192.0.2.10\r\n") << forbidden << refusedOrigin;
    const QString any = QStringLiteral("0.0.0.0");
    QTest::addRow("origin the listen address") << any << QByteArray() << get("Origin: http://0.0.0.0:9\r\n") << passed << QString();
    QTest::addRow("origin loopback, listening everywhere") << any << QByteArray() << get("Origin: http://127.0.0.1\r\n") << passed << QString();
    QTest::addRow("origin another address, listening everywhere") << any << QByteArray() << get("Origin: http://192.0.2.10\r\n") << forbidden
                                                                  << refusedOrigin;

    // Bearer token.
    QTest::addRow("no token configured, none sent") << loopback << QByteArray() << get(QByteArray()) << passed << QString();
    // Without a configured token the Authorization header has no influence.
    QTest::addRow("no token configured, one sent") << loopback << QByteArray() << get("Authorization: Bearer anything\r\n") << passed << QString();
    QTest::addRow("token missing") << loopback << token << get(QByteArray()) << unauthorized << refusedToken;
    QTest::addRow("token right") << loopback << token << get("Authorization: Bearer s3cret-token\r\n") << passed << QString();
    // The scheme name is compared without regard to case, the token itself with it: "s3cret-tokeN"
    // is refused below.
    QTest::addRow("scheme in mixed case") << loopback << token << get("Authorization: bEARer s3cret-token\r\n") << passed << QString();
    QTest::addRow("extra spaces around the token") << loopback << token << get("Authorization:   Bearer    s3cret-token   \r\n") << passed << QString();
    // One byte short, one byte long and one byte wrong: a comparison over only the common length
    // would accept one of the first two.
    QTest::addRow("token one byte short") << loopback << token << get("Authorization: Bearer s3cret-toke\r\n") << unauthorized << refusedToken;
    QTest::addRow("token one byte long") << loopback << token << get("Authorization: Bearer s3cret-tokenn\r\n") << unauthorized << refusedToken;
    QTest::addRow("token of the right length, last byte wrong") << loopback << token << get("Authorization: Bearer s3cret-tokeN\r\n") << unauthorized
                                                                << refusedToken;
    QTest::addRow("scheme Basic") << loopback << token << get("Authorization: Basic s3cret-token\r\n") << unauthorized << refusedToken;
    // The space after the scheme is required; cutting off "Bearer" and comparing the rest would
    // accept this.
    QTest::addRow("scheme without space") << loopback << token << get("Authorization: Bearers3cret-token\r\n") << unauthorized << refusedToken;
    // Nothing is left after the scheme, and an empty token must not match a configured one.
    QTest::addRow("scheme alone") << loopback << token << get("Authorization: Bearer \r\n") << unauthorized << refusedToken;

    // Method: exactly POST, GET or DELETE.
    QTest::addRow("lower-case get") << loopback << QByteArray() << request("get", "/mcp") << notAllowed << QString();
    QTest::addRow("HEAD") << loopback << QByteArray() << request("HEAD", "/mcp") << notAllowed << QString();
    // The origin is an allowed one, so the 405 comes from the method: OPTIONS gets no special
    // treatment.
    QTest::addRow("OPTIONS") << loopback << QByteArray() << request("OPTIONS", "/mcp", "Origin: http://localhost\r\n") << notAllowed << QString();
    QTest::addRow("PUT") << loopback << QByteArray() << request("PUT", "/mcp") << notAllowed << QString();

    // Order: path, then origin, then token, then method.
    QTest::addRow("wrong path before refused origin") << loopback << token << request("PUT", "/other", "Origin: http://example.com\r\n") << notFound
                                                      << QString();
    QTest::addRow("refused origin before missing token") << loopback << token << request("PUT", "/mcp", "Origin: http://example.com\r\n") << forbidden
                                                         << refusedOrigin;
    // Path and origin are in order, so the token is the first fault; a 405 here would tell a
    // client without a token about the methods.
    QTest::addRow("missing token before wrong method") << loopback << token << request("PUT", "/mcp") << unauthorized << refusedToken;

    // The session check follows in the method's handler.
    QTest::addRow("session id while there is no session") << loopback << QByteArray() << get("Mcp-Session-Id: 1234\r\n")
                                                           << Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found") << QString();
}

void tst_StreamableHttpServerRouting::route()
{
    QFETCH(QString, listen);
    QFETCH(QByteArray, token);
    // This local hides the helper function request() for the rest of the function.
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QFETCH(QString, warning);

    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    // Starting on such an address without a token logs a warning of its own, so it has to be
    // announced before start(). A row such as "origin another address, listening everywhere" then
    // expects two warnings.
    if (!QHostAddress(listen).isLoopback() && token.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Listening on a non-loopback address without an authorization token:")));

    StreamableHttpServer server;
    QVERIFY(server.start(token, listen));
    QCOMPARE(server.exchange(request), expected);
    // Holds for every row, since even the requests that pass stop at the session check.
    QVERIFY(server.messages.isEmpty());
}

void tst_StreamableHttpServerRouting::tokenIsReadAtEveryRequest()
{
    // A token set while the server runs applies to the next request.
    StreamableHttpServer server;
    QVERIFY(server.start());
    // The same request is sent again after the change, so the token is the only difference between
    // the two answers.
    QCOMPARE(server.exchange(get(QByteArray())), passed);

    TextLorvaneMcpProtocolCore::McpProtocolSettings settings = server.plugin.protocolSettings();
    settings.setAuthToken("later-token");
    // The changed settings take effect by being handed back to the plugin; the server is not
    // restarted.
    server.plugin.setProtocolSettings(settings);
    // Covers a single warning, so the last request, which carries the right token, must not log
    // one.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(refusedToken));
    QCOMPARE(server.exchange(get(QByteArray())), unauthorized);
    QCOMPARE(server.exchange(get("Authorization: Bearer later-token\r\n")), passed);
}

// No GUI is needed, only an event loop for the sockets. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_StreamableHttpServerRouting)
#include "tst_streamablehttpserver_routing.moc"
