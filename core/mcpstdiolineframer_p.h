#ifndef MCPSTDIOLINEFRAMER_P_H
#define MCPSTDIOLINEFRAMER_P_H

#include "mcplimits.h"
#include "textlorvanemcpprotocolcore_export.h"

#include <QByteArray>
#include <QByteArrayView>

namespace TextLorvaneMcpProtocolCore {

// Cuts a byte stream into newline-terminated lines, without any I/O: callers
// append what they read and take the lines it completed, in order.
//
// A line (the bytes before its newline) longer than maximumLineSize() is
// dropped whole, however it arrives: once the bytes held for one line pass
// the bound they are released, and everything up to and including the next
// newline is skipped as it comes. Memory is bounded by the limit plus the
// largest chunk appended. The default limit is the shared message size limit.
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpStdioLineFramer
{
public:
    static constexpr qsizetype DefaultMaximumLineSize = McpLimits::DefaultMaximumMessageSize;

    enum class Result {
        NoLine,      // no complete line is held; append more
        Line,        // *line is the next non-empty line, trimmed of white space
        LineTooLong, // a line over the limit was dropped, here in the order of lines
    };

    explicit McpStdioLineFramer(qsizetype maximumLineSize = DefaultMaximumLineSize);

    qsizetype maximumLineSize() const;
    // Values below 1 are taken as 1.
    void setMaximumLineSize(qsizetype size);

    void append(QByteArrayView bytes);
    // Takes over a chunk that was read elsewhere; when nothing is held the
    // chunk itself becomes the buffer, without a copy.
    void append(QByteArray &&bytes);
    // A string literal would convert to either overload above.
    template <size_t N>
    void append(const char (&bytes)[N]) { append(QByteArrayView(bytes)); }
    // For reading straight into the buffer, without a chunk in between: room
    // for up to `size` more bytes at its end, valid until the next call of a
    // non-const member. commitAppend() then takes the first `count` of them.
    char *appendSpace(qsizetype size);
    void commitAppend(qsizetype count);
    // The view stays valid until the next call of a non-const member.
    Result next(QByteArrayView *line);

    // After next() returned NoLine: the trimmed bytes of the line still
    // waiting for its newline; empty while a dropped line is skipped. For
    // the end of the input, where no newline will come.
    QByteArrayView unterminatedLine() const;
    // Bytes held for lines not taken yet.
    qsizetype pendingSize() const;

    void clear();

private:
    void compact();

    QByteArray buffer;
    qsizetype maximum;
    // Where the next line starts in buffer.
    qsizetype lineStart = 0;
    // Where the next newline search starts: nothing before it holds one.
    qsizetype scanned = 0;
    // The rest of an overlong line is skipped up to its newline.
    bool discarding = false;
    // Where the bytes handed out by appendSpace() begin.
    qsizetype appendStart = 0;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
