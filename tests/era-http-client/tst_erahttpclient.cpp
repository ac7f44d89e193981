/*
 * Runs pelva-client as a whole program, once per table row, against a freshly started SDK server,
 * and judges it by its exit code, its error text and the JSON messages it prints. Each row gives
 * the server, the --protocol value and the expected outcome. The test collects the messages sent,
 * finds the answer to a request by its id, and checks both against the row. Rows share nothing but
 * the node path, which initTestCase() sets before the first of them runs.
 */
#include "interoppeer.h"
#include "testpaths.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

// pelva-client over Streamable HTTP against SDK servers that serve the
// stateless revision only, both revisions, or the older ones only: which
// revision each --protocol setting settles on, and that every request of the
// stateless revision carries its envelope (the server checks its headers
// against it, so an answer proves them right).
class TestEraHttpClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pelvaClient_data();
    void pelvaClient();

private:
    // Program that runs the server scripts. It is not empty once initTestCase() has passed,
    // because the check there has found a node for pinnedNode() to fall back on.
    QString node;
};

namespace {

// Member of params._meta that carries the revision; on the older revisions a request must not have
// it.
const QString EnvelopeVersion = QStringLiteral("io.modelcontextprotocol/protocolVersion");

}

void TestEraHttpClient::initTestCase()
{
    // A skip here leaves out the other test functions as well.
    if (const char *reason = InteropPeer::secondSdkUnavailable())
        QSKIP(reason);
    node = InteropPeer::pinnedNode();
}

// Qt Test pairs this with pelvaClient() by name and runs that once for each row.
void TestEraHttpClient::pelvaClient_data()
{
    QTest::addColumn<QString>("server");   // modern, dual (era-http-server.mjs) or legacy (era-http-server-legacy.mjs)
    QTest::addColumn<QString>("protocol"); // pelva-client --protocol; empty: the default
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("version"); // the revision the run settles on, or a text of the error
    QTest::addColumn<bool>("stateless");

    QTest::newRow("default > stateless only") << "modern" << QString() << 0 << "2026-07-28" << true;
    QTest::newRow("auto > both") << "dual" << "auto" << 0 << "2026-07-28" << true;
    // The log of this row holds both openings: server/discover comes first, then initialize, on
    // whose answer the run settles.
    QTest::newRow("auto > older only") << "legacy" << "auto" << 0 << "2025-06-18" << false;
    QTest::newRow("2026 > stateless only") << "modern" << "2026" << 0 << "2026-07-28" << true;
    QTest::newRow("2026 > both") << "dual" << "2026" << 0 << "2026-07-28" << true;
    // The run fails, yet stateless is true: that forbids falling back to initialize. Since version
    // is an error text here, a request other than server/discover would fail the revision
    // comparison too.
    QTest::newRow("2026 > older only") << "legacy" << "2026" << 1 << "400: the server refused the request as malformed" << true;
    QTest::newRow("2025 > stateless only") << "modern" << "2025" << 4 << "initialize: the server answered with error -32022" << false;
}

