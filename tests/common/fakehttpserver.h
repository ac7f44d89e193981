#ifndef FAKEHTTPSERVER_H
#define FAKEHTTPSERVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A scriptable HTTP/1.1 peer on 127.0.0.1 with an ephemeral port, for client tests.
//
// Every request is recorded (method, target, headers, body, arrival time) and
// answered from, in this order: the handler set for its method, the queue of
// answers for its method, the default answer for its method, else a bare 405.
// One request per connection; each answer carries "Connection: close".
//
// An answer may stay open (chunked body, for event streams): the test keeps the
// Exchange and later writes more bytes, ends the body cleanly with close(), or
// breaks it off with abort() so that the client sees a broken transfer.
class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;
        QByteArray target;
        HeaderList headers;
        QByteArray body;
        // Milliseconds since the server was created.
        qint64 receivedAt = 0;

        // Header names compare case-insensitively; an absent header reads empty.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
        QJsonObject json() const;
    };

    struct Answer {
        enum class End {
            Close, // body framed by Content-Length, then the connection closes
            KeepOpen, // chunked body, the connection stays open for Exchange::write()
            Break, // chunked body, then the connection closes without the final chunk
            Reset, // chunked body, then the connection is reset (RST) without the final chunk
        };

        int status = 200;
        HeaderList headers;
        QByteArray body;
        End end = End::Close;

        static Answer empty(int status);
        // No answer at all: the connection closes as soon as the request is read.
        static Answer hangUp();
        static Answer json(int status, const QByteArray &body);
        static Answer text(int status, const QByteArray &body);
        static Answer eventStream(const QByteArray &body, End end = End::Close);

        Answer withHeader(const QByteArray &name, const QByteArray &value) const;
        Answer withEnd(End how) const;
    };

    // One request and its answer. Owned by the server; valid while the server lives.
    class Exchange
    {
    public:
        const Request &request() const;

        void respond(const Answer &answer);
        // More body bytes on an answer that stayed open.
        void write(const QByteArray &bytes);
        // Ends an open body cleanly and closes the connection.
        void close();
        // Closes the connection mid-body: the client sees a broken transfer.
        void abort();
        // Resets the connection (RST instead of FIN): the peer sees it drop at once.
        void reset();

        bool hasResponded() const;
        // False once either side closed the connection.
        bool isOpen() const;
        // Milliseconds since the server was created at which the connection ended, -1 while open.
        qint64 endedAt() const;

    private:
        friend class FakeHttpServer;
        void writeChunk(const QByteArray &bytes);
        void end(bool finalChunk, bool resetConnection = false);

        FakeHttpServer *server = nullptr;
        QPointer<QTcpSocket> socket;
        Request req;
        bool responded = false;
        bool chunked = false;
        qint64 ended = -1;
    };

    using Handler = std::function<void(Exchange *exchange)>;

    explicit FakeHttpServer(QObject *parent = nullptr);
    ~FakeHttpServer() override;

    bool listen();
    quint16 port() const;
    QUrl url(const QString &path = QStringLiteral("/mcp")) const;
    // Milliseconds since the server was created, on the clock of Request::receivedAt.
    qint64 elapsed() const;

    void enqueue(const QByteArray &method, const Answer &answer);
    void setDefaultAnswer(const QByteArray &method, const Answer &answer);
    // The handler answers (now or later) through the exchange; it takes precedence over queue and default.
    void setHandler(const QByteArray &method, const Handler &handler);

    QList<Request> requests() const;
    QList<Request> requests(const QByteArray &method) const;
    int count(const QByteArray &method) const;
    QList<Exchange *> exchanges(const QByteArray &method) const;
    // The latest exchange of this method, or null.
    Exchange *lastExchange(const QByteArray &method) const;

Q_SIGNALS:
    // After the request was answered from the script (or handed to the handler).
    void requestReceived(FakeHttpServer::Exchange *exchange);
    // The connection of an exchange ended, whichever side closed it.
    void exchangeEnded(FakeHttpServer::Exchange *exchange);

private:
    struct Connection {
        QByteArray buffer;
        bool headComplete = false;
        qsizetype bodyStart = 0;
        qsizetype contentLength = 0;
        bool done = false;
    };

    void slotNewConnection();
    void slotRead(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, Request request);
    static bool parseHead(const QByteArray &head, Request &request, qsizetype &contentLength);

    QTcpServer *tcpServer = nullptr;
    QElapsedTimer clock;
    QHash<QTcpSocket *, Connection> connections;
    QHash<QByteArray, QList<Answer>> queues;
    QHash<QByteArray, Answer> defaults;
    QHash<QByteArray, Handler> handlers;
    std::vector<std::unique_ptr<Exchange>> all;
};

Q_DECLARE_METATYPE(FakeHttpServer::Exchange *)

#endif
