/*
 * Drives the SSE server plugin against a local fake HTTP server and checks the GET it sends, the
 * signals it emits and the lines it logs. A test creates its own plugin object, passes settings
 * through configure() and then uses QTRY_ macros to run the event loop until the request or signal
 * has arrived. SignalLog records emissions as strings, so one list comparison covers content,
 * order and the absence of extra signals. init() supplies a new fake server and turns warnings
 * into failures, so a test that provokes a warning must announce it before the call that triggers
 * it.
 */
#include "mcpserversseplugininterface.h"

#include "fakehttpserver.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// stopDuringGet() compares this text exactly, so a reworded or translated message fails there.
const char cancelledText[] = "Operation canceled";

// Every signal of the interface, in emission order, as one readable line each.
struct SignalLog {
    QStringList entries;

    // The lambdas hold this, so the log must stay at its address while the server can emit. Server
    // and log live in one thread, so each entry is added before the emission returns; tests rely
    // on that when they compare straight after start(), stop() or send().
    explicit SignalLog(McpServerSsePluginInterface *server)
    {
        QObject::connect(server, &McpServerSsePluginInterface::started, server, [this] {
            entries.append(QStringLiteral("started"));
        });
        QObject::connect(server, &McpServerSsePluginInterface::finished, server, [this] {
            entries.append(QStringLiteral("finished"));
        });
        QObject::connect(server, &McpServerSsePluginInterface::error, server, [this](const QString &text) {
            entries.append(QStringLiteral("error:") + text);
        });
        QObject::connect(server, &McpServerSsePluginInterface::received, server, [this](const QJsonObject &message) {
            // Compact JSON keeps a message on one line. No test here expects such an entry, so a
            // single parsed message makes the list comparisons fail.
            entries.append(QStringLiteral("received:") + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        });
    }
};

// Collects the debug lines of the server library's category while it lives.
class DebugCapture
{
public:
    // Only one capture may live at a time, because the collected lines are shared by all
    // instances. Tests create it before the plugin, so it is destroyed after the plugin and still
    // sees what is logged during the plugin's destruction.
    DebugCapture()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("org.halyx.quor.lorvane.pelvaserver_lib.debug=true"));
        // The list is static and still holds the lines of an earlier test.
        lines().clear();
        previous = qInstallMessageHandler(&DebugCapture::handler);
    }
    ~DebugCapture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // A message handler is a plain function pointer without an object, so the lines have to be
    // reachable without an instance.
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    // Messages of another type or category are dropped, not passed on to the previous handler. The
    // category is a C string, so it is compared by content and not by pointer.
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtDebugMsg && qstrcmp(context.category, "org.halyx.quor.lorvane.pelvaserver_lib") == 0)
            lines().append(message);
    }
    QtMessageHandler previous = nullptr;
};

// The token is set even when a test does not mention it. That gives the header tests something to
// look for: the fixed row expects no Authorization header although a token was configured.
void configure(McpServerSsePluginInterface &server, const QUrl &url, const QStringList &headers = {},
               const QByteArray &token = QByteArrayLiteral("secret-token"))
{
    McpProtocolSettings settings;
    settings.setServerUrl(url);
    settings.setHeaders(headers);
    settings.setAuthToken(token);
    server.setProtocolSettings(settings);
}

// A complete JSON-RPC request with an id, so a refusal by send() cannot be put down to an
// incomplete message.
QJsonObject pingRequest()
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), 1}, {QStringLiteral("method"), QStringLiteral("ping")}};
}

}

class tst_SseServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void getRequestHeaders_data();
    void getRequestHeaders();
    void unusableUrl_data();
    void unusableUrl();
    void failedGet_data();
    void failedGet();
    void streamBytesAreOnlyLogged();
    void largeStreamIsReadInBoundedPieces();
    void sendIsRefusedInEveryState_data();
    void sendIsRefusedInEveryState();
    void stopWithoutRequestEmitsNothing();
    void stopDuringGet();
    void secondStartOpensNoSecondRequest();
    void destructionDuringGetEmitsNothing();

