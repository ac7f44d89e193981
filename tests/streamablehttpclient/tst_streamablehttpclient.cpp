/*
 * Runs the Streamable HTTP client library against a FakeHttpServer in the same process and checks
 * both ends: the requests the server records and the signals the host gets. A test scripts the
 * server with enqueue(), setDefaultAnswer() or setHandler(), builds a Client on its URL, starts
 * it, sends JSON-RPC texts and compares the recorded signals with the expected ones. The script
 * has to be in place before the request that uses it, and an expected warning has to be announced
 * before it is logged, because init() turns unannounced warnings into failures. Request counts,
 * often followed by a quiet period, show that nothing was sent twice or too late.
 */
#include "fakehttpserver.h"

#include "mcpclientstreamablehttp.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using Answer = FakeHttpServer::Answer;
using End = FakeHttpServer::Answer::End;
using Exchange = FakeHttpServer::Exchange;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

// The data tables have columns of these types, and QTest stores and fetches column values through
// Qt's meta-type system.
Q_DECLARE_METATYPE(FakeHttpServer::Answer)
Q_DECLARE_METATYPE(FakeHttpServer::Answer::End)

// What ends a request in a row of the outstanding-request table.
enum class Outcome {
    Answer, // the server's own response
    Synthetic, // error() and one connection-error response
    Silent, // nothing: the host stopped the client
};
// Stop calls stop() once the POST has reached the server. Restart does the same, then starts the
// client again and sends a request with the same id, so the two runs can only be told apart by
// which answer arrives.
enum class HostAction { None, Stop, Restart };
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(HostAction)

namespace {

// Matches protocolVersion in initializeResult: after that result the client has to send this value
// as MCP-Protocol-Version.
const QByteArray version = QByteArrayLiteral("2025-06-18");
// These texts are compared exactly, both in error() and in the synthetic response, so rewording
// one in the library means changing it here too. This one ends a request whose event stream could
// not be resumed.
const QString lostText = QStringLiteral("Connection lost before receiving answer.");
// Comes through error() alone and is followed by finished(). Requests still outstanding get no
// synthetic response.
const QString expiredText = QStringLiteral("Session expired. Client must be restarted.");
// For a reply that arrived whole with a success status but held no response with the request's id.
const QString noAnswerText = QStringLiteral("The server's reply did not carry the answer.");
const QString tooLargeText = QStringLiteral("The server's answer is larger than the client accepts.");
// Belongs to no request: it comes through error() without a synthetic response, and the client
// goes on posting.
const QString streamLostText = QStringLiteral("Event stream lost: messages the server sends on its own no longer arrive.");

// Uses id 1, so tests that go on after initialize() number their own requests from 2.
const QByteArray initializeRequest = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tst","version":"1"}}})");
// Its id has to stay equal to the one in initializeRequest, since an answer for another id does
// not end a request.
const QByteArray initializeResult = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"fake","version":"1"}}})");
// Has no id, so nothing answers it and a failed POST of it yields error() without a synthetic
// response.
const QByteArray notification = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hi"}})");
// A request from the server to the host. It has to be delivered like other messages and must not
// be taken for the answer of the request whose stream carries it.
const QByteArray serverRequest = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":"srv-1","method":"sampling/createMessage","params":{}})");

// The id is written as a JSON number, which is why the expected warnings show it as
// QJsonValue(double, 1).
QByteArray request(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":"tools/list"})";
}

QByteArray response(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"result":{"tools":[]}})";
}

// Builds one server-sent event: sse("{}", "e2") gives "id: e2\ndata: {}\n\n". The blank line
// completes the event, and a client must not act on one that lacks it. The data has to be a single
// line. Without an id no id line is written, which leaves the client nothing to resume after.
QByteArray sse(const QByteArray &data, const QByteArray &id = QByteArray())
{
    return (id.isEmpty() ? QByteArray() : "id: " + id + '\n') + "data: " + data + "\n\n";
}

// Text that is not a JSON object silently gives an empty object, so a typing error in a test's
// JSON shows up only in a later comparison.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// What a host must receive for a request whose transport failed.
// An HTTP error status of the server is carried in its data.
QJsonObject connectionError(const QJsonValue &id, const QString &text, int httpStatus = 0)
{
    QJsonObject error;
    error.insert(QStringLiteral("code"), -32000);
    error.insert(QStringLiteral("message"), text);
    // Zero means that no status is expected. The data member is then left out, and as whole
    // objects are compared, an unexpected one in the client's response fails the test.
    if (httpStatus)
        error.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("httpStatus"), httpStatus}});
    QJsonObject response;
    response.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    response.insert(QStringLiteral("id"), id);
    response.insert(QStringLiteral("error"), error);
    return response;
}

// Sends the content type exactly as given, for rows that need a charset parameter or unusual
// letter case.
Answer typed(int status, const QByteArray &contentType, const QByteArray &body)
{
    Answer answer = Answer::empty(status).withHeader("Content-Type", contentType);
    answer.body = body;
    return answer;
}

// An empty session leaves the header out instead of sending it empty, which stands for a server
// that keeps no sessions.
Answer initializeAnswer(const QByteArray &session)
{
    const Answer answer = Answer::json(200, initializeResult);
    return session.isEmpty() ? answer : answer.withHeader("Mcp-Session-Id", session);
}

// One host on the client library, with every signal recorded.
struct Client
{
    // The spies are attached before the settings are applied, so no signal is missed. The replies
    // spy looks up the network manager among the plugin's children, so it depends on the plugin
    // creating that manager in its constructor.
    explicit Client(const QUrl &url)
        : started(&plugin, &McpClientStreamableHttpPluginInterface::started)
        , finished(&plugin, &McpClientStreamableHttpPluginInterface::finished)
        , received(&plugin, &McpClientStreamableHttpPluginInterface::received)
        , errors(&plugin, &McpClientStreamableHttpPluginInterface::error)
        , replies(plugin.findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished)
    {
        McpProtocolSettings settings;
        settings.setServerUrl(url);
        plugin.setProtocolSettings(settings);
        // Separate spies can count signals but not tell which came first, hence one common list.
        // These slots are connected after the spies, and slots run in connection order, so a spy
        // already holds the signal when its name appears here.
        QObject::connect(&plugin, &McpClientStreamableHttpPluginInterface::started, &plugin, [this] { order << QStringLiteral("started"); });
        QObject::connect(&plugin, &McpClientStreamableHttpPluginInterface::error, &plugin, [this] { order << QStringLiteral("error"); });
        QObject::connect(&plugin, &McpClientStreamableHttpPluginInterface::received, &plugin, [this] { order << QStringLiteral("received"); });
        QObject::connect(&plugin, &McpClientStreamableHttpPluginInterface::finished, &plugin, [this] { order << QStringLiteral("finished"); });
    }

    // The text is parsed first, so the client gets an object and the original spacing and member
    // order are lost.
    void send(const QByteArray &json) { plugin.send(object(json)); }

    QJsonArray messages() const
    {
        // A spy keeps each emission as a list of arguments, and the message is the first of them.
        // The array is built anew on each call, in order of arrival.
        QJsonArray list;
        for (const QList<QVariant> &arguments : received)
            list.append(arguments.at(0).toJsonObject());
        return list;
    }

    QStringList errorTexts() const
    {
        QStringList list;
        for (const QList<QVariant> &arguments : errors)
            list << arguments.at(0).toString();
        return list;
    }

    // Every reply the client created so far has been handled.
    [[nodiscard]] bool waitForReplies(int count, int timeout = 5000)
    {
        // The count is a total over the Client's life, not a number of further replies: after
        // waitForReplies(1) the next reply is waited for with 2. Replies to GET and DELETE count
        // as well as those to POST.
        return QTest::qWaitFor([&] { return replies.count() >= count; }, timeout);
    }

    // Starts the client and runs initialize against a server scripted by the caller.
    [[nodiscard]] bool initialize()
    {
        // Starts the client itself. A caller that has already started it would cause the "already
        // started" warning and fail.
        plugin.start();
        send(initializeRequest);
        // Ends at the first message of whatever kind, so it needs a Client that has received
        // nothing yet: otherwise it returns at once.
        return QTest::qWaitFor([&] { return !received.isEmpty(); }, 5000);
    }

    void setHeaders(const QStringList &headers, const QByteArray &token)
    {
        // Begins with the current settings, so the server URL and other values stay as they are.
        McpProtocolSettings settings = plugin.protocolSettings();
        settings.setHeaders(headers);
        settings.setAuthToken(token);
        plugin.setProtocolSettings(settings);
    }

    // Declared before the spies because they are built on it. Members are destroyed in reverse
    // order, so the spies go before the plugin does.
    McpClientStreamableHttpPluginInterface plugin;
    QSignalSpy started;
    QSignalSpy finished;
    QSignalSpy received;
    QSignalSpy errors;
    // Counts finished network replies, failed ones included, and not the messages they carried.
    QSignalSpy replies;
    QStringList order;
};

// Parsed objects are compared by value, so white space and member order in the expected texts do
// not matter.
QJsonArray objects(const QList<QByteArray> &jsonTexts)
{
    QJsonArray list;
    for (const QByteArray &json : jsonTexts)
        list.append(object(json));
    return list;
}

// True when no further request reaches the server within the given time.
[[nodiscard]] bool staysQuiet(FakeHttpServer &server, int ms)
{
    // The spy is created here, so requests that arrived earlier do not count; tests that care
    // about those check the server's totals too. The wait runs the event loop, which lets a
    // leftover timer of the client fire. A true result costs the full time, a false one returns
    // early.
    QSignalSpy more(&server, &FakeHttpServer::requestReceived);
    return !more.wait(ms);
}

} // namespace

// Holds no state of its own: each test builds its server and client as locals. QTest runs init()
// before and cleanup() after every row of a data table, not just once for each test.
class tst_StreamableHttpClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Start
    void invalidUrl_data();
    void invalidUrl();
    void startTwice();
    void sendBeforeStart();

    // One POST and its answer
    void answers_data();
    void answers();

    // Request headers
    void session_data();
    void session();
    void settingsReadAtEachRequest();

    // Resumption of a broken response stream
    void resumption_data();
    void resumption();
    void resumptionFailure_data();
    void resumptionFailure();
    void resumptionProgressResetsCount();
    void resumptionCap();
    void resumptionDelays();
    void resumptionDelay_data();
    void resumptionDelay();
    void stopWithResumptionArmed();

    // Standalone event stream
    void eventStream();
    void eventStreamEnding_data();
    void eventStreamEnding();
    void eventStreamRefused_data();
    void eventStreamRefused();
    void eventStreamRetryDelay();

    void eventStreamOversizedEvent();

    // Every request ends once
    void outstandingRequest_data();
    void outstandingRequest();
    void redirect_data();
    void redirect();

    // Stop, expiry, destruction
    void stop_data();
    void stop();
    void stopAbortsOutstanding();
    void initializedGoesFirst_data();
    void initializedGoesFirst();
    void stopWithReconnectArmed();
    void stopFromHostSlot_data();
    void stopFromHostSlot();
    void destroyRunning();
    void sessionExpiry_data();
    void sessionExpiry();

