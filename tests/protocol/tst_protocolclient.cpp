/*
 * Drives McpProtocolClient through its public calls while a FakePeer takes the place of transport
 * and server. A test makes a request, takes it from peer->sent, and feeds an answer with the same
 * id back through answer(), deliverTo() or peer->deliver(); the client handles it before that call
 * returns. connectClient() and connectStateless() go through the two kinds of handshake and then
 * clear the sent list, so later counts start at zero. The event loop has to run where a reply ends
 * by its time-out or where the client puts the end off until the caller could connect to it.
 */
#include "fakepeer.h"

#include "mcpprotocolclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

// McpProtocolClient on an in-process peer playing the server: what it
// sends, and how each reply ends.
class TestProtocolClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void connectToServer_data();
    void connectToServer();
    void startFails();
    void replyEnds_data();
    void replyEnds();
    void progress_data();
    void progress();
    void signalOrder();
    void extendTimeouts();
    void settingsRefused_data();
    void settingsRefused();
    void serverRequests_data();
    void serverRequests();
    void notifications();
    void tooManyPending();
    void revisionChoice_data();
    void revisionChoice();
    void statelessRequests();
    void unsupportedVersionResend_data();
    void unsupportedVersionResend();

private:
    void connectClient();
    void connectStateless(const QString &requested, const char *supportedVersions);
    void deliverTo(const QJsonObject &request, const QByteArray &answer);
    void answer(const QJsonValue &id, const char *result);

    // Made anew by init(). A test that deletes it must set it to null, because cleanup() deletes
    // it again.
    McpProtocolClient *client = nullptr;
    FakePeer *peer = nullptr;
};

namespace {

// Text that does not parse gives an empty object, not a failure, so a typing error in a test's
// JSON shows up only in a later check.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal text. Expected strings must list
// their keys alphabetically at each level: "capabilities", "clientInfo", "protocolVersion".
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}

// Qt Test calls this before each data row, so settings, request ids and the sent list do not carry
// over. The peer is attached but not started: the first connectToServer() has to start it.
void TestProtocolClient::init()
{
    client = new McpProtocolClient(QStringLiteral("test-client"), QStringLiteral("0.9"));
    peer = new FakePeer;
    client->attach(peer);
}

// Runs after a failed check too. The client goes first, while the peer it is attached to still
// exists; a client already deleted and set to null is fine here, since deleting null does nothing.
void TestProtocolClient::cleanup()
{
    delete client;
    delete peer;
}

// Sends a successful answer. The id is passed on as the QJsonValue it is, because a number and a
// string with the same digits are different ids.
void TestProtocolClient::answer(const QJsonValue &id, const char *result)
{
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                   {QStringLiteral("result"), parse(result)}});
}

// The handshake of the older revisions. It uses up request id 1, so the next request has id 2,
// which signalOrder() and the number row of progress() count on.
void TestProtocolClient::connectClient()
{
    client->connectToServer();
    const QJsonObject initialize = peer->takeFirst();
    answer(initialize.value(QLatin1String("id")), R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}})");
    // Drops the notifications/initialized that the client sent on the answer.
    peer->sent.clear();
    // A failed check here returns from this helper only; the calling test goes on with the failure
    // recorded.
    QVERIFY(client->isConnected());
}

void TestProtocolClient::connectToServer_data()
{
    QTest::addColumn<QString>("requested"); // empty: the default
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("errorCode");

    // The same answer serves three rows. 2030-01-01 is not among the supported versions, so it
    // passes only when the host asked for exactly that one; offering the default or 2029-01-01
    // ends the connect reply with -32602, a code the client sets itself.
    const QByteArray answer2030 = R"({"result":{"protocolVersion":"2030-01-01","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"instructions":"hi"}})";
    // The server may answer with another version than the one offered, older or newer, as long as
    // the client supports it.
    QTest::newRow("accepted") << QString() << QByteArray(R"({"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"instructions":"hi"}})") << 0;
    QTest::newRow("older version offered, newer answered") << QStringLiteral("2024-11-05") << QByteArray(R"({"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"instructions":"hi"}})") << 0;
    QTest::newRow("version not ours") << QString() << answer2030 << -32602;
    QTest::newRow("version not ours, but the one offered") << QStringLiteral("2030-01-01") << answer2030 << 0;
    QTest::newRow("version not ours, another offered") << QStringLiteral("2029-01-01") << answer2030 << -32602;
    // Here the code comes from the server and must reach the reply unchanged.
    QTest::newRow("server error") << QString() << QByteArray(R"({"error":{"code":-32603,"message":"broken"}})") << -32603;
}

void TestProtocolClient::connectToServer()
{
    QFETCH(QString, requested);
    QFETCH(QByteArray, answer);
    QFETCH(int, errorCode);
    // The handler is what makes the client announce the sampling capability in the parameters
    // checked below. It is set before connecting because initialize carries the capabilities.
    client->setSamplingHandler([](const QJsonObject &) { return QJsonObject(); });
    client->setRequestedProtocolVersion(requested);
    // The supported versions are listed oldest first, so last() is the newest, and an empty
    // request stands for it.
    const QString offered = requested.isEmpty() ? McpProtocolClient::supportedProtocolVersions().last() : requested;
    QCOMPARE(client->requestedProtocolVersion(), offered);
    QSignalSpy connected(client, &McpProtocolClient::connected);
    McpProtocolReply *reply = client->connectToServer();
    // Attaching the spy after the call loses nothing: the peer answers only when the test delivers
    // a message.
    QSignalSpy finished(reply, &McpProtocolReply::finished);
    QCOMPARE(peer->starts, 1); // the transport was not running: started first
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject initialize = peer->takeFirst();
    QCOMPARE(initialize.value(QLatin1String("method")).toString(), QStringLiteral("initialize"));
    const QByteArray expectedParams =
        R"({"capabilities":{"sampling":{}},"clientInfo":{"name":"test-client","version":"0.9"},"protocolVersion":")" + offered.toLatin1() + "\"}";
    QCOMPARE(compact(initialize.value(QLatin1String("params")).toObject()), expectedParams);

    // A row holds only the result or the error. The id is copied from the request, as the client
    // matches an answer by it.
    QJsonObject message = QJsonDocument::fromJson(answer).object();
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    message.insert(QStringLiteral("id"), initialize.value(QLatin1String("id")));
    peer->deliver(message);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply->errorCode(), errorCode);
    QCOMPARE(connected.count(), errorCode == 0 ? 1 : 0);
    QCOMPARE(client->isConnected(), errorCode == 0);
    // On success exactly one more message goes out, notifications/initialized. After a refused
    // version or a server error the client must send nothing further.
    if (errorCode == 0) {
        QCOMPARE(peer->sent.size(), 1);
        QCOMPARE(compact(peer->sent.at(0)), QByteArray("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"));
        QCOMPARE(client->protocolVersion(), message.value(QLatin1String("result")).toObject().value(QLatin1String("protocolVersion")).toString());
        QCOMPARE(client->instructions(), QStringLiteral("hi"));
        QCOMPARE(client->serverInfo().value(QLatin1String("name")).toString(), QStringLiteral("s"));
        QVERIFY(client->serverCapabilities().contains(QLatin1String("tools")));
    } else {
        QCOMPARE(peer->sent.size(), 0);
    }
    // Connecting again on a running transport does not start it twice.
    client->connectToServer();
    QCOMPARE(peer->starts, 1);
    // The second call sends a fresh initialize whether the first one succeeded or failed.
    QCOMPARE(peer->sent.last().value(QLatin1String("method")).toString(), QStringLiteral("initialize"));
}

