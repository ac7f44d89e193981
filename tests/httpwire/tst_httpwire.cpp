/*
 * Compares the HTTP and JSON-RPC output of the server with literal bytes, and checks the small
 * decisions made around it: batch size, header decoding, protocol version, error status, mirrored
 * parameters and the refusal of older clients. The functions under test are static and keep
 * nothing between calls, so a row needs no server or socket. Most tests are a table and a short
 * body that makes one call per row. The last one chains two steps, turning the verdict of
 * refuseLegacy() into an error body before comparing it.
 */
#include "mcpserverhttpwire_p.h"
#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamablehttpstateless_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

// The server's wire bytes, exactly, and the batch-length scan.
class tst_HttpWire : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytes_data();
    void bytes();
    void batchLength_data();
    void batchLength();
    void headerValue_data();
    void headerValue();
    void statelessVersion_data();
    void statelessVersion();
    void errorStatus_data();
    void errorStatus();
    void parameterHeaders_data();
    void parameterHeaders();
    void legacyRefusal_data();
    void legacyRefusal();
};

// The output is built here, while the table is filled, so bytes() has nothing left to do but
// compare.
void tst_HttpWire::bytes_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    using Wire = McpServerHttpWire;
    // An empty content type leaves out the Content-Type line altogether, while Content-Length is
    // written even for 0.
    QTest::addRow("bare status") << Wire::responseHead(404, {}, 0)
                                 << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The order is fixed: content type, extra headers as given, then length and connection.
    QTest::addRow("content type and extra headers")
        << Wire::responseHead(503, "application/json", 17, {{"Retry-After", "1"}, {"X-A", "b"}})
        << QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\nX-A: b\r\n"
                      "Content-Length: 17\r\nConnection: close\r\n\r\n");
    // 5368709120 is 5 GiB, above the 4294967296 values that 32 bits can hold, so the length must
    // stay 64 bits wide down to the text.
    QTest::addRow("large body length") << Wire::responseHead(200, "application/json", 5368709120LL)
                                       << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5368709120\r\nConnection: close\r\n\r\n");
    // A status without a known phrase still gets a well-formed status line, with the word "Status"
    // in its place.
    QTest::addRow("status never sent") << Wire::responseHead(299, {}, 0)
                                       << QByteArray("HTTP/1.1 299 Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    for (const auto &[status, phrase] : std::initializer_list<std::pair<int, const char *>>{
             {202, "Accepted"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {405, "Method Not Allowed"},
             {406, "Not Acceptable"}, {408, "Request Timeout"}, {411, "Length Required"}, {413, "Content Too Large"},
             {431, "Request Header Fields Too Large"}, {501, "Not Implemented"}, {505, "HTTP Version Not Supported"}}) {
        QTest::addRow("reason of %d", status) << QByteArray(Wire::reasonPhrase(status)) << QByteArray(phrase);
    }
    // The bytes can be compared exactly because QJsonObject keeps its keys sorted: "error" comes
    // before "id" and "jsonrpc", whatever the order of insertion. This overload takes no id and
    // writes null.
    QTest::addRow("JSON-RPC error") << Wire::jsonRpcErrorBody(-32600, QStringLiteral("Session not found"))
                                    << QByteArray(R"({"error":{"code":-32600,"message":"Session not found"},"id":null,"jsonrpc":"2.0"})");
    QTest::addRow("JSON-RPC error, text escaped") << Wire::jsonRpcErrorBody(-32000, QStringLiteral("a \"b\"\n"))
                                                  << QByteArray(R"({"error":{"code":-32000,"message":"a \"b\"\n"},"id":null,"jsonrpc":"2.0"})");
    QTest::addRow("event-stream head") << Wire::eventStreamHead()
                                       << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    // The buffer starts with "kept" to show that events are added behind what is already there,
    // not written over it.
    QByteArray events = "kept";
    Wire::appendEvent(events, 1, R"({"a":1})");
    // The largest unsigned 64-bit value shows that the event id is not narrowed or printed as a
    // negative number.
    Wire::appendEvent(events, 18446744073709551615ULL, "{}");
    QTest::addRow("events appended") << events << QByteArray("keptid: 1\ndata: {\"a\":1}\n\nid: 18446744073709551615\ndata: {}\n\n");
    QTest::addRow("comment") << Wire::comment("keep-alive") << QByteArray(": keep-alive\n\n");
    QTest::addRow("JSON-RPC error echoing an id, with data")
        << Wire::jsonRpcErrorBody(QJsonValue(7), -32022, QStringLiteral("Unsupported protocol version: x"), QJsonObject{{QStringLiteral("requested"), QStringLiteral("x")}})
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"x"},"message":"Unsupported protocol version: x"},"id":7,"jsonrpc":"2.0"})");
    // An undefined value leaves the "data" member out; it does not become null.
    QTest::addRow("JSON-RPC error echoing a string id, no data")
        << Wire::jsonRpcErrorBody(QJsonValue(QStringLiteral("a")), -32601, QStringLiteral("Method not found"), QJsonValue(QJsonValue::Undefined))
        << QByteArray(R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})");
    // Compared with eventStreamHead(), this head also asks intermediaries not to transform or
    // buffer the stream, since a buffering proxy would hold events back.
    QTest::addRow("stateless stream head") << Wire::exchangeStreamHead()
                                           << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
                                                         "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n");
    QByteArray messages = "kept";
    Wire::appendMessageEvent(messages, R"({"a":1})");
    QTest::addRow("stateless events have no id") << messages << QByteArray("keptevent: message\ndata: {\"a\":1}\n\n");
    // A line break would end the comment and let the rest be read as a field of the stream. CR and
    // LF each become one space, so "\r\n" gives two.
    QTest::addRow("comment stays one line") << Wire::comment("a\r\nb\nc") << QByteArray(": a  b c\n\n");
}

