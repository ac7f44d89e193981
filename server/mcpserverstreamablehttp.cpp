#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamablehttp_p.h"

#include "mcpserverstreamablehttpsession.h"
#include "mcpserverstreamhttpplugininterface.h"
#include "mcpjsonwriter_p.h"
#include "mcptranslation_p.h"
#include "pelvaserverlog.h"
#include "pelvaserverlog_p.h"

#include "mcpserverhttplistener_p.h"
#include "mcpserverhttpwire_p.h"
#include "mcpserverstreamablehttpstateless_p.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>

#include <unistd.h>

using TextLorvaneMcpProtocolCore::McpJsonWriter;
using TextLorvaneMcpProtocolCore::McpTranslation;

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
// Up to this size the body buffer of a request is kept for the next one.
constexpr qsizetype keptBodyCapacity = 256 * 1024;
// The same for the text of the protocol server's answers.
constexpr qsizetype keptAnswerCapacity = 256 * 1024;
// What a client refused for a passing limit is told to wait, in seconds.
const QByteArray retryAfterSeconds = QByteArrayLiteral("1");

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

// The headers of a request for a host, in a stable order.
QList<QPair<QByteArray, QByteArray>> sortedHeaders(const QHash<QByteArray, QByteArray> &headers)
{
    QList<QPair<QByteArray, QByteArray>> list;
    list.reserve(headers.size());
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        list.append({it.key(), it.value()});
    std::sort(list.begin(), list.end());
    return list;
}

bool isRequest(const QJsonObject &message)
{
    return message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"));
}

// What is still to go out on a socket, encrypted bytes included.
qint64 unsentBytes(QTcpSocket *socket)
{
    qint64 bytes = socket->bytesToWrite();
    if (auto *secure = qobject_cast<QSslSocket *>(socket))
        bytes += secure->encryptedBytesToWrite();
    return bytes;
}

}


McpServerStreamableHttp::McpServerStreamableHttp(McpServerStreamHttpPluginInterface *pluginInterface, QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , tcpServer(new McpServerHttpListener(this))
    , pluginInterface(pluginInterface)
    , singleSession(std::make_unique<Session>())
    , acceptRetryTimer(new QTimer(this))
{
    connect(tcpServer, &McpServerHttpListener::descriptorAccepted, this, &McpServerStreamableHttp::acceptDescriptor);
    connect(tcpServer, &McpServerHttpListener::acceptFailed, this, &McpServerStreamableHttp::acceptFailed);
    acceptRetryTimer->setObjectName(QStringLiteral("acceptRetryTimer"));
    acceptRetryTimer->setSingleShot(true);
    acceptRetryTimer->setInterval(acceptRetryInterval);
    connect(acceptRetryTimer, &QTimer::timeout, this, &McpServerStreamableHttp::retryAccepting);
    clock.start();
}

McpServerStreamableHttp::~McpServerStreamableHttp()
{
    closeSockets();
    // Gone with the server, without a finished() of their own (as the
    // server emits none from here either).
    QList<McpServerStreamableHttpSession *> open = std::exchange(sessions, {}).values();
    open += std::exchange(exchanges, {}).values();
    for (McpServerStreamableHttpSession *session : open) {
        session->ended = true;
        delete session;
    }
}

void McpServerStreamableHttp::connection()
{
    if (running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server already started:" << tcpServer->serverAddress() << tcpServer->serverPort();
        return;
    }

    const QUrl url = pluginInterface->protocolSettings().serverUrl();
    const bool secure = url.scheme() == QLatin1String("https");
    // Port 0 asks for any free port; serverUrl() tells which one.
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && !secure) || url.port(-1) < 0) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to start server. Url is invalid:" << url;
        Q_EMIT error(McpTranslation::translate("Impossible to start server. URL is invalid."));
        Q_EMIT finished();
        return;
    }
    if (secure && !tlsConfiguration) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to start server. No TLS certificate and key for:" << url;
        Q_EMIT error(McpTranslation::translate("Impossible to start server. An https URL needs a TLS certificate and key."));
        Q_EMIT finished();
        return;
    }
    if (secure && !QSslSocket::supportsSsl()) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to start server. TLS is not available:" << url;
        Q_EMIT error(McpTranslation::translate("Impossible to start server. TLS is not available."));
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

    if (!tcpServer->start(address, static_cast<quint16>(url.port()))) {
        QString reason = tcpServer->errorString();
        if (reason.isEmpty())
            reason = QStringLiteral("Too many open files");
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to listen:" << url << reason;
        // The host is told which address failed: a taken port is the usual cause.
        Q_EMIT error(McpTranslation::translate("Impossible to start server: %1",
                                               QStringLiteral("%1: %2").arg(url.toString(QUrl::RemoveUserInfo), reason)));
        Q_EMIT finished();
        return;
    }

    if (!address.isLoopback() && pluginInterface->protocolSettings().authToken().isEmpty())
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Listening on a non-loopback address without an authorization token:" << url;

    tls = secure;
    endpointPath = url.path(QUrl::FullyDecoded);
    if (endpointPath.isEmpty())
        endpointPath = QStringLiteral("/");
    singleSession->id.clear();
    singleSession->lastEventId = 0;
    servedUrl = url.adjusted(QUrl::RemoveUserInfo);
    servedUrl.setPort(tcpServer->serverPort());
    running = true;
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Listen on" << servedUrl;
    Q_EMIT started();
}

void McpServerStreamableHttp::stop()
{
    if (!running)
        return;
    closeSockets();
    tcpServer->stop();
    acceptRetryTimer->stop();
    acceptFailing = false;
    singleSession->id.clear();
    servedUrl.clear();
    running = false;
    // Every session ends before the server reports its own end.
    const QList<McpServerStreamableHttpSession *> open = sessions.values();
    for (McpServerStreamableHttpSession *session : open)
        endSession(session);
    const QList<McpServerStreamableHttpSession *> openExchanges = exchanges.values();
    for (McpServerStreamableHttpSession *exchange : openExchanges)
        endExchange(exchange);
    Q_EMIT finished();
}

QUrl McpServerStreamableHttp::serverUrl() const
{
    return servedUrl;
}

