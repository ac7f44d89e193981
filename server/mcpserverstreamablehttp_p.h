#ifndef MCPSERVERSTREAMABLEHTTP_P_H
#define MCPSERVERSTREAMABLEHTTP_P_H

// The records behind McpServerStreamableHttp and its sessions; not part of
// the installed API.

#include "mcpserverhttprequestreader_p.h"
#include "mcpserverstreamablehttp.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>

#include <memory>

class QTcpSocket;
class QTimer;

struct McpServerStreamableHttp::PendingPost {
    // The connection that carried the POST, 0 once it is gone.
    quint64 connection = 0;
    QList<QByteArray> requestIds;
    // The host's responses so far, as compact JSON text, by request id.
    QHash<QByteArray, QByteArray> responses;
    bool isBatch = false;
    bool isInitialize = false;
};

// What one client session holds: its id, the POSTs waiting for the
// host, its event stream and the messages waiting for one. In
// multi-session mode each session object has its own; otherwise the
// server has exactly one.
struct McpServerStreamableHttp::Session {
    QByteArray id;
    QHash<QByteArray, std::shared_ptr<PendingPost>> pendingPosts;
    // Connections whose POST waits for the host.
    QSet<quint64> waitingConnections;
    // Request ids of an ended session that the host has not answered
    // yet. A new session may not use them: the host's late answer would
    // reach the wrong client.
    QSet<QByteArray> reservedRequestIds;
    // The connection of the open event stream, 0 when none is open.
    quint64 eventStream = 0;
    // Compact messages waiting for an event stream, oldest first.
    QList<QByteArray> queuedEvents;
    qint64 queuedBytes = 0;
    quint64 lastEventId = 0;
    // When a request last named this session (the server's clock).
    qint64 lastUse = 0;
    // The session object in multi-session mode, null otherwise.
    McpServerStreamableHttpSession *owner = nullptr;
};

// What a stateless exchange holds besides its session record: the one
// request it carries and the connection its answer goes to.
struct McpServerStreamableHttp::Exchange {
    // The connection of the request, 0 once answered or gone.
    quint64 connection = 0;
    // The request's id; undefined for a notification.
    QJsonValue requestId = QJsonValue(QJsonValue::Undefined);
    // The event-stream head has been written.
    bool streaming = false;
    // The client went away first; the synthetic cancel is on its way.
    bool lost = false;
};

// One accepted connection, from its accept to its close.
struct McpServerStreamableHttp::Connection {
    enum class Role {
        // Reading its request; the timer runs the idle, head and body time-outs.
        Reading,
        // A POST waiting for the host's answer; no time-out.
        Waiting,
        // The open event stream of its session; the timer runs the write time-out.
        EventStream,
        // Answered and closing; the timer runs the write time-out.
        Closing,
    };

    quint64 id = 0;
    QTcpSocket *socket = nullptr;
    McpServerHttpRequestReader reader;
    QTimer *timer = nullptr;
    QTimer *keepAliveTimer = nullptr;
    QElapsedTimer age;
    qint64 bodyStart = 0;
    Role role = Role::Reading;
    // Set while Waiting or EventStream only; the session lets go of the
    // connection before it ends.
    Session *session = nullptr;
    std::shared_ptr<PendingPost> post;
    // The stateless exchange waiting to answer on this connection.
    McpServerStreamableHttpSession *exchange = nullptr;
};

#endif