// The peer emits error() from inside connection(), so the client learns of the failure while
// connectToServer() is still running. The reply must then end from the event loop with the
// transport's own text, and initialize must not have been sent, since the transport did not start.
void TestProtocolClient::startFails()
{
    // The transport reports a failed start without finishing.
    peer->failStart = true;
    McpProtocolReply *reply = client->connectToServer();
    QSignalSpy finished(reply, &McpProtocolReply::finished);
    QCOMPARE(reply->isFinished(), false); // not before the caller could connect
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply->errorCode(), int(McpProtocolReply::ConnectionClosed));
    QCOMPARE(reply->errorMessage(), QStringLiteral("cannot start"));
    QCOMPARE(peer->sent.size(), 0);
    QVERIFY(!client->isConnected());
}

// The column "how" picks the branch in replyEnds(). The cancelSent column holds the rule: the
// server is told with notifications/cancelled when the client's side gives up on a request
// (time-out, abort, deleted reply), but not when an answer came or the connection is gone.
void TestProtocolClient::replyEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("cancelSent");

    QTest::newRow("result") << "result" << 0 << false;
    QTest::newRow("server error") << "error" << -32602 << false;
    // Goes the same way as a server error; only the code differs. The client treats an error
    // message from the transport like one from the server.
    QTest::newRow("transport's synthetic error") << "synthetic" << -32000 << false;
    QTest::newRow("time-out") << "timeout" << int(McpProtocolReply::TimedOut) << true;
    QTest::newRow("abort") << "abort" << int(McpProtocolReply::Aborted) << true;
    QTest::newRow("transport ends") << "finished" << int(McpProtocolReply::ConnectionClosed) << false;
    QTest::newRow("client destroyed") << "destroyed" << int(McpProtocolReply::ConnectionClosed) << false;
    // The code is not checked in this row, because the reply no longer exists to be asked.
    QTest::newRow("reply deleted") << "deleted" << 0 << true;
}

// Two requests are pending: the one being ended and a ping. The ping shows how far each ending
// reaches: it must end along with the first when the transport or the client goes, and must stay
// open in the other cases.
void TestProtocolClient::replyEnds()
{
    QFETCH(QString, how);
    QFETCH(int, errorCode);
    QFETCH(bool, cancelSent);
    connectClient();
    QSignalSpy disconnected(client, &McpProtocolClient::disconnected);
    McpProtocolReply *reply = client->readResource(QStringLiteral("mem://a"));
    McpProtocolReply *other = client->ping();
    QSignalSpy finished(reply, &McpProtocolReply::finished);
    QSignalSpy otherFinished(other, &McpProtocolReply::finished);
    QCOMPARE(peer->sent.size(), 2);
    const QJsonObject sent = peer->takeFirst();
    QCOMPARE(compact(sent.value(QLatin1String("params")).toObject()), QByteArray("{\"uri\":\"mem://a\"}"));
    const QJsonValue id = sent.value(QLatin1String("id"));
    QCOMPARE(reply->id(), id);
    // Both requests are dropped, so what is in the list afterwards was caused by the ending
    // itself.
    peer->sent.clear();

    // Starts at 1 so that a slot that did not run cannot pass for code 0. The slot reads the code
    // during the signal, which requires the client to store it before emitting finished().
    int codeSeenInSlot = 1;
    connect(reply, &McpProtocolReply::finished, this, [&] { codeSeenInSlot = reply->errorCode(); });
    if (how == QLatin1String("result")) {
        answer(id, R"({"contents":[]})");
    } else if (how == QLatin1String("error") || how == QLatin1String("synthetic")) {
        peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                       {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), errorCode}, {QStringLiteral("message"), QStringLiteral("no")}}}});
    } else if (how == QLatin1String("timeout")) {
        // The time-out is set after the request went out and still applies. 20 ms keeps the test
        // quick; the 10 seconds are only the limit for a slow machine.
        reply->setTimeout(20);
        QVERIFY(finished.wait(10000));
    } else if (how == QLatin1String("abort")) {
        reply->abort();
    } else if (how == QLatin1String("finished")) {
        // The peer emits finished() from stop(), so both replies and the disconnected signal are
        // already there when the call returns.
        peer->stop();
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(otherFinished.count(), 1);
    } else if (how == QLatin1String("deleted")) {
        // Deleting a pending reply is a silent cancel: no finished signal, but the server is told.
        // The branch returns early because the checks at the end would use the deleted reply.
        delete reply;
        QCOMPARE(finished.count(), 0);
        QCOMPARE(peer->sent.size(), 1);
        QCOMPARE(peer->sent.at(0).value(QLatin1String("method")).toString(), QStringLiteral("notifications/cancelled"));
        answer(id, "{}"); // a late answer finds nothing
        QCOMPARE(otherFinished.count(), 0);
        return;
    } else {
        // The client ends its pending replies while it is being destroyed. The reply is not
        // touched afterwards; its code is known from the slot that ran during the signal.
        delete client;
        client = nullptr;
        QCOMPARE(otherFinished.count(), 1);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(codeSeenInSlot, errorCode);
        return;
    }
    // The checks from here on are shared by the endings that leave both the client and the reply
    // alive.
    QCOMPARE(finished.count(), 1);
    QVERIFY(reply->isFinished());
    QCOMPARE(codeSeenInSlot, errorCode);
    QCOMPARE(reply->hasError(), errorCode != 0);
    if (errorCode == 0)
        QCOMPARE(compact(reply->result()), QByteArray("{\"contents\":[]}"));
    else
        QVERIFY(!reply->errorMessage().isEmpty());
    if (cancelSent) {
        QCOMPARE(peer->sent.size(), 1);
        QCOMPARE(peer->sent.at(0).value(QLatin1String("method")).toString(), QStringLiteral("notifications/cancelled"));
        // The cancellation must name the request it ends, with the id in its original type.
        QCOMPARE(peer->sent.at(0).value(QLatin1String("params")).toObject().value(QLatin1String("requestId")), id);
    } else {
        QCOMPARE(peer->sent.size(), 0);
    }
    // Whatever comes later changes nothing.
    answer(id, R"({"late":true})");
    // Neither a second answer nor an abort may emit finished again or replace the code of a reply
    // that has ended.
    reply->abort();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply->errorCode(), errorCode);
    if (how != QLatin1String("finished"))
        QCOMPARE(otherFinished.count(), 0);
}

