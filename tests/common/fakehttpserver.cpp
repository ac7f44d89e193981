/*
 * Accepts loopback connections, collects one request from each and turns it into an Exchange
 * through which the answer is written. slotRead() buffers bytes per socket until head and body are
 * complete, then dispatch() stores the Exchange and lets a handler, a queued answer or the default
 * respond. The Exchanges stay in one list for the server's lifetime, in order of dispatch, and the
 * request queries read from that list. Endings started by this side go through Exchange::end();
 * those started by the peer arrive by the socket's disconnected signal. The ended time, set once,
 * keeps the two from reporting the same ending twice.
 */
#include "fakehttpserver.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 202: return QByteArrayLiteral("Accepted");
    case 204: return QByteArrayLiteral("No Content");
    case 400: return QByteArrayLiteral("Bad Request");
    case 401: return QByteArrayLiteral("Unauthorized");
    case 403: return QByteArrayLiteral("Forbidden");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 406: return QByteArrayLiteral("Not Acceptable");
    case 409: return QByteArrayLiteral("Conflict");
    case 415: return QByteArrayLiteral("Unsupported Media Type");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 503: return QByteArrayLiteral("Service Unavailable");
    // Other codes still need some phrase; a 201 goes out as "HTTP/1.1 201 Status".
    default: return QByteArrayLiteral("Status");
    }
}

} // namespace

// --- Request ---------------------------------------------------------------

