#include "mcpserverstreamablehttp.h"

#include "mcpserverstreamhttpplugininterface.h"
#include "mcptranslation.h"
#include "pelvaserverlog.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QTcpServer>
#include <QUrl>
#include <QUuid>

using TextLorvaneMcpProtocolCore::McpTranslation;

/*!
    \class McpServerStreamableHttp
    \brief The server side of MCP over Streamable HTTP, on a small HTTP/1.1
    server of its own.

    It listens on the address and port of the server URL and serves exactly
    the URL's path. A POST carries messages to the host (received()); the
    host's responses, given to send(), go back as the answer to that POST,
    and every other message the host sends travels as an event on the
    stream a client opens with GET. DELETE ends the session. There is one
    session at a time, and every connection carries one request.

    Requests are checked in a fixed order: path, Origin, bearer token (when
    the settings hold one), method, and then, in the method's handler, the
    session. Malformed or refused requests are answered on the wire only and
    emit nothing.

    A received() handler may call send() and stop(); stop() from inside it
    ends delivery of the rest of that POST's messages.
*/

namespace {

// Bytes kept while the header block has not ended.
constexpr qsizetype maximumHeaderSize = 65536;
// Largest body a request may announce.
constexpr qint64 maximumBodySize = 67108864;
// Messages kept for an event stream that nobody listens to.
constexpr qsizetype maximumQueuedEvents = 1000;
// Bodies up to this size are copied behind the head and written in one
// piece; larger ones are handed to the socket as they are, after the head.
constexpr qsizetype maximumCopiedBodySize = 65536;

const QByteArray eventStreamHead = QByteArrayLiteral(
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n");

const char *reasonPhrase(int status)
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
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    }
    return "Status";
}

// A request id as a hash key: "s" + the string, or "n" + the number in a
// form where 1 and 1.0 agree. Any other id gives the empty (invalid) key.
QByteArray requestIdKey(const QJsonValue &id)
{
    if (id.isString())
        return QByteArrayLiteral("s") + id.toString().toUtf8();
    if (id.isDouble())
        return QByteArrayLiteral("n") + QByteArray::number(id.toDouble(), 'g', 17);
    return QByteArray();
}

bool isRequest(const QJsonObject &message)
{
    return message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"));
}

}

McpServerStreamableHttp::McpServerStreamableHttp(McpServerStreamHttpPluginInterface *pluginInterface, QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , tcpServer(new QTcpServer(this))
    , pluginInterface(pluginInterface)
{
    connect(tcpServer, &QTcpServer::newConnection, this, &McpServerStreamableHttp::newConnection);
}

McpServerStreamableHttp::~McpServerStreamableHttp()
{
    closeSockets();
}

void McpServerStreamableHttp::connection()
{
    if (running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server already started:" << tcpServer->serverAddress() << tcpServer->serverPort();
        return;
    }

    const QUrl url = pluginInterface->protocolSettings().serverUrl();
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port(-1) <= 0) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to start server. Url is invalid:" << url;
        Q_EMIT error(McpTranslation::translate("Impossible to start server. URL is invalid."));
        Q_EMIT finished();
        return;
    }

    // Only addresses: a name would need a lookup, and could stand for
    // several addresses.
    const QString host = url.host(QUrl::FullyDecoded);
    QHostAddress address;
    if (host.isEmpty() || host == QLatin1String("localhost")) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(host)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to start server. Host must be an IP address:" << host;
        Q_EMIT error(McpTranslation::translate("Impossible to start server. URL is invalid."));
        Q_EMIT finished();
        return;
    }

    if (!tcpServer->listen(address, static_cast<quint16>(url.port()))) {
        const QString reason = tcpServer->errorString();
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to listen:" << url << reason;
        Q_EMIT error(McpTranslation::translate("Impossible to start server: %1", reason));
        Q_EMIT finished();
        return;
    }

    endpointPath = url.path(QUrl::FullyDecoded);
    if (endpointPath.isEmpty())
        endpointPath = QStringLiteral("/");
    sessionId.clear();
    running = true;
    lastEventId = 0;
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Listen on" << url;
    Q_EMIT started();
}

void McpServerStreamableHttp::stop()
{
    if (!running)
        return;
    closeSockets();
    tcpServer->close();
    sessionId.clear();
    running = false;
    Q_EMIT finished();
}

