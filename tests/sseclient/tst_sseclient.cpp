/*
 * Tests the SSE client against a fake HTTP server whose event stream is written by hand. A test
 * configures a client, opens the stream, sends the endpoint event that makes the client ready, and
 * then compares a log of all signals in emission order. A sentinel message written behind the
 * bytes under test tells when those have been handled, since a stream is read in order. What the
 * client POSTs is read back from the fake server. Warnings that are not announced fail the test,
 * so the expected ones are part of what is checked.
 */
#include "mcpclientsse.h"
#include "mcpclientsseplugininterface.h"

#include "fakehttpserver.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// What stop() reports for the stream it closes.
QString cancelledText(const QUrl &url)
{
    // Built from the URL at run time, because the fake server's port is not known beforehand.
    return QStringLiteral("The connection to %1 was closed because the client stopped.").arg(url.toString());
}
const char notReadyText[] = "Server is not ready.";
const char refusedText[] = "Endpoint refused: it is not on the origin of the event stream.";
const char notReadyWarning[] = "Endpoint not received from server. Can't send message";
// What a request sent while the client is not ready gets: an error and its synthetic answer.
const QStringList notReadyFor1{QStringLiteral("error:Server is not ready."),
                               QStringLiteral(R"(received:{"error":{"code":-32000,"message":"Server is not ready."},"id":1,"jsonrpc":"2.0"})")};
const char lostText[] = "Connection lost before receiving answer.";
const char endedWarning[] = "Event stream ended. Can't send message";
// The keys stand in alphabetical order because QJsonObject keeps them sorted; the expected texts
// in this test have to be written that way to match compact().
const char syntheticFor9[] = R"({"error":{"code":-32000,"message":"Connection lost before receiving answer."},"id":9,"jsonrpc":"2.0"})";

// Gives equal objects equal text: a message that arrives as {"jsonrpc":"2.0","id":1} is logged
// with "id" first, whatever order the sender used.
QString compact(const QJsonObject &message)
{
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON object yields an empty object and no failure, so a slip in a literal
// shows up only in later comparisons.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Every signal of the interface, in emission order, as one readable line each.
struct SignalLog {
    QStringList entries;

    // Construct the log before a test connects handlers of its own: slots run in the order of
    // connection, so a signal is noted before a handler reacts to it, for instance by calling
    // stop(). The lambdas hold this, so a log must not be copied or moved.
    explicit SignalLog(McpClientSsePluginInterface *client)
    {
        QObject::connect(client, &McpClientSsePluginInterface::started, client, [this] {
            entries.append(QStringLiteral("started"));
        });
        QObject::connect(client, &McpClientSsePluginInterface::finished, client, [this] {
            entries.append(QStringLiteral("finished"));
        });
        QObject::connect(client, &McpClientSsePluginInterface::error, client, [this](const QString &text) {
            entries.append(QStringLiteral("error:") + text);
        });
        QObject::connect(client, &McpClientSsePluginInterface::received, client, [this](const QJsonObject &message) {
            entries.append(QStringLiteral("received:") + compact(message));
        });
    }
    QStringList received() const
    {
        QStringList messages;
        for (const QString &entry : entries) {
            // The prefix "received:" is 9 characters long; the rest of the entry is the compact
            // JSON.
            if (entry.startsWith(QLatin1String("received:")))
                messages.append(entry.mid(9));
        }
        return messages;
    }
};

QByteArray endpointEvent(const QByteArray &data)
{
    // The blank line ends the event; without it the client would go on collecting.
    return "event: endpoint\ndata: " + data + "\n\n";
}

QByteArray messageEvent(const QByteArray &json)
{
    // The JSON must fit on one line, since a line break inside it would need a "data: " prefix of
    // its own.
    return "event: message\ndata: " + json + "\n\n";
}

// Already in compact form, so the logged text equals these bytes. It has neither id nor method and
// cannot be confused with the messages under test.
const QByteArray sentinel = QByteArrayLiteral("{\"sentinel\":true}");

// A loopback port nothing listens on.
quint16 closedPort()
{
    // The system picks a free port, and the server's destructor releases it on return. The result
    // is 0 when listening failed.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    return server.serverPort();
}

}

class tst_SseClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Start and the stream
    void startedOnlyAfterFirstEndpoint();
    // Qt Test calls a _data function once and then the test of the same name for each row, with
    // init() and cleanup() around every row.
    void requestHeaders_data();
    void requestHeaders();
    void unusableUrl_data();
    void unusableUrl();
    void failedStream_data();
    void failedStream();
    void serverEndsStream();

    // Endpoints
    void endpointResolution_data();
    void endpointResolution();
    void laterEndpointRedirectsPosts();

    // Events
    void streamEvents_data();
    void streamEvents();
    void handlerStopEndsDelivery();

    // POSTs
    void failedPost_data();
    void failedPost();

    // Stop and destruction
    void stopWithStreamOpen();
    void stopWithoutStreamEmitsNothing();

    // Failure paths
    void outstandingRequest_data();
    void outstandingRequest();
    void destructionWithStreamOpenEmitsNothing();

private:
    // The token is set by default, so that tests that say nothing about it run with credentials,
    // among them the redirect to another origin.
    void configure(McpClientSsePluginInterface &client, const QUrl &url, const QStringList &headers = {},
                   const QByteArray &token = QByteArrayLiteral("secret-token"));
    // Starts the client and waits until the stream is open on the fake server.
    FakeHttpServer::Exchange *openStream(McpClientSsePluginInterface &client, SignalLog &log);
    // Starts the client and hands it the endpoint "/messages?sessionId=abc".
    FakeHttpServer::Exchange *openReadyStream(McpClientSsePluginInterface &client, SignalLog &log);
    // The client's own handler of a finished reply runs in the same emission as
    // the manager's finished(): a spy on it tells when a POST has been handled.
    static QNetworkAccessManager *networkManager(McpClientSsePluginInterface &client);

    // Made anew by init() for each test and row, so request counts start at 0 and handlers set by
    // one row do not reach the next.
    FakeHttpServer *httpServer = nullptr;
};

void tst_SseClient::init()
{
    httpServer = new FakeHttpServer(this);
    QVERIFY(httpServer->listen());
    // The stream opens without any event and stays open, so a test decides itself when the
    // endpoint and the messages arrive.
    httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::eventStream(QByteArray(), FakeHttpServer::Answer::End::KeepOpen));
    httpServer->setDefaultAnswer("POST", FakeHttpServer::Answer::empty(202));
    // Has to be repeated for each test function, as Qt Test forgets the patterns when one ends.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

