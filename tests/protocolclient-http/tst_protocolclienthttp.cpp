/*
 * Checks which protocol revision a client settles on, by running a real client and transport
 * against a fake HTTP server inside the test process. Each table row scripts the answers to
 * server/discover and states the expected order of POSTs, error code, revision and transport
 * warning. The POST handler takes the scripted answers one by one and serves initialize and
 * tools/list with fixed results. A row that connects then sends tools/list, whose headers show
 * which revision is really in use. The row's warning has to be registered before connecting, and
 * the client's timeout set before the handler uses up the first answer.
 */
#include "fakehttpserver.h"

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolclient.h"
#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using Answer = FakeHttpServer::Answer;
using Exchange = FakeHttpServer::Exchange;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

// The discoverAnswers column holds a QList of this type, which Qt's meta-type system accepts once
// the element type is declared.
Q_DECLARE_METATYPE(FakeHttpServer::Answer)

// McpProtocolClient choosing the protocol revision over Streamable HTTP:
// what each answer to server/discover leads to, on the wire.
class tst_ProtocolClientHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs these two by name: the _data slot fills the table, then detection() runs once
    // for each row.
    void detection_data();
    void detection();
};

namespace {

const QByteArray discoverResult = R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})";

// The answer, with "ID" standing for the request's id.
Answer withId(Answer answer, const QJsonValue &id)
{
    // QJsonDocument holds only an array or an object, so the id is wrapped in an array and the
    // brackets are cut off: 7 becomes [7], then 7, and a string id keeps its quotes. The
    // replacement is case-sensitive and hits every "ID" in the body, so no other text there may
    // contain it; the lowercase "id" key is left alone.
    answer.body.replace("ID", QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
    return answer;
}

} // namespace

