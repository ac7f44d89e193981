/*
 * Carries one asynchronous tool call from creation to its end and turns what the handler does into
 * JSON-RPC messages, which the server delivers to the peer. finish(), fail() and, in the stateless
 * revision, requestInput() end in answer(), while cancel() ends the call without one. Whichever
 * comes first sets done, and the later ones then do nothing. The modern flag decides whether
 * version, capabilities and log level come from the request's own envelope or from what the server
 * holds for the peer. It also decides whether a request for input ends the call or keeps it open
 * while the server asks.
 */
#include "mcptoolcall.h"

#include "mcpjsonshape_p.h"
#include "mcpprotocolserver.h"
#include "pelvaserverlog.h"

#include <QTimer>

#include <memory>

using TextLorvaneMcpProtocolCore::McpJsonShape;

// The server is the QObject parent and is also held in a QPointer. When the server is destroyed,
// the pointer is already null by the time QObject deletes its children, so the destructor's fail()
// then sends nothing.
McpToolCall::McpToolCall(McpProtocolServer *server, QObject *peer, const QJsonValue &id, const QString &name,
                         const QJsonObject &arguments, const QJsonValue &progressToken)
    : QObject(server), server(server), peer(peer), id(id), name(name), args(arguments), token(progressToken)
{
}

McpToolCall::~McpToolCall()
{
    // A host that dropped its call without ending it must not leave the client waiting.
    if (!done)
        fail(-32603, QStringLiteral("The tool call ended without a result"));
}

QString McpToolCall::toolName() const
{
    return name;
}

QJsonObject McpToolCall::arguments() const
{
    return args;
}

QJsonValue McpToolCall::progressToken() const
{
    return token;
}

QString McpToolCall::protocolVersion() const
{
    if (modern)
        return envelopeVersion;
    // The second argument selects the value: false asks for the protocol version, true (in
    // clientCapabilities()) for the capabilities.
    return server ? server->peerValue(peer, false).toString() : QString();
}

QJsonObject McpToolCall::clientCapabilities() const
{
    if (modern)
        return envelopeCapabilities;
    // With the server gone this is an empty object, so each capability looked up in it counts as
    // missing.
    return server ? server->peerValue(peer, true).toObject() : QJsonObject();
}

bool McpToolCall::isDone() const
{
    return done;
}

bool McpToolCall::isCancelled() const
{
    return wasCancelled;
}

void McpToolCall::sendProgress(double progress, double total, const QString &message)
{
    // A progress token may be a string or a number; an undefined or null one means that the caller
    // asked for no progress.
    if (done || !server || (!token.isString() && !token.isDouble()))
        return;
    // progressSent lets the first value through whatever it is, since lastProgress starts at 0.
    // Sending 0, 0, 0.5 delivers the first and the third; without the flag the opening 0 would be
    // dropped too.
    if (progressSent && progress <= lastProgress) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Tool call: progress must increase; dropped" << progress << "after" << lastProgress;
        return;
    }
    progressSent = true;
    lastProgress = progress;
    QJsonObject params{{QStringLiteral("progressToken"), token}, {QStringLiteral("progress"), progress}};
    // A total of 0 is still sent; only negative values mean unknown.
    if (total >= 0)
        params.insert(QStringLiteral("total"), total);
    if (!message.isEmpty())
        params.insert(QStringLiteral("message"), message);
    server->send(peer, QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("method"), QStringLiteral("notifications/progress")},
                                   {QStringLiteral("params"), params}});
}

void McpToolCall::log(const QString &level, const QJsonValue &data, const QString &logger)
{
    if (done || !server)
        return;
    // Ordered from least to most severe, because the index is compared with envelopeLogLevel;
    // reordering the list would change what is filtered.
    static const QStringList levels = {QStringLiteral("debug"),   QStringLiteral("info"),     QStringLiteral("notice"),
                                       QStringLiteral("warning"), QStringLiteral("error"),    QStringLiteral("critical"),
                                       QStringLiteral("alert"),   QStringLiteral("emergency")};
    // With envelopeLogLevel 3 ("warning"), "info" (1) is dropped and "error" (4) is sent. A level
    // not in the list has index -1 and is dropped as well. For the older revisions the server
    // decides by the peer.
    if (modern ? (envelopeLogLevel < 0 || levels.indexOf(level) < envelopeLogLevel) : !server->logAllowed(peer, level))
        return;
    QJsonObject params{{QStringLiteral("level"), level}, {QStringLiteral("data"), data}};
    if (!logger.isEmpty())
        params.insert(QStringLiteral("logger"), logger);
    server->send(peer, QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("method"), QStringLiteral("notifications/message")},
                                   {QStringLiteral("params"), params}});
}

