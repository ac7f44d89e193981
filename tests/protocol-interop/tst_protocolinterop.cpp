/*
 * Runs one exchange between two separate processes, pelva-everything-server and an SDK client
 * script, once over streamable HTTP and once over stdio. Over HTTP the test starts the server and
 * passes the URL from its first output line to the client; over stdio it starts no server and
 * passes on the server's command line instead. The client reports what it saw as one JSON object
 * on its first output line. The checks that follow read that object, so they run after the client
 * has ended with exit code 0.
 */
#include "interoppeer.h"
#include "testpaths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The SDK client lists and calls every fixture tool of
// pelva-everything-server, reads its resources and gets its prompts.
class TestProtocolInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sdkClient_data();
    void sdkClient();
};

void TestProtocolInterop::sdkClient_data()
{
    QTest::addColumn<bool>("overHttp");
    QTest::newRow("streamable http") << true;
    QTest::newRow("stdio") << false;
}

void TestProtocolInterop::sdkClient()
{
    QFETCH(bool, overHttp);
    // Asked before a process is started, so a machine that cannot run the script reports the
    // reason as a skip and not as a failure.
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
    const QString serverProgram = TestPaths::program(QStringLiteral("pelva-everything-server"));

    // Declared before the client and outside the branch: locals are destroyed in reverse order, so
    // an HTTP server is still there while the client runs. In the stdio row this object stays
    // unstarted.
    InteropPeer server;
    QStringList clientArguments;
    if (overHttp) {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port
        // is known only from the line the server prints.
        QVERIFY2(server.start(serverProgram, {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")}),
                 qPrintable(server.errorString()));
        const QByteArray url = server.readFirstLine();
        QVERIFY(url.startsWith("http://127.0.0.1:"));
        clientArguments = {QString::fromLatin1(url)};
    } else {
        clientArguments = {QStringLiteral("--stdio"), serverProgram, QStringLiteral("--stdio")};
    }

    InteropPeer client;
    QVERIFY2(client.startScript(QStringLiteral("everything-sdk-client.mjs"), clientArguments), qPrintable(client.errorString()));
    // The line is read first, with up to 60 seconds for the whole exchange; the process then has
    // 20 more to end. The exit code means something only after that end.
    const QByteArray line = client.readFirstLine(60000);
    QVERIFY2(client.waitForEnd(20000), "the SDK client did not end");
    QCOMPARE(client.process().exitCode(), 0);
    // Text that is not a JSON object parses to an empty one, so the check below catches a missing
    // line as well as a broken one, and prints what came.
    const QJsonObject seen = QJsonDocument::fromJson(line).object();
    QVERIFY2(!seen.isEmpty(), line.constData());

    QCOMPARE(seen.value(QLatin1String("server")).toString(), QStringLiteral("pelva-everything-server"));
    QCOMPARE(seen.value(QLatin1String("errors")).toArray().size(), 0);
    const QStringList fixtureTools{
        QStringLiteral("test_simple_text"), QStringLiteral("test_image_content"), QStringLiteral("test_audio_content"),
        QStringLiteral("test_embedded_resource"), QStringLiteral("test_multiple_content_types"),
        QStringLiteral("test_error_handling"), QStringLiteral("test_tool_with_logging"),
        QStringLiteral("test_tool_with_progress"), QStringLiteral("test_sampling"), QStringLiteral("test_elicitation"),
        QStringLiteral("test_elicitation_sep1034_defaults"), QStringLiteral("test_elicitation_sep1330_enums"),
        QStringLiteral("json_schema_2020_12_tool"), QStringLiteral("test_reconnection"),
        // The stateless revision's diagnostics serve the older one too.
        QStringLiteral("test_missing_capability"), QStringLiteral("test_logging_tool"), QStringLiteral("test_streaming_elicitation"),
        QStringLiteral("test_header_parameter"), QStringLiteral("test_trigger_tool_change"), QStringLiteral("test_trigger_prompt_change"),
        // Multi-round tools: in this revision the server asks the client itself.
        QStringLiteral("test_input_required_result_elicitation"), QStringLiteral("test_input_required_result_sampling"),
        QStringLiteral("test_input_required_result_list_roots"), QStringLiteral("test_input_required_result_request_state"),
        QStringLiteral("test_input_required_result_tampered_state"), QStringLiteral("test_input_required_result_multiple_inputs"),
        QStringLiteral("test_input_required_result_multi_round"), QStringLiteral("test_input_required_result_capabilities")};
    QStringList listed;
    for (const QJsonValue &name : seen.value(QLatin1String("tools")).toArray())
        listed.append(name.toString());
    // Compares order as well as names: a tool added to the server must be added here at the same
    // position.
    QCOMPARE(listed, fixtureTools);

    const QJsonObject calls = seen.value(QLatin1String("calls")).toObject();
    // An absent call would read as an empty object with isError false, which the loop below cannot
    // tell from a success. The count is therefore compared first.
    QCOMPARE(calls.keys().size(), fixtureTools.size());
    const auto call = [&calls](const char *name) { return calls.value(QLatin1String(name)).toObject(); };
    // Renders the list of content types as compact JSON text, so one string comparison covers
    // number, order and names.
    const auto types = [&call](const char *name) {
        return QString::fromUtf8(QJsonDocument(call(name).value(QLatin1String("types")).toArray()).toJson(QJsonDocument::Compact));
    };
    for (const QString &name : fixtureTools)
        QCOMPARE(calls.value(name).toObject().value(QLatin1String("isError")).toBool(), name == QLatin1String("test_error_handling"));
    QCOMPARE(call("test_simple_text").value(QLatin1String("text")).toString(), QStringLiteral("This is a simple text response for testing."));
    QCOMPARE(types("test_image_content"), QStringLiteral("[\"image\"]"));
    QCOMPARE(types("test_audio_content"), QStringLiteral("[\"audio\"]"));
    QCOMPARE(types("test_embedded_resource"), QStringLiteral("[\"resource\"]"));
    QCOMPARE(types("test_multiple_content_types"), QStringLiteral("[\"text\",\"image\",\"resource\"]"));
    QCOMPARE(call("test_tool_with_progress").value(QLatin1String("progress")).toArray(), QJsonArray({0, 50, 100}));
    QCOMPARE(call("test_sampling").value(QLatin1String("text")).toString(), QStringLiteral("LLM response: echo of value of prompt"));
    QVERIFY(call("test_elicitation").value(QLatin1String("text")).toString().contains(QLatin1String("\"username\":\"ann\"")));
    // Only the nine characters of the prefix are compared; the rest of the text is left open.
    QCOMPARE(call("test_missing_capability").value(QLatin1String("text")).toString().left(9), QStringLiteral("Sampled: "));
    QVERIFY(call("test_streaming_elicitation").value(QLatin1String("text")).toString().startsWith(QLatin1String("Elicitation completed: action=accept")));
    QCOMPARE(call("test_header_parameter").value(QLatin1String("text")).toString(), QStringLiteral("Region: value of region"));
    QCOMPARE(call("test_input_required_result_sampling").value(QLatin1String("text")).toString(),
             QStringLiteral("The model says: echo of What is the capital of France?"));
    QCOMPARE(call("test_input_required_result_list_roots").value(QLatin1String("text")).toString(), QStringLiteral("Roots: file:///srv/interop"));
    QCOMPARE(call("test_input_required_result_request_state").value(QLatin1String("text")).toString(), QStringLiteral("Confirmed, state-ok"));
    QCOMPARE(call("test_input_required_result_multiple_inputs").value(QLatin1String("text")).toString(), QStringLiteral("All three inputs received"));
    // The log texts of two tools in one list: the first three come from one, the last two from the
    // other, in the order the tools were called.
    QCOMPARE(seen.value(QLatin1String("logs")).toArray(),
             QJsonArray({QStringLiteral("Tool execution started"), QStringLiteral("Tool processing data"),
                         QStringLiteral("Tool execution completed"), QStringLiteral("Logging tool started"),
                         QStringLiteral("Logging tool finished")}));
    QCOMPARE(seen.value(QLatin1String("logsAfterSetLevel")).toInt(), 0);
    // -32602 is JSON-RPC's code for invalid params.
    QCOMPARE(seen.value(QLatin1String("unknownTool")).toInt(), -32602);

    const QJsonObject resources = seen.value(QLatin1String("resources")).toObject();
    // QJsonObject::keys() is sorted, so the expected URIs stand in alphabetical order, not in the
    // server's.
    QCOMPARE(resources.keys(), QStringList({QStringLiteral("test://static-binary"), QStringLiteral("test://static-text"),
                                            QStringLiteral("test://watched-resource")}));
    QCOMPARE(resources.value(QLatin1String("test://static-text")).toObject().value(QLatin1String("text")).toString(),
             QStringLiteral("This is the content of the static text resource."));
    QVERIFY(resources.value(QLatin1String("test://static-binary")).toObject().value(QLatin1String("blob")).toString().startsWith(QLatin1String("iVBOR")));
    QCOMPARE(seen.value(QLatin1String("templated")).toString(), QStringLiteral("{\"data\":\"Data for ID: 7\",\"id\":\"7\",\"templateTest\":true}"));
    // Four fixtures and the one test_trigger_prompt_change added.
    QCOMPARE(seen.value(QLatin1String("prompts")).toObject().size(), 5);
    QCOMPARE(seen.value(QLatin1String("completion")).toArray(), QJsonArray({QStringLiteral("paris"), QStringLiteral("park"), QStringLiteral("party")}));
}

// A main without a GUI: the test needs an event loop for its processes, but no display.
QTEST_GUILESS_MAIN(TestProtocolInterop)
#include "tst_protocolinterop.moc"
