#ifndef FLOODHTTPSERVER_H
#define FLOODHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

// An HTTP peer on 127.0.0.1 (ephemeral port) whose answers can be endless:
// for each method it sends a fixed head and prefix, then repeats a unit for as
// long as the client reads, up to a total. It writes only when the previous
// bytes have left, so the flood costs this process almost nothing and the
// client's intake is what the test measures.
class FloodHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Answer {
        // Status line and headers, without the blank line that ends them.
        QByteArray head;
        QByteArray prefix;
        QByteArray unit;
        // Bytes of units at most; negative: no end. An answer that ends closes the connection.
        qint64 total = -1;
        // Whether the connection stays open once prefix and units are out.
        bool keepOpen = false;
    };

    explicit FloodHttpServer(QObject *parent = nullptr);
    ~FloodHttpServer() override;

    bool listen();
    QUrl url(const QString &path = QStringLiteral("/mcp")) const;

    // The answer to every request of this method; others get a bare 405.
    void setAnswer(const QByteArray &method, const Answer &answer);
    // The n-th request of this method gets the n-th answer, later ones the last.
    void setAnswers(const QByteArray &method, const QList<Answer> &list);

    // Body bytes sent so far on connections of this method.
    qint64 sent(const QByteArray &method) const;

Q_SIGNALS:
    void requestReceived(const QByteArray &method);
    // The client closed a connection before its answer ended.
    void clientClosed(const QByteArray &method, qint64 bodyBytesSent);

private:
    struct Connection {
        QByteArray buffer;
        QByteArray method;
        Answer answer;
        qint64 sent = 0;
        bool answering = false;
        bool done = false;
    };
    void slotRead(QTcpSocket *socket);
    void fill(QTcpSocket *socket);

    QTcpServer *tcpServer = nullptr;
    QHash<QByteArray, QList<Answer>> answers;
    QHash<QByteArray, int> requestCounts;
    QHash<QTcpSocket *, Connection> connections;
    QHash<QByteArray, qint64> totals;
};

#endif
