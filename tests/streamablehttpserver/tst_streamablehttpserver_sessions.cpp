/*
 * Drives the server over loopback sockets with raw HTTP requests and compares complete replies
 * byte for byte. Each test builds and starts its own StreamableHttpServer, and most call
 * openSession() first, because a POST other than initialize must name the session id that call
 * returns. What the host receives collects in server.messages, and the onReceived callback decides
 * how the host reacts. An empty callback leaves requests pending, so that the test can respond
 * later, and in an order of its choice, through plugin.send().
 */
#include "streamablehttpfixture.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

// POSTs: the session they start or must name, how their messages reach the
// host, and how the host's responses find their way back.
class tst_StreamableHttpServerSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() before each test function and again before each data row. A slot ending
    // in _data is not a test itself; it supplies the rows for the slot of the same name without
    // the suffix.
    void init();

    void initializeStartsSession();
    void initializeReplacesSession();
    void initializeWithoutIdReplacesSession();
    void initializeInBatch_data();
    void initializeInBatch();
    void sessionCheck_data();
    void sessionCheck();
    void invalidBody_data();
    void invalidBody();
    void notificationsAreAnsweredBeforeDelivery();
    void batchIsAnsweredInRequestOrder();
    void requestIds_data();
    void requestIds();
    void idPendingOnAnotherConnection();
    void responseAfterClientLeft();
    void lateAnswerOfEndedSession_data();
    void lateAnswerOfEndedSession();
    void hostAnswersInsideReceived();
    void hostStopsInsideReceived();
};

namespace {

// QJsonObject keeps its keys sorted, so this is serialized as id, jsonrpc, result whatever the
// order written here. The expected bodies below rely on that order. The id is a QJsonValue so that
// number and string ids keep their type.
QJsonObject response(const QJsonValue &id, const QJsonObject &result = QJsonObject())
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("result"), result}};
}

// Lowercase and without braces, so the default form of QUuid::toString() would not match.
const QRegularExpression uuidPattern(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
// Anchored at the start only, so that a test can append the id it expects to see in the warning.
const QString lostResponse = QStringLiteral("^No pending request for response, client is disconnected:");

}

void tst_StreamableHttpServerSessions::init()
{
    // The pattern matches any warning that has text, so a test that expects one must announce it
    // with ignoreMessage() beforehand. Qt Test drops the pattern when a test function ends, which
    // is why it is set again here each time.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerSessions::initializeStartsSession()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    // Characters of two and three bytes: the length counts bytes.
    const QJsonObject answer = response(1, QJsonObject{{QStringLiteral("serverInfo"), QStringLiteral("Zürich €")}});
    // Only messages with an id are answered. The notification at the end of this test has none; a
    // second response to id 1 would be reported as lost, and that warning would fail the test.
    server.onReceived = [&server, &answer](const QJsonObject &message) {
        if (message.contains(QLatin1String("id")))
            server.plugin.send(answer);
    };

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(StreamableHttpServer::post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
    QVERIFY(client.waitForClosed());

    // The id differs on each run, so it is read from the reply and then built into the expected
    // text. The pattern check has to come first, as the comparison would accept whatever value was
    // sent.
    const QByteArray session = client.header("Mcp-Session-Id");
    QVERIFY2(uuidPattern.match(QString::fromLatin1(session)).hasMatch(), session.constData());
    const QByteArray body = R"({"id":1,"jsonrpc":"2.0","result":{"serverInfo":"Zürich €"}})";
    QCOMPARE(client.received(), Wire::json("HTTP/1.1 200 OK", body, "Mcp-Session-Id: " + session + "\r\n"));
    QCOMPARE(client.header("Content-Length"), QByteArray::number(body.size()));
    // Guards the test itself: ü adds one byte and € two to the count of characters, so the body is
    // 3 bytes longer than its text. With plain ASCII both counts would agree, and the length check
    // would prove nothing.
    QCOMPARE_GT(body.size(), QString::fromUtf8(body).size());

    // The session is now required and accepted.
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"method":"notifications/initialized"})", session)), Wire::accepted);
}

