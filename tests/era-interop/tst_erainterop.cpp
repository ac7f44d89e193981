#include "interoppeer.h"
#include "testpaths.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

// The two protocol revisions against the official SDK's second major
// version: pelva-client against SDK servers over stdio that serve the
// stateless revision only, both revisions, or the older ones only; and the
// SDK client in each of its negotiation modes against pelva-echo-server over
// stdio and Streamable HTTP.
class TestEraInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pelvaClient_data();
    void pelvaClient();
    void sdkClient_data();
    void sdkClient();

private:
    QString node;
};

namespace {

const QString EnvelopeVersion = QStringLiteral("io.modelcontextprotocol/protocolVersion");

}

void TestEraInterop::initTestCase()
{
    if (const char *reason = InteropPeer::secondSdkUnavailable())
        QSKIP(reason);
    node = InteropPeer::pinnedNode();
}

void TestEraInterop::pelvaClient_data()
{
    QTest::addColumn<QString>("serverMode"); // what era-stdio-server.mjs serves
    QTest::addColumn<QString>("protocol");   // pelva-client --protocol; empty: the default
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("version"); // the revision the run settles on, or a text of the error
    QTest::addColumn<bool>("stateless");

    QTest::newRow("default > stateless only") << "modern" << QString() << 0 << "2026-07-28" << true;
    QTest::newRow("auto > both") << "dual" << "auto" << 0 << "2026-07-28" << true;
    QTest::newRow("auto > older only") << "legacy" << "auto" << 0 << "2025-06-18" << false;
    QTest::newRow("2026 > both") << "dual" << "2026" << 0 << "2026-07-28" << true;
    QTest::newRow("2025 > both") << "dual" << "2025" << 0 << "2025-06-18" << false;
    QTest::newRow("2025 > stateless only") << "modern" << "2025" << 4 << "initialize: the server answered with error -32022" << false;
    QTest::newRow("2026 > older only") << "legacy" << "2026" << 4 << "server/discover: the server answered with error -32601" << true;
}

void TestEraInterop::pelvaClient()
{
    QFETCH(QString, serverMode);
    QFETCH(QString, protocol);
    QFETCH(int, exitCode);
    QFETCH(QString, version);
    QFETCH(bool, stateless);
    QStringList arguments{QStringLiteral("--stdio"),
                          QStringLiteral("\"%1\" \"%2\" %3").arg(node, InteropPeer::script(QStringLiteral("era-stdio-server.mjs")), serverMode),
                          QStringLiteral("--json"), QStringLiteral("--timeout"), QStringLiteral("20"),
                          QStringLiteral("--call"), QStringLiteral("echo"), QStringLiteral("{\"text\":\"era h\u00e9\"}")};
    if (!protocol.isEmpty())
        arguments << QStringLiteral("--protocol") << protocol;
    InteropPeer::Run result;
    QVERIFY2(InteropPeer::runToEnd(TestPaths::program(QStringLiteral("pelva-client")), arguments, &result), result.err.constData());
    QVERIFY2(result.exitCode == exitCode, result.out + result.err);
    if (exitCode != 0) {
        QVERIFY2(result.err.contains(version.toUtf8()), result.err.constData());
    }

    QList<QJsonObject> sent;
    QHash<int, QJsonObject> answers;
    for (const QByteArray &line : result.out.split('\n')) {
        const QJsonObject message = QJsonDocument::fromJson(line.mid(2)).object();
        if (line.startsWith("> "))
            sent.append(message);
        else if (line.startsWith("< ") && !message.contains(QLatin1String("method")))
            answers.insert(message.value(QLatin1String("id")).toInt(), message);
    }
    QVERIFY(!sent.isEmpty());
    // Every request of the stateless revision carries its envelope, nothing
    // of the older revision goes out, and the server names its revision.
    QString echo;
    for (const QJsonObject &message : std::as_const(sent)) {
        const QString method = message.value(QLatin1String("method")).toString();
        const QJsonObject meta = message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject();
        const QJsonObject answer = answers.value(message.value(QLatin1String("id")).toInt());
        const QJsonObject answerResult = answer.value(QLatin1String("result")).toObject();
        if (method == QLatin1String("initialize") || method == QLatin1String("notifications/initialized")) {
            QVERIFY2(!stateless, qPrintable(method));
            if (method == QLatin1String("initialize") && exitCode == 0)
                QCOMPARE(answerResult.value(QLatin1String("protocolVersion")).toString(), version);
            continue;
        }
        if (method == QLatin1String("server/discover")) {
            QCOMPARE(meta.value(EnvelopeVersion).toString(), QStringLiteral("2026-07-28"));
            if (stateless && exitCode == 0)
                QVERIFY(answerResult.value(QLatin1String("supportedVersions")).toArray().contains(QJsonValue(version)));
            continue;
        }
        if (!message.contains(QLatin1String("id")))
            continue;
        if (stateless) {
            QCOMPARE(meta.value(EnvelopeVersion).toString(), version);
            QVERIFY(meta.value(QLatin1String("io.modelcontextprotocol/clientCapabilities")).isObject());
            QCOMPARE(meta.value(QLatin1String("io.modelcontextprotocol/clientInfo")).toObject().value(QLatin1String("name")).toString(),
                     QStringLiteral("pelva-client"));
            QCOMPARE(answerResult.value(QLatin1String("resultType")).toString(), QStringLiteral("complete"));
        } else {
            QVERIFY2(!meta.contains(EnvelopeVersion), qPrintable(method));
        }
        if (method == QLatin1String("tools/call"))
            echo = answerResult.value(QLatin1String("content")).toArray().at(0).toObject().value(QLatin1String("text")).toString();
    }
    if (exitCode == 0)
        QCOMPARE(echo, QStringLiteral("echo: era h\u00e9"));
    // The detection asks server/discover first.
    if (protocol != QLatin1String("2025"))
        QCOMPARE(sent.first().value(QLatin1String("method")).toString(), QStringLiteral("server/discover"));
    else
        QCOMPARE(sent.first().value(QLatin1String("method")).toString(), QStringLiteral("initialize"));
}

