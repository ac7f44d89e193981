#include "mcpserverstreamablehttpsession.h"
#include "streamablehttpfixture.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <vector>

using TextLorvaneMcpProtocolCore::McpBase;

// Many sessions on one server: each has its own ids, stream and queue, and
// no message of one reaches another.
class tst_StreamableHttpServerMultiSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void sessionsDoNotCross_data();
    void sessionsDoNotCross();
    void sessionLimit();
    void initializeNamingSessionReplacesIt();
    void idleSessionsExpire();
    void stopFinishesEverySession();
    void hostEndsSessionInsideReceived_data();
    void hostEndsSessionInsideReceived();
    void serverSendRefused();
};

namespace {

// A host in multi-session mode that records, per session object, what it
// received and the order of the signals. Requests other than initialize
// are held until the test answers them.
struct MultiSessionHost {
    StreamableHttpServer server;
    QList<QPointer<McpServerStreamableHttpSession>> sessions;
    QHash<QByteArray, QList<QJsonObject>> received;
    QHash<QByteArray, int> finished;
    QList<std::pair<QPointer<McpServerStreamableHttpSession>, QJsonObject>> heldRequests;
    QList<QByteArray> order;
    // Called for each message after it is recorded, before the host's own handling.
    std::function<void(McpServerStreamableHttpSession *, const QJsonObject &)> onReceived;

    MultiSessionHost()
    {
        server.plugin.setMultiSession(true);
        QObject::connect(&server.plugin, &McpServerStreamHttpPluginInterface::sessionStarted, &server.plugin, [this](McpServerStreamableHttpSession *session) {
            const QByteArray id = session->sessionId();
            sessions.append(session);
            order.append("sessionStarted");
            QObject::connect(session, &McpBase::started, session, [this] {
                order.append("started");
            });
            QObject::connect(session, &McpBase::finished, session, [this, id] {
                ++finished[id];
                order.append("finished");
            });
            QObject::connect(session, &McpBase::received, session, [this, session, id](const QJsonObject &message) {
                received[id].append(message);
                if (onReceived && message.value(QLatin1String("method")).toString() != QLatin1String("initialize")) {
                    onReceived(session, message);
                    return;
                }
                if (!message.contains(QLatin1String("id")))
                    return;
                if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize"))
                    session->send(result(message.value(QLatin1String("id")), id));
                else
                    heldRequests.append({session, message});
            });
        });
    }

    // The answer names the session it came from.
    static QJsonObject result(const QJsonValue &id, const QByteArray &session)
    {
        return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                           {QStringLiteral("id"), id},
                           {QStringLiteral("result"), QJsonObject{{QStringLiteral("session"), QString::fromLatin1(session)}}}};
    }

    static QJsonObject notification(const QByteArray &session)
    {
        return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                           {QStringLiteral("method"), QStringLiteral("notifications/message")},
                           {QStringLiteral("params"), QJsonObject{{QStringLiteral("session"), QString::fromLatin1(session)}}}};
    }

    McpServerStreamableHttpSession *session(const QByteArray &id) const
    {
        for (const auto &session : sessions) {
            if (session && session->sessionId() == id)
                return session;
        }
        return nullptr;
    }
};

const QByteArray callOne = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})";

}

void tst_StreamableHttpServerMultiSession::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void tst_StreamableHttpServerMultiSession::sessionsDoNotCross_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two sessions") << 2;
    QTest::newRow("fifty sessions") << 50;
}