void McpServerStreamableHttp::closeSockets()
{
    const QList<Session *> all = allSessions();
    // Events already sent by the host still go out before the connections are cut.
    for (Session *session : all) {
        if (Connection *stream = findConnection(session->eventStream))
            stream->socket->flush();
    }
    for (McpServerStreamableHttpSession *exchange : std::as_const(exchanges)) {
        if (Connection *stream = findConnection(exchange->exchange->connection))
            stream->socket->flush();
    }
    for (auto &entry : std::exchange(connections, {})) {
        QTcpSocket *socket = entry.second->socket;
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    for (Session *session : all) {
        session->pendingPosts.clear();
        session->waitingConnections.clear();
        session->reservedRequestIds.clear();
        session->queuedEvents.clear();
        session->queuedBytes = 0;
        session->eventStream = 0;
    }
}

// --- Connections and the request reader -----------------------------------

void McpServerStreamableHttp::acceptDescriptor(qintptr descriptor)
{
    QTcpSocket *socket = tls ? new QSslSocket(tcpServer) : new QTcpSocket(tcpServer);
    // The socket reads no further ahead than this; a client that sends
    // faster than the server reads is held back by the system.
    socket->setReadBufferSize(socketReadBufferSize);
    if (!socket->setSocketDescriptor(descriptor)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Accepted connection unusable:" << socket->errorString();
        ::close(static_cast<int>(descriptor));
        delete socket;
        return;
    }
    // Taken after a failure: the failure is over, and the next one is news.
    acceptFailing = false;

    auto record = std::make_unique<Connection>();
    Connection &connection = *record;
    connection.id = ++lastConnectionId;
    connection.socket = socket;
    connection.reader = McpServerHttpRequestReader(maximumHeadSize, maximumMessageSizeValue);
    connection.age.start();
    connection.timer = new QTimer(socket);
    connection.timer->setSingleShot(true);
    const quint64 id = connection.id;
    connections.emplace(id, std::move(record));

    connect(connection.timer, &QTimer::timeout, this, [this, id] {
        timerExpired(id);
    });
    connect(socket, &QIODevice::readyRead, this, [this, id] {
        readData(id);
    });
    connect(socket, &QIODevice::bytesWritten, this, [this, id] {
        bytesWritten(id);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, id] {
        dropConnection(id);
    });
    connection.timer->start(qMin(idleTimeoutValue, headTimeoutValue));
    if (auto *secure = qobject_cast<QSslSocket *>(socket)) {
        connect(secure, &QSslSocket::encryptedBytesWritten, this, [this, id] {
            bytesWritten(id);
        });
        // A failed handshake ends with the connection; its reason is for
        // the debug log only, anyone may knock.
        connect(secure, &QAbstractSocket::errorOccurred, this, [this, id](QAbstractSocket::SocketError) {
            if (Connection *failed = findConnection(id))
                qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Connection failed:" << failed->socket->errorString();
        });
        secure->setSslConfiguration(*tlsConfiguration);
        secure->startServerEncryption();
    }
    updateAccepting();
}

void McpServerStreamableHttp::updateAccepting()
{
    if (!running || acceptRetryTimer->isActive())
        return;
    const bool room = static_cast<qsizetype>(connections.size()) < maximumConnectionsValue;
    // At the limit, further clients wait in the system's queue until a
    // connection closes. Still out of descriptors: try again later.
    if (!tcpServer->setAccepting(room) && room)
        acceptRetryTimer->start();
}

void McpServerStreamableHttp::acceptFailed(const QString &reason)
{
    // Out of descriptors, most often: connections that close free them, so
    // try again after a pause instead of giving up (or spinning). One
    // warning for a run of failures.
    if (!acceptFailing)
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Accepting a connection failed, retrying shortly:" << reason;
    acceptFailing = true;
    acceptRetryTimer->start();
}

void McpServerStreamableHttp::retryAccepting()
{
    updateAccepting();
}

McpServerStreamableHttp::Connection *McpServerStreamableHttp::findConnection(quint64 id) const
{
    const auto entry = connections.find(id);
    return entry == connections.end() ? nullptr : entry->second.get();
}

void McpServerStreamableHttp::readData(quint64 id)
{
    Connection *found = findConnection(id);
    if (!found)
        return;
    Connection &connection = *found;
    QTcpSocket *socket = connection.socket;
    // One request per connection: whatever the client sends later is
    // skipped, so that it neither piles up nor is taken for a request.
    if (connection.role != Connection::Role::Reading || socket->state() != QAbstractSocket::ConnectedState) {
        socket->skip(socket->bytesAvailable());
        return;
    }
    McpServerHttpRequestReader &reader = connection.reader;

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
            writeResponse(connection, reader.errorStatus(), QByteArray(), QByteArray(), HeaderList());
            return;
        }
        if (reader.state() == McpServerHttpRequestReader::State::HeadComplete) {
            // Refused before a byte of the body is kept. The answer may
            // close the connection and remove its record at once.
            if (!acceptHead(connection, reader.currentRequest()))
                return;
            reader.readBody(std::exchange(recycledBody, QByteArray()));
            connection.bodyStart = connection.age.elapsed();
            connection.timer->start(bodyTimeoutValue);
            used += reader.feed(bytes.sliced(used));
        }
        if (reader.state() == McpServerHttpRequestReader::State::Complete)
            break;
    }

    HttpRequest request = reader.takeRequest();
    reader = McpServerHttpRequestReader();
    connection.timer->stop();
    // Read no further; the handler gives the connection its lasting role
    // (or answers it).
    connection.role = Connection::Role::Waiting;
    socket->skip(socket->bytesAvailable());
    const QPointer<McpServerStreamableHttp> guard(this);
    handleRequest(connection, request);
    // Parsed by now: the body's memory serves the next request, unless it
    // is large.
    if (guard && request.body.isDetached() && request.body.capacity() <= keptBodyCapacity)
        recycledBody = std::move(request.body);
}

void McpServerStreamableHttp::timerExpired(quint64 id)
{
    Connection *found = findConnection(id);
    if (!found)
        return;
    Connection &connection = *found;

    if (connection.role == Connection::Role::EventStream || connection.role == Connection::Role::Closing) {
        if (unsentBytes(connection.socket) == 0)
            return;
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Client does not read its answer or event stream, dropping the connection";
        dropConnection(id);
        return;
    }
    if (connection.role != Connection::Role::Reading)
        return;

    const McpServerHttpRequestReader &reader = connection.reader;
    qint64 deadline = 0;
    if (reader.state() == McpServerHttpRequestReader::State::ReadingBody)
        deadline = connection.bodyStart + bodyTimeoutValue;
    else if (reader.hasStarted())
        deadline = headTimeoutValue;
    else
        deadline = qMin(idleTimeoutValue, headTimeoutValue);
    const qint64 remaining = deadline - connection.age.elapsed();
    if (remaining > 0) {
        connection.timer->start(static_cast<int>(remaining));
        return;
    }

    if (!reader.hasStarted() && idleTimeoutValue <= headTimeoutValue) {
        // Nothing of a request has come: there is nothing to answer.
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Closing idle connection";
        closeGracefully(connection);
        return;
    }
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Request not complete in time";
    writeResponse(connection, 408, QByteArray(), QByteArray(), HeaderList());
}

void McpServerStreamableHttp::bytesWritten(quint64 id)
{
    if (Connection *connection = findConnection(id))
        watchWrites(*connection);
}

void McpServerStreamableHttp::watchWrites(Connection &connection)
{
    // The write time-out runs while bytes wait and restarts whenever the
    // client takes some.
    if (connection.role != Connection::Role::EventStream && connection.role != Connection::Role::Closing)
        return;
    if (unsentBytes(connection.socket) > 0)
        connection.timer->start(writeTimeoutValue);
    else
        connection.timer->stop();
}

