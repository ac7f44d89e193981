// Fuzz target for the client's handling of a server's HTTP answer: status,
// content type and body go through the same decoding the Streamable HTTP
// client applies (event stream or JSON body, the size bound per event, the
// answer match). Beyond memory errors it checks that the events do not
// depend on how the body arrives in reads, that no event passes the bound,
// and that only a result or error with the request's id counts as its answer.
// Every message is also read as a tools/list result and as a message to send
// in the stateless revision: the "x-mcp-header" declarations of its tools and
// the headers derived from it never carry a byte that could end or split a
// header (the body and the tool schemas come from the server).
#include "mcpclienthttpanswer_p.h"
#include "mcpclientrequestheaders_p.h"

#include <QJsonArray>


#include <cstdint>
#include <cstdio>
#include <cstdlib>

using TextLorvaneMcpProtocolCore::McpProtocolSseParser;
using Events = QList<McpProtocolSseParser::Event>;

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "client answer: %s\n", what);
        std::abort();
    }
}

bool sameEvents(const Events &a, const Events &b, qsizetype count)
{
    for (qsizetype i = 0; i < count; ++i) {
        if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id)
            return false;
    }
    return true;
}

// Reads the body as the client does: in pieces, stopping at the first oversized event.
bool readInPieces(const QByteArray &body, qint64 limit, uint32_t seed, Events &events)
{
    McpProtocolSseParser parser;
    uint32_t state = seed * 2654435761u + 1;
    for (qsizetype at = 0; at < body.size();) {
        state = state * 1103515245u + 12345u;
        const qsizetype length = qMin<qsizetype>((state >> 16) % 17, body.size() - at); // empty reads too
        if (!McpClientHttpAnswer::readEvents(parser, body.mid(at, length), limit, events))
            return false;
        at += length;
    }
    return true;
}

bool fitsAHeader(const QByteArray &bytes, bool value)
{
    if (!value && bytes.isEmpty())
        return false;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x7e || (u < 0x20 && !(value && u == '\t')) || (!value && (u == ':' || u == ' ')))
            return false;
    }
    return true;
}

void checkHeaders(const QJsonObject &message)
{
    const QJsonArray tools = message.value(QLatin1String("result")).toObject().value(QLatin1String("tools")).toArray();
    for (const QJsonValue &tool : tools) {
        const McpClientRequestHeaders::ToolDeclarations declared =
            McpClientRequestHeaders::toolDeclarations(tool.toObject().value(QLatin1String("inputSchema")).toObject());
        check(declared.problem.isEmpty() || declared.parameters.isEmpty(), "an invalid tool with parameters");
        for (const McpClientRequestHeaders::Parameter &parameter : declared.parameters)
            check(fitsAHeader(parameter.name, false) && !parameter.path.isEmpty(), "a parameter header name that is no token");
        // The tool's own message, called with the body's params as its arguments.
        QJsonObject call = message;
        call.insert(QStringLiteral("method"), QStringLiteral("tools/call"));
        QJsonObject params = message.value(QLatin1String("params")).toObject();
        params.insert(QStringLiteral("arguments"), message.value(QLatin1String("params")));
        call.insert(QStringLiteral("params"), params);
        for (const auto &header : McpClientRequestHeaders::headers(call, &declared))
            check(fitsAHeader(header.first, false) && fitsAHeader(header.second, true), "a header that could split the request");
    }
    const McpClientRequestHeaders::HeaderList headers = McpClientRequestHeaders::headers(message);
    const QJsonValue claimed = message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().value(
        QLatin1String("io.modelcontextprotocol/protocolVersion"));
    check(headers.isEmpty() || claimed.isString(), "headers without an envelope");
    for (const auto &header : headers)
        check(fitsAHeader(header.first, false) && fitsAHeader(header.second, true), "a header that could split the request");
}

void checkMessages(const QList<QJsonObject> &messages, const QJsonValue &id)
{
    for (const QJsonObject &message : messages) {
        checkHeaders(message);
        if (McpClientHttpAnswer::answers(message, id)) {
            check(message.value(QLatin1String("id")) == id, "answer matched another id");
            check(message.contains(QLatin1String("result")) || message.contains(QLatin1String("error")), "answer without result or error");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // Layout: status (2 bytes), read seed, size bound, content type length, content type, body.
    if (size < 5)
        return 0;
    const int status = (bytes[0] << 8 | bytes[1]) % 600;
    const uint32_t seed = bytes[2];
    const qint64 limit = 8 + bytes[3] * 4;
    const size_t typeLength = qMin<size_t>(bytes[4] % 48, size - 5);
    const QByteArray contentType(reinterpret_cast<const char *>(bytes + 5), qsizetype(typeLength));
    const QByteArray body(reinterpret_cast<const char *>(bytes + 5 + typeLength), qsizetype(size - 5 - typeLength));
    const QJsonValue id(1);

    const bool eventStream = McpClientHttpAnswer::isEventStream(contentType);
    check(!(eventStream && McpClientHttpAnswer::isJson(contentType)), "both an event stream and JSON");
    check(eventStream == McpClientHttpAnswer::isEventStream(contentType.toUpper()), "media type compared case-sensitively");

    if (eventStream) {
        McpProtocolSseParser whole;
        Events expected;
        const bool wholeFits = McpClientHttpAnswer::readEvents(whole, body, limit, expected);
        Events got;
        const bool piecesFit = readInPieces(body, limit, seed, got);
        for (const Events *events : {&expected, &got}) {
            for (const McpProtocolSseParser::Event &event : *events)
                check(event.data.size() <= limit, "an event beyond the bound was delivered");
        }
        // Where a read stops early for size, what it delivered is still the stream's own beginning.
        const qsizetype common = qMin(expected.size(), got.size());
        check(sameEvents(expected, got, common), "events depend on the reads");
        if (wholeFits && piecesFit)
            check(expected.size() == got.size(), "event count depends on the reads");
        for (const McpProtocolSseParser::Event &event : got) {
            QList<QJsonObject> messages;
            if (event.event == "message" && McpClientHttpAnswer::jsonMessages(event.data, messages, nullptr))
                checkMessages(messages, id);
        }
    } else if (status != 202 && status != 204) {
        QList<QJsonObject> messages;
        QString parseError;
        if (McpClientHttpAnswer::jsonMessages(body, messages, &parseError))
            checkMessages(messages, id);
        else
            check(!parseError.isEmpty() && messages.isEmpty(), "invalid body without an error, or with messages");
    }
    return 0;
}
