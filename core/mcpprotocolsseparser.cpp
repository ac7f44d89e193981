/*
 * Turns stream bytes into events in three stages: feed() cuts the chunk into lines, processLine()
 * splits each into field and value, and dispatch() builds an event when a blank line arrives.
 * Whatever a chunk leaves unfinished stays in the members, so chunks must be fed in stream order.
 * The id moves from idBuffer to lastId only at a blank line, which lets resetConnection() drop a
 * half-received block without losing the resume point.
 */
#include "mcpprotocolsseparser.h"

#include <cstring>
#include <limits>
#include <utility>

namespace TextLorvaneMcpProtocolCore {

namespace {
const char byteOrderMark[] = "\xEF\xBB\xBF";
constexpr qsizetype byteOrderMarkSize = 3;
}

McpProtocolSseParser::McpProtocolSseParser() = default;

QList<McpProtocolSseParser::Event> McpProtocolSseParser::feed(const QByteArray &chunk)
{
    QList<Event> events;
    const char *p = chunk.constData();
    const char *end = p + chunk.size();

    if (skipLineFeed && p < end) {
        // The CR of a CRLF ended the previous chunk.
        skipLineFeed = false;
        if (*p == '\n')
            ++p;
    }

    // Until this is decided, line holds only bytes that match the mark. After a held EF, a chunk
    // starting BB BF completes it; on a mismatch the held bytes stay as the start of the first
    // line.
    if (atStreamStart) {
        // The mark may itself arrive split across chunks: hold it until it is decided.
        const qsizetype held = line.size();
        const qsizetype want = byteOrderMarkSize - held;
        const qsizetype take = qMin<qsizetype>(want, end - p);
        if (std::memcmp(line.constData(), byteOrderMark, size_t(held)) == 0
            && std::memcmp(p, byteOrderMark + held, size_t(take)) == 0) {
            if (take < want) {
                line.append(p, take);
                return events;
            }
            p += take;
            line.clear();
        }
        atStreamStart = false;
    }

    while (p < end) {
        const char *lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        if (lineEnd == end) {
            appendToLine(p, lineEnd - p);
            break;
        }
        // A line wholly inside this chunk is parsed in place; only one begun in an earlier chunk
        // goes through the buffer.
        if (line.isEmpty()) {
            processLine(p, lineEnd - p, nullptr, events);
        } else {
            appendToLine(p, lineEnd - p);
            QByteArray complete = std::exchange(line, QByteArray());
            processLine(complete.constData(), complete.size(), &complete, events);
        }
        p = lineEnd + 1;
        if (*lineEnd == '\r') {
            // The line is already processed, so its event is not delayed until the next chunk
            // shows whether an LF follows.
            if (p == end)
                skipLineFeed = true;
            else if (*p == '\n')
                ++p;
        }
    }
    return events;
}

void McpProtocolSseParser::processLine(const char *begin, qsizetype length, QByteArray *owner, QList<Event> &events)
{
    if (length == 0) {
        dispatch(events);
        return;
    }
    if (*begin == ':')
        return; // comment

    const char *colon = static_cast<const char *>(std::memchr(begin, ':', size_t(length)));
    if (!colon) {
        processField(QByteArray(begin, length), QByteArray());
        return;
    }
    const char *value = colon + 1;
    const char *end = begin + length;
    if (value < end && *value == ' ')
        ++value;
    const QByteArray field(begin, colon - begin);
    // Only the first data line can take over the buffer, since later ones must be joined to it.
    // For "data: hi" the first 6 bytes are removed; begin and value must not be used after that.
    if (owner && field == "data" && !hasData) {
        // A long message arrives as one line spread over many reads: reuse
        // that buffer as the event's data instead of copying it once more.
        owner->remove(0, value - begin);
        data = std::move(*owner);
        hasData = true;
        return;
    }
    processField(field, QByteArray(value, end - value));
}

void McpProtocolSseParser::processField(const QByteArray &field, const QByteArray &value)
{
    if (field == "data") {
        // Tests the flag, not the content: two empty data lines must give one line feed.
        if (hasData)
            data.append('\n');
        data.append(value);
        hasData = true;
    } else if (field == "event") {
        eventType = value;
    } else if (field == "id") {
        if (!value.contains('\0'))
            idBuffer = value;
    } else if (field == "retry") {
        if (value.isEmpty())
            return;
        qint64 ms = 0;
        for (const char c : value) {
            if (c < '0' || c > '9')
                return;
            ms = ms * 10 + (c - '0');
            // Checking after each digit keeps ms far from overflow; 2147483648 is rejected and the
            // earlier delay stays.
            if (ms > std::numeric_limits<int>::max())
                return;
        }
        retryMs = int(ms);
    }
    // Unknown fields are ignored.
}

void McpProtocolSseParser::dispatch(QList<Event> &events)
{
    // Happens even without data, so a block holding only an id still moves the resume point.
    lastId = idBuffer;
    if (!hasData) {
        eventType.clear();
        return;
    }
    Event event;
    event.event = eventType.isEmpty() ? QByteArrayLiteral("message") : std::exchange(eventType, QByteArray());
    event.data = std::exchange(data, QByteArray());
    event.id = lastId;
    hasData = false;
    events.append(std::move(event));
}

QByteArray McpProtocolSseParser::lastEventId() const
{
    return lastId;
}

void McpProtocolSseParser::setPendingSizeHint(qsizetype bytes)
{
    pendingHint = qMax<qsizetype>(bytes, 0);
}

// Grows as a QByteArray grows, by doubling, but not past the caller's
// bound: a line just over a power of two would otherwise take a block twice
// its size and copy itself into it, at the very moment it is largest.
void McpProtocolSseParser::appendToLine(const char *bytes, qsizetype size)
{
    const qsizetype needed = line.size() + size;
    // With capacity 600, a hint of 1000 and 700 bytes needed, this reserves 1000 rather than 1200.
    if (pendingHint > 0 && needed > line.capacity() && needed <= pendingHint)
        line.reserve(qMin(qMax(needed, 2 * line.capacity()), pendingHint));
    line.append(bytes, size);
}

qsizetype McpProtocolSseParser::pendingSize() const
{
    return line.size() + data.size();
}

int McpProtocolSseParser::retry() const
{
    return retryMs;
}

// Also resets the size hint to 0, so a caller that wants one must set it again.
void McpProtocolSseParser::clear()
{
    *this = McpProtocolSseParser();
}

void McpProtocolSseParser::resetConnection()
{
    line.clear();
    data.clear();
    eventType.clear();
    // Otherwise the next blank line would commit the id of an event that never completed.
    idBuffer = lastId;
    hasData = false;
    atStreamStart = true;
    skipLineFeed = false;
}

} // namespace TextLorvaneMcpProtocolCore
