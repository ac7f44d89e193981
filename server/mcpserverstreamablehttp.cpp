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
#include <QTimer>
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

    Requests are checked in a fixed order as soon as their head is complete,
    before any of the body is kept: path, Origin, bearer token (when the
    settings hold one), method, and for GET and DELETE the session. A POST's
    session is checked once its body shows whether it is an initialize.
    Malformed or refused requests are answered on the wire only and emit
    nothing.

    What a client may cost is bounded: the number of open connections, the
    time a request head or body may take, the body size, the length of a
    batch and the unsent bytes of an event stream (see the setters). Ids of
    an ended session that the host has not answered stay taken until it
    does, so that a late answer never reaches the next session's client.

    A received() handler may call send() and stop(); stop() from inside it
    ends delivery of the rest of that POST's messages.
*/

namespace {

// Largest request head, up to and including its empty line.
constexpr qsizetype maximumHeadSize = McpServerHttpRequestReader::defaultMaximumHeadSize;
// How far ahead of the reader a socket reads from the system.
constexpr qint64 socketReadBufferSize = 262144;
// Largest body of a POST outside the current session, which can only be
// valid as an initialize: what cannot be valid stays cheap to refuse.
constexpr qint64 maximumSessionlessBodySize = 4194304;
// Pause after a failed accept before the next try.
constexpr int acceptRetryInterval = 500;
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
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 505:
        return "HTTP Version Not Supported";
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

// The number of elements of a JSON array body, counted without parsing and
// only up to limit + 1; 1 for anything else. A long array of tiny messages
// costs many times its size once parsed.
qsizetype batchLength(const QByteArray &body, qsizetype limit)
{
    const char *data = body.constData();
    const char *const end = data + body.size();
    while (data < end && (*data == ' ' || *data == '\t' || *data == '\r' || *data == '\n'))
        ++data;
    if (data == end || *data != '[')
        return 1;
    ++data;
    qsizetype count = 0;
    int depth = 0;
    bool inString = false;
    bool inElement = false;
    for (; data < end && count <= limit; ++data) {
        const char c = *data;
        if (inString) {
            if (c == '\\')
                ++data;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (depth == 0 && c == ']')
            break;
        if (depth == 0 && c == ',') {
            inElement = false;
            continue;
        }
        if (!inElement) {
            inElement = true;
            ++count;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
    }
    return count;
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
    , acceptRetryTimer(new QTimer(this))
{
    connect(tcpServer, &QTcpServer::newConnection, this, &McpServerStreamableHttp::newConnection);
    connect(tcpServer, &QTcpServer::acceptError, this, &McpServerStreamableHttp::acceptFailed);
    acceptRetryTimer->setSingleShot(true);
    acceptRetryTimer->setInterval(acceptRetryInterval);
    connect(acceptRetryTimer, &QTimer::timeout, this, &McpServerStreamableHttp::resumeAccepting);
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

    if (!address.isLoopback() && pluginInterface->protocolSettings().authToken().isEmpty())
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Listening on a non-loopback address without an authorization token:" << url;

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
    acceptRetryTimer->stop();
    acceptFailing = false;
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
    openConnections = 0;
    pendingPosts.clear();
    reservedRequestIds.clear();
    queuedEvents.clear();
    eventStreamSocket = nullptr;
}

// --- Connections and the request reader -----------------------------------

void McpServerStreamableHttp::newConnection()
{
    while (openConnections < maximumConnections) {
        QTcpSocket *socket = tcpServer->nextPendingConnection();
        if (!socket)
            break;
        acceptFailing = false;
        acceptedSinceError = true;
        ++openConnections;
        // The socket reads no further ahead than this; a client that sends
        // faster than the server reads is held back by the system.
        socket->setReadBufferSize(socketReadBufferSize);

        PendingConnection &pending = socketBuffers[socket];
        pending.reader = McpServerHttpRequestReader(maximumHeadSize, maximumBodySize);
        pending.age.start();
        pending.timer = new QTimer(socket);
        pending.timer->setSingleShot(true);
        connect(pending.timer, &QTimer::timeout, this, [this, socket] {
            requestTimedOut(socket);
        });
        pending.timer->start(qMin(idleTimeout, headTimeout));

        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            readData(socket);
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            socketDisconnected(socket);
        });
    }
    // At the limit, further clients wait in the system's queue until a
    // connection closes.
    if (openConnections >= maximumConnections)
        tcpServer->pauseAccepting();
}

void McpServerStreamableHttp::acceptFailed()
{
    // Once an accept has failed, the listening socket reports that error
    // again whenever its queue is merely empty. Right after a connection was
    // taken that is most likely such a report: go on at once. Should it be
    // real, the next try fails with nothing taken in between.
    if (acceptedSinceError) {
        acceptedSinceError = false;
        if (openConnections < maximumConnections)
            tcpServer->resumeAccepting();
        return;
    }
    // Out of descriptors, most often: connections that close free them, so
    // try again after a pause instead of giving up (or spinning).
    if (!acceptFailing)
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Accepting a connection failed, retrying shortly:" << tcpServer->errorString();
    acceptFailing = true;
    tcpServer->pauseAccepting();
    acceptRetryTimer->start();
}

void McpServerStreamableHttp::resumeAccepting()
{
    if (!running || acceptRetryTimer->isActive() || openConnections >= maximumConnections)
        return;
    tcpServer->resumeAccepting();
    // Connections taken from the system before the pause still wait.
    newConnection();
}

void McpServerStreamableHttp::readData(QTcpSocket *socket)
{
    // Data that arrives while the connection closes is not looked at.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    const auto entry = socketBuffers.find(socket);
    if (entry == socketBuffers.end())
        return;
    PendingConnection &pending = entry.value();
    McpServerHttpRequestReader &reader = pending.reader;

    char chunk[16384];
    for (;;) {
        qint64 wanted = sizeof(chunk);
        if (reader.state() == McpServerHttpRequestReader::State::ReadingBody)
            wanted = qMin(wanted, reader.remainingBodyLength());
        const qint64 got = socket->read(chunk, wanted);
        if (got <= 0)
            return;

        const QByteArrayView bytes(chunk, static_cast<qsizetype>(got));
        qsizetype used = reader.feed(bytes);
        if (reader.state() == McpServerHttpRequestReader::State::Failed) {
            writeResponse(socket, reader.errorStatus(), QByteArray(), QByteArray(), HeaderList());
            return;
        }
        if (reader.state() == McpServerHttpRequestReader::State::HeadComplete) {
            // Refused before a byte of the body is kept. The answer may
            // close the connection and remove its entry at once.
            if (!acceptHead(socket, reader.currentRequest()))
                return;
            reader.readBody();
            pending.bodyStart = pending.age.elapsed();
            pending.timer->start(bodyTimeout);
            used += reader.feed(bytes.sliced(used));
        }
        if (reader.state() == McpServerHttpRequestReader::State::Complete)
            break;
    }

    HttpRequest request = reader.takeRequest();
    delete pending.timer;
    socketBuffers.erase(entry);

    // One request per connection: whatever the client sends later is
    // skipped, so that it neither piles up nor is taken for a request.
    disconnect(socket, &QIODevice::readyRead, this, nullptr);
    connect(socket, &QIODevice::readyRead, this, [socket] {
        socket->skip(socket->bytesAvailable());
    });
    socket->skip(socket->bytesAvailable());
    handleRequest(socket, request);
}

void McpServerStreamableHttp::requestTimedOut(QTcpSocket *socket)
{
    const auto entry = socketBuffers.find(socket);
    if (entry == socketBuffers.end() || socket->state() != QAbstractSocket::ConnectedState)
        return;
    PendingConnection &pending = entry.value();
    const McpServerHttpRequestReader &reader = pending.reader;

    qint64 deadline = 0;
    if (reader.state() == McpServerHttpRequestReader::State::ReadingBody)
        deadline = pending.bodyStart + bodyTimeout;
    else if (reader.hasStarted())
        deadline = headTimeout;
    else
        deadline = qMin(idleTimeout, headTimeout);
    const qint64 remaining = deadline - pending.age.elapsed();
    if (remaining > 0) {
        pending.timer->start(static_cast<int>(remaining));
        return;
    }

    if (!reader.hasStarted() && idleTimeout <= headTimeout) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Closing idle connection";
        socket->disconnectFromHost();
        return;
    }
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Request not complete in time";
    writeResponse(socket, 408, QByteArray(), QByteArray(), HeaderList());
}

void McpServerStreamableHttp::socketDisconnected(QTcpSocket *socket)
{
    socketBuffers.remove(socket);
    --openConnections;
    for (auto it = pendingPosts.begin(); it != pendingPosts.end();) {
        if (it.value()->socket == socket)
            it = pendingPosts.erase(it);
        else
            ++it;
    }
    if (eventStreamSocket == socket)
        eventStreamSocket = nullptr;
    socket->deleteLater();
    resumeAccepting();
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

bool McpServerStreamableHttp::acceptHead(QTcpSocket *socket, const HttpRequest &request)
{
    const QUrl target(QString::fromUtf8(request.path), QUrl::TolerantMode);
    if (target.path(QUrl::FullyDecoded) != endpointPath) {
        writeResponse(socket, 404, QByteArray(), QByteArray(), HeaderList());
        return false;
    }
    if (!isAllowedOrigin(request)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Origin not allowed:" << request.headers.value(QByteArrayLiteral("origin"));
        writeResponse(socket, 403, QByteArray(), QByteArray(), HeaderList());
        return false;
    }
    if (!isAuthorized(request)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid or missing authorization token";
        writeResponse(socket, 401, QByteArray(), QByteArray(), {{QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")}});
        return false;
    }
    if (request.method == "GET") {
        if (!request.headers.value(QByteArrayLiteral("accept")).contains("text/event-stream")) {
            writeResponse(socket, 406, QByteArray(), QByteArray(), HeaderList());
            return false;
        }
        return checkSession(socket, request);
    }
    if (request.method == "DELETE")
        return checkSession(socket, request);
    if (request.method != "POST") {
        writeResponse(socket, 405, QByteArray(), QByteArray(), {{QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, POST, DELETE")}});
        return false;
    }
    // A POST's session is checked once its body shows whether it is an
    // initialize; outside the session only a small body can be one.
    const QByteArray presented = request.headers.value(QByteArrayLiteral("mcp-session-id"));
    const bool inSession = !sessionId.isEmpty() && presented == sessionId;
    if (!inSession && request.headers.value(QByteArrayLiteral("content-length")).toLongLong() > maximumSessionlessBodySize) {
        writeResponse(socket, 413, QByteArray(), QByteArray(), HeaderList());
        return false;
    }
    return true;
}

void McpServerStreamableHttp::handleRequest(QTcpSocket *socket, const HttpRequest &request)
{
    // The head passed acceptHead(); the session may have changed while the
    // body arrived, so the handlers check it again.
    if (request.method == "POST")
        handlePost(socket, request);
    else if (request.method == "GET")
        handleGet(socket, request);
    else
        handleDelete(socket, request);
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
    if (batchLength(request.body, maximumBatchSize) > maximumBatchSize) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Batch too large, more than" << maximumBatchSize << "messages";
        writeJsonRpcError(socket, 400, -32600, QStringLiteral("Batch too large"));
        return;
    }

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
        if (key.isEmpty() || pendingPosts.contains(key) || reservedRequestIds.contains(key) || repeated) {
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
    if (!post && reservedRequestIds.remove(key)) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Response for a request of an ended session, dropped:" << id;
        return;
    }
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
    for (auto it = posts.cbegin(); it != posts.cend(); ++it) {
        reservedRequestIds.insert(it.key());
        if (it.value()->socket)
            it.value()->socket->disconnectFromHost();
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
        const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
        QByteArray event;
        event.reserve(json.size() + 32);
        event += "id: ";
        event += QByteArray::number(lastEventId + 1);
        event += "\ndata: ";
        event += json;
        event += "\n\n";
        if (eventStreamSocket->bytesToWrite() + event.size() <= maximumEventStreamBacklog) {
            ++lastEventId;
            // Handed to the system now: a host that blocks its event loop
            // right after (a long tool call) must not hold back its
            // progress notifications.
            eventStreamSocket->write(event);
            eventStreamSocket->flush();
            return;
        }
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Event stream not read, closing it; messages wait for the next stream";
        QTcpSocket *socket = std::exchange(eventStreamSocket, nullptr);
        socket->abort();
    }

    if (queuedEvents.size() >= maximumQueuedEvents) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Client doesn't listen event stream, drop message";
        queuedEvents.removeFirst();
    }
    queuedEvents.append(message);
}

void McpServerStreamableHttp::handleGet(QTcpSocket *socket, const HttpRequest &request)
{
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

// --- Limits --------------------------------------------------------------------

void McpServerStreamableHttp::setMaximumConnections(int count)
{
    maximumConnections = qMax(1, count);
    if (!tcpServer->isListening())
        return;
    if (openConnections >= maximumConnections)
        tcpServer->pauseAccepting();
    else
        resumeAccepting();
}

void McpServerStreamableHttp::setMaximumBodySize(qint64 bytes)
{
    maximumBodySize = qMax<qint64>(0, bytes);
}

void McpServerStreamableHttp::setMaximumBatchSize(qsizetype count)
{
    maximumBatchSize = qMax<qsizetype>(1, count);
}

void McpServerStreamableHttp::setIdleTimeout(int milliseconds)
{
    idleTimeout = qMax(1, milliseconds);
}

void McpServerStreamableHttp::setHeadTimeout(int milliseconds)
{
    headTimeout = qMax(1, milliseconds);
}

void McpServerStreamableHttp::setBodyTimeout(int milliseconds)
{
    bodyTimeout = qMax(1, milliseconds);
}

void McpServerStreamableHttp::setMaximumEventStreamBacklog(qint64 bytes)
{
    maximumEventStreamBacklog = qMax<qint64>(0, bytes);
}