void tst_ProtocolClientHttp::detection_data()
{
    QTest::addColumn<McpProtocolClient::ProtocolRevision>("revision");
    QTest::addColumn<QList<Answer>>("discoverAnswers"); // in turn
    QTest::addColumn<QStringList>("methods");            // what reaches the server up to the connection
    QTest::addColumn<int>("errorCode");                  // of the connection's reply; 0: connected
    QTest::addColumn<bool>("stateless");
    QTest::addColumn<QString>("warning");                // the transport's, for a failed POST

    const auto Auto = McpProtocolClient::AutomaticRevision;
    const QStringList discover{QStringLiteral("server/discover")};
    // Falling back costs one discover, then the full older handshake, with the notification last.
    const QStringList fallback{QStringLiteral("server/discover"), QStringLiteral("initialize"), QStringLiteral("notifications/initialized")};
    // The raw string stops after "result":, so the appended brace closes the outer object.
    const Answer found = Answer::json(200, R"({"jsonrpc":"2.0","id":ID,"result":)" + discoverResult + "}");
    const Answer unsupported = Answer::json(400, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2026-07-28"}}})");

    QTest::newRow("discover answered") << Auto << QList<Answer>{found} << discover << 0 << true << QString();
    // Two scripted answers mean two discover requests: the first is refused, but the refusal lists
    // 2026-07-28, so the second try succeeds without initialize.
    QTest::newRow("400 -32022 listing the version: asked again") << Auto << QList<Answer>{unsupported, found}
        << QStringList{QStringLiteral("server/discover"), QStringLiteral("server/discover")} << 0 << true << QString();
    QTest::newRow("pinned: 400 -32022 listing the version: asked again") << McpProtocolClient::StatelessRevision << QList<Answer>{unsupported, found}
        << QStringList{QStringLiteral("server/discover"), QStringLiteral("server/discover")} << 0 << true << QString();
    // Only 2027-01-01 is on offer, so there is neither a second discover nor a fallback, and the
    // server's own code becomes the reply's error.
    QTest::newRow("400 -32022 listing only unknown stateless versions")
        << Auto << QList<Answer>{Answer::json(400, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32022,"message":"no","data":{"supported":["2027-01-01"],"requested":"2026-07-28"}}})")}
        << discover << -32022 << false << QString();
    QTest::newRow("404 -32601: the older revisions") << Auto << QList<Answer>{Answer::json(404, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"Method not found"}})")}
        << fallback << 0 << false << QString();
    QTest::newRow("400 -32020 with the id: the older revisions") << Auto << QList<Answer>{Answer::json(400, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32020,"message":"mismatch"}})")}
        << fallback << 0 << false << QString();
    // With a null id the error names no request, and the row expects the failed-POST warning as
    // well as the fallback; the row before, with the same status but the request's id, expects no
    // warning.
    QTest::newRow("400 with id null: the older revisions") << Auto << QList<Answer>{Answer::json(400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Server not initialized"}})")}
        << fallback << 0 << false << QStringLiteral("^Post failed: 400 ");
    QTest::newRow("405 without a body: the older revisions") << Auto << QList<Answer>{Answer::empty(405)} << fallback << 0 << false
                                                             << QStringLiteral("^Post failed: 405 ");
    QTest::newRow("401: no fallback") << Auto << QList<Answer>{Answer::text(401, "who?")} << discover << -32000 << false << QStringLiteral("^Post failed: 401 ");
    QTest::newRow("403: no fallback") << Auto << QList<Answer>{Answer::empty(403)} << discover << -32000 << false << QStringLiteral("^Post failed: 403 ");
    QTest::newRow("503: no fallback") << Auto << QList<Answer>{Answer::text(503, "busy")} << discover << -32000 << false << QStringLiteral("^Post failed: 503 ");
    // The body is valid JSON but has neither an id nor a result, so the HTTP exchange succeeds
    // while the request stays unanswered.
    QTest::newRow("200 without the answer: no fallback") << Auto << QList<Answer>{Answer::json(200, "{}")} << discover << -32000 << false
                                                         << QStringLiteral("^Reply without answer\\. Request: ");
    // Status -1 never goes on the wire; the handler takes it as the sign to stay silent.
    QTest::newRow("no answer in time: no fallback") << Auto << QList<Answer>{Answer::empty(-1)} << discover << int(McpProtocolReply::TimedOut) << false
                                                    << QString();
    // The same number as the expected error of the 401 row, but here it arrives in the server's
    // JSON-RPC answer, and the client still falls back.
    QTest::newRow("a server's own -32000 in a 400: the older revisions")
        << Auto << QList<Answer>{Answer::json(400, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32000,"message":"Bad Request: no session"}})")}
        << fallback << 0 << false << QString();
    // The same answer leads to initialize under AutomaticRevision; a pinned client reports the
    // error instead.
    QTest::newRow("pinned: 404 -32601 fails") << McpProtocolClient::StatelessRevision
        << QList<Answer>{Answer::json(404, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"Method not found"}})")} << discover << -32601 << false << QString();
}