private:
    void enableDebugLog();
};

void tst_StreamableHttpClient::init()
{
    // Makes the warnings part of what is tested: one that a test did not announce with
    // ignoreMessage() fails it, and QTest also fails a test when an announced one does not come.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void tst_StreamableHttpClient::cleanup()
{
    // Filter rules hold for the whole process. Clearing them here undoes enableDebugLog() even
    // when a failed check has left the test early.
    QLoggingCategory::setFilterRules(QString());
}

// For the tests that read a delay from a debug message. An announced message that is not logged
// fails the test, so the client's category has to be switched on first.
void tst_StreamableHttpClient::enableDebugLog()
{
    QLoggingCategory::setFilterRules(QStringLiteral("org.halyx.quor.lorvane.pelvaclient_lib.debug=true"));
}

// --- Start -----------------------------------------------------------------

void tst_StreamableHttpClient::invalidUrl_data()
{
    // The ftp URL is well formed but has a scheme this transport does not use. The others are
    // empty, unparsable because the bracket of the address is not closed, and without scheme and
    // host.
    QTest::addColumn<QUrl>("url");
    QTest::newRow("ftp scheme") << QUrl(QStringLiteral("ftp://127.0.0.1/mcp"));
    QTest::newRow("empty") << QUrl();
    QTest::newRow("invalid") << QUrl(QStringLiteral("http://[::1/mcp"));
    QTest::newRow("relative") << QUrl(QStringLiteral("/mcp"));
}

void tst_StreamableHttpClient::invalidUrl()
{
    QFETCH(QUrl, url);
    Client client(url);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to start client\\. Url is invalid: ")));
    client.plugin.start();
    // Reported from the event loop, so a host that enters exec() after start() sees it.
    QVERIFY(client.order.isEmpty());
    // The list has no "started": a refused start reports the error and then ends, so a host that
    // waits for finished() is released.
    QTRY_COMPARE(client.order, QStringList({QStringLiteral("error"), QStringLiteral("finished")}));
    QCOMPARE(client.errorTexts(), QStringList{QStringLiteral("Impossible to start client. URL is invalid.")});
}

void tst_StreamableHttpClient::startTwice()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    Client client(server.url());

    client.plugin.start();
    // Announced between the two calls. The pattern leaves the port open because it differs with
    // the server's listening socket.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Client already started: QUrl\\(\"http://127\\.0\\.0\\.1:\\d+/mcp\"\\)$")));
    client.plugin.start();

    // The second start() is only logged. It emits neither a second started() nor an error(), and
    // it does not end the run.
    QCOMPARE(client.order, QStringList{QStringLiteral("started")});
}

void tst_StreamableHttpClient::sendBeforeStart()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    Client client(server.url());

    // One ignoreMessage() covers one occurrence, so the warning is announced once for each send().
    QTest::ignoreMessage(QtWarningMsg, "Client not started. Can't send message");
    client.send(request(1));
    QTest::ignoreMessage(QtWarningMsg, "Client not started. Can't send message");
    client.send(notification);

    // The request is answered, the notification only reported.
    QCOMPARE(client.order, QStringList({QStringLiteral("error"), QStringLiteral("received"), QStringLiteral("error")}));
    QCOMPARE(client.errorTexts(), QStringList(2, QStringLiteral("Server is not ready.")));
    // The request gets a response so that a host waiting for id 1 is not left hanging. The
    // notification has no id to answer.
    QCOMPARE(client.messages(), QJsonArray{connectionError(1, QStringLiteral("Server is not ready."))});
    QVERIFY(staysQuiet(server, 100));
}

// --- One POST and its answer ---------------------------------------------------

void tst_StreamableHttpClient::answers_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QList<QByteArray>>("expected"); // from the server, in order
    QTest::addColumn<QString>("failure"); // pattern of the error() text; empty: none
    QTest::addColumn<bool>("synthetic"); // a connection-error response follows for the message's id
    QTest::addColumn<QString>("warning"); // patterns of the warnings logged, one a line; empty: none

    // Shared by the rows whose reply has status 200 but no usable answer. An empty body, unlike a
    // malformed one, gives no further warning.
    const QString noAnswerWarning = QStringLiteral("^Reply without answer\\. Request: QJsonValue\\(double, 1\\) status: 200$");
    const QString failed500 = QStringLiteral("^The server at http://127\\.0\\.0\\.1:\\d+/mcp answered HTTP 500: the server failed; see the server's log\\.$");
    const QString warned500 = QStringLiteral("^Post failed: 500 \".*server replied: Internal Server Error\"$");
    const QByteArray errorFor1 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})";
    // Answers an id that was not sent, to show that an error for another request does not end this
    // one.
    const QByteArray errorFor9 = R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"boom"}})";
    const QByteArray clientResponse = R"({"jsonrpc":"2.0","id":"srv-1","result":{}})";

    QTest::newRow("notification, 202 without body")
        << notification << Answer::empty(202) << QList<QByteArray>() << QString() << false << QString();
    QTest::newRow("response, 202 without body")
        << clientResponse << Answer::empty(202) << QList<QByteArray>() << QString() << false << QString();
    QTest::newRow("request, JSON object")
        << request(1) << Answer::json(200, response(1)) << QList<QByteArray>{response(1)} << QString() << false << QString();
    QTest::newRow("request, JSON object with charset")
        << request(1) << typed(200, "application/json; charset=utf-8", response(1))
        << QList<QByteArray>{response(1)} << QString() << false << QString();
    // The number is not a message and is skipped. response(2) answers nothing that was sent, yet
    // it is delivered in its place after response(1).
    QTest::newRow("request, JSON batch of two responses and a number")
        << request(1) << Answer::json(200, "[" + response(1) + ",42," + response(2) + "]")
        << QList<QByteArray>{response(1), response(2)} << QString() << false << QString();
    QTest::newRow("request, event stream: server request then response")
        << request(1) << Answer::eventStream(sse(serverRequest) + sse(response(1)))
        << QList<QByteArray>{serverRequest, response(1)} << QString() << false << QString();
    // The text alone is 1536 * 1024 = 1,572,864 bytes. answers() sets no limit, so an event of
    // this size has to fit the client's default.
    const QByteArray large = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + QByteArray(1536 * 1024, 'x') + R"("}})";
    QTest::newRow("request, event stream with an event of 1.5 MiB")
        << request(1) << Answer::eventStream(sse(serverRequest) + sse(large))
        << QList<QByteArray>{serverRequest, large} << QString() << false << QString();
    QTest::newRow("request, event stream with charset")
        << request(1) << typed(200, "text/event-stream; charset=utf-8", sse(response(1)))
        << QList<QByteArray>{response(1)} << QString() << false << QString();
    // An event without an event line has the type "message". The ping has another type, so its
    // data must not reach the host.
    QTest::newRow("request, event stream skips other event types")
        << request(1) << Answer::eventStream("event: ping\ndata: {}\n\n" + sse(response(1)))
        << QList<QByteArray>{response(1)} << QString() << false << QString();
    // Differs from the usual spelling in letter case and in the space before the semicolon, and
    // still has to be read as an event stream.
    QTest::newRow("request, media types compare case-insensitively")
        << request(1) << typed(200, "Text/Event-Stream ;Charset=UTF-8", sse(response(1)))
        << QList<QByteArray>{response(1)} << QString() << false << QString();
    // White space only counts as no content rather than as invalid JSON, hence the single warning.
    QTest::newRow("request, blank JSON body")
        << request(1) << Answer::json(200, " \r\n\t")
        << QList<QByteArray>() << noAnswerText << true << noAnswerWarning;
    // Two warnings, joined by a newline: one for the text that does not parse and one for the
    // answer that is therefore missing.
    QTest::newRow("request, invalid JSON body")
        << request(1) << Answer::json(200, "{\"id\":1,")
        << QList<QByteArray>() << noAnswerText << true << QStringLiteral("^Invalid json: \n") + noAnswerWarning;
    // The body's error has the request's id and so is its answer. The HTTP status still raises
    // error(), but a synthetic response would be a second answer and must not follow.
    QTest::newRow("request, 500 with its JSON-RPC error")
        << request(1) << Answer::json(500, errorFor1)
        << QList<QByteArray>{errorFor1} << failed500 << false << warned500;
    // The error for id 9 is delivered, but request 1 is still open after it, so the synthetic
    // response follows.
    QTest::newRow("request, 500 with a JSON-RPC error for another id")
        << request(1) << Answer::json(500, errorFor9)
        << QList<QByteArray>{errorFor9} << failed500 << true << warned500;
    QTest::newRow("request, 500 with plain text")
        << request(1) << Answer::text(500, "upstream exploded")
        << QList<QByteArray>() << failed500 << true << warned500;
    // Without a session a 404 is an ordinary failed POST. With one it means expiry, which
    // sessionExpiry() covers.
    QTest::newRow("request, 404 without a session")
        << request(1) << Answer::empty(404)
        << QList<QByteArray>() << QStringLiteral("answered HTTP 404: nothing is served at this URL; check the path and the transport\\.$") << true
        << QStringLiteral("^Post failed: 404 ");
    QTest::newRow("notification, failed POST")
        << notification << Answer::text(500, "nope")
        << QList<QByteArray>() << failed500 << false << warned500;
    // Unlike a failed notification, a failed response of the host is followed by a synthetic
    // message; its id is null and not "srv-1".
    QTest::newRow("response, failed POST")
        << clientResponse << Answer::text(500, "nope")
        << QList<QByteArray>() << failed500 << true << warned500;
}