void TestProtocolClient::progress_data()
{
    QTest::addColumn<QJsonValue>("hostToken"); // undefined: callTool() picks one
    QTest::newRow("callTool: the id is the token") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("the host's string token") << QJsonValue(QStringLiteral("mine-1"));
    // The call itself has id 2 here, so this row fails if progress is looked up by request id
    // instead of by token.
    QTest::newRow("the host's number token") << QJsonValue(1); // the id of initialize, which has ended
}

void TestProtocolClient::progress()
{
    QFETCH(QJsonValue, hostToken);
    connectClient();
    // callTool() adds the progress token itself; sendRequest() takes the parameters as the host
    // wrote them, so the host's own token must go out and be used for matching.
    McpProtocolReply *reply = hostToken.isUndefined()
        ? client->callTool(QStringLiteral("slow"), parse(R"({"n":1})"))
        : client->sendRequest(QStringLiteral("tools/call"), {{QStringLiteral("name"), QStringLiteral("slow")},
                                                           {QStringLiteral("_meta"), QJsonObject{{QStringLiteral("progressToken"), hostToken}}}});
    QSignalSpy progress(reply, &McpProtocolReply::progress);
    const QJsonObject sent = peer->takeFirst();
    const QJsonObject params = sent.value(QLatin1String("params")).toObject();
    QCOMPARE(params.value(QLatin1String("name")).toString(), QStringLiteral("slow"));
    const QJsonValue token = params.value(QLatin1String("_meta")).toObject().value(QLatin1String("progressToken"));
    QCOMPARE(token, hostToken.isUndefined() ? sent.value(QLatin1String("id")) : hostToken);
    // Left out for callTool(), where the client chooses the token and the ping would add nothing
    // to the check.
    if (!hostToken.isUndefined()) {
        // Another request's id is not this reply's token.
        const QJsonValue otherId = client->ping()->id();
        QJsonObject p{{QStringLiteral("progressToken"), otherId}, {QStringLiteral("progress"), 9}};
        peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/progress")},
                       {QStringLiteral("params"), p}});
        QCOMPARE(progress.count(), 0);
    }

    // Leaves "total" out only for an undefined value; a null one is written into the message.
    const auto notify = [this](const QJsonValue &t, double value, const QJsonValue &total) {
        QJsonObject p{{QStringLiteral("progressToken"), t}, {QStringLiteral("progress"), value}};
        if (!total.isUndefined())
            p.insert(QStringLiteral("total"), total);
        peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/progress")},
                       {QStringLiteral("params"), p}});
    };
    notify(token, 1, 4);
    notify(QStringLiteral("other"), 2, 4);
    // QJsonValue() is null, not undefined, so this message carries "total":null. The signal then
    // gives -1 as the total.
    notify(token, 3, QJsonValue());
    // Three notifications were delivered and two count, since the one for "other" belongs to no
    // request of this client.
    QCOMPARE(progress.count(), 2);
    QCOMPARE(progress.at(0).at(0).toDouble(), 1.0);
    QCOMPARE(progress.at(0).at(1).toDouble(), 4.0);
    QCOMPARE(progress.at(1).at(1).toDouble(), -1.0);
    answer(sent.value(QLatin1String("id")), R"({"content":[]})");
    // Once the reply has finished, its token is no longer in use, so late progress is dropped.
    notify(token, 4, 4);
    QCOMPARE(progress.count(), 2);
}

// Fixes the order a host can rely on. A message shows up on the wire tap before the signals it
// causes, and a notification's own signal comes before the general notificationReceived. When
// connecting, notifications/initialized goes out before the connect reply finishes, and connected
// comes last. When the transport ends, pending replies finish before disconnected.
void TestProtocolClient::signalOrder()
{
    // Every signal, in the order it came, with the wire tap among them.
    QStringList events;
    // Names a message for the event list: requests and notifications by their method, answers by
    // their id. Going through QVariant turns the number 1 and the string "s1" alike into text.
    const auto method = [](const QJsonObject &m) {
        return m.contains(QLatin1String("method")) ? m.value(QLatin1String("method")).toString()
                                                   : QStringLiteral("answer %1").arg(m.value(QLatin1String("id")).toVariant().toString());
    };
    connect(client, &McpProtocolClient::messageSent, this, [&](const QJsonObject &m) { events << QStringLiteral("sent ") + method(m); });
    connect(client, &McpProtocolClient::messageReceived, this, [&](const QJsonObject &m) { events << QStringLiteral("received ") + method(m); });
    connect(client, &McpProtocolClient::connected, this, [&] { events << QStringLiteral("connected"); });
    connect(client, &McpProtocolClient::disconnected, this, [&] { events << QStringLiteral("disconnected"); });
    connect(client, &McpProtocolClient::logMessage, this, [&] { events << QStringLiteral("logMessage"); });
    connect(client, &McpProtocolClient::notificationReceived, this, [&](const QString &m) { events << QStringLiteral("notification ") + m; });
    // Records the complete answer, so the list also shows that the signal carries what was sent,
    // with id and jsonrpc.
    connect(client, &McpProtocolClient::serverRequestAnswered, this, [&](const QJsonObject &request, const QJsonObject &answer) {
        events << QStringLiteral("answered %1 %2 with %3").arg(request.value(QLatin1String("method")).toString(),
                                                               request.value(QLatin1String("id")).toString(), QString::fromUtf8(compact(answer)));
    });
    McpProtocolReply *init = client->connectToServer();
    connect(init, &McpProtocolReply::finished, this, [&] { events << QStringLiteral("initialize finished"); });
    answer(peer->takeFirst().value(QLatin1String("id")), R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}})");

    McpProtocolReply *call = client->callTool(QStringLiteral("t"));
    connect(call, &McpProtocolReply::progress, this, [&] { events << QStringLiteral("progress"); });
    connect(call, &McpProtocolReply::finished, this, [&] { events << QStringLiteral("call finished"); });
    McpProtocolReply *waiting = client->ping();
    connect(waiting, &McpProtocolReply::finished, this, [&] { events << QStringLiteral("ping finished"); });
    // Token 2 is the id of the tools/call request: initialize took 1, and the ping after it has 3.
    peer->deliver(parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":2,"progress":1}})"));
    peer->deliver(parse(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})"));
    // No roots were set, so the client answers this one with -32601. The id is a string, which
    // keeps it apart from the client's own numbers in the event list.
    peer->deliver(parse(R"({"jsonrpc":"2.0","id":"s1","method":"roots/list"})"));
    answer(call->id(), R"({"content":[]})");
    // The ping is still unanswered at this point, so the transport's end has to finish it.
    peer->stop();

    const QStringList expected{
        QStringLiteral("sent initialize"),
        QStringLiteral("received answer 1"),
        QStringLiteral("sent notifications/initialized"),
        QStringLiteral("initialize finished"),
        QStringLiteral("connected"),
        QStringLiteral("sent tools/call"),
        QStringLiteral("sent ping"),
        QStringLiteral("received notifications/progress"),
        QStringLiteral("progress"),
        QStringLiteral("notification notifications/progress"),
        QStringLiteral("received notifications/message"),
        QStringLiteral("logMessage"),
        QStringLiteral("notification notifications/message"),
        QStringLiteral("received roots/list"),
        QStringLiteral("sent answer s1"),
        QStringLiteral(R"(answered roots/list s1 with {"error":{"code":-32601,"message":"Method not found: roots/list"},"id":"s1","jsonrpc":"2.0"})"),
        QStringLiteral("received answer 2"),
        QStringLiteral("call finished"),
        QStringLiteral("ping finished"),
        QStringLiteral("disconnected"),
    };
    QCOMPARE(events, expected);
    QCOMPARE(waiting->errorCode(), int(McpProtocolReply::ConnectionClosed));
}

