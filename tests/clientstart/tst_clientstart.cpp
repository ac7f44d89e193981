/*
 * Drives the three MCP client transports (stdio, SSE and streamable HTTP) through their common
 * plug-in interface and checks what the host is told when a start or a request fails. Each case
 * builds a fresh client, connects lambdas that collect its signals in local variables, then starts
 * it, sends to it, or both, and lets the event loop turn until the awaited signal has been
 * counted. The expected texts and codes sit in data tables, whose columns must match the QFETCH
 * lines by name and type. A last, synchronous case feeds values to the setters and reads them
 * back.
 */
#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include "fakehttpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// Compared with both the error() text and the message of the synthetic answer, so the wording has
// to stay the same on all three transports.
const QString notReady = QStringLiteral("Server is not ready.");

// A URL on which nothing listens: the port was bound, then released.
QUrl deadUrl()
{
    // The listening socket lives only as long as this local object. Its destructor closes the port
    // on return, and later connections are refused instead of timing out.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return {};
    // The port has to be read while the server still listens, since serverPort() reports 0 once it
    // is closed.
    return QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort()));
}

// The caller owns the result. Any name other than "stdio" and "sse" ends in the streamable HTTP
// client; the tables call it "http".
std::unique_ptr<McpProtocolPluginInterface> makeClient(const QString &transport)
{
    if (transport == QLatin1String("stdio"))
        return std::make_unique<McpClientStdioPluginInterface>();
    if (transport == QLatin1String("sse"))
        return std::make_unique<McpClientSsePluginInterface>();
    return std::make_unique<McpClientStreamableHttpPluginInterface>();
}

} // namespace

class tst_ClientStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestWithoutServer_data();
    void requestWithoutServer();
    void failureTexts_data();
    void failureTexts();
    void settingsRange_data();
    void settingsRange();
};

void tst_ClientStart::requestWithoutServer_data()
{
    // The values of each row below are streamed in the order of these columns.
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("target"); // URL, or command
    QTest::addColumn<bool>("start"); // start() before the request is sent
    // Each pattern stands for one warning that must appear. A warning that is not listed does not
    // fail the row, because this case sets no failOnWarning().
    QTest::addColumn<QStringList>("warnings"); // patterns

    const QString notStarted = QStringLiteral("^Client not started\\. Can't send message$");
    const QString noEndpoint = QStringLiteral("^Endpoint not received from server\\. Can't send message$");
    // Left open at the end, unlike the two patterns above, because the message goes on after this
    // sentence.
    const QString stdioNotRunning = QStringLiteral("^Impossible to send message\\. Client is not running\\. ");
    const QString badUrl = QStringLiteral("^Impossible to start client\\. Url is invalid: ");
    // Taken once, so the rows that use it share one port.
    const QString dead = deadUrl().toString();

    // The command is left unstarted, so the warning comes from the missing start() and not from a
    // bad program.
    QTest::newRow("stdio: before start()") << QStringLiteral("stdio") << QStringLiteral("cat") << false << QStringList{stdioNotRunning};
    QTest::newRow("sse: before start()") << QStringLiteral("sse") << dead << false << QStringList{noEndpoint};
    QTest::newRow("http: before start()") << QStringLiteral("http") << dead << false << QStringList{notStarted};
    // Two warnings are due here: start() complains about the empty command, then send() finds no
    // running process.
    QTest::newRow("stdio: empty command")
        << QStringLiteral("stdio") << QString() << true
        << QStringList{QStringLiteral("^Impossible to start client\\. Command is empty\\.$"), stdioNotRunning};
    // Only the opening quote of the warning is required, which leaves the system's wording free.
    // failureTexts_data() pins the full text for the same path.
    QTest::newRow("stdio: missing program")
        << QStringLiteral("stdio") << QStringLiteral("/nonexistent/pelva-no-such-program") << true << QStringList{QStringLiteral("^\"")};
    // The bracket of the IPv6 host is never closed, so QUrl cannot parse this and the client is
    // handed an invalid URL.
    QTest::newRow("sse: bad URL") << QStringLiteral("sse") << QStringLiteral("http://[::1/sse") << true << QStringList{badUrl, noEndpoint};
    // Streamable HTTP has no such row. On a dead port that client still emits started(), as
    // failureTexts() shows, and it is the POST that fails.
    QTest::newRow("sse: nothing listens") << QStringLiteral("sse") << dead << true << QStringList{noEndpoint};
    // This URL parses well; it is refused for its scheme, not for its syntax.
    QTest::newRow("http: bad URL") << QStringLiteral("http") << QStringLiteral("ftp://127.0.0.1/mcp") << true
                                   << QStringList{badUrl, notStarted};
}