void tst_SseClient::cleanup()
{
    delete httpServer;
    httpServer = nullptr;
    // Undoes the debug rule that streamEvents() may have set. Qt Test calls cleanup() after a
    // failed test as well, so the rule cannot leak into the next one.
    QLoggingCategory::setFilterRules(QString());
}

void tst_SseClient::configure(McpClientSsePluginInterface &client, const QUrl &url, const QStringList &headers, const QByteArray &token)
{
    // Starts from blank settings, so a second call replaces the earlier URL, headers and token as
    // a whole and does not add to them.
    McpProtocolSettings settings;
    settings.setServerUrl(url);
    settings.setHeaders(headers);
    settings.setAuthToken(token);
    client.setProtocolSettings(settings);
}

FakeHttpServer::Exchange *tst_SseClient::openStream(McpClientSsePluginInterface &client, SignalLog &log)
{
    // A client that was configured already keeps its settings; one without a URL gets the default
    // stream. Tests with a URL or headers of their own therefore call configure() first.
    if (client.protocolSettings().serverUrl().isEmpty())
        configure(client, httpServer->url(QStringLiteral("/sse")));
    // Counted relative to the requests seen so far, because some tests open a second stream on the
    // same server: there the count goes from 1 to 2.
    const int before = httpServer->count("GET");
    client.start();
    // A time-out gives nullptr, which callers have to check with QVERIFY before they write to the
    // stream.
    if (!QTest::qWaitFor([&] { return httpServer->count("GET") == before + 1; }))
        return nullptr;
    Q_UNUSED(log)
    return httpServer->lastExchange("GET");
}

FakeHttpServer::Exchange *tst_SseClient::openReadyStream(McpClientSsePluginInterface &client, SignalLog &log)
{
    // The log must belong to the client that is passed in, as readiness is read from its entries
    // and not from the client.
    FakeHttpServer::Exchange *stream = openStream(client, log);
    if (!stream)
        return nullptr;
    stream->write(endpointEvent("/messages?sessionId=abc"));
    if (!QTest::qWaitFor([&] { return log.entries.contains(QStringLiteral("started")); }))
        return nullptr;
    return stream;
}

QNetworkAccessManager *tst_SseClient::networkManager(McpClientSsePluginInterface &client)
{
    // Looks through the client's object tree, so this depends on the manager being a descendant of
    // the client. The tests call it after a stream has been opened.
    return client.findChild<QNetworkAccessManager *>();
}

void tst_SseClient::startedOnlyAfterFirstEndpoint()
{
    McpClientSsePluginInterface client;
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openStream(client, log);
    QVERIFY(stream);

    // Traffic before the endpoint is delivered, but the client is not ready yet.
    stream->write(messageEvent(sentinel));
    QTRY_COMPARE(log.received(), QStringList{QString::fromUtf8(sentinel)});
    QVERIFY(!log.entries.contains(QStringLiteral("started")));
    QTest::ignoreMessage(QtWarningMsg, notReadyWarning);
    client.send(parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    // The last two entries are the error and the synthetic answer. They are compared without
    // waiting, so both must come from within send().
    QCOMPARE(log.entries.mid(log.entries.size() - 2), notReadyFor1);

    stream->write(endpointEvent("/messages?sessionId=abc"));
    QTRY_COMPARE(log.entries.count(QStringLiteral("started")), 1);
    client.send(parse(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    // A count of 1 with id 2 shows that the request refused earlier was not kept and sent once the
    // endpoint came.
    QTRY_COMPARE(httpServer->count("POST"), 1);
    QCOMPARE(httpServer->requests("POST").constFirst().json().value(QLatin1String("id")).toInt(), 2);
}

void tst_SseClient::requestHeaders_data()
{
    QTest::addColumn<QStringList>("extraHeaders");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QStringList>("warnings");
    // Name and expected value; an empty value means the header must be absent.
    QTest::addColumn<FakeHttpServer::HeaderList>("expectedGet");
    QTest::addColumn<FakeHttpServer::HeaderList>("expectedPost");

    // The GET asks for an event stream and no caching, while the POST names its content type and
    // sends no Accept at all.
    QTest::newRow("fixed headers and the token")
        << QStringList() << QByteArray("tok") << QStringList()
        << FakeHttpServer::HeaderList{{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Authorization", "Bearer tok"}}
        << FakeHttpServer::HeaderList{{"Content-Type", "application/json"}, {"Accept", ""}, {"Authorization", "Bearer tok"}};
    QTest::newRow("no token, no authorization")
        << QStringList() << QByteArray() << QStringList()
        << FakeHttpServer::HeaderList{{"Authorization", ""}}
        << FakeHttpServer::HeaderList{{"Authorization", ""}};
    // Spaces around the value are cut, so ":  abc " gives "abc". Only the first colon separates
    // name and value, so "a:b:c" stays whole.
    QTest::newRow("extra headers on both, trimmed")
        << QStringList{QStringLiteral("X-Api-Key:  abc "), QStringLiteral("X-Multi: a:b:c")} << QByteArray("tok") << QStringList()
        << FakeHttpServer::HeaderList{{"X-Api-Key", "abc"}, {"X-Multi", "a:b:c"}}
        << FakeHttpServer::HeaderList{{"X-Api-Key", "abc"}, {"X-Multi", "a:b:c"}};
    // An entry replaces the fixed header of the same name and leaves the others, here
    // Cache-Control. Entries go on both requests, so the POST now has an Accept header too.
    QTest::newRow("extra headers replace fixed ones")
        << QStringList{QStringLiteral("Accept: */*"), QStringLiteral("Content-Type: application/json; charset=utf-8")} << QByteArray()
        << QStringList()
        << FakeHttpServer::HeaderList{{"Accept", "*/*"}, {"Cache-Control", "no-cache"}}
        << FakeHttpServer::HeaderList{{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "*/*"}};
    // The entry is written in lower case on purpose: names are matched without regard to case. The
    // warning is expected twice, once for the GET and once for the POST.
    QTest::newRow("token wins over an authorization entry")
        << QStringList{QStringLiteral("authorization: Basic abc")} << QByteArray("tok")
        << QStringList{QStringLiteral("Authorization header replaced by auth token"), QStringLiteral("Authorization header replaced by auth token")}
        << FakeHttpServer::HeaderList{{"Authorization", "Bearer tok"}}
        << FakeHttpServer::HeaderList{{"Authorization", "Bearer tok"}};
    QTest::newRow("authorization entry kept without a token")
        << QStringList{QStringLiteral("Authorization: Basic abc")} << QByteArray() << QStringList()
        << FakeHttpServer::HeaderList{{"Authorization", "Basic abc"}}
        << FakeHttpServer::HeaderList{{"Authorization", "Basic abc"}};
    // The entry without a colon is reported for each of the two requests, hence two warnings, and
    // must not keep the next entry from being applied.
    QTest::newRow("malformed entries skipped, neighbours applied")
        << QStringList{QStringLiteral("NoColon"), QStringLiteral("X-Good: yes")} << QByteArray()
        << QStringList{QStringLiteral("Invalid header, expected \"Name: Value\""), QStringLiteral("Invalid header, expected \"Name: Value\"")}
        << FakeHttpServer::HeaderList{{"X-Good", "yes"}, {"NoColon", ""}}
        << FakeHttpServer::HeaderList{{"X-Good", "yes"}, {"NoColon", ""}};
}

void tst_SseClient::requestHeaders()
{
    QFETCH(QStringList, extraHeaders);
    QFETCH(QByteArray, token);
    QFETCH(QStringList, warnings);
    QFETCH(FakeHttpServer::HeaderList, expectedGet);
    QFETCH(FakeHttpServer::HeaderList, expectedPost);

    // One call covers one message, so a warning that is logged twice has to be in the list twice.
    // An announced warning that does not come fails the test as well.
    for (const QString &warning : std::as_const(warnings))
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));

    McpClientSsePluginInterface client;
    SignalLog log(&client);
    // Done before the stream is opened, since openStream() would otherwise put its default
    // settings in place.
    configure(client, httpServer->url(QStringLiteral("/sse")), extraHeaders, token);
    QVERIFY(openReadyStream(client, log));
    // Compact and with sorted keys, so the body that reaches the server can be compared byte for
    // byte.
    const QByteArray body = R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{}})";
    client.send(parse(body));
    QTRY_COMPARE(httpServer->count("POST"), 1);

    const FakeHttpServer::Request get = httpServer->requests("GET").constFirst();
    const FakeHttpServer::Request post = httpServer->requests("POST").constFirst();
    QCOMPARE(get.target, QByteArray("/sse"));
    QCOMPARE(post.target, QByteArray("/messages?sessionId=abc"));
    QCOMPARE(post.body, body);
    // An empty expected value asks for the absence of the header, which needs hasHeader():
    // comparing values would not tell a missing header from an empty one.
    for (const auto &header : std::as_const(expectedGet)) {
        if (header.second.isEmpty())
            QVERIFY2(!get.hasHeader(header.first), header.first.constData());
        else
            QCOMPARE(get.header(header.first), header.second);
    }
    for (const auto &header : std::as_const(expectedPost)) {
        if (header.second.isEmpty())
            QVERIFY2(!post.hasHeader(header.first), header.first.constData());
        else
            QCOMPARE(post.header(header.first), header.second);
    }
}

void tst_SseClient::unusableUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::newRow("empty") << QUrl();
    // The IPv6 bracket is left open, so QUrl cannot parse it. Unlike the row before, the host did
    // give an address here.
    QTest::newRow("invalid") << QUrl(QStringLiteral("http://[::1"));
}

