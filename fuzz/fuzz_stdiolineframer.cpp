// Fuzz target for the stdio line framer, which cuts the input of both the
// stdio server and the stdio client. Beyond memory errors it checks the
// framing against a plain model of it: every newline-terminated line up to
// the limit comes out trimmed (empty ones skipped), every longer line comes
// out as one LineTooLong in its place, whatever the chunking; nothing of a
// dropped line survives; and what is held never exceeds the limit.
#include "mcpstdiolineframer_p.h"

#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using TextLorvaneMcpProtocolCore::McpStdioLineFramer;

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "stdio line framer: %s\n", what);
        std::abort();
    }
}

// A line as text, or a null array for a dropped line.
using Output = QList<QByteArray>;

void drain(McpStdioLineFramer &framer, Output &output)
{
    QByteArrayView line;
    for (;;) {
        const McpStdioLineFramer::Result result = framer.next(&line);
        if (result == McpStdioLineFramer::Result::NoLine)
            break;
        if (result == McpStdioLineFramer::Result::LineTooLong) {
            output.append(QByteArray());
        } else {
            check(!line.isEmpty(), "an empty line");
            check(line.size() <= framer.maximumLineSize(), "a line over the limit");
            output.append(line.toByteArray());
        }
    }
    check(framer.pendingSize() <= framer.maximumLineSize(), "holds more than the limit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the limit, the second seeds the chunk lengths;
    // the rest is the stream.
    const qsizetype limit = 1 + bytes[0] % 48;
    uint32_t state = bytes[1] * 2654435761u + 1;
    const QByteArray stream(reinterpret_cast<const char *>(bytes + 2), qsizetype(size - 2));

    Output expected;
    QByteArray expectedRest;
    qsizetype start = 0;
    for (;;) {
        const qsizetype newline = stream.indexOf('\n', start);
        const QByteArray segment = stream.mid(start, (newline < 0 ? stream.size() : newline) - start);
        if (segment.size() > limit)
            expected.append(QByteArray());
        else if (newline >= 0 && !segment.trimmed().isEmpty())
            expected.append(segment.trimmed());
        else if (newline < 0)
            expectedRest = segment.trimmed();
        if (newline < 0)
            break;
        start = newline + 1;
    }

    McpStdioLineFramer whole(limit);
    Output wholeOutput;
    whole.append(stream);
    drain(whole, wholeOutput);
    check(wholeOutput == expected, "lines differ from the model");
    check(whole.unterminatedLine() == expectedRest, "unterminated line differs from the model");

    McpStdioLineFramer pieces(limit);
    Output piecesOutput;
    for (qsizetype at = 0; at < stream.size();) {
        state = state * 1103515245u + 12345u;
        const qsizetype length = qMin<qsizetype>((state >> 16) % 11, stream.size() - at); // empty chunks too
        pieces.append(QByteArrayView(stream).sliced(at, length));
        drain(pieces, piecesOutput);
        at += length;
    }
    check(piecesOutput == expected, "lines depend on the chunking");
    check(pieces.unterminatedLine() == expectedRest, "unterminated line depends on the chunking");

    // clear() forgets a half line and a line being skipped alike.
    pieces.clear();
    check(pieces.pendingSize() == 0 && pieces.unterminatedLine().isEmpty(), "clear() left bytes behind");
    Output fresh;
    pieces.append(QByteArrayView("{}\n"));
    drain(pieces, fresh);
    check(limit < 2 ? fresh == Output{QByteArray()} : fresh == Output{"{}"}, "clear() left state behind");
    return 0;
}
