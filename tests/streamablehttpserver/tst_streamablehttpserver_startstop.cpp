/*
 * Takes the server through its life cycle and checks three views of it: the signals the host gets,
 * the listening socket inside the transport, and what a client sees on the wire. Most tests call
 * configure() and plugin.start(), or the fixture's start() for both, and attach a SignalLog when
 * the signals of the next step matter. Because the signals come during start() and stop(), the log
 * can be compared right after the call. A plain GET that is answered with the noSession error
 * serves as proof that the endpoint is reachable.
 */
#include "streamablehttpfixture.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <memory>

// Listening from the server URL, stopping, starting again and destruction.
class tst_StreamableHttpServerStartStop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void refusedUrl_data();
    void refusedUrl();
    void listenAddress_data();
    void listenAddress();
    void endpointPath_data();
    void endpointPath();
    void portInUse();
    void secondStartOnlyWarns();
    void stopAbortsEveryConnection();
    void restartForgetsSession();
    void destructionEmitsNothing();
    void sendWhileStopped();
};

namespace {

// Signals of the interface in the order they came, as "started",
// "finished" and "error: <text>".
struct SignalLog {
    // One list for all three signals, so a single comparison checks their order and also that
    // nothing else was emitted.
    QStringList entries;

    // The lambdas hold a pointer to this log, so it must not be copied or moved, and it must exist
    // for as long as a signal may come. The connections end with the plugin or the context, not
    // with the log.
    explicit SignalLog(McpServerStreamHttpPluginInterface *plugin, QObject *context)
    {
        QObject::connect(plugin, &McpServerStreamHttpPluginInterface::started, context, [this] { entries.append(QStringLiteral("started")); });
        QObject::connect(plugin, &McpServerStreamHttpPluginInterface::finished, context, [this] { entries.append(QStringLiteral("finished")); });
        QObject::connect(plugin, &McpServerStreamHttpPluginInterface::error, context,
                         [this](const QString &text) { entries.append(QStringLiteral("error: ") + text); });
    }
};

// Binding a free port on ::1 is the test. The probe socket is closed again when the function
// returns.
bool hasIpv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Gives access to the bound address and the error text. The callers use the result without a null
// check, even after a refused start, so the QTcpServer has to exist whether or not it listens.
QTcpServer *listener(const StreamableHttpServer &server)
{
    return server.transport()->findChild<QTcpServer *>();
}

// The answer to a GET without a session header on the right path. A wrong path gives 404 instead,
// so the two cannot be confused.
const QByteArray noSession = Wire::jsonRpcError("HTTP/1.1 400 Bad Request", -32600, "Server not initialized");

}

void tst_StreamableHttpServerStartStop::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

// Two reasons for refusal, told apart by the warning: the URL itself is unusable, or its host is
// neither an IP address nor localhost.
void tst_StreamableHttpServerStartStop::refusedUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("warning");

    const QString invalidUrl = QStringLiteral("^Impossible to start server. Url is invalid:");
    const QString notAnAddress = QStringLiteral("^Impossible to start server. Host must be an IP address:");
    QTest::addRow("no url") << QString() << invalidUrl;
    // A missing port is refused; it does not fall back to the default port of http.
    QTest::addRow("no port") << QStringLiteral("http://127.0.0.1/mcp") << invalidUrl;
    QTest::addRow("negative port") << QStringLiteral("http://127.0.0.1:-1/mcp") << invalidUrl;
    QTest::addRow("ftp") << QStringLiteral("ftp://127.0.0.1:8443/mcp") << invalidUrl;
    QTest::addRow("not a valid url") << QStringLiteral("http://[::1:8080/mcp") << invalidUrl;
    QTest::addRow("host name") << QStringLiteral("http://mcp.example.invalid:8080/mcp") << notAnAddress + QStringLiteral(" \"mcp.example.invalid\"$");
    // Only the whole name localhost is accepted, not a name that starts with it.
    QTest::addRow("name beginning with localhost") << QStringLiteral("http://localhost.localdomain:8080/") << notAnAddress;
}

