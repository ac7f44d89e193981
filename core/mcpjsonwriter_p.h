#ifndef MCPJSONWRITER_P_H
#define MCPJSONWRITER_P_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringView>

namespace TextLorvaneMcpProtocolCore {

// Writes a message as compact JSON text, byte for byte what
// QJsonDocument::toJson(QJsonDocument::Compact) writes, straight into the
// caller's buffer: no UTF-16 copy of the strings and no second buffer for
// the whole message, which matters for messages of megabytes. Each thread
// keeps one work buffer of up to 256 KiB between calls.
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpJsonWriter
{
public:
    // Appends the text of `object` to `out`.
    static void appendCompact(QByteArray &out, const QJsonObject &object);
    // The text of `object` followed by `terminator`, in one buffer.
    static QByteArray compact(const QJsonObject &object, QByteArrayView terminator = {});
    // Appends `text` as a JSON string, for callers that put a message
    // together from parts.
    static void appendString(QByteArray &out, QStringView text);
    // Appends one value of a message (an id, a member) as JSON text.
    static void appendValue(QByteArray &out, const QJsonValue &value);
};

} // namespace TextLorvaneMcpProtocolCore

#endif