void tst_SseClient::unusableUrl()
{
    QFETCH(QUrl, url);

    McpClientSsePluginInterface client;
    SignalLog log(&client);
    configure(client, url);
    // Matched by its beginning, because the URL printed behind it differs from row to row.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to start client. Url is invalid: QUrl")));
    client.start();
    // Reported from the event loop, so a host that enters exec() after start() sees it.
    QCOMPARE(log.entries, QStringList());
    QTRY_COMPARE(log.entries, QStringList({QStringLiteral("error:Impossible to start client. URL is invalid."), QStringLiteral("finished")}));

    // Nothing was left open: a usable URL starts at once.
    configure(client, httpServer->url(QStringLiteral("/sse")));
    QVERIFY(openReadyStream(client, log));
    // The error and finished of the failed start, then started of the good one: the failure left
    // nothing behind that emits later.
    QCOMPARE(log.entries.size(), 3);
}

void tst_SseClient::failedStream_data()
{
    QTest::addColumn<QString>("failure");
    // A host that calls stop() from its error() handler, as a command-line
    // host does: the reply has failed already and must not be aborted again
    // (Qt would warn, and init() makes any warning fail the test).
    QTest::addColumn<bool>("stopInErrorHandler");
    // A scheme the client cannot use for a stream is no invalid URL: start() accepts it and the
    // request fails.
    QTest::newRow("ftp scheme fails at the GET") << QStringLiteral("ftp") << false;
    QTest::newRow("HTTP error status") << QStringLiteral("status") << false;
    // The token must not follow a redirect to another origin.
    QTest::newRow("redirect to another origin") << QStringLiteral("redirect") << false;
    // Here stop() is called from within the error signal, and there must still be exactly one
    // error and one finished.
    QTest::newRow("connection refused, host stops on error") << QStringLiteral("refused") << true;
    QTest::newRow("HTTP error status, host stops on error") << QStringLiteral("status") << true;
}

void tst_SseClient::failedStream()
{
    QFETCH(QString, failure);
    QFETCH(bool, stopInErrorHandler);

    // This server would hand out a working stream with an endpoint. If the client followed the
    // redirect, it would become ready and the request count at the end would not be 0.
    FakeHttpServer otherOrigin;
    QVERIFY(otherOrigin.listen());
    otherOrigin.setDefaultAnswer("GET", FakeHttpServer::Answer::eventStream(endpointEvent("/messages"), FakeHttpServer::Answer::End::KeepOpen));

    // Each failure changes either the URL or the server's answer; the last branch is the redirect,
    // a 307 that points to the other server.
    QUrl url = httpServer->url(QStringLiteral("/sse"));
    if (failure == QLatin1String("ftp"))
        url.setScheme(QStringLiteral("ftp"));
    else if (failure == QLatin1String("status"))
        httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::text(404, "no stream here"));
    else if (failure == QLatin1String("refused"))
        url.setPort(closedPort());
    else
        httpServer->setDefaultAnswer("GET", FakeHttpServer::Answer::empty(307).withHeader("Location", otherOrigin.url(QStringLiteral("/sse")).toEncoded()));

    McpClientSsePluginInterface client;
    SignalLog log(&client);
    configure(client, url);
    // Connected after the log, so the error is on record before stop() runs.
    if (stopInErrorHandler)
        connect(&client, &McpClientSsePluginInterface::error, &client, &McpClientSsePluginInterface::stop);
    client.start();
    // The scheme is not judged at start: whatever fails, fails at the GET.
    QCOMPARE(log.entries, QStringList());
    QTRY_COMPARE(log.entries.size(), 2);
    // "error:" is 6 characters long, so a size above 6 means that there is a text. The text itself
    // is left open, as it depends on the kind of failure.
    QVERIFY2(log.entries.at(0).startsWith(QLatin1String("error:")) && log.entries.at(0).size() > 6, qPrintable(log.entries.at(0)));
    QCOMPARE(log.entries.at(1), QStringLiteral("finished"));
    QCOMPARE(otherOrigin.requests().size(), 0);
}

