/*
 * Collects all that a server sends on one socket and answers questions about it by searching the
 * collected bytes. The waits share one helper that runs an event loop and tests a condition on
 * each socket signal. The bytes are never cleared, so counts and the head refer to everything
 * since the object was made; use a new object for each answer to be parsed.
 */
#include "rawhttpclient.h"

#include <QEventLoop>
#include <QTimer>

RawHttpClient::RawHttpClient(QObject *parent)
    : QObject(parent)
{
    connect(&tcpSocket, &QIODevice::readyRead, this, &RawHttpClient::readAvailable);
}

bool RawHttpClient::connectTo(quint16 port, const QHostAddress &address, int timeout)
{
    tcpSocket.connectToHost(address, port);
    // A refused connection ends the wait as early as an accepted one.
    waitUntil([this] {
        // connectToHost() has already left UnconnectedState, so seeing it here means that the
        // attempt failed.
        return tcpSocket.state() == QAbstractSocket::ConnectedState || tcpSocket.state() == QAbstractSocket::UnconnectedState;
    }, timeout);
    return tcpSocket.state() == QAbstractSocket::ConnectedState;
}

void RawHttpClient::write(const QByteArray &bytes)
{
    tcpSocket.write(bytes);
    tcpSocket.flush();
}

void RawHttpClient::abort()
{
    tcpSocket.abort();
}

bool RawHttpClient::waitForClosed(int timeout)
{
    // True at once for a socket that never connected.
    return waitUntil([this] { return tcpSocket.state() == QAbstractSocket::UnconnectedState; }, timeout);
}

bool RawHttpClient::waitForBytes(qsizetype count, int timeout)
{
    return waitUntil([this, count] { return data.size() >= count; }, timeout);
}

bool RawHttpClient::waitForHead(int timeout)
{
    return waitUntil([this] { return data.contains("\r\n\r\n"); }, timeout);
}

bool RawHttpClient::isConnected() const
{
    return tcpSocket.state() == QAbstractSocket::ConnectedState;
}

QByteArray RawHttpClient::received() const
{
    return data;
}

QByteArray RawHttpClient::head() const
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : data.left(end);
}

QByteArray RawHttpClient::body() const
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    // The 4 skips the separator itself. The body is as sent: chunk sizes, if any, are still in it.
    return end < 0 ? QByteArray() : data.mid(end + 4);
}

int RawHttpClient::status() const
{
    // value() gives an empty item where one is missing, so an empty or odd head ends as -1.
    // "HTTP/1.1 404 Not Found" gives 404.
    const QList<QByteArray> statusLine = head().split('\r').value(0).split(' ');
    bool ok = false;
    const int code = statusLine.value(1).toInt(&ok);
    return ok ? code : -1;
}

QByteArray RawHttpClient::header(const QByteArray &name) const
{
    const QList<QByteArray> lines = head().split('\n');
    // Starts at 1 to skip the status line. The first match wins, and trimming drops the carriage
    // return left by the split.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QTcpSocket *RawHttpClient::socket()
{
    return &tcpSocket;
}

QByteArray RawHttpClient::exchange(quint16 port, const QByteArray &request, int timeout)
{
    RawHttpClient client;
    if (!client.connectTo(port, QHostAddress(QHostAddress::LocalHost), timeout))
        return QByteArray();
    client.write(request);
    // The request must make the server close: on a connection kept open this times out and returns
    // nothing, even if the answer came.
    if (!client.waitForClosed(timeout))
        return QByteArray();
    return client.received();
}

bool RawHttpClient::waitUntil(const std::function<bool()> &condition, int timeout)
{
    // Needed before the loop: a condition that is already true may never cause another signal.
    if (condition())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto check = [&] {
        // Reads first, so that a condition on a closed socket also finds its last bytes collected.
        readAvailable();
        if (condition())
            loop.quit();
    };
    // Every change of this socket may be the one awaited; the server side
    // runs in the same event loop.
    const auto a = connect(&tcpSocket, &QIODevice::readyRead, &loop, check);
    const auto b = connect(&tcpSocket, &QAbstractSocket::stateChanged, &loop, check);
    const auto c = connect(&tcpSocket, &QAbstractSocket::errorOccurred, &loop, check);
    timer.start(timeout);
    loop.exec();
    disconnect(a);
    disconnect(b);
    disconnect(c);
    readAvailable();
    // The condition decides, not the timer: one that becomes true just at the time-out still
    // counts.
    return condition();
}

void RawHttpClient::readAvailable()
{
    data += tcpSocket.readAll();
}