void McpServerStreamableHttp::closeSockets()
{
    const QList<QTcpSocket *> sockets = tcpServer->findChildren<QTcpSocket *>();
    socketBuffers.clear();
    // Events already sent by the host still go out before the connections are cut.
    if (eventStreamSocket)
        eventStreamSocket->flush();
    for (QTcpSocket *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    pendingPosts.clear();
    queuedEvents.clear();
    eventStreamSocket = nullptr;
}

// --- Connections and the request reader -----------------------------------

void McpServerStreamableHttp::newConnection()
{
    while (QTcpSocket *socket = tcpServer->nextPendingConnection()) {
        socketBuffers.insert(socket, SocketBuffer());
        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            readData(socket);
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            socketDisconnected(socket);
        });
    }
}

void McpServerStreamableHttp::readData(QTcpSocket *socket)
{
    // Data that arrives while the connection closes is not looked at.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;

    SocketBuffer &buffer = socketBuffers[socket];

    // Read straight into the buffer. Once the size of the request is known,
    // read no further than its end: what follows is never used.
    qint64 wanted = socket->bytesAvailable();
    if (buffer.headerLength >= 0)
        wanted = qMin(wanted, buffer.headerLength + 4 + buffer.bodyLength - buffer.bytes.size());
    if (wanted > 0) {
        const qsizetype oldSize = buffer.bytes.size();
        buffer.bytes.resize(oldSize + wanted);
        const qint64 got = socket->read(buffer.bytes.data() + oldSize, wanted);
        buffer.bytes.resize(oldSize + qMax<qint64>(got, 0));
    }

    if (buffer.headerLength < 0) {
        // Resume the search where the previous one ended; a terminator may
        // straddle the two reads.
        const qsizetype from = qMax<qsizetype>(0, buffer.searchedLength - 3);
        const qsizetype terminator = buffer.bytes.indexOf("\r\n\r\n", from);
        if (terminator < 0) {
            buffer.searchedLength = buffer.bytes.size();
            if (buffer.bytes.size() > maximumHeaderSize)
                writeResponse(socket, 431, QByteArray(), QByteArray(), HeaderList());
            return;
        }
        buffer.headerLength = terminator;
        const int status = readHead(buffer.bytes, terminator, buffer.request, buffer.bodyLength);
        if (status != 0) {
            writeResponse(socket, status, QByteArray(), QByteArray(), HeaderList());
            return;
        }
    }

    const qsizetype requestSize = buffer.headerLength + 4 + buffer.bodyLength;
    if (buffer.bytes.size() < requestSize)
        return;

    HttpRequest request = std::move(buffer.request);
    request.body = std::move(buffer.bytes);
    request.body.truncate(requestSize);
    request.body.remove(0, buffer.headerLength + 4);
    socketBuffers.remove(socket);

    // One request per connection: whatever the client sends later is
    // skipped, so that it neither piles up nor is taken for a request.
    disconnect(socket, &QIODevice::readyRead, this, nullptr);
    connect(socket, &QIODevice::readyRead, this, [socket] {
        socket->skip(socket->bytesAvailable());
    });
    handleRequest(socket, request);
}