private:
    // Points to the server of the current test or data row. Earlier ones stay children of the test
    // object until it is destroyed.
    FakeHttpServer *httpServer = nullptr;
};

// Qt Test runs this before each test function and again for each data row, so request counts start
// at zero and an answer set by one test does not leak into the next.
void tst_SseServer::init()
{
    httpServer = new FakeHttpServer(this);
    QVERIFY(httpServer->listen());
    // The event stream stays open unless a test says otherwise.
    httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::eventStream(QByteArray(), FakeHttpServer::Answer::End::KeepOpen));
    // The pattern matches any warning. Qt Test drops it after each test function, so it has to be
    // set here again; messages announced with ignoreMessage() are exempt.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void tst_SseServer::getRequestHeaders_data()
{
    QTest::addColumn<QStringList>("extraHeaders");
    // The number of warnings to announce before start(), one for each entry that cannot be used.
    QTest::addColumn<int>("malformedEntries");
    // Name and expected value; an empty value means the header must be absent.
    QTest::addColumn<FakeHttpServer::HeaderList>("expected");

    const FakeHttpServer::HeaderList fixed{{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Authorization", ""}};
    QTest::newRow("fixed headers, never the token") << QStringList() << 0 << fixed;
    // The split is at the first colon and the value is trimmed: "X-Api-Key:  abc " gives "abc",
    // and "X-Multi: a:b:c" keeps "a:b:c".
    QTest::newRow("extra headers trimmed, colons kept in the value")
        << QStringList{QStringLiteral("X-Api-Key:  abc "), QStringLiteral("X-Multi: a:b:c")} << 0
        << (fixed + FakeHttpServer::HeaderList{{"X-Api-Key", "abc"}, {"X-Multi", "a:b:c"}});
    QTest::newRow("extra header replaces a fixed one")
        << QStringList{QStringLiteral("Accept: application/json")} << 0
        << FakeHttpServer::HeaderList{{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    // The names differ only in case, yet they count as one header whose value is "two".
    QTest::newRow("later entry of the same name wins")
        << QStringList{QStringLiteral("X-Twice: one"), QStringLiteral("x-twice: two")} << 0
        << FakeHttpServer::HeaderList{{"X-Twice", "two"}};
    QTest::newRow("authorization entry goes as written")
        << QStringList{QStringLiteral("Authorization: Basic abc")} << 0
        << FakeHttpServer::HeaderList{{"Authorization", "Basic abc"}};
    // An empty entry, one without a colon and one without a name give the three warnings. The
    // valid entry comes last to show that the earlier ones do not end the processing.
    QTest::newRow("malformed entries skipped, neighbours applied")
        << QStringList{QString(), QStringLiteral("NoColon"), QStringLiteral(": no name"), QStringLiteral("X-Good: yes")} << 3
        << FakeHttpServer::HeaderList{{"X-Good", "yes"}, {"NoColon", ""}};
}

void tst_SseServer::getRequestHeaders()
{
    QFETCH(QStringList, extraHeaders);
    QFETCH(int, malformedEntries);
    QFETCH(FakeHttpServer::HeaderList, expected);

    McpServerSsePluginInterface server;
    SignalLog log(&server);
    // A reference that holds only a query keeps the path, so "/sse" and "?room=1" become
    // "/sse?room=1".
    configure(server, httpServer->url(QStringLiteral("/sse")).resolved(QUrl(QStringLiteral("?room=1"))), extraHeaders);
    // Each call covers a single message, and an announced message that never appears fails the
    // test. The count must therefore match exactly.
    for (int i = 0; i < malformedEntries; ++i)
        QTest::ignoreMessage(QtWarningMsg, "Invalid header, expected \"Name: Value\"");
    server.start();
    QTRY_COMPARE(httpServer->count("GET"), 1);

    const FakeHttpServer::Request request = httpServer->requests("GET").constFirst();
    QCOMPARE(request.target, QByteArray("/sse?room=1"));
    for (const auto &header : expected) {
        if (header.second.isEmpty())
            QVERIFY2(!request.hasHeader(header.first), header.first.constData());
        else
            QCOMPARE(request.header(header.first), header.second);
    }
    // A successful GET is no start: the stub never emits started().
    QCOMPARE(log.entries, QStringList());
}

void tst_SseServer::unusableUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::newRow("empty") << QUrl();
    // The bracket of the IPv6 host is never closed, so QUrl rejects the text.
    QTest::newRow("invalid") << QUrl(QStringLiteral("http://[::1"));
}

void tst_SseServer::unusableUrl()
{
    QFETCH(QUrl, url);
    // Checks the row itself: a URL that Qt accepted would make the rest of the test meaningless.
    QVERIFY(url.isEmpty() || !url.isValid());

    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, url);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to start server. Url is invalid: QUrl")));
    server.start();
    // Compared without waiting, so the error has to be emitted inside start(), and no finished()
    // may follow it.
    QCOMPARE(log.entries, QStringList{QStringLiteral("error:Impossible to start server. URL is invalid.")});

    // Nothing was left open: a usable URL starts at once.
    configure(server, httpServer->url(QStringLiteral("/sse")));
    server.start();
    QTRY_COMPARE(httpServer->count("GET"), 1);
    QCOMPARE(log.entries.size(), 1);
}

// The failure column selects the setup in failedGet(). A refused connection never gets an HTTP
// answer, so its status is an unused 0.
void tst_SseServer::failedGet_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("status");
    QTest::newRow("not found") << QStringLiteral("status") << 404;
    QTest::newRow("server error") << QStringLiteral("status") << 500;
    QTest::newRow("connection refused") << QStringLiteral("refused") << 0;
    // The extra headers must not follow a redirect to another origin.
    QTest::newRow("redirect to another origin") << QStringLiteral("redirect") << 307;
}

void tst_SseServer::failedGet()
{
    QFETCH(QString, failure);
    QFETCH(int, status);

    // Another port is enough to make another origin. It would answer with an open stream, so a
    // followed redirect would show up as a recorded request.
    FakeHttpServer otherOrigin;
    QVERIFY(otherOrigin.listen());
    otherOrigin.setDefaultAnswer("GET", FakeHttpServer::Answer::eventStream(QByteArray(), FakeHttpServer::Answer::End::KeepOpen));

    QUrl url = httpServer->url(QStringLiteral("/sse"));
    if (failure == QLatin1String("refused")) {
        // Listening on port 0 picks a free port, which differs from those of the two running fake
        // servers. The socket closes at the end of this block, so a later connection to that port
        // is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        url.setPort(closed.serverPort());
    } else if (failure == QLatin1String("redirect")) {
        httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::empty(status).withHeader("Location", otherOrigin.url(QStringLiteral("/sse")).toEncoded()));
    } else {
        httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::text(status, "no stream here"));
    }

    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, url, {QStringLiteral("X-Api-Key: key")});
    server.start();
    QTRY_COMPARE(log.entries.size(), 2);
    // The prefix "error:" has six characters, so a size above 6 demands some text. The wording
    // depends on the kind of failure and is left open.
    QVERIFY2(log.entries.at(0).startsWith(QLatin1String("error:")) && log.entries.at(0).size() > 6, qPrintable(log.entries.at(0)));
    QCOMPARE(log.entries.at(1), QStringLiteral("finished"));
    QCOMPARE(otherOrigin.requests().size(), 0);
}

