/*
 * Holds the state of one request from sending to its end, and funnels the time-out and abort()
 * into finishWith(), which settles the outcome once and emits finished(). The client is both
 * parent and partner: cancellations go out through its sendMessage(), and forget() tells it that
 * the reply no longer waits. The done flag guards the whole life: once set, later attempts to
 * finish, abort or start a timer do nothing.
 */
#include "mcpprotocolreply.h"

#include "mcpprotocolclient.h"

#include <QTimer>

McpProtocolReply::McpProtocolReply(McpProtocolClient *client, const QString &method, const QJsonValue &id)
    : QObject(client), client(client), requestMethod(method), requestId(id)
{
}

McpProtocolReply::~McpProtocolReply()
{
    // Deleted while waiting: the server may stop working on it.
    if (client && !done) {
        cancelOnServer(QStringLiteral("Reply deleted"));
        client->forget(this);
    }
}

QString McpProtocolReply::method() const
{
    return requestMethod;
}

QJsonValue McpProtocolReply::id() const
{
    return requestId;
}

bool McpProtocolReply::isFinished() const
{
    return done;
}

bool McpProtocolReply::hasError() const
{
    // Success is recorded as an empty error object, so whoever finishes the reply with a failure
    // must pass a non-empty one.
    return !errorObject.isEmpty();
}

QJsonObject McpProtocolReply::result() const
{
    return resultObject;
}

QString McpProtocolReply::resultType() const
{
    if (!done || hasError())
        return QString();
    const QJsonValue type = resultObject.value(QLatin1String("resultType"));
    // A missing or non-string value counts as "complete": {"resultType": 5} gives "complete",
    // while "input_required" is returned unchanged.
    return type.isString() ? type.toString() : QStringLiteral("complete");
}

int McpProtocolReply::errorCode() const
{
    return errorObject.value(QLatin1String("code")).toInt();
}

QString McpProtocolReply::errorMessage() const
{
    return errorObject.value(QLatin1String("message")).toString();
}

QJsonValue McpProtocolReply::errorData() const
{
    return errorObject.value(QLatin1String("data"));
}

void McpProtocolReply::setTimeout(int milliseconds)
{
    timeoutMs = milliseconds;
    if (done)
        return;
    if (milliseconds <= 0) {
        delete timer;
        timer = nullptr;
        return;
    }
    // The timer is created and connected once; later calls only restart it, so a time-out never
    // runs the handler twice.
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] {
            // A server/discover that gets no answer may mean a server that
            // only knows initialize: the client then asks that instead.
            if (client && client->probeTimedOut(this))
                return;
            cancelOnServer(QStringLiteral("Timed out"));
            finishWith(QJsonObject(), {{QStringLiteral("code"), TimedOut},
                                       {QStringLiteral("message"), QStringLiteral("Request timed out")}});
        });
    }
    timer->start(milliseconds);
}

int McpProtocolReply::timeout() const
{
    return timeoutMs;
}

void McpProtocolReply::extendTimeout(int milliseconds)
{
    // Only lengthens a running wait: with 20000 ms left, 300000 restarts the timer at 300000, but
    // with 400000 left nothing changes. A reply without a time-out stays so, and timeout() keeps
    // its value.
    if (timer && timer->isActive() && timer->remainingTime() < milliseconds)
        timer->start(milliseconds);
}

void McpProtocolReply::abort()
{
    if (done)
        return;
    cancelOnServer(QStringLiteral("Aborted"));
    finishWith(QJsonObject(), {{QStringLiteral("code"), Aborted},
                               {QStringLiteral("message"), QStringLiteral("Request aborted")}});
}

void McpProtocolReply::cancelOnServer(const QString &reason)
{
    // initialize may not be cancelled, and a server/discover while connecting
    // may reach a server that has not started a connection; it learns nothing.
    if (!client || requestMethod == QLatin1String("initialize") || requestMethod == QLatin1String("server/discover"))
        return;
    client->sendMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                         {QStringLiteral("method"), QStringLiteral("notifications/cancelled")},
                         {QStringLiteral("params"), QJsonObject{{QStringLiteral("requestId"), requestId},
                                                                {QStringLiteral("reason"), reason}}}});
}

void McpProtocolReply::finishWith(const QJsonObject &result, const QJsonObject &error)
{
    if (done)
        return;
    // Set before the client is called and the signal emitted, so a nested call to finishWith() or
    // abort() returns at once.
    done = true;
    delete timer;
    timer = nullptr;
    resultObject = result;
    errorObject = error;
    if (client)
        client->forget(this);
    // Comes last, so that slots see the stored outcome and a client that has already let go of
    // this reply.
    Q_EMIT finished();
}