// Checks which replies extendTimeouts() reaches. One has a short time-out, one has none, and a
// third, made after the call, works as a clock: when it ends, more time has passed than the first
// reply had before the extension.
void TestProtocolClient::extendTimeouts()
{
    connectClient();
    // Applies to replies made from now on; each takes it as its starting value and can then be
    // given its own.
    client->setRequestTimeout(700);
    McpProtocolReply *extended = client->ping();
    QCOMPARE(extended->timeout(), 700);
    // Cannot run out before the extension below, because the event loop does not run in between.
    extended->setTimeout(20);
    QCOMPARE(extended->timeout(), 20);
    McpProtocolReply *untimed = client->ping();
    // 0 means no time-out; the reply must still be open at the end of the test.
    untimed->setTimeout(0);
    client->extendTimeouts(600000);
    // Set after the extension: it keeps its own short time-out, and ends
    // long before the extended one could.
    McpProtocolReply *marker = client->ping();
    // 50 ms is more than the 20 ms of the first reply, so that one would have ended by now if the
    // extension had not reached it.
    marker->setTimeout(50);
    QSignalSpy markerFinished(marker, &McpProtocolReply::finished);
    QVERIFY(markerFinished.wait(10000));
    QCOMPARE(marker->errorCode(), int(McpProtocolReply::TimedOut));
    QVERIFY(!extended->isFinished());
    QVERIFY(!untimed->isFinished());
    // Extended, not turned off: it still ends by its time-out.
    extended->setTimeout(20);
    QSignalSpy extendedFinished(extended, &McpProtocolReply::finished);
    QVERIFY(extendedFinished.wait(10000));
    QCOMPARE(extended->errorCode(), int(McpProtocolReply::TimedOut));
    QVERIFY(!untimed->isFinished());
}

// The rows sit on both sides of each lower limit. 0 is a valid time-out and means none, while a
// limit of pending requests has to be at least 1.
void TestProtocolClient::settingsRefused_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("refused");
    QTest::newRow("time-out 0: none") << QStringLiteral("requestTimeout") << 0 << false;
    QTest::newRow("time-out negative") << QStringLiteral("requestTimeout") << -1 << true;
    QTest::newRow("pending 1") << QStringLiteral("maximumPendingRequests") << 1 << false;
    QTest::newRow("pending 0") << QStringLiteral("maximumPendingRequests") << 0 << true;
}

void TestProtocolClient::settingsRefused()
{
    QFETCH(QString, setting);
    QFETCH(int, value);
    QFETCH(bool, refused);
    const bool timeout = setting == QLatin1String("requestTimeout");
    const int before = timeout ? client->requestTimeout() : client->maximumPendingRequests();
    // Must be registered before the setter runs. Qt Test fails the row if the expected warning
    // does not come, so this also checks its text, for example "requestTimeout -1".
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Setting ignored, out of range: %1 %2").arg(setting).arg(value)));
    if (timeout)
        client->setRequestTimeout(value);
    else
        client->setMaximumPendingRequests(value);
    // A refused value leaves the former one in place; it is not moved to the nearest allowed
    // value.
    QCOMPARE(timeout ? client->requestTimeout() : client->maximumPendingRequests(), refused ? before : value);
}

void TestProtocolClient::serverRequests_data()
{
    QTest::addColumn<bool>("withHandlers");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected"); // the answer without jsonrpc and id

    // Three properties cover the three cases of filling in defaults. "name" has a default and is
    // missing from the handler's answer, so "Ann" is added; "age" has the default 30 but the
    // handler's 41 stays; "city" has no default and passes through as it is.
    const QByteArray elicit = R"({"method":"elicitation/create","params":{"message":"?","requestedSchema":{"type":"object","properties":{)"
                              R"("name":{"type":"string","default":"Ann"},"age":{"type":"integer","default":30},"city":{"type":"string"}}}}})";
    // Ping needs no handler: the client answers it by itself with an empty result.
    QTest::newRow("ping") << false << QByteArray(R"({"method":"ping"})") << QByteArray(R"({"result":{}})");
    // The handler returns maxTokens as its text, so the "1" in the answer shows that the request's
    // parameters reached it.
    QTest::newRow("sampling") << true << QByteArray(R"({"method":"sampling/createMessage","params":{"maxTokens":1}})")
                              << QByteArray(R"({"result":{"content":{"text":"1","type":"text"},"model":"m","role":"assistant"}})");
    QTest::newRow("elicitation: defaults fill in") << true << elicit
                                                   << QByteArray(R"({"result":{"action":"accept","content":{"age":41,"city":"Oslo","name":"Ann"}}})");
    QTest::newRow("roots") << true << QByteArray(R"({"method":"roots/list"})") << QByteArray(R"({"result":{"roots":[{"uri":"file:///w"}]}})");
    QTest::newRow("unknown method") << true << QByteArray(R"({"method":"tasks/get"})") << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: tasks/get"}})");
    // Without a handler the client answers as it does for a method it does not know, with -32601,
    // JSON-RPC's code for method not found. The three rows from here on check this for sampling,
    // elicitation and roots.
    QTest::newRow("no sampling handler") << false << QByteArray(R"({"method":"sampling/createMessage","params":{}})")
                                         << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: sampling/createMessage"}})");
    QTest::newRow("no elicitation handler") << false << elicit
                                            << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: elicitation/create"}})");
    QTest::newRow("no roots") << false << QByteArray(R"({"method":"roots/list"})")
                              << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: roots/list"}})");
}

