/*
 * Registers three tools and carries out their calls. The constructor describes each tool with a
 * JSON schema; echo answers directly with its return value, while notify and slow receive an
 * McpToolCall and answer it through finish or fail. Both check their arguments with wholeArgument
 * against the same constants that the schemas announce, so a bound changed in the header moves
 * both. The state of a running call lives in the call and its timer, not in the server, so calls
 * of slow can overlap.
 */
#include "echoserver.h"

#include <QJsonArray>
#include <QThread>
#include <QTimer>

namespace {

// A negative bound means no bound and is left out of the schema. Zero is a real bound: count, with
// minimum 0, does get a "minimum" member.
QJsonObject member(const char *type, const char *description, int minimum = -1, int maximum = -1)
{
    QJsonObject schema{{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("description"), QLatin1String(description)}};
    if (minimum >= 0)
        schema.insert(QStringLiteral("minimum"), minimum);
    if (maximum >= 0)
        schema.insert(QStringLiteral("maximum"), maximum);
    return schema;
}

// An empty `required` list is left out, which makes every property optional, as for notify and
// slow.
QJsonObject objectSchema(const QJsonObject &properties, const QJsonArray &required = QJsonArray())
{
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), required);
    return schema;
}

// A whole number within [minimum, maximum], or the default when absent.
bool wholeArgument(const QJsonObject &arguments, const char *name, int fallback, int minimum, int maximum, int *value)
{
    // Gives the fallback when the member is absent, and also when it is not a JSON number.
    const double d = arguments.value(QLatin1String(name)).toDouble(fallback);
    *value = int(d);
    // Comparing with the truncated value refuses fractions: 2.5 becomes 2, which differs from 2.5,
    // while 3.0 passes as 3. The fallback goes through the same test, so it must lie within the
    // bounds itself.
    return d >= minimum && d <= maximum && d == *value;
}

}

EchoServer::EchoServer(QObject *parent)
    : McpProtocolServer(QStringLiteral("pelva-echo-server"), QStringLiteral(PELVA_VERSION), parent)
{
    addTool(QStringLiteral("echo"), QStringLiteral("Returns the text it is given."),
            objectSchema({{QStringLiteral("text"), member("string", "The text to return.")}}, {QStringLiteral("text")}),
            [](const QJsonObject &arguments) { return arguments.value(QLatin1String("text")).toString(); });

    addAsyncTool(QJsonObject{
        {QStringLiteral("name"), QStringLiteral("notify")},
        {QStringLiteral("description"), QStringLiteral("Sends COUNT notifications/message to the client, blocks for BLOCKMS, then answers.")},
        {QStringLiteral("inputSchema"), objectSchema({
            {QStringLiteral("count"), member("integer", "How many notifications to send (default 1).", 0, maximumNotifications)},
            {QStringLiteral("text"), member("string", "Text carried by each notification.")},
            {QStringLiteral("blockMs"), member("integer", "Milliseconds to block the event loop after the notifications, "
                                                            "like a host doing synchronous work (default 0).", 0, maximumStepMs)},
        })},
    }, [this](McpToolCall *call) { notify(call); });

    addAsyncTool(QJsonObject{
        {QStringLiteral("name"), QStringLiteral("slow")},
        {QStringLiteral("description"), QStringLiteral("Works for STEPS steps of STEPMS milliseconds, reporting progress after each "
                                                       "when the call asks for it, then answers.")},
        {QStringLiteral("inputSchema"), objectSchema({
            {QStringLiteral("steps"), member("integer", "How many steps the work takes (default 5).", 1, maximumSteps)},
            {QStringLiteral("stepMs"), member("integer", "Milliseconds per step (default 200).", 0, maximumStepMs)},
        })},
    }, [this](McpToolCall *call) { slow(call); });
}

// Runs to its end in one go, holding the event loop throughout. A count of 0 is allowed: the loop
// sends nothing and the answer is "sent 0 notifications".
void EchoServer::notify(McpToolCall *call)
{
    int count = 0;
    int blockMs = 0;
    if (!wholeArgument(call->arguments(), "count", 1, 0, maximumNotifications, &count)) {
        // Each failed check returns right after fail, so that the call is not answered a second
        // time by finish.
        call->fail(-32602, QStringLiteral("Invalid params: notify needs a whole \"count\" from 0 to %1").arg(maximumNotifications));
        return;
    }
    if (!wholeArgument(call->arguments(), "blockMs", 0, 0, maximumStepMs, &blockMs)) {
        call->fail(-32602, QStringLiteral("Invalid params: notify needs a whole \"blockMs\" from 0 to %1").arg(maximumStepMs));
        return;
    }
    const QString text = call->arguments().value(QLatin1String("text")).toString(QStringLiteral("notification"));
    for (int i = 1; i <= count; ++i)
        call->log(QStringLiteral("info"), QStringLiteral("%1 %2 of %3").arg(text).arg(i).arg(count), QStringLiteral("pelva-echo-server"));
    // Blocking on purpose: the notifications must already be on their way.
    if (blockMs > 0)
        QThread::msleep(unsigned(blockMs));
    call->finish(QStringLiteral("sent %1 notifications").arg(count));
}

// Returns as soon as the timer is started; the answer comes from the last tick. With the defaults
// that is 5 steps of 200 ms, about one second.
void EchoServer::slow(McpToolCall *call)
{
    int steps = 0;
    int stepMs = 0;
    if (!wholeArgument(call->arguments(), "steps", 5, 1, maximumSteps, &steps)
        || !wholeArgument(call->arguments(), "stepMs", 200, 0, maximumStepMs, &stepMs)) {
        call->fail(-32602, QStringLiteral("Invalid params: slow needs whole \"steps\" from 1 to %1 and \"stepMs\" from 0 to %2")
                               .arg(maximumSteps).arg(maximumStepMs));
        return;
    }
    // One timer per call, ticking on the event loop, keeps the server answering
    // other requests meanwhile; it goes with the call, so a cancelled or
    // abandoned call stops ticking.
    auto *timer = new QTimer(call);
    // The counter `done` belongs to the lambda, so each call counts for itself. The equality test
    // ends the work only because steps is at least 1: with 0, the first tick would already have
    // passed it.
    QObject::connect(timer, &QTimer::timeout, call, [call, timer, steps, done = 0]() mutable {
        ++done;
        call->sendProgress(done, steps, QStringLiteral("step %1 of %2").arg(done).arg(steps));
        if (done == steps) {
            // Stopped before the answer, so that no tick reports progress on a finished call.
            timer->stop();
            call->finish(QStringLiteral("done after %1 steps").arg(steps));
        }
    });
    // Once stopped, the last tick does not come, so a cancelled call is not finished from here.
    QObject::connect(call, &McpToolCall::cancelled, timer, &QTimer::stop);
    // With stepMs 0 the timer fires on each pass of the event loop, so other events still get
    // their turn between steps.
    timer->start(stepMs);
}