void tst_StreamableHttpServerSessions::initializeReplacesSession()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray oldSession = server.openSession();
    QVERIFY(!oldSession.isEmpty());

    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(oldSession));
    // Once the head has arrived, the stream belongs to the old session. Without this wait the
    // session could be replaced before the GET was handled.
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size()));

    // Keeps request 5 pending, so that the old session ends while the host still owes it an
    // answer.
    server.onReceived = [](const QJsonObject &) { };
    RawHttpClient waiting;
    QVERIFY(waiting.connectTo(server.port));
    waiting.write(StreamableHttpServer::post(R"({"id":5,"method":"tools/list"})", oldSession));
    // One message is the initialize sent by openSession(), the other is tools/list.
    QTRY_COMPARE(server.messages.size(), 2);

    // The empty callback would leave the next initialize unanswered as well. With no callback set,
    // the fixture answers it.
    server.onReceived = nullptr;
    const QByteArray newSession = server.openSession();
    QVERIFY(!newSession.isEmpty());
    QVERIFY(newSession != oldSession);

    // The old session's connections end without an answer.
    QVERIFY(stream.waitForClosed());
    // Just the head: the stream gets no closing event or error before it ends.
    QCOMPARE(stream.received(), Wire::eventStreamHead);
    QVERIFY(waiting.waitForClosed());
    QCOMPARE(waiting.received(), QByteArray());

    // The old session's late answer is dropped quietly.
    server.plugin.send(response(5));
    // The send above announced no warning, so init()'s pattern would have failed the test had the
    // response been reported as lost. The replaced id now counts as unknown, hence 404 and not
    // 400.
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"method":"n"})", oldSession)),
             Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"method":"n"})", newSession)), Wire::accepted);
}

// Without an id, initialize is a notification: its reply is the same 202 as for other
// notifications, so the client learns no new session id. The old session ends all the same.
void tst_StreamableHttpServerSessions::initializeWithoutIdReplacesSession()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"jsonrpc":"2.0","method":"initialize"})")), Wire::accepted);
    // The initialize of openSession() and the one without an id; both reach the host.
    QCOMPARE(server.messages.size(), 2);
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"method":"n"})", session)),
             Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
}

// An initialize must be the only message of its body. Its position and whether it has an id make
// no difference, and an array holding nothing else is still accepted.
void tst_StreamableHttpServerSessions::initializeInBatch_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");

    QTest::addRow("initialize first of two") << QByteArray(R"([{"id":1,"method":"initialize"},{"method":"n"}])") << false;
    QTest::addRow("initialize second of two") << QByteArray(R"([{"method":"n"},{"method":"initialize"}])") << false;
    QTest::addRow("initialize alone in an array") << QByteArray(R"([{"id":1,"method":"initialize"}])") << true;
}

void tst_StreamableHttpServerSessions::initializeInBatch()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);

    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    // Drops the initialize of openSession(), so that the counts below cover this body alone.
    server.messages.clear();

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(StreamableHttpServer::post(body));
    QVERIFY(client.waitForClosed());
    if (accepted) {
        const QByteArray newSession = client.header("Mcp-Session-Id");
        QVERIFY(uuidPattern.match(QString::fromLatin1(newSession)).hasMatch());
        // The request came in an array, so the answer is an array too. The result is the fixture's
        // own, as no callback is set.
        QCOMPARE(client.received(), Wire::json("HTTP/1.1 200 OK", R"([{"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}}])",
                                               "Mcp-Session-Id: " + newSession + "\r\n"));
        QCOMPARE(server.messages.size(), 1);
    } else {
        QCOMPARE(client.received(), Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Initialize request must not be part of a batch"));
        // The batch is refused as a whole before delivery, even when a valid notification stands
        // ahead of the initialize.
        QVERIFY(server.messages.isEmpty());
        // The session is untouched.
        QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"method":"n"})", session)), Wire::accepted);
    }
}

// The status separates two cases: 400 when the request names no session, 404 when it names one
// that is not current. The second holds even if no session was ever started.
void tst_StreamableHttpServerSessions::sessionCheck_data()
{
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("expected");

    QTest::addRow("no session, no header") << false << QByteArray() << Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized");
    QTest::addRow("no session, some id") << false << QByteArray("Mcp-Session-Id: abc\r\n")
                                         << Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found");
    QTest::addRow("session, no header") << true << QByteArray()
                                        << Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Missing Mcp-Session-Id header");
    // A header with an empty value is treated like a missing one, not like an unknown id.
    QTest::addRow("session, empty header") << true << QByteArray("Mcp-Session-Id:\r\n")
                                           << Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Missing Mcp-Session-Id header");
    QTest::addRow("session, other id") << true << QByteArray("Mcp-Session-Id: 00000000-0000-0000-0000-000000000000\r\n")
                                       << Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found");
    // The id is not known until the test runs, so this word stands in for it and sessionCheck()
    // puts in the real one.
    QTest::addRow("session, its id") << true << QByteArray("SESSION") << Wire::accepted;
}