// With finished() as the only entry, neither the endpoint event led to started() nor the JSON-RPC
// result to received().
void tst_SseServer::streamBytesAreOnlyLogged()
{
    // Bytes that a client would take for an endpoint and a message.
    const QByteArray body = "event: endpoint\ndata: /messages?sessionId=1\n\n"
                            "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
    httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::eventStream(body));

    DebugCapture capture;
    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, httpServer->url(QStringLiteral("/sse")));
    server.start();
    // The server ends the stream after the body: the end is the only signal.
    QTRY_COMPARE(log.entries, QStringList{QStringLiteral("finished")});

    QString logged;
    // The body may arrive in several reads, so the text is searched in all lines joined, not in a
    // particular one. as_const keeps the loop from detaching the shared list.
    for (const QString &line : std::as_const(DebugCapture::lines())) {
        QVERIFY2(line.startsWith(QLatin1String(" response ")), qPrintable(line));
        logged += line;
    }
    QVERIFY2(logged.contains(QLatin1String("event: endpoint")), qPrintable(logged));
    QVERIFY2(logged.contains(QLatin1String("sessionId=1")), qPrintable(logged));
}

void tst_SseServer::largeStreamIsReadInBoundedPieces()
{
    // A peer that sends a lot: taken and logged in bounded pieces, every
    // byte counted once.
    const QByteArray body(1 << 20, 'x');
    httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::eventStream(body));

    DebugCapture capture;
    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, httpServer->url(QStringLiteral("/sse")));
    server.start();
    QTRY_COMPARE(log.entries, QStringList{QStringLiteral("finished")});

    // The size is taken from the printed number and not from the quoted text, because the text may
    // be a shortened excerpt: a line for 65536 bytes must still fit in 1100 characters.
    static const QRegularExpression piece(QStringLiteral("^ response  (\\d+) bytes: \"x*\"$"));
    qint64 total = 0;
    for (const QString &line : std::as_const(DebugCapture::lines())) {
        const QRegularExpressionMatch match = piece.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line.left(200)));
        const qint64 size = match.captured(1).toLongLong();
        QCOMPARE_LE(size, 65536);
        QCOMPARE_LE(line.size(), 1100);
        total += size;
    }
    // A piece that was lost or counted twice would change the sum.
    QCOMPARE(total, body.size());
}

