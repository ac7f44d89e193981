/*
 * Runs the example client as a child process and judges it from outside, by exit status and
 * standard output. The fake server lives in the test process, so it can answer only while the
 * test's event loop runs. The row's Call value steers the POST handler. In the answered case,
 * tools/call opens an event stream that carries just a ping; the client's reply to it comes in as
 * a separate POST, and that POST releases the tool result onto the first stream.
 */
#include "fakehttpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

#include <functional>

// The README's Streamable HTTP client example, as a user would copy it,
// against a fake server: what it prints and the status it ends with, for an
// answer, the server's error, and the error answer its transport makes up
// when the server leaves a request unanswered.
class TestReadmeClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcome_data();
    void outcome();
};

namespace {

enum class Call {
    Answered, // a ping of the server first, then the tool's text once the ping is answered
    ServerError, // a JSON-RPC error answer
    ConnectionLost, // the connection closes without an answer
    NoEndpoint, // every POST gets 404: no MCP server at that URL
};

// Server-sent events end a data line at a newline and an event at a blank line, so the JSON must
// be compact to stay on one line.
QByteArray sseEvent(const QJsonObject &message)
{
    return "event: message\ndata: " + QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n\n";
}

}

// Lets Call be a table column. The macro specializes a Qt template, so it has to stand outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Call)

void TestReadmeClient::outcome_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("printed");

    QTest::newRow("answered") << Call::Answered << 0 << QByteArray("Hello from my-app\n");
    // The failing rows expect nothing on standard output; what the client writes to standard error
    // is shown only if the exit code is wrong.
    QTest::newRow("the server's error") << Call::ServerError << 1 << QByteArray();
    QTest::newRow("connection lost: the transport's error answer") << Call::ConnectionLost << 1 << QByteArray();
    QTest::newRow("404: no MCP server there") << Call::NoEndpoint << 1 << QByteArray();
}

void TestReadmeClient::outcome()
{
    QFETCH(Call, call);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, printed);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setDefaultAnswer("DELETE", FakeHttpServer::Answer::empty(200));
    // Links two requests: tools/call stores its exchange here, and the later ping answer writes to
    // it. It stays null in rows that send no ping.
    FakeHttpServer::Exchange *toolCall = nullptr;
    QByteArray toolResult;
    QJsonObject pingAnswer;
    // The text id is how the handler recognises the client's answer, since a JSON-RPC response has
    // no method.
    const QJsonObject ping{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), QStringLiteral("server-ping")},
                           {QStringLiteral("method"), QStringLiteral("ping")}};
    server.setHandler("POST", [&](FakeHttpServer::Exchange *exchange) {
        const QJsonObject message = exchange->request().json();
        const QString method = message.value(QLatin1String("method")).toString();
        // Common start of the replies below: the request's id is echoed, and a copy gets either a
        // result or an error.
        const QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), message.value(QLatin1String("id"))}};
        // Tested before the method, so that even initialize fails and the client never gets a
        // session.
        if (call == Call::NoEndpoint) {
            exchange->respond(FakeHttpServer::Answer::empty(404));
        } else if (method == QLatin1String("initialize")) {
            QJsonObject result = answer;
            result.insert(QStringLiteral("result"),
                          QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                                      {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
                                      {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("fake")},
                                                                                 {QStringLiteral("version"), QStringLiteral("1")}}}});
            exchange->respond(FakeHttpServer::Answer::json(200, QJsonDocument(result).toJson(QJsonDocument::Compact))
                                  .withHeader("Mcp-Session-Id", "readme-session"));
        } else if (method == QLatin1String("tools/call")) {
            if (call == Call::ConnectionLost) {
                exchange->respond(FakeHttpServer::Answer::hangUp());
            } else if (call == Call::ServerError) {
                QJsonObject error = answer;
                error.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32602},
                                                                  {QStringLiteral("message"), QStringLiteral("Unknown tool")}});
                exchange->respond(FakeHttpServer::Answer::json(200, QJsonDocument(error).toJson(QJsonDocument::Compact)));
            } else {
                // The answer waits on the stream until the client has answered the ping.
                toolCall = exchange;
                QJsonObject result = answer;
                result.insert(QStringLiteral("result"), QJsonObject{{QStringLiteral("content"), QJsonArray{QJsonObject{
                    {QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), QStringLiteral("Hello from my-app")}}}}});
                // KeepOpen leaves the response unfinished, so the tool result can still be written
                // to it. Setting toolResult afterwards is in time, because the ping's answer is
                // handled only once control is back in the event loop.
                exchange->respond(FakeHttpServer::Answer::eventStream(sseEvent(ping), FakeHttpServer::Answer::End::KeepOpen));
                toolResult = sseEvent(result);
            }
        } else if (message.value(QLatin1String("id")) == ping.value(QLatin1String("id"))) {
            pingAnswer = message;
            exchange->respond(FakeHttpServer::Answer::empty(202));
            // Writing the held result and closing the stream completes the original tools/call; a
            // client that ignored the ping would never get its text.
            if (toolCall) {
                toolCall->write(toolResult);
                toolCall->close();
            }
        } else {
            // Messages that need no reply body, such as notifications, are just accepted.
            exchange->respond(FakeHttpServer::Answer::empty(202));
        }
    });

    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELVA_README_CLIENT_URL"), server.url().toString());
    client.setProcessEnvironment(environment);
    // The macro must expand to a string literal, since QStringLiteral takes nothing else.
    client.start(QStringLiteral(PELVA_README_CLIENT), {});
    QVERIFY(client.waitForStarted());
    // qWaitFor keeps processing events, which the fake server needs to answer the child.
    // QProcess::waitForFinished() would block this thread, and both sides would wait for each
    // other until the timeout.
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 30000));
    const QByteArray errors = client.readAllStandardError();
    // Checked first because an exit code means something only after a normal exit.
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QVERIFY2(client.exitCode() == exitCode, errors.constData());
    QCOMPARE(client.readAllStandardOutput(), printed);
    if (call == Call::Answered) {
        // Only this row sends a ping. The whole object is compared, so the result must be present
        // and empty, and an additional member would fail the test.
        QCOMPARE(pingAnswer, QJsonObject({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                          {QStringLiteral("id"), QStringLiteral("server-ping")},
                                          {QStringLiteral("result"), QJsonObject()}}));
    }
}

QTEST_GUILESS_MAIN(TestReadmeClient)
#include "tst_readmeclient.moc"