void TestEraHttpClient::pelvaClient()
{
    QFETCH(QString, server);
    QFETCH(QString, protocol);
    QFETCH(int, exitCode);
    QFETCH(QString, version);
    QFETCH(bool, stateless);

    // Local to the row, so the server is ended on every way out, including the early return of a
    // failed check.
    InteropPeer peer;
    const QString script = server == QLatin1String("legacy") ? QStringLiteral("era-http-server-legacy.mjs") : QStringLiteral("era-http-server.mjs");
    QStringList serverArguments{InteropPeer::script(script)};
    // Only the script that serves two of the variants is told which one to be.
    if (server != QLatin1String("legacy"))
        serverArguments << server;
    QVERIFY2(peer.start(node, serverArguments), qPrintable(peer.errorString()));
    const QUrl url(QString::fromUtf8(peer.readFirstLine()));
    // readFirstLine() gives an empty text when the server printed no line in time or ended early,
    // and the URL is then invalid.
    QVERIFY2(url.isValid() && !url.isEmpty(), qPrintable(peer.errorString()));

    QStringList arguments{QStringLiteral("--http"), url.toString(), QStringLiteral("--json"), QStringLiteral("--timeout"), QStringLiteral("20"),
                          QStringLiteral("--call"), QStringLiteral("echo"), QStringLiteral("{\"text\":\"era h\u00e9\"}")};
    if (!protocol.isEmpty())
        arguments << QStringLiteral("--protocol") << protocol;
    InteropPeer::Run result;
    // False means that the client did not start or finish; a run that ended with an error code
    // still passes here and is judged on the next line.
    QVERIFY2(InteropPeer::runToEnd(TestPaths::program(QStringLiteral("pelva-client")), arguments, &result), result.err.constData());
    QVERIFY2(result.exitCode == exitCode, result.out + result.err);
    if (exitCode != 0)
        QVERIFY2(result.err.contains(version.toUtf8()), result.err.constData());

    QList<QJsonObject> sent;
    QHash<int, QJsonObject> answers;
    for (const QByteArray &line : result.out.split('\n')) {
        // The first two characters mark the direction: "> {...}" was sent, "< {...}" received.
        // Lines with neither mark are ignored below, whatever they parse to.
        const QJsonObject message = QJsonDocument::fromJson(line.mid(2)).object();
        // What the server sends on its own account has a method and is left out, since its ids
        // could coincide with those of the client's requests.
        if (line.startsWith("> "))
            sent.append(message);
        else if (line.startsWith("< ") && !message.contains(QLatin1String("method")))
            answers.insert(message.value(QLatin1String("id")).toInt(), message);
    }
    QVERIFY(!sent.isEmpty());
    QString echo;
    bool initialized = false;
    for (const QJsonObject &message : std::as_const(sent)) {
        const QString method = message.value(QLatin1String("method")).toString();
        const QJsonObject meta = message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject();
        const QJsonObject answerResult = answers.value(message.value(QLatin1String("id")).toInt()).value(QLatin1String("result")).toObject();
        if (method == QLatin1String("initialize") || method == QLatin1String("notifications/initialized")) {
            // Under the stateless revision neither handshake message may appear, even when the run
            // fails.
            QVERIFY2(!stateless, qPrintable(method));
            if (method == QLatin1String("initialize") && exitCode == 0) {
                QCOMPARE(answerResult.value(QLatin1String("protocolVersion")).toString(), version);
                initialized = true;
            }
            continue;
        }
        if (method == QLatin1String("server/discover")) {
            // Compared with the fixed revision, not with version: the probe carries the newest one
            // even where the run then settles on 2025-06-18.
            QCOMPARE(meta.value(EnvelopeVersion).toString(), QStringLiteral("2026-07-28"));
            continue;
        }
        // Notifications have no id and get no answer to compare.
        if (!message.contains(QLatin1String("id")))
            continue;
        if (stateless) {
            QCOMPARE(meta.value(EnvelopeVersion).toString(), version);
            QCOMPARE(answerResult.value(QLatin1String("resultType")).toString(), QStringLiteral("complete"));
        } else {
            QVERIFY2(!meta.contains(EnvelopeVersion), qPrintable(method));
        }
        // With no content in the answer the chain of lookups ends in an empty text, which the
        // comparison after the loop rejects.
        if (method == QLatin1String("tools/call"))
            echo = answerResult.value(QLatin1String("content")).toArray().at(0).toObject().value(QLatin1String("text")).toString();
    }
    if (exitCode == 0) {
        // The accented letter shows that text outside ASCII survives the way from the command line
        // to the server and back.
        QCOMPARE(echo, QStringLiteral("echo: era h\u00e9"));
        // On the older revisions this catches a run that succeeded without ever sending
        // initialize.
        QCOMPARE(initialized, !stateless);
    }
    // The default, an empty protocol, belongs to the first branch: without the option the client
    // must probe just as with auto.
    if (protocol != QLatin1String("2025"))
        QCOMPARE(sent.first().value(QLatin1String("method")).toString(), QStringLiteral("server/discover"));
    else
        QCOMPARE(sent.first().value(QLatin1String("method")).toString(), QStringLiteral("initialize"));
}

QTEST_GUILESS_MAIN(TestEraHttpClient)
#include "tst_erahttpclient.moc"
