// Fuzz target for the Server-Sent Events parser. Beyond memory errors it checks
// what callers rely on: the events of a stream do not depend on how the stream
// is cut into chunks (a CRLF, a field name or the byte order mark may straddle
// two reads), and resetConnection() leaves a parser that reads a new
// connection from its first byte while keeping the last event id and retry.
#include "mcpprotocolsseparser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using TextLorvaneMcpProtocolCore::McpProtocolSseParser;

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "sse parser: %s\n", what);
        std::abort();
    }
}

bool sameEvents(const QList<McpProtocolSseParser::Event> &a, const QList<McpProtocolSseParser::Event> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte seeds the chunk lengths; the rest is the stream.
    uint32_t state = bytes[0] * 2654435761u + 1;
    const QByteArray stream(reinterpret_cast<const char *>(bytes + 1), qsizetype(size - 1));

    McpProtocolSseParser whole;
    const QList<McpProtocolSseParser::Event> expected = whole.feed(stream);

    McpProtocolSseParser pieces;
    QList<McpProtocolSseParser::Event> got;
    for (qsizetype at = 0; at < stream.size();) {
        state = state * 1103515245u + 12345u;
        const qsizetype length = qMin<qsizetype>((state >> 16) % 9, stream.size() - at); // empty chunks too
        got += pieces.feed(stream.mid(at, length));
        at += length;
    }
    check(sameEvents(expected, got), "events depend on the chunking");
    check(whole.lastEventId() == pieces.lastEventId(), "last event id depends on the chunking");
    check(whole.retry() == pieces.retry(), "retry depends on the chunking");
    for (const McpProtocolSseParser::Event &event : expected)
        check(!event.event.isEmpty(), "an event without a type");

    // A new connection starts clean: whatever the old one left half-sent is gone.
    const QByteArray lastId = whole.lastEventId();
    const int retry = whole.retry();
    whole.resetConnection();
    const QList<McpProtocolSseParser::Event> fresh = whole.feed(QByteArrayLiteral("data: x\n\n"));
    check(fresh.size() == 1 && fresh[0].data == "x" && fresh[0].event == "message", "reset connection not clean");
    check(fresh[0].id == lastId && whole.lastEventId() == lastId && whole.retry() == retry,
          "reset connection lost the last id or retry");

    whole.clear();
    check(whole.lastEventId().isEmpty() && whole.retry() < 0, "clear() left state behind");
    return 0;
}
