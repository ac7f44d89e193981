#ifndef RAWHTTPCLIENT_H
#define RAWHTTPCLIENT_H

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include <functional>

// One raw TCP connection to an HTTP server under test: it writes exactly the
// bytes it is given and collects every byte of the answer, so that tests can
// compare answers byte for byte. Waiting runs the event loop until a socket
// signal makes the condition true (or the time-out passes); it never sleeps.
class RawHttpClient : public QObject
{
    Q_OBJECT
public:
    explicit RawHttpClient(QObject *parent = nullptr);

    [[nodiscard]] bool connectTo(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), int timeout = 5000);
    // Writes and hands the bytes to the system at once.
    void write(const QByteArray &bytes);
    // Closes the connection from this side without waiting for anything.
    void abort();

    // The peer closed the connection; everything it sent has been read.
    [[nodiscard]] bool waitForClosed(int timeout = 5000);
    // At least count bytes have arrived in total.
    [[nodiscard]] bool waitForBytes(qsizetype count, int timeout = 5000);
    // The head (up to the empty line) has arrived.
    [[nodiscard]] bool waitForHead(int timeout = 5000);

    bool isConnected() const;
    QByteArray received() const;
    // The answer split at its first "\r\n\r\n": head without the empty line, and what follows.
    QByteArray head() const;
    QByteArray body() const;
    // Status code of the status line, or -1.
    int status() const;
    // Value of a header of the head, by case-insensitive name; empty when absent.
    QByteArray header(const QByteArray &name) const;
    QTcpSocket *socket();

    // One request on a new connection: the whole answer, once the server closed it.
    static QByteArray exchange(quint16 port, const QByteArray &request, int timeout = 5000);

private:
    bool waitUntil(const std::function<bool()> &condition, int timeout);
    void readAvailable();

    QTcpSocket tcpSocket;
    QByteArray data;
};

#endif