void tst_StreamableHttpClient::answers()
{
    QFETCH(QByteArray, message);
    QFETCH(Answer, answer);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(QString, failure);
    QFETCH(bool, synthetic);
    QFETCH(QString, warning);

    FakeHttpServer server;
    QVERIFY(server.listen());
    // Exactly one answer is queued, and the POST count below confirms that the client did not try
    // again.
    server.enqueue("POST", answer);
    Client client(server.url());
    client.plugin.start();

    // Each line of the column is a pattern of its own, announced before the send that triggers it.
    for (const QString &pattern : warning.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(pattern));
    client.send(message);
    QVERIFY(client.waitForReplies(1));

    QCOMPARE(server.count("POST"), 1);
    // QJsonDocument writes members sorted by key, so the raw text of request(1), which starts with
    // "jsonrpc", would not match a body that starts with "id". The expected text therefore takes
    // the same way through QJsonDocument.
    QCOMPARE(server.requests("POST").at(0).body, QJsonDocument(object(message)).toJson(QJsonDocument::Compact));

    QJsonArray wanted = objects(expected);
    if (failure.isEmpty()) {
        QCOMPARE(client.errors.count(), 0);
    } else {
        QCOMPARE(client.errors.count(), 1);
        const QString text = client.errorTexts().at(0);
        // The text contains the server's port, so it is matched by pattern and then reused as the
        // expected message of the synthetic response.
        QVERIFY2(QRegularExpression(failure).match(text).hasMatch(), qPrintable(text));
        if (synthetic) {
            // A message without "method" is a response: its record's id is null.
            const QJsonObject sent = object(message);
            const QJsonValue id = sent.contains(QLatin1String("method")) ? sent.value(QLatin1String("id")) : QJsonValue();
            // Only an error status goes into the response's data: the 500 rows expect httpStatus
            // 500, while a 200 without an answer expects no data at all. The response is appended
            // because it comes after whatever the server itself sent.
            wanted.append(connectionError(id, text, answer.status >= 300 ? answer.status : 0));
        }
    }
    QCOMPARE(client.messages(), wanted);
    QCOMPARE(client.finished.count(), 0);
    // Nothing was resumed and no event stream was opened.
    QCOMPARE(server.count("GET"), 0);
}

// --- Request headers -------------------------------------------------------

void tst_StreamableHttpClient::session_data()
{
    // The session header belongs to the HTTP reply and not to the body, so it has to be picked up
    // from either form of answer.
    QTest::addColumn<Answer>("initialize");
    QTest::newRow("JSON answer") << initializeAnswer("sess-1");
    QTest::newRow("event-stream answer")
        << Answer::eventStream(sse(initializeResult)).withHeader("Mcp-Session-Id", "sess-1");
}

void tst_StreamableHttpClient::session()
{
    QFETCH(Answer, initialize);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initialize);
    server.enqueue("POST", Answer::json(200, response(2)));
    // A 405 tells the client that there is no standalone stream, so it does not reconnect and the
    // GET count stays at one.
    server.setDefaultAnswer("GET", Answer::empty(405));
    Client client(server.url());

    QVERIFY(client.initialize());
    QCOMPARE(client.messages(), objects({initializeResult}));
    // The standalone stream follows the initialize result on its own.
    QTRY_COMPARE(server.count("GET"), 1);
    client.send(request(2));
    QTRY_COMPARE(client.received.count(), 2);

    const QList<FakeHttpServer::Request> posts = server.requests("POST");
    const FakeHttpServer::Request get = server.requests("GET").at(0);
    QCOMPARE(posts.at(0).header("Accept"), QByteArray("application/json, text/event-stream"));
    QCOMPARE(posts.at(0).header("Content-Type"), QByteArray("application/json"));
    // Session and version become known only with the initialize answer, so the first POST cannot
    // carry them.
    QVERIFY(!posts.at(0).hasHeader("Mcp-Session-Id"));
    QVERIFY(!posts.at(0).hasHeader("MCP-Protocol-Version"));

    // Both the standalone GET and the next POST were sent after the initialize answer and have to
    // carry what it set up.
    for (const FakeHttpServer::Request &later : {get, posts.at(1)}) {
        QCOMPARE(later.header("Mcp-Session-Id"), QByteArray("sess-1"));
        QCOMPARE(later.header("MCP-Protocol-Version"), version);
    }
    QCOMPARE(get.header("Accept"), QByteArray("text/event-stream"));
    QCOMPARE(get.header("Cache-Control"), QByteArray("no-cache"));
    // No event has arrived yet, so there is none to continue after.
    QVERIFY(!get.hasHeader("Last-Event-ID"));
    QCOMPARE(client.errors.count(), 0);
}

void tst_StreamableHttpClient::settingsReadAtEachRequest()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::json(200, response(1)));
    server.enqueue("POST", Answer::json(200, response(2)));
    Client client(server.url());
    client.setHeaders({QStringLiteral("X-Trace: one")}, "token-1");
    client.plugin.start();
    client.send(request(1));
    QVERIFY(client.waitForReplies(1));

    // Changed while running: headers and token apply to the next request, the URL does not.
    McpProtocolSettings settings = client.plugin.protocolSettings();
    // Were this URL used for the second request, the POST would not reach the server and
    // response(2) would not arrive.
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere")));
    client.plugin.setProtocolSettings(settings);
    // The lower-case authorization header collides with the token. The token wins, and the warning
    // tells the host that its header was replaced.
    client.setHeaders({QStringLiteral("X-Trace: two"), QStringLiteral("authorization: Basic b2xkOnNlY3JldA==")}, "token-2");
    QTest::ignoreMessage(QtWarningMsg, "Authorization header replaced by auth token");
    client.send(request(2));
    QVERIFY(client.waitForReplies(2));

    const QList<FakeHttpServer::Request> posts = server.requests("POST");
    QCOMPARE(posts.size(), 2);
    QCOMPARE(posts.at(0).header("X-Trace"), QByteArray("one"));
    QCOMPARE(posts.at(0).header("Authorization"), QByteArray("Bearer token-1"));
    QCOMPARE(posts.at(1).header("X-Trace"), QByteArray("two"));
    QCOMPARE(posts.at(1).header("Authorization"), QByteArray("Bearer token-2"));
    QCOMPARE(posts.at(1).target, QByteArray("/mcp"));
    QCOMPARE(client.messages(), objects({response(1), response(2)}));
}

// --- Resumption ------------------------------------------------------------

void tst_StreamableHttpClient::resumption_data()
{
    // A stream can end in order or be cut off. The client has to treat both as resumable once it
    // has seen an event id.
    QTest::addColumn<End>("end");
    QTest::newRow("stream ended by the server") << End::Close;
    QTest::newRow("stream broken off") << End::Break;
}

void tst_StreamableHttpClient::resumption()
{
    QFETCH(End, end);

    FakeHttpServer server;
    QVERIFY(server.listen());
    // The retry line has no blank line after it, so it belongs to the same event as id e1 and the
    // notification.
    server.enqueue("POST", Answer::eventStream("retry: 250\n" + sse(notification, "e1"), end));
    server.enqueue("GET", Answer::eventStream(sse(response(3), "e2")));
    Client client(server.url());
    client.plugin.start();
    client.send(request(3));

    // The notification comes from the POST's stream and the response from the resumed one;
    // together they look like one unbroken stream to the host.
    QTRY_COMPARE(client.received.count(), 2);
    QCOMPARE(client.messages(), objects({notification, response(3)}));
    QCOMPARE(client.errors.count(), 0);

    QCOMPARE(server.count("GET"), 1);
    const FakeHttpServer::Request get = server.requests("GET").at(0);
    QCOMPARE(get.header("Last-Event-ID"), QByteArray("e1"));
    QCOMPARE(get.header("Accept"), QByteArray("text/event-stream"));
    QCOMPARE(get.header("Cache-Control"), QByteArray("no-cache"));

    // The server's retry value, not the client's delay (timers may fire up to 5% early).
    const qint64 waited = get.receivedAt - server.lastExchange("POST")->endedAt();
    // 5% less than 250 ms is 237.5, cut to 237. The client's own default of 1000 ms would also
    // pass this lower bound, but not unnoticed in resumptionDelay(), which checks the exact
    // values.
    QCOMPARE_GE(waited, 237);
}

void tst_StreamableHttpClient::resumptionFailure_data()
{
    // In each row the stream brings one notification and ends without the response, and what
    // differs is whether and how the client may go on.
    QTest::addColumn<QByteArray>("stream"); // the POST's event stream, ended before the response
    QTest::addColumn<Answer>("resumed"); // the answer to every resumption GET
    QTest::addColumn<int>("gets");
    QTest::addColumn<QString>("warning");

    // Without an event id the server could not be told where to continue, so no GET is made at
    // all.
    QTest::newRow("no event id: fails at once")
        << sse(notification) << Answer::empty(405) << 0
        << QStringLiteral("^Stream closed before response, it can't be resumed\\. Request: QJsonValue\\(double, 4\\)$");
    // Each GET succeeds but brings nothing. After the fifth in a row the request is given up, and
    // a sixth is not sent.
    QTest::newRow("five resumptions without data")
        << "retry: 10\n" + sse(notification, "e1") << Answer::eventStream(QByteArray()) << 5
        << QStringLiteral("^Too many attempts to resume stream\\. Request: QJsonValue\\(double, 4\\)$");
    // A 405 is final: the client stops after one GET although the limit of five is not reached.
    QTest::newRow("resumption refused with 405")
        << "retry: 10\n" + sse(notification, "e1") << Answer::empty(405) << 1
        << QStringLiteral("^Server doesn't allow to resume stream\\. Request: QJsonValue\\(double, 4\\)$");
}

void tst_StreamableHttpClient::resumptionFailure()
{
    QFETCH(QByteArray, stream);
    QFETCH(Answer, resumed);
    QFETCH(int, gets);
    QFETCH(QString, warning);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::eventStream(stream));
    // A default answer instead of a queue, so a GET beyond the expected number would also be
    // served and show up in the count.
    server.setDefaultAnswer("GET", resumed);
    Client client(server.url());
    client.plugin.start();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    client.send(request(4));
    QTRY_COMPARE(client.errors.count(), 1);

    QCOMPARE(client.errorTexts(), QStringList{lostText});
    // What arrived before the failure stays delivered, and the synthetic response ends the request
    // after it.
    QJsonArray wanted = objects({notification});
    wanted.append(connectionError(4, lostText));
    QCOMPARE(client.messages(), wanted);
    QCOMPARE(client.order.last(), QStringLiteral("received"));
    QCOMPARE(server.count("GET"), gets);
    // The resumed streams bring no new id, so each further GET still asks for what follows e1.
    // With no GETs the loop checks nothing.
    for (const FakeHttpServer::Request &get : server.requests("GET"))
        QCOMPARE(get.header("Last-Event-ID"), QByteArray("e1"));
    QVERIFY(staysQuiet(server, 100));
}