void tst_StreamableHttpServerStartStop::refusedUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, warning);

    StreamableHttpServer server;
    server.configure(url);
    // Attached before start(), as the refusal is reported before that call returns.
    SignalLog log(&server.plugin, this);
    // The error signal has the same text for each row, so the warning is what shows the reason for
    // the refusal.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    server.plugin.start();
    // Refused at once: no name is looked up.
    QCOMPARE(log.entries, QStringList({QStringLiteral("error: Impossible to start server. URL is invalid."), QStringLiteral("finished")}));
    QCOMPARE(listener(server)->isListening(), false);
    QVERIFY(server.plugin.serverUrl().isEmpty());

    // Refusal leaves the object stopped and ready for another start.
    QVERIFY(server.start());
}

void tst_StreamableHttpServerStartStop::listenAddress_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QHostAddress>("address");

    QTest::addRow("localhost") << QStringLiteral("localhost") << QHostAddress(QHostAddress::LocalHost);
    // This host value also makes listenAddress() write the scheme in capitals.
    QTest::addRow("localhost in capitals, scheme too") << QStringLiteral("LOCALHOST") << QHostAddress(QHostAddress::LocalHost);
    QTest::addRow("127.0.0.1") << QStringLiteral("127.0.0.1") << QHostAddress(QHostAddress::LocalHost);
    QTest::addRow("0.0.0.0") << QStringLiteral("0.0.0.0") << QHostAddress(QHostAddress::AnyIPv4);
    // The URL needs brackets around an IPv6 address, while the QHostAddress has none.
    QTest::addRow("::1") << QStringLiteral("[::1]") << QHostAddress(QHostAddress::LocalHostIPv6);
}

void tst_StreamableHttpServerStartStop::listenAddress()
{
    QFETCH(QString, host);
    QFETCH(QHostAddress, address);

    if (address.protocol() == QAbstractSocket::IPv6Protocol && !hasIpv6Loopback())
        QSKIP("This machine has no IPv6 loopback address.");

    StreamableHttpServer server;
    const QString scheme = host == QLatin1String("LOCALHOST") ? QStringLiteral("HTTP") : QStringLiteral("http");
    // Port 0: the system picks a free port, and serverUrl() tells which.
    server.configure(QStringLiteral("%1://%2:0/mcp").arg(scheme, host));
    // Reachable from elsewhere and no token: the host is warned.
    if (!address.isLoopback())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Listening on a non-loopback address without an authorization token:")));
    SignalLog log(&server.plugin, this);
    server.plugin.start();
    QCOMPARE(log.entries, QStringList{QStringLiteral("started")});
    QCOMPARE(listener(server)->serverAddress(), address);
    const quint16 port = listener(server)->serverPort();
    QVERIFY(port != 0);
    QUrl served = server.configuredUrl();
    served.setPort(port);
    QCOMPARE(server.plugin.serverUrl(), served);

    RawHttpClient client;
    QVERIFY(client.connectTo(port, address == QHostAddress(QHostAddress::AnyIPv4) ? QHostAddress(QHostAddress::LocalHost) : address));
    client.write(StreamableHttpServer::get());
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), noSession);

    // Served no more once stopped.
    server.plugin.stop();
    QVERIFY(server.plugin.serverUrl().isEmpty());
}

// Each row gives a target that must reach the endpoint and a similar one that must not.
void tst_StreamableHttpServerStartStop::endpointPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("servedTarget");
    QTest::addColumn<QByteArray>("otherTarget");

    QTest::addRow("no path") << QString() << QByteArray("/") << QByteArray("/mcp");
    // The query is not part of the path comparison, but a doubled slash makes a different path.
    QTest::addRow("root") << QStringLiteral("/") << QByteArray("/?x") << QByteArray("//");
    // %2520 decodes once to the text %20, not to a space. Decoding twice would wrongly make both
    // targets equal.
    QTest::addRow("percent-encoded space") << QStringLiteral("/my%20path") << QByteArray("/my%20path") << QByteArray("/my%2520path");
    // A leading part of the path is not enough to match.
    QTest::addRow("nested") << QStringLiteral("/api/v1/mcp") << QByteArray("/api/v1/mcp") << QByteArray("/api/v1");
}

