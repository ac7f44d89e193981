/*
 * Checks the HTTP headers the client derives from a JSON-RPC message: how one value is encoded,
 * which parameters a tool schema declares through "x-mcp-header", and the full header list for a
 * message. The tests build on each other, since headers() feeds the result of toolDeclarations()
 * into the header list, and expected values that need encoding are built with base64(). Each slot
 * runs once per row of its _data slot. Both list tests sort what they got, so rows must give their
 * expected parameters in sorted order.
 */
#include "mcpclientrequestheaders_p.h"

#include <QJsonDocument>
#include <QTest>

using HeaderList = McpClientRequestHeaders::HeaderList;

class tst_ClientRequestHeaders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeValue_data();
    void encodeValue();
    void toolDeclarations_data();
    void toolDeclarations();
    void headers_data();
    void headers();
};

namespace {

// Parses the JSON of a row. A typing mistake in a row aborts the whole run here, as an empty
// object could otherwise pass for a valid "no headers" or "no declarations" case.
QJsonObject object(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonObject parsed = QJsonDocument::fromJson(json, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON in a test row: %s", json.constData());
    return parsed;
}

// Builds the expected sentinel form around the base64 of the given bytes. Text that is not ASCII
// must be turned into UTF-8 by the caller first.
QByteArray base64(const QByteArray &utf8)
{
    return "=?base64?" + utf8.toBase64() + "?=";
}

// Builds a request whose _meta carries the protocol version and client capabilities. As _meta
// follows directly, params must be empty or end with a comma, as in "name":"t", and the method is
// inserted without any JSON escaping.
QByteArray envelopeCall(const QByteArray &method, const QByteArray &params)
{
    return R"({"jsonrpc":"2.0","id":3,"method":")" + method + R"(","params":{)" + params
        + R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
}

// Must stay equal to the version inside envelopeCall(), since the header is expected to repeat
// what the message says.
const HeaderList::value_type version{"MCP-Protocol-Version", "2026-07-28"};

// The expected headers in the order they are compared: version, method, then whatever the row
// adds, with Mcp-Name ahead of the parameters.
HeaderList list(const QByteArray &method, HeaderList more = {})
{
    // The method is prepended first so that the version ends up in front of it.
    more.prepend({"Mcp-Method", method});
    more.prepend(version);
    return more;
}

// A tool schema with the "x-mcp-header" parameters of the custom-headers rows.
const QByteArray customSchema = R"({"type":"object","properties":{
    "region":{"type":"string","x-mcp-header":"Region"},
    "priority":{"type":"integer","x-mcp-header":"Priority"},
    "verbose":{"type":"boolean","x-mcp-header":"Verbose"},
    "place":{"type":"object","properties":{"city":{"type":"string","x-mcp-header":"City"}}},
    "float_val":{"type":"number"},
    "query":{"type":"string"}}})";

} // namespace

void tst_ClientRequestHeaders::encodeValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");

    // Qt Test stores a bare literal as a QString, which suits the value column; the encoded column
    // holds bytes and needs the explicit QByteArray.
    QTest::newRow("plain token") << "us-west1" << QByteArray("us-west1");
    QTest::newRow("spaces inside") << "hello big world" << QByteArray("hello big world");
    QTest::newRow("tab inside") << "a\tb" << QByteArray("a\tb");
    QTest::newRow("URI with an escape") << "file:///path/to/file%20name.txt" << QByteArray("file:///path/to/file%20name.txt");
    // Without the closing "?=" the text cannot be mistaken for an encoded value, so it goes out
    // unchanged.
    QTest::newRow("sentinel prefix alone") << "=?base64?x" << QByteArray("=?base64?x");
    QTest::newRow("empty") << "" << QByteArray("=?base64?" "?=");
    QTest::newRow("non-ASCII") << QStringLiteral("R\u00e9gion \u65e5\u672c") << base64(QStringLiteral("R\u00e9gion \u65e5\u672c").toUtf8());
    // HTTP recipients strip white space around a field value, so a space or tab at either end
    // survives only as base64, while one inside may stay plain.
    QTest::newRow("leading space") << " left" << base64(" left");
    QTest::newRow("trailing space") << "right " << base64("right ");
    QTest::newRow("leading tab") << "\tx" << base64("\tx");
    // The hex escape ends at "z", which is no hex digit; a letter from a to f there would become
    // part of the escape.
    QTest::newRow("control character") << "a\x01z" << base64("a\x01z");
    // Sent raw, CR LF would end the header line and turn the rest of the value into a header of
    // its own.
    QTest::newRow("CR LF, a header injection") << "a\r\nX-Evil: 1" << base64("a\r\nX-Evil: 1");
    QTest::newRow("DEL") << "a\x7f" << base64("a\x7f");
    // A plain value with the complete sentinel shape is encoded once more; otherwise the receiver
    // would decode it and get a different text.
    QTest::newRow("looks like a sentinel") << "=?base64?ZWNobw==?=" << base64("=?base64?ZWNobw==?=");
}