void tst_StreamableHttpClient::resumptionProgressResetsCount()
{
    // Different from the first notification and sent with a new id, so it counts as progress and
    // starts the count of empty resumptions afresh.
    const QByteArray otherNotification = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::eventStream("retry: 10\n" + sse(notification, "e1")));
    // Four endings without data, one with, four more without: ten GETs, never five empty in a row.
    for (int i = 0; i < 4; ++i)
        server.enqueue("GET", Answer::eventStream(QByteArray()));
    server.enqueue("GET", Answer::eventStream(sse(otherNotification, "e2")));
    for (int i = 0; i < 4; ++i)
        server.enqueue("GET", Answer::eventStream(QByteArray()));
    // The tenth GET. Were the empty endings counted over the whole request, the limit of five
    // would have been reached before it.
    server.enqueue("GET", Answer::eventStream(sse(response(5), "e3")));
    Client client(server.url());
    client.plugin.start();
    client.send(request(5));

    QTRY_COMPARE(client.received.count(), 3);
    QCOMPARE(client.messages(), objects({notification, otherNotification, response(5)}));
    QCOMPARE(client.errors.count(), 0);

    const QList<FakeHttpServer::Request> gets = server.requests("GET");
    QCOMPARE(gets.size(), 10);
    // The fifth GET, index 4, is the one that brings e2, so it still asks after e1. The following
    // ones, index 5 to 9, ask after e2.
    for (int i = 0; i < gets.size(); ++i)
        QCOMPARE(gets.at(i).header("Last-Event-ID"), QByteArray(i < 5 ? "e1" : "e2"));
}

// A server that keeps sending fresh notifications and never the answer is
// given up after the settable number of resumptions.
void tst_StreamableHttpClient::resumptionCap()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::eventStream("retry: 0\n" + sse(notification, "e0")));
    // Gives each resumed stream an id of its own, e1, e2 and so on. With a repeated id the streams
    // would not count as progress and the limit of five would end the request first.
    int next = 1;
    server.setHandler("GET", [&next](Exchange *exchange) {
        exchange->respond(Answer::eventStream("retry: 0\n" + sse(notification, "e" + QByteArray::number(next++))));
    });
    Client client(server.url());
    QCOMPARE(client.plugin.maximumResumptions(), 100);
    // A small limit keeps the test short. The line above pins the default that hosts get without
    // setting it.
    client.plugin.setMaximumResumptions(7);
    client.plugin.start();

    QTest::ignoreMessage(QtWarningMsg, "Too many attempts to resume stream. Request: QJsonValue(double, 5)");
    client.send(request(5));
    QTRY_COMPARE(client.errors.count(), 1);
    // The quiet time is longer than the 100 ms to which a retry of 0 is raised, so an eighth GET
    // would be noticed.
    QVERIFY(staysQuiet(server, 300));

    // The first GET asks after e0 and brings e1; the seventh asks after e6 and brings e7, after
    // which the limit ends the request.
    QCOMPARE(server.count("GET"), 7);
    // Each resumption went on from the newest event: all were progress.
    QCOMPARE(server.requests("GET").last().header("Last-Event-ID"), QByteArray("e6"));
    QCOMPARE(client.messages().last().toObject(), connectionError(5, lostText));
    // One notification from the POST's stream, seven from the resumptions and the synthetic
    // response make nine.
    QCOMPARE(client.received.count(), 9);
}

void tst_StreamableHttpClient::resumptionDelays()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::eventStream(sse(notification, "e1")));
    // A resumption that ends empty, so that a second delay is needed and its doubling can be seen.
    server.enqueue("GET", Answer::eventStream(QByteArray()));
    server.enqueue("GET", Answer::eventStream(sse(response(6), "e2")));
    Client client(server.url());
    QCOMPARE(client.plugin.retryDelay(), 1000);
    client.plugin.setRetryDelay(40);
    client.plugin.start();
    // Has to come before the send, as the delay is logged when the stream ends.
    enableDebugLog();

    // Without a retry value from the server the delay doubles from the one set.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Resume stream of request QJsonValue\\(double, 6\\) in 40 ms$")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Resume stream of request QJsonValue\\(double, 6\\) in 80 ms$")));
    client.send(request(6));

    QTRY_COMPARE(client.received.count(), 2);
    QCOMPARE(client.errors.count(), 0);

    const QList<Exchange *> gets = server.exchanges("GET");
    QCOMPARE(gets.size(), 2);
    // Both times are taken on the server: from the end of one answer to the arrival of the next
    // request. Only lower bounds are checked, since a busy machine may make the wait longer.
    const qint64 first = gets.at(0)->request().receivedAt - server.lastExchange("POST")->endedAt();
    const qint64 second = gets.at(1)->request().receivedAt - gets.at(0)->endedAt();
    // 40 ms and 80 ms, each less 5% for timers that fire early: 38 and 76.
    QCOMPARE_GE(first, 38);
    QCOMPARE_GE(second, 76);
}

void tst_StreamableHttpClient::resumptionDelay_data()
{
    QTest::addColumn<QByteArray>("retry");
    QTest::addColumn<QString>("logged");
    // The expected figures are milliseconds as the client logs them: its default, the upper bound
    // of 30 seconds and the lower bound of 100 ms. The lower bound keeps a server's "retry: 0"
    // from causing a tight loop of requests.
    QTest::newRow("no retry value: one second") << QByteArray() << QStringLiteral("1000");
    QTest::newRow("server retry above the cap, clamped") << QByteArray("retry: 45000\n") << QStringLiteral("30000");
    QTest::newRow("server retry 0, raised") << QByteArray("retry: 0\n") << QStringLiteral("100");
}

void tst_StreamableHttpClient::resumptionDelay()
{
    QFETCH(QByteArray, retry);
    QFETCH(QString, logged);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", Answer::eventStream(retry + sse(notification, "e1")));
    Client client(server.url());
    client.plugin.start();
    enableDebugLog();

    // A delay of 30 seconds cannot be waited out in a test, so the logged value is checked in
    // place of the elapsed time.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Resume stream of request QJsonValue\\(double, 7\\) in %1 ms$").arg(logged)));
    client.send(request(7));
    // Once the reply is handled, the resumption has been scheduled and its delay logged.
    QVERIFY(client.waitForReplies(1));
    // Ends the run while the resumption is still waiting, so no GET goes out.
    client.plugin.stop();
    QCOMPARE(server.count("GET"), 0);
}

void tst_StreamableHttpClient::stopWithResumptionArmed()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    // The ids tell the runs apart: a timer left over from the first run would send a GET that asks
    // after "old".
    server.enqueue("POST", Answer::eventStream("retry: 300\n" + sse(notification, "old")));
    server.enqueue("POST", Answer::eventStream("retry: 300\n" + sse(notification, "new")));
    // Any GET would be answered with response(8), so a leftover timer gives no error; the GET
    // count and its Last-Event-ID are what reveal it.
    server.setDefaultAnswer("GET", Answer::eventStream(sse(response(8), "x")));
    Client client(server.url());
    client.plugin.start();
    client.send(request(7));
    QVERIFY(client.waitForReplies(1)); // the stream ended: its resumption is armed

    // stop() has to cancel the waiting resumption. Restarting at once means that a timer of the
    // first run would find a started client again.
    client.plugin.stop();
    client.plugin.start();
    // The new run's resumption fires after the old timer would have: only it reaches the server.
    client.send(request(8));
    // One notification from each run, and the response from the second run's resumption.
    QTRY_COMPARE(client.received.count(), 3);
    QCOMPARE(client.messages(), objects({notification, notification, response(8)}));

    QCOMPARE(server.count("GET"), 1);
    QCOMPARE(server.requests("GET").at(0).header("Last-Event-ID"), QByteArray("new"));
    QCOMPARE(client.errors.count(), 0);
}

// --- Standalone event stream -------------------------------------------------

void tst_StreamableHttpClient::eventStream()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer("s1"));
    server.enqueue("POST", Answer::json(200, response(2)));
    server.setDefaultAnswer("DELETE", Answer::empty(200));
    // The line that starts with a colon is a comment in the event-stream format: it opens the
    // stream without delivering an event. KeepOpen then leaves the response open for the writes
    // below.
    server.setHandler("GET", [](Exchange *exchange) {
        exchange->respond(Answer::eventStream(": open\n\n", End::KeepOpen));
    });
    Client client(server.url());
    QVERIFY(client.initialize());
    QTRY_COMPARE(server.count("GET"), 1);
    Exchange *stream = server.lastExchange("GET");

    stream->write(sse(notification, "1"));
    QTRY_COMPARE(client.received.count(), 2);
    // The first 20 bytes are "id: 2\ndata: " and eight bytes of the JSON. The client has to hold
    // an incomplete event back until its blank line arrives.
    stream->write(sse(serverRequest, "2").left(20));
    stream->write(sse(serverRequest, "2").mid(20));
    QTRY_COMPARE(client.received.count(), 3);

    // POSTs go on beside the open stream.
    client.send(request(2));
    QTRY_COMPARE(client.received.count(), 4);
    QCOMPARE(client.messages(), objects({initializeResult, notification, serverRequest, response(2)}));

    // stop() closes the open stream from the client's side and ends the session s1 with a DELETE.
    // The GET count shows that the closed stream is not reconnected.
    client.plugin.stop();
    QTRY_VERIFY(!stream->isOpen());
    QTRY_COMPARE(server.count("DELETE"), 1);
    QCOMPARE(server.count("GET"), 1);
    QCOMPARE(client.errors.count(), 0);
}

void tst_StreamableHttpClient::eventStreamEnding_data()
{
    // In each row the first stream delivers event 7 and ends, and the column "second" is what the
    // reconnection meets. Further GETs get 405, which ends the series, so a count of 3 means that
    // the client tried again after the second answer and 2 means that it did not.
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<Answer>("second"); // the answer to the first reconnection
    QTest::addColumn<int>("gets");
    QTest::addColumn<bool>("expired");

    QTest::newRow("405: no stream for the rest of the run") << QByteArray() << Answer::empty(405) << 2 << false;
    QTest::newRow("ended again: reconnected") << QByteArray() << Answer::eventStream(QByteArray()) << 3 << false;
    // Here the session is set, which shows that among these error statuses it is 404 and not 500
    // that ends a session.
    QTest::newRow("500: reconnected") << QByteArray("s1") << Answer::empty(500) << 3 << false;
    QTest::newRow("404 without a session: reconnected") << QByteArray() << Answer::empty(404) << 3 << false;
    QTest::newRow("404 with a session: expiry") << QByteArray("s1") << Answer::empty(404) << 2 << true;
}

