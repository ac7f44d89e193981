/*
 * Collects bytes in one buffer and walks it with two offsets, lineStart and scanned, so taking a
 * line moves no memory. The append functions only add bytes, or skip them while discarding is set;
 * next() finds lines, enforces the limit and compacts once no complete line is left. Call next()
 * until it returns NoLine after each append, or finished lines pile up.
 */
#include "mcpstdiolineframer_p.h"

namespace TextLorvaneMcpProtocolCore {

namespace {
// A buffer this small keeps its capacity between lines, so that ordinary
// traffic does not allocate per read; a larger one gives its memory back.
constexpr qsizetype keptCapacity = 256 * 1024;
}

McpStdioLineFramer::McpStdioLineFramer(qsizetype maximumLineSize)
    : maximum(qMax<qsizetype>(maximumLineSize, 1))
{
}

qsizetype McpStdioLineFramer::maximumLineSize() const
{
    return maximum;
}

void McpStdioLineFramer::setMaximumLineSize(qsizetype size)
{
    maximum = qMax<qsizetype>(size, 1);
}

void McpStdioLineFramer::append(QByteArrayView bytes)
{
    if (discarding) {
        const qsizetype newline = bytes.indexOf('\n');
        if (newline < 0)
            return;
        discarding = false;
        bytes = bytes.sliced(newline + 1);
    }
    buffer.append(bytes.data(), bytes.size());
}

void McpStdioLineFramer::append(QByteArray &&bytes)
{
    // Adopting the chunk is right only with an empty buffer, when both offsets are 0, and when no
    // bytes need skipping first.
    if (discarding || !buffer.isEmpty()) {
        append(QByteArrayView(bytes));
        return;
    }
    buffer = std::move(bytes);
}

char *McpStdioLineFramer::appendSpace(qsizetype size)
{
    appendStart = buffer.size();
    buffer.resize(appendStart + qMax<qsizetype>(size, 0));
    return buffer.data() + appendStart;
}

void McpStdioLineFramer::commitAppend(qsizetype count)
{
    // Cuts off the unused room; a count outside the reserved range is clamped, and a negative one
    // commits nothing.
    buffer.resize(appendStart + qBound<qsizetype>(0, count, buffer.size() - appendStart));
    if (!discarding)
        return;
    const qsizetype newline = QByteArrayView(buffer).sliced(appendStart).indexOf('\n');
    if (newline < 0) {
        buffer.resize(appendStart);
        return;
    }
    discarding = false;
    // With "rest\n{}" just read, removes 5 bytes and leaves "{}" as the start of the next line.
    buffer.remove(appendStart, newline + 1);
}

McpStdioLineFramer::Result McpStdioLineFramer::next(QByteArrayView *line)
{
    for (;;) {
        const qsizetype newline = buffer.indexOf('\n', scanned);
        if (newline < 0) {
            // The next search covers just the new bytes, so a long line arriving in many chunks is
            // not rescanned from its start.
            scanned = buffer.size();
            // A line of exactly maximum bytes passes. One over it is reported here, once; the
            // append functions then drop its remainder without another result.
            if (buffer.size() - lineStart > maximum) {
                // Released now: waiting for the newline must not cost memory.
                discarding = true;
                lineStart = scanned = buffer.size();
                compact();
                return Result::LineTooLong;
            }
            compact();
            return Result::NoLine;
        }

        const qsizetype start = lineStart;
        // Moves on before the length check, so an overlong line that is already complete is passed
        // over without discarding.
        lineStart = scanned = newline + 1;
        // Measured before trimming, so a CR counts: with a maximum of 4, "abcd\r\n" is 5 bytes and
        // too long.
        if (newline - start > maximum)
            return Result::LineTooLong;
        const QByteArrayView trimmed = QByteArrayView(buffer).sliced(start, newline - start).trimmed();
        if (trimmed.isEmpty())
            continue;
        *line = trimmed;
        return Result::Line;
    }
}

QByteArrayView McpStdioLineFramer::unterminatedLine() const
{
    if (discarding)
        return {};
    return QByteArrayView(buffer).sliced(lineStart).trimmed();
}

qsizetype McpStdioLineFramer::pendingSize() const
{
    return buffer.size() - lineStart;
}

void McpStdioLineFramer::clear()
{
    lineStart = scanned = buffer.size();
    discarding = false;
    compact();
}

void McpStdioLineFramer::compact()
{
    // Nothing taken lies before the current line, so there is nothing to free and no bytes are
    // moved.
    if (lineStart == 0)
        return;
    if (lineStart >= buffer.size()) {
        if (buffer.capacity() > keptCapacity)
            buffer = QByteArray();
        else
            buffer.resize(0);
    } else {
        buffer.remove(0, lineStart);
    }
    // Keeps scanned on the same byte after the removal: lineStart 6 and scanned 10 become 0 and 4.
    scanned -= lineStart;
    lineStart = 0;
}

} // namespace TextLorvaneMcpProtocolCore
