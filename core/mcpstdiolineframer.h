#ifndef MCPSTDIOLINEFRAMER_H
#define MCPSTDIOLINEFRAMER_H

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
// largest chunk appended. The default limit is 64 MiB.
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpStdioLineFramer
{
public:
    static constexpr qsizetype DefaultMaximumLineSize = 0x4000000;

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
};

} // namespace TextLorvaneMcpProtocolCore

#endif
