/*
 * Runs the Streamable HTTP client and server plugins against each other over loopback and checks
 * what the host on each side receives. For every test, init() builds a fresh pair and wires its
 * signals into the recording lists; the test then brings the pair up, sends through either plugin
 * and waits on those lists. The lambda connected in init() plays the server host: it answers
 * initialize and tools/call and leaves other messages unanswered. Both plugins live in the test's
 * thread, so a wait has to spin the event loop for messages to move.
 */
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpserverstreamhttpplugininterface.h"

#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// Text that does not parse, or is not an object, gives an empty object instead of an error, so a
// slip in a literal shows up only in a later comparison.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Empty params leave the key out altogether. Messages are compared as whole objects, so an added
// empty "params" would count as a difference.
QJsonObject request(int id, const QString &method, const QJsonObject &params = QJsonObject())
{
    QJsonObject message;
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("method"), method);
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), params);
    return message;
}

// The id is copied as a JSON value, so the number 1 and the string "srv-1" both come back in their
// own type. Used for the answers of either side.
QJsonObject responseTo(const QJsonObject &request, const QJsonObject &result)
{
    QJsonObject message;
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    message.insert(QStringLiteral("id"), request.value(QLatin1String("id")));
    message.insert(QStringLiteral("result"), result);
    return message;
}

// Takes id 1, which is why the requests the tests build themselves start at 2 or at 100.
const QByteArray initialize = QByteArrayLiteral(
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
const QByteArray initialized = QByteArrayLiteral(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

// Lines of the server library's log, for what the server reports only there.
QStringList *serverLog = nullptr;
// Non-null only while captureServerLog() is installed; cleanup() uses it as the sign that there is
// a handler to put back.
QtMessageHandler previousHandler = nullptr;

// Copies lines of the server's category into serverLog when one is set, and passes every message
// on, so the test's normal output loses nothing.
void captureServerLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (serverLog && context.category && qstrcmp(context.category, "org.halyx.quor.lorvane.pelvaserver_lib") == 0)
        serverLog->append(message);
    previousHandler(type, context, message);
}

} // namespace

// The Streamable HTTP client against this project's Streamable HTTP server, a
// host on each side in one process.
class tst_StreamableHttpE2e : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void requests();
    void concurrentRequests_data();
    void concurrentRequests();
    void serverMessagesOverEventStream();
    void stopEndsSession();

private:
    [[nodiscard]] bool startBoth();
    [[nodiscard]] bool initializeSession();
    [[nodiscard]] bool waitForClientMessages(int count);

    McpServerStreamHttpPluginInterface *server = nullptr;
    McpClientStreamableHttpPluginInterface *client = nullptr;
    // What each host received, in order.
    QList<QJsonObject> atServer;
    // Entry 0 is the response to initialize, so the expected counts and indexes in the tests
    // include it.
    QList<QJsonObject> atClient;
    QStringList clientErrors;
    QStringList serverErrors;
    // Filled only while serverLog points here, which stopEndsSession() arranges.
    QStringList log;
    // The server host answers requests once this many are waiting, last first.
    int answerInGroupsOf = 1;
    // tools/call requests held back until the group is full.
    QList<QJsonObject> waiting;
};