void tst_StreamableHttpServerSessions::sessionCheck()
{
    QFETCH(bool, withSession);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, expected);

    StreamableHttpServer server;
    QVERIFY(server.start());
    QByteArray session;
    if (withSession) {
        session = server.openSession();
        QVERIFY(!session.isEmpty());
    }
    const QByteArray body = R"({"method":"notifications/x"})";
    // The request is put together by hand so that the session header can be absent, empty or
    // wrong. A row's header text brings its own line ending, so an empty row adds nothing between
    // the request line and Content-Length.
    const QByteArray request = header == "SESSION"
        ? StreamableHttpServer::post(body, session)
        : "POST /mcp HTTP/1.1\r\n" + header + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    server.messages.clear();
    QCOMPARE(server.exchange(request), expected);
    // A refused request must not reach the host. The messages were cleared after openSession(), so
    // its initialize does not count here.
    QCOMPARE(server.messages.size(), expected == Wire::accepted ? 1 : 0);
}

// Two kinds of refusal. Text that does not yield an object or array is a parse error and is also
// logged; an array that is empty or holds something other than objects is an invalid request and
// is refused without a warning.
void tst_StreamableHttpServerSessions::invalidBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("warning");

    const QByteArray invalidRequest = Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Invalid request");
    const QByteArray parseError = Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32700, "Parse error");
    QTest::addRow("empty array") << QByteArray("[]") << invalidRequest << QString();
    // One bad element spoils the whole batch: neither a nor b may reach the host.
    QTest::addRow("number among objects") << QByteArray(R"([{"method":"a"},1,{"method":"b"}])") << invalidRequest << QString();
    QTest::addRow("array of an array") << QByteArray(R"([[{"method":"a"}]])") << invalidRequest << QString();
    QTest::addRow("truncated json") << QByteArray(R"({"method":)") << parseError << QStringLiteral("^Invalid json:");
    // A bare string is legal JSON by itself, but it gets the same answer as a syntax error.
    QTest::addRow("top-level string") << QByteArray(R"("text")") << parseError << QStringLiteral("^Invalid json:");
}

void tst_StreamableHttpServerSessions::invalidBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    QFETCH(QString, warning);

    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();
    // Must come before the exchange. It also makes the test fail if the warning does not appear.
    // Rows without a warning rely on init() to catch an unexpected one.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    QCOMPARE(server.exchange(StreamableHttpServer::post(body, session)), expected);
    QVERIFY(server.messages.isEmpty());
}

void tst_StreamableHttpServerSessions::notificationsAreAnsweredBeforeDelivery()
{
    // A body without requests is answered 202 before the host sees any of
    // it; an empty object and a client's response are delivered unchanged.
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();

    RawHttpClient client;
    bool answeredFirst = false;
    // The client waits for its reply inside the first callback, so the check succeeds only if the
    // server had answered and closed before it handed over the first message. An answer sent after
    // delivery would leave answeredFirst false.
    server.onReceived = [&](const QJsonObject &) {
        // The message is already in the list when the callback runs, so a size of 1 means the
        // first delivery.
        if (server.messages.size() == 1)
            answeredFirst = client.waitForClosed() && client.received() == Wire::accepted;
    };
    QVERIFY(client.connectTo(server.port));
    client.write(StreamableHttpServer::post(R"([{"method":"notifications/a"},{},{"id":"s1","result":{"ok":true}}])", session));
    QTRY_COMPARE(server.messages.size(), 3);
    QVERIFY(answeredFirst);
    QCOMPARE(Wire::compact(server.messages.at(0)), QByteArray(R"({"method":"notifications/a"})"));
    QCOMPARE(Wire::compact(server.messages.at(1)), QByteArray("{}"));
    // This message has an id but no method, so it is a response and not a request. That is why the
    // body still counts as one without requests.
    QCOMPARE(Wire::compact(server.messages.at(2)), QByteArray(R"({"id":"s1","result":{"ok":true}})"));
}

