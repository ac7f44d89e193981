/*
 * Sorts an HTTP answer body by media type and turns it into JSON messages or stream events. JSON
 * is parsed whole by jsonMessages, while readEvents takes an event stream piece by piece. Nothing
 * is kept here between calls: a half-received event lives in the caller's parser, so the pieces of
 * one stream must go to the same parser, in order.
 */
#include "mcpclienthttpanswer_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <limits>

using TextLorvaneMcpProtocolCore::McpProtocolSseParser;

namespace {

// A line holds its field name too: an event of exactly the limit must still pass.
constexpr qint64 fieldNameAllowance = 64;

// Cutting at the first semicolon and trimming lets "Application/JSON ; charset=utf-8" match
// "application/json".
bool hasMediaType(const QByteArray &contentType, const char *type)
{
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray mediaType = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed();
    return mediaType.compare(type, Qt::CaseInsensitive) == 0;
}

} // namespace

bool McpClientHttpAnswer::isEventStream(const QByteArray &contentType)
{
    return hasMediaType(contentType, "text/event-stream");
}

bool McpClientHttpAnswer::isJson(const QByteArray &contentType)
{
    return hasMediaType(contentType, "application/json");
}

bool McpClientHttpAnswer::jsonMessages(const QByteArray &body, QList<QJsonObject> &messages, QString *parseError)
{
    // The white space of trimmed(), without copying a large body that ends in a newline.
    const bool blank = std::all_of(body.cbegin(), body.cend(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    // An empty body is blank too; it must leave here, since fromJson would report it as an error.
    if (blank)
        return true;

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        if (parseError)
            *parseError = error.errorString();
        return false;
    }
    if (document.isObject()) {
        messages.append(document.object());
    } else if (document.isArray()) {
        const QJsonArray batch = document.array();
        for (const QJsonValue &element : batch) {
            if (element.isObject())
                messages.append(element.toObject());
        }
    }
    return true;
}

bool McpClientHttpAnswer::wouldExceed(const McpProtocolSseParser &parser, const QByteArray &bytes, qint64 maxEventSize)
{
    // Only the part up to the first line end joins what the parser holds;
    // what follows starts afresh and is no longer than bytes.
    const auto end = std::find_if(bytes.cbegin(), bytes.cend(), [](char c) { return c == '\n' || c == '\r'; });
    // With maxEventSize 100 the bound is 164: 150 bytes pending plus 14 before the line end pass,
    // 15 do not. Bytes without a line end count in full.
    return parser.pendingSize() + (end - bytes.cbegin()) > maxEventSize + fieldNameAllowance;
}

bool McpClientHttpAnswer::readEvents(McpProtocolSseParser &parser, const QByteArray &bytes, qint64 maxEventSize,
                                     QList<McpProtocolSseParser::Event> &events)
{
    if (wouldExceed(parser, bytes, maxEventSize))
        return false;
    // The clamp keeps the cast from truncating where qsizetype is 32 bits wide.
    parser.setPendingSizeHint(qsizetype(qMin<qint64>(maxEventSize + fieldNameAllowance, std::numeric_limits<qsizetype>::max())));
    const QList<McpProtocolSseParser::Event> completed = parser.feed(bytes);
    for (const McpProtocolSseParser::Event &event : completed) {
        // The allowance can admit data slightly over the limit, so the data alone is measured
        // again. Events before the oversized one stay appended.
        if (event.data.size() > maxEventSize)
            return false;
        events.append(event);
    }
    return parser.pendingSize() <= maxEventSize;
}

bool McpClientHttpAnswer::answers(const QJsonObject &message, const QJsonValue &id)
{
    // A server's own request may reuse the id, so a result or error is required as well. Ids
    // compare by type: 1 does not match "1".
    return message.value(QLatin1String("id")) == id
        && (message.contains(QLatin1String("result")) || message.contains(QLatin1String("error")));
}