void tst_ClientRequestHeaders::encodeValue()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(McpClientRequestHeaders::encodeValue(value), encoded);
}

void tst_ClientRequestHeaders::toolDeclarations_data()
{
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<QStringList>("parameters"); // "path=Header"
    QTest::addColumn<QString>("problem");        // part of the problem text; empty: valid

    QTest::newRow("no declarations") << QByteArray(R"({"type":"object","properties":{"a":{"type":"number"}}})") << QStringList() << QString();
    QTest::newRow("empty schema") << QByteArray("{}") << QStringList() << QString();
    // The nested parameter is found by its full path, "place.city". The schema declares region
    // first; the row lists the paths sorted, as the test does.
    QTest::newRow("string, integer, boolean, nested") << customSchema
        << QStringList{QStringLiteral("place.city=City"), QStringLiteral("priority=Priority"), QStringLiteral("region=Region"), QStringLiteral("verbose=Verbose")} << QString();
    QTest::newRow("every token character") << QByteArray(R"({"properties":{"a":{"type":"string","x-mcp-header":"A1!#$%&'*+-.^_`|~"}}})")
        << QStringList{QStringLiteral("a=A1!#$%&'*+-.^_`|~")} << QString();

    // Wraps one property schema as the only property, "p", of an object schema. The argument must
    // be a complete JSON object.
    const auto one = [](const QByteArray &property) {
        return R"({"type":"object","properties":{"p":)" + property + "}}";
    };
    QTest::newRow("empty name") << one(R"({"type":"string","x-mcp-header":""})") << QStringList() << QStringLiteral("non-empty string");
    QTest::newRow("name not a string") << one(R"({"type":"string","x-mcp-header":7})") << QStringList() << QStringLiteral("non-empty string");
    QTest::newRow("object type") << one(R"({"type":"object","x-mcp-header":"Data"})") << QStringList() << QStringLiteral("not object");
    QTest::newRow("array type") << one(R"({"type":"array","items":{"type":"string"},"x-mcp-header":"Items"})") << QStringList() << QStringLiteral("not array");
    QTest::newRow("null type") << one(R"({"type":"null","x-mcp-header":"Nil"})") << QStringList() << QStringLiteral("not null");
    QTest::newRow("number type") << one(R"({"type":"number","x-mcp-header":"Score"})") << QStringList() << QStringLiteral("not number");
    QTest::newRow("no type") << one(R"({"x-mcp-header":"Any"})") << QStringList() << QStringLiteral("not <none>");
    QTest::newRow("space") << one(R"({"type":"string","x-mcp-header":"My Region"})") << QStringList() << QStringLiteral("not an HTTP header name");
    QTest::newRow("colon") << one(R"({"type":"string","x-mcp-header":"Region:Primary"})") << QStringList() << QStringLiteral("not an HTTP header name");
    // In a raw string the escape reaches the JSON parser untouched, which turns it into the real
    // character; the same goes for the tab in the next row.
    QTest::newRow("non-ASCII") << one(R"({"type":"string","x-mcp-header":"R\u00e9gion"})") << QStringList() << QStringLiteral("not an HTTP header name");
    QTest::newRow("control character") << one(R"({"type":"string","x-mcp-header":"Region\t1"})") << QStringList() << QStringLiteral("not an HTTP header name");
    QTest::newRow("same name twice") << QByteArray(R"({"properties":{"a":{"type":"string","x-mcp-header":"Region"},"b":{"type":"string","x-mcp-header":"Region"}}})")
        << QStringList() << QStringLiteral("declared twice");
    // HTTP header names ignore case, so these two would be the same header on the wire.
    QTest::newRow("same name, other case") << QByteArray(R"({"properties":{"a":{"type":"string","x-mcp-header":"MyField"},"b":{"type":"string","x-mcp-header":"myfield"}}})")
        << QStringList() << QStringLiteral("declared twice");
    // A declaration is refused where no fixed chain of property names leads to one value: array
    // items, alternatives, shared definitions and the root itself.
    QTest::newRow("under items") << one(R"({"type":"array","items":{"type":"string","x-mcp-header":"Item"}})") << QStringList() << QStringLiteral("through \"properties\" alone");
    QTest::newRow("under anyOf") << one(R"({"anyOf":[{"type":"string","x-mcp-header":"Alt"}]})") << QStringList() << QStringLiteral("through \"properties\" alone");
    QTest::newRow("under $defs") << QByteArray(R"({"$defs":{"d":{"type":"string","x-mcp-header":"Def"}},"properties":{}})") << QStringList()
        << "through \"properties\" alone";
    QTest::newRow("on the root") << QByteArray(R"({"type":"string","x-mcp-header":"Root"})") << QStringList() << QStringLiteral("through \"properties\" alone");
    // One bad declaration makes the whole result empty: the valid "Good" is not reported either.
    QTest::newRow("a bad one beside good ones") << QByteArray(R"({"properties":{"a":{"type":"string","x-mcp-header":"Good"},"b":{"type":"number","x-mcp-header":"Bad"}}})")
        << QStringList() << QStringLiteral("not number");
}

void tst_ClientRequestHeaders::toolDeclarations()
{
    QFETCH(QByteArray, schema);
    QFETCH(QStringList, parameters);
    QFETCH(QString, problem);

    const McpClientRequestHeaders::ToolDeclarations declarations = McpClientRequestHeaders::toolDeclarations(object(schema));
    QStringList found;
    for (const McpClientRequestHeaders::Parameter &parameter : declarations.parameters)
        found << parameter.path.join(QLatin1Char('.')) + QLatin1Char('=') + QString::fromLatin1(parameter.name);
    // Makes the comparison independent of the order in which the declarations were collected.
    found.sort();
    QCOMPARE(found, parameters);
    // An empty problem column demands a valid schema; otherwise a part of the message is enough,
    // so its wording may change around that part.
    if (problem.isEmpty())
        QVERIFY2(declarations.problem.isEmpty(), qPrintable(declarations.problem));
    else
        QVERIFY2(declarations.problem.contains(problem), qPrintable(declarations.problem));
}

void tst_ClientRequestHeaders::headers_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("toolSchema"); // empty: no tool known
    QTest::addColumn<HeaderList>("expected");

    // Without a protocol version in _meta no header is expected at all, not even Mcp-Method; the
    // next row shows that _meta alone is not enough.
    QTest::newRow("no envelope") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})") << QByteArray()
                                 << HeaderList();
    QTest::newRow("envelope without a version") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})")
                                                << QByteArray() << HeaderList();
    QTest::newRow("response") << QByteArray(R"({"jsonrpc":"2.0","id":"s1","result":{}})") << QByteArray() << HeaderList();
    QTest::newRow("server/discover") << envelopeCall("server/discover", "") << QByteArray() << list("server/discover");
    QTest::newRow("notification") << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})")
                                  << QByteArray() << list("notifications/cancelled");
    QTest::newRow("tools/call") << envelopeCall("tools/call", R"("name":"my-hyphenated-tool",)") << QByteArray()
                                << list("tools/call", {{"Mcp-Name", "my-hyphenated-tool"}});
    QTest::newRow("tools/call, non-ASCII name") << envelopeCall("tools/call", R"("name":"h\u00e9",)") << QByteArray()
                                                << list("tools/call", {{"Mcp-Name", base64(QStringLiteral("h\u00e9").toUtf8())}});
    QTest::newRow("prompts/get") << envelopeCall("prompts/get", R"("name":"test_prompt",)") << QByteArray()
                                 << list("prompts/get", {{"Mcp-Name", "test_prompt"}});
    QTest::newRow("resources/read") << envelopeCall("resources/read", R"("uri":"https://example.com/resource?id=123",)") << QByteArray()
                                    << list("resources/read", {{"Mcp-Name", "https://example.com/resource?id=123"}});
    // A missing uri, or a name that is not a string, costs only the Mcp-Name header; version and
    // method are still expected.
    QTest::newRow("resources/read, no uri") << envelopeCall("resources/read", "") << QByteArray() << list("resources/read");
    QTest::newRow("name not a string") << envelopeCall("tools/call", R"("name":5,)") << QByteArray() << list("tools/call");
    // Here the version is present but unfit for a header, so only its own header is dropped and
    // Mcp-Method stays, unlike in the rows where the version is absent.
    QTest::newRow("version not plain: no version header") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026\r\nX: y"}}})")
                                                          << QByteArray() << HeaderList{{"Mcp-Method", "tools/list"}};

    // The boolean false is a value and is sent as "false"; only null and absent arguments are
    // omitted. float_val and query have no "x-mcp-header" in customSchema, so they yield nothing.
    QTest::newRow("parameters: string, integer, boolean, nested; float and unannotated left out")
        << envelopeCall("tools/call", R"("name":"t","arguments":{"region":"us-west1","priority":42,"verbose":false,"place":{"city":"K\u00f6ln"},"float_val":2.5,"query":"q"},)")
        << customSchema
        << list("tools/call", {{"Mcp-Name", "t"}, {"Mcp-Param-City", base64(QStringLiteral("K\u00f6ln").toUtf8())}, {"Mcp-Param-Priority", "42"},
                               {"Mcp-Param-Region", "us-west1"}, {"Mcp-Param-Verbose", "false"}});
    QTest::newRow("parameters: null and absent omitted")
        << envelopeCall("tools/call", R"("name":"t","arguments":{"region":"eu","verbose":null},)") << customSchema
        << list("tools/call", {{"Mcp-Name", "t"}, {"Mcp-Param-Region", "eu"}});
    // Only verbose yields a header: region is an object, priority an array, and place is the
    // number 7, so the path place.city leads nowhere.
    QTest::newRow("parameters: objects, arrays and paths through a non-object omitted")
        << envelopeCall("tools/call", R"("name":"t","arguments":{"region":{"x":1},"priority":[1],"verbose":true,"place":7},)") << customSchema
        << list("tools/call", {{"Mcp-Name", "t"}, {"Mcp-Param-Verbose", "true"}});
    // Only the leading space calls for base64; the negative integer goes out as plain "-3".
    QTest::newRow("parameters: values that need base64")
        << envelopeCall("tools/call", R"("name":"t","arguments":{"region":" padded","priority":-3},)") << customSchema
        << list("tools/call", {{"Mcp-Name", "t"}, {"Mcp-Param-Priority", "-3"}, {"Mcp-Param-Region", base64(" padded")}});
    // JSON numbers are held as doubles here, which represent every integer exactly only up to
    // 2^53, so 1e300 gives no Mcp-Param-Priority while the other headers remain.
    QTest::newRow("parameters: integer beyond 2^53 left out")
        << envelopeCall("tools/call", R"("name":"t","arguments":{"priority":1e300},)") << customSchema
        << list("tools/call", {{"Mcp-Name", "t"}});
    QTest::newRow("parameters: not for other methods")
        << envelopeCall("prompts/get", R"("name":"p","arguments":{"region":"eu"},)") << customSchema
        << list("prompts/get", {{"Mcp-Name", "p"}});
    QTest::newRow("parameters: not without the envelope")
        << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"region":"eu"}}})") << customSchema
        << HeaderList();
}

void tst_ClientRequestHeaders::headers()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, toolSchema);
    QFETCH(HeaderList, expected);

    McpClientRequestHeaders::ToolDeclarations tool;
    // An empty schema column stands for a tool the client does not know, which is passed as a null
    // pointer below rather than as empty declarations.
    if (!toolSchema.isEmpty()) {
        tool = McpClientRequestHeaders::toolDeclarations(object(toolSchema));
        // Stops at a schema that is itself refused, which would otherwise show up only as missing
        // parameter headers.
        QVERIFY(tool.problem.isEmpty());
    }
    HeaderList got = McpClientRequestHeaders::headers(object(message), toolSchema.isEmpty() ? nullptr : &tool);
    // Parameter headers come in schema order; the rows list them sorted.
    std::sort(got.begin() + qMin<qsizetype>(got.size(), 3), got.end());
    // The first three entries, version, method and name, keep their order and are compared as they
    // came; only what follows was sorted. The qMin() keeps the start of the sort within lists
    // shorter than three, such as the two headers of server/discover.
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(tst_ClientRequestHeaders)
#include "tst_clientrequestheaders.moc"