void tst_StreamableHttpServerSessions::batchIsAnsweredInRequestOrder()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();
    // The host stays silent, so that the test can answer the requests in reverse order.
    server.onReceived = [](const QJsonObject &) { };

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(StreamableHttpServer::post(R"([{"id":1,"method":"a"},{"method":"n"},{"id":"x","method":"b"}])", session));
    // All three messages are delivered, the notification included, though only two of them are
    // owed a response.
    QTRY_COMPARE(server.messages.size(), 3);

    // The second request is answered first. The server has to hold this response, since the reply
    // is one array that still lacks id 1.
    server.plugin.send(response(QStringLiteral("x"), QJsonObject{{QStringLiteral("answer"), QStringLiteral("second")}}));
    QVERIFY(client.isConnected());
    QVERIFY(client.received().isEmpty());
    // The last outstanding response releases the reply. Its order follows the request, 1 before
    // "x", not the order of the send() calls, and the notification adds no element.
    server.plugin.send(response(1, QJsonObject{{QStringLiteral("answer"), QStringLiteral("first")}}));
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(),
             Wire::json("HTTP/1.1 200 OK",
                        R"([{"id":1,"jsonrpc":"2.0","result":{"answer":"first"}},{"id":"x","jsonrpc":"2.0","result":{"answer":"second"}}])"));

    // A single request in an array is still answered with an array.
    RawHttpClient single;
    QVERIFY(single.connectTo(server.port));
    single.write(StreamableHttpServer::post(R"([{"id":2,"method":"a"}])", session));
    // Three messages from the batch above plus this one.
    QTRY_COMPARE(server.messages.size(), 4);
    server.plugin.send(response(2));
    QVERIFY(single.waitForClosed());
    QCOMPARE(single.received(), Wire::json("HTTP/1.1 200 OK", R"([{"id":2,"jsonrpc":"2.0","result":{}}])"));
}

void tst_StreamableHttpServerSessions::requestIds_data()
{
    // Ids of the requests of one body; accepted bodies are answered once the
    // host has responded to each id with the id it received.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray invalidId = Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Invalid request id");
    // Ids are compared with their type, so "1" and 1 can be pending together. The expected bodies
    // have no jsonrpc member because requestIds() sends none: the host's response goes out as it
    // was given.
    QTest::addRow("string 1 and number 1 differ") << QByteArray(R"([{"id":"1","method":"a"},{"id":1,"method":"b"}])")
                                                  << Wire::json("HTTP/1.1 200 OK", R"([{"id":"1","result":{}},{"id":1,"result":{}}])");
    // Both are the same number once parsed, so a response could not be matched to just one of
    // them.
    QTest::addRow("1 and 1.0 are the same") << QByteArray(R"([{"id":1,"method":"a"},{"id":1.0,"method":"b"}])") << invalidId;
    QTest::addRow("same string twice") << QByteArray(R"([{"id":"x","method":"a"},{"id":"x","method":"b"}])") << invalidId;
    // A null id is refused; it does not turn the message into a notification.
    QTest::addRow("null id") << QByteArray(R"({"id":null,"method":"a"})") << invalidId;
    QTest::addRow("boolean id") << QByteArray(R"({"id":true,"method":"a"})") << invalidId;
    QTest::addRow("object id") << QByteArray(R"({"id":{"n":1},"method":"a"})") << invalidId;
    // The valid request 3 must not be delivered either: the ids of the whole body are checked
    // before the host sees any of it.
    QTest::addRow("invalid id after a valid one") << QByteArray(R"([{"id":3,"method":"a"},{"id":[3],"method":"b"}])") << invalidId;
    // 12345678901234567 lies above 2^53, where a double can hold only even integers and would turn
    // it into 12345678901234568. The row shows that large ids come back digit for digit.
    QTest::addRow("large and fractional numbers")
        << QByteArray(R"([{"id":12345678901234567,"method":"a"},{"id":0.5,"method":"b"}])")
        << Wire::json("HTTP/1.1 200 OK", R"([{"id":12345678901234567,"result":{}},{"id":0.5,"result":{}}])");
}