void tst_StreamableHttpServerStartStop::endpointPath()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, servedTarget);
    QFETCH(QByteArray, otherTarget);

    StreamableHttpServer server;
    QVERIFY(server.start(QByteArray(), QStringLiteral("127.0.0.1"), path));
    // Begins with a space because it directly follows the target in the request line.
    const QByteArray head = " HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n";
    QCOMPARE(server.exchange("GET " + servedTarget + head), noSession);
    QCOMPARE(server.exchange("GET " + otherTarget + head), Wire::answer("HTTP/1.1 404 Not Found"));
}

void tst_StreamableHttpServerStartStop::portInUse()
{
    QTcpServer occupant;
    // The system picks the port, and the occupant holds it until the test ends.
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));

    StreamableHttpServer server;
    server.configure(QStringLiteral("http://127.0.0.1:%1/mcp").arg(occupant.serverPort()));
    SignalLog log(&server.plugin, this);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to listen:")));
    server.plugin.start();
    // Checked first, since at() below must not be called with an index outside the list.
    QCOMPARE(log.entries.size(), 2);
    // The host learns which address failed, and why.
    QCOMPARE(log.entries.at(0), QStringLiteral("error: Impossible to start server: http://127.0.0.1:%1/mcp: %2")
                                    .arg(occupant.serverPort())
                                    .arg(listener(server)->errorString()));
    QVERIFY(!listener(server)->errorString().isEmpty());
    QCOMPARE(log.entries.at(1), QStringLiteral("finished"));

    // The occupant still holds its port, so this success also shows that the failed attempt does
    // not block a later start on another one.
    QVERIFY(server.start());
    QCOMPARE(server.exchange(StreamableHttpServer::get()), noSession);
}

void tst_StreamableHttpServerStartStop::secondStartOnlyWarns()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const quint16 port = server.port;
    // Attached after the first start, so its "started" is not in the log.
    SignalLog log(&server.plugin, this);

    // Even with other settings, the running server stays as it is.
    server.configure(QStringLiteral("http://127.0.0.1:0/other"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Server already started:")));
    server.plugin.start();
    // Neither a second "started" nor an error: the warning is the only reaction.
    QVERIFY(log.entries.isEmpty());
    QCOMPARE(listener(server)->serverPort(), port);
    QCOMPARE(server.plugin.serverUrl().port(), int(port));
    // The path is still /mcp and not the newly configured /other.
    QCOMPARE(server.plugin.serverUrl().path(), QStringLiteral("/mcp"));
    QCOMPARE(RawHttpClient::exchange(port, StreamableHttpServer::get()), noSession);
}

// Stops the server with one connection in each of three states: a request only partly received, a
// request waiting for the host, and an open event stream.
void tst_StreamableHttpServerStartStop::stopAbortsEveryConnection()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    server.onReceived = [](const QJsonObject &) { };
    // Sent while no stream is open, so it is kept and becomes the first event, with id 1, once the
    // GET arrives.
    server.plugin.send(QJsonObject{{QStringLiteral("method"), QStringLiteral("queued")}});

    RawHttpClient partial;
    QVERIFY(partial.connectTo(server.port));
    // There is no blank line to end the headers, so the server keeps waiting for the rest of the
    // request.
    partial.write("POST /mcp HTTP/1.1\r\n");
    RawHttpClient waiting;
    QVERIFY(waiting.connectTo(server.port));
    waiting.write(StreamableHttpServer::post(R"({"id":1,"method":"tools/list"})", session));
    QTRY_COMPARE(server.messages.size(), 2);
    RawHttpClient stream;
    QVERIFY(stream.connectTo(server.port));
    stream.write(StreamableHttpServer::get(session));
    const QByteArray streamed = Wire::eventStreamHead + "id: 1\ndata: {\"method\":\"queued\"}\n\n";
    QVERIFY(stream.waitForBytes(streamed.size()));
    // The partial client gives no sign of its own that the server has accepted it, so the socket
    // count is awaited before stopping.
    QTRY_COMPARE(server.socketCount(), qsizetype(3));

    SignalLog log(&server.plugin, this);
    server.plugin.stop();
    QCOMPARE(log.entries, QStringList{QStringLiteral("finished")});
    for (RawHttpClient *client : {&partial, &waiting, &stream})
        QVERIFY(client->waitForClosed());
    QCOMPARE(partial.received(), QByteArray());
    QCOMPARE(waiting.received(), QByteArray());
    // Nothing is added after the queued event, so stopping ends the stream without a farewell.
    QCOMPARE(stream.received(), streamed);
    QTRY_COMPARE(server.socketCount(), qsizetype(0));

    RawHttpClient refused;
    QVERIFY(!refused.connectTo(server.port, QHostAddress(QHostAddress::LocalHost), 1000));

    // Stopped, a second stop does nothing.
    server.plugin.stop();
    QCOMPARE(log.entries, QStringList{QStringLiteral("finished")});
}