void McpServerStreamableHttp::detach(Connection &connection)
{
    if (McpServerStreamableHttpSession *exchange = std::exchange(connection.exchange, nullptr))
        exchangeLost(exchange);
    Session *session = std::exchange(connection.session, nullptr);
    const std::shared_ptr<PendingPost> post = std::move(connection.post);
    connection.post.reset();
    if (!session)
        return;
    if (session->eventStream == connection.id)
        session->eventStream = 0;
    session->waitingConnections.remove(connection.id);
    if (post) {
        // Its answer can no longer be written.
        post->connection = 0;
        for (const QByteArray &key : std::as_const(post->requestIds)) {
            const auto entry = session->pendingPosts.constFind(key);
            if (entry != session->pendingPosts.cend() && entry.value() == post)
                session->pendingPosts.erase(entry);
        }
    }
}

void McpServerStreamableHttp::closeGracefully(Connection &connection)
{
    // Before its handshake a TLS connection has nothing of ours to deliver,
    // and would wait for the handshake to end before closing.
    auto *secure = qobject_cast<QSslSocket *>(connection.socket);
    if (secure && !secure->isEncrypted()) {
        dropConnection(connection.id);
        return;
    }
    detach(connection);
    if (connection.keepAliveTimer)
        connection.keepAliveTimer->stop();
    connection.role = Connection::Role::Closing;
    watchWrites(connection);
    // May report the close at once, which removes the record.
    connection.socket->disconnectFromHost();
}

void McpServerStreamableHttp::dropConnection(quint64 id)
{
    const auto entry = connections.find(id);
    if (entry == connections.end())
        return;
    const std::unique_ptr<Connection> connection = std::move(entry->second);
    connections.erase(entry);
    detach(*connection);
    QTcpSocket *socket = connection->socket;
    connection->timer->stop();
    if (connection->keepAliveTimer)
        connection->keepAliveTimer->stop();
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    updateAccepting();
}

// --- Answers -----------------------------------------------------------------

