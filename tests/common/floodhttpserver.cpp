/*
 * Serves canned HTTP answers on loopback, driven wholly by socket signals. Each accepted socket
 * gets an entry in a table; incoming bytes gather there until the request head is complete, which
 * selects an answer and writes its head and prefix. From then on every report of bytes written
 * tops up the outgoing queue until the answer ends. The disconnected handler removes the entry, so
 * code that runs after a signal has to look it up again.
 */
#include "floodhttpserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
// Kept in flight at most: enough to keep a reader busy, small enough to stay cheap.
constexpr qint64 inFlight = 512 * 1024;
} // namespace

FloodHttpServer::FloodHttpServer(QObject *parent)
    : QObject(parent)
    , tcpServer(new QTcpServer(this))
{
    connect(tcpServer, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = tcpServer->nextPendingConnection()) {
            connections.insert(socket, Connection());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { slotRead(socket); });
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { fill(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // Taken out before the signal, so slots see a table without this socket. A client
                // that leaves before its request head is complete is not reported.
                const Connection connection = connections.take(socket);
                if (connection.answering && !connection.done)
                    Q_EMIT clientClosed(connection.method, connection.sent);
                socket->deleteLater();
            });
        }
    });
}

FloodHttpServer::~FloodHttpServer()
{
    // Cuts the sockets' signals to this object while the table still exists; the sockets belong to
    // tcpServer and go with it.
    for (auto it = connections.cbegin(); it != connections.cend(); ++it)
        it.key()->disconnect(this);
}

bool FloodHttpServer::listen()
{
    return tcpServer->listen(QHostAddress::LocalHost, 0);
}

QUrl FloodHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(tcpServer->serverPort()).arg(path));
}

void FloodHttpServer::setAnswer(const QByteArray &method, const Answer &answer)
{
    // Past requests stay counted: a list of three answers set after one request of this method
    // starts with its second.
    answers.insert(method, {answer});
}

void FloodHttpServer::setAnswers(const QByteArray &method, const QList<Answer> &list)
{
    answers.insert(method, list);
}

qint64 FloodHttpServer::sent(const QByteArray &method) const
{
    return totals.value(method);
}

void FloodHttpServer::slotRead(QTcpSocket *socket)
{
    Connection &connection = connections[socket];
    connection.buffer.append(socket->readAll());
    if (connection.answering)
        return;
    // The body of a request is not needed: the head decides the answer.
    const qsizetype end = connection.buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    connection.method = connection.buffer.left(connection.buffer.indexOf(' '));
    connection.answering = true;
    connection.buffer.clear();
    Q_EMIT requestReceived(connection.method);
    // A slot may have closed the socket, and the disconnected handler then removes the entry
    // behind the reference above.
    if (!connections.contains(socket))
        return;
    const QList<Answer> list = answers.value(connection.method);
    const int index = requestCounts[connection.method]++;
    if (list.isEmpty()) {
        socket->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // Set before closing, so that this close is not reported as the client's.
        connections[socket].done = true;
        socket->disconnectFromHost();
        return;
    }
    // Looked up anew, since slots may have changed the table. With two answers, requests 0, 1, 2
    // and 3 get answers 0, 1, 1 and 1.
    Connection &current = connections[socket];
    current.answer = list.at(qMin<qsizetype>(index, list.size() - 1));
    socket->write(current.answer.head + "\r\nConnection: close\r\n\r\n" + current.answer.prefix);
    fill(socket);
}

void FloodHttpServer::fill(QTcpSocket *socket)
{
    const auto found = connections.find(socket);
    if (found == connections.end() || !found->answering || found->done)
        return;
    const Answer &answer = found->answer;
    while (socket->bytesToWrite() < inFlight && !found->done) {
        if (answer.unit.isEmpty() || (answer.total >= 0 && found->sent >= answer.total)) {
            found->done = true;
            break;
        }
        QByteArray block;
        // Joins whole units until the block has at least 64 KiB: units of 40000 bytes make a block
        // of 80000.
        while (block.size() < 64 * 1024)
            block.append(answer.unit);
        socket->write(block);
        found->sent += block.size();
        totals[found->method] += block.size();
    }
    // Stays last: closing may emit disconnected at once, which removes the entry that found and
    // answer refer to. Queued bytes still go out first.
    if (found->done && !answer.keepOpen)
        socket->disconnectFromHost();
}
