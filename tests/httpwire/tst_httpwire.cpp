#include "mcpserverhttpwire_p.h"

#include <QTest>

// The server's wire bytes, exactly, and the batch-length scan.
class tst_HttpWire : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytes_data();
    void bytes();
    void batchLength_data();
    void batchLength();
};

void tst_HttpWire::bytes_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    using Wire = McpServerHttpWire;
    QTest::addRow("bare status") << Wire::responseHead(404, {}, 0)
                                 << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QTest::addRow("content type and extra headers")
        << Wire::responseHead(503, "application/json", 17, {{"Retry-After", "1"}, {"X-A", "b"}})
        << QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\nX-A: b\r\n"
                      "Content-Length: 17\r\nConnection: close\r\n\r\n");
    QTest::addRow("large body length") << Wire::responseHead(200, "application/json", 5368709120LL)
                                       << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5368709120\r\nConnection: close\r\n\r\n");
    QTest::addRow("status never sent") << Wire::responseHead(299, {}, 0)
                                       << QByteArray("HTTP/1.1 299 Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    for (const auto &[status, phrase] : std::initializer_list<std::pair<int, const char *>>{
             {202, "Accepted"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {405, "Method Not Allowed"},
             {406, "Not Acceptable"}, {408, "Request Timeout"}, {411, "Length Required"}, {413, "Content Too Large"},
             {431, "Request Header Fields Too Large"}, {501, "Not Implemented"}, {505, "HTTP Version Not Supported"}}) {
        QTest::addRow("reason of %d", status) << QByteArray(Wire::reasonPhrase(status)) << QByteArray(phrase);
    }
    QTest::addRow("JSON-RPC error") << Wire::jsonRpcErrorBody(-32600, QStringLiteral("Session not found"))
                                    << QByteArray(R"({"error":{"code":-32600,"message":"Session not found"},"id":null,"jsonrpc":"2.0"})");
    QTest::addRow("JSON-RPC error, text escaped") << Wire::jsonRpcErrorBody(-32000, QStringLiteral("a \"b\"\n"))
                                                  << QByteArray(R"({"error":{"code":-32000,"message":"a \"b\"\n"},"id":null,"jsonrpc":"2.0"})");
    QTest::addRow("event-stream head") << Wire::eventStreamHead()
                                       << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    QByteArray events = "kept";
    Wire::appendEvent(events, 1, R"({"a":1})");
    Wire::appendEvent(events, 18446744073709551615ULL, "{}");
    QTest::addRow("events appended") << events << QByteArray("keptid: 1\ndata: {\"a\":1}\n\nid: 18446744073709551615\ndata: {}\n\n");
    QTest::addRow("comment") << Wire::comment("keep-alive") << QByteArray(": keep-alive\n\n");
    QTest::addRow("comment stays one line") << Wire::comment("a\r\nb\nc") << QByteArray(": a  b c\n\n");
}

void tst_HttpWire::bytes()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, expected);
}

void tst_HttpWire::batchLength_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<qsizetype>("length");

    QTest::addRow("object") << QByteArray(R"({"a":[1,2,3]})") << qsizetype(2) << qsizetype(1);
    QTest::addRow("empty body") << QByteArray() << qsizetype(2) << qsizetype(1);
    QTest::addRow("empty array") << QByteArray(" [ ] ") << qsizetype(2) << qsizetype(0);
    QTest::addRow("white space first") << QByteArray("\r\n\t [1,2]") << qsizetype(5) << qsizetype(2);
    QTest::addRow("nested arrays and objects count once") << QByteArray(R"([[1,2,[3]],{"a":[4,5]},6])") << qsizetype(5) << qsizetype(3);
    QTest::addRow("commas and brackets in strings") << QByteArray(R"(["a,b]", "c\"],[", {"d":"}"}])") << qsizetype(5) << qsizetype(3);
    QTest::addRow("escaped backslash ends a string") << QByteArray(R"(["a\\", 1])") << qsizetype(5) << qsizetype(2);
    QTest::addRow("at the limit") << QByteArray("[1,2,3]") << qsizetype(3) << qsizetype(3);
    QTest::addRow("stops at limit + 1") << QByteArray("[1,2,3,4,5,6,7]") << qsizetype(3) << qsizetype(4);
    QTest::addRow("unterminated") << QByteArray("[1,2") << qsizetype(5) << qsizetype(2);
    QTest::addRow("backslash at the very end") << QByteArray("[\"\\") << qsizetype(5) << qsizetype(1);
    QTest::addRow("stray closing brackets") << QByteArray("[}},1]") << qsizetype(5) << qsizetype(1);
}

void tst_HttpWire::batchLength()
{
    QFETCH(QByteArray, body);
    QFETCH(qsizetype, limit);
    QFETCH(qsizetype, length);
    QCOMPARE(McpServerHttpWire::batchLength(body, limit), length);
}

QTEST_APPLESS_MAIN(tst_HttpWire)
#include "tst_httpwire.moc"