void McpServerStreamableHttp::writeResponse(Connection &connection, int status, const QByteArray &contentType, const QByteArray &body, const HeaderList &headers)
{
    QTcpSocket *socket = connection.socket;
    QByteArray answer = McpServerHttpWire::responseHead(status, contentType, body.size(), headers);
    if (body.size() <= maximumCopiedBodySize) {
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
    closeGracefully(connection);
}

void McpServerStreamableHttp::writeJsonRpcError(Connection &connection, int httpStatus, int code, const QString &message, const HeaderList &headers)
{
    writeResponse(connection, httpStatus, QByteArrayLiteral("application/json"), McpServerHttpWire::jsonRpcErrorBody(code, message), headers);
}

// --- Routing and access control ------------------------------------------------

bool McpServerStreamableHttp::acceptHead(Connection &connection, const HttpRequest &request)
{
    const QUrl target(QString::fromUtf8(request.path), QUrl::TolerantMode);
    if (target.path(QUrl::FullyDecoded) != endpointPath) {
        writeResponse(connection, 404, QByteArray(), QByteArray(), HeaderList());
        return false;
    }
    if (!isAllowedOrigin(request)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Origin not allowed:" << request.headers.value(QByteArrayLiteral("origin"));
        writeResponse(connection, 403, QByteArray(), QByteArray(), HeaderList());
        return false;
    }
    if (!isAuthorized(request)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid or missing authorization token";
        writeResponse(connection, 401, QByteArray(), QByteArray(), {{QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")}});
        return false;
    }
    if (revisions == ServedRevisions::StatelessRevision && request.method != "POST") {
        // Nothing but a POST carries the stateless revision.
        writeResponse(connection, 405, QByteArrayLiteral("application/json"),
                      McpServerHttpWire::jsonRpcErrorBody(-32000, QStringLiteral("Method not allowed.")),
                      {{QByteArrayLiteral("Allow"), QByteArrayLiteral("POST")}});
        return false;
    }
    if (request.method == "GET") {
        if (!request.headers.value(QByteArrayLiteral("accept")).contains("text/event-stream")) {
            writeResponse(connection, 406, QByteArray(), QByteArray(), HeaderList());
            return false;
        }
        return checkSession(connection, request);
    }
    if (request.method == "DELETE")
        return checkSession(connection, request);
    if (request.method != "POST") {
        writeResponse(connection, 405, QByteArray(), QByteArray(), {{QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, POST, DELETE")}});
        return false;
    }
    // A POST's session is checked once its body shows whether it is an
    // initialize; outside the session only a small body can be one.
    const QByteArray presented = request.headers.value(QByteArrayLiteral("mcp-session-id"));
    const bool inSession = findSession(presented) != nullptr;
    // A stateless request needs no session to be valid.
    const bool stateless = revisions != ServedRevisions::InitializeRevisions
        && McpServerStreamableHttpStateless::isStatelessVersion(request.headers.value(QByteArrayLiteral("mcp-protocol-version")));
    if (!inSession && !stateless && request.headers.value(QByteArrayLiteral("content-length")).toLongLong() > maximumSessionlessBodySize) {
        writeResponse(connection, 413, QByteArray(), QByteArray(), HeaderList());
        return false;
    }
    return true;
}

void McpServerStreamableHttp::handleRequest(Connection &connection, const HttpRequest &request)
{
    // The head passed acceptHead(); the session may have changed while the
    // body arrived, so the handlers check it again.
    if (request.method == "POST")
        handlePost(connection, request);
    else if (request.method == "GET")
        handleGet(connection, request);
    else
        handleDelete(connection, request);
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

McpServerStreamableHttp::Session *McpServerStreamableHttp::checkSession(Connection &connection, const HttpRequest &request)
{
    const QByteArray presented = request.headers.value(QByteArrayLiteral("mcp-session-id"));
    if (!presented.isEmpty()) {
        if (Session *session = findSession(presented)) {
            session->lastUse = clock.elapsed();
            if (session->owner)
                session->owner->idleTimer->start();
            return session;
        }
        writeJsonRpcError(connection, 404, -32600, QStringLiteral("Session not found"));
        return nullptr;
    }
    if (hasSession())
        writeJsonRpcError(connection, 400, -32600, QStringLiteral("Missing Mcp-Session-Id header"));
    else
        writeJsonRpcError(connection, 400, -32600, QStringLiteral("Server not initialized"));
    return nullptr;
}

// --- The session mode ------------------------------------------------------------

McpServerStreamableHttp::Session *McpServerStreamableHttp::findSession(const QByteArray &id)
{
    if (id.isEmpty())
        return nullptr;
    switch (mode) {
    case SessionMode::Single:
        return id == singleSession->id ? singleSession.get() : nullptr;
    case SessionMode::Many:
        if (McpServerStreamableHttpSession *session = sessions.value(id))
            return session->state.get();
        return nullptr;
    }
    return nullptr;
}

bool McpServerStreamableHttp::hasSession() const
{
    switch (mode) {
    case SessionMode::Single:
        return !singleSession->id.isEmpty();
    case SessionMode::Many:
        return !sessions.isEmpty();
    }
    return false;
}

QList<McpServerStreamableHttp::Session *> McpServerStreamableHttp::allSessions()
{
    // The single session's record also holds ids reserved from before a
    // change of mode, so it is always included.
    QList<Session *> all{singleSession.get()};
    for (McpServerStreamableHttpSession *session : std::as_const(sessions))
        all.append(session->state.get());
    return all;
}

McpServerStreamableHttp::Session *McpServerStreamableHttp::serverSession()
{
    // The session that the server's own send() and received() carry.
    switch (mode) {
    case SessionMode::Single:
        return singleSession.get();
    case SessionMode::Many:
        return nullptr;
    }
    return nullptr;
}

McpServerStreamableHttp::Session *McpServerStreamableHttp::sessionReplacedByInitialize()
{
    // An initialize ends the one session; many sessions are not touched
    // until the new one opens.
    switch (mode) {
    case SessionMode::Single:
        return singleSession.get();
    case SessionMode::Many:
        return nullptr;
    }
    return nullptr;
}

McpServerStreamableHttp::Session *McpServerStreamableHttp::startSession(Connection &connection, const HttpRequest &request)
{
    switch (mode) {
    case SessionMode::Single:
        terminateSession(*singleSession);
        singleSession->id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        singleSession->lastUse = clock.elapsed();
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session started:" << singleSession->id;
        return singleSession.get();
    case SessionMode::Many:
        return openSession(connection, request);
    }
    return nullptr;
}

void McpServerStreamableHttp::deliver(Session &session, const QJsonObject &message)
{
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " received " << session.id << message;
    if (session.owner)
        Q_EMIT session.owner->received(message);
    else
        Q_EMIT received(message);
}

bool McpServerStreamableHttp::isGone(const QPointer<McpServerStreamableHttpSession> &owner) const
{
    // Checked after each signal to the host, which may have stopped the
    // server or ended (even deleted) the session.
    if (!running)
        return true;
    switch (mode) {
    case SessionMode::Single:
        return false;
    case SessionMode::Many:
        return !owner || owner->ended;
    }
    return true;
}

void McpServerStreamableHttp::endSessionByClient(Connection &connection, Session &session)
{
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Client terminated session:" << session.id;
    switch (mode) {
    case SessionMode::Single:
        terminateSession(session);
        writeResponse(connection, 200, QByteArray(), QByteArray(), HeaderList());
        Q_EMIT sessionTerminated();
        return;
    case SessionMode::Many:
        writeResponse(connection, 200, QByteArray(), QByteArray(), HeaderList());
        endSession(session.owner);
        return;
    }
}

// --- POST ----------------------------------------------------------------------

void McpServerStreamableHttp::handlePost(Connection &connection, const HttpRequest &request)
{
    if (McpServerHttpWire::batchLength(request.body, maximumBatchSizeValue) > maximumBatchSizeValue) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Batch too large, more than" << maximumBatchSizeValue << "messages";
        writeJsonRpcError(connection, 400, -32600, QStringLiteral("Batch too large"));
        return;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid json:" << parseError.errorString();
        writeJsonRpcError(connection, 400, -32700, QStringLiteral("Parse error"));
        return;
    }
    // Sorted out before any session check: a stateless request names none.
    if (revisions != ServedRevisions::InitializeRevisions && handleStatelessPost(connection, request, document))
        return;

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
        writeJsonRpcError(connection, 400, -32600, QStringLiteral("Invalid request"));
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
        writeJsonRpcError(connection, 400, -32600, QStringLiteral("Initialize request must not be part of a batch"));
        return;
    }
    const bool isInitialize = hasInitialize;
    Session *session = nullptr;
    if (!isInitialize) {
        session = checkSession(connection, request);
        if (!session)
            return;
    } else {
        // The one session's ids stay taken until it is replaced below.
        session = sessionReplacedByInitialize();
        if (!session && !isRequest(messages.first())) {
            // A session whose id no answer would carry could never be reached.
            writeJsonRpcError(connection, 400, -32600, QStringLiteral("Invalid request"));
            return;
        }
    }

    const auto post = std::make_shared<PendingPost>();
    // A set only where a body holds many requests: a list search per id
    // would make large batches quadratic.
    QSet<QByteArray> keysOfBody;
    for (const QJsonObject &message : std::as_const(messages)) {
        if (!isRequest(message))
            continue;
        const QByteArray key = requestIdKey(message.value(QLatin1String("id")));
        const bool repeated = messages.size() > 8 ? keysOfBody.contains(key) : post->requestIds.contains(key);
        const bool taken = session && (session->pendingPosts.contains(key) || session->reservedRequestIds.contains(key));
        if (key.isEmpty() || taken || repeated) {
            writeJsonRpcError(connection, 400, -32600, QStringLiteral("Invalid request id"));
            return;
        }
        post->requestIds.append(key);
        if (messages.size() > 8)
            keysOfBody.insert(key);
    }

    // A client may not hold every connection with requests the host takes
    // its time over (or never answers).
    if (!isInitialize && !post->requestIds.isEmpty() && session->waitingConnections.size() >= maximumWaitingRequestsValue) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Request refused, already" << session->waitingConnections.size() << "waiting for the host in session" << session->id;
        writeJsonRpcError(connection, 503, -32000, QStringLiteral("Too many requests waiting"),
                          {{QByteArrayLiteral("Retry-After"), retryAfterSeconds}});
        return;
    }

    if (isInitialize) {
        session = startSession(connection, request);
        if (!session)
            return;
    }
    // The host may end the session, or stop the server, from any handler
    // below; the session object itself outlives this function.
    const QPointer<McpServerStreamableHttpSession> owner = session->owner;

    // Answer or register before delivery: a host may answer, or stop the
    // server, from inside its received() handler.
    if (post->requestIds.isEmpty()) {
        writeResponse(connection, 202, QByteArray(), QByteArray(), HeaderList());
    } else {
        post->connection = connection.id;
        post->isBatch = isBatch;
        post->isInitialize = isInitialize;
        for (const QByteArray &key : std::as_const(post->requestIds))
            session->pendingPosts.insert(key, post);
        session->waitingConnections.insert(connection.id);
        connection.role = Connection::Role::Waiting;
        connection.session = session;
        connection.post = post;
    }

    for (const QJsonObject &message : std::as_const(messages)) {
        deliver(*session, message);
        if (isGone(owner))
            return;
    }
}

McpServerStreamableHttp::Session *McpServerStreamableHttp::openSession(Connection &connection, const HttpRequest &request)
{
    // An initialize naming a live session replaces it: that client starts
    // over, and its old session would only wait for its idle time-out.
    McpServerStreamableHttpSession *replaced = sessions.value(request.headers.value(QByteArrayLiteral("mcp-session-id")));
    if (!replaced && sessions.size() >= maximumSessionsValue) {
        // A full table makes room by ending the session unused longest
        // among those nobody waits on; its client starts over.
        McpServerStreamableHttpSession *evicted = evictableSession();
        if (!evicted) {
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Session refused, all" << sessions.size() << "sessions busy";
            writeJsonRpcError(connection, 503, -32000, QStringLiteral("Too many sessions"),
                              {{QByteArrayLiteral("Retry-After"), retryAfterSeconds}});
            return nullptr;
        }
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Session table full, ending the session unused longest:" << evicted->state->id;
        endSession(evicted);
    }
    if (replaced)
        endSession(replaced);
    if (!running)
        return nullptr;

    const QByteArray id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    auto *session = new McpServerStreamableHttpSession(this, id, sessionIdleTimeoutValue);
    session->headers = sortedHeaders(request.headers);
    session->state->lastUse = clock.elapsed();
    sessions.insert(id, session);
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session started:" << id << "open sessions:" << sessions.size();
    const QPointer<McpServerStreamableHttpSession> guard = session;
    Q_EMIT sessionStarted(session);
    if (!running || !guard || session->ended)
        return nullptr;
    Q_EMIT session->started();
    if (!running || !guard || session->ended)
        return nullptr;
    return session->state.get();
}

McpServerStreamableHttpSession *McpServerStreamableHttp::evictableSession() const
{
    McpServerStreamableHttpSession *oldest = nullptr;
    for (McpServerStreamableHttpSession *session : std::as_const(sessions)) {
        const Session &state = *session->state;
        if (state.eventStream != 0 || !state.pendingPosts.isEmpty() || !state.waitingConnections.isEmpty())
            continue;
        if (!oldest || state.lastUse < oldest->state->lastUse)
            oldest = session;
    }
    return oldest;
}

void McpServerStreamableHttp::endSession(McpServerStreamableHttpSession *session)
{
    if (session->ended)
        return;
    session->ended = true;
    session->idleTimer->stop();
    sessions.remove(session->state->id);
    terminateSession(*session->state);
    // Nothing of an ended session can be answered: its ids need no keeping.
    session->state->reservedRequestIds.clear();
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session ended:" << session->state->id << "open sessions:" << sessions.size();
    Q_EMIT session->finished();
    session->deleteLater();
}

void McpServerStreamableHttp::forgetSession(McpServerStreamableHttpSession *session)
{
    // The host deleted a live session object: its clients are cut, and
    // nothing points to it any more.
    sessions.remove(session->state->id);
    terminateSession(*session->state);
}

void McpServerStreamableHttp::sessionIdle(McpServerStreamableHttpSession *session)
{
    const Session &state = *session->state;
    if (state.eventStream != 0 || !state.pendingPosts.isEmpty()) {
        session->idleTimer->start();
        return;
    }
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session idle, ending it:" << state.id;
    endSession(session);
}

void McpServerStreamableHttp::deliverResponse(Session &session, const QJsonValue &id, const QByteArray &json)
{
    const QByteArray key = requestIdKey(id);
    const std::shared_ptr<PendingPost> post = session.pendingPosts.take(key);
    if (!post && session.reservedRequestIds.remove(key)) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Response for a request of an ended session, dropped:" << id;
        return;
    }
    if (!post) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "No pending request for response, client is disconnected:" << id;
        return;
    }
    post->responses.insert(key, json);
    if (post->responses.size() == post->requestIds.size())
        sendPostResponse(session, post);
}

void McpServerStreamableHttp::sendPostResponse(Session &session, const std::shared_ptr<PendingPost> &post)
{
    // Events the host sent before this answer leave first.
    if (Connection *stream = findConnection(session.eventStream))
        stream->socket->flush();

    Connection *connection = findConnection(post->connection);
    if (!connection)
        return;

    QByteArray body;
    if (post->isBatch) {
        // Request order, whatever order the host answered in.
        body += '[';
        for (const QByteArray &key : std::as_const(post->requestIds)) {
            if (body.size() > 1)
                body += ',';
            body += post->responses.value(key);
        }
        body += ']';
    } else {
        body = post->responses.value(post->requestIds.value(0));
    }

    HeaderList headers;
    if (post->isInitialize && !session.id.isEmpty())
        headers.append({QByteArrayLiteral("Mcp-Session-Id"), session.id});
    writeResponse(*connection, 200, QByteArrayLiteral("application/json"), body, headers);
}

void McpServerStreamableHttp::terminateSession(Session &session)
{
    // A session object keeps its id: the host may still ask which it was.
    if (!session.owner)
        session.id.clear();
    session.queuedEvents.clear();
    session.queuedBytes = 0;
    // Ids of POSTs still waiting stay taken until the host answers them.
    for (auto it = session.pendingPosts.cbegin(); it != session.pendingPosts.cend(); ++it)
        session.reservedRequestIds.insert(it.key());
    // Closing lets each connection go of the session; the set is copied
    // first, since each close takes its own id out of it.
    QList<quint64> ids = session.waitingConnections.values();
    ids.append(session.eventStream);
    for (quint64 id : std::as_const(ids)) {
        if (Connection *connection = findConnection(id))
            closeGracefully(*connection);
    }
    session.pendingPosts.clear();
    session.waitingConnections.clear();
    session.eventStream = 0;
}

// --- Stateless exchanges -------------------------------------------------------

bool McpServerStreamableHttp::handleStatelessPost(Connection &connection, const HttpRequest &request, const QJsonDocument &document)
{
    using Stateless = McpServerStreamableHttpStateless;
    Stateless::Verdict verdict = Stateless::classify(document, request.headers, statelessVersions);
    if (verdict.kind == Stateless::Verdict::Kind::Legacy) {
        if (revisions == ServedRevisions::BothRevisions)
            return false;
        verdict = Stateless::refuseLegacy(document, request.headers, statelessVersions);
    }
    switch (verdict.kind) {
    case Stateless::Verdict::Kind::Legacy:
        return false;
    case Stateless::Verdict::Kind::Dropped:
        writeResponse(connection, 202, QByteArray(), QByteArray(), HeaderList());
        return true;
    case Stateless::Verdict::Kind::Refused:
        // Any client can send these: the debug log, not a warning.
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Stateless request refused:" << verdict.status << verdict.code << verdict.message;
        writeResponse(connection, verdict.status, QByteArrayLiteral("application/json"),
                      McpServerHttpWire::jsonRpcErrorBody(verdict.id, verdict.code, verdict.message, verdict.data), HeaderList());
        return true;
    case Stateless::Verdict::Kind::Exchange:
        openExchange(connection, request, document.object());
        return true;
    }
    return false;
}

void McpServerStreamableHttp::openExchange(Connection &connection, const HttpRequest &request, const QJsonObject &message)
{
    const bool isNotification = !message.contains(QLatin1String("id"));
    if (!isNotification) {
        qsizetype waiting = 0;
        for (McpServerStreamableHttpSession *open : std::as_const(exchanges))
            waiting += open->exchange->connection != 0 ? 1 : 0;
        // The same bound as a session's waiting POSTs: clients without a
        // session may not hold every connection either.
        if (waiting >= maximumWaitingRequestsValue) {
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Request refused, already" << waiting << "stateless requests waiting for the host";
            writeResponse(connection, 503, QByteArrayLiteral("application/json"),
                          McpServerHttpWire::jsonRpcErrorBody(message.value(QLatin1String("id")), -32000, QStringLiteral("Too many requests waiting"),
                                                              QJsonValue(QJsonValue::Undefined)),
                          {{QByteArrayLiteral("Retry-After"), retryAfterSeconds}});
            return;
        }
    }

    auto *exchange = new McpServerStreamableHttpSession(this, QByteArray(), 0);
    exchange->exchange = std::make_unique<Exchange>();
    exchange->headers = sortedHeaders(request.headers);
    exchanges.insert(exchange);
    if (isNotification) {
        writeResponse(connection, 202, QByteArray(), QByteArray(), HeaderList());
    } else {
        exchange->exchange->requestId = message.value(QLatin1String("id"));
        exchange->exchange->connection = connection.id;
        connection.role = Connection::Role::Waiting;
        connection.exchange = exchange;
        // A subscription is a stream from its start: the client waits for
        // its notifications, not for an answer.
        if (message.value(QLatin1String("method")).toString() == QLatin1String("subscriptions/listen"))
            startExchangeStream(connection);
    }

    const QPointer<McpServerStreamableHttpSession> guard = exchange;
    const auto gone = [this, &guard] {
        return !running || !guard || guard->ended;
    };
    Q_EMIT sessionStarted(exchange);
    if (gone())
        return;
    Q_EMIT exchange->started();
    if (gone())
        return;
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " received (stateless) " << message;
    Q_EMIT exchange->received(message);
    if (isNotification && !gone())
        endExchange(exchange);
}

void McpServerStreamableHttp::startExchangeStream(Connection &connection)
{
    connection.exchange->exchange->streaming = true;
    connection.role = Connection::Role::EventStream;
    QTcpSocket *socket = connection.socket;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->write(McpServerHttpWire::exchangeStreamHead());
    if (statelessKeepAliveIntervalValue > 0) {
        connection.keepAliveTimer = new QTimer(socket);
        connection.keepAliveTimer->setSingleShot(true);
        connection.keepAliveTimer->setInterval(statelessKeepAliveIntervalValue);
        const quint64 id = connection.id;
        connect(connection.keepAliveTimer, &QTimer::timeout, this, [this, id] {
            keepAlive(id);
        });
        connection.keepAliveTimer->start();
    }
    socket->flush();
    watchWrites(connection);
}

void McpServerStreamableHttp::writeExchangeEvent(Connection &connection, McpServerStreamableHttpSession *exchange, const QByteArray &json)
{
    if (!exchange->exchange->streaming)
        startExchangeStream(connection);
    QByteArray event;
    event.reserve(json.size() + 24);
    McpServerHttpWire::appendMessageEvent(event, json);
    QTcpSocket *socket = connection.socket;
    if (unsentBytes(socket) + event.size() > maximumEventStreamBacklogValue) {
        // Counts as the client going away: the host hears of it as a cancel.
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Stateless event stream not read, closing it";
        dropConnection(connection.id);
        return;
    }
    socket->write(event);
    socket->flush();
    if (connection.keepAliveTimer)
        connection.keepAliveTimer->start();
    watchWrites(connection);
}

void McpServerStreamableHttp::sendOnExchange(McpServerStreamableHttpSession *exchange, const QJsonObject &message)
{
    const bool hasMethod = message.contains(QLatin1String("method"));
    if (hasMethod && message.contains(QLatin1String("id"))) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Request to the client on a stateless exchange refused:" << message.value(QLatin1String("method"));
        Q_EMIT exchange->error(McpTranslation::translate("A stateless exchange carries no requests to the client."));
        return;
    }
    const bool isResponse = !hasMethod && message.contains(QLatin1String("id"))
        && (message.contains(QLatin1String("result")) || message.contains(QLatin1String("error")));
    if (isResponse) {
        // The status tells a client what kind of failure this is before it
        // reads the body.
        const QJsonValue error = message.value(QLatin1String("error"));
        const int status = error.isObject() ? McpServerStreamableHttpStateless::httpStatusForError(error.toObject().value(QLatin1String("code")).toInt()) : 200;
        answerExchange(exchange, message.value(QLatin1String("id")), McpJsonWriter::compact(message), status);
        return;
    }
    if (Connection *connection = findConnection(exchange->exchange->connection))
        writeExchangeEvent(*connection, exchange, McpJsonWriter::compact(message));
    else
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Stateless exchange has no client any more, message dropped:" << message;
}

// The response ends the exchange: the last event of its stream, or the body
// of its answer.
void McpServerStreamableHttp::answerExchange(McpServerStreamableHttpSession *exchange, const QJsonValue &id,
                                             const QByteArray &json, int status)
{
    Exchange &state = *exchange->exchange;
    Connection *connection = findConnection(state.connection);
    if (!connection) {
        // The client went away (a cancel is on its way to the host) or the
        // exchange carried a notification: nobody reads this any more.
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Stateless exchange has no client any more, response dropped:" << id;
        return;
    }
    if (requestIdKey(id) != requestIdKey(state.requestId)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Response does not answer the request of its stateless exchange, dropped:" << id;
        Q_EMIT exchange->error(McpTranslation::translate("The response does not answer the request of this exchange."));
        return;
    }
    connection->exchange = nullptr;
    state.connection = 0;
    if (state.streaming) {
        QByteArray event;
        McpServerHttpWire::appendMessageEvent(event, json);
        connection->socket->write(event);
        connection->socket->flush();
        closeGracefully(*connection);
    } else {
        writeResponse(*connection, status, QByteArrayLiteral("application/json"), json, HeaderList());
    }
    endExchange(exchange);
}

void McpServerStreamableHttp::answerExchangeText(McpServerStreamableHttpSession *exchange, const QJsonValue &id,
                                                 const std::function<void(QByteArray &)> &write)
{
    answerExchange(exchange, id, answerText(write), 200);
    trimAnswerBuffer();
}

void McpServerStreamableHttp::exchangeLost(McpServerStreamableHttpSession *exchange)
{
    Exchange &state = *exchange->exchange;
    if (exchange->ended || state.lost)
        return;
    state.lost = true;
    state.connection = 0;
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Client closed the stream of request" << state.requestId;
    // Told from the event loop: the loss may be noticed inside the host's
    // own send().
    const QJsonObject cancel{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("method"), QStringLiteral("notifications/cancelled")},
        {QStringLiteral("params"), QJsonObject{{QStringLiteral("requestId"), state.requestId},
                                               {QStringLiteral("reason"), QStringLiteral("The client closed the stream.")}}},
    };
    QTimer::singleShot(0, exchange, [this, exchange, cancel] {
        if (exchange->ended)
            return;
        const QPointer<McpServerStreamableHttpSession> guard = exchange;
        Q_EMIT exchange->received(cancel);
        if (guard)
            endExchange(exchange);
    });
}

void McpServerStreamableHttp::endExchange(McpServerStreamableHttpSession *exchange)
{
    if (exchange->ended)
        return;
    exchange->ended = true;
    exchanges.remove(exchange);
    Exchange &state = *exchange->exchange;
    if (Connection *connection = findConnection(std::exchange(state.connection, 0))) {
        // Ended by the host or stop() before its answer: closed without one.
        connection->exchange = nullptr;
        closeGracefully(*connection);
    }
    Q_EMIT exchange->finished();
    exchange->deleteLater();
}

void McpServerStreamableHttp::forgetExchange(McpServerStreamableHttpSession *exchange)
{
    // The host deleted a live exchange: its client is cut.
    exchanges.remove(exchange);
    if (Connection *connection = findConnection(std::exchange(exchange->exchange->connection, 0))) {
        connection->exchange = nullptr;
        closeGracefully(*connection);
    }
}

// --- Event stream, outgoing messages and DELETE ----------------------------------

void McpServerStreamableHttp::send(const QJsonObject &message)
{
    Session *session = sendingSession();
    if (!session)
        return;
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << message;
    sendMessage(*session, message);
}

void McpServerStreamableHttp::sendResponseText(const QJsonValue &id, const std::function<void(QByteArray &)> &write)
{
    if (Session *session = sendingSession())
        deliverResponseText(*session, id, write);
}

void McpServerStreamableHttp::deliverResponseText(Session &session, const QJsonValue &id,
                                                  const std::function<void(QByteArray &)> &write)
{
    deliverResponse(session, id, answerText(write));
    trimAnswerBuffer();
}

// The answer is written into a buffer kept between answers: once the socket
// has handed an answer to the system nothing else holds it, and answers of
// similar size then allocate nothing for their text. One still held (a
// batch waiting for its other answers, a socket not written out) keeps its
// bytes, and this answer takes a new buffer. What goes on is a (shared)
// copy: what the answer sets off may send again.
QByteArray McpServerStreamableHttp::answerText(const std::function<void(QByteArray &)> &write)
{
    if (!keptAnswer.isDetached())
        keptAnswer = QByteArray();
    keptAnswer.resize(0);
    write(keptAnswer);
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << keptAnswer;
    return keptAnswer;
}

void McpServerStreamableHttp::trimAnswerBuffer()
{
    if (keptAnswer.capacity() > keptAnswerCapacity)
        keptAnswer = QByteArray();
}

// The session send() goes to, or null after saying why there is none.
McpServerStreamableHttp::Session *McpServerStreamableHttp::sendingSession()
{
    if (!running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server not started. Can't send message";
        Q_EMIT error(McpTranslation::translate("Server is not started."));
        return nullptr;
    }
    Session *session = serverSession();
    if (!session) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Multi-session mode: send through a session object; message dropped";
        Q_EMIT error(McpTranslation::translate("In multi-session mode, messages are sent through the session objects."));
    }
    return session;
}