void McpToolCall::createMessage(const QJsonObject &params, ResponseCallback callback)
{
    requestWithCapability(QStringLiteral("sampling"), QStringLiteral("sampling/createMessage"), params,
                          std::move(callback));
}

void McpToolCall::elicit(const QJsonObject &params, ResponseCallback callback)
{
    requestWithCapability(QStringLiteral("elicitation"), QStringLiteral("elicitation/create"), params,
                          std::move(callback));
}

void McpToolCall::listRoots(ResponseCallback callback)
{
    requestWithCapability(QStringLiteral("roots"), QStringLiteral("roots/list"), QJsonObject(), std::move(callback));
}

// Checks the capability before anything is sent. In both failure cases the callback is queued with
// an error; in the stateless revision the whole call is answered too, so the handler must not
// expect to go on with it.
void McpToolCall::requestWithCapability(const QString &capability, const QString &method, const QJsonObject &params,
                                        ResponseCallback callback)
{
    if (!clientCapabilities().contains(capability)) {
        if (modern && !done) {
            // The request could not be served as the client sent it: it must
            // declare the capability and ask again.
            const QString text = QStringLiteral("Missing required client capabilities: %1").arg(capability);
            failLater(callback, -32021, text);
            answer(QJsonObject{{QStringLiteral("error"),
                                QJsonObject{{QStringLiteral("code"), -32021},
                                            {QStringLiteral("message"), text},
                                            {QStringLiteral("data"),
                                             QJsonObject{{QStringLiteral("requiredCapabilities"),
                                                          QJsonObject{{capability, QJsonObject()}}}}}}}});
            return;
        }
        // Also reached in the stateless revision when the call has already ended, as there is then
        // nothing left to answer.
        failLater(callback, -32601, QStringLiteral("The client does not support %1").arg(capability));
        return;
    }
    sendRequest(method, params, std::move(callback));
}

void McpToolCall::failLater(const ResponseCallback &callback, int code, const QString &message)
{
    // From the event loop, like every other answer, so the caller's code after this call runs first.
    const QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    // The call is the timer's context, so the callback is not run once the call has been deleted.
    // The lambda holds copies, as the arguments are gone by then.
    QTimer::singleShot(0, this, [callback, error] { callback(QJsonObject(), error); });
}

void McpToolCall::sendRequest(const QString &method, const QJsonObject &params, ResponseCallback callback)
{
    // The callback is not called at all in this case, so a handler must not rely on it for its
    // cleanup.
    if (!server || done)
        return;
    if (!server->canRequestClient(peer)) {
        failLater(callback, -32000, QStringLiteral("A stateless exchange has no way to send requests to the client"));
        return;
    }
    server->sendRequest(peer, this, method, params, std::move(callback));
}

QJsonObject McpToolCall::inputResponses() const
{
    return responses;
}

QString McpToolCall::requestState() const
{
    return state;
}

// Finds the capabilities the questions need before asking any, so that a client lacking one is not
// asked only some of them. After that the stateless revision ends this call with the questions as
// its result, while the older revisions keep it open in askInOneRound().
void McpToolCall::requestInput(const QJsonObject &inputRequests, const QString &newState)
{
    if (done)
        return;
    const QJsonObject declared = clientCapabilities();
    // Used as a set: two elicitation requests leave one "elicitation" key. The object then serves
    // directly as the requiredCapabilities of the error.
    QJsonObject missing;
    for (auto it = inputRequests.begin(); it != inputRequests.end(); ++it) {
        const QString method = it.value().toObject().value(QLatin1String("method")).toString();
        const QString capability = method == QLatin1String("elicitation/create") ? QStringLiteral("elicitation")
                                   : method == QLatin1String("sampling/createMessage") ? QStringLiteral("sampling")
                                   : method == QLatin1String("roots/list") ? QStringLiteral("roots")
                                                                            : QString();
        // A method other than the three above maps to no capability and is passed on unchecked.
        if (!capability.isEmpty() && !declared.contains(capability))
            missing.insert(capability, QJsonObject());
    }
    if (!modern) {
        askInOneRound(inputRequests, newState, missing);
        return;
    }
    if (!missing.isEmpty()) {
        answer(QJsonObject{{QStringLiteral("error"),
                            QJsonObject{{QStringLiteral("code"), -32021},
                                        {QStringLiteral("message"),
                                         QStringLiteral("Missing required client capabilities: %1").arg(missing.keys().join(QLatin1String(", ")))},
                                        {QStringLiteral("data"), QJsonObject{{QStringLiteral("requiredCapabilities"), missing}}}}}});
        return;
    }
    QJsonObject result{{QStringLiteral("resultType"), QStringLiteral("input_required")},
                       {QStringLiteral("inputRequests"), inputRequests}};
    // The state is signed together with the tool's name before it leaves for the client. An empty
    // state is left out rather than sent as an empty string.
    if (!newState.isEmpty() && server)
        result.insert(QStringLiteral("requestState"), server->signState(name, newState));
    answer(QJsonObject{{QStringLiteral("result"), result}});
}

