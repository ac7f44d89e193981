#ifndef MCPPROTOCOLERROR_H
#define MCPPROTOCOLERROR_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QString>

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief A JSON-RPC 2.0 error: a code and a message.

    A plain value. toJson() gives the object that goes under "error" in an
    error response, for instance the -32000 answer a client transport makes
    up for a request its server cannot answer.
*/
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolError
{
public:
    //! An error with code 0 and an empty message.
    McpProtocolError();

    //! The JSON-RPC error code, such as -32601 (method not found).
    int code() const;
    //! Sets the error code to \a code.
    void setCode(int code);

    //! The text of the error, for a person to read.
    QString message() const;
    //! Sets the text of the error to \a message.
    void setMessage(const QString &message);

    //! The JSON-RPC 2.0 error object of \a error: {"code": ..., "message": ...}.
    static QJsonObject toJson(const McpProtocolError &error);

private:
    int mCode = 0;
    QString mMessage;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