void McpServerStreamableHttp::sendMessage(Session &session, const QJsonObject &message)
{
    if (!message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"))
        && (message.contains(QLatin1String("result")) || message.contains(QLatin1String("error")))) {
        deliverResponse(session, message.value(QLatin1String("id")), McpJsonWriter::compact(message));
        return;
    }
    sendEvent(session, McpJsonWriter::compact(message));
}

void McpServerStreamableHttp::sendEvent(Session &session, const QByteArray &json)
{
    Connection *stream = findConnection(session.eventStream);
    if (stream && stream->socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray event;
        event.reserve(json.size() + 32);
        McpServerHttpWire::appendEvent(event, session.lastEventId + 1, json);
        if (unsentBytes(stream->socket) + event.size() <= maximumEventStreamBacklogValue) {
            ++session.lastEventId;
            // Handed to the system now: a host that blocks its event loop
            // right after (a long tool call) must not hold back its
            // progress notifications.
            stream->socket->write(event);
            stream->socket->flush();
            if (stream->keepAliveTimer)
                stream->keepAliveTimer->start();
            watchWrites(*stream);
            return;
        }
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Event stream not read, closing it; messages wait for the next stream";
        dropConnection(stream->id);
    }
    queueEvent(session, json);
}

void McpServerStreamableHttp::queueEvent(Session &session, const QByteArray &json)
{
    if (json.size() > maximumQueuedEventBytesValue) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Client doesn't listen event stream, message larger than the queue dropped:" << json.size() << "bytes";
        return;
    }
    while (!session.queuedEvents.isEmpty()
           && (session.queuedEvents.size() >= maximumQueuedEvents || session.queuedBytes + json.size() > maximumQueuedEventBytesValue)) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Client doesn't listen event stream, drop message";
        session.queuedBytes -= session.queuedEvents.takeFirst().size();
    }
    session.queuedEvents.append(json);
    session.queuedBytes += json.size();
}