// A request sent before start(), or while a start fails, gets exactly one
// answer with the same text on every transport; a failed start reaches the
// host only once control is back in the event loop, and ends with finished().
void tst_ClientStart::requestWithoutServer()
{
    QFETCH(QString, transport);
    QFETCH(QString, target);
    QFETCH(bool, start);
    QFETCH(QStringList, warnings);

    std::unique_ptr<McpProtocolPluginInterface> client = makeClient(transport);
    McpProtocolSettings settings;
    if (transport == QLatin1String("stdio"))
        settings.setCommand(target);
    else
        settings.setServerUrl(QUrl(target));
    client->setProtocolSettings(settings);
    QStringList errors;
    QList<QJsonObject> answers;
    int finished = 0;
    connect(client.get(), &McpProtocolPluginInterface::error, this, [&errors](const QString &text) { errors << text; });
    connect(client.get(), &McpProtocolPluginInterface::received, this, [&answers](const QJsonObject &message) { answers << message; });
    connect(client.get(), &McpProtocolPluginInterface::finished, this, [&finished] { ++finished; });
    // Registered before start() and send(), because a pattern only catches warnings that come
    // after it. Each one swallows a single warning, and the row fails if it stays unmatched.
    for (const QString &pattern : std::as_const(warnings))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(pattern));

    if (start) {
        client->start();
        // No event loop has run since start() was called, so an error() or finished() emitted from
        // inside the call would show up here.
        QCOMPARE(errors, QStringList());
        QCOMPARE(finished, 0);
    }
    // Sent right behind start(), before the failure has been delivered. The id 1 must come back in
    // the answer.
    client->send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").object());

    // A failed start is over when finished() arrives. Without start() that signal never comes, so
    // the answer itself is awaited.
    if (start)
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 10000);
    else
        QTRY_COMPARE(answers.size(), 1);
    // Counted again after finished(): a client that answered once from send() and once more when
    // the start failed would have two answers by now.
    QCOMPARE(answers.size(), 1);
    const QJsonObject error = answers.at(0).value(QLatin1String("error")).toObject();
    QCOMPARE(answers.at(0).value(QLatin1String("id")), QJsonValue(1));
    // JSON-RPC leaves -32000 to -32099 to implementations for server errors.
    QCOMPARE(error.value(QLatin1String("code")), QJsonValue(-32000));
    QCOMPARE(error.value(QLatin1String("message")).toString(), notReady);
    // Looks for the text anywhere in the list, because a failed start may report an error of its
    // own next to it.
    QVERIFY(errors.contains(notReady));
    QCOMPARE(finished, start ? 1 : 0);
}

