/*
 * Keeps a code and a message as a plain value and builds a JSON object from them; toJson() writes
 * both keys even for a default-constructed error, as code 0 and an empty text.
 */
#include "mcpprotocolerror.h"

namespace TextLorvaneMcpProtocolCore {

McpProtocolError::McpProtocolError() = default;

int McpProtocolError::code() const { return mCode; }
void McpProtocolError::setCode(int code) { mCode = code; }

QString McpProtocolError::message() const { return mMessage; }
void McpProtocolError::setMessage(const QString &message) { mMessage = message; }

QJsonObject McpProtocolError::toJson(const McpProtocolError &error)
{
    QJsonObject object;
    object.insert(QStringLiteral("code"), error.mCode);
    object.insert(QStringLiteral("message"), error.mMessage);
    return object;
}

} // namespace TextLorvaneMcpProtocolCore
