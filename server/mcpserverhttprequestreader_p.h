#ifndef MCPSERVERHTTPREQUESTREADER_P_H
#define MCPSERVERHTTPREQUESTREADER_P_H

#include "mcplimits.h"
#include "pelvaserver_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

// One request as read: method, target, headers and body.
struct McpServerHttpRequest {
    QByteArray method;
    QByteArray path;
    // Lower-cased names; a repeated name keeps its last value (the
    // names that matter to access control may not differ).
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

// Reads one HTTP/1.1 request from the bytes a connection delivers, in
// whatever pieces they come. It does no I/O: the caller feeds bytes and
// looks at the state.
//
// Reading stops once the head is complete (HeadComplete), so that the
// caller can refuse the request before a single body byte is kept; the
// body is read only after readBody().
//
// Lines of the head end in CR LF or a bare LF alike, its empty line too, so
// that a head with bare LF line ends is read at once, never left waiting.
//
// The head is read strictly, because a lenient reader behind a proxy that
// frames differently lets requests be smuggled: a malformed request line or
// header line, white space before a colon, a folded line, a malformed or
// repeated-and-different Content-Length, and an Authorization, Origin, Host
// or Mcp-Session-Id repeated with a different value all give 400; a version other than
// HTTP/1.0 and HTTP/1.1 gives 505; Transfer-Encoding gives 501; a head
// (up to and including its empty line) longer than the head limit gives
// 431, however it arrives; a body longer than the body limit gives 413; a
// POST without Content-Length gives 411.
class PELVASERVER_EXPORT McpServerHttpRequestReader
{
public:
    using Request = McpServerHttpRequest;

    enum class State {
        ReadingHead,
        HeadComplete,
        ReadingBody,
        Complete,
        Failed,
    };

    static constexpr qsizetype defaultMaximumHeadSize = 65536;
    static constexpr qint64 defaultMaximumBodySize = TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize;

    explicit McpServerHttpRequestReader(qsizetype maximumHeadSize = defaultMaximumHeadSize,
                                        qint64 maximumBodySize = defaultMaximumBodySize);

    // Takes what it needs of bytes and returns how many it took: nothing
    // past the head before readBody(), nothing past the body after it.
    qsizetype feed(QByteArrayView bytes);
    // Continues with the body once the head has been accepted. The body is
    // read into `storage` when given: a buffer of an earlier request, so
    // that its memory serves again instead of a new block per request.
    void readBody(QByteArray storage = QByteArray());

    State state() const { return currentState; }
    // The status to answer with, once Failed.
    int errorStatus() const { return status; }
    // True once any byte has arrived.
    bool hasStarted() const { return started; }
    // Body bytes still missing.
    qint64 remainingBodyLength() const { return bodyLength - request.body.size(); }

    const Request &currentRequest() const { return request; }
    Request takeRequest();

private:
    void fail(int errorStatus);
    int parseHead();
    int parseRequestLine(QByteArrayView line);
    int parseHeaderLine(QByteArrayView line, QByteArray &contentLength);

    qsizetype maximumHeadSize;
    qint64 maximumBodySize;
    State currentState = State::ReadingHead;
    int status = 0;
    bool started = false;
    QByteArray head;
    qint64 bodyLength = 0;
    Request request;
};

#endif
