/*
 * Launches a Node script as a child process through the stdio client plugin and takes it through
 * one MCP session, from initialize to stop(). Each request waits for the reply to the one before,
 * so messages holds the replies to ids 1, 2 and "call-3" at indexes 0, 1 and 2. Signal counts and
 * errors are gathered on the side and checked at the end.
 */
#include "interoppeer.h"
#include "mcpclientstdioplugininterface.h"

#include "mcpprotocolsettings.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {
// In milliseconds, and above the five seconds QTRY_COMPARE allows by default, because the first
// wait includes the launch of the child process. A wait ends as soon as its condition holds.
constexpr int waitTimeout = 20000;

// Text that does not parse, or is not an object, gives an empty object without any report, so a
// typo in a literal only shows up later.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}
}

// The stdio client against a server written with the official MCP TypeScript
// SDK: the MCP handshake, a tool listing and a tool call over real pipes.
class tst_StdioClientInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sdkServer();
};

void tst_StdioClientInterop::sdkServer()
{
    // A null result means the peer can be used; otherwise the text becomes the reason for the
    // skip.
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);

    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));

    McpClientStdioPluginInterface client;
    McpProtocolSettings settings;
    settings.setCommand(InteropPeer::node());
    QString script = InteropPeer::script(QStringLiteral("stdio-server.mjs"));
    // The arguments are one string with shell-like quoting. A quote in the path closes the quoted
    // part, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Spaces stay within
    // the quotes.
    script.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    settings.setArguments(QLatin1Char('\'') + script + QLatin1Char('\''));
    client.setProtocolSettings(settings);

    int started = 0;
    int finished = 0;
    QStringList errors;
    QList<QJsonObject> messages;
    connect(&client, &McpClientStdioPluginInterface::started, this, [&] { ++started; });
    connect(&client, &McpClientStdioPluginInterface::finished, this, [&] { ++finished; });
    connect(&client, &McpClientStdioPluginInterface::error, this, [&](const QString &text) { errors.append(text); });
    connect(&client, &McpClientStdioPluginInterface::received, this, [&](const QJsonObject &message) { messages.append(message); });

    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(started, 1, waitTimeout);

    client.send(json(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"pelva-interop","version":"1.0"}}})"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, waitTimeout);
    const QJsonObject initialized = messages.at(0);
    QCOMPARE(initialized.value(QStringLiteral("id")), QJsonValue(1));
    const QJsonObject initializeResult = initialized.value(QStringLiteral("result")).toObject();
    QCOMPARE(initializeResult.value(QStringLiteral("protocolVersion")).toString(), QStringLiteral("2025-06-18"));
    QCOMPARE(initializeResult.value(QStringLiteral("serverInfo")).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("interop-stdio-server"));
    QVERIFY(initializeResult.value(QStringLiteral("capabilities")).toObject().contains(QStringLiteral("tools")));

    // A notification has no id and gets no reply, so the count rises only to 2 and the tool list
    // lands at index 1.
    client.send(json(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    client.send(json(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, waitTimeout);
    const QJsonObject listed = messages.at(1);
    QCOMPARE(listed.value(QStringLiteral("id")), QJsonValue(2));
    const QJsonArray tools = listed.value(QStringLiteral("result")).toObject().value(QStringLiteral("tools")).toArray();
    QCOMPARE(tools.size(), 1);
    QCOMPARE(tools.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("echo"));

    // A string id must come back as a string. In the raw literal \" and \n are JSON escapes, so
    // the text holds quotes and a line break while the message itself stays on one line.
    client.send(json(R"({"jsonrpc":"2.0","id":"call-3","method":"tools/call",)"
                     R"("params":{"name":"echo","arguments":{"text":"héllo \"wörld\"\n"}}})"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 3, waitTimeout);
    const QJsonObject called = messages.at(2);
    QCOMPARE(called.value(QStringLiteral("id")), QJsonValue(QStringLiteral("call-3")));
    const QJsonObject callResult = called.value(QStringLiteral("result")).toObject();
    // A missing isError reads as false, which counts as success.
    QVERIFY(!callResult.value(QStringLiteral("isError")).toBool());
    const QJsonObject content = callResult.value(QStringLiteral("content")).toArray().at(0).toObject();
    QCOMPARE(content.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
    QCOMPARE(content.value(QStringLiteral("text")).toString(), QStringLiteral("echo: héllo \"wörld\"\n"));

    // The server ends on end of input: stop() needs no signal to end it.
    QElapsedTimer timer;
    timer.start();
    client.stop();
    QCOMPARE_LT(timer.elapsed(), 500);
    // No event loop runs after stop(), so finished() must have been emitted before it returned.
    QCOMPARE(finished, 1);
    QCOMPARE(messages.size(), 3);
    QCOMPARE(errors, QStringList());
}

QTEST_GUILESS_MAIN(tst_StdioClientInterop)
#include "tst_stdioclient_interop.moc"
