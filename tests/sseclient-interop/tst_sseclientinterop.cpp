#include "mcpclientsseplugininterface.h"

#include "testpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

// The SSE client against a legacy HTTP+SSE server built on the official MCP
// TypeScript SDK, one session through the test functions in order.
class tst_SseClientInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void startReceivesEndpoint();
    void initialize();
    void toolsList();
    void toolsCall();
    void stop();

private:
    [[nodiscard]] bool waitForResponse(int id, QJsonObject &response);
    [[nodiscard]] bool waitForPeerLine(const QByteArray &line);

    QProcess peer;
    QByteArray peerOutput;
    McpClientSsePluginInterface *client = nullptr;
    QList<QJsonObject> received;
    QStringList errors;
    int startedCount = 0;
    int finishedCount = 0;
};

void tst_SseClientInterop::initTestCase()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        QSKIP("node is not installed: the SDK peer cannot run");
    const QString interopDir = TestPaths::sourceDir() + QStringLiteral("/tests/interop");
    if (!QFileInfo::exists(interopDir + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json")))
        QSKIP("tests/interop/node_modules is missing: run npm ci there");

    peer.setWorkingDirectory(interopDir);
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(node, {QStringLiteral("legacy-sse-server.mjs")});
    QVERIFY2(peer.waitForStarted(), qPrintable(peer.errorString()));
    QVERIFY2(QTest::qWaitFor([this] {
                 peerOutput += peer.readAllStandardOutput();
                 return peerOutput.contains('\n') || peer.state() != QProcess::Running;
             }, 20000),
             "the SDK peer printed no port");
    const QByteArray portLine = peerOutput.left(peerOutput.indexOf('\n'));
    peerOutput.remove(0, portLine.size() + 1);
    bool ok = false;
    const int port = portLine.trimmed().toInt(&ok);
    QVERIFY2(ok && port > 0, portLine.constData());

    client = new McpClientSsePluginInterface(this);
    McpProtocolSettings settings;
    settings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/sse").arg(port)));
    client->setProtocolSettings(settings);
    connect(client, &McpClientSsePluginInterface::started, this, [this] { ++startedCount; });
    connect(client, &McpClientSsePluginInterface::finished, this, [this] { ++finishedCount; });
    connect(client, &McpClientSsePluginInterface::error, this, [this](const QString &text) { errors.append(text); });
    connect(client, &McpClientSsePluginInterface::received, this, [this](const QJsonObject &message) { received.append(message); });
}

void tst_SseClientInterop::cleanupTestCase()
{
    if (peer.state() == QProcess::NotRunning)
        return;
    peer.closeWriteChannel();
    if (!peer.waitForFinished(5000)) {
        peer.kill();
        peer.waitForFinished();
    }
}

bool tst_SseClientInterop::waitForResponse(int id, QJsonObject &response)
{
    return QTest::qWaitFor([&] {
        for (const QJsonObject &message : std::as_const(received)) {
            if (message.value(QLatin1String("id")) == QJsonValue(id) && !message.contains(QLatin1String("method"))) {
                response = message;
                return true;
            }
        }
        return !errors.isEmpty();
    }, 10000) && errors.isEmpty();
}

bool tst_SseClientInterop::waitForPeerLine(const QByteArray &line)
{
    return QTest::qWaitFor([&] {
        peerOutput += peer.readAllStandardOutput();
        return peerOutput.split('\n').contains(line);
    }, 10000);
}

void tst_SseClientInterop::startReceivesEndpoint()
{
    client->start();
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
    QVERIFY2(waitForResponse(1, response), qPrintable(errors.join(QLatin1Char('\n'))));
    const QJsonObject result = response.value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("protocolVersion")).toString(), QStringLiteral("2024-11-05"));
    QCOMPARE(result.value(QLatin1String("serverInfo")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("legacy-sse-peer"));
    QVERIFY(result.value(QLatin1String("capabilities")).toObject().contains(QLatin1String("tools")));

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
    QVERIFY(!result.value(QLatin1String("isError")).toBool());
    const QJsonArray content = result.value(QLatin1String("content")).toArray();
    QCOMPARE(content.size(), 1);
    QCOMPARE(content.at(0).toObject().value(QLatin1String("type")).toString(), QStringLiteral("text"));
    QCOMPARE(content.at(0).toObject().value(QLatin1String("text")).toString(), text);
}

void tst_SseClientInterop::stop()
{
    QCOMPARE(errors, QStringList());
    QCOMPARE(finishedCount, 0);
    client->stop();
    QCOMPARE(errors, QStringList{QStringLiteral("Operation canceled")});
    QCOMPARE(finishedCount, 1);
    // The peer sees the stream go.
    QVERIFY2(waitForPeerLine("stream closed"), peerOutput.constData());
    QCOMPARE(startedCount, 1);
}

QTEST_GUILESS_MAIN(tst_SseClientInterop)

#include "tst_sseclientinterop.moc"
