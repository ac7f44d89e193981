#ifndef MCPCLIENTSTREAMABLEHTTP_P_H
#define MCPCLIENTSTREAMABLEHTTP_P_H

#include "mcpclientstreamablehttp.h"

#include "mcpclientrequestheaders_p.h"
#include "mcpprotocolsseparser.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QNetworkReply>
#include <QPointer>

// One exchange the client reads and resumes: a sent message and the HTTP
// replies that carry its answer, or the standalone event stream of server
// messages (no id). Both follow the same resumption rules: "Last-Event-ID",
// a retry delay that doubles, a cap on attempts in a row without progress,
// and re-authorization. Shared by the handlers of the POST, of each GET and
// by an armed retry, so each of them may outlive the others.
struct McpClientStreamableHttp::RequestStream {
    TextLorvaneMcpProtocolCore::McpProtocolSseParser parser;
    // Undefined for a notification, a response and the standalone stream.
    QJsonValue id;
    QString method;
    // The message claims a protocol version in its envelope: no session, no resumption.
    bool stateless = false;
    // Headers derived from the body (stateless messages only).
    McpClientRequestHeaders::HeaderList headers;
    bool standalone = false;
    bool isInitialize = false;
    // The initialized notification: what is sent after it waits until it is taken.
    bool holdsPosts = false;
    // Answered, failed, or (the standalone stream) closed: nothing more is owed.
    bool ended = false;
    // Resumptions in a row without progress, and over the stream's life.
    int resumeAttempts = 0;
    int resumptions = 0;
    // Id of the last event that moved this stream forward.
    QByteArray progressId;
    // Events that moved it forward so far.
    int progress = 0;
    // A JSON answer being received; kept here so the reply buffers no more than a slice.
    QByteArray body;
    // The POST or GET that carries the stream now.
    QPointer<QNetworkReply> reply;
    // Resends after authorization since the server last accepted one.
    int authAttempts = 0;
};

// The "x-mcp-header" declarations learned from tools/list results, by tool
// name; tools that declare none are not kept. Bounded by maximumTools: a
// server listing more has the rest called without parameter headers.
struct McpClientStreamableHttp::ToolHeaderCatalog {
    static constexpr int maximumTools = 10000;
    QHash<QString, McpClientRequestHeaders::ToolDeclarations> tools;
};

#endif
