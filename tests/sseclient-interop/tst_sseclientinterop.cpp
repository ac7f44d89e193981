/*
 * Runs one MCP session over a real event stream: start, initialize, list the tools, call one,
 * stop. The slots depend on their order, since they share one client and one peer process set up
 * in initTestCase(). Signals of the client are gathered in members that are not cleared between
 * slots, so a response is looked up by its request id and the last slot can judge the errors of
 * the whole session.
 */
#include "mcpclientsseplugininterface.h"

#include "interoppeer.h"

#include <QJsonArray>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

// The SSE client against a legacy HTTP+SSE server built on the official MCP
// TypeScript SDK, one session through the test functions in order.
class tst_SseClientInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void startReceivesEndpoint();
    void initialize();
    void toolsList();
    void toolsCall();
    void stop();

private:
    // Passes the collected messages and errors on to the peer helper. The ids 1, 2 and 3 are used
    // once each, so an older response still in the list is not mistaken for the awaited one.
    [[nodiscard]] bool waitForResponse(int id, QJsonObject &response);

    InteropPeer peer;
    // Created in initTestCase() as a child of the test object. When that function skips or fails,
    // Qt Test runs none of the slots below, so they need no null check.
    McpClientSsePluginInterface *client = nullptr;
    QList<QJsonObject> received;
    QStringList errors;
    int startedCount = 0;
    int finishedCount = 0;
};

void tst_SseClientInterop::initTestCase()
{
    // A skip here skips the whole test case, not just the set-up.
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);

    QVERIFY2(peer.startScript(QStringLiteral("legacy-sse-server.mjs")), qPrintable(peer.errorString()));
    // The peer prints its port as its first line, and the client's URL can only be built once that
    // is known.
    const QByteArray portLine = peer.readFirstLine();
    const int port = portLine.toInt();
    // toInt() gives 0 for an empty line as well as for text that is no number, so one check covers
    // both; the message then shows what was printed instead.
    QVERIFY2(port > 0, portLine.isEmpty() ? "the SDK peer printed no port" : portLine.constData());

    client = new McpClientSsePluginInterface(this);
    McpProtocolSettings settings;
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/sse").arg(port)));
    client->setProtocolSettings(settings);
    connect(client, &McpClientSsePluginInterface::started, this, [this] { ++startedCount; });
    connect(client, &McpClientSsePluginInterface::finished, this, [this] { ++finishedCount; });
    connect(client, &McpClientSsePluginInterface::error, this, [this](const QString &text) { errors.append(text); });
    connect(client, &McpClientSsePluginInterface::received, this, [this](const QJsonObject &message) { received.append(message); });
}

bool tst_SseClientInterop::waitForResponse(int id, QJsonObject &response)
{
    return InteropPeer::waitForResponse(received, errors, id, response);
}

void tst_SseClientInterop::startReceivesEndpoint()
{
    client->start();
    // The signal needs a round trip to the peer, hence the wait; the errors are compared only
    // after it.
    QTRY_COMPARE(startedCount, 1);
    QCOMPARE(errors, QStringList());
}

void tst_SseClientInterop::initialize()
{
    client->send(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), 1},
        {QStringLiteral("method"), QStringLiteral("initialize")},
        {QStringLiteral("params"), QJsonObject{
             {QStringLiteral("protocolVersion"), QStringLiteral("2024-11-05")},
             {QStringLiteral("capabilities"), QJsonObject()},
             {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pelva-interop")}, {QStringLiteral("version"), QStringLiteral("0")}}},
         }},
    });
    QJsonObject response;
    // On failure the errors gathered so far become the message, as they usually tell why no
    // response came.
    QVERIFY2(waitForResponse(1, response), qPrintable(errors.join(QLatin1Char('\n'))));
    const QJsonObject result = response.value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2024-11-05"));
    QCOMPARE(result.value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("legacy-sse-peer"));
    QVERIFY(result.value(QLatin1String("capabilities")).toObject().contains(QLatin1String("tools")));

    // A notification has no id and gets no response, so nothing is awaited here.
    client->send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
}

void tst_SseClientInterop::toolsList()
{
    client->send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), 2}, {QStringLiteral("method"), QStringLiteral("tools/list")}});
    QJsonObject response;
    QVERIFY2(waitForResponse(2, response), qPrintable(errors.join(QLatin1Char('\n'))));
    const QJsonArray tools = response.value(QLatin1String("result")).toObject().value(QLatin1String("tools")).toArray();
    QCOMPARE(tools.size(), 1);
    const QJsonObject echo = tools.at(0).toObject();
    QCOMPARE(echo.value(QLatin1String("name")).toString(), QStringLiteral("echo"));
    QVERIFY(echo.value(QLatin1String("inputSchema")).toObject().value(QLatin1String("properties")).toObject().contains(QLatin1String("text")));
}

void tst_SseClientInterop::toolsCall()
{
    // The last two characters take two and three bytes in UTF-8, so a wrong encoding in either
    // direction would change the echoed text.
    const QString text = QStringLiteral("hello from pelva \u00e9\u20ac");
    client->send(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), 3},
        {QStringLiteral("method"), QStringLiteral("tools/call")},
        {QStringLiteral("params"), QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")}, {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("text"), text}}}}},
    });
    QJsonObject response;
    QVERIFY2(waitForResponse(3, response), qPrintable(errors.join(QLatin1Char('\n'))));
    const QJsonObject result = response.value(QLatin1String("result")).toObject();
    // The field may be absent on success: toBool() of a missing value is false.
    QVERIFY(!result.value(QLatin1String("isError")).toBool());
    const QJsonArray content = result.value(QLatin1String("content")).toArray();
    QCOMPARE(content.size(), 1);
    QCOMPARE(content.at(0).toObject().value(QLatin1String("type")).toString(), QStringLiteral("text"));
    QCOMPARE(content.at(0).toObject().value(QLatin1String("text")).toString(), text);
}

void tst_SseClientInterop::stop()
{
    // The list has been growing since the first slot, so this covers the whole session and keeps
    // earlier errors apart from the one stop() adds.
    QCOMPARE(errors, QStringList());
    QCOMPARE(finishedCount, 0);
    client->stop();
    const QString stopped = QStringLiteral("The connection to %1 was closed because the client stopped.")
                                .arg(client->protocolSettings().serverUrl().toString());
    // Compared without waiting: stop() must have emitted both the error and finished before it
    // returned.
    QCOMPARE(errors, QStringList{stopped});
    QCOMPARE(finishedCount, 1);
    // The peer sees the stream go.
    QVERIFY2(peer.waitForLine("stream closed"), peer.output().constData());
    // Still 1 at the end, so the client did not start again unnoticed during the session.
    QCOMPARE(startedCount, 1);
}

QTEST_GUILESS_MAIN(tst_SseClientInterop)

#include "tst_sseclientinterop.moc"
