#ifndef MCPPROTOCOLSSEPARSER_H
#define MCPPROTOCOLSSEPARSER_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QByteArray>
#include <QList>

namespace TextLorvaneMcpProtocolCore {

// Server-Sent Events stream parser. It does no I/O: callers feed the bytes
// they read and get back the events those bytes completed.
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolSseParser
{
public:
    struct Event {
        QByteArray event;
        QByteArray data;
        QByteArray id;
    };

    McpProtocolSseParser();

    QList<Event> feed(const QByteArray &chunk);

    // The id of the last event dispatched; an id line of an event that never
    // completed does not count, so a resumption does not skip that event.
    QByteArray lastEventId() const;
    // Reconnection delay the stream asked for, in milliseconds; negative until it sends one.
    int retry() const;
    // Bytes held for the event being assembled (its data and an unfinished
    // line), so that callers can bound what a stream may make them keep.
    qsizetype pendingSize() const;

    // Back to the state of a new parser.
    void clear();
    // Before each new connection of the same stream: drop what the previous
    // connection left half-sent, keep the last event id and retry.
    void resetConnection();

private:
    void processLine(const char *begin, qsizetype length, QByteArray *owner, QList<Event> &events);
    void processField(const QByteArray &field, const QByteArray &value);
    void dispatch(QList<Event> &events);

    QByteArray line;
    QByteArray data;
    QByteArray eventType;
    // The id field of the event being assembled; becomes lastId on dispatch.
    QByteArray idBuffer;
    QByteArray lastId;
    int retryMs = -1;
    bool hasData = false;
    bool atStreamStart = true;
    bool skipLineFeed = false;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
