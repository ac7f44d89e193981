/*
 * Builds the bytes of HTTP answers and server-sent events by plain concatenation, and counts the
 * elements of a JSON array in one pass over its bytes. The functions keep no state between calls,
 * so the order on the wire is the caller's: one head first, then either the body whose size it
 * announced or a run of events and comments. Header names, header values and event JSON are copied
 * as given, so the caller must pass them free of line breaks.
 */
#include "mcpserverhttpwire_p.h"

#include <QJsonDocument>
#include <QJsonObject>

/*
    The Streamable HTTP server's wire bytes: answer heads, JSON-RPC
    error bodies, the event-stream head, events and comments, built without
    I/O; and the batch-length scan that runs before a body is parsed.
*/

const char *McpServerHttpWire::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    }
    // Never null, as responseHead() appends the result unchecked: 599 gives "HTTP/1.1 599 Status".
    return "Status";
}

QByteArray McpServerHttpWire::responseHead(int status, QByteArrayView contentType, qint64 bodySize, const HeaderList &headers)
{
    QByteArray head;
    head.reserve(128 + contentType.size());
    head += "HTTP/1.1 ";
    head += QByteArray::number(status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\n";
    if (!contentType.isEmpty()) {
        head += "Content-Type: ";
        head += contentType;
        head += "\r\n";
    }
    // Written in list order with duplicates kept; Content-Length and Connection do not belong in
    // the list, as both are added below.
    for (const auto &header : headers) {
        head += header.first;
        head += ": ";
        head += header.second;
        head += "\r\n";
    }
    // bodySize counts encoded bytes, not characters; the client relies on it to find the end of
    // the body.
    head += "Content-Length: ";
    head += QByteArray::number(bodySize);
    head += "\r\nConnection: close\r\n\r\n";
    return head;
}

QByteArray McpServerHttpWire::jsonRpcErrorBody(int code, const QString &message)
{
    const QJsonObject error{
        {QStringLiteral("code"), code},
        {QStringLiteral("message"), message},
    };
    const QJsonObject object{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), QJsonValue::Null},
        {QStringLiteral("error"), error},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray McpServerHttpWire::jsonRpcErrorBody(const QJsonValue &id, int code, const QString &message, const QJsonValue &data)
{
    QJsonObject error{
        {QStringLiteral("code"), code},
        {QStringLiteral("message"), message},
    };
    // Only undefined leaves the member out; a JSON null is sent as "data":null.
    if (!data.isUndefined())
        error.insert(QStringLiteral("data"), data);
    const QJsonObject object{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), id},
        {QStringLiteral("error"), error},
    };
    // Compact output holds no raw line break, so it also fits the single data line of an event.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray McpServerHttpWire::exchangeStreamHead()
{
    // There is no Content-Length because the length is unknown when the head goes out; closing the
    // connection ends the stream.
    return QByteArrayLiteral(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache, no-transform\r\n"
        "X-Accel-Buffering: no\r\n"
        "Connection: close\r\n"
        "\r\n");
}

void McpServerHttpWire::appendMessageEvent(QByteArray &out, QByteArrayView json)
{
    // The blank line makes the client dispatch the event; a line break inside json would cut the
    // data field short.
    out += "event: message\ndata: ";
    out += json;
    out += "\n\n";
}

QByteArray McpServerHttpWire::eventStreamHead()
{
    return QByteArrayLiteral(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n");
}

void McpServerHttpWire::appendEvent(QByteArray &out, quint64 id, QByteArrayView json)
{
    // A client that reconnects can name the last id it saw in Last-Event-ID.
    out += "id: ";
    out += QByteArray::number(id);
    out += "\ndata: ";
    out += json;
    out += "\n\n";
}

QByteArray McpServerHttpWire::comment(QByteArrayView text)
{
    // One line only: a line break would end the comment early.
    QByteArray line = ": ";
    for (char c : text)
        line += (c == '\r' || c == '\n') ? ' ' : c;
    line += "\n\n";
    return line;
}

qsizetype McpServerHttpWire::batchLength(QByteArrayView body, qsizetype limit)
{
    const char *data = body.data();
    const char *const end = data + body.size();
    while (data < end && (*data == ' ' || *data == '\t' || *data == '\r' || *data == '\n'))
        ++data;
    // An empty or blank body counts as 1 too, whereas an empty array gives 0.
    if (data == end || *data != '[')
        return 1;
    ++data;
    qsizetype count = 0;
    int depth = 0;
    bool inString = false;
    bool inElement = false;
    // Stops as soon as the count passes the limit: with limit 2, [1,2,3,4] gives 3, so a result
    // above limit means too many, not the exact length.
    for (; data < end && count <= limit; ++data) {
        const char c = *data;
        if (inString) {
            // An escape takes the next byte with it, even at the very end.
            if (c == '\\') {
                // A backslash as the last byte has nothing to skip; stepping on would move data
                // past end.
                if (end - data < 2)
                    break;
                ++data;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (depth == 0 && c == ']')
            break;
        if (depth == 0 && c == ',') {
            inElement = false;
            continue;
        }
        // The first byte of an element counts it, not the comma, so [1,,2] gives 2.
        if (!inElement) {
            inElement = true;
            ++count;
        }
        // Brackets inside strings never get here. In [{"a":[1,2]},3] the inner comma is met at
        // depth 2 and separates nothing, so the count is 2.
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
    }
    return count;
}