void tst_ProtocolClientHttp::detection()
{
    QFETCH(McpProtocolClient::ProtocolRevision, revision);
    QFETCH(QList<Answer>, discoverAnswers);
    QFETCH(QStringList, methods);
    QFETCH(int, errorCode);
    QFETCH(bool, stateless);
    QFETCH(QString, warning);

    FakeHttpServer server;
    QVERIFY(server.listen());
    // QFETCH made a local copy of the list, so taking answers from it does not change the table. A
    // discover request beyond the scripted ones drops to the last branch, gets an empty 202 and
    // shows up as an extra entry in the comparison of methods.
    server.setHandler("POST", [&discoverAnswers](Exchange *exchange) {
        const QJsonObject body = exchange->request().json();
        const QString method = body.value(QLatin1String("method")).toString();
        const QJsonValue id = body.value(QLatin1String("id"));
        if (method == QLatin1String("server/discover") && !discoverAnswers.isEmpty()) {
            const Answer answer = discoverAnswers.takeFirst();
            // A negative status: never answered.
            if (answer.status >= 0)
                exchange->respond(withId(answer, id));
        }
        else if (method == QLatin1String("initialize"))
            exchange->respond(withId(Answer::json(200, R"({"jsonrpc":"2.0","id":ID,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"old","version":"1"}}})"), id)
                                  .withHeader("Mcp-Session-Id", "s1"));
        else if (method == QLatin1String("tools/list"))
            exchange->respond(withId(Answer::json(200, R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[]}})"), id));
        else
            exchange->respond(Answer::empty(202));
    });

    // Declared before the client, so it is destroyed after the client that was given its address.
    McpClientStreamableHttpPluginInterface transport;
    McpProtocolSettings settings;
    settings.setServerUrl(server.url());
    transport.setProtocolSettings(settings);
    McpProtocolClient client(QStringLiteral("tst"), QStringLiteral("1"));
    client.setProtocolRevision(revision);
    // Only the silent row shortens the timeout, so that TimedOut arrives before the ten-second
    // wait below gives up. constFirst() needs at least one scripted answer in every row.
    if (discoverAnswers.constFirst().status < 0)
        client.setRequestTimeout(300);
    client.attach(&transport);
    QSignalSpy connected(&client, &McpProtocolClient::connected);

    // Qt Test fails the row if a message registered here never appears, so this also checks that
    // the warning is issued.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    McpProtocolReply *reply = client.connectToServer();
    QSignalSpy finished(reply, &McpProtocolReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->errorCode(), errorCode);
    // The connected signal must fire exactly once on success and not at all on failure.
    QCOMPARE(connected.count(), errorCode == 0 ? 1 : 0);
    QCOMPARE(client.isStateless(), stateless);
    // notifications/initialized may still be on its way.
    QTRY_COMPARE(server.count("POST"), int(methods.size()));
    QStringList sent;
    for (const FakeHttpServer::Request &request : server.requests("POST"))
        sent << request.json().value(QLatin1String("method")).toString();
    QCOMPARE(sent, methods);
    // Rows failing on an HTTP status carry it in the error data; the "{}" row does not. The test
    // goes by the pattern text: "^Post failed: 401 " does not start with "^Reply", so httpStatus
    // is expected.
    if (errorCode == -32000)
        QCOMPARE(reply->errorData().toObject().contains(QLatin1String("httpStatus")), !warning.startsWith(QLatin1String("^Reply")));
    // Without a connection there is nothing to send tools/list over.
    if (errorCode != 0)
        return;

    // The next request goes out in the revision chosen.
    McpProtocolReply *list = client.listTools();
    QSignalSpy listed(list, &McpProtocolReply::finished);
    QVERIFY(listed.wait(10000));
    QVERIFY(!list->hasError());
    // The wait on the POST count above has already seen the handshake's last notification arrive,
    // so the latest POST can only be tools/list.
    const FakeHttpServer::Request last = server.requests("POST").constLast();
    QCOMPARE(last.json().value(QLatin1String("method")).toString(), QStringLiteral("tools/list"));
    // The stateless revision names the method in a header and has no session.
    if (stateless) {
        QCOMPARE(last.header("MCP-Protocol-Version"), QByteArray("2026-07-28"));
        QCOMPARE(last.header("Mcp-Method"), QByteArray("tools/list"));
        QVERIFY(!last.hasHeader("Mcp-Session-Id"));
    } else {
        // Both values come from the fake initialize answer: its protocolVersion and its session
        // header must be repeated on later requests.
        QCOMPARE(last.header("MCP-Protocol-Version"), QByteArray("2025-11-25"));
        QCOMPARE(last.header("Mcp-Session-Id"), QByteArray("s1"));
        QVERIFY(!last.hasHeader("Mcp-Method"));
    }
    transport.stop();
}

QTEST_GUILESS_MAIN(tst_ProtocolClientHttp)
#include "tst_protocolclienthttp.moc"