void tst_SseServer::sendIsRefusedInEveryState_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("never started") << QStringLiteral("idle");
    QTest::newRow("during the GET") << QStringLiteral("requesting");
    QTest::newRow("after the stream ended") << QStringLiteral("ended");
}

// "idle" skips start(), "requesting" waits until the GET has reached the server, and "ended" also
// closes the stream from the server side and waits for finished().
void tst_SseServer::sendIsRefusedInEveryState()
{
    QFETCH(QString, state);

    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, httpServer->url(QStringLiteral("/sse")));
    QStringList expected;
    if (state != QLatin1String("idle")) {
        server.start();
        QTRY_COMPARE(httpServer->count("GET"), 1);
    }
    if (state == QLatin1String("ended")) {
        httpServer->lastExchange("GET")->close();
        QTRY_COMPARE(log.entries, QStringList{QStringLiteral("finished")});
        expected.append(QStringLiteral("finished"));
    }

    QTest::ignoreMessage(QtWarningMsg, "Sending message is not implemented yet.");
    server.send(pingRequest());
    expected.append(QStringLiteral("error:Sending message is not implemented yet."));
    // The refusal must be emitted before send() returns. In the "ended" row the list is finished
    // followed by the error, in the other two the error alone.
    QCOMPARE(log.entries, expected);

    // Nothing went on the wire: the only request is the stub's own GET.
    QCOMPARE(httpServer->requests().size(), state == QLatin1String("idle") ? 0 : 1);
    QCOMPARE(httpServer->count("POST"), 0);
}

void tst_SseServer::stopWithoutRequestEmitsNothing()
{
    McpServerSsePluginInterface server;
    SignalLog log(&server);
    server.stop();
    QCOMPARE(log.entries, QStringList());

    // Nor after the stream has ended on its own.
    configure(server, httpServer->url(QStringLiteral("/sse")));
    server.start();
    QTRY_COMPARE(httpServer->count("GET"), 1);
    httpServer->lastExchange("GET")->close();
    QTRY_COMPARE(log.entries, QStringList{QStringLiteral("finished")});
    // The run has already reported its end, so a second finished() here would break the
    // comparison.
    server.stop();
    QCOMPARE(log.entries, QStringList{QStringLiteral("finished")});
}