void tst_StreamableHttpE2e::init()
{
    // Qt Test runs all test functions and data rows on one object, so whatever an earlier run
    // recorded has to go first.
    atServer.clear();
    atClient.clear();
    clientErrors.clear();
    serverErrors.clear();
    log.clear();
    waiting.clear();
    answerInGroupsOf = 1;

    server = new McpServerStreamHttpPluginInterface(this);
    client = new McpClientStreamableHttpPluginInterface(this);
    // Connected before any start(), since a signal emitted inside start() would otherwise go
    // unrecorded.
    connect(server, &McpServerStreamHttpPluginInterface::error, this, [this](const QString &text) { serverErrors << text; });
    connect(client, &McpClientStreamableHttpPluginInterface::error, this, [this](const QString &text) { clientErrors << text; });
    connect(client, &McpClientStreamableHttpPluginInterface::received, this, [this](const QJsonObject &message) { atClient << message; });

    // The server host: answers initialize and tools/call, records everything.
    connect(server, &McpServerStreamHttpPluginInterface::received, this, [this](const QJsonObject &message) {
        atServer << message;
        const QString method = message.value(QLatin1String("method")).toString();
        if (method == QLatin1String("initialize")) {
            QJsonObject result;
            // Echoes the version the client asked for, so the test expects its own "2025-06-18"
            // back.
            result.insert(QStringLiteral("protocolVersion"), message.value(QLatin1String("params")).toObject().value(QLatin1String("protocolVersion")));
            result.insert(QStringLiteral("capabilities"), QJsonObject());
            result.insert(QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pelva-e2e")}, {QStringLiteral("version"), QStringLiteral("1")}});
            server->send(responseTo(message, result));
        } else if (method == QLatin1String("tools/call")) {
            // With answerInGroupsOf at 4, the calls 100, 101 and 102 stop at the return below; 103
            // fills the group, and the answers leave as 103, 102, 101, 100.
            waiting << message;
            if (waiting.size() < answerInGroupsOf)
                return;
            // The list is emptied before the first answer goes out, so a call arriving during the
            // sends would begin a new group and not disturb this loop.
            const QList<QJsonObject> group = std::exchange(waiting, {});
            for (auto it = group.crbegin(); it != group.crend(); ++it)
                server->send(responseTo(*it, it->value(QLatin1String("params")).toObject()));
        }
    });
}

void tst_StreamableHttpE2e::cleanup()
{
    // Deleting a child also takes it off its parent's list, so the test object does not delete the
    // plugins a second time.
    delete client;
    delete server;
    client = nullptr;
    server = nullptr;
    QLoggingCategory::setFilterRules(QString());
    if (previousHandler) {
        // Put back here and not in the test, because a failed check returns from the test function
        // early while cleanup() still runs.
        qInstallMessageHandler(previousHandler);
        previousHandler = nullptr;
    }
    serverLog = nullptr;
}

// Port 0 lets the system choose a free port. The server has to start first, as its serverUrl()
// then holds the real port for the client. Both started signals are counted straight after
// start(), without a wait, so they must be emitted before start() returns.
bool tst_StreamableHttpE2e::startBoth()
{
    McpProtocolSettings settings;
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:0/mcp")));
    server->setProtocolSettings(settings);
    QSignalSpy serverStarted(server, &McpServerStreamHttpPluginInterface::started);
    server->start();
    if (serverStarted.count() != 1 || server->serverUrl().port(0) == 0)
        return false;

    // The client goes where the server listens.
    settings.setServerUrl(server->serverUrl());
    client->setProtocolSettings(settings);
    QSignalSpy clientStarted(client, &McpClientStreamableHttpPluginInterface::started);
    client->start();
    return clientStarted.count() == 1;
}

// The count is a total since init(), not a number of new messages: after initialize, waiting for 2
// means one more. A client error ends the wait early and makes the result false, so callers can
// print clientErrors at once.
bool tst_StreamableHttpE2e::waitForClientMessages(int count)
{
    return QTest::qWaitFor([&] { return atClient.size() >= count || !clientErrors.isEmpty(); }, 10000)
        && clientErrors.isEmpty();
}

// Sends initialized only after the response to initialize is in. Nothing answers a notification,
// so its arrival can be seen only on the server side. On success atClient holds one message and
// atServer two.
bool tst_StreamableHttpE2e::initializeSession()
{
    if (!startBoth())
        return false;
    client->send(object(initialize));
    if (!waitForClientMessages(1))
        return false;
    client->send(object(initialized));
    return QTest::qWaitFor([&] { return atServer.size() == 2; }, 10000);
}

void tst_StreamableHttpE2e::requests()
{
    QVERIFY(initializeSession());
    const QJsonObject result = atClient.at(0).value(QLatin1String("result")).toObject();
    QCOMPARE(atClient.at(0).value(QLatin1String("id")), QJsonValue(1));
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2025-06-18"));
    QCOMPARE(atServer.at(0), object(initialize));
    QCOMPARE(atServer.at(1), object(initialized));

    QJsonObject params;
    params.insert(QStringLiteral("name"), QStringLiteral("echo"));
    // Text outside ASCII shows that the encoding survives the way there and back.
    params.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), QStringLiteral("grüße, 世界")}});
    client->send(request(2, QStringLiteral("tools/call"), params));
    QVERIFY2(waitForClientMessages(2), qPrintable(clientErrors.join(QLatin1Char('\n'))));
    // responseTo() reads only the id of the request, so the method can stay empty here. The server
    // host returns the params as the result.
    QCOMPARE(atClient.at(1), responseTo(request(2, QString()), params));

    // A request the server host never answers is not answered by anyone else.
    client->send(request(3, QStringLiteral("tools/list")));
    // Four messages: initialize, initialized, tools/call and this one.
    QTRY_COMPARE(atServer.size(), 4);
    QCOMPARE(atServer.at(3), request(3, QStringLiteral("tools/list")));
    QCOMPARE(atClient.size(), 2);
    QCOMPARE(serverErrors, QStringList());
    QCOMPARE(clientErrors, QStringList());
}

