#ifndef MCPSERVERHTTPWIRE_P_H
#define MCPSERVERHTTPWIRE_P_H

#include "pelvaserver_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <utility>

// The bytes the Streamable HTTP server puts on the wire, and the one scan it
// makes of a body before parsing it. No I/O: each function returns or
// appends bytes, so that every answer can be checked byte for byte.
class PELVASERVER_EXPORT McpServerHttpWire final
{
public:
    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

    // "Status" for a code the server never sends.
    static const char *reasonPhrase(int status);
    // The head of an answer that closes its connection: status line, the
    // content type when given, the extra headers, Content-Length and
    // "Connection: close".
    static QByteArray responseHead(int status, QByteArrayView contentType, qint64 bodySize, const HeaderList &headers = {});
    // A JSON-RPC error object with a null id, compact.
    static QByteArray jsonRpcErrorBody(int code, const QString &message);
    // A JSON-RPC error object echoing id, with data unless undefined, compact.
    static QByteArray jsonRpcErrorBody(const QJsonValue &id, int code, const QString &message, const QJsonValue &data);
    // The head of an event stream, sent once when a GET opens it.
    static QByteArray eventStreamHead();
    // The head of a stateless answer that turned into an event stream: no
    // transformation or buffering by proxies on the way.
    static QByteArray exchangeStreamHead();
    // One event of a stateless answer: no id, as such a stream cannot be
    // resumed.
    static void appendMessageEvent(QByteArray &out, QByteArrayView json);
    // One event carrying a compact JSON message.
    static void appendEvent(QByteArray &out, quint64 id, QByteArrayView json);
    // A comment line, ignored by clients; keeps an idle stream open.
    static QByteArray comment(QByteArrayView text);

    // The number of elements of a JSON array body, counted without parsing
    // and only up to limit + 1; 1 for anything that is not an array. A long
    // array of tiny messages costs many times its size once parsed.
    static qsizetype batchLength(QByteArrayView body, qsizetype limit);
};

#endif