void tst_SseClient::serverEndsStream()
{
    McpClientSsePluginInterface client;
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openReadyStream(client, log);
    QVERIFY(stream);

    stream->close();
    // No request was waiting for an answer, so an orderly end by the server is no error.
    QTRY_COMPARE(log.entries, (QStringList{QStringLiteral("started"), QStringLiteral("finished")}));

    // Ended: no answer could come back, so nothing is POSTed; a request
    // gets its synthetic error at once.
    QTest::ignoreMessage(QtWarningMsg, endedWarning);
    // A notification has no id, so the error signal is all it gets; request 9 below is given a
    // synthetic answer as well.
    client.send(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    QCOMPARE(log.entries.constLast(), QStringLiteral("error:") + QLatin1String(lostText));
    QTest::ignoreMessage(QtWarningMsg, endedWarning);
    client.send(parse(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
    // Entries 0 to 2 are started, finished and the error for the notification, so those for
    // request 9 begin at index 3.
    QCOMPARE(log.entries.mid(3), (QStringList{QStringLiteral("error:") + QLatin1String(lostText),
                                              QStringLiteral("received:") + QLatin1String(syntheticFor9)}));
    QCOMPARE(httpServer->count("POST"), 0);

    // A new start forgets it until the new stream names one.
    QVERIFY(openStream(client, log));
    // The warning is now the one for a missing endpoint and not the one for an ended stream: the
    // new stream is open but has named no endpoint.
    QTest::ignoreMessage(QtWarningMsg, notReadyWarning);
    client.send(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    QCOMPARE(log.entries.constLast(), QStringLiteral("error:") + QLatin1String(notReadyText));
    QCOMPARE(httpServer->count("POST"), 0);
}

void tst_SseClient::endpointResolution_data()
{
    // In the endpoint, "{port}" stands for the stream's port, "{other}" for another server's.
    QTest::addColumn<QString>("streamPath");
    QTest::addColumn<QByteArray>("endpoint");
    // The target the POST must reach, or empty when the endpoint is refused.
    QTest::addColumn<QByteArray>("postTarget");

    QTest::newRow("absolute path with query") << QStringLiteral("/sse") << QByteArray("/messages?sessionId=abc") << QByteArray("/messages?sessionId=abc");
    // Resolved against the stream's URL like a relative link: "messages" replaces the last segment
    // of /mcp/sse, which gives /mcp/messages.
    QTest::newRow("relative path") << QStringLiteral("/mcp/sse") << QByteArray("messages?sessionId=abc") << QByteArray("/mcp/messages?sessionId=abc");
    // A reference with nothing but a query keeps the path of the stream.
    QTest::newRow("query only") << QStringLiteral("/sse") << QByteArray("?sessionId=abc") << QByteArray("/sse?sessionId=abc");
    QTest::newRow("absolute URL on the same origin") << QStringLiteral("/sse") << QByteArray("http://127.0.0.1:{port}/post?s=1") << QByteArray("/post?s=1");
    QTest::newRow("another port") << QStringLiteral("/sse") << QByteArray("http://127.0.0.1:{other}/messages") << QByteArray();
    // Hosts are compared as written: localhost counts as another origin even though it usually
    // leads to the same machine.
    QTest::newRow("another host") << QStringLiteral("/sse") << QByteArray("http://localhost:{port}/messages") << QByteArray();
    QTest::newRow("another scheme") << QStringLiteral("/sse") << QByteArray("https://127.0.0.1:{port}/messages") << QByteArray();
    // The scheme is taken over from the stream, so only the port makes this a foreign origin.
    QTest::newRow("scheme-relative, another port") << QStringLiteral("/sse") << QByteArray("//127.0.0.1:{other}/messages") << QByteArray();
    // Without a port, http means port 80, which is not the port of the fake server.
    QTest::newRow("port left out") << QStringLiteral("/sse") << QByteArray("http://127.0.0.1/messages") << QByteArray();
    QTest::newRow("not a URL") << QStringLiteral("/sse") << QByteArray("http://[::1") << QByteArray();
}

void tst_SseClient::endpointResolution()
{
    QFETCH(QString, streamPath);
    QFETCH(QByteArray, endpoint);
    QFETCH(QByteArray, postTarget);

    FakeHttpServer otherOrigin;
    QVERIFY(otherOrigin.listen());
    otherOrigin.setDefaultAnswer("POST", FakeHttpServer::Answer::empty(202));
    // The ports are known only now that both servers listen. The fetched value is a local copy, so
    // replacing text in it leaves the row as it is.
    endpoint.replace("{port}", QByteArray::number(httpServer->port()));
    endpoint.replace("{other}", QByteArray::number(otherOrigin.port()));

    McpClientSsePluginInterface client;
    SignalLog log(&client);
    configure(client, httpServer->url(streamPath));
    FakeHttpServer::Exchange *stream = openStream(client, log);
    QVERIFY(stream);

    const bool refused = postTarget.isEmpty();
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Endpoint refused")));
    // The sentinel message tells when the endpoint event has been handled.
    stream->write(endpointEvent(endpoint) + messageEvent(sentinel));
    QTRY_COMPARE(log.received().size(), 1);

    const QJsonObject request = parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    if (refused) {
        // The error comes first and the sentinel after it, so the refusal did not end the stream.
        QCOMPARE(log.entries, (QStringList{QStringLiteral("error:") + QLatin1String(refusedText), QStringLiteral("received:") + QString::fromUtf8(sentinel)}));
        QTest::ignoreMessage(QtWarningMsg, notReadyWarning);
        client.send(request);
        QCOMPARE(log.entries.mid(log.entries.size() - 2), notReadyFor1);
        // A later endpoint on the stream's own origin makes the client ready.
        stream->write(endpointEvent("/messages"));
        // The refused rows now expect the target of the later endpoint, so the checks below hold
        // for both kinds of row.
        postTarget = "/messages";
    }
    QTRY_COMPARE(log.entries.count(QStringLiteral("started")), 1);
    QSignalSpy postsHandled(networkManager(client), &QNetworkAccessManager::finished);
    client.send(request);
    // Waits for the reply and not just for the request, so that an error caused by the reply would
    // be in the log before it is examined.
    QTRY_COMPARE(postsHandled.size(), 1);
    QCOMPARE(httpServer->count("POST"), 1);
    QCOMPARE(httpServer->requests("POST").constFirst().target, postTarget);
    // The other server must see no request at all, not even one without credentials.
    QCOMPARE(otherOrigin.requests().size(), 0);
    QCOMPARE(log.entries.count(QStringLiteral("started")), 1);
    QCOMPARE(log.entries.count(QStringLiteral("error:") + QLatin1String(refusedText)), refused ? 1 : 0);
}

void tst_SseClient::laterEndpointRedirectsPosts()
{
    McpClientSsePluginInterface client;
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openReadyStream(client, log);
    QVERIFY(stream);
    QSignalSpy postsHandled(networkManager(client), &QNetworkAccessManager::finished);
    const QJsonObject request = parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");

    // The same message is sent three times, because only the address each POST reaches matters
    // here.
    client.send(request);
    QTRY_COMPARE(httpServer->count("POST"), 1);

    // The sentinel behind the endpoint shows when the switch is done; sending before that could
    // still use the old address.
    stream->write(endpointEvent("/other?sessionId=def") + messageEvent(sentinel));
    QTRY_COMPARE(log.received().size(), 1);
    client.send(request);
    QTRY_COMPARE(httpServer->count("POST"), 2);

    // A refused endpoint leaves the one before it in place.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Endpoint refused")));
    stream->write(endpointEvent("http://localhost:1/elsewhere") + messageEvent(sentinel));
    QTRY_COMPARE(log.received().size(), 2);
    client.send(request);
    // Counts the replies to all three POSTs, so none of them can add to the log after it is
    // compared.
    QTRY_COMPARE(postsHandled.size(), 3);

    const QList<FakeHttpServer::Request> posts = httpServer->requests("POST");
    QCOMPARE(posts.size(), 3);
    QCOMPARE(posts.at(0).target, QByteArray("/messages?sessionId=abc"));
    QCOMPARE(posts.at(1).target, QByteArray("/other?sessionId=def"));
    QCOMPARE(posts.at(2).target, QByteArray("/other?sessionId=def"));
    const QString received = QStringLiteral("received:") + QString::fromUtf8(sentinel);
    // started is there once although two endpoints were accepted: a later endpoint moves the POSTs
    // without announcing readiness again.
    QCOMPARE(log.entries, (QStringList{QStringLiteral("started"), received, QStringLiteral("error:") + QLatin1String(refusedText), received}));
}

void tst_SseClient::streamEvents_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("expectedReceived");
    // How many warnings about invalid messages the bytes cause. No signal goes with them, which
    // the count of log entries at the end of the test checks.
    QTest::addColumn<int>("invalidMessages");
    QTest::addColumn<QByteArray>("ignoredType");

    const QByteArray message = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const QByteArray notification = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
    QTest::newRow("message event") << messageEvent(message) << QStringList{QString::fromUtf8(message)} << 0 << QByteArray();
    // An event without a type counts as "message" in server-sent events.
    QTest::newRow("unnamed event is a message") << ("data: " + message + "\n\n") << QStringList{QString::fromUtf8(message)} << 0 << QByteArray();
    // The two data lines are joined by a line break, which JSON allows between members, so one
    // object results.
    QTest::newRow("data over several lines") << QByteArray("data: {\"id\":1,\ndata: \"jsonrpc\":\"2.0\",\"result\":{}}\n\n")
                                             << QStringList{QString::fromUtf8(message)} << 0 << QByteArray();
    QTest::newRow("CRLF line ends") << ("event: message\r\ndata: " + message + "\r\n\r\n") << QStringList{QString::fromUtf8(message)} << 0 << QByteArray();
    QTest::newRow("two messages in one chunk, in order") << (messageEvent(message) + messageEvent(notification))
                                                         << QStringList{QString::fromUtf8(message), QString::fromUtf8(notification)} << 0 << QByteArray();
    // The array holds a valid message, yet none of it is delivered: an event has to carry a single
    // object.
    QTest::newRow("batch array refused") << messageEvent("[" + message + "]") << QStringList() << 1 << QByteArray();
    QTest::newRow("invalid JSON refused") << messageEvent("{\"id\":1,") << QStringList() << 1 << QByteArray();
    QTest::newRow("scalar refused") << messageEvent("42") << QStringList() << 1 << QByteArray();
    QTest::newRow("invalid message does not stop the rest") << (messageEvent("nope") + messageEvent(notification))
                                                            << QStringList{QString::fromUtf8(notification)} << 1 << QByteArray();
    // The data would be a valid message, so only the event type can be the reason that it is not
    // delivered.
    QTest::newRow("other event type ignored") << ("event: keepalive\ndata: " + message + "\n\n") << QStringList() << 0 << QByteArray("keepalive");
    // A line that starts with a colon is a comment, and an event without data is not dispatched.
    // Neither may cause a warning.
    QTest::newRow("comments and events without data carry nothing") << QByteArray(": ping\n\nevent: message\n\n") << QStringList() << 0 << QByteArray();
}

void tst_SseClient::streamEvents()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, expectedReceived);
    QFETCH(int, invalidMessages);
    QFETCH(QByteArray, ignoredType);

    McpClientSsePluginInterface client;
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openReadyStream(client, log);
    QVERIFY(stream);

    for (int i = 0; i < invalidMessages; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid message: ")));
    if (!ignoredType.isEmpty()) {
        // Ignored events are reported as debug output only. Switching on the category makes that
        // output appear, so that ignoreMessage can demand it.
        QLoggingCategory::setFilterRules(QStringLiteral("org.halyx.quor.lorvane.pelvaclient_lib.debug=true"));
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Ignore event: \"%1\"").arg(QString::fromUtf8(ignoredType))));
    }
    stream->write(bytes);
    stream->write(messageEvent(sentinel));
    // The sentinel is the last message expected, so comparing the whole list also shows that
    // nothing is delivered twice or out of order.
    expectedReceived.append(QString::fromUtf8(sentinel));
    QTRY_COMPARE(log.received(), expectedReceived);
    QCOMPARE(log.entries.count(QStringLiteral("started")), 1);
    // The extra entry is started. For two messages in one chunk the list holds two and the
    // sentinel, so the log has 1 + 3 = 4 entries and no error.
    QCOMPARE(log.entries.size(), 1 + expectedReceived.size());
}

