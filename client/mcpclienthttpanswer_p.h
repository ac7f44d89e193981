#ifndef MCPCLIENTHTTPANSWER_P_H
#define MCPCLIENTHTTPANSWER_P_H

#include "mcpprotocolsseparser.h"
#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// What the body of a server's HTTP answer carries, decided from its content
// type and bytes alone. It does no I/O: the Streamable HTTP client feeds it
// what its replies deliver, and the fuzz target feeds it anything.
class PELVACLIENT_EXPORT McpClientHttpAnswer
{
public:
    // Media types compare case-insensitively; parameters may follow.
    static bool isEventStream(const QByteArray &contentType);
    static bool isJson(const QByteArray &contentType);

    // The messages of a JSON body: one object, or the objects of a batch in
    // order (other elements skipped). A blank body holds none. Returns false
    // and sets parseError when the body is not JSON.
    static bool jsonMessages(const QByteArray &body, QList<QJsonObject> &messages, QString *parseError);

    // Feeds event-stream bytes to parser and appends the events they
    // completed. Returns false once an event, complete or still being
    // assembled, holds more than maxEventSize bytes: the stream must be dropped.
    static bool readEvents(TextLorvaneMcpProtocolCore::McpProtocolSseParser &parser, const QByteArray &bytes, qint64 maxEventSize,
                           QList<TextLorvaneMcpProtocolCore::McpProtocolSseParser::Event> &events);

    // True when feeding bytes would make the line or event being assembled
    // pass maxEventSize: checked before the parser takes them, so that it
    // never grows (and reallocates) beyond the limit.
    static bool wouldExceed(const TextLorvaneMcpProtocolCore::McpProtocolSseParser &parser, const QByteArray &bytes, qint64 maxEventSize);

    // True when message is the response (result or error) to the request id.
    static bool answers(const QJsonObject &message, const QJsonValue &id);
};

#endif