void tst_HttpWire::bytes()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, expected);
}

// The scan counts the top-level elements of a JSON array without parsing it. A body that is not an
// array counts as one message, even when it is empty.
void tst_HttpWire::batchLength_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<qsizetype>("length");

    QTest::addRow("object") << QByteArray(R"({"a":[1,2,3]})") << qsizetype(2) << qsizetype(1);
    QTest::addRow("empty body") << QByteArray() << qsizetype(2) << qsizetype(1);
    QTest::addRow("empty array") << QByteArray(" [ ] ") << qsizetype(2) << qsizetype(0);
    QTest::addRow("white space first") << QByteArray("\r\n\t [1,2]") << qsizetype(5) << qsizetype(2);
    // Commas count at the outer level alone: the two between the inner array, the object and the 6
    // make three elements.
    QTest::addRow("nested arrays and objects count once") << QByteArray(R"([[1,2,[3]],{"a":[4,5]},6])") << qsizetype(5) << qsizetype(3);
    // The quote after the backslash does not end the second string, so the brackets and the comma
    // behind it are still text.
    QTest::addRow("commas and brackets in strings") << QByteArray(R"(["a,b]", "c\"],[", {"d":"}"}])") << qsizetype(5) << qsizetype(3);
    // Here the second backslash is itself escaped, so the next quote does end the string and the
    // comma after it counts.
    QTest::addRow("escaped backslash ends a string") << QByteArray(R"(["a\\", 1])") << qsizetype(5) << qsizetype(2);
    QTest::addRow("at the limit") << QByteArray("[1,2,3]") << qsizetype(3) << qsizetype(3);
    // Seven elements under a limit of 3 give 4: enough to tell that the limit is passed, without
    // reading the rest of the body.
    QTest::addRow("stops at limit + 1") << QByteArray("[1,2,3,4,5,6,7]") << qsizetype(3) << qsizetype(4);
    QTest::addRow("unterminated") << QByteArray("[1,2") << qsizetype(5) << qsizetype(2);
    // The input ends right after the backslash, so skipping the escaped character must not carry
    // the scan past the end. The string already begun counts as one element.
    QTest::addRow("backslash at the very end") << QByteArray("[\"\\") << qsizetype(5) << qsizetype(1);
    // The comma after the unmatched braces does not count, so the result is 1 and not 2.
    QTest::addRow("stray closing brackets") << QByteArray("[}},1]") << qsizetype(5) << qsizetype(1);
}

void tst_HttpWire::batchLength()
{
    QFETCH(QByteArray, body);
    QFETCH(qsizetype, limit);
    QFETCH(qsizetype, length);
    QCOMPARE(McpServerHttpWire::batchLength(body, limit), length);
}