void tst_SseClient::handlerStopEndsDelivery()
{
    McpClientSsePluginInterface client;
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openReadyStream(client, log);
    QVERIFY(stream);

    // Stops the client in the middle of a delivery. The log was connected earlier, so the message
    // is noted before the entries that stop() causes.
    connect(&client, &McpClientSsePluginInterface::received, &client, [&client](const QJsonObject &message) {
        if (message.value(QLatin1String("method")).toString() == QLatin1String("stop-here"))
            client.stop();
    });
    // One chunk: the events after the stopping one were already read when the host stopped.
    stream->write(messageEvent(R"({"method":"stop-here"})") + messageEvent(R"({"method":"late"})") + endpointEvent("/late"));
    QTRY_VERIFY(log.entries.contains(QStringLiteral("finished")));
    // The message "late" is missing although its bytes arrived in the same write: delivery has to
    // check after each event whether the client was stopped.
    const QStringList expected{QStringLiteral("started"), QStringLiteral("received:{\"method\":\"stop-here\"}"),
                               QStringLiteral("error:") + cancelledText(client.protocolSettings().serverUrl()), QStringLiteral("finished")};
    QCOMPARE(log.entries, expected);

    QTest::ignoreMessage(QtWarningMsg, notReadyWarning);
    // The endpoint "/late" came after the stopping message and must not have made the client
    // ready, so this request is refused and nothing is POSTed.
    client.send(parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    QCOMPARE(httpServer->count("POST"), 0);
}

void tst_SseClient::failedPost_data()
{
    QTest::addColumn<QByteArray>("message");
    // The HTTP status of the POST's answer, or 0 when the server drops the connection unanswered.
    QTest::addColumn<int>("status");
    // True for a request that failed, which has both a method and an id. Nobody waits for an
    // answer to a notification or to a response.
    QTest::addColumn<bool>("owesAnswer");

    QTest::newRow("request id 5, server error") << QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})") << 500 << true;
    QTest::newRow("request id 5, connection dropped") << QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})") << 0 << true;
    // The id is a string here and has to come back as one in the synthetic answer.
    QTest::newRow("request string id, not found") << QByteArray(R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})") << 404 << true;
    QTest::newRow("notification") << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") << 500 << false;
    // It has an id but no method, so the id alone must not lead to a synthetic answer.
    QTest::newRow("response from the client") << QByteArray(R"({"jsonrpc":"2.0","id":5,"result":{}})") << 500 << false;
    QTest::newRow("accepted") << QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})") << 202 << false;
}