void TestProtocolClient::serverRequests()
{
    QFETCH(bool, withHandlers);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    // Set before connecting, so that the client can announce the matching capabilities when it
    // connects.
    if (withHandlers) {
        client->setSamplingHandler([](const QJsonObject &params) {
            return QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("model"), QStringLiteral("m")},
                               {QStringLiteral("content"), QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                      {QStringLiteral("text"), QString::number(params.value(QLatin1String("maxTokens")).toInt())}}}};
        });
        // The user changed the age and left the name alone.
        client->setElicitationHandler([](const QJsonObject &) { return parse(R"({"action":"accept","content":{"age":41,"city":"Oslo"}})"); });
        client->setRoots(QJsonArray{QJsonObject{{QStringLiteral("uri"), QStringLiteral("file:///w")}}});
    }
    connectClient();
    QJsonObject message = QJsonDocument::fromJson(request).object();
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    // A string id, unlike the numbers the client uses for its own requests. It has to come back
    // unchanged, type included.
    message.insert(QStringLiteral("id"), QStringLiteral("srv-7"));
    peer->deliver(message);
    // Exactly one answer, and it is sent before deliver() returns.
    QCOMPARE(peer->sent.size(), 1);
    QJsonObject answer = peer->takeFirst();
    // take() removes the members that are the same in each row, which leaves only the result or
    // error for the comparison below.
    QCOMPARE(answer.take(QLatin1String("id")), QJsonValue(QStringLiteral("srv-7")));
    QCOMPARE(answer.take(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
    QCOMPARE(compact(answer), expected);
}

void TestProtocolClient::notifications()
{
    // Must put nothing on the wire: connectClient() takes the first message sent for initialize.
    client->setRoots(QJsonArray());
    connectClient();
    QSignalSpy log(client, &McpProtocolClient::logMessage);
    QSignalSpy tools(client, &McpProtocolClient::toolsListChanged);
    QSignalSpy resources(client, &McpProtocolClient::resourcesListChanged);
    QSignalSpy prompts(client, &McpProtocolClient::promptsListChanged);
    QSignalSpy updated(client, &McpProtocolClient::resourceUpdated);
    // Counts the notifications that have a signal of their own too, so all six arrive here; the
    // unknown one has no other signal to arrive through.
    QSignalSpy all(client, &McpProtocolClient::notificationReceived);
    for (const char *json : {R"({"method":"notifications/message","params":{"level":"error","logger":"db","data":{"n":1}}})",
                             R"({"method":"notifications/tools/list_changed"})", R"({"method":"notifications/resources/list_changed"})",
                             R"({"method":"notifications/prompts/list_changed"})",
                             R"({"method":"notifications/resources/updated","params":{"uri":"mem://a"}})", R"({"method":"notifications/other"})"})
        peer->deliver(parse(json));
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("error"));
    QCOMPARE(log.at(0).at(1).toString(), QStringLiteral("db"));
    // The data member may be any JSON value, so the signal passes it on as one and not as text.
    QCOMPARE(compact(log.at(0).at(2).toJsonValue().toObject()), QByteArray("{\"n\":1}"));
    QCOMPARE(tools.count(), 1);
    QCOMPARE(resources.count(), 1);
    QCOMPARE(prompts.count(), 1);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.at(0).at(0).toString(), QStringLiteral("mem://a"));
    QCOMPARE(all.count(), 6);
    QCOMPARE(all.at(5).at(0).toString(), QStringLiteral("notifications/other"));
    // Notifications have no id and must not be answered.
    QCOMPARE(peer->sent.size(), 0);

    // Roots changed once connected: the server is told.
    client->setRoots(QJsonArray{QJsonObject{{QStringLiteral("uri"), QStringLiteral("file:///x")}}});
    QCOMPARE(compact(peer->takeFirst()), QByteArray("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/roots/list_changed\"}"));
}

// With a limit of 2 the first two pings go out and the third does not. The refused one still gets
// a reply object, which ends with ConnectionClosed, so the caller handles it like any other
// failure.
void TestProtocolClient::tooManyPending()
{
    connectClient();
    client->setMaximumPendingRequests(2);
    McpProtocolReply *first = client->ping();
    client->ping();
    McpProtocolReply *third = client->ping();
    QSignalSpy thirdFinished(third, &McpProtocolReply::finished);
    QCOMPARE(peer->sent.size(), 2);
    QCOMPARE(thirdFinished.count(), 0); // from the event loop, after the caller connected
    QVERIFY(thirdFinished.wait(10000));
    QCOMPARE(third->errorCode(), int(McpProtocolReply::ConnectionClosed));
    // Answering the first ping frees a place, so the next one goes out at once: three messages in
    // all, the refused ping not among them.
    answer(first->id(), "{}");
    QVERIFY(!first->hasError());
    client->ping();
    QCOMPARE(peer->sent.size(), 3);
}

// Unlike answer(), takes the message body as text, so it can hold an error as well as a result.
// The id comes from the given request.
void TestProtocolClient::deliverTo(const QJsonObject &request, const QByteArray &answer)
{
    QJsonObject message = QJsonDocument::fromJson(answer).object();
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    message.insert(QStringLiteral("id"), request.value(QLatin1String("id")));
    peer->deliver(message);
}

// Connects with a single server/discover instead of initialize. The supportedVersions argument is
// JSON text put into the answer as it stands, such as ["2026-12-01"], and has to contain the
// requested version, or the default when that is empty, for the connection to succeed.
void TestProtocolClient::connectStateless(const QString &requested, const char *supportedVersions)
{
    client->setProtocolRevision(McpProtocolClient::StatelessRevision);
    client->setRequestedProtocolVersion(requested);
    client->connectToServer();
    // The answer names no server; statelessRequests() relies on that for its check of an empty
    // serverInfo().
    deliverTo(peer->takeFirst(), QByteArray(R"({"result":{"supportedVersions":)") + supportedVersions
                                     + R"(,"capabilities":{"tools":{}},"resultType":"complete"}})");
    peer->sent.clear();
    QVERIFY(client->isConnected());
    QVERIFY(client->isStateless());
}

namespace {

// Server names differ between the two answers, "modern" here and "older" in the next, so a test
// can tell from serverInfo() which answer the client kept. Here the name is inside _meta.
const QByteArray discoverModern = R"({"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{"listChanged":true}},"instructions":"hi","resultType":"complete","ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"modern","version":"2"}}}})";
const QByteArray initializeAnswer = R"({"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"older","version":"1"},"instructions":"hi"}})";