void tst_StreamableHttpServerStartStop::restartForgetsSession()
{
    StreamableHttpServer server;
    QVERIFY(server.start());
    const QByteArray session = server.openSession();
    QVERIFY(!session.isEmpty());

    // The configuration survives stop(): start() is called below without a new configure(). The
    // session does not survive, and its id is then answered as unknown.
    server.plugin.stop();
    SignalLog log(&server.plugin, this);
    server.plugin.start();
    QCOMPARE(log.entries, QStringList{QStringLiteral("started")});
    // Port 0 again: the restarted server may listen elsewhere.
    server.port = quint16(server.plugin.serverUrl().port());
    QCOMPARE(server.exchange(StreamableHttpServer::get(session)), Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
}

void tst_StreamableHttpServerStartStop::destructionEmitsNothing()
{
    // Held by a pointer so that the server can be destroyed while the clients and the log are
    // still alive to observe it.
    auto server = std::make_unique<StreamableHttpServer>();
    QVERIFY(server->start());
    const QByteArray session = server->openSession();
    RawHttpClient stream;
    QVERIFY(stream.connectTo(server->port));
    stream.write(StreamableHttpServer::get(session));
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size()));
    RawHttpClient partial;
    QVERIFY(partial.connectTo(server->port));
    partial.write("GET /mcp");
    QTRY_COMPARE(server->socketCount(), qsizetype(2));

    // Like the log, it outlives the server, so the connections are still in place during
    // destruction and an emitted signal would be recorded.
    QObject context;
    SignalLog log(&server->plugin, &context);
    server.reset();
    QVERIFY(log.entries.isEmpty());
    QVERIFY(stream.waitForClosed());
    QVERIFY(partial.waitForClosed());
    // The clients are disconnected as with stop(), but the host hears no "finished".
    QCOMPARE(stream.received(), Wire::eventStreamHead);
}

void tst_StreamableHttpServerStartStop::sendWhileStopped()
{
    StreamableHttpServer server;
    SignalLog log(&server.plugin, this);
    // A plain string must match the whole warning. Unlike a response whose client has left, a send
    // without a running server is also reported through the error signal.
    QTest::ignoreMessage(QtWarningMsg, "Server not started. Can't send message");
    server.plugin.send(QJsonObject{{QStringLiteral("method"), QStringLiteral("notifications/x")}});
    QCOMPARE(log.entries, QStringList{QStringLiteral("error: Server is not started.")});
}

QTEST_GUILESS_MAIN(tst_StreamableHttpServerStartStop)
#include "tst_streamablehttpserver_startstop.moc"
