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
    void progress();
    void serverRequests_data();
    void serverRequests();
    void notifications();
    void tooManyPending();

private:
    void connectClient();
    void answer(const QJsonValue &id, const char *result);

    McpProtocolClient *client = nullptr;
    FakePeer *peer = nullptr;
};

namespace {

QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}

void TestProtocolClient::init()
{
    client = new McpProtocolClient(QStringLiteral("test-client"), QStringLiteral("0.9"));
    peer = new FakePeer;
    client->attach(peer);
}

void TestProtocolClient::cleanup()
{
    delete client;
    delete peer;
}

void TestProtocolClient::answer(const QJsonValue &id, const char *result)
{
    peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                   {QStringLiteral("result"), parse(result)}});
}

void TestProtocolClient::connectClient()
{
    client->connectToServer();
    const QJsonObject initialize = peer->takeFirst();
    answer(initialize.value(QLatin1String("id")), R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}})");
    peer->sent.clear();
    QVERIFY(client->isConnected());
}

void TestProtocolClient::connectToServer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("errorCode");

    QTest::newRow("accepted") << QByteArray(R"({"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"},"instructions":"hi"}})") << 0;
    QTest::newRow("version not ours") << QByteArray(R"({"result":{"protocolVersion":"2030-01-01","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})") << -32602;
    QTest::newRow("server error") << QByteArray(R"({"error":{"code":-32603,"message":"broken"}})") << -32603;
}

void TestProtocolClient::connectToServer()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, errorCode);
    client->setSamplingHandler([](const QJsonObject &) { return QJsonObject(); });
    QSignalSpy connected(client, &McpProtocolClient::connected);
    McpProtocolReply *reply = client->connectToServer();
    QSignalSpy finished(reply, &McpProtocolReply::finished);
    QCOMPARE(peer->starts, 1); // the transport was not running: started first
    QCOMPARE(peer->sent.size(), 1);
    const QJsonObject initialize = peer->takeFirst();
    QCOMPARE(initialize.value(QLatin1String("method")).toString(), QStringLiteral("initialize"));
    const QByteArray expectedParams =
        R"({"capabilities":{"sampling":{}},"clientInfo":{"name":"test-client","version":"0.9"},"protocolVersion":"2025-11-25"})";
    QCOMPARE(compact(initialize.value(QLatin1String("params")).toObject()), expectedParams);

    QJsonObject message = QJsonDocument::fromJson(answer).object();
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    message.insert(QStringLiteral("id"), initialize.value(QLatin1String("id")));
    peer->deliver(message);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply->errorCode(), errorCode);
    QCOMPARE(connected.count(), errorCode == 0 ? 1 : 0);
    QCOMPARE(client->isConnected(), errorCode == 0);
    if (errorCode == 0) {
        QCOMPARE(peer->sent.size(), 1);
        QCOMPARE(compact(peer->sent.at(0)), QByteArray("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"));
        QCOMPARE(client->protocolVersion(), QStringLiteral("2024-11-05"));
        QCOMPARE(client->instructions(), QStringLiteral("hi"));
        QCOMPARE(client->serverInfo().value(QLatin1String("name")).toString(), QStringLiteral("s"));
        QVERIFY(client->serverCapabilities().contains(QLatin1String("tools")));
    } else {
        QCOMPARE(peer->sent.size(), 0);
    }
    // Connecting again on a running transport does not start it twice.
    client->connectToServer();
    QCOMPARE(peer->starts, 1);
    QCOMPARE(peer->sent.last().value(QLatin1String("method")).toString(), QStringLiteral("initialize"));
}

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