void tst_StreamableHttpClient::eventStreamEnding()
{
    QFETCH(QByteArray, session);
    QFETCH(Answer, second);
    QFETCH(int, gets);
    QFETCH(bool, expired);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer(session));
    server.enqueue("GET", Answer::eventStream("retry: 20\n" + sse(notification, "7")));
    server.enqueue("GET", second);
    server.setDefaultAnswer("GET", Answer::empty(405));
    Client client(server.url());

    if (expired)
        QTest::ignoreMessage(QtWarningMsg, "Session expired: \"s1\"");
    QVERIFY(client.initialize());
    QTRY_COMPARE(server.count("GET"), gets);
    // Longer than the wait before a reconnection here, so one more attempt would be seen.
    QVERIFY(staysQuiet(server, 300));

    QCOMPARE(client.messages(), objects({initializeResult, notification}));
    const QList<FakeHttpServer::Request> requests = server.requests("GET");
    // The first GET opens a new stream. Every later one has to continue after event 7, also when
    // an attempt in between brought nothing.
    QVERIFY(!requests.at(0).hasHeader("Last-Event-ID"));
    for (int i = 1; i < requests.size(); ++i)
        QCOMPARE(requests.at(i).header("Last-Event-ID"), QByteArray("7"));
    QCOMPARE(client.errorTexts(), expired ? QStringList{expiredText} : QStringList());
    // Only expiry ends the run. In the other rows the client stays started, and the loss of the
    // stream is not reported to the host.
    QCOMPARE(client.finished.count(), expired ? 1 : 0);
}

void tst_StreamableHttpClient::eventStreamRefused_data()
{
    QTest::addColumn<Answer>("refusal");
    QTest::addColumn<int>("refusals"); // queued after the first stream, then 405
    QTest::addColumn<int>("gets");
    QTest::addColumn<bool>("givesUp");

    // The first stream and five reconnections make six GETs. Six refusals are queued but five are
    // used, so a reconnection too many would meet another refusal and raise the count to seven.
    QTest::newRow("empty bodies: five reconnections, then give up") << Answer::empty(500) << 6 << 6 << true;
    QTest::newRow("error bodies are no progress either") << Answer::text(500, "busy") << 6 << 6 << true;
    // An id or retry line without data delivers no event. If it counted as progress, such a server
    // could keep the client reconnecting without end.
    QTest::newRow("bare ids and retry lines are no progress") << Answer::eventStream("id: 8\nretry: 0\n\n") << 6 << 6 << true;
    // The first stream, eight streams with one event each and the closing 405 make ten GETs. Each
    // event starts the count afresh, so eight reconnections in a row are allowed.
    QTest::newRow("events are progress: no limit") << Answer::eventStream(sse(notification, "8")) << 8 << 10 << false;
}

void tst_StreamableHttpClient::eventStreamRefused()
{
    QFETCH(Answer, refusal);
    QFETCH(int, refusals);
    QFETCH(int, gets);
    QFETCH(bool, givesUp);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer(QByteArray()));
    server.enqueue("POST", Answer::json(200, response(2)));
    // Delivers no event and only sets the retry value, which keeps the reconnections quick.
    server.enqueue("GET", Answer::eventStream("retry: 10\n\n"));
    for (int i = 0; i < refusals; ++i)
        server.enqueue("GET", refusal);
    server.setDefaultAnswer("GET", Answer::empty(405));
    Client client(server.url());

    if (givesUp)
        QTest::ignoreMessage(QtWarningMsg, "Event stream: too many reconnection attempts, give up");
    QVERIFY(client.initialize());
    QTRY_COMPARE(server.count("GET"), gets);
    QVERIFY(staysQuiet(server, 300));
    QCOMPARE(server.count("GET"), gets);

    // The host learns that server messages stopped; the client stays started and POSTs still work.
    QCOMPARE(client.errorTexts(), givesUp ? QStringList{streamLostText} : QStringList());
    // Everything received so far except the initialize result.
    const int notifications = int(client.received.count()) - 1;
    client.send(request(2));
    // The initialize result, the notifications and this response.
    QTRY_COMPARE(client.received.count(), notifications + 2);
    QCOMPARE(client.messages().first().toObject(), object(initializeResult));
    QCOMPARE(client.messages().last().toObject(), object(response(2)));
    QCOMPARE(notifications, givesUp ? 0 : refusals);
    QCOMPARE(client.finished.count(), 0);
}

void tst_StreamableHttpClient::eventStreamRetryDelay()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer(QByteArray()));
    server.enqueue("GET", Answer::eventStream(sse(notification, "9")));
    server.setDefaultAnswer("GET", Answer::empty(405));
    Client client(server.url());
    // Set before initialize() starts the client, because the stream opens right after the
    // initialize result.
    client.plugin.setRetryDelay(30);

    QVERIFY(client.initialize());
    QTRY_COMPARE(server.count("GET"), 2);

    // The same delay as a request's resumption, after the same kind of end.
    const QList<Exchange *> gets = server.exchanges("GET");
    QCOMPARE(gets.at(1)->request().header("Last-Event-ID"), QByteArray("9"));
    const qint64 waited = gets.at(1)->request().receivedAt - gets.at(0)->endedAt();
    // 5% less than 30 ms is 28.5, cut to 28.
    QCOMPARE_GE(waited, 28);
}

void tst_StreamableHttpClient::eventStreamOversizedEvent()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer(QByteArray()));
    // The string alone is twice the limit of 1024 bytes set below, while the initialize result and
    // the notification stay under it.
    const QByteArray big = R"({"jsonrpc":"2.0","method":"x","params":")" + QByteArray(2048, 'x') + "\"}";
    // The big event never ends: the client must not wait for it.
    server.enqueue("GET", Answer::eventStream("retry: 0\n" + sse(notification, "7") + "id: 8\ndata: " + big, End::KeepOpen));
    server.setDefaultAnswer("GET", Answer::empty(405));
    Client client(server.url());
    client.plugin.setMaximumMessageSize(1024);

    QTest::ignoreMessage(QtWarningMsg, "Event too large, event stream dropped. Limit: 1024");
    QVERIFY(client.initialize());
    QTRY_COMPARE(server.count("GET"), 2);

    // Dropped by the client, not waited out; the reconnection resumes after the last whole event.
    QVERIFY(!server.exchanges("GET").at(0)->isOpen());
    // The id line of event 8 had already arrived. As its event was not completed, 8 must not
    // become the position to resume from, or the server would take the dropped event for
    // delivered.
    QCOMPARE(server.requests("GET").at(1).header("Last-Event-ID"), QByteArray("7"));
    QCOMPARE(client.messages(), objects({initializeResult, notification}));
    // The drop is only logged: no request failed, and the stream is opened again.
    QCOMPARE(client.errors.count(), 0);
}

// --- Every request ends once ---------------------------------------------------