void tst_SseClient::failedPost()
{
    QFETCH(QByteArray, message);
    QFETCH(int, status);
    QFETCH(bool, owesAnswer);

    // A handler that aborts gives the network layer a dropped connection; the other rows get a
    // regular answer with their status.
    if (status == 0)
        httpServer->setHandler("POST", [](FakeHttpServer::Exchange *exchange) { exchange->abort(); });
    else
        httpServer->setDefaultAnswer("POST", FakeHttpServer::Answer::text(status, "answer body the client never reads"));

    McpClientSsePluginInterface client;
    SignalLog log(&client);
    QVERIFY(openReadyStream(client, log));
    // Status 0 is a dropped connection and 400 or more an error answer. 202 is neither, so no
    // warning is announced for it.
    const bool fails = status == 0 || status >= 400;
    if (fails)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Post failed: \".+\"$")));
    QSignalSpy postsHandled(networkManager(client), &QNetworkAccessManager::finished);
    client.send(parse(message));
    QTRY_COMPARE(postsHandled.size(), 1);

    QStringList entries = log.entries;
    QCOMPARE(entries.takeFirst(), QStringLiteral("started"));
    if (!fails) {
        // An accepted POST leaves no trace in the log, and its body is not taken for a message:
        // answers come on the stream.
        QCOMPARE(entries, QStringList());
        return;
    }
    // An error alone, or an error followed by the synthetic answer when one is owed.
    QCOMPARE(entries.size(), owesAnswer ? 2 : 1);
    QVERIFY(entries.at(0).startsWith(QLatin1String("error:")));
    const QString text = entries.at(0).mid(6);
    QVERIFY(!text.isEmpty());
    if (owesAnswer) {
        const QJsonObject response = parse(entries.at(1).mid(9).toUtf8());
        QVERIFY(entries.at(1).startsWith(QLatin1String("received:")));
        QCOMPARE(response.value(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
        // Compared as JSON values, so the type counts as well: 5 must come back as a number and
        // "a-1" as a string.
        QCOMPARE(response.value(QLatin1String("id")), parse(message).value(QLatin1String("id")));
        QCOMPARE(response.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(), -32000);
        // The answer repeats the text of the error signal, so both tell the same reason.
        QCOMPARE(response.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString(), text);
    }
}

void tst_SseClient::stopWithStreamOpen()
{
    McpClientSsePluginInterface client;
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openReadyStream(client, log);
    QVERIFY(stream);

    client.stop();
    // Both signals arrive before stop() returns.
    const QStringList stopped{QStringLiteral("started"), QStringLiteral("error:") + cancelledText(client.protocolSettings().serverUrl()),
                              QStringLiteral("finished")};
    QCOMPARE(log.entries, stopped);
    // The log was complete at once, but the server learns of the closed connection only through
    // the event loop.
    QTRY_VERIFY(!stream->isOpen());

    QTest::ignoreMessage(QtWarningMsg, notReadyWarning);
    client.send(parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    QCOMPARE(log.entries.mid(log.entries.size() - 2), notReadyFor1);
    QCOMPARE(httpServer->count("POST"), 0);

    // A second stop has nothing left to end.
    client.stop();
    // The two extra entries belong to the refused request; the second stop() added none.
    QCOMPARE(log.entries.size(), stopped.size() + 2);
}

void tst_SseClient::stopWithoutStreamEmitsNothing()
{
    McpClientSsePluginInterface client;
    SignalLog log(&client);
    client.stop();
    QCOMPARE(log.entries, QStringList());
}

void tst_SseClient::destructionWithStreamOpenEmitsNothing()
{
    // A POST still in flight goes with the client too.
    httpServer->setHandler("POST", [](FakeHttpServer::Exchange *) {});
    // On the heap, so that it can be destroyed while the stream is open and a POST is waiting.
    auto *client = new McpClientSsePluginInterface;
    QStringList entries;
    QObject::connect(client, &McpClientSsePluginInterface::started, this, [&entries] { entries.append(QStringLiteral("started")); });
    QObject::connect(client, &McpClientSsePluginInterface::finished, this, [&entries] { entries.append(QStringLiteral("finished")); });
    QObject::connect(client, &McpClientSsePluginInterface::error, this, [&entries](const QString &text) { entries.append(text); });
    QObject::connect(client, &McpClientSsePluginInterface::received, this, [&entries] { entries.append(QStringLiteral("received")); });
    configure(*client, httpServer->url(QStringLiteral("/sse")));
    client->start();
    QTRY_COMPARE(httpServer->count("GET"), 1);
    FakeHttpServer::Exchange *stream = httpServer->lastExchange("GET");
    stream->write(endpointEvent("/messages"));
    QTRY_COMPARE(entries, QStringList{QStringLiteral("started")});
    client->send(parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    // The request has reached the server, whose handler does not answer it, so it is sure to be
    // pending when the client is deleted.
    QTRY_COMPARE(httpServer->count("POST"), 1);
    FakeHttpServer::Exchange *post = httpServer->lastExchange("POST");

    delete client;
    // The destructor has to close both connections and not merely fall silent: the server must see
    // each of them go.
    QTRY_VERIFY(!stream->isOpen());
    QTRY_VERIFY(!post->isOpen());
    QCOMPARE(entries, QStringList{QStringLiteral("started")});
}

void tst_SseClient::outstandingRequest_data()
{
    // What the test does once request 1 was POSTed (and accepted, unless the row says otherwise).
    QTest::addColumn<QString>("action");
    // The signals after "started"; "error:*" stands for any error text of the network layer.
    QTest::addColumn<QStringList>("events");
    // How many messages with id 1 the host receives, real or synthetic: one, or none when the host
    // itself stopped the client.
    QTest::addColumn<int>("answers");
    QTest::addColumn<QStringList>("warnings");

    const QString finished = QStringLiteral("finished");
    const QString anyError = QStringLiteral("error:*");
    const QString answer = QStringLiteral(R"(received:{"id":1,"jsonrpc":"2.0","result":{}})");
    const QString lost = QStringLiteral("error:") + QLatin1String(lostText);
    const QString synthetic =
        QStringLiteral(R"(received:{"error":{"code":-32000,"message":"Connection lost before receiving answer."},"id":1,"jsonrpc":"2.0"})");
    const QString tooBig = QStringLiteral("error:Message received from server is too big.");
    const QString dropped = QStringLiteral("Event too big, drop the connection");

    // The finished at the end comes from the test closing the stream; the request was settled
    // before, so no loss is reported.
    QTest::newRow("answered on the stream") << QStringLiteral("answer") << QStringList{answer, finished} << 1 << QStringList{};
    QTest::newRow("server ends the stream") << QStringLiteral("close") << QStringList{lost, synthetic, finished} << 1
                                            << QStringList{};
    // A connection that breaks gives an error of its own, followed by the loss of the request. The
    // orderly end in the row before gives only the latter.
    QTest::newRow("stream broken off") << QStringLiteral("abort") << QStringList{anyError, lost, synthetic, finished} << 1
                                       << QStringList{};
    // The answer was sent in full but its event was not ended, so it must not be delivered and the
    // request counts as lost.
    QTest::newRow("stream cut mid-event") << QStringLiteral("cut") << QStringList{lost, synthetic, finished} << 1
                                          << QStringList{};
    // The failed POST settles the request at once. When the stream closes afterwards, there is
    // nothing left to report as lost.
    QTest::newRow("error status on the POST") << QStringLiteral("post500") << QStringList{anyError, QStringLiteral("received:*"), finished}
                                              << 1 << QStringList{QStringLiteral("Post failed: *")};
    // The end of the stream has settled the request, so the later failure of its POST must add
    // neither an error nor a second answer.
    QTest::newRow("POST dropped after the stream ended") << QStringLiteral("endThenPostFails")
                                                         << QStringList{lost, synthetic, finished} << 1 << QStringList{};
    // The client holds events of up to 256 bytes here.
    QTest::newRow("oversized event") << QStringLiteral("oversized") << QStringList{tooBig, lost, synthetic, finished} << 1
                                     << QStringList{dropped};
    // The limit has to apply while the event is still growing: this one does not end, so waiting
    // for its end would mean waiting for ever.
    QTest::newRow("oversized event still arriving") << QStringLiteral("oversizedPending")
                                                    << QStringList{tooBig, lost, synthetic, finished} << 1
                                                    << QStringList{dropped};
    const QString tooBigSynthetic = QStringLiteral(
        R"(received:{"error":{"code":-32000,"message":"Message received from server is too big."},"id":1,"jsonrpc":"2.0"})");
    // The limit holds for the answer to a POST too. This ends the request but not the stream, so
    // finished comes only when the test closes it.
    QTest::newRow("POST answered with a body beyond the limit")
        << QStringLiteral("hugePost") << QStringList{tooBig, tooBigSynthetic, finished} << 1
        << QStringList{QStringLiteral("Answer to a post too large, connection dropped. Limit: 256"),
                       QStringLiteral("Post failed: \"Message received from server is too big.\"")};
    const QString timedOut = QStringLiteral("error:The server did not answer in time.");
    const QString timedOutSynthetic =
        QStringLiteral(R"(received:{"error":{"code":-32000,"message":"The server did not answer in time."},"id":1,"jsonrpc":"2.0"})");
    // The answer that comes after the time-out is dropped.
    QTest::newRow("time-out, then a late answer")
        << QStringLiteral("timeout") << QStringList{timedOut, timedOutSynthetic, finished} << 1
        << QStringList{QStringLiteral("No answer in time. Request: QJsonValue(double, 1) time-out: 200")};
    // The URL's port is the fake server's: compared up to it.
    const QString cancelled = QStringLiteral("error:The connection to http://127.0.0.1:*");
    // The host asked for the stop, so the pending request gets no synthetic answer, just the error
    // about the closed connection and finished.
    QTest::newRow("stop() ends it silently") << QStringLiteral("stop")
                                             << QStringList{cancelled, finished} << 0
                                             << QStringList{};
    // The first run's POST fails only once the second run is ready.
    QTest::newRow("restart") << QStringLiteral("restart")
                             << QStringList{cancelled, finished,
                                            QStringLiteral("started"), finished}
                             << 0 << QStringList{};
}

void tst_SseClient::outstandingRequest()
{
    QFETCH(QString, action);
    QFETCH(QStringList, events);
    QFETCH(int, answers);
    QFETCH(QStringList, warnings);

    // A "*" in a row stands for any text. escape() turns it into "\*", which is then replaced by
    // ".*", and the rest stays literal; "Post failed: *" matches any reason. The pattern is
    // anchored, so the whole message has to fit.
    for (const QString &warning : std::as_const(warnings)) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QRegularExpression::anchoredPattern(
                                 QRegularExpression::escape(warning).replace(QLatin1String("\\*"), QLatin1String(".*")))));
    }
    // A POST the client drops is never reported finished by the network layer.
    const bool postHeld = action == QLatin1String("restart") || action == QLatin1String("endThenPostFails") || action == QLatin1String("hugePost");
    // Asked before postHeld, which is true for this action too: the oversized body has to be sent,
    // whereas the other held POSTs get no answer.
    if (action == QLatin1String("hugePost"))
        httpServer->setDefaultAnswer("POST", FakeHttpServer::Answer::json(200, QByteArray(1000, 'x')).withEnd(FakeHttpServer::Answer::End::KeepOpen));
    else if (action == QLatin1String("post500"))
        httpServer->setDefaultAnswer("POST", FakeHttpServer::Answer::text(500, "no"));
    else if (postHeld)
        httpServer->setHandler("POST", [](FakeHttpServer::Exchange *) {});

    McpClientSsePluginInterface client;
    // Small enough that a few hundred bytes exceed it, and still large enough for the endpoint
    // event and the regular answer.
    client.setMaximumMessageSize(256);
    // Shortened for this row alone, so that in the others a slow machine cannot turn a pending
    // request into a time-out.
    if (action == QLatin1String("timeout"))
        client.setRequestTimeout(200);
    SignalLog log(&client);
    FakeHttpServer::Exchange *stream = openReadyStream(client, log);
    QVERIFY(stream);
    QSignalSpy postsHandled(networkManager(client), &QNetworkAccessManager::finished);
    client.send(parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"));
    QTRY_COMPARE(httpServer->count("POST"), 1);
    // For the rows with a regular reply the client has now dealt with it, so what follows meets a
    // request whose POST is over.
    if (!postHeld)
        QTRY_COMPARE(postsHandled.size(), 1);

    const QByteArray response = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    if (action == QLatin1String("answer")) {
        stream->write(messageEvent(response));
    } else if (action == QLatin1String("abort")) {
        stream->abort();
    } else if (action == QLatin1String("cut")) {
        // The answer's event lacks the blank line that would dispatch it.
        stream->write("event: message\ndata: " + response + "\n");
    } else if (action == QLatin1String("endThenPostFails")) {
        stream->close();
        // The stream's end has to be reported before the POST is dropped, or the row would test
        // the opposite order.
        QTRY_COMPARE(log.entries.count(QStringLiteral("finished")), 1);
        httpServer->lastExchange("POST")->abort();
        QTRY_COMPARE(postsHandled.size(), 1);
    } else if (action == QLatin1String("oversized")) {
        // The padding alone has 300 bytes, more than the 256 allowed, in an event that is
        // otherwise complete and valid.
        stream->write(messageEvent(R"({"id":1,"jsonrpc":"2.0","result":{"pad":")" + QByteArray(300, 'x') + "\"}}"));
    } else if (action == QLatin1String("oversizedPending")) {
        // 200 and 100 bytes of data make 300, over the limit only when taken together, and the
        // second line is left without an end.
        stream->write("event: message\ndata: " + QByteArray(200, 'x') + "\ndata: " + QByteArray(100, 'y'));
    } else if (action == QLatin1String("hugePost")) {
        // Three entries are started, the error and the synthetic answer. After that the client
        // must have closed the POST's connection, which the server was told to keep open.
        QTRY_VERIFY(log.entries.size() >= 3);
        QTRY_VERIFY(!httpServer->lastExchange("POST")->isOpen());
    } else if (action == QLatin1String("timeout")) {
        // Once started, the error and the synthetic answer are there, the real answer is sent. It
        // must not be delivered as a second answer to request 1.
        QTRY_VERIFY(log.entries.size() >= 3);
        stream->write(messageEvent(response));
    } else if (action == QLatin1String("stop")) {
        client.stop();
    } else if (action == QLatin1String("restart")) {
        client.stop();
        FakeHttpServer::Exchange *second = openReadyStream(client, log);
        QVERIFY(second);
        // The first entry is the POST of the first run, which is dropped while the second run has
        // its stream open.
        httpServer->exchanges("POST").constFirst()->abort();
        QTRY_COMPARE(postsHandled.size(), 1);
        // From here on the second stream is the one to close; the first was ended by stop().
        stream = second;
    }
    // Whatever is still open ends now: nothing more may come for request 1.
    if (stream->isOpen())
        stream->close();
    const QString finished = QStringLiteral("finished");
    // Waits for as many finished as the row lists, which is two for the restart and one for the
    // others.
    QTRY_COMPARE(log.entries.count(finished), events.count(finished));

    QStringList got = log.entries;
    QCOMPARE(got.takeFirst(), QStringLiteral("started"));
    // Compared first, so that the loop below cannot index past the end of the log.
    QCOMPARE(got.size(), events.size());
    for (qsizetype i = 0; i < events.size(); ++i) {
        // An expected entry that ends in "*" is compared up to the star: "error:*" accepts any
        // error text.
        if (events.at(i).endsWith(QLatin1Char('*')))
            QVERIFY2(got.at(i).startsWith(events.at(i).chopped(1)), qPrintable(got.at(i)));
        else
            QCOMPARE(got.at(i), events.at(i));
    }
    const QStringList received = log.received();
    const auto forRequest = [](const QString &message) {
        return parse(message.toUtf8()).value(QLatin1String("id")) == QJsonValue(1);
    };
    // Checks the rule behind all the rows on its own: a request is answered at most once, whatever
    // mix of failures it meets.
    QCOMPARE(std::count_if(received.cbegin(), received.cend(), forRequest), answers);
}

QTEST_GUILESS_MAIN(tst_SseClient)

#include "tst_sseclient.moc"