// Mcp-Name and Mcp-Param-* values: spaces and tabs around them do not
// count, =?base64?...?= carries UTF-8, and a sentinel that is not strict
// Base64 is refused rather than read leniently.
void tst_HttpWire::headerValue_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("value");

    QTest::addRow("plain") << QByteArray("echo") << true << QStringLiteral("echo");
    QTest::addRow("spaces and tabs around") << QByteArray(" \t echo \t") << true << QStringLiteral("echo");
    QTest::addRow("inner space kept") << QByteArray("a b") << true << QStringLiteral("a b");
    QTest::addRow("empty") << QByteArray() << true << QString();
    // Four bytes of text take six Base64 characters and two of padding. The padding is required:
    // the row further down with the same text but no "==" is refused.
    QTest::addRow("base64") << QByteArray("=?base64?ZWNobw==?=") << true << QStringLiteral("echo");
    QTest::addRow("base64 with spaces around") << QByteArray("  =?base64?ZWNobw==?= ") << true << QStringLiteral("echo");
    // The marker is matched with its case. Any other spelling is ordinary text and comes back
    // whole, not as an error.
    QTest::addRow("sentinel only in lower case") << QByteArray("=?BASE64?ZWNobw==?=") << true << QStringLiteral("=?BASE64?ZWNobw==?=");
    QTest::addRow("base64 of UTF-8") << QByteArray("=?base64?aMOp?=") << true << QStringLiteral("h\u00e9");
    // Encoding can carry characters that a raw header line cannot, such as a line break, and they
    // come back unchanged.
    QTest::addRow("base64 of CR LF") << QByteArray("=?base64?YQ0KYg==?=") << true << QStringLiteral("a\r\nb");
    QTest::addRow("empty base64") << QByteArray("=?base64?" "?=") << true << QString();
    QTest::addRow("base64 without padding") << QByteArray("=?base64?ZWNobw?=") << false << QString();
    QTest::addRow("base64 with a bad character") << QByteArray("=?base64?ZW*obw==?=") << false << QString();
    QTest::addRow("base64 padding inside") << QByteArray("=?base64?ZW==bw==?=") << false << QString();
    QTest::addRow("base64 three padding characters") << QByteArray("=?base64?Z===?=") << false << QString();
    QTest::addRow("base64 of bytes that are not UTF-8") << QByteArray("=?base64?/w==?=") << false << QString();
    QTest::addRow("raw bytes that are not UTF-8") << QByteArray("\xff") << false << QString();
    // Without the closing "?=" there is no sentinel, so the text is taken as it stands and not
    // refused.
    QTest::addRow("unterminated sentinel is plain") << QByteArray("=?base64?ZWNobw==") << true << QStringLiteral("=?base64?ZWNobw==");
}

void tst_HttpWire::headerValue()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, valid);
    QFETCH(QString, value);
    // The preset text shows whether the output was written: a refused value must leave the
    // caller's string as it was.
    QString decoded = QStringLiteral("untouched");
    QCOMPARE(McpServerStreamableHttpStateless::decodeHeaderValue(raw, &decoded), valid);
    if (valid)
        QCOMPARE(decoded, value);
    else
        QCOMPARE(decoded, QStringLiteral("untouched"));
}

void tst_HttpWire::statelessVersion_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("stateless");

    // The boundary itself counts as stateless; the day before does not.
    QTest::addRow("first stateless") << QByteArray("2026-07-28") << true;
    QTest::addRow("later") << QByteArray("2027-01-01") << true;
    QTest::addRow("with spaces") << QByteArray(" 2026-07-28 ") << true;
    QTest::addRow("day before") << QByteArray("2026-07-27") << false;
    QTest::addRow("older revision") << QByteArray("2025-11-25") << false;
    QTest::addRow("absent") << QByteArray() << false;
    // The letter "f" sorts after the digit "2", so comparing the text alone would accept this
    // value. The form of a date has to be checked as well.
    QTest::addRow("not a date, sorts after") << QByteArray("foo") << false;
    QTest::addRow("letters in a date") << QByteArray("2026-07-2x") << false;
    // This also sorts after "2026-07-28", being the same text with one character more, so the
    // length matters too.
    QTest::addRow("too long") << QByteArray("2026-07-280") << false;
}

void tst_HttpWire::statelessVersion()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, stateless);
    QCOMPARE(McpServerStreamableHttpStateless::isStatelessVersion(version), stateless);
}