void McpServerStreamableHttp::keepAlive(quint64 id)
{
    Connection *stream = findConnection(id);
    if (!stream || stream->role != Connection::Role::EventStream)
        return;
    static const QByteArray line = McpServerHttpWire::comment("keep-alive");
    // A stream that has not taken the last bytes needs no more of them.
    if (unsentBytes(stream->socket) == 0) {
        stream->socket->write(line);
        stream->socket->flush();
        watchWrites(*stream);
    }
    stream->keepAliveTimer->start();
}

void McpServerStreamableHttp::handleGet(Connection &connection, const HttpRequest &request)
{
    Session *session = checkSession(connection, request);
    if (!session)
        return;

    // A newer stream takes over from the older one.
    if (Connection *older = findConnection(session->eventStream))
        closeGracefully(*older);
    session->eventStream = connection.id;
    connection.session = session;
    connection.role = Connection::Role::EventStream;
    QTcpSocket *socket = connection.socket;
    // Events are small writes far apart: waiting to coalesce them would
    // only delay them.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Event stream opened";
    socket->write(McpServerHttpWire::eventStreamHead());
    if (keepAliveIntervalValue > 0) {
        connection.keepAliveTimer = new QTimer(socket);
        connection.keepAliveTimer->setSingleShot(true);
        connection.keepAliveTimer->setInterval(keepAliveIntervalValue);
        const quint64 id = connection.id;
        connect(connection.keepAliveTimer, &QTimer::timeout, this, [this, id] {
            keepAlive(id);
        });
        connection.keepAliveTimer->start();
    }

    const quint64 id = connection.id;
    const QList<QByteArray> events = std::exchange(session->queuedEvents, {});
    session->queuedBytes = 0;
    for (const QByteArray &event : events)
        sendEvent(*session, event);
    // Too many queued bytes for the backlog close the new stream too.
    if (Connection *stream = findConnection(id)) {
        socket->flush();
        watchWrites(*stream);
    }
}