// Builds an error body for deliverTo(). The data argument is JSON text and goes in unquoted; when
// it is empty the member is left out, so rpcError(-32601) gives
// {"error":{"code":-32601,"message":"no"}}.
QByteArray rpcError(int code, const QByteArray &data = QByteArray())
{
    return "{\"error\":{\"code\":" + QByteArray::number(code) + ",\"message\":\"no\""
           + (data.isEmpty() ? QByteArray() : ",\"data\":" + data) + "}}";
}

}

// Each row is a script of answers with the requests the client must make in response. The rows
// named "stateless" must not send initialize, those named "older revisions" must not send
// server/discover, and the "automatic" ones start with discover and may fall back to initialize.
void TestProtocolClient::revisionChoice_data()
{
    QTest::addColumn<int>("revision");
    QTest::addColumn<QString>("requested"); // empty: the default
    // The answer to each request the client sends, in turn; "timeout": none.
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<QStringList>("sentMethods");
    QTest::addColumn<QString>("version"); // negotiated; empty when the connect reply fails
    QTest::addColumn<int>("errorCode");

    const int initialize = McpProtocolClient::InitializeRevisions;
    const int stateless = McpProtocolClient::StatelessRevision;
    const int automatic = McpProtocolClient::AutomaticRevision;
    const QString discover = QStringLiteral("server/discover");
    const QStringList fellBack{discover, QStringLiteral("initialize"), QStringLiteral("notifications/initialized")};
    // The three -32022 answers differ only in what they list, and the list decides: a version of
    // ours means asking again, older ones alone allow the fallback, later ones alone end the
    // attempt.
    const QByteArray listsOnlyOlder = rpcError(-32022, R"({"supported":["2025-11-25"],"requested":"2026-07-28"})");
    const QByteArray listsOnlyLater = rpcError(-32022, R"({"supported":["2027-01-01"],"requested":"2026-07-28"})");
    const QByteArray listsOurs = rpcError(-32022, R"({"supported":["2026-07-28"],"requested":"2026-12-01"})");
    const QByteArray discoverLater = R"({"result":{"supportedVersions":["2027-01-01"],"capabilities":{}}})";

    QTest::newRow("older revisions: initialize only") << initialize << QString() << QByteArrayList{initializeAnswer}
        << QStringList{QStringLiteral("initialize"), QStringLiteral("notifications/initialized")} << "2025-06-18" << 0;
    QTest::newRow("stateless: discovered") << stateless << QString() << QByteArrayList{discoverModern}
        << QStringList{discover} << "2026-07-28" << 0;
    QTest::newRow("stateless: none of ours listed") << stateless << QString() << QByteArrayList{discoverLater}
        << QStringList{discover} << QString() << -32022;
    // The first discover asks for 2026-12-01, the error lists 2026-07-28, and the second discover
    // asks for that and is answered.
    QTest::newRow("stateless: -32022 listing ours, asked again") << stateless << "2026-12-01" << QByteArrayList{listsOurs, discoverModern}
        << QStringList{discover, discover} << "2026-07-28" << 0;
    // Asking again happens once, so a server that keeps refusing cannot hold the client in a loop.
    QTest::newRow("stateless: -32022 twice ends it") << stateless << "2026-12-01" << QByteArrayList{listsOurs, listsOurs}
        << QStringList{discover, discover} << QString() << -32022;
    // The default is already 2026-07-28, so the second request asks for the same version. Being
    // listed is enough for another try, even though that version was just refused.
    QTest::newRow("stateless: -32022 listing the version asked, asked again") << stateless << QString()
        << QByteArrayList{rpcError(-32022, R"({"supported":["2026-07-28"],"requested":"2026-07-28"})"), discoverModern}
        << QStringList{discover, discover} << "2026-07-28" << 0;
    // The name is also found as a plain serverInfo member of the result, not only under _meta.
    QTest::newRow("stateless: server named beside, not in _meta") << stateless << QString()
        << QByteArrayList{R"({"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"instructions":"hi","serverInfo":{"name":"modern","version":"2"}}})"}
        << QStringList{discover} << "2026-07-28" << 0;
    QTest::newRow("stateless: server of the older revisions") << stateless << QString() << QByteArrayList{rpcError(-32601)}
        << QStringList{discover} << QString() << -32601;
    // An initialize result has no supportedVersions, so the client itself ends the reply with
    // -32602.
    QTest::newRow("stateless: not a discover result") << stateless << QString() << QByteArrayList{initializeAnswer}
        << QStringList{discover} << QString() << -32602;
    QTest::newRow("automatic: stateless server") << automatic << QString() << QByteArrayList{discoverModern}
        << QStringList{discover} << "2026-07-28" << 0;
    // From here to the time-out row the discover attempt fails in different ways, and each must
    // lead to the same three messages: discover, initialize, initialized.
    QTest::newRow("automatic: -32601 falls back") << automatic << QString() << QByteArrayList{rpcError(-32601), initializeAnswer}
        << fellBack << "2025-06-18" << 0;
    QTest::newRow("automatic: -32600 falls back") << automatic << QString() << QByteArrayList{rpcError(-32600), initializeAnswer}
        << fellBack << "2025-06-18" << 0;
    QTest::newRow("automatic: empty result falls back") << automatic << QString() << QByteArrayList{R"({"result":{}})", initializeAnswer}
        << fellBack << "2025-06-18" << 0;
    QTest::newRow("automatic: -32022 listing older versions falls back") << automatic << QString() << QByteArrayList{listsOnlyOlder, initializeAnswer}
        << fellBack << "2025-06-18" << 0;
    // The same later version leads to a fallback when it comes in a discover result, but to a
    // failure when it comes in a -32022 error two rows below.
    QTest::newRow("automatic: discover listing none of ours falls back") << automatic << QString() << QByteArrayList{discoverLater, initializeAnswer}
        << fellBack << "2025-06-18" << 0;
    QTest::newRow("automatic: no answer falls back") << automatic << QString() << QByteArrayList{"timeout", initializeAnswer}
        << fellBack << "2025-06-18" << 0;
    QTest::newRow("automatic: -32022 listing only later stateless versions fails") << automatic << QString() << QByteArrayList{listsOnlyLater}
        << QStringList{discover} << QString() << -32022;
    // The reply ends with the code of the last request, -32603, not with the -32601 that caused
    // the fallback.
    QTest::newRow("automatic: initialize after the fallback fails") << automatic << QString() << QByteArrayList{rpcError(-32601), rpcError(-32603)}
        << QStringList{discover, QStringLiteral("initialize")} << QString() << -32603;
}