void tst_HttpWire::errorStatus_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("status");

    // A few codes map to an HTTP error of their own. The others in this table travel with status
    // 200, and the client finds the error in the JSON-RPC body.
    QTest::addRow("method not found") << -32601 << 404;
    for (int code : {-32020, -32021, -32022, -32600, -32700})
        QTest::addRow("%d", code) << code << 400;
    QTest::addRow("invalid params of a handler") << -32602 << 200;
    QTest::addRow("internal error") << -32603 << 200;
    QTest::addRow("server error") << -32000 << 200;
}

void tst_HttpWire::errorStatus()
{
    QFETCH(int, code);
    QFETCH(int, status);
    QCOMPARE(McpServerStreamableHttpStateless::httpStatusForError(code), status);
}

void tst_HttpWire::parameterHeaders_data()
{
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<HeaderPairs>("headers");
    QTest::addColumn<bool>("agree");
    QTest::addColumn<QString>("problem");

    using Headers = QList<QPair<QByteArray, QByteArray>>;
    QTest::addRow("all mirrored") << QByteArray(R"({"region":"eu","priority":3,"verbose":true,"query":"x","ratio":1.5})")
                                  << Headers{{"mcp-param-region", "eu"}, {"mcp-param-priority", "3"}, {"mcp-param-verbose", "true"}} << true << QString();
    // Header names match in any case, and the spaces and the tab around the value are dropped
    // before it is compared.
    QTest::addRow("names in any case, OWS") << QByteArray(R"({"region":"eu"})") << Headers{{"MCP-PARAM-REGION", "  eu\t"}} << true << QString();
    QTest::addRow("base64 value") << QByteArray(R"({"region":"h\u00e9"})") << Headers{{"mcp-param-region", "=?base64?aMOp?="}} << true << QString();
    // A null argument counts as absent, so no header is asked for.
    QTest::addRow("null and absent arguments, no headers") << QByteArray(R"({"verbose":null})") << Headers{} << true << QString();
    QTest::addRow("false") << QByteArray(R"({"verbose":false})") << Headers{{"mcp-param-verbose", "false"}} << true << QString();
    // Integers are compared by value, so "3.0" equals 3. The "0x3" row below shows that other
    // notations are still refused.
    QTest::addRow("integer spelt as a double") << QByteArray(R"({"priority":3})") << Headers{{"mcp-param-priority", "3.0"}} << true << QString();
    QTest::addRow("header missing") << QByteArray(R"({"region":"eu"})") << Headers{} << false
                                    << QStringLiteral("the body carries region=\"eu\" but the Mcp-Param-Region header is absent");
    QTest::addRow("value differs") << QByteArray(R"({"region":"eu"})") << Headers{{"mcp-param-region", "us"}} << false
                                   << QStringLiteral("the Mcp-Param-Region header decodes to \"us\" but the body carries region=\"eu\"");
    // Booleans are compared as text with their case: "true" and "false" are the accepted
    // spellings.
    QTest::addRow("boolean spelt otherwise") << QByteArray(R"({"verbose":true})") << Headers{{"mcp-param-verbose", "True"}} << false
                                             << QStringLiteral("the Mcp-Param-Verbose header decodes to \"True\" but the body carries verbose=true");
    QTest::addRow("number not in decimal form") << QByteArray(R"({"priority":3})") << Headers{{"mcp-param-priority", "0x3"}} << false
                                                << QStringLiteral("the Mcp-Param-Priority header decodes to \"0x3\" but the body carries priority=3");
    QTest::addRow("header for a null argument is ignored") << QByteArray(R"({"verbose":null})") << Headers{{"mcp-param-verbose", "true"}} << true << QString();
    QTest::addRow("object argument") << QByteArray(R"({"region":{"a":1}})") << Headers{} << false
                                     << QStringLiteral("the body carries a non-primitive region but the Mcp-Param-Region header is absent");
    // The Base64 text lacks its padding, so decoding fails first and the problem names the
    // sentinel, not a differing value.
    QTest::addRow("invalid sentinel") << QByteArray(R"({"region":"eu"})") << Headers{{"mcp-param-region", "=?base64?ZXU?="}} << false
                                      << QStringLiteral("the Mcp-Param-Region header carries an invalid Base64 sentinel value");
    QTest::addRow("unannotated parameter is never checked") << QByteArray(R"({"query":"x"})") << Headers{{"mcp-param-query", "y"}} << true << QString();
}