void McpServerStreamableHttp::handleDelete(Connection &connection, const HttpRequest &request)
{
    Session *session = checkSession(connection, request);
    if (!session)
        return;
    endSessionByClient(connection, *session);
}

// --- Limits --------------------------------------------------------------------

namespace {

template<typename T>
bool acceptSetting(const char *name, T value, T minimum = 1)
{
    if (value >= minimum)
        return true;
    refuseSetting(name, qint64(value));
    return false;
}

}

void McpServerStreamableHttp::setMaximumConnections(int count)
{
    if (!acceptSetting("maximumConnections", count))
        return;
    maximumConnectionsValue = count;
    if (tcpServer->isListening())
        updateAccepting();
}

int McpServerStreamableHttp::maximumConnections() const
{
    return maximumConnectionsValue;
}

void McpServerStreamableHttp::setMaximumMessageSize(qint64 bytes)
{
    if (acceptSetting("maximumMessageSize", bytes))
        maximumMessageSizeValue = bytes;
}

qint64 McpServerStreamableHttp::maximumMessageSize() const
{
    return maximumMessageSizeValue;
}

void McpServerStreamableHttp::setMaximumBatchSize(qsizetype count)
{
    if (acceptSetting("maximumBatchSize", count))
        maximumBatchSizeValue = count;
}