// Plays the answers of a row in turn, each to the newest request on the wire. Requests are read
// but not removed, so the sent list is the complete record of the connection at the end. One reply
// object stands for the whole attempt: it changes its id and method with each request and finishes
// once.
void TestProtocolClient::revisionChoice()
{
    QFETCH(int, revision);
    QFETCH(QString, requested);
    QFETCH(QByteArrayList, answers);
    QFETCH(QStringList, sentMethods);
    QFETCH(QString, version);
    QFETCH(int, errorCode);
    client->setProtocolRevision(McpProtocolClient::ProtocolRevision(revision));
    QCOMPARE(int(client->protocolRevision()), revision);
    client->setRequestedProtocolVersion(requested);
    // Long enough that the request after a time-out is answered before its
    // own time-out, however late the loop below sees it go out.
    client->setRequestTimeout(answers.contains("timeout") ? 1000 : 50);
    QSignalSpy connected(client, &McpProtocolClient::connected);
    McpProtocolReply *reply = client->connectToServer();
    QSignalSpy finished(reply, &McpProtocolReply::finished);

    QList<QJsonObject> requests;
    for (const QByteArray &answer : std::as_const(answers)) {
        // Fails with the answer's text when the client has sent nothing that it could answer.
        QVERIFY2(!peer->sent.isEmpty(), answer.constData());
        const QJsonObject request = peer->sent.last();
        requests.append(request);
        // The connect reply always stands for the request on the wire.
        QCOMPARE(reply->id(), request.value(QLatin1String("id")));
        QCOMPARE(reply->method(), request.value(QLatin1String("method")).toString());
        if (answer == "timeout") {
            // Nothing is delivered here. The client's own time-out makes it send the next request,
            // and a last message that differs from this one shows that it did.
            QTRY_VERIFY_WITH_TIMEOUT(peer->sent.last() != request, 10000);
            continue;
        }
        // An earlier answer that made the client try again must not have finished the reply.
        QCOMPARE(finished.count(), 0);
        deliverTo(request, answer);
    }
    QCOMPARE(finished.count(), 1);
    QStringList methods;
    for (const QJsonObject &message : std::as_const(peer->sent))
        methods.append(message.value(QLatin1String("method")).toString());
    QCOMPARE(methods, sentMethods);

    // Each server/discover carries the envelope and nothing else; a fallback
    // initialize is the plain one, with a fresh id.
    QSet<QJsonValue> ids;
    for (const QJsonObject &request : std::as_const(requests)) {
        const QJsonObject params = request.value(QLatin1String("params")).toObject();
        ids.insert(request.value(QLatin1String("id")));
        if (request.value(QLatin1String("method")).toString() == QLatin1String("initialize")) {
            QCOMPARE(compact(params), QByteArray(R"({"capabilities":{},"clientInfo":{"name":"test-client","version":"0.9"},"protocolVersion":"2025-11-25"})"));
            continue;
        }
        const QString asked = params.value(QLatin1String("_meta")).toObject().value(QLatin1String("io.modelcontextprotocol/protocolVersion")).toString();
        // The version is put into the expected text from the request itself, so this comparison
        // covers the rest of the envelope; the version has its own check right after.
        QCOMPARE(compact(params), R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"test-client","version":"0.9"},"io.modelcontextprotocol/protocolVersion":")"
                                      + asked.toLatin1() + "\"}}");
        // Comparing addresses tells the first request from a repeated one, since the loop refers
        // to the elements of the list. The first asks for the host's version or the default, a
        // repeat for the version the server listed.
        QCOMPARE(asked, &request == &requests.first() ? (requested.isEmpty() ? QStringLiteral("2026-07-28") : requested)
                                                       : QStringLiteral("2026-07-28"));
    }
    // A repeated discover keeps its id, and a fallback gets a new one. Two discovers therefore
    // give 2 - 1 = 1 distinct id, and discover with initialize gives 2.
    QCOMPARE(ids.size(), requests.size() - (sentMethods.count(QStringLiteral("server/discover")) == 2 ? 1 : 0));

    QCOMPARE(reply->errorCode(), errorCode);
    QCOMPARE(client->isConnected(), errorCode == 0);
    QCOMPARE(connected.count(), errorCode == 0 ? 1 : 0);
    QCOMPARE(client->protocolVersion(), version);
    // Holds for failures as well: the version is empty then, and the client must not count as
    // stateless.
    QCOMPARE(client->isStateless(), version == QLatin1String("2026-07-28"));
    if (errorCode == 0) {
        QCOMPARE(client->instructions(), QStringLiteral("hi"));
        QCOMPARE(client->serverInfo().value(QLatin1String("name")).toString(),
                 client->isStateless() ? QStringLiteral("modern") : QStringLiteral("older"));
        QVERIFY(client->serverCapabilities().contains(QLatin1String("tools")));
    }
    // In the row where a discover result lists only 2027-01-01 the client makes the error itself,
    // and has to put the server's list into its data. A failed initialize has another method and
    // is left out.
    if (errorCode == -32022 && reply->method() == QLatin1String("server/discover")) {
        // The server's list, for the host to see what it could ask for.
        QVERIFY(!reply->errorData().toObject().value(QLatin1String("supported")).toArray().isEmpty());
    }
}