void tst_SseServer::stopDuringGet()
{
    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, httpServer->url(QStringLiteral("/sse")));
    server.start();
    QTRY_COMPARE(httpServer->count("GET"), 1);
    FakeHttpServer::Exchange *exchange = httpServer->lastExchange("GET");
    // No event loop runs between this write and stop(), so the bytes may still be under way when
    // the request is cancelled.
    exchange->write("data: first\n\n");

    server.stop();
    // Both signals arrive before stop() returns.
    const QStringList stopped{QStringLiteral("error:") + QLatin1String(cancelledText), QStringLiteral("finished")};
    QCOMPARE(log.entries, stopped);

    // The connection goes away, and nothing more is reported for it.
    QTRY_VERIFY(!exchange->isOpen());
    server.stop();
    QCOMPARE(log.entries, stopped);

    // Back to idle: a new start opens a new GET.
    server.start();
    QTRY_COMPARE(httpServer->count("GET"), 2);
    QCOMPARE(log.entries, stopped);
}

// The queries n=1, n=2 and n=3 mark which start() a recorded request belongs to.
void tst_SseServer::secondStartOpensNoSecondRequest()
{
    McpServerSsePluginInterface server;
    SignalLog log(&server);
    configure(server, httpServer->url(QStringLiteral("/sse")).resolved(QUrl(QStringLiteral("?n=1"))));
    server.start();
    // The warning has to name n=1, the URL of the running request, although the settings already
    // hold n=2 when start() is called again.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Server already started: QUrl\\(\"http://127\\.0\\.0\\.1:\\d+/sse\\?n=1\"\\)$")));
    configure(server, httpServer->url(QStringLiteral("/sse")).resolved(QUrl(QStringLiteral("?n=2"))));
    server.start();
    QCOMPARE(log.entries, QStringList());

    // A third start after a stop is the marker: a second request would have come before it.
    QTRY_COMPARE(httpServer->count("GET"), 1);
    server.stop();
    configure(server, httpServer->url(QStringLiteral("/sse")).resolved(QUrl(QStringLiteral("?n=3"))));
    server.start();
    QTRY_COMPARE(httpServer->count("GET"), 2);
    const QList<FakeHttpServer::Request> requests = httpServer->requests("GET");
    QCOMPARE(requests.at(0).target, QByteArray("/sse?n=1"));
    // Had the refused start opened a request, n=2 would stand at this position.
    QCOMPARE(requests.at(1).target, QByteArray("/sse?n=3"));
}

// The plugin lives on the heap so that it can be deleted in the middle of a request. The signals
// are connected with the test object as receiver, which outlives the plugin.
void tst_SseServer::destructionDuringGetEmitsNothing()
{
    auto *server = new McpServerSsePluginInterface;
    QStringList entries;
    QObject::connect(server, &McpServerSsePluginInterface::finished, this, [&entries] { entries.append(QStringLiteral("finished")); });
    QObject::connect(server, &McpServerSsePluginInterface::error, this, [&entries](const QString &text) { entries.append(text); });
    configure(*server, httpServer->url(QStringLiteral("/sse")));
    server->start();
    QTRY_COMPARE(httpServer->count("GET"), 1);
    FakeHttpServer::Exchange *exchange = httpServer->lastExchange("GET");

    delete server;
    // The exchange belongs to the fake server's side and stays usable after the delete. The wait
    // lets the disconnect arrive and leaves time for stray signals.
    QTRY_VERIFY(!exchange->isOpen());
    QCOMPARE(entries, QStringList());
}

// Provides a QCoreApplication, whose event loop the sockets need, without requiring a display.
QTEST_GUILESS_MAIN(tst_SseServer)

#include "tst_sseserver.moc"