void tst_StreamableHttpClient::outstandingRequest_data()
{
    // Each row gives one way in which a POST, or the resumption of its stream, can end, together
    // with the single outcome the host must see for request 1.
    QTest::addColumn<Answer>("post");
    QTest::addColumn<Answer>("resumed"); // the answer to every resumption GET
    QTest::addColumn<HostAction>("action"); // what the host does once the POST is out
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("text"); // of error() and the synthetic response; empty: the reply's own
    QTest::addColumn<int>("gets");
    QTest::addColumn<QByteArray>("lastEventId"); // of the first resumption
    QTest::addColumn<QString>("warnings"); // patterns, one a line
    QTest::addColumn<int>("timeout"); // of each request, in ms; 0: none

    // For rows that expect no resumption. Should the client send a GET all the same, the GET count
    // fails the row.
    const Answer never = Answer::empty(405);
    // A whole event with an id and no response, so the request can be resumed after e1. The retry
    // of 0 keeps the wait at the client's minimum.
    const QByteArray resumable = "retry: 0\n" + sse(notification, "e1");
    // Over the limit of 1024 bytes that outstandingRequest() sets. It does have the right id, so
    // only its size keeps it from being the answer.
    const QByteArray big = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + QByteArray(4096, 'x') + "\"}}";
    const QString postFailed = QStringLiteral("^Post failed: ");
    const QString noAnswer = QStringLiteral("^Reply without answer\\. Request: QJsonValue\\(double, 1\\) status: ");
    const QString tooLarge = QStringLiteral("^Answer too large, connection dropped\\. Request: QJsonValue\\(double, 1\\) limit: 1024$");
    const QString notResumable = QStringLiteral("^Stream closed before response, it can't be resumed\\. ");
    const QString tooMany = QStringLiteral("^Too many attempts to resume stream\\. ");
    const QString noAnswerInTime = QStringLiteral("^No answer in time\\. Request: QJsonValue\\(double, 1\\) time-out: \\d+$");
    const QString timeoutText = QStringLiteral("The server did not answer in time.");

    QTest::newRow("peer closes before answering")
        << Answer::hangUp() << never << HostAction::None << Outcome::Synthetic << QString() << 0 << QByteArray() << postFailed << 0;
    // The network stack may see the reset, or end the reply cleanly on the
    // bytes it has: either way the request ends with one synthetic answer.
    QTest::newRow("peer resets mid JSON answer")
        << Answer::json(200, response(1).left(20)).withEnd(End::Reset) << never << HostAction::None << Outcome::Synthetic << QString() << 0
        << QByteArray() << QStringLiteral("either") << 0;
    // No warning is expected: a reset after a whole event with an id is handled like any other end
    // of the stream.
    QTest::newRow("peer resets mid stream: resumed")
        << Answer::eventStream(resumable, End::Reset) << Answer::eventStream(sse(response(1), "e2")) << HostAction::None << Outcome::Answer
        << QString() << 1 << QByteArray("e1") << QString() << 0;
    QTest::newRow("stream cut mid-event: resumed from the last whole event")
        << Answer::eventStream(resumable + "id: e2\ndata: {\"jsonrpc\":", End::Break) << Answer::eventStream(sse(response(1), "e3"))
        << HostAction::None << Outcome::Answer << QString() << 1 << QByteArray("e1") << QString() << 0;
    // The id line arrived but its event did not finish. The id therefore does not count, and the
    // request fails at once instead of being resumed.
    QTest::newRow("stream cut mid-event before any whole event")
        << Answer::eventStream("id: e1\ndata: {\"jsonrpc\":", End::Break) << never << HostAction::None << Outcome::Synthetic << lostText
        << 0 << QByteArray() << notResumable << 0;
    QTest::newRow("error status on the POST")
        << Answer::text(503, "later") << never << HostAction::None << Outcome::Synthetic << QString() << 0 << QByteArray() << postFailed << 0;
    // The 500 comes from the resumptions and not from the POST, so it is not carried in the
    // synthetic response: the test expects a status only when the POST itself had an error status.
    QTest::newRow("error status on every resumption")
        << Answer::eventStream(resumable) << Answer::text(500, "busy") << HostAction::None << Outcome::Synthetic << lostText << 5
        << QByteArray("e1") << tooMany << 0;
    QTest::newRow("endless retries: a bare id and retry 0 each time")
        << Answer::eventStream(resumable) << Answer::eventStream("id: e2\nretry: 0\n\n") << HostAction::None << Outcome::Synthetic
        << lostText << 5 << QByteArray("e1") << tooMany << 0;
    QTest::newRow("end of stream without answer or id")
        << Answer::eventStream(sse(notification)) << never << HostAction::None << Outcome::Synthetic << lostText << 0 << QByteArray()
        << notResumable << 0;
    QTest::newRow("end of stream, resumptions end empty")
        << Answer::eventStream(resumable) << Answer::eventStream(QByteArray()) << HostAction::None << Outcome::Synthetic << lostText << 5
        << QByteArray("e1") << tooMany << 0;
    QTest::newRow("200 JSON with only a notification")
        << Answer::json(200, notification) << never << HostAction::None << Outcome::Synthetic << noAnswerText << 0 << QByteArray() << noAnswer << 0;
    QTest::newRow("200 JSON answering another id")
        << Answer::json(200, response(2)) << never << HostAction::None << Outcome::Synthetic << noAnswerText << 0 << QByteArray() << noAnswer << 0;
    QTest::newRow("200 without a content type")
        << Answer::empty(200) << never << HostAction::None << Outcome::Synthetic << noAnswerText << 0 << QByteArray() << noAnswer << 0;
    // The content type does not stop the client from reading the body: it holds the answer, so the
    // request is answered.
    QTest::newRow("200 text/plain holding the answer")
        << Answer::text(200, response(1)) << never << HostAction::None << Outcome::Answer << QString() << 0 << QByteArray() << QString() << 0;
    // 202 and 204 are no failures as HTTP goes, but they cannot answer a request, so it would stay
    // open if the client took them as success.
    QTest::newRow("204 to a request")
        << Answer::empty(204) << never << HostAction::None << Outcome::Synthetic << noAnswerText << 0 << QByteArray() << noAnswer << 0;
    QTest::newRow("202 to a request")
        << Answer::empty(202) << never << HostAction::None << Outcome::Synthetic << noAnswerText << 0 << QByteArray() << noAnswer << 0;
    QTest::newRow("oversized JSON body")
        << Answer::json(200, big) << never << HostAction::None << Outcome::Synthetic << tooLargeText << 0 << QByteArray() << tooLarge << 0;
    // The connection stays open after the body, so this ends only if the client acts on the size
    // and does not wait for the end.
    QTest::newRow("oversized JSON body, not waited for")
        << Answer::json(200, big).withEnd(End::KeepOpen) << never << HostAction::None << Outcome::Synthetic << tooLargeText << 0
        << QByteArray() << tooLarge << 0;
    QTest::newRow("oversized event")
        << Answer::eventStream(sse(big)) << never << HostAction::None << Outcome::Synthetic << tooLargeText << 0 << QByteArray() << tooLarge << 0;
    // No line end ever comes, so the limit has to apply to the bytes gathered so far and not just
    // to finished lines or events.
    QTest::newRow("oversized event line, never ended")
        << Answer::eventStream("data: " + big, End::KeepOpen) << never << HostAction::None << Outcome::Synthetic << tooLargeText << 0
        << QByteArray() << tooLarge << 0;
    QTest::newRow("oversized event on a resumption")
        << Answer::eventStream(resumable) << Answer::eventStream(sse(big, "e2"), End::KeepOpen) << HostAction::None << Outcome::Synthetic
        << tooLargeText << 1 << QByteArray("e1") << tooLarge << 0;
    // Events that do not move the request forward never keep it resuming.
    QTest::newRow("every resumption brings an empty message")
        << Answer::eventStream(resumable) << Answer::eventStream("retry: 0\n" + sse("{}", "e2")) << HostAction::None << Outcome::Synthetic
        << lostText << 5 << QByteArray("e1") << tooMany << 0;
    // The response is for id 2. It is new data with a new id, yet it brings request 1 no nearer to
    // its end and so does not restart the count.
    QTest::newRow("every resumption brings another request's answer")
        << Answer::eventStream(resumable) << Answer::eventStream("retry: 0\n" + sse(response(2), "e2")) << HostAction::None
        << Outcome::Synthetic << lostText << 5 << QByteArray("e1") << tooMany << 0;
    // The server ignores Last-Event-ID and sends e1 again each time. An event that repeats the
    // known id is not progress.
    QTest::newRow("every resumption replays the event it resumes after")
        << Answer::eventStream(resumable) << Answer::eventStream(resumable) << HostAction::None << Outcome::Synthetic << lostText << 5
        << QByteArray("e1") << tooMany << 0;
    // One warning for giving up, then five for the malformed message, one for each resumption.
    QTest::newRow("every resumption brings a malformed message")
        << Answer::eventStream(resumable) << Answer::eventStream("retry: 0\n" + sse("{\"jsonrpc\":", "e2")) << HostAction::None
        << Outcome::Synthetic << lostText << 5 << QByteArray("e1") << tooMany + QStringLiteral("\n^Invalid json: ").repeated(5) << 0;
    // The comment line keeps the stream alive without an event, so nothing but the time-out can
    // end the request.
    QTest::newRow("time-out: the POST stream stays open")
        << Answer::eventStream(": open\n\n", End::KeepOpen) << never << HostAction::None << Outcome::Synthetic << timeoutText << 0
        << QByteArray() << noAnswerInTime << 300;
    // 600 ms leaves room for the wait before the resumption, so the time-out strikes while the GET
    // is open.
    QTest::newRow("time-out: the resumed stream stays open")
        << Answer::eventStream(resumable) << Answer::eventStream(": open\n\n", End::KeepOpen) << HostAction::None << Outcome::Synthetic
        << timeoutText << 1 << QByteArray("e1") << noAnswerInTime << 600;
    // The whole answer has arrived, but the body has not ended, so it is not delivered and the
    // time-out ends the request.
    QTest::newRow("time-out: the JSON answer never ends")
        << Answer::json(200, response(1)).withEnd(End::KeepOpen) << never << HostAction::None << Outcome::Synthetic << timeoutText << 0
        << QByteArray() << noAnswerInTime << 300;
    QTest::newRow("stop() ends it silently")
        << Answer::eventStream(": open\n\n", End::KeepOpen) << never << HostAction::Stop << Outcome::Silent << QString() << 0 << QByteArray()
        << QString() << 0;
    // Both runs use id 1. The answer that the server later writes to the first run's stream must
    // not be taken for the second run's.
    QTest::newRow("restart: only the new run's answer")
        << Answer::eventStream(": open\n\n", End::KeepOpen) << never << HostAction::Restart << Outcome::Answer << QString() << 0
        << QByteArray() << QString() << 0;
}

// Whatever the server does, the request ends once: with the server's answer, with
// error() and one synthetic response, or silently after the host's stop().
void tst_StreamableHttpClient::outstandingRequest()
{
    QFETCH(Answer, post);
    QFETCH(Answer, resumed);
    QFETCH(HostAction, action);
    QFETCH(Outcome, outcome);
    QFETCH(QString, text);
    QFETCH(int, gets);
    QFETCH(QByteArray, lastEventId);
    QFETCH(QString, warnings);
    QFETCH(int, timeout);

    FakeHttpServer server;
    QVERIFY(server.listen());
    // Every POST gets the row's answer (the network stack may resend a POST the peer
    // closed on), except the restarted run's.
    if (action == HostAction::Restart) {
        // The queue serves the POSTs in order: the first run gets the row's answer and the second
        // run a plain response.
        server.enqueue("POST", post);
        server.enqueue("POST", Answer::json(200, response(1)));
    } else {
        server.setDefaultAnswer("POST", post);
    }
    server.setDefaultAnswer("GET", resumed);
    Client client(server.url());
    // Applies to all rows. The messages of rows that are not about size are far shorter than this.
    client.plugin.setMaximumMessageSize(1024);
    client.plugin.setRequestTimeout(timeout);
    client.plugin.start();

    // "either": the failed POST's warning, or those of a reply that ended
    // cleanly on a fragment; which one comes is the network stack's choice.
    const bool eitherPath = warnings == QLatin1String("either");
    // A message handler is a plain function pointer, so the lambda cannot capture anything, and
    // what it needs has to be static.
    static QtMessageHandler testHandler = nullptr;
    static int pathWarnings = 0;
    // The static keeps its value from row to row, so the count is reset for each one.
    pathWarnings = 0;
    if (eitherPath) {
        // The call returns the handler installed by QTest, and messages that are not counted here
        // are passed on to it.
        testHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (type == QtWarningMsg
                && (text.startsWith(QLatin1String("Post failed: ")) || text.startsWith(QLatin1String("Invalid json: "))
                    || text.startsWith(QLatin1String("Reply without answer. ")))) {
                ++pathWarnings;
                // Ends here without reaching QTest, where the warning would fail the test as an
                // unannounced one.
                return;
            }
            testHandler(type, context, text);
        });
    }
    // Also runs when a failed check returns from the test early, so the handler does not stay
    // installed for later tests.
    const auto restoreHandler = qScopeGuard([eitherPath] {
        if (eitherPath)
            qInstallMessageHandler(testHandler);
    });
    // In the "either" row nothing is announced, because an announced warning that does not come
    // would fail the test too.
    for (const QString &pattern : warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!eitherPath)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(pattern));
    }
    client.send(request(1));
    if (action != HostAction::None) {
        // Waits until the request is really outstanding, so that stop() meets a request in
        // progress and not one still to be sent.
        QTRY_COMPARE(server.count("POST"), 1);
        client.plugin.stop();
    }
    if (action == HostAction::Restart) {
        client.plugin.start();
        client.send(request(1));
        // The old run's late answer goes nowhere.
        server.exchanges("POST").at(0)->write(sse(response(1), "late"));
    }

    // Counts every message with id 1, from the server or synthetic, so an answer too many shows up
    // as well as a missing one.
    const auto answers = [&client] {
        int count = 0;
        for (const QJsonValue &message : client.messages()) {
            if (message.toObject().value(QLatin1String("id")) == QJsonValue(1))
                ++count;
        }
        return count;
    };
    // Allows for the rows that wait through five resumptions before the request is given up.
    if (outcome != Outcome::Silent)
        QTRY_COMPARE_WITH_TIMEOUT(answers(), 1, 5000);
    // Gives a second answer or a further resumption time to appear before the final counts are
    // taken.
    QVERIFY(staysQuiet(server, 300));

    QCOMPARE(answers(), outcome == Outcome::Silent ? 0 : 1);
    // Which of the counted warnings came, and how many, is left open, but the failure must not
    // pass without a trace in the log.
    if (eitherPath)
        QCOMPARE_GE(pathWarnings, 1);
    QCOMPARE(server.count("GET"), gets);
    if (!lastEventId.isEmpty())
        QCOMPARE(server.requests("GET").at(0).header("Last-Event-ID"), lastEventId);
    QJsonObject answer;
    for (const QJsonValue &message : client.messages()) {
        if (message.toObject().value(QLatin1String("id")) == QJsonValue(1))
            answer = message.toObject();
    }
    switch (outcome) {
    case Outcome::Answer:
        QCOMPARE(answer, object(response(1)));
        QCOMPARE(client.errors.count(), 0);
        break;
    case Outcome::Synthetic:
        QCOMPARE(client.errors.count(), 1);
        // Rows with an empty text leave the wording to the network stack and require only that
        // there is one.
        if (!text.isEmpty())
            QCOMPARE(client.errorTexts().at(0), text);
        QVERIFY(!client.errorTexts().at(0).isEmpty());
        // The response repeats the text of error(), so the host can match the two. Its data holds
        // the POST's status if that was an error: 503 for the row answered with it, nothing for a
        // 200.
        QCOMPARE(answer, connectionError(1, client.errorTexts().at(0), post.status >= 300 ? post.status : 0));
        // The error comes first, then the response that ends the request.
        QCOMPARE(client.order.mid(client.order.size() - 2), QStringList({QStringLiteral("error"), QStringLiteral("received")}));
        break;
    case Outcome::Silent:
        QCOMPARE(client.errors.count(), 0);
        // Nothing at all reaches the host for a request it abandoned, not even an error.
        QCOMPARE(client.received.count(), 0);
        break;
    }
    // A dropped connection is closed at once, not left to the server.
    for (Exchange *exchange : server.exchanges("POST") + server.exchanges("GET"))
        QTRY_VERIFY(!exchange->isOpen());
    // A failed request does not end the run. In the stop and restart rows the single finished()
    // comes from the call to stop().
    QCOMPARE(client.finished.count(), action == HostAction::None ? 0 : 1);
}