// Declared: Region (string), Priority (integer), Verbose (boolean); query
// and ratio carry no header.
void tst_HttpWire::parameterHeaders()
{
    QFETCH(QByteArray, arguments);
    // The alias is needed here: QFETCH is a macro, and the comma inside QPair's template arguments
    // would split the type into two macro arguments.
    QFETCH(HeaderPairs, headers);
    QFETCH(bool, agree);
    QFETCH(QString, problem);

    // The value of x-mcp-header is the part after "Mcp-Param-". The problems quote it as spelt
    // here, "Region", although the rows pass lower-case names.
    const QJsonObject schema = QJsonDocument::fromJson(R"({"type":"object","properties":{
        "region":{"type":"string","x-mcp-header":"Region"},
        "priority":{"type":"integer","x-mcp-header":"Priority"},
        "verbose":{"type":"boolean","x-mcp-header":"Verbose"},
        "query":{"type":"string"},
        "ratio":{"type":"number"}}})").object();
    // The string starts empty and must still be empty when the headers agree, which is what an
    // empty problem column checks.
    QString found;
    QCOMPARE(McpServerStreamableHttp::checkParameterHeaders(schema, QJsonDocument::fromJson(arguments).object(), headers, &found), agree);
    QCOMPARE(found, problem);
    // The problem is optional.
    QCOMPARE(McpServerStreamableHttp::checkParameterHeaders(schema, QJsonDocument::fromJson(arguments).object(), headers, nullptr), agree);
}

// A server of the stateless revision only: what it says to an older client.
void tst_HttpWire::legacyRefusal_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("versionHeader");
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<QByteArray>("answer");

    // The requested version is looked up in three places: the params of initialize, as here, then
    // the version header, and failing both a default of 2025-03-26. The next two rows show the
    // other cases.
    QTest::addRow("initialize names its version")
        << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})") << QByteArray() << false
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2025-11-25"},"id":1,"jsonrpc":"2.0"})");
    QTest::addRow("session request names the header's")
        << QByteArray(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})") << QByteArray("2025-06-18") << false
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2025-06-18"},"id":"x","jsonrpc":"2.0"})");
    QTest::addRow("no version anywhere")
        << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})") << QByteArray() << false
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2025-03-26","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2025-03-26"},"id":2,"jsonrpc":"2.0"})");
    QTest::addRow("batch has no id to echo")
        << QByteArray(R"([{"jsonrpc":"2.0","id":2,"method":"tools/list"}])") << QByteArray() << false
        << QByteArray(R"({"error":{"code":-32022,"data":{"requested":"2025-03-26","supported":["2026-07-28"]},"message":"Unsupported protocol version: 2025-03-26"},"id":null,"jsonrpc":"2.0"})");
    // Neither a notification nor a response expects an answer, so there is nobody to send the
    // error to. The response below does have an id, but no method.
    QTest::addRow("notification dropped") << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") << QByteArray() << true << QByteArray();
    QTest::addRow("response dropped") << QByteArray(R"({"jsonrpc":"2.0","id":1,"result":{}})") << QByteArray() << true << QByteArray();
}

void tst_HttpWire::legacyRefusal()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, versionHeader);
    QFETCH(bool, dropped);
    QFETCH(QByteArray, answer);

    QHash<QByteArray, QByteArray> headers;
    // The header is added only when the row has one, so an empty column means an absent header,
    // not an empty one.
    if (!versionHeader.isEmpty())
        headers.insert("mcp-protocol-version", versionHeader);
    using Stateless = McpServerStreamableHttpStateless;
    const Stateless::Verdict verdict = Stateless::refuseLegacy(QJsonDocument::fromJson(body), headers, {QStringLiteral("2026-07-28")});
    // A dropped message has no answer, so status and body are not looked at.
    if (dropped) {
        QCOMPARE(verdict.kind, Stateless::Verdict::Kind::Dropped);
        return;
    }
    QCOMPARE(verdict.kind, Stateless::Verdict::Kind::Refused);
    // This agrees with the table of errorStatus(), where -32022 also maps to 400.
    QCOMPARE(verdict.status, 400);
    QCOMPARE(McpServerHttpWire::jsonRpcErrorBody(verdict.id, verdict.code, verdict.message, verdict.data), answer);
}

QTEST_APPLESS_MAIN(tst_HttpWire)
#include "tst_httpwire.moc"