void tst_StreamableHttpServerMultiSession::sessionsDoNotCross()
{
    QFETCH(int, count);
    MultiSessionHost host;
    QVERIFY(host.server.start());

    QList<QByteArray> ids;
    for (int i = 0; i < count; ++i) {
        const QByteArray id = host.server.openSession();
        QVERIFY(!id.isEmpty());
        QVERIFY(!ids.contains(id));
        ids.append(id);
    }
    QCOMPARE(host.sessions.size(), count);
    // Every session got its own initialize, and the server's own received()
    // stays silent in this mode.
    for (const QByteArray &id : std::as_const(ids))
        QCOMPARE(host.received.value(id).size(), 1);
    QVERIFY(host.server.messages.isEmpty());

    // A stream per session, then the same request id in every session while
    // all of them wait for the host.
    std::vector<std::unique_ptr<RawHttpClient>> streams;
    std::vector<std::unique_ptr<RawHttpClient>> posts;
    for (const QByteArray &id : std::as_const(ids)) {
        streams.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(streams.back()->connectTo(host.server.port));
        streams.back()->write(StreamableHttpServer::get(id));
        QVERIFY(streams.back()->waitForHead());
        posts.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(posts.back()->connectTo(host.server.port));
        posts.back()->write(StreamableHttpServer::post(callOne, id));
    }
    QTRY_COMPARE_WITH_TIMEOUT(host.heldRequests.size(), count, 10000);

    // Answered in the reverse order of arrival, each with a notification
    // first: the answer and the event go to the session they belong to.
    for (auto it = host.heldRequests.crbegin(); it != host.heldRequests.crend(); ++it) {
        QVERIFY(it->first);
        const QByteArray id = it->first->sessionId();
        it->first->send(MultiSessionHost::notification(id));
        it->first->send(MultiSessionHost::result(it->second.value(QLatin1String("id")), id));
    }
    for (int i = 0; i < count; ++i) {
        const QByteArray id = ids.at(i);
        QVERIFY(posts.at(i)->waitForClosed());
        QCOMPARE(posts.at(i)->status(), 200);
        QCOMPARE(Wire::object(posts.at(i)->body()), MultiSessionHost::result(1, id));
        // Event ids count per session.
        const QByteArray event = "id: 1\ndata: " + Wire::compact(MultiSessionHost::notification(id)) + "\n\n";
        QVERIFY(streams.at(i)->waitForBytes(Wire::eventStreamHead.size() + event.size()));
        QCOMPARE(streams.at(i)->received(), Wire::eventStreamHead + event);
    }

    // Every other session ends by DELETE; the rest keep working, with the
    // same request id again.
    for (int i = 0; i < count; i += 2)
        QCOMPARE(host.server.exchange(StreamableHttpServer::deleteRequest(ids.at(i))), Wire::answer("HTTP/1.1 200 OK"));
    for (int i = 0; i < count; ++i) {
        const bool deleted = i % 2 == 0;
        QCOMPARE(host.finished.value(ids.at(i)), deleted ? 1 : 0);
        if (deleted) {
            QVERIFY(streams.at(i)->waitForClosed());
            QCOMPARE(host.server.exchange(StreamableHttpServer::post(callOne, ids.at(i))),
                     Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
        } else {
            QVERIFY(streams.at(i)->isConnected());
        }
    }
    host.heldRequests.clear();
    for (int i = 1; i < count; i += 2) {
        posts.at(i) = std::make_unique<RawHttpClient>();
        QVERIFY(posts.at(i)->connectTo(host.server.port));
        posts.at(i)->write(StreamableHttpServer::post(callOne, ids.at(i)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(host.heldRequests.size(), count / 2, 10000);
    for (const auto &[session, request] : std::as_const(host.heldRequests))
        session->send(MultiSessionHost::result(request.value(QLatin1String("id")), session->sessionId()));
    for (int i = 1; i < count; i += 2) {
        QVERIFY(posts.at(i)->waitForClosed());
        QCOMPARE(Wire::object(posts.at(i)->body()), MultiSessionHost::result(1, ids.at(i)));
    }
    // Each session saw exactly its own messages: initialize and one or two calls.
    for (int i = 0; i < count; ++i)
        QCOMPARE(host.received.value(ids.at(i)).size(), i % 2 == 0 ? 2 : 3);
}

void tst_StreamableHttpServerMultiSession::sessionLimit()
{
    MultiSessionHost host;
    host.server.plugin.setMaximumSessions(3);
    QVERIFY(host.server.start());
    const QByteArray first = host.server.openSession();
    const QByteArray second = host.server.openSession();
    const QByteArray third = host.server.openSession();
    QVERIFY(!first.isEmpty() && !second.isEmpty() && !third.isEmpty());

    // Busy: the first has an event stream, the third a request waiting for
    // the host. The second is the only one that may go, though the first
    // was unused longer.
    RawHttpClient stream;
    QVERIFY(stream.connectTo(host.server.port));
    stream.write(StreamableHttpServer::get(first));
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size()));
    RawHttpClient waiting;
    QVERIFY(waiting.connectTo(host.server.port));
    waiting.write(StreamableHttpServer::post(callOne, third));
    QTRY_COMPARE_WITH_TIMEOUT(host.heldRequests.size(), 1, 10000);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Session table full, ending the session unused longest: \"%1\"").arg(QString::fromLatin1(second))));
    const QByteArray fourth = host.server.openSession();
    QVERIFY(!fourth.isEmpty());
    QCOMPARE(host.finished.value(second), 1);
    QCOMPARE(host.finished.value(first), 0);
    QCOMPARE(host.finished.value(third), 0);
    // Its client learns that it has to start over.
    QCOMPARE(host.server.exchange(StreamableHttpServer::post(callOne, second)),
             Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));

    // Every session busy: refused, to be tried again later.
    RawHttpClient fourthStream;
    QVERIFY(fourthStream.connectTo(host.server.port));
    fourthStream.write(StreamableHttpServer::get(fourth));
    QVERIFY(fourthStream.waitForBytes(Wire::eventStreamHead.size()));
    const QByteArray initialize = StreamableHttpServer::post(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{}})");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Session refused, all 3 sessions busy")));
    QCOMPARE(host.server.exchange(initialize),
             Wire::json("HTTP/1.1 503 Service Unavailable", R"({"error":{"code":-32000,"message":"Too many sessions"},"id":null,"jsonrpc":"2.0"})",
                        "Retry-After: 1\r\n"));
    QCOMPARE(host.sessions.size(), 4);

    // A DELETE frees a place.
    QCOMPARE(host.server.exchange(StreamableHttpServer::deleteRequest(first)), Wire::answer("HTTP/1.1 200 OK"));
    QVERIFY(!host.server.openSession().isEmpty());
    QCOMPARE(host.sessions.size(), 5);
}