void TestEraInterop::sdkClient_data()
{
    QTest::addColumn<QString>("mode"); // era-sdk-client.mjs: legacy, auto or a pinned version
    QTest::addColumn<bool>("pelvaServer"); // false: the SDK's own server serving both eras, for comparison
    QTest::addColumn<QString>("era");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("http"); // pelva-echo-server --http instead of --stdio

    QTest::newRow("default > pelva-echo-server") << "legacy" << true << "legacy" << "2025-11-25" << false;
    QTest::newRow("auto > pelva-echo-server") << "auto" << true << "modern" << "2026-07-28" << false;
    QTest::newRow("pinned 2026-07-28 > pelva-echo-server") << "2026-07-28" << true << "modern" << "2026-07-28" << false;
    QTest::newRow("pinned 2026-07-28 > sdk server") << "2026-07-28" << false << "modern" << "2026-07-28" << false;
    QTest::newRow("auto > sdk server") << "auto" << false << "modern" << "2026-07-28" << false;
    QTest::newRow("default > pelva-echo-server --http") << "legacy" << true << "legacy" << "2025-11-25" << true;
    QTest::newRow("auto > pelva-echo-server --http") << "auto" << true << "modern" << "2026-07-28" << true;
    QTest::newRow("pinned 2026-07-28 > pelva-echo-server --http") << "2026-07-28" << true << "modern" << "2026-07-28" << true;
}

void TestEraInterop::sdkClient()
{
    QFETCH(QString, mode);
    QFETCH(bool, pelvaServer);
    QFETCH(QString, era);
    QFETCH(QString, version);
    QFETCH(bool, http);
    QStringList arguments{InteropPeer::script(QStringLiteral("era-sdk-client.mjs")), mode};
    QProcess server;
    if (http) {
        // It prints the URL it serves once listening.
        server.start(TestPaths::program(QStringLiteral("pelva-echo-server")),
                     {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")});
        QVERIFY(server.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&server] { return server.canReadLine(); }, 30000));
        arguments << QString::fromUtf8(server.readLine().trimmed());
    } else if (pelvaServer) {
        arguments << TestPaths::program(QStringLiteral("pelva-echo-server")) << QStringLiteral("--stdio");
    } else {
        arguments << node << InteropPeer::script(QStringLiteral("era-stdio-server.mjs")) << QStringLiteral("dual");
    }
    InteropPeer::Run result;
    const bool ran = InteropPeer::runToEnd(node, arguments, &result);
    if (http) {
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitCode(), 0);
    }
    QVERIFY2(ran, result.err.constData());
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(result.out.trimmed().split('\n').constLast()).object();
    QCOMPARE(summary.value(QLatin1String("era")).toString(), era);
    QCOMPARE(summary.value(QLatin1String("protocolVersion")).toString(), version);
    QCOMPARE(summary.value(QLatin1String("server")).toString(),
             pelvaServer ? QStringLiteral("pelva-echo-server") : QStringLiteral("era-stdio-server-dual"));
    QCOMPARE(summary.value(QLatin1String("echo")).toString(),
             pelvaServer ? QStringLiteral("era h\u00e9") : QStringLiteral("echo: era h\u00e9"));
}

QTEST_GUILESS_MAIN(TestEraInterop)
#include "tst_erainterop.moc"