void tst_StreamableHttpServerSessions::requestIds()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);

    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();
    // Returns the id value exactly as it was received, so a change made while parsing would show
    // up in the reply. No check for an id is needed, since each message in the rows has one.
    server.onReceived = [&server](const QJsonObject &message) {
        server.plugin.send(QJsonObject{{QStringLiteral("id"), message.value(QLatin1String("id"))}, {QStringLiteral("result"), QJsonObject()}});
    };

    QCOMPARE(server.exchange(StreamableHttpServer::post(body, session)), expected);
    const bool accepted = expected.startsWith("HTTP/1.1 200");
    // A refused body must leave the list empty, even if its first request was valid.
    QCOMPARE(server.messages.isEmpty(), !accepted);
}

// An id has to be unique among all pending requests, not only within one body, because a response
// carries nothing but its id to lead it back to a connection.
void tst_StreamableHttpServerSessions::idPendingOnAnotherConnection()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();
    server.onReceived = [](const QJsonObject &) { };

    RawHttpClient first;
    QVERIFY(first.connectTo(server.port));
    first.write(StreamableHttpServer::post(R"({"id":7,"method":"a"})", session));
    // Request 7 must be pending before the second client asks, or the wrong one of the two could
    // be refused.
    QTRY_COMPARE(server.messages.size(), 1);

    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"id":7,"method":"b"})", session)),
             Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Invalid request id"));
    // The refused request was not delivered, and the first one stays pending for the response
    // below.
    QCOMPARE(server.messages.size(), 1);

    server.plugin.send(response(7));
    QVERIFY(first.waitForClosed());
    QCOMPARE(first.received(), Wire::json("HTTP/1.1 200 OK", R"({"id":7,"jsonrpc":"2.0","result":{}})"));
    // Answered, the id is free again.
    server.onReceived = [&server](const QJsonObject &) { server.plugin.send(response(7)); };
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"id":7,"method":"c"})", session)),
             Wire::json("HTTP/1.1 200 OK", R"({"id":7,"jsonrpc":"2.0","result":{}})"));
}

void tst_StreamableHttpServerSessions::responseAfterClientLeft()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();
    server.onReceived = [](const QJsonObject &) { };
    QSignalSpy errors(&server.plugin, &McpServerStreamHttpPluginInterface::error);

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(StreamableHttpServer::post(R"([{"id":8,"method":"a"},{"id":9,"method":"b"}])", session));
    QTRY_COMPARE(server.messages.size(), 2);
    // The client is still connected, but the reply waits for id 9, so this response is held. It is
    // accepted without a warning.
    server.plugin.send(response(8));
    client.abort();
    // The server has to notice the disconnect first. Until then it could still take response 9 for
    // a live connection and would have no reason to warn.
    QTRY_COMPARE(server.socketCount(), qsizetype(0));

    // The backslashes make the parentheses literal. The warning must name 9, the id that was still
    // open when the client left.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(lostResponse + QStringLiteral(" QJsonValue\\(double, 9\\)$")));
    server.plugin.send(response(9));

    // A second response to the same id is dropped the same way.
    server.onReceived = [&server](const QJsonObject &) { server.plugin.send(response(10)); };
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"({"id":10,"method":"c"})", session)),
             Wire::json("HTTP/1.1 200 OK", R"({"id":10,"jsonrpc":"2.0","result":{}})"));
    // Id 10 was answered within the exchange and is no longer pending, so the repeat finds no
    // request to go to.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(lostResponse));
    server.plugin.send(response(10));
    // A lost response is only logged; the host gets no error signal for it.
    QCOMPARE(errors.count(), 0);
}

// A session can end by being replaced or by an explicit DELETE. Both ways must remember which
// answers the host still owes.
void tst_StreamableHttpServerSessions::lateAnswerOfEndedSession_data()
{
    QTest::addColumn<bool>("endedByDelete");
    QTest::addRow("new initialize") << false;
    QTest::addRow("DELETE, then initialize") << true;
}