// The older revisions have no input rounds through the client: the server
// asks, gathers the answers and runs the handler again with them.
void McpToolCall::askInOneRound(const QJsonObject &inputRequests, const QString &newState, const QJsonObject &missing)
{
    constexpr int maximumRounds = 10;
    if (!missing.isEmpty()) {
        fail(-32601, QStringLiteral("The client does not support %1").arg(missing.keys().join(QLatin1String(", "))));
        return;
    }
    // The counter is only read here. Values 0 to 9 let another round start; at 10 the call fails,
    // which stops a handler that keeps asking.
    if (rounds >= maximumRounds) {
        fail(-32603, QStringLiteral("The tool asked for input more than %1 times").arg(maximumRounds));
        return;
    }
    if (!server || !server->canRequestClient(peer)) {
        fail(-32603, QStringLiteral("The client cannot be asked for input here"));
        return;
    }
    // With no questions no callback would ever count down to zero, so the handler is run again at
    // once with the new state.
    if (inputRequests.isEmpty()) {
        server->rerunCall(this, QJsonObject(), newState);
        return;
    }
    // Shared by the callbacks, which outlive this function. The count is complete before the first
    // request goes out, so an early answer cannot end the round: with three questions it goes 3,
    // 2, 1, 0 and only the last answer runs the handler again.
    auto waiting = std::make_shared<qsizetype>(inputRequests.size());
    auto answers = std::make_shared<QJsonObject>();
    QPointer<McpToolCall> guard(this);
    for (auto it = inputRequests.begin(); it != inputRequests.end(); ++it) {
        const QJsonObject request = it.value().toObject();
        const QString key = it.key();
        sendRequest(request.value(QLatin1String("method")).toString(), request.value(QLatin1String("params")).toObject(),
                    [guard, key, waiting, answers, newState](const QJsonObject &result, const QJsonObject &error) {
                        // The call may have been deleted, cancelled or failed by another answer of
                        // the same round; late answers are then ignored.
                        if (!guard || guard->done)
                            return;
                        if (!error.isEmpty()) {
                            // The first error ends the call for the whole round. A missing or
                            // non-integer code becomes -32603.
                            guard->fail(error.value(QLatin1String("code")).toInt(-32603), error.value(QLatin1String("message")).toString());
                            return;
                        }
                        answers->insert(key, result);
                        if (--*waiting == 0 && guard->server)
                            guard->server->rerunCall(guard, *answers, newState);
                    });
    }
}

// The pointer to the result is used only during answer(), so a temporary may be passed.
void McpToolCall::finish(const McpToolResult &result)
{
    answer(QJsonObject(), &result);
}

void McpToolCall::fail(int code, const QString &message)
{
    static const McpJsonShape shape({"error"});
    static const McpJsonShape error({"code", "message"});
    answer(shape.make({error.make({code, message})}));
}

// The single way out for answered calls. A result given by pointer goes to answerTool(), which
// gets the McpToolResult itself; otherwise member supplies either "result" or "error", and the
// value of the other is undefined.
void McpToolCall::answer(const QJsonObject &member, const McpToolResult *result)
{
    if (done)
        return;
    // Set before calling the server, so that a nested finish(), fail() or cancel() cannot answer
    // the request a second time.
    done = true;
    if (!server)
        return;
    server->callEnded(peer, id);
    if (result) {
        server->answerTool(peer, id, *result, modern);
    } else {
        static const McpJsonShape shape({"id", "result", "error"}, {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}});
        server->answerCall(peer, shape.make({id, member.value(QLatin1String("result")), member.value(QLatin1String("error"))}),
                           modern);
    }
    // Deferred because the handler is often still running in a method of this call when it ends
    // it.
    deleteLater();
}

void McpToolCall::cancel(const QString &reason)
{
    if (done)
        return;
    // Both flags are set before the signal, so a slot sees the call as ended and a finish() from
    // it does nothing.
    done = true;
    wasCancelled = true;
    if (server)
        server->callEnded(peer, id);
    deleteLater();
    // Emitted last: nothing touches the object afterwards, so a slot may delete the call.
    Q_EMIT cancelled(reason);
}