void tst_ClientStart::failureTexts_data()
{
    // A row with sendRequest set expects the start to succeed and the POST to fail; a row without
    // it expects the start itself to fail.
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("target"); // "fake" for the fake server, "dead" for a port nobody listens on, or a command
    QTest::addColumn<int>("getStatus"); // of the fake server's answer to the event stream; 0: an endpoint event
    QTest::addColumn<int>("postStatus"); // of its answer to a POST
    QTest::addColumn<bool>("sendRequest");
    QTest::addColumn<QString>("text"); // %1: the URL that failed
    QTest::addColumn<int>("httpStatus"); // in the synthetic answer's data; 0: no data
    QTest::addColumn<QString>("warning"); // pattern; empty: none

    // The %1 stays open in the table, since the fake server's port is known only once it listens.
    // The test fills it in.
    const QString refused = QStringLiteral("Could not connect to %1: the connection was refused; check that the server runs and listens there.");
    const QString unauthorized = QStringLiteral("The server at %1 answered HTTP 401: the token was refused or missing; check the token or sign in again.");
    const QString notFound = QStringLiteral("The server at %1 answered HTTP 404: nothing is served at this URL; check the path and the transport.");
    const QString postFailed = QStringLiteral("^Post failed: ");

    QTest::newRow("http: 401") << QStringLiteral("http") << QStringLiteral("fake") << 0 << 401 << true << unauthorized << 401 << postFailed;
    QTest::newRow("http: 404") << QStringLiteral("http") << QStringLiteral("fake") << 0 << 404 << true << notFound << 404 << postFailed;
    // No HTTP response arrives, so there is no status to report and the answer must carry no data.
    QTest::newRow("http: connection refused") << QStringLiteral("http") << QStringLiteral("dead") << 0 << 0 << true << refused << 0 << postFailed;
    // The stream is refused before any request exists. The test returns ahead of the httpStatus
    // check, so the 0 in that column is not used.
    QTest::newRow("sse: 401 on the event stream") << QStringLiteral("sse") << QStringLiteral("fake") << 401 << 0 << false << unauthorized << 0 << QString();
    QTest::newRow("sse: 404 on the event stream") << QStringLiteral("sse") << QStringLiteral("fake") << 404 << 0 << false << notFound << 0 << QString();
    // Here the stream opens and names /messages; the POST to that address gets the 404, and the
    // text must name that URL instead of the one of the stream.
    QTest::newRow("sse: 404 on the POST") << QStringLiteral("sse") << QStringLiteral("fake") << 0 << 404 << true << notFound << 404 << postFailed;
    QTest::newRow("sse: connection refused") << QStringLiteral("sse") << QStringLiteral("dead") << 0 << 0 << false << refused << 0 << QString();
    // The command takes the place of %1. The quotes in the warning pattern are part of the printed
    // message.
    QTest::newRow("stdio: missing command")
        << QStringLiteral("stdio") << QStringLiteral("/nonexistent/pelva-no-such-program") << 0 << 0 << false
        << QStringLiteral("Could not start the server command '%1': No such file or directory. Check that the program exists and may be executed.")
        << 0 << QStringLiteral("^\"execve: No such file or directory\"$");
}