void tst_StreamableHttpClient::redirect_data()
{
    QTest::addColumn<bool>("sameOrigin");
    QTest::newRow("same origin: followed") << true;
    QTest::newRow("another origin: refused") << false;
}

// No token and no extra header ever reach another origin through a redirect.
void tst_StreamableHttpClient::redirect()
{
    QFETCH(bool, sameOrigin);

    FakeHttpServer server;
    FakeHttpServer other;
    QVERIFY(server.listen());
    QVERIFY(other.listen());
    // The second server listens on another port of the same machine, and a different port is
    // enough to make it another origin.
    const QUrl target = sameOrigin ? server.url(QStringLiteral("/moved")) : other.url(QStringLiteral("/moved"));
    // A 307 asks for the same method and body at the new address, so a client that follows it has
    // to repeat the POST with its content.
    server.enqueue("POST", Answer::empty(307).withHeader("Location", target.toEncoded()));
    server.enqueue("POST", Answer::json(200, response(1)));
    // This server would answer correctly, so if the redirect were followed, the host would see a
    // normal response and the test would fail.
    other.setDefaultAnswer("POST", Answer::json(200, response(1)));
    Client client(server.url());
    client.setHeaders({QStringLiteral("X-Api-Key: k1")}, "secret");
    client.plugin.start();

    if (!sameOrigin)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Post failed: 307 ")));
    client.send(request(1));
    QTRY_COMPARE(client.received.count(), 1);
    QVERIFY(staysQuiet(other, 200));

    if (sameOrigin) {
        QCOMPARE(client.messages(), objects({response(1)}));
        QCOMPARE(server.count("POST"), 2);
        const FakeHttpServer::Request moved = server.requests("POST").at(1);
        // The redirected request has to arrive at the new path with the token and the unchanged
        // body.
        QCOMPARE(moved.target, QByteArray("/moved"));
        QCOMPARE(moved.header("Authorization"), QByteArray("Bearer secret"));
        QCOMPARE(moved.body, QJsonDocument(object(request(1))).toJson(QJsonDocument::Compact));
        QCOMPARE(client.errors.count(), 0);
    } else {
        // staysQuiet() sees only requests that arrive during its wait, so the total is checked as
        // well.
        QCOMPARE(other.requests().size(), 0);
        QCOMPARE(server.count("POST"), 1);
        QCOMPARE(client.errors.count(), 1);
        // The refused redirect is treated as a failed POST, and its status of 307 is carried in
        // the response's data.
        QCOMPARE(client.messages(), QJsonArray{connectionError(1, client.errorTexts().at(0), 307)});
    }
}

// --- Stop, expiry, destruction -------------------------------------------------

void tst_StreamableHttpClient::stop_data()
{
    QTest::addColumn<QByteArray>("session");
    QTest::newRow("with a session") << QByteArray("s1");
    QTest::newRow("without a session") << QByteArray();
}

void tst_StreamableHttpClient::stop()
{
    QFETCH(QByteArray, session);
    // There is nothing to delete at a server that gave no session.
    const int deletes = session.isEmpty() ? 0 : 1;

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer(session));
    // The event gives the first run a last event id, which the second run must not send.
    server.enqueue("GET", Answer::eventStream(sse(notification, "3"), End::KeepOpen));
    server.setDefaultAnswer("DELETE", Answer::empty(200));
    Client client(server.url());
    QVERIFY(client.initialize());
    QTRY_COMPARE(client.received.count(), 2);

    client.plugin.stop();
    // Checked right after the call: finished() is emitted within stop() and does not wait for the
    // DELETE to be answered.
    QCOMPARE(client.order.last(), QStringLiteral("finished"));
    QTRY_VERIFY(!server.lastExchange("GET")->isOpen());
    QTRY_COMPARE(server.count("DELETE"), deletes);
    if (deletes) {
        const FakeHttpServer::Request deletion = server.requests("DELETE").at(0);
        QCOMPARE(deletion.header("Mcp-Session-Id"), session);
        QCOMPARE(deletion.header("MCP-Protocol-Version"), version);
    }

    QTest::ignoreMessage(QtWarningMsg, "Client not started. Can't send message");
    client.send(request(2));
    QCOMPARE(client.errorTexts(), QStringList{QStringLiteral("Server is not ready.")});
    // The initialize result, the notification and the synthetic response to the request just
    // refused.
    QCOMPARE(client.received.count(), 3);

    // A new run starts without session, version or last event id.
    server.enqueue("POST", Answer::json(200, response(2)));
    server.enqueue("POST", initializeAnswer(session.isEmpty() ? QByteArray() : QByteArray("s2")));
    server.enqueue("GET", Answer::empty(405));
    client.plugin.start();
    // Sent before initialize on purpose: this POST would show a session or version left over from
    // the first run.
    client.send(request(2));
    QTRY_COMPARE(client.received.count(), 4);
    // Index 0 is the first run's initialize. The request refused while the client was stopped did
    // not reach the server.
    const FakeHttpServer::Request first = server.requests("POST").at(1);
    QVERIFY(!first.hasHeader("Mcp-Session-Id"));
    QVERIFY(!first.hasHeader("MCP-Protocol-Version"));

    client.send(initializeRequest);
    QTRY_COMPARE(server.count("GET"), 2);
    const FakeHttpServer::Request get = server.requests("GET").at(1);
    QVERIFY(!get.hasHeader("Last-Event-ID"));
    // The new session replaces the old one: s2 after s1, or still none.
    QCOMPARE(get.header("Mcp-Session-Id"), session.isEmpty() ? QByteArray() : QByteArray("s2"));
    QCOMPARE(server.count("DELETE"), deletes);
}

void tst_StreamableHttpClient::stopAbortsOutstanding()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    // The connections stay open without an answer, so only the client can end them.
    server.setHandler("POST", [](Exchange *) {}); // never answered
    Client client(server.url());
    client.plugin.start();
    client.send(request(1));
    client.send(notification);
    // The second POST arrives although the first is unanswered, so both are outstanding when
    // stop() is called.
    QTRY_COMPARE(server.count("POST"), 2);

    client.plugin.stop();
    // An outstanding request gets no error and no synthetic response when the host itself stops
    // the client.
    QCOMPARE(client.order, QStringList({QStringLiteral("started"), QStringLiteral("finished")}));
    for (Exchange *post : server.exchanges("POST"))
        QTRY_VERIFY(!post->isOpen());
    QVERIFY(staysQuiet(server, 100));
    QCOMPARE(client.order.size(), 2);
}

void tst_StreamableHttpClient::initializedGoesFirst_data()
{
    QTest::addColumn<QString>("then");   // what happens to the held initialized notification
    QTest::addColumn<int>("requestPosts"); // POSTs of the request the server sees in the end
    QTest::addColumn<Outcome>("outcome");  // what ends the request

    QTest::newRow("accepted") << QStringLiteral("202") << 1 << Outcome::Answer;
    QTest::newRow("refused") << QStringLiteral("500") << 1 << Outcome::Answer;
    QTest::newRow("connection lost") << QStringLiteral("abort") << 1 << Outcome::Answer;
    QTest::newRow("never answered: released after the hold") << QStringLiteral("hold") << 1 << Outcome::Answer;
    // The request's time runs while it is held back. It ends with the time-out without having been
    // sent, hence no POST of it.
    QTest::newRow("request times out first") << QStringLiteral("timeout") << 0 << Outcome::Synthetic;
    // A request that is still held back is dropped by stop(), so neither the server nor the host
    // hears of it again.
    QTest::newRow("host stops the client") << QStringLiteral("stop") << 0 << Outcome::Silent;
}