void tst_StreamableHttpServerMultiSession::initializeNamingSessionReplacesIt()
{
    MultiSessionHost host;
    host.server.plugin.setMaximumSessions(1);
    QVERIFY(host.server.start());
    const QByteArray old = host.server.openSession();
    QVERIFY(!old.isEmpty());

    // At the limit, a client starting over in its own session is no new one.
    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(StreamableHttpServer::post(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{}})", old));
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.status(), 200);
    const QByteArray replacement = client.header("Mcp-Session-Id");
    QVERIFY(!replacement.isEmpty() && replacement != old);
    QCOMPARE(host.finished.value(old), 1);
    QCOMPARE(host.order, QList<QByteArray>({"sessionStarted", "started", "finished", "sessionStarted", "started"}));
    QCOMPARE(host.server.exchange(StreamableHttpServer::get(old)), Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
}

void tst_StreamableHttpServerMultiSession::idleSessionsExpire()
{
    MultiSessionHost host;
    host.server.plugin.setSessionIdleTimeout(200);
    QVERIFY(host.server.start());
    const QByteArray idle = host.server.openSession();
    const QByteArray streaming = host.server.openSession();
    const QByteArray waiting = host.server.openSession();
    QVERIFY(!idle.isEmpty() && !streaming.isEmpty() && !waiting.isEmpty());

    RawHttpClient stream;
    QVERIFY(stream.connectTo(host.server.port));
    stream.write(StreamableHttpServer::get(streaming));
    QVERIFY(stream.waitForHead());
    RawHttpClient post;
    QVERIFY(post.connectTo(host.server.port));
    post.write(StreamableHttpServer::post(callOne, waiting));
    QTRY_COMPARE(host.heldRequests.size(), 1);

    QSignalSpy streamingFinished(host.session(streaming), &McpBase::finished);
    QSignalSpy waitingFinished(host.session(waiting), &McpBase::finished);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.value(idle), 1, 5000);
    QCOMPARE(host.server.exchange(StreamableHttpServer::get(idle)), Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
    // An open stream or a request waiting for the host keeps a session;
    // several idle periods pass without an end. Each period is marked by a
    // session opened after them that expires first.
    for (int period = 0; period < 2; ++period) {
        const QByteArray marker = host.server.openSession();
        QVERIFY(!marker.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.value(marker), 1, 5000);
    }
    QCOMPARE(streamingFinished.count(), 0);
    QCOMPARE(waitingFinished.count(), 0);

    // Once the stream is gone and the answer out, they expire in turn.
    stream.abort();
    QTRY_COMPARE_WITH_TIMEOUT(streamingFinished.count(), 1, 5000);
    host.heldRequests.first().first->send(MultiSessionHost::result(1, waiting));
    QVERIFY(post.waitForClosed());
    QCOMPARE(Wire::object(post.body()), MultiSessionHost::result(1, waiting));
    QTRY_COMPARE_WITH_TIMEOUT(waitingFinished.count(), 1, 5000);
}

