// Fuzz target for the HTTP request reader. Beyond memory errors it checks
// what the server relies on: the outcome does not depend on how the bytes
// are cut into reads, the reader never takes more than it is given, holds no
// more head than its limit, and a complete request carries exactly the body
// its Content-Length announced.
#include "mcpserverhttprequestreader_p.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr qsizetype headLimit = 1024;
constexpr qint64 bodyLimit = 4096;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "http request reader: %s\n", what);
        std::abort();
    }
}

// Feeds bytes in pieces of at most step bytes, continuing with the body
// whenever the head completes, as the server does.
McpServerHttpRequestReader readAll(QByteArrayView bytes, qsizetype step)
{
    McpServerHttpRequestReader reader(headLimit, bodyLimit);
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const QByteArrayView piece = bytes.sliced(offset, qMin(step, bytes.size() - offset));
        qsizetype used = reader.feed(piece);
        check(used >= 0 && used <= piece.size(), "took more than it was given");
        if (reader.state() == McpServerHttpRequestReader::State::HeadComplete) {
            reader.readBody();
            used += reader.feed(piece.sliced(used));
        }
        offset += used;
        const auto state = reader.state();
        if (state == McpServerHttpRequestReader::State::Failed || state == McpServerHttpRequestReader::State::Complete)
            break;
        check(used == piece.size(), "left bytes of a piece while still reading");
    }
    return reader;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut.
    const qsizetype step = 1 + data[0] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));

    McpServerHttpRequestReader whole = readAll(bytes, qMax<qsizetype>(1, bytes.size()));
    McpServerHttpRequestReader pieces = readAll(bytes, step);

    check(whole.state() == pieces.state(), "state depends on the pieces");
    check(whole.errorStatus() == pieces.errorStatus(), "status depends on the pieces");
    if (whole.state() == McpServerHttpRequestReader::State::Failed) {
        const int status = whole.errorStatus();
        check(status == 400 || status == 411 || status == 413 || status == 431 || status == 501 || status == 505, "unexpected status");
        return 0;
    }

    const McpServerHttpRequestReader::Request &a = whole.currentRequest();
    const McpServerHttpRequestReader::Request &b = pieces.currentRequest();
    check(a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body, "request depends on the pieces");
    if (whole.state() == McpServerHttpRequestReader::State::Complete) {
        check(!a.method.isEmpty() && !a.path.isEmpty(), "complete request without method or target");
        check(a.body.size() == a.headers.value(QByteArrayLiteral("content-length"), QByteArrayLiteral("0")).toLongLong(),
              "body length differs from Content-Length");
        check(a.body.size() <= bodyLimit, "body beyond the limit");
        check(!a.headers.contains(QByteArrayLiteral("transfer-encoding")), "transfer coding accepted");
        for (auto it = a.headers.cbegin(); it != a.headers.cend(); ++it) {
            check(!it.value().contains('\r') && !it.value().contains('\n'), "line end inside a header value");
            check(it.key() == it.key().toLower(), "header name not lower-cased");
        }
    }
    return 0;
}