void TestProtocolClient::replyEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("cancelSent");

    QTest::newRow("result") << "result" << 0 << false;
    QTest::newRow("server error") << "error" << -32602 << false;
    QTest::newRow("transport's synthetic error") << "synthetic" << -32000 << false;
    QTest::newRow("time-out") << "timeout" << int(McpProtocolReply::TimedOut) << true;
    QTest::newRow("abort") << "abort" << int(McpProtocolReply::Aborted) << true;
    QTest::newRow("transport ends") << "finished" << int(McpProtocolReply::ConnectionClosed) << false;
    QTest::newRow("client destroyed") << "destroyed" << int(McpProtocolReply::ConnectionClosed) << false;
    QTest::newRow("reply deleted") << "deleted" << 0 << true;
}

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
    peer->sent.clear();

    int codeSeenInSlot = 1;
    connect(reply, &McpProtocolReply::finished, this, [&] { codeSeenInSlot = reply->errorCode(); });
    if (how == QLatin1String("result")) {
        answer(id, R"({"contents":[]})");
    } else if (how == QLatin1String("error") || how == QLatin1String("synthetic")) {
        peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                       {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), errorCode}, {QStringLiteral("message"), QStringLiteral("no")}}}});
    } else if (how == QLatin1String("timeout")) {
        reply->setTimeout(20);
        QVERIFY(finished.wait(10000));
    } else if (how == QLatin1String("abort")) {
        reply->abort();
    } else if (how == QLatin1String("finished")) {
        peer->stop();
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(otherFinished.count(), 1);
    } else if (how == QLatin1String("deleted")) {
        delete reply;
        QCOMPARE(finished.count(), 0);
        QCOMPARE(peer->sent.size(), 1);
        QCOMPARE(peer->sent.at(0).value(QLatin1String("method")).toString(), QStringLiteral("notifications/cancelled"));
        answer(id, "{}"); // a late answer finds nothing
        QCOMPARE(otherFinished.count(), 0);
        return;
    } else {
        delete client;
        client = nullptr;
        QCOMPARE(otherFinished.count(), 1);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(codeSeenInSlot, errorCode);
        return;
    }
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
        QCOMPARE(peer->sent.at(0).value(QLatin1String("params")).toObject().value(QLatin1String("requestId")), id);
    } else {
        QCOMPARE(peer->sent.size(), 0);
    }
    // Whatever comes later changes nothing.
    answer(id, R"({"late":true})");
    reply->abort();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(reply->errorCode(), errorCode);
    if (how != QLatin1String("finished"))
        QCOMPARE(otherFinished.count(), 0);
}

void TestProtocolClient::progress()
{
    connectClient();
    McpProtocolReply *reply = client->callTool(QStringLiteral("slow"), parse(R"({"n":1})"));
    QSignalSpy progress(reply, &McpProtocolReply::progress);
    const QJsonObject sent = peer->takeFirst();
    const QJsonObject params = sent.value(QLatin1String("params")).toObject();
    QCOMPARE(params.value(QLatin1String("name")).toString(), QStringLiteral("slow"));
    const QJsonValue token = params.value(QLatin1String("_meta")).toObject().value(QLatin1String("progressToken"));
    QCOMPARE(token, sent.value(QLatin1String("id")));

    const auto notify = [this](const QJsonValue &t, double value, const QJsonValue &total) {
        QJsonObject p{{QStringLiteral("progressToken"), t}, {QStringLiteral("progress"), value}};
        if (!total.isUndefined())
            p.insert(QStringLiteral("total"), total);
        peer->deliver({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/progress")},
                       {QStringLiteral("params"), p}});
    };
    notify(token, 1, 4);
    notify(QStringLiteral("other"), 2, 4);
    notify(token, 3, QJsonValue());
    QCOMPARE(progress.count(), 2);
    QCOMPARE(progress.at(0).at(0).toDouble(), 1.0);
    QCOMPARE(progress.at(0).at(1).toDouble(), 4.0);
    QCOMPARE(progress.at(1).at(1).toDouble(), -1.0);
    answer(sent.value(QLatin1String("id")), R"({"content":[]})");
    notify(token, 4, 4);
    QCOMPARE(progress.count(), 2);
}