void tst_StreamableHttpServerMultiSession::stopFinishesEverySession()
{
    MultiSessionHost host;
    QVERIFY(host.server.start());
    QList<QByteArray> ids;
    for (int i = 0; i < 3; ++i)
        ids.append(host.server.openSession());
    RawHttpClient stream;
    QVERIFY(stream.connectTo(host.server.port));
    stream.write(StreamableHttpServer::get(ids.at(0)));
    QVERIFY(stream.waitForHead());
    RawHttpClient post;
    QVERIFY(post.connectTo(host.server.port));
    post.write(StreamableHttpServer::post(callOne, ids.at(1)));
    QTRY_COMPARE(host.heldRequests.size(), 1);

    QObject::connect(&host.server.plugin, &McpServerStreamHttpPluginInterface::finished, &host.server.plugin, [&host] {
        host.order.append("server finished");
    });
    const QPointer<McpServerStreamableHttpSession> session = host.heldRequests.first().first;
    host.order.clear();
    host.server.plugin.stop();
    QCOMPARE(host.order, QList<QByteArray>({"finished", "finished", "finished", "server finished"}));
    for (const QByteArray &id : std::as_const(ids))
        QCOMPARE(host.finished.value(id), 1);
    // A late answer of the host goes nowhere, quietly.
    QVERIFY(session && session->hasEnded());
    QSignalSpy sessionErrors(session.data(), &McpBase::error);
    session->send(MultiSessionHost::result(1, ids.at(1)));
    QCOMPARE(sessionErrors.count(), 0);

    // The waiting POST and the stream are cut without an answer.
    QVERIFY(post.waitForClosed());
    QCOMPARE(post.received(), QByteArray());
    QVERIFY(stream.waitForClosed());
    QCOMPARE(stream.received(), Wire::eventStreamHead);
    // The server deletes its session objects once control returns.
    QTRY_VERIFY(!session);
}

void tst_StreamableHttpServerMultiSession::hostEndsSessionInsideReceived_data()
{
    QTest::addColumn<bool>("deleteObject");
    QTest::newRow("stop()") << false;
    QTest::newRow("delete") << true;
}

void tst_StreamableHttpServerMultiSession::hostEndsSessionInsideReceived()
{
    QFETCH(bool, deleteObject);
    MultiSessionHost host;
    host.server.plugin.setMaximumSessions(1);
    QVERIFY(host.server.start());
    const QByteArray id = host.server.openSession();
    QVERIFY(!id.isEmpty());
    host.onReceived = [deleteObject](McpServerStreamableHttpSession *session, const QJsonObject &) {
        if (deleteObject)
            delete session;
        else
            session->stop();
    };

    // The rest of the batch reaches no one, and the request is not answered.
    RawHttpClient client;
    QVERIFY(client.connectTo(host.server.port));
    client.write(StreamableHttpServer::post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])", id));
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), QByteArray());
    QCOMPARE(host.received.value(id).size(), 2);
    QVERIFY(host.server.messages.isEmpty());
    QCOMPARE(host.finished.value(id), deleteObject ? 0 : 1);

    // Its place is free again; its id is gone.
    QCOMPARE(host.server.exchange(StreamableHttpServer::get(id)), Wire::jsonRpcError("HTTP/1.1 404 Not Found", -32600, "Session not found"));
    host.onReceived = nullptr;
    QVERIFY(!host.server.openSession().isEmpty());
}

void tst_StreamableHttpServerMultiSession::serverSendRefused()
{
    MultiSessionHost host;
    QVERIFY(host.server.start());
    const QByteArray id = host.server.openSession();
    RawHttpClient stream;
    QVERIFY(stream.connectTo(host.server.port));
    stream.write(StreamableHttpServer::get(id));
    QVERIFY(stream.waitForHead());

    // Nothing the host gives the server itself reaches any session.
    QSignalSpy errors(&host.server.plugin, &McpServerStreamHttpPluginInterface::error);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Multi-session mode: send through a session object")));
    host.server.plugin.send(MultiSessionHost::notification(id));
    QCOMPARE(errors.count(), 1);
    host.session(id)->send(MultiSessionHost::notification(id));
    const QByteArray event = "id: 1\ndata: " + Wire::compact(MultiSessionHost::notification(id)) + "\n\n";
    QVERIFY(stream.waitForBytes(Wire::eventStreamHead.size() + event.size()));
    QCOMPARE(stream.received(), Wire::eventStreamHead + event);
}

QTEST_GUILESS_MAIN(tst_StreamableHttpServerMultiSession)
#include "tst_streamablehttpserver_multisession.moc"
