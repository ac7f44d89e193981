#ifndef MCPPROTOCOLSSEPARSER_H
#define MCPPROTOCOLSSEPARSER_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QByteArray>
#include <QList>

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief Reads a Server-Sent Events stream ("text/event-stream") into events.

    The parser does no I/O: feed() takes the bytes as they were read, in
    chunks of any size, and returns the events those bytes completed. Lines
    end in LF, CR or CR LF (also when the CR and the LF arrive in different
    chunks); a leading byte-order mark is skipped; comment lines (starting
    with ':') and unknown fields are ignored; an event without an "event"
    field has the type "message"; a block without "data" dispatches nothing.

    The parser itself sets no bound on what it holds: a caller that reads an
    untrusted stream checks pendingSize() after each feed() and gives up on
    the stream past its own limit (the transports use their
    maximumMessageSize()).

    A plain value, held by value, used on one thread at a time.
*/
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolSseParser
{
public:
    //! One dispatched event.
    struct Event {
        QByteArray event; //!< The type: the "event" field, or "message" when it had none.
        QByteArray data;  //!< The "data" lines, joined with a line feed.
        QByteArray id;    //!< The last event id once this event was dispatched.
    };

    //! A parser at the start of a stream: no last event id, no retry.
    McpProtocolSseParser();

    /*! Reads \a chunk and returns the events it completed, in stream order.
        An unfinished line or event is kept for the next call. */
    QList<Event> feed(const QByteArray &chunk);

    /*! The id of the last event dispatched, to send as "Last-Event-ID" when
        the stream is resumed. An id line of an event that never completed
        does not count, so a resumption does not skip that event. */
    QByteArray lastEventId() const;
    /*! The reconnection delay the stream asked for in a "retry" field, in
        milliseconds; negative until it sends one. */
    int retry() const;
    /*! Bytes held for the event being assembled (its data and an unfinished
        line), so that a caller can bound what a stream may make it keep. */
    qsizetype pendingSize() const;
    /*! Tells the parser how large a pendingSize() its caller accepts:
        \a bytes, or 0 (the default) for no bound. Nothing is refused here;
        the parser only sizes its buffer so that a line near that size does
        not reserve twice the memory it holds. */
    void setPendingSizeHint(qsizetype bytes);

    //! Returns the parser to the state of a new one.
    void clear();
    /*! Prepares for a new connection of the same stream: drops what the
        previous connection left half-sent and keeps lastEventId() and retry(). */
    void resetConnection();

private:
    void processLine(const char *begin, qsizetype length, QByteArray *owner, QList<Event> &events);
    void processField(const QByteArray &field, const QByteArray &value);
    void dispatch(QList<Event> &events);
    void appendToLine(const char *bytes, qsizetype size);

    QByteArray line;
    QByteArray data;
    QByteArray eventType;
    // The id field of the event being assembled; becomes lastId on dispatch.
    QByteArray idBuffer;
    QByteArray lastId;
    int retryMs = -1;
    qsizetype pendingHint = 0;
    bool hasData = false;
    bool atStreamStart = true;
    bool skipLineFeed = false;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
