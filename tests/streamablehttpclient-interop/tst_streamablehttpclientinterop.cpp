/*
 * Drives one MCP session, from initialize to stop, between the client plugin and a peer script,
 * and repeats it for each data row. The client's signals fill two lists, one of messages in
 * arrival order and one of error texts, and the helpers search these lists by request id or by log
 * text. The steps build on each other: the peer must print its port before the client gets its
 * URL, and the standalone stream must be open before the tool that writes to it is called. The
 * lists are shared by the whole test object, so they are emptied before each row.
 */
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include "interoppeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// Invalid JSON is not reported here: fromJson() then gives a null document and the result is an
// empty object, so a typo in a literal shows up later as a missing response.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject toolCall(int id, const QString &tool, const QString &text)
{
    QJsonObject arguments;
    arguments.insert(QStringLiteral("text"), text);
    QJsonObject params;
    params.insert(QStringLiteral("name"), tool);
    params.insert(QStringLiteral("arguments"), arguments);
    QJsonObject message;
    message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("method"), QStringLiteral("tools/call"));
    message.insert(QStringLiteral("params"), params);
    return message;
}

// A missing level yields an undefined or empty value instead of a crash, even at(0) on an empty
// array, so an error response gives an empty string and the caller's comparison fails.
QString firstText(const QJsonObject &response)
{
    const QJsonArray content = response.value(QLatin1String("result")).toObject().value(QLatin1String("content")).toArray();
    return content.at(0).toObject().value(QLatin1String("text")).toString();
}

// Gives a null string for anything but a log notification, so responses in the list never match a
// searched text.
QString logData(const QJsonObject &message)
{
    if (message.value(QLatin1String("method")).toString() != QLatin1String("notifications/message"))
        return QString();
    return message.value(QLatin1String("params")).toObject().value(QLatin1String("data")).toString();
}

} // namespace

// The Streamable HTTP client against a server built on the official MCP
// TypeScript SDK, one whole session per answer mode of that server.
class tst_StreamableHttpClientInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void session_data();
    void session();

private:
    [[nodiscard]] bool waitForResponse(int id, QJsonObject &response);
    [[nodiscard]] int indexOfLog(const QString &data) const;

    // Kept in arrival order, because session() compares positions in it.
    QList<QJsonObject> received;
    QStringList errors;
};

void tst_StreamableHttpClientInterop::initTestCase()
{
    // A skip in initTestCase() skips the whole test class, so a machine without the peer reports a
    // skip and not a failure.
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
}

void tst_StreamableHttpClientInterop::init()
{
    // Both rows use the request ids 1 to 4, so a leftover response could otherwise satisfy a wait
    // in the next row.
    received.clear();
    errors.clear();
}

bool tst_StreamableHttpClientInterop::waitForResponse(int id, QJsonObject &response)
{
    return InteropPeer::waitForResponse(received, errors, id, response);
}

// Returns the position of the first match, or -1, so the result serves both to poll for arrival
// and to compare order.
int tst_StreamableHttpClientInterop::indexOfLog(const QString &data) const
{
    for (int i = 0; i < received.size(); ++i) {
        if (logData(received.at(i)) == data)
            return i;
    }
    return -1;
}

void tst_StreamableHttpClientInterop::session_data()
{
    // The flag has to agree with the peer's argument, since it decides whether a notification is
    // expected ahead of the response.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("eventStreamAnswers");
    QTest::newRow("event-stream answers") << QStringList() << true;
    QTest::newRow("JSON answers") << QStringList{QStringLiteral("json")} << false;
}