void tst_StreamableHttpE2e::concurrentRequests_data()
{
    QTest::addColumn<int>("group");
    // Beside the event stream, the client's network manager carries five POSTs at once.
    QTest::newRow("one at a time") << 1;
    QTest::newRow("four at once") << 4;
    QTest::newRow("five at once") << 5;
}

void tst_StreamableHttpE2e::concurrentRequests()
{
    QFETCH(int, group);
    QVERIFY(initializeSession());
    // Set after the handshake; only tools/call requests are grouped, so initialize would be
    // answered at once in any case.
    answerInGroupsOf = group;

    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        const int first = atClient.size();
        for (int i = 0; i < group; ++i) {
            // Ids never repeat across rounds: with a group of 4, round 0 uses 100 to 103 and round
            // 1 uses 104 to 107.
            const int id = 100 + round * group + i;
            client->send(request(id, QStringLiteral("tools/call"), QJsonObject{{QStringLiteral("n"), id}}));
        }
        QVERIFY2(waitForClientMessages(first + group), qPrintable(clientErrors.join(QLatin1Char('\n'))));

        // Every request got its own response, whatever order the server answered in.
        QList<int> ids;
        for (int i = first; i < atClient.size(); ++i) {
            const QJsonObject response = atClient.at(i);
            const int id = response.value(QLatin1String("id")).toInt();
            // Each request carried its own id as "n", and the host echoes the params, so a
            // response paired with the wrong request would show two different numbers.
            QCOMPARE(response.value(QLatin1String("result")).toObject().value(QLatin1String("n")).toInt(), id);
            ids << id;
        }
        std::sort(ids.begin(), ids.end());
        QList<int> expected;
        for (int i = 0; i < group; ++i)
            expected << 100 + round * group + i;
        QCOMPARE(ids, expected);
    }
    // The response to initialize plus all rounds, 1 + 4 * 5 = 21 for a group of five; a duplicate
    // or stray message would break the sum.
    QCOMPARE(atClient.size(), 1 + rounds * group);
    QCOMPARE(serverErrors, QStringList());
}

void tst_StreamableHttpE2e::serverMessagesOverEventStream()
{
    // Uses startBoth() and not initializeSession(): no initialized notification is sent, so
    // atServer holds just the initialize request and the pong below lands at index 1.
    QVERIFY(startBoth());
    client->send(object(initialize));
    QVERIFY(waitForClientMessages(1));

    // Sent at once: waits on the server until the client's GET stream arrives.
    const QJsonObject progress = object(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})");
    server->send(progress);
    QVERIFY2(waitForClientMessages(2), qPrintable(clientErrors.join(QLatin1Char('\n'))));
    QCOMPARE(atClient.at(1), progress);

    // Over the open stream: a notification and a server request, which the client host answers.
    const QJsonObject message = object(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"hello"}})");
    const QJsonObject ping = object(R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})");
    server->send(message);
    server->send(ping);
    QVERIFY(waitForClientMessages(4));
    QCOMPARE(atClient.at(2), message);
    QCOMPARE(atClient.at(3), ping);

    const QJsonObject pong = responseTo(ping, QJsonObject());
    client->send(pong);
    QTRY_COMPARE(atServer.size(), 2);
    QCOMPARE(atServer.at(1), pong);
    QCOMPARE(clientErrors, QStringList());
    QCOMPARE(serverErrors, QStringList());
}

void tst_StreamableHttpE2e::stopEndsSession()
{
    // Rule and handler are in place before the session starts, so debug lines of the server are
    // captured from its beginning.
    QLoggingCategory::setFilterRules(QStringLiteral("org.halyx.quor.lorvane.pelvaserver_lib.debug=true"));
    serverLog = &log;
    previousHandler = qInstallMessageHandler(captureServerLog);

    QVERIFY(initializeSession());
    QSignalSpy finished(client, &McpClientStreamableHttpPluginInterface::finished);
    client->stop();
    // Checked without a wait: stop() has to emit finished before it returns, whatever becomes of
    // the DELETE.
    QCOMPARE(finished.count(), 1);

    // The server takes the DELETE as the end of the session.
    QTRY_VERIFY(std::any_of(log.cbegin(), log.cend(), [](const QString &line) {
        return line.startsWith(QLatin1String("Client terminated session:"));
    }));
    // A new run starts a new session.
    client->start();
    client->send(object(initialize));
    // Two in total: index 0 is the first session's response, index 1 the new one, again with id 1.
    QVERIFY(waitForClientMessages(2));
    QCOMPARE(atClient.at(1).value(QLatin1String("id")), QJsonValue(1));
    QCOMPARE(clientErrors, QStringList());
    QCOMPARE(serverErrors, QStringList());
}

QTEST_GUILESS_MAIN(tst_StreamableHttpE2e)

#include "tst_streamablehttpe2e.moc"