// What the host sees when a server cannot be reached or refuses: the text
// names what failed and what to do, error() and the synthetic answer carry the
// same text, and the answer's data carries the HTTP status.
void tst_ClientStart::failureTexts()
{
    QFETCH(QString, transport);
    QFETCH(QString, target);
    QFETCH(int, getStatus);
    QFETCH(int, postStatus);
    QFETCH(bool, sendRequest);
    QFETCH(QString, text);
    QFETCH(int, httpStatus);
    QFETCH(QString, warning);

    // Declared before the client and therefore destroyed after it. It listens in every row, even
    // where nothing connects to it.
    FakeHttpServer server;
    QVERIFY(server.listen());
    using Answer = FakeHttpServer::Answer;
    // With 0 the stream stays open after the endpoint event, so the SSE client is still connected
    // when its POST goes out. With 401 the GET gets an empty 401 answer instead.
    server.setDefaultAnswer("GET", getStatus ? Answer::empty(getStatus)
                                             : Answer::eventStream("event: endpoint\ndata: /messages\n\n", Answer::End::KeepOpen));
    // Rows with a postStatus of 0 send no POST to this server, so that answer is not used.
    server.setDefaultAnswer("POST", Answer::empty(postStatus));

    QUrl url;
    if (target == QLatin1String("fake"))
        url = transport == QLatin1String("sse") ? server.url(QStringLiteral("/sse")) : server.url();
    else if (target == QLatin1String("dead"))
        url = deadUrl();
    // The POSTs of the legacy transport go to the endpoint the server named.
    const QUrl failedUrl = transport == QLatin1String("sse") && sendRequest ? server.url(QStringLiteral("/messages")) : url;
    // For "sse: 404 on the POST" this gives "The server at <fake server>/messages answered HTTP
    // 404: ..."; for stdio the path of the program is inserted.
    const QString expected = text.arg(transport == QLatin1String("stdio") ? target : failedUrl.toString());

    std::unique_ptr<McpProtocolPluginInterface> client = makeClient(transport);
    McpProtocolSettings settings;
    if (transport == QLatin1String("stdio"))
        settings.setCommand(target);
    else
        settings.setServerUrl(url);
    client->setProtocolSettings(settings);
    QStringList errors;
    QList<QJsonObject> answers;
    int started = 0;
    int finished = 0;
    connect(client.get(), &McpProtocolPluginInterface::error, this, [&errors](const QString &text) { errors << text; });
    connect(client.get(), &McpProtocolPluginInterface::received, this, [&answers](const QJsonObject &message) { answers << message; });
    connect(client.get(), &McpProtocolPluginInterface::started, this, [&started] { ++started; });
    connect(client.get(), &McpProtocolPluginInterface::finished, this, [&finished] { ++finished; });
    // An empty pattern would match any warning and then demand one, so rows without a warning must
    // not register it.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));

    client->start();
    // Only the first error is compared, and no answer may appear because no request was waiting
    // for one.
    if (!sendRequest) {
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 10000);
        QCOMPARE(errors.value(0), expected);
        QCOMPARE(answers.size(), 0);
        return;
    }
    // The request has to wait for started(); sent earlier, it would be answered with the "not
    // ready" text instead of the failure under test.
    QTRY_COMPARE(started, 1);
    client->send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").object());
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);
    // The whole list is compared, so a failed POST must be reported exactly once.
    QCOMPARE(errors, QStringList{expected});
    const QJsonObject error = answers.at(0).value(QLatin1String("error")).toObject();
    QCOMPARE(answers.at(0).value(QLatin1String("id")), QJsonValue(1));
    QCOMPARE(error.value(QLatin1String("code")), QJsonValue(-32000));
    QCOMPARE(error.value(QLatin1String("message")).toString(), expected);
    // With 404 the data must equal {"httpStatus":404} and hold nothing else; with 0 the key must
    // be absent, not merely empty.
    if (httpStatus)
        QCOMPARE(error.value(QLatin1String("data")).toObject(), QJsonObject({{QStringLiteral("httpStatus"), httpStatus}}));
    else
        QVERIFY(!error.contains(QLatin1String("data")));
}