QByteArray FakeHttpServer::Request::header(const QByteArray &name) const
{
    // The first match wins when a header is repeated. Use hasHeader() to tell an empty value from
    // an absent header.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

bool FakeHttpServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject FakeHttpServer::Request::json() const
{
    // A body that is not a JSON object, whether malformed or an array, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

// --- Answer ----------------------------------------------------------------

FakeHttpServer::Answer FakeHttpServer::Answer::hangUp()
{
    // Status 0 is the marker that respond() checks to close without writing anything.
    return empty(0);
}

FakeHttpServer::Answer FakeHttpServer::Answer::empty(int status)
{
    Answer answer;
    answer.status = status;
    return answer;
}

namespace {

FakeHttpServer::Answer withBody(int status, const QByteArray &contentType, const QByteArray &body)
{
    FakeHttpServer::Answer answer = FakeHttpServer::Answer::empty(status).withHeader(QByteArrayLiteral("Content-Type"), contentType);
    answer.body = body;
    return answer;
}

}

FakeHttpServer::Answer FakeHttpServer::Answer::json(int status, const QByteArray &body)
{
    return withBody(status, QByteArrayLiteral("application/json"), body);
}

FakeHttpServer::Answer FakeHttpServer::Answer::text(int status, const QByteArray &body)
{
    return withBody(status, QByteArrayLiteral("text/plain"), body);
}

FakeHttpServer::Answer FakeHttpServer::Answer::eventStream(const QByteArray &body, End end)
{
    // The status stays at its default of 200. With End::Close even an event stream is framed by
    // Content-Length, so pass KeepOpen when more events are to follow.
    Answer answer;
    answer.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/event-stream")});
    answer.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
    answer.body = body;
    answer.end = end;
    return answer;
}

FakeHttpServer::Answer FakeHttpServer::Answer::withHeader(const QByteArray &name, const QByteArray &value) const
{
    // Works on a copy, so calls can be chained and a shared answer stays unchanged. Headers are
    // appended, not replaced: the same name given twice is sent twice.
    Answer answer = *this;
    answer.headers.append({name, value});
    return answer;
}

FakeHttpServer::Answer FakeHttpServer::Answer::withEnd(End how) const
{
    Answer answer = *this;
    answer.end = how;
    return answer;
}

// --- Exchange --------------------------------------------------------------

const FakeHttpServer::Request &FakeHttpServer::Exchange::request() const
{
    return req;
}

void FakeHttpServer::Exchange::respond(const Answer &answer)
{
    // Only the first answer counts. Once the socket object is gone, an answer is dropped and
    // hasResponded() stays false.
    if (responded || !socket)
        return;
    responded = true;
    if (answer.status == 0) {
        end(false);
        return;
    }
    // Content-Length needs the final size up front, so only Close uses it. The flag is kept
    // because write() and close() depend on the framing chosen here.
    chunked = answer.end != Answer::End::Close;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    for (const auto &h : answer.headers)
        head += h.first + ": " + h.second + "\r\n";
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    if (!chunked) {
        socket->write(answer.body);
        end(false);
        return;
    }
    // With an empty body this writes nothing, so a KeepOpen answer can start with the head alone.
    // KeepOpen matches neither branch below, which leaves the connection open.
    writeChunk(answer.body);
    if (answer.end == Answer::End::Break)
        end(false);
    else if (answer.end == Answer::End::Reset)
        end(false, true);
}

void FakeHttpServer::Exchange::write(const QByteArray &bytes)
{
    // Bytes sent before the head, or after a body of declared length, would corrupt the answer, so
    // they are dropped.
    if (responded && chunked)
        writeChunk(bytes);
}

void FakeHttpServer::Exchange::close()
{
    // The final chunk belongs only to a chunked answer; before respond() the flag is false and the
    // connection just closes.
    end(chunked);
}

void FakeHttpServer::Exchange::abort()
{
    end(false);
}

void FakeHttpServer::Exchange::reset()
{
    end(false, true);
}

bool FakeHttpServer::Exchange::hasResponded() const
{
    return responded;
}

bool FakeHttpServer::Exchange::isOpen() const
{
    return ended < 0;
}

qint64 FakeHttpServer::Exchange::endedAt() const
{
    return ended;
}

void FakeHttpServer::Exchange::writeChunk(const QByteArray &bytes)
{
    // An empty chunk would end the body.
    if (bytes.isEmpty() || !socket || ended >= 0)
        return;
    // Chunk sizes are written in hexadecimal: 26 bytes are announced as "1a".
    socket->write(QByteArray::number(bytes.size(), 16) + "\r\n");
    socket->write(bytes);
    socket->write("\r\n");
}

void FakeHttpServer::Exchange::end(bool finalChunk, bool resetConnection)
{
    // The first ending wins. The time must be set before the socket is touched, because closing
    // can emit disconnected at once, and that slot would emit exchangeEnded a second time if it
    // still found the exchange open.
    if (ended >= 0)
        return;
    ended = server->elapsed();
    if (socket && resetConnection) {
        // What was written leaves first; then a zero linger turns the close into an RST.
        socket->flush();
        socket->waitForBytesWritten(1000);
#ifdef Q_OS_UNIX
        // The fields are on = 1 and linger time = 0. The option must be set while the descriptor
        // is still open, so before abort().
        struct linger hard = {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
        socket->abort();
    } else if (socket) {
        // A chunk of size zero marks a complete body. Leaving it out is what makes the client see
        // a truncated transfer.
        if (finalChunk)
            socket->write("0\r\n\r\n");
        // Graceful: what was written still leaves before the FIN.
        socket->disconnectFromHost();
    }
    Q_EMIT server->exchangeEnded(this);
}

// --- FakeHttpServer --------------------------------------------------------

FakeHttpServer::FakeHttpServer(QObject *parent)
    : QObject(parent)
    , tcpServer(new QTcpServer(this))
{
    // Registration lets the Exchange pointer travel as a signal argument in queued connections and
    // be recorded by QSignalSpy.
    qRegisterMetaType<FakeHttpServer::Exchange *>();
    clock.start();
    connect(tcpServer, &QTcpServer::newConnection, this, &FakeHttpServer::slotNewConnection);
}

FakeHttpServer::~FakeHttpServer()
{
    // Members go before the QObject children: keep the sockets' signals away from them.
    const QList<QTcpSocket *> sockets = tcpServer->findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets)
        disconnect(socket, nullptr, this, nullptr);
    // Pending connections are children of the QTcpServer, so this deletes the sockets too, while
    // the exchanges still exist. Their QPointers become null.
    delete tcpServer;
}

bool FakeHttpServer::listen()
{
    // Port 0 asks the system for a free port, so servers in parallel tests do not collide. Read it
    // with port() after this returns true.
    return tcpServer->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const
{
    return tcpServer->serverPort();
}

QUrl FakeHttpServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    url.setPath(path);
    return url;
}

qint64 FakeHttpServer::elapsed() const
{
    return clock.elapsed();
}

void FakeHttpServer::enqueue(const QByteArray &method, const Answer &answer)
{
    // Answers are used in the order they were added, one per request; when the queue runs dry, the
    // default answer applies.
    queues[method].append(answer);
}

void FakeHttpServer::setDefaultAnswer(const QByteArray &method, const Answer &answer)
{
    defaults.insert(method, answer);
}

void FakeHttpServer::setHandler(const QByteArray &method, const Handler &handler)
{
    handlers.insert(method, handler);
}

QList<FakeHttpServer::Request> FakeHttpServer::requests() const
{
    QList<Request> list;
    // Returns copies, so the list stays as it was while later requests arrive.
    for (const auto &exchange : all)
        list.append(exchange->req);
    return list;
}

QList<FakeHttpServer::Request> FakeHttpServer::requests(const QByteArray &method) const
{
    QList<Request> list;
    for (const auto &exchange : all) {
        if (exchange->req.method == method)
            list.append(exchange->req);
    }
    return list;
}

int FakeHttpServer::count(const QByteArray &method) const
{
    int n = 0;
    for (const auto &exchange : all) {
        if (exchange->req.method == method)
            ++n;
    }
    return n;
}

QList<FakeHttpServer::Exchange *> FakeHttpServer::exchanges(const QByteArray &method) const
{
    QList<Exchange *> list;
    for (const auto &exchange : all) {
        if (exchange->req.method == method)
            list.append(exchange.get());
    }
    return list;
}

FakeHttpServer::Exchange *FakeHttpServer::lastExchange(const QByteArray &method) const
{
    // Exchanges are appended as they are dispatched, so the first match from the back is the
    // latest.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if ((*it)->req.method == method)
            return it->get();
    }
    return nullptr;
}

void FakeHttpServer::slotNewConnection()
{
    // Several connections may be waiting by the time the signal is handled, so all of them are
    // taken.
    while (QTcpSocket *socket = tcpServer->nextPendingConnection()) {
        connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { slotRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            connections.remove(socket);
            for (const auto &exchange : all) {
                // Covers endings by the peer. If end() ran first, the time is already set and
                // nothing is emitted again. A socket closed before its request was complete has no
                // exchange to match.
                if (exchange->socket == socket && exchange->ended < 0) {
                    exchange->ended = elapsed();
                    Q_EMIT exchangeEnded(exchange.get());
                }
            }
            // Deferred because this runs inside a signal of the same socket, which must outlive
            // the call.
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::slotRead(QTcpSocket *socket)
{
    auto it = connections.find(socket);
    // The entry is removed on disconnect; find() avoids creating a new one for a socket that is
    // already finished.
    if (it == connections.end())
        return;
    Connection &connection = *it;
    const QByteArray bytes = socket->readAll();
    // One request per connection: whatever follows it is not kept.
    if (connection.done)
        return;
    connection.buffer += bytes;

    Request request;
    if (!connection.headComplete) {
        const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        // A malformed head gets this fixed 400 and never becomes an Exchange, so requests() and
        // count() do not show it.
        if (!parseHead(connection.buffer.left(headEnd), request, connection.contentLength)) {
            connection.done = true;
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        connection.headComplete = true;
        connection.bodyStart = headEnd + 4;
    }
    // The body may arrive over several reads. With a 120-byte head the body starts at 124, and a
    // Content-Length of 10 means waiting for 134 bytes.
    if (connection.buffer.size() - connection.bodyStart < connection.contentLength)
        return;

    // The request is local to one call. If the head was completed in an earlier read, its fields
    // are lost and must be parsed again; subtracting 4 leaves out the blank line.
    if (request.method.isEmpty())
        parseHead(connection.buffer.left(connection.bodyStart - 4), request, connection.contentLength);
    request.body = connection.buffer.mid(connection.bodyStart, connection.contentLength);
    request.receivedAt = elapsed();
    // This state must be final before dispatch(). Answering may close the socket and remove the
    // entry from connections, so the reference must not be used afterwards.
    connection.done = true;
    connection.buffer.clear();
    dispatch(socket, std::move(request));
}

bool FakeHttpServer::parseHead(const QByteArray &head, Request &request, qsizetype &contentLength)
{
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3)
        return false;
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    request.headers.clear();
    // Without a Content-Length header, or with one that is not a number, the body counts as empty.
    contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // A header needs at least one character before the colon; anything else rejects the whole
        // head.
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    return true;
}

void FakeHttpServer::dispatch(QTcpSocket *socket, Request request)
{
    auto owned = std::make_unique<Exchange>();
    Exchange *exchange = owned.get();
    exchange->server = this;
    exchange->socket = socket;
    exchange->req = std::move(request);
    // Stored before anyone answers, so a handler that asks for count() or requests() already sees
    // the current one. The unique_ptr keeps the Exchange's address stable while the vector grows.
    all.push_back(std::move(owned));

    const QByteArray method = exchange->req.method;
    const auto handler = handlers.constFind(method);
    // A handler may return without answering; the exchange then stays open until someone responds
    // or the peer leaves.
    if (handler != handlers.constEnd()) {
        (*handler)(exchange);
    } else {
        auto queue = queues.find(method);
        if (queue != queues.end() && !queue->isEmpty())
            exchange->respond(queue->takeFirst());
        else
            exchange->respond(defaults.value(method, Answer::empty(405)));
    }
    // Emitted after the answer, so an exchange that closed at once has already sent exchangeEnded
    // by now.
    Q_EMIT requestReceived(exchange);
}