void tst_StreamableHttpClientInterop::session()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, eventStreamAnswers);

    // Declared before the client, so the client is destroyed first, also when a failed check
    // returns early.
    InteropPeer peer;
    QVERIFY2(peer.startScript(QStringLiteral("streamable-http-server.mjs"), arguments), qPrintable(peer.errorString()));
    const QByteArray portLine = peer.readFirstLine();
    const int port = portLine.toInt();
    // toInt() gives 0 for an empty line as well as for text that is no number; in the second case
    // the line itself becomes the failure message.
    QVERIFY2(port > 0, portLine.isEmpty() ? "the SDK peer printed no port" : portLine.constData());

    McpClientStreamableHttpPluginInterface client;
    McpProtocolSettings settings;
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port)));
    client.setProtocolSettings(settings);
    int startedCount = 0;
    int finishedCount = 0;
    connect(&client, &McpClientStreamableHttpPluginInterface::started, this, [&] { ++startedCount; });
    connect(&client, &McpClientStreamableHttpPluginInterface::finished, this, [&] { ++finishedCount; });
    connect(&client, &McpClientStreamableHttpPluginInterface::error, this, [this](const QString &text) { errors.append(text); });
    connect(&client, &McpClientStreamableHttpPluginInterface::received, this, [this](const QJsonObject &message) { received.append(message); });

    // The signals are connected before this call because the next line checks the count without
    // running the event loop.
    client.start();
    QCOMPARE(startedCount, 1);

    // initialize: the SDK answers, assigns a session and accepts the standalone
    // GET only with the session and the negotiated version on it.
    client.send(object(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"pelva-interop","version":"0"}}})"));
    QJsonObject response;
    QVERIFY2(waitForResponse(1, response), qPrintable(errors.join(QLatin1Char('\n'))));
    const QJsonObject result = response.value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2025-06-18"));
    QCOMPARE(result.value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("streamable-http-peer"));
    client.send(object(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    // Without this wait the notify call below could run before there is a standalone stream to
    // carry its notification.
    QVERIFY2(peer.waitForLine("stream open"), peer.output().constData());

    client.send(object(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    QVERIFY2(waitForResponse(2, response), qPrintable(errors.join(QLatin1Char('\n'))));
    const QJsonArray tools = response.value(QLatin1String("result")).toObject().value(QLatin1String("tools")).toArray();
    QStringList names;
    for (const QJsonValue &tool : tools)
        names << tool.toObject().value(QLatin1String("name")).toString();
    // The comparison covers the order of the tools too.
    QCOMPARE(names, QStringList({QStringLiteral("echo"), QStringLiteral("notify")}));

    // Characters outside ASCII show that the text survives encoding in both directions.
    client.send(toolCall(3, QStringLiteral("echo"), QStringLiteral("grüße, 世界")));
    QVERIFY2(waitForResponse(3, response), qPrintable(errors.join(QLatin1Char('\n'))));
    QCOMPARE(firstText(response), QStringLiteral("grüße, 世界"));

    // A server notification on the standalone stream, and in event-stream mode
    // one more on the request's own stream, ahead of its response.
    client.send(toolCall(4, QStringLiteral("notify"), QStringLiteral("ping")));
    QVERIFY2(waitForResponse(4, response), qPrintable(errors.join(QLatin1Char('\n'))));
    QCOMPARE(firstText(response), QStringLiteral("notified"));
    // Polled, because this notification travels on another stream and may arrive after the
    // response.
    QTRY_VERIFY(indexOfLog(QStringLiteral("standalone: ping")) >= 0);
    if (eventStreamAnswers) {
        // Not polled: it must already be in the list, at a lower index than the response, for
        // example 5 against 6.
        const int related = indexOfLog(QStringLiteral("request: ping"));
        QVERIFY(related >= 0);
        QVERIFY(related < received.indexOf(response));
    }

    client.stop();
    QCOMPARE(finishedCount, 1);
    QVERIFY2(peer.waitForLine("session closed"), peer.output().constData());
    // An error signal at any point of the session fails the test here, even if every answer
    // arrived.
    QCOMPARE(errors, QStringList());
}

QTEST_GUILESS_MAIN(tst_StreamableHttpClientInterop)

#include "tst_streamablehttpclientinterop.moc"