// In this revision each request carries in its _meta what initialize would have settled once: the
// version, the client's name and its capabilities. The test checks that envelope, the result type,
// and that settings which are messages in the older revisions send nothing here.
void TestProtocolClient::statelessRequests()
{
    client->setSamplingHandler([](const QJsonObject &) { return QJsonObject(); });
    connectStateless(QString(), R"(["2026-07-28"])");
    QCOMPARE(client->serverInfo(), QJsonObject()); // this server gave none

    McpProtocolReply *call = client->callTool(QStringLiteral("echo"), {{QStringLiteral("text"), QStringLiteral("hi")}});
    // The keys are in sorted order, and "progressToken" sorts after them, so the expected text can
    // simply add it at the end.
    const QByteArray envelope = R"("io.modelcontextprotocol/clientCapabilities":{"sampling":{}},"io.modelcontextprotocol/clientInfo":{"name":"test-client","version":"0.9"},"io.modelcontextprotocol/protocolVersion":"2026-07-28")";
    QCOMPARE(compact(peer->sent.last().value(QLatin1String("params")).toObject()),
             R"({"_meta":{)" + envelope + R"(,"progressToken":)" + QByteArray::number(call->id().toInt())
                 + R"(},"arguments":{"text":"hi"},"name":"echo"})");
    // The type is passed on as the server gave it, and a result of type input_required still ends
    // the reply.
    deliverTo(peer->sent.last(), R"({"result":{"content":[],"resultType":"input_required"}})");
    QCOMPARE(call->resultType(), QStringLiteral("input_required"));

    // The host's own keys win over the envelope's.
    McpProtocolReply *own = client->sendRequest(QStringLiteral("x/y"), {{QStringLiteral("_meta"), QJsonObject{{QStringLiteral("io.modelcontextprotocol/protocolVersion"), QStringLiteral("mine")}}}});
    QCOMPARE(peer->sent.last().value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject()
                 .value(QLatin1String("io.modelcontextprotocol/protocolVersion")).toString(), QStringLiteral("mine"));
    deliverTo(peer->sent.last(), R"({"result":{}})");
    // A result that names no type counts as complete.
    QCOMPARE(own->resultType(), QStringLiteral("complete"));

    // The log level travels with each request; nothing is sent for it.
    const int sentBefore = peer->sent.size();
    // The call still returns a reply that finishes without an error, from the event loop, so a
    // host can use the same code for both kinds of revision.
    McpProtocolReply *level = client->setLoggingLevel(QStringLiteral("debug"));
    QSignalSpy levelFinished(level, &McpProtocolReply::finished);
    QVERIFY(levelFinished.wait(10000));
    QVERIFY(!level->hasError());
    QCOMPARE(peer->sent.size(), sentBefore);
    // In the older revisions this would send notifications/roots/list_changed, as notifications()
    // checks; here it must stay silent.
    client->setRoots(QJsonArray());
    QCOMPARE(peer->sent.size(), sentBefore);
    McpProtocolReply *list = client->listTools();
    QCOMPARE(peer->sent.last().value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject()
                 .value(QLatin1String("io.modelcontextprotocol/logLevel")).toString(), QStringLiteral("debug"));
    deliverTo(peer->sent.last(), rpcError(-32603));
    QCOMPARE(list->resultType(), QString()); // no result, no type

    // The handshake was cleared from the list, so this looks at what went out after it: using the
    // connection must not start the older handshake either.
    for (const QJsonObject &message : std::as_const(peer->sent)) {
        const QString method = message.value(QLatin1String("method")).toString();
        QVERIFY2(method != QLatin1String("initialize") && method != QLatin1String("notifications/initialized"), qPrintable(method));
    }
    // The connection's end ends the revision with it.
    peer->stop();
    QVERIFY(!client->isStateless());
}

// Covers a refusal after the connection was made. Only a -32022 whose list holds a usable version
// makes the client send the request again, and only once. Where nothing is sent again, sentCount
// is 1 and resentVersion stays empty.
void TestProtocolClient::unsupportedVersionResend_data()
{
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<int>("sentCount"); // tools/list requests on the wire
    QTest::addColumn<QString>("resentVersion");
    QTest::addColumn<int>("errorCode");

    const QByteArray listsOurs = rpcError(-32022, R"({"supported":["2026-07-28"],"requested":"2026-12-01"})");
    const QString known = QStringLiteral("2026-07-28");
    QTest::newRow("resent once, answered") << QByteArrayList{listsOurs, R"({"result":{"tools":[]}})"} << 2 << known << 0;
    QTest::newRow("a second -32022 ends it") << QByteArrayList{listsOurs, listsOurs} << 2 << known << -32022;
    // The version asked for wins over 2026-07-28, although that one comes first in the list.
    QTest::newRow("the version asked listed: asked again")
        << QByteArrayList{rpcError(-32022, R"({"supported":["2026-07-28","2026-12-01"]})"), R"({"result":{"tools":[]}})"} << 2 << "2026-12-01" << 0;
    QTest::newRow("none of ours listed") << QByteArrayList{rpcError(-32022, R"({"supported":["2027-01-01"]})")} << 1 << QString() << -32022;
    QTest::newRow("no list") << QByteArrayList{rpcError(-32022)} << 1 << QString() << -32022;
    // The number is not read as a version, so the list has nothing to offer.
    QTest::newRow("list not of strings") << QByteArrayList{rpcError(-32022, R"({"supported":[20260728]})")} << 1 << QString() << -32022;
    // The list alone is not enough: with another code the error goes straight to the reply.
    QTest::newRow("another error") << QByteArrayList{rpcError(-32021, R"({"supported":["2026-07-28"]})")} << 1 << QString() << -32021;
}

void TestProtocolClient::unsupportedVersionResend()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(int, sentCount);
    QFETCH(QString, resentVersion);
    QFETCH(int, errorCode);
    // A later revision the server accepted at first, then refuses (another
    // process behind the same address, say).
    connectStateless(QStringLiteral("2026-12-01"), R"(["2026-12-01"])");
    QCOMPARE(client->protocolVersion(), QStringLiteral("2026-12-01"));
    McpProtocolReply *reply = client->listTools();
    QSignalSpy finished(reply, &McpProtocolReply::finished);
    // last() is read anew for each answer, so a second answer goes to the request that the first
    // one made the client send.
    for (const QByteArray &answer : std::as_const(answers))
        deliverTo(peer->sent.last(), answer);
    // The caller sees one reply and one end; sending again must not show up as a finished signal.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply->errorCode(), errorCode);
    QCOMPARE(peer->sent.size(), sentCount);
    const QJsonObject first = peer->sent.first();
    const QJsonObject last = peer->sent.last();
    // The repeated request keeps its id, which is how the same reply receives the second answer.
    QCOMPARE(last.value(QLatin1String("id")), first.value(QLatin1String("id")));
    const auto versionOf = [](const QJsonObject &message) {
        return message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject()
            .value(QLatin1String("io.modelcontextprotocol/protocolVersion")).toString();
    };
    QCOMPARE(versionOf(first), QStringLiteral("2026-12-01"));
    if (sentCount == 2) {
        QCOMPARE(versionOf(last), resentVersion);
        // Only the version differs.
        QJsonObject firstParams = first.value(QLatin1String("params")).toObject();
        // Rebuilds what the second request should look like: the first one's parameters with only
        // the version replaced. The copies leave the recorded messages untouched.
        QJsonObject meta = firstParams.value(QLatin1String("_meta")).toObject();
        meta.insert(QStringLiteral("io.modelcontextprotocol/protocolVersion"), resentVersion);
        firstParams.insert(QStringLiteral("_meta"), meta);
        QCOMPARE(last.value(QLatin1String("params")).toObject(), firstParams);
        // Later requests ask for the version the server named.
        QCOMPARE(client->protocolVersion(), resentVersion);
        // Shows that the new version is kept for the connection and was not used for the repeated
        // request alone.
        client->ping();
        QCOMPARE(versionOf(peer->sent.last()), resentVersion);
    } else {
        // A refusal that offers nothing usable leaves the negotiated version as it was.
        QCOMPARE(client->protocolVersion(), QStringLiteral("2026-12-01"));
    }
}

// The replies' time-outs need an event loop, which this main provides without a GUI.
QTEST_GUILESS_MAIN(TestProtocolClient)
#include "tst_protocolclient.moc"