void tst_StreamableHttpClient::initializedGoesFirst()
{
    QFETCH(QString, then);
    QFETCH(int, requestPosts);
    QFETCH(Outcome, outcome);
    // Each POST has a connection of its own: a request sent right after the
    // initialized notification must not overtake it, nor the notification
    // reach the server after the session's end.
    FakeHttpServer server;
    QVERIFY(server.listen());
    // Stays null until the notification arrives. The pointer then lets each row decide when and
    // how that POST ends.
    Exchange *initialized = nullptr;
    server.setHandler("POST", [&initialized](Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        if (message.value(QLatin1String("method")) == QLatin1String("initialize"))
            exchange->respond(initializeAnswer("s-1"));
        else if (message.value(QLatin1String("method")) == QLatin1String("notifications/initialized") && !initialized)
            initialized = exchange; // held; the network layer's own resend after a lost connection is taken
        else if (message.value(QLatin1String("method")) == QLatin1String("notifications/initialized"))
            exchange->respond(Answer::empty(202));
        else
            exchange->respond(Answer::json(200, response(message.value(QLatin1String("id")).toInt())));
    });
    server.setDefaultAnswer("GET", Answer::empty(405));
    server.setDefaultAnswer("DELETE", Answer::empty(200));
    Client client(server.url());
    // Other rows keep the client's default, so that the time-out does not interfere with the hold.
    if (then == QLatin1String("timeout"))
        client.plugin.setRequestTimeout(300);
    QVERIFY(client.initialize());
    // Drops the initialize result from the count, so the counts below start at zero.
    client.received.clear();
    client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    client.send(request(2));
    QTRY_VERIFY(initialized);
    QVERIFY(staysQuiet(server, 100));
    // These are initialize and the held notification. request(2) was sent too, but the client is
    // keeping it back.
    QCOMPARE(server.count("POST"), 2);

    if (then == QLatin1String("202")) {
        initialized->respond(Answer::empty(202));
    } else if (then == QLatin1String("500")) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Post failed: 500 ")));
        // A refused notification releases the request just as an accepted one does: what matters
        // is that its POST has ended.
        initialized->respond(Answer::empty(500));
    } else if (then == QLatin1String("abort")) {
        initialized->abort();
    } else if (then == QLatin1String("hold")) {
        // Not before the hold's end (2 s from the notification), then at once.
        QVERIFY(staysQuiet(server, 1500));
        // The third POST is the request, sent although the notification is still unanswered.
        QTRY_COMPARE_WITH_TIMEOUT(server.count("POST"), 3, 5000);
    } else if (then == QLatin1String("timeout")) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No answer in time\\. Request: ")));
        QTRY_COMPARE_WITH_TIMEOUT(client.received.count(), 1, 5000);
        // The late answer ends the hold, but the request has already been failed and must not be
        // posted now.
        initialized->respond(Answer::empty(202));
    } else {
        client.plugin.stop();
        // Waits for the DELETE, so the count below covers what the server got up to the end of the
        // session.
        QTRY_COMPARE(server.count("DELETE"), 1);
    }

    if (outcome == Outcome::Answer)
        QTRY_COMPARE(client.received.count(), 1);
    QVERIFY(staysQuiet(server, 200));
    // Counts POSTs by message id, because a resent notification may add to the total.
    int posted = 0;
    for (const FakeHttpServer::Request &post : server.requests("POST"))
        posted += post.json().value(QLatin1String("id")) == QJsonValue(2) ? 1 : 0;
    QCOMPARE(posted, requestPosts);
    switch (outcome) {
    case Outcome::Answer:
        QCOMPARE(client.messages(), objects({response(2)}));
        break;
    case Outcome::Synthetic:
        QCOMPARE(client.messages(), QJsonArray{connectionError(2, QStringLiteral("The server did not answer in time."))});
        break;
    case Outcome::Silent:
        QCOMPARE(client.received.count(), 0);
        break;
    }
}

void tst_StreamableHttpClient::stopWithReconnectArmed()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer(QByteArray()));
    server.enqueue("GET", Answer::eventStream("retry: 200\n" + sse(notification, "1")));
    server.setDefaultAnswer("GET", Answer::empty(405));
    Client client(server.url());
    QVERIFY(client.initialize());
    // The replies are the initialize POST and the GET that ended.
    QVERIFY(client.waitForReplies(2)); // the stream ended: its reconnection is armed

    client.plugin.stop();
    // Three times the retry value of 200 ms, so a reconnection that survived stop() would have
    // been sent by then.
    QVERIFY(staysQuiet(server, 600));
    QCOMPARE(server.count("GET"), 1);
}

void tst_StreamableHttpClient::stopFromHostSlot_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("restart"); // the host starts the client again right away
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("order");

    // "received" is listed once although the answers hold up to three messages: the first is
    // delivered, the host stops, and the rest is dropped.
    const QStringList stoppedInReceived{QStringLiteral("started"), QStringLiteral("received"), QStringLiteral("finished")};

    const QByteArray errorFor1 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})";
    QTest::newRow("JSON batch")
        << request(1) << Answer::json(200, "[" + response(1) + "," + response(2) + "," + response(3) + "]") << false << QString()
        << stoppedInReceived;
    QTest::newRow("event stream")
        << request(1) << Answer::eventStream(sse(notification) + sse(serverRequest) + sse(response(1))) << false << QString()
        << stoppedInReceived;
    // A failed POST otherwise raises error() after delivering the body's error. Here the host has
    // stopped in between, so error() must not come.
    QTest::newRow("500 with a JSON-RPC error")
        << request(1) << Answer::json(500, errorFor1) << false << QStringLiteral("^Post failed: 500 ")
        << stoppedInReceived;
    // The stop falls between error() and the synthetic response that would normally follow, and so
    // suppresses the response.
    QTest::newRow("500 with plain text, stopped from error()")
        << request(1) << Answer::text(500, "nope") << false << QStringLiteral("^Post failed: 500 ")
        << QStringList{QStringLiteral("started"), QStringLiteral("error"), QStringLiteral("finished")};
    // The host handles its result while the session s1 already exists, so the stop has to delete
    // it, and the new run starts clean.
    QTest::newRow("initialize result, restarted")
        << initializeRequest << initializeAnswer("s1") << true << QString()
        << stoppedInReceived + QStringList{QStringLiteral("started")};
}

// The host may stop the client from its received() or error(): what follows in the same
// answer is not delivered, and the request is not failed after the stop.
void tst_StreamableHttpClient::stopFromHostSlot()
{
    QFETCH(QByteArray, message);
    QFETCH(Answer, answer);
    QFETCH(bool, restart);
    QFETCH(QString, warning);
    QFETCH(QStringList, order);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", answer);
    server.setDefaultAnswer("GET", Answer::eventStream(": open\n\n", End::KeepOpen));
    Client client(server.url());
    // Acts on the first signal only. Without the check, a later signal would stop the client
    // again, and in the restart row the new run with it.
    const auto stopOnce = [&client, restart] {
        if (client.order.count(QStringLiteral("finished")) > 0)
            return;
        client.plugin.stop();
        if (restart)
            client.plugin.start();
    };
    // Connected after the recorders in Client, so "received" or "error" is already in the list
    // when stop() adds "finished".
    QObject::connect(&client.plugin, &McpClientStreamableHttpPluginInterface::received, &client.plugin, stopOnce);
    QObject::connect(&client.plugin, &McpClientStreamableHttpPluginInterface::error, &client.plugin, stopOnce);
    client.plugin.start();

    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    client.send(message);
    QVERIFY(client.waitForReplies(1));

    QCOMPARE(client.order, order);
    // Nor does the restarted run open an event stream for the old run's initialize result;
    // the stop ended the session the initialize answer had set up.
    QTRY_COMPARE(server.count("DELETE"), restart ? 1 : 0);
    QVERIFY(staysQuiet(server, 200));
    // An initialize result normally opens a stream. Here its run is over, and the restarted client
    // must not mistake the result for its own.
    QCOMPARE(server.count("GET"), 0);
}

void tst_StreamableHttpClient::destroyRunning()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer("s1"));
    server.setDefaultAnswer("GET", Answer::eventStream(QByteArray(": open\n\n"), End::KeepOpen));
    // On the heap, so that the client can be destroyed in the middle of the test while the server
    // goes on watching.
    auto client = std::make_unique<Client>(server.url());
    // The spies inside Client are destroyed along with it. This one outlives the plugin and can
    // tell whether the destructor emitted anything.
    QSignalSpy finished(&client->plugin, &McpClientStreamableHttpPluginInterface::finished);
    QVERIFY(client->initialize());
    QTRY_COMPARE(server.count("GET"), 1);

    client.reset();
    // Destruction is not a stop: it closes the connection, but emits no finished() and sends no
    // DELETE for the session.
    QCOMPARE(finished.count(), 0);
    QTRY_VERIFY(!server.lastExchange("GET")->isOpen());
    QVERIFY(staysQuiet(server, 200));
    QCOMPARE(server.count("DELETE"), 0);
}

void tst_StreamableHttpClient::sessionExpiry_data()
{
    // A 404 for a request that carried the session id means expiry, whichever kind of request
    // meets it first.
    QTest::addColumn<QString>("where");
    QTest::newRow("POST") << QStringLiteral("post");
    QTest::newRow("event stream") << QStringLiteral("event stream");
    QTest::newRow("resumption") << QStringLiteral("resumption");
}

void tst_StreamableHttpClient::sessionExpiry()
{
    QFETCH(QString, where);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.enqueue("POST", initializeAnswer("s1"));
    QJsonArray wanted = objects({initializeResult});
    // The standalone stream is refused with 405 first, so the 404 is met by the second POST.
    if (where == QLatin1String("post")) {
        server.enqueue("GET", Answer::empty(405));
        server.enqueue("POST", Answer::empty(404));
    } else if (where == QLatin1String("event stream")) {
        server.enqueue("GET", Answer::empty(404));
    } else {
        // The two GET answers are used in order: the standalone stream takes the 405, and the
        // resumption, which has to wait for the stream of the second POST to end, takes the 404.
        server.enqueue("GET", Answer::empty(405));
        server.enqueue("POST", Answer::eventStream("retry: 10\n" + sse(notification, "r1")));
        server.enqueue("GET", Answer::empty(404));
        wanted.append(object(notification));
    }
    Client client(server.url());

    // Announced before initialize(), because in the event-stream row the expiry follows the
    // initialize result without a further send.
    QTest::ignoreMessage(QtWarningMsg, "Session expired: \"s1\"");
    QVERIFY(client.initialize());
    // In the event-stream row the run may already be over, and a send would then be refused with a
    // warning.
    if (where != QLatin1String("event stream"))
        client.send(request(2));
    QTRY_COMPARE(client.finished.count(), 1);

    // No synthetic response: the outstanding request ends silently.
    QCOMPARE(client.messages(), wanted);
    QCOMPARE(client.errorTexts(), QStringList{expiredText});
    QCOMPARE(client.order.mid(client.order.size() - 2), QStringList({QStringLiteral("error"), QStringLiteral("finished")}));
    QVERIFY(staysQuiet(server, 200));
    // The server no longer knows the session, so there is nothing to delete, unlike after stop().
    QCOMPARE(server.count("DELETE"), 0);

    QTest::ignoreMessage(QtWarningMsg, "Client not started. Can't send message");
    // The client does not start a new session by itself: it refuses further requests until the
    // host starts it again.
    client.send(request(3));
    QCOMPARE(client.errorTexts().last(), QStringLiteral("Server is not ready."));
    QCOMPARE(client.messages().last().toObject(), connectionError(3, QStringLiteral("Server is not ready.")));
}

// Provides a QCoreApplication, whose event loop the sockets and timers need, without requiring a
// display.
QTEST_GUILESS_MAIN(tst_StreamableHttpClient)

#include "tst_streamablehttpclient.moc"