void TestProtocolClient::serverRequests_data()
{
    QTest::addColumn<bool>("withHandlers");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected"); // the answer without jsonrpc and id

    const QByteArray elicit = R"({"method":"elicitation/create","params":{"message":"?","requestedSchema":{"type":"object","properties":{)"
                              R"("name":{"type":"string","default":"Ann"},"age":{"type":"integer","default":30},"city":{"type":"string"}}}}})";
    QTest::newRow("ping") << false << QByteArray(R"({"method":"ping"})") << QByteArray(R"({"result":{}})");
    QTest::newRow("sampling") << true << QByteArray(R"({"method":"sampling/createMessage","params":{"maxTokens":1}})")
                              << QByteArray(R"({"result":{"content":{"text":"1","type":"text"},"model":"m","role":"assistant"}})");
    QTest::newRow("elicitation: defaults fill in") << true << elicit
                                                   << QByteArray(R"({"result":{"action":"accept","content":{"age":41,"city":"Oslo","name":"Ann"}}})");
    QTest::newRow("roots") << true << QByteArray(R"({"method":"roots/list"})") << QByteArray(R"({"result":{"roots":[{"uri":"file:///w"}]}})");
    QTest::newRow("unknown method") << true << QByteArray(R"({"method":"tasks/get"})") << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: tasks/get"}})");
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
    message.insert(QStringLiteral("id"), QStringLiteral("srv-7"));
    peer->deliver(message);
    QCOMPARE(peer->sent.size(), 1);
    QJsonObject answer = peer->takeFirst();
    QCOMPARE(answer.take(QLatin1String("id")), QJsonValue(QStringLiteral("srv-7")));
    QCOMPARE(answer.take(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
    QCOMPARE(compact(answer), expected);
}

void TestProtocolClient::notifications()
{
    client->setRoots(QJsonArray());
    connectClient();
    QSignalSpy log(client, &McpProtocolClient::logMessage);
    QSignalSpy tools(client, &McpProtocolClient::toolsListChanged);
    QSignalSpy resources(client, &McpProtocolClient::resourcesListChanged);
    QSignalSpy prompts(client, &McpProtocolClient::promptsListChanged);
    QSignalSpy updated(client, &McpProtocolClient::resourceUpdated);
    QSignalSpy all(client, &McpProtocolClient::notificationReceived);
    for (const char *json : {R"({"method":"notifications/message","params":{"level":"error","logger":"db","data":{"n":1}}})",
                             R"({"method":"notifications/tools/list_changed"})", R"({"method":"notifications/resources/list_changed"})",
                             R"({"method":"notifications/prompts/list_changed"})",
                             R"({"method":"notifications/resources/updated","params":{"uri":"mem://a"}})", R"({"method":"notifications/other"})"})
        peer->deliver(parse(json));
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("error"));
    QCOMPARE(log.at(0).at(1).toString(), QStringLiteral("db"));
    QCOMPARE(compact(log.at(0).at(2).toJsonValue().toObject()), QByteArray("{\"n\":1}"));
    QCOMPARE(tools.count(), 1);
    QCOMPARE(resources.count(), 1);
    QCOMPARE(prompts.count(), 1);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.at(0).at(0).toString(), QStringLiteral("mem://a"));
    QCOMPARE(all.count(), 6);
    QCOMPARE(all.at(5).at(0).toString(), QStringLiteral("notifications/other"));
    QCOMPARE(peer->sent.size(), 0);

    // Roots changed once connected: the server is told.
    client->setRoots(QJsonArray{QJsonObject{{QStringLiteral("uri"), QStringLiteral("file:///x")}}});
    QCOMPARE(compact(peer->takeFirst()), QByteArray("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/roots/list_changed\"}"));
}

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
    answer(first->id(), "{}");
    QVERIFY(!first->hasError());
    client->ping();
    QCOMPARE(peer->sent.size(), 3);
}

QTEST_GUILESS_MAIN(TestProtocolClient)
#include "tst_protocolclient.moc"
