// Fuzz target for the batch-length scan that runs before a POST body is
// parsed. Beyond memory errors it checks what the server relies on: the
// count never passes limit + 1, a body that is not an array counts 1, and
// for a body that parses as a JSON array the count is its true length (or
// limit + 1 once that is passed), so that no batch over the limit gets to
// the parser.
#include "mcpserverhttpwire_p.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "batch length: %s\n", what);
        std::abort();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The limit rides on the first byte, so that small limits get hit too.
    if (size < 1)
        return 0;
    const qsizetype limit = 1 + data[0] % 64;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));

    const qsizetype count = McpServerHttpWire::batchLength(body, limit);
    check(count >= 0 && count <= limit + 1, "count beyond limit + 1");

    const QByteArray trimmed = body.trimmed();
    if (!trimmed.startsWith('['))
        check(count == 1, "a body that is no array did not count 1");

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && document.isArray()) {
        const qsizetype length = document.array().size();
        check(count == qMin(length, limit + 1), "count differs from the array's length");
    }
    return 0;
}
