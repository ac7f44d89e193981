#ifndef MCPPROTOCOLERROR_H
#define MCPPROTOCOLERROR_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QString>

namespace TextLorvaneMcpProtocolCore {

class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolError
{
public:
    McpProtocolError();

    int code() const;
    void setCode(int code);

    QString message() const;
    void setMessage(const QString &message);

    // The JSON-RPC 2.0 error object: {"code": ..., "message": ...}.
    static QJsonObject toJson(const McpProtocolError &error);

private:
    int mCode = 0;
    QString mMessage;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