int McpServerStreamableHttp::readHead(const QByteArray &bytes, qsizetype headerLength, HttpRequest &request, qint64 &bodyLength)
{
    const char *const data = bytes.constData();
    qsizetype lineEnd = bytes.indexOf('\n');
    if (lineEnd < 0 || lineEnd > headerLength)
        lineEnd = headerLength;

    const QList<QByteArray> requestLine = QByteArray(data, lineEnd).trimmed().split(' ');
    if (requestLine.size() != 3)
        return 400;
    request.method = requestLine.at(0);
    request.path = requestLine.at(1);

    qsizetype lineStart = lineEnd + 1;
    while (lineStart < headerLength) {
        lineEnd = bytes.indexOf('\n', lineStart);
        if (lineEnd < 0 || lineEnd > headerLength)
            lineEnd = headerLength;
        const QByteArrayView line(data + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        request.headers.insert(line.first(colon).trimmed().toByteArray().toLower(),
                               line.sliced(colon + 1).trimmed().toByteArray());
    }

    if (request.headers.contains(QByteArrayLiteral("transfer-encoding")))
        return 501;

    const QByteArray contentLength = request.headers.value(QByteArrayLiteral("content-length"));
    bodyLength = 0;
    if (!contentLength.isEmpty()) {
        bool ok = false;
        const qint64 length = contentLength.toLongLong(&ok, 10);
        if (!ok || length < 0)
            return 400;
        if (length > maximumBodySize)
            return 413;
        bodyLength = length;
    }
    if (request.method == "POST" && contentLength.isEmpty())
        return 411;
    return 0;
}

void McpServerStreamableHttp::socketDisconnected(QTcpSocket *socket)
{
    socketBuffers.remove(socket);
    for (auto it = pendingPosts.begin(); it != pendingPosts.end();) {
        if (it.value()->socket == socket)
            it = pendingPosts.erase(it);
        else
            ++it;
    }
    if (eventStreamSocket == socket)
        eventStreamSocket = nullptr;
    socket->deleteLater();
}

// --- Answers -----------------------------------------------------------------

void McpServerStreamableHttp::writeResponse(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body, const HeaderList &headers)
{
    const bool copyBody = body.size() <= maximumCopiedBodySize;
    QByteArray answer;
    answer.reserve(128 + contentType.size() + (copyBody ? body.size() : 0));
    answer += "HTTP/1.1 ";
    answer += QByteArray::number(status);
    answer += ' ';
    answer += reasonPhrase(status);
    answer += "\r\n";
    if (!contentType.isEmpty()) {
        answer += "Content-Type: ";
        answer += contentType;
        answer += "\r\n";
    }
    for (const auto &header : headers) {
        answer += header.first;
        answer += ": ";
        answer += header.second;
        answer += "\r\n";
    }
    answer += "Content-Length: ";
    answer += QByteArray::number(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    if (copyBody) {
        answer += body;
        socket->write(answer);
    } else {
        // The socket keeps a reference to a large body instead of a copy.
        socket->write(answer);
        socket->write(body);
    }
    // Hand the bytes over now, so that the close below need not wait for
    // another turn of the event loop.
    socket->flush();
    socket->disconnectFromHost();
}

void McpServerStreamableHttp::writeJsonRpcError(QTcpSocket *socket, int httpStatus, int code, const QString &message)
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
    writeResponse(socket, httpStatus, QByteArrayLiteral("application/json"), QJsonDocument(object).toJson(QJsonDocument::Compact), HeaderList());
}

// --- Routing and access control ------------------------------------------------

void McpServerStreamableHttp::handleRequest(QTcpSocket *socket, const HttpRequest &request)
{
    const QUrl target(QString::fromUtf8(request.path), QUrl::TolerantMode);
    if (target.path(QUrl::FullyDecoded) != endpointPath) {
        writeResponse(socket, 404, QByteArray(), QByteArray(), HeaderList());
        return;
    }
    if (!isAllowedOrigin(request)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Origin not allowed:" << request.headers.value(QByteArrayLiteral("origin"));
        writeResponse(socket, 403, QByteArray(), QByteArray(), HeaderList());
        return;
    }
    if (!isAuthorized(request)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid or missing authorization token";
        writeResponse(socket, 401, QByteArray(), QByteArray(), {{QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")}});
        return;
    }
    if (request.method == "POST") {
        handlePost(socket, request);
    } else if (request.method == "GET") {
        handleGet(socket, request);
    } else if (request.method == "DELETE") {
        handleDelete(socket, request);
    } else {
        writeResponse(socket, 405, QByteArray(), QByteArray(), {{QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, POST, DELETE")}});
    }
}

bool McpServerStreamableHttp::isAllowedOrigin(const HttpRequest &request) const
{
    // Requests without an Origin do not come from a browser page.
    const QByteArray origin = request.headers.value(QByteArrayLiteral("origin"));
    if (origin.isEmpty())
        return true;

    const QString host = QUrl(QString::fromUtf8(origin), QUrl::TolerantMode).host(QUrl::FullyDecoded);
    if (host == QLatin1String("localhost"))
        return true;
    QHostAddress address;
    if (!address.setAddress(host))
        return false;
    return address.isLoopback() || address == tcpServer->serverAddress();
}

bool McpServerStreamableHttp::isAuthorized(const HttpRequest &request) const
{
    const QByteArray token = pluginInterface->protocolSettings().authToken();
    if (token.isEmpty())
        return true;

    const QByteArray value = request.headers.value(QByteArrayLiteral("authorization")).trimmed();
    if (value.size() <= 7 || qstrnicmp(value.constData(), "bearer ", 7) != 0)
        return false;
    const QByteArray presented = value.mid(7).trimmed();
    if (presented.size() != token.size())
        return false;
    // Look at every byte, so that the time taken does not tell where the
    // first difference is.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(presented.at(i) ^ token.at(i));
    return difference == 0;
}

bool McpServerStreamableHttp::checkSession(QTcpSocket *socket, const HttpRequest &request)
{
    const QByteArray presented = request.headers.value(QByteArrayLiteral("mcp-session-id"));
    if (!presented.isEmpty()) {
        if (!sessionId.isEmpty() && presented == sessionId)
            return true;
        writeJsonRpcError(socket, 404, -32600, QStringLiteral("Session not found"));
        return false;
    }
    if (!sessionId.isEmpty())
        writeJsonRpcError(socket, 400, -32600, QStringLiteral("Missing Mcp-Session-Id header"));
    else
        writeJsonRpcError(socket, 400, -32600, QStringLiteral("Server not initialized"));
    return false;
}

// --- POST ----------------------------------------------------------------------

void McpServerStreamableHttp::handlePost(QTcpSocket *socket, const HttpRequest &request)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid json:" << parseError.errorString();
        writeJsonRpcError(socket, 400, -32700, QStringLiteral("Parse error"));
        return;
    }

    const bool isBatch = document.isArray();
    QList<QJsonObject> messages;
    if (isBatch) {
        const QJsonArray array = document.array();
        messages.reserve(array.size());
        for (const QJsonValue &value : array) {
            if (!value.isObject()) {
                messages.clear();
                break;
            }
            messages.append(value.toObject());
        }
    } else {
        messages.append(document.object());
    }
    if (messages.isEmpty()) {
        writeJsonRpcError(socket, 400, -32600, QStringLiteral("Invalid request"));
        return;
    }

    bool hasInitialize = false;
    for (const QJsonObject &message : std::as_const(messages)) {
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize")) {
            hasInitialize = true;
            break;
        }
    }
    if (hasInitialize && messages.size() > 1) {
        writeJsonRpcError(socket, 400, -32600, QStringLiteral("Initialize request must not be part of a batch"));
        return;
    }
    const bool isInitialize = hasInitialize;
    if (!isInitialize && !checkSession(socket, request))
        return;

    const auto post = std::make_shared<PendingPost>();
    // A set only where a body holds many requests: a list search per id
    // would make large batches quadratic.
    QSet<QByteArray> keysOfBody;
    for (const QJsonObject &message : std::as_const(messages)) {
        if (!isRequest(message))
            continue;
        const QByteArray key = requestIdKey(message.value(QLatin1String("id")));
        const bool repeated = messages.size() > 8 ? keysOfBody.contains(key) : post->requestIds.contains(key);
        if (key.isEmpty() || pendingPosts.contains(key) || repeated) {
            writeJsonRpcError(socket, 400, -32600, QStringLiteral("Invalid request id"));
            return;
        }
        post->requestIds.append(key);
        if (messages.size() > 8)
            keysOfBody.insert(key);
    }

    if (isInitialize) {
        terminateSession();
        sessionId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session started:" << sessionId;
    }

    // Answer or register before delivery: a host may answer, or stop the
    // server, from inside its received() handler.
    if (post->requestIds.isEmpty()) {
        writeResponse(socket, 202, QByteArray(), QByteArray(), HeaderList());
    } else {
        post->socket = socket;
        post->isBatch = isBatch;
        post->isInitialize = isInitialize;
        for (const QByteArray &key : std::as_const(post->requestIds))
            pendingPosts.insert(key, post);
    }

    for (const QJsonObject &message : std::as_const(messages)) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " received " << message;
        Q_EMIT received(message);
        if (!running)
            return;
    }
}

void McpServerStreamableHttp::deliverResponse(const QJsonObject &message)
{
    const QJsonValue id = message.value(QLatin1String("id"));
    const QByteArray key = requestIdKey(id);
    const std::shared_ptr<PendingPost> post = pendingPosts.take(key);
    if (!post) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "No pending request for response, client is disconnected:" << id;
        return;
    }
    post->responses.insert(key, message);
    if (post->responses.size() == post->requestIds.size())
        sendPostResponse(post);
}

void McpServerStreamableHttp::sendPostResponse(const std::shared_ptr<PendingPost> &post)
{
    // Events the host sent before this answer leave first.
    if (eventStreamSocket)
        eventStreamSocket->flush();

    QTcpSocket *socket = post->socket;
    if (!socket)
        return;

    QByteArray body;
    if (post->isBatch) {
        // Request order, whatever order the host answered in.
        QJsonArray array;
        for (const QByteArray &key : std::as_const(post->requestIds))
            array.append(post->responses.value(key));
        body = QJsonDocument(array).toJson(QJsonDocument::Compact);
    } else {
        body = QJsonDocument(post->responses.value(post->requestIds.value(0))).toJson(QJsonDocument::Compact);
    }

    HeaderList headers;
    if (post->isInitialize && !sessionId.isEmpty())
        headers.append({QByteArrayLiteral("Mcp-Session-Id"), sessionId});
    writeResponse(socket, 200, QByteArrayLiteral("application/json"), body, headers);
}

void McpServerStreamableHttp::terminateSession()
{
    sessionId.clear();
    queuedEvents.clear();
    if (eventStreamSocket) {
        eventStreamSocket->disconnectFromHost();
        eventStreamSocket = nullptr;
    }
    // Moved out first: a connection that reports its close at once finds
    // nothing left to remove.
    const QHash<QByteArray, std::shared_ptr<PendingPost>> posts = std::exchange(pendingPosts, {});
    for (const std::shared_ptr<PendingPost> &post : posts) {
        if (post->socket)
            post->socket->disconnectFromHost();
    }
}

// --- Event stream, outgoing messages and DELETE ----------------------------------

void McpServerStreamableHttp::send(const QJsonObject &message)
{
    if (!running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server not started. Can't send message";
        Q_EMIT error(McpTranslation::translate("Server is not started."));
        return;
    }
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << message;

    if (message.contains(QLatin1String("method"))) {
        sendEvent(message);
    } else if (message.contains(QLatin1String("id"))
               && (message.contains(QLatin1String("result")) || message.contains(QLatin1String("error")))) {
        deliverResponse(message);
    } else {
        sendEvent(message);
    }
}

void McpServerStreamableHttp::sendEvent(const QJsonObject &message)
{
    if (eventStreamSocket && eventStreamSocket->state() == QAbstractSocket::ConnectedState) {
        ++lastEventId;
        const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
        QByteArray event;
        event.reserve(json.size() + 32);
        event += "id: ";
        event += QByteArray::number(lastEventId);
        event += "\ndata: ";
        event += json;
        event += "\n\n";
        // Handed to the kernel when the event loop runs next, or before the
        // next answer or stop: many events, few system calls.
        eventStreamSocket->write(event);
        return;
    }

    if (queuedEvents.size() >= maximumQueuedEvents) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Client doesn't listen event stream, drop message";
        queuedEvents.removeFirst();
    }
    queuedEvents.append(message);
}

void McpServerStreamableHttp::handleGet(QTcpSocket *socket, const HttpRequest &request)
{
    if (!request.headers.value(QByteArrayLiteral("accept")).contains("text/event-stream")) {
        writeResponse(socket, 406, QByteArray(), QByteArray(), HeaderList());
        return;
    }
    if (!checkSession(socket, request))
        return;

    // A newer stream takes over from the older one.
    if (eventStreamSocket)
        eventStreamSocket->disconnectFromHost();
    eventStreamSocket = socket;
    // Events are small writes far apart: waiting to coalesce them would
    // only delay them.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Event stream opened";
    socket->write(eventStreamHead);

    const QList<QJsonObject> events = std::exchange(queuedEvents, {});
    for (const QJsonObject &event : events)
        sendEvent(event);
    socket->flush();
}

void McpServerStreamableHttp::handleDelete(QTcpSocket *socket, const HttpRequest &request)
{
    if (!checkSession(socket, request))
        return;
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Client terminated session:" << sessionId;
    terminateSession();
    writeResponse(socket, 200, QByteArray(), QByteArray(), HeaderList());
    Q_EMIT sessionTerminated();
}