void tst_ClientStart::settingsRange_data()
{
    QTest::addColumn<QString>("transport");
    // The name selects the setter in the test and is also part of the expected warning, so it has
    // to match the client's spelling.
    QTest::addColumn<QString>("setting");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<qint64>("expected"); // what the getter reports afterwards

    // 67108864 bytes. It is what a new client reports, and so what remains when a size is refused.
    const qint64 defaultSize = 64 * 1024 * 1024;
    for (const QString &transport : {QStringLiteral("stdio"), QStringLiteral("sse"), QStringLiteral("http")}) {
        const QByteArray prefix = transport.toLatin1() + ": ";
        QTest::newRow(prefix + "size 1 kept") << transport << QStringLiteral("maximumMessageSize") << qint64(1) << qint64(1);
        QTest::newRow(prefix + "size 0 refused") << transport << QStringLiteral("maximumMessageSize") << qint64(0) << defaultSize;
        QTest::newRow(prefix + "negative size refused") << transport << QStringLiteral("maximumMessageSize") << qint64(-5) << defaultSize;
        // 0 is the default as well, so the value alone proves little. The row counts because value
        // equals expected, which makes any warning a failure.
        QTest::newRow(prefix + "time-out 0: off") << transport << QStringLiteral("requestTimeout") << qint64(0) << qint64(0);
        QTest::newRow(prefix + "time-out kept") << transport << QStringLiteral("requestTimeout") << qint64(250) << qint64(250);
        QTest::newRow(prefix + "negative time-out refused") << transport << QStringLiteral("requestTimeout") << qint64(-1) << qint64(0);
    }
    QTest::newRow("http: resumptions 1 kept") << QStringLiteral("http") << QStringLiteral("maximumResumptions") << qint64(1) << qint64(1);
    // 100 here and 1000 in the last row are the defaults that a refused value leaves in place.
    QTest::newRow("http: resumptions 0 refused") << QStringLiteral("http") << QStringLiteral("maximumResumptions") << qint64(0) << qint64(100);
    QTest::newRow("http: retry delay kept") << QStringLiteral("http") << QStringLiteral("retryDelay") << qint64(5) << qint64(5);
    QTest::newRow("http: retry delay 0 refused") << QStringLiteral("http") << QStringLiteral("retryDelay") << qint64(0) << qint64(1000);
}

// One rule on every transport: a size or count below 1 and a negative
// duration are refused with a warning naming the setting, and the value
// stays; 0 turns the request time-out off.
void tst_ClientStart::settingsRange()
{
    QFETCH(QString, transport);
    QFETCH(QString, setting);
    QFETCH(qint64, value);
    QFETCH(qint64, expected);

    // New objects for each row, so a refused value is checked against the default and not against
    // something an earlier row has set.
    McpClientStdioPluginInterface stdio;
    McpClientSsePluginInterface sse;
    McpClientStreamableHttpPluginInterface http;
    // A refusal is derived from the row: -5 against 67108864 is refused, 250 against 250 is kept.
    // A refused value equal to the default could not be told apart this way.
    const bool refused = value != expected;
    if (refused) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Setting ignored, out of range: %1 %2").arg(setting).arg(value)));
    }
    // Messages registered with ignoreMessage() are swallowed first, so the announced refusal
    // passes while any other warning fails the row.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));

    // No row expects -1, so a setting name that matches no branch below fails at the final
    // comparison.
    qint64 got = -1;
    if (setting == QLatin1String("maximumMessageSize")) {
        if (transport == QLatin1String("stdio")) {
            stdio.setMaximumMessageSize(value);
            got = stdio.maximumMessageSize();
        } else if (transport == QLatin1String("sse")) {
            sse.setMaximumMessageSize(value);
            got = sse.maximumMessageSize();
        } else {
            http.setMaximumMessageSize(value);
            got = http.maximumMessageSize();
        }
    } else if (setting == QLatin1String("requestTimeout")) {
        if (transport == QLatin1String("stdio")) {
            stdio.setRequestTimeout(int(value));
            got = stdio.requestTimeout();
        } else if (transport == QLatin1String("sse")) {
            sse.setRequestTimeout(int(value));
            got = sse.requestTimeout();
        } else {
            http.setRequestTimeout(int(value));
            got = http.requestTimeout();
        }
    } else if (setting == QLatin1String("maximumResumptions")) {
        // This setting and the next are tested on the streamable HTTP client only, so the
        // transport column is not consulted.
        http.setMaximumResumptions(int(value));
        got = http.maximumResumptions();
    } else if (setting == QLatin1String("retryDelay")) {
        http.setRetryDelay(int(value));
        got = http.retryDelay();
    }
    QCOMPARE(got, expected);
}

// Gives the tests a QCoreApplication, whose event loop the QTRY macros and the sockets need,
// without requiring a display.
QTEST_GUILESS_MAIN(tst_ClientStart)
#include "tst_clientstart.moc"
