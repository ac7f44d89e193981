#ifndef MCPCLIENTREQUESTHEADERS_P_H
#define MCPCLIENTREQUESTHEADERS_P_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The HTTP headers a message of the stateless revision carries beside its
// body: the protocol version its envelope claims, its method, the name it
// acts on, and the tool parameters a tool's input schema mirrors into
// "Mcp-Param-" headers. Everything is derived from the body and from the
// tool's input schema the server listed; no I/O, so the tests and the fuzz
// target feed it anything.
class PELVACLIENT_EXPORT McpClientRequestHeaders
{
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    // One argument a tool mirrors into "Mcp-Param-<name>": its property path
    // from the call's arguments (nested "properties"), and the header name.
    struct Parameter {
        QStringList path;
        QByteArray name;
    };
    // What a tool's input schema declares. A tool with a problem must not be
    // called: the server would check headers the client cannot send right.
    struct ToolDeclarations {
        QList<Parameter> parameters;
        QString problem;
    };

    // The protocol version the message's envelope claims
    // (params._meta["io.modelcontextprotocol/protocolVersion"]), or empty.
    static QString envelopeVersion(const QJsonObject &message);

    // A header value for value: as it is when it is a plain field value
    // (non-empty, TAB or 0x20-0x7E only, no white space at either end, not
    // itself a base64 sentinel), else "=?base64?<base64 of UTF-8>?=".
    static QByteArray encodeValue(const QString &value);

    // The "x-mcp-header" declarations of a tool's input schema, or the
    // first problem with them: a name that is empty, not a string or not an
    // HTTP token; a declaration on a type other than string, integer or
    // boolean; a name used twice (letter case ignored); a declaration outside
    // the chain of "properties" from the schema's root.
    static ToolDeclarations toolDeclarations(const QJsonObject &inputSchema);

    // The headers for message when it carries an envelope, else none:
    // MCP-Protocol-Version, Mcp-Method, Mcp-Name (tools/call and prompts/get:
    // params.name; resources/read: params.uri) and, for tools/call with tool
    // given, one Mcp-Param-<name> per declared argument that is a string, a
    // boolean or a finite number (null, absent and other values: no header).
    // A version or method that is no plain field value gets no header.
    static HeaderList headers(const QJsonObject &message, const ToolDeclarations *tool = nullptr);
};

#endif