void tst_StreamableHttpServerSessions::lateAnswerOfEndedSession()
{
    // Client A's request waits for the host when client B takes over the
    // server; B uses the same id. The host's late answer to A must not
    // become B's answer.
    QFETCH(bool, endedByDelete);

    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray sessionA = server.openSession();
    QVERIFY(!sessionA.isEmpty());
    // Set only after openSession(), whose initialize needs an answer.
    server.onReceived = [](const QJsonObject &) { };

    RawHttpClient clientA;
    QVERIFY(clientA.connectTo(server.port));
    clientA.write(StreamableHttpServer::post(R"({"id":5,"method":"tools/call"})", sessionA));
    // The initialize of session A and its tools/call. From here on the host owes an answer for id
    // 5.
    QTRY_COMPARE(server.messages.size(), 2);

    if (endedByDelete)
        QCOMPARE(server.exchange(StreamableHttpServer::deleteRequest(sessionA)), Wire::answer("HTTP/1.1 200 OK"));
    server.onReceived = nullptr;
    const QByteArray sessionB = server.openSession();
    QVERIFY(!sessionB.isEmpty());
    QVERIFY(clientA.waitForClosed());
    QCOMPARE(clientA.received(), QByteArray());
    server.onReceived = [](const QJsonObject &) { };

    // While the host still owes A its answer, the id stays taken.
    const QByteArray requestOfB = StreamableHttpServer::post(R"({"id":5,"method":"tools/list"})", sessionB);
    QCOMPARE(server.exchange(requestOfB), Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Invalid request id"));
    // Taken after the refusal, so that the wait further down counts only B's second attempt.
    const qsizetype delivered = server.messages.size();

    // This settles A's request and frees the id. It is dropped without a warning, which init()
    // would otherwise turn into a failure.
    server.plugin.send(response(5, QJsonObject{{QStringLiteral("for"), QStringLiteral("A")}}));

    // Answered, the id is B's to use, and B gets its own answer.
    RawHttpClient clientB;
    QVERIFY(clientB.connectTo(server.port));
    // The same bytes that were refused a moment ago are accepted now.
    clientB.write(requestOfB);
    QTRY_COMPARE(server.messages.size(), delivered + 1);
    QVERIFY(clientB.isConnected());
    // If A's late answer had been kept under id 5, B would already have been answered with it.
    QVERIFY(clientB.received().isEmpty());
    server.plugin.send(response(5, QJsonObject{{QStringLiteral("for"), QStringLiteral("B")}}));
    QVERIFY(clientB.waitForClosed());
    QCOMPARE(clientB.received(), Wire::json("HTTP/1.1 200 OK", R"({"id":5,"jsonrpc":"2.0","result":{"for":"B"}})"));
}

void tst_StreamableHttpServerSessions::hostAnswersInsideReceived()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    // The host responds to id 1 before request 2 has been delivered. The server must already know
    // that the body holds two requests, or it would send a reply with one element and close.
    server.onReceived = [&server](const QJsonObject &message) {
        // The notification n carries no id and gets no response. Echoing the method shows that
        // each result ends up with its own request.
        if (message.contains(QLatin1String("id")))
            server.plugin.send(response(message.value(QLatin1String("id")), QJsonObject{{QStringLiteral("echo"), message.value(QLatin1String("method"))}}));
    };
    QCOMPARE(server.exchange(StreamableHttpServer::post(R"([{"method":"n"},{"id":1,"method":"a"},{"id":2,"method":"b"}])", session)),
             Wire::json("HTTP/1.1 200 OK",
                        R"([{"id":1,"jsonrpc":"2.0","result":{"echo":"a"}},{"id":2,"jsonrpc":"2.0","result":{"echo":"b"}}])"));
}

void tst_StreamableHttpServerSessions::hostStopsInsideReceived()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.messages.clear();
    // The host stops the server while a batch of three is being delivered, so the server has to
    // notice this once the callback returns.
    server.onReceived = [&server](const QJsonObject &) { server.plugin.stop(); };
    QSignalSpy finished(&server.plugin, &McpServerStreamHttpPluginInterface::finished);

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write(StreamableHttpServer::post(R"([{"id":1,"method":"a"},{"method":"b"},{"id":2,"method":"c"}])", session));
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), QByteArray());
    // Delivery ends after the first message; b and c are dropped with the connection, which closes
    // without a reply.
    QCOMPARE(server.messages.size(), 1);
    QCOMPARE(finished.count(), 1);
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_StreamableHttpServerSessions)
#include "tst_streamablehttpserver_sessions.moc"