qsizetype McpServerStreamableHttp::maximumBatchSize() const
{
    return maximumBatchSizeValue;
}

void McpServerStreamableHttp::setIdleTimeout(int milliseconds)
{
    if (acceptSetting("idleTimeout", milliseconds))
        idleTimeoutValue = milliseconds;
}

int McpServerStreamableHttp::idleTimeout() const
{
    return idleTimeoutValue;
}

void McpServerStreamableHttp::setHeadTimeout(int milliseconds)
{
    if (acceptSetting("headTimeout", milliseconds))
        headTimeoutValue = milliseconds;
}

int McpServerStreamableHttp::headTimeout() const
{
    return headTimeoutValue;
}

void McpServerStreamableHttp::setBodyTimeout(int milliseconds)
{
    if (acceptSetting("bodyTimeout", milliseconds))
        bodyTimeoutValue = milliseconds;
}

int McpServerStreamableHttp::bodyTimeout() const
{
    return bodyTimeoutValue;
}

void McpServerStreamableHttp::setWriteTimeout(int milliseconds)
{
    if (acceptSetting("writeTimeout", milliseconds))
        writeTimeoutValue = milliseconds;
}

int McpServerStreamableHttp::writeTimeout() const
{
    return writeTimeoutValue;
}

void McpServerStreamableHttp::setMaximumWaitingRequests(int count)
{
    if (acceptSetting("maximumWaitingRequests", count))
        maximumWaitingRequestsValue = count;
}

int McpServerStreamableHttp::maximumWaitingRequests() const
{
    return maximumWaitingRequestsValue;
}

void McpServerStreamableHttp::setMaximumEventStreamBacklog(qint64 bytes)
{
    if (acceptSetting("maximumEventStreamBacklog", bytes))
        maximumEventStreamBacklogValue = bytes;
}

qint64 McpServerStreamableHttp::maximumEventStreamBacklog() const
{
    return maximumEventStreamBacklogValue;
}

void McpServerStreamableHttp::setMaximumQueuedEventBytes(qint64 bytes)
{
    if (acceptSetting("maximumQueuedEventBytes", bytes))
        maximumQueuedEventBytesValue = bytes;
}

qint64 McpServerStreamableHttp::maximumQueuedEventBytes() const
{
    return maximumQueuedEventBytesValue;
}

void McpServerStreamableHttp::setKeepAliveInterval(int milliseconds)
{
    // 0 is a choice here: no keep-alive comments.
    if (acceptSetting("keepAliveInterval", milliseconds, 0))
        keepAliveIntervalValue = milliseconds;
}

int McpServerStreamableHttp::keepAliveInterval() const
{
    return keepAliveIntervalValue;
}

void McpServerStreamableHttp::setStatelessKeepAliveInterval(int milliseconds)
{
    if (acceptSetting("statelessKeepAliveInterval", milliseconds, 0))
        statelessKeepAliveIntervalValue = milliseconds;
}

int McpServerStreamableHttp::statelessKeepAliveInterval() const
{
    return statelessKeepAliveIntervalValue;
}

void McpServerStreamableHttp::setServedRevisions(ServedRevisions served)
{
    revisions = served;
}

McpServerStreamableHttp::ServedRevisions McpServerStreamableHttp::servedRevisions() const
{
    return revisions;
}

void McpServerStreamableHttp::setStatelessProtocolVersions(const QStringList &versions)
{
    if (versions.isEmpty()) {
        refuseSetting("statelessProtocolVersions", 0);
        return;
    }
    statelessVersions = versions;
}

QStringList McpServerStreamableHttp::statelessProtocolVersions() const
{
    return statelessVersions;
}

bool McpServerStreamableHttp::checkParameterHeaders(const QJsonObject &toolInputSchema, const QJsonObject &arguments,
                                                    const QList<QPair<QByteArray, QByteArray>> &headers, QString *problem)
{
    return McpServerStreamableHttpStateless::checkParameterHeaders(toolInputSchema, arguments, headers, problem);
}

bool McpServerStreamableHttp::setTlsCertificate(const QByteArray &certificateChainPem, const QByteArray &privateKeyPem)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateChainPem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "TLS certificate chain does not read as PEM";
        return false;
    }
    QSslKey key(privateKeyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(privateKeyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(privateKeyPem, QSsl::Opaque, QSsl::Pem);
    if (key.isNull()) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "TLS private key does not read as an unencrypted PEM key";
        return false;
    }
    auto configuration = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    configuration->setLocalCertificateChain(chain);
    configuration->setPrivateKey(key);
    // Clients present no certificate; the bearer token is the credential.
    configuration->setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration->setProtocol(QSsl::TlsV1_2OrLater);
    tlsConfiguration = std::move(configuration);
    return true;
}

bool McpServerStreamableHttp::hasTlsCertificate() const
{
    return tlsConfiguration != nullptr;
}

void McpServerStreamableHttp::setSessionMode(SessionMode newMode)
{
    if (running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Session mode can only change while the server is stopped";
        return;
    }
    mode = newMode;
}

McpServerStreamableHttp::SessionMode McpServerStreamableHttp::sessionMode() const
{
    return mode;
}

void McpServerStreamableHttp::setMultiSession(bool enabled)
{
    setSessionMode(enabled ? SessionMode::Many : SessionMode::Single);
}

bool McpServerStreamableHttp::isMultiSession() const
{
    return mode == SessionMode::Many;
}

void McpServerStreamableHttp::setMaximumSessions(int count)
{
    if (acceptSetting("maximumSessions", count))
        maximumSessionsValue = count;
}

int McpServerStreamableHttp::maximumSessions() const
{
    return maximumSessionsValue;
}

void McpServerStreamableHttp::setSessionIdleTimeout(int milliseconds)
{
    if (!acceptSetting("sessionIdleTimeout", milliseconds))
        return;
    sessionIdleTimeoutValue = milliseconds;
    for (McpServerStreamableHttpSession *session : std::as_const(sessions)) {
        session->idleTimer->setInterval(sessionIdleTimeoutValue);
        session->idleTimer->start();
    }
}

int McpServerStreamableHttp::sessionIdleTimeout() const
{
    return sessionIdleTimeoutValue;
}
