/*
 * Answers Model Context Protocol requests for tools, resources, prompts and completions over
 * whichever transports are attached. An attached transport gets a Peer holding its client's state,
 * and handleMessage() finds that Peer by comparing transport pointers. On a connection whose era
 * is open, routeOpening() first settles whether the client speaks the older revisions, which start
 * with initialize, or the stateless one, whose requests carry a _meta envelope. Both paths meet in
 * dispatch(), which returns a result or error member, fills a tool result to be written as text,
 * or defers the answer to a running McpToolCall. Handlers run inside these calls and may change
 * the registries or destroy the transport, so handlers are copied and the peer is looked up again
 * before an answer goes out.
 */
#include "mcpprotocolserver.h"

#include "mcpbase.h"
#include "mcpjsonshape_p.h"
#include "mcpjsonwriter_p.h"
#include "mcpprotocolplugininterface.h"
#include "mcpserverstdio.h"
#include "mcpserverstdioplugininterface.h"
#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamablehttpsession.h"
#include "mcpserverstreamhttpplugininterface.h"
#include "pelvaserverlog.h"
#include "pelvaserverlog_p.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <typeinfo>

using TextLorvaneMcpProtocolCore::McpBase;
using TextLorvaneMcpProtocolCore::McpJsonShape;
using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {

// Bits, so that several kinds can gather in pendingListChanges before one queued announcement:
// tools and prompts changed in the same turn give 1 | 4 = 5.
enum ListKind { ToolsChanged = 1, ResourcesChanged = 2, PromptsChanged = 4 };

// Ordered from least to most severe. The index is what is stored and compared, so a client at
// "warning" (3) receives "error" (4) but not "info" (1); reordering the list would change what
// clients receive.
const QStringList logLevels = {QStringLiteral("debug"),   QStringLiteral("info"),     QStringLiteral("notice"),
                               QStringLiteral("warning"), QStringLiteral("error"),    QStringLiteral("critical"),
                               QStringLiteral("alert"),   QStringLiteral("emergency")};

// Member names inside a request's _meta object. The presence of this one is what routeOpening()
// takes as a claim to the stateless revision.
const QString VersionKey = QStringLiteral("io.modelcontextprotocol/protocolVersion");
const QString CapabilitiesKey = QStringLiteral("io.modelcontextprotocol/clientCapabilities");
const QString ClientInfoKey = QStringLiteral("io.modelcontextprotocol/clientInfo");
const QString LogLevelKey = QStringLiteral("io.modelcontextprotocol/logLevel");
const QString ServerInfoKey = QStringLiteral("io.modelcontextprotocol/serverInfo");
const QString SubscriptionIdKey = QStringLiteral("io.modelcontextprotocol/subscriptionId");
// The first stateless revision; versions compare as strings.
const QString FirstStatelessVersion = QStringLiteral("2026-07-28");

// What the older revisions had and the stateless one dropped.
const QStringList removedMethods = {QStringLiteral("initialize"), QStringLiteral("ping"), QStringLiteral("logging/setLevel"),
                                    QStringLiteral("resources/subscribe"), QStringLiteral("resources/unsubscribe")};
// Results a client may keep for a while: they carry ttlMs and cacheScope.
const QStringList cacheableMethods = {QStringLiteral("server/discover"), QStringLiteral("tools/list"),
                                      QStringLiteral("prompts/list"), QStringLiteral("resources/list"),
                                      QStringLiteral("resources/templates/list"), QStringLiteral("resources/read")};

// Names types as JSON does, for error texts sent to the client. Undefined, which is what a missing
// member reads as, leaves the switch and becomes "undefined".
QString jsonTypeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("boolean");
    case QJsonValue::Double: return QStringLiteral("number");
    case QJsonValue::String: return QStringLiteral("string");
    case QJsonValue::Array: return QStringLiteral("array");
    case QJsonValue::Object: return QStringLiteral("object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("undefined");
}

// The shape envelopeProblem() reports in. Callers take an empty object as "no problem", so a
// report must have members.
QJsonObject envelopeIssue(const QString &key, const QString &problem)
{
    return {{QStringLiteral("key"), key}, {QStringLiteral("problem"), problem}};
}

// Request ids may be numbers or strings; 1 and "1" are different requests.
QByteArray idKey(const QJsonValue &id)
{
    // QJsonDocument holds an array or an object, not a bare value, hence the array around the id.
    // The number 1 gives the key [1] and the string "1" gives ["1"], so the two do not collide in
    // the hashes.
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}

QJsonObject jsonRpc()
{
    return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}};
}

QJsonObject errorObject(int code, const QString &message)
{
    // The shape is built on the first call and reused afterwards. Values are passed in the order
    // in which the keys are named here, so the two lists must be changed together.
    static const McpJsonShape shape({"code", "message"});
    return shape.make({code, message});
}

QJsonObject response(const QJsonValue &id, const QJsonObject &result)
{
    static const McpJsonShape shape({"id", "result"}, jsonRpc());
    return shape.make({id, result});
}

QJsonObject errorResponse(const QJsonValue &id, const QJsonObject &error)
{
    static const McpJsonShape shape({"id", "error"}, jsonRpc());
    return shape.make({id, error});
}

// What dispatch() returns: {"result": ...} or {"error": ...}.
QJsonObject resultMember(const QJsonObject &result)
{
    // Callers look for the "error" member first and read "result" otherwise, so an answer carries
    // one of the two.
    static const McpJsonShape shape({"result"});
    return shape.make({result});
}

QJsonObject errorMember(int code, const QString &message)
{
    static const McpJsonShape shape({"error"});
    return shape.make({errorObject(code, message)});
}

// The answer to a request whose method, id or params have the wrong type;
// empty when the request is well formed.
QJsonObject malformedRequestAnswer(const QJsonValue &id, const QJsonValue &method, const QJsonValue &params)
{
    // A null id counts as unusable: the request is refused as -32600 with a null id in the answer,
    // since there is no id to echo.
    const bool idUsable = id.isString() || id.isDouble();
    if (!method.isString() || !idUsable)
        return errorResponse(idUsable ? id : QJsonValue(), errorObject(-32600, QStringLiteral("Invalid request")));
    // Missing params are fine and later read as an empty object. An array is refused, because
    // handlers look parameters up by name.
    if (!params.isUndefined() && !params.isObject())
        return errorResponse(id, errorObject(-32602, QStringLiteral("params must be an object")));
    return QJsonObject();
}

QJsonObject malformedRequestAnswer(const QJsonObject &message)
{
    return malformedRequestAnswer(message.value(QLatin1String("id")), message.value(QLatin1String("method")),
                                  message.value(QLatin1String("params")));
}

QJsonObject notification(const QString &method, const QJsonObject &params = QJsonObject())
{
    QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), method}};
    // Without parameters the member is left out instead of being sent as an empty object.
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), params);
    return message;
}

// Says whether a value has the JSON Schema type named. An unknown type name counts as a match, so
// a schema using one does not block the call.
bool hasType(const QJsonValue &value, const QString &type)
{
    if (type == QLatin1String("string"))
        return value.isString();
    if (type == QLatin1String("number"))
        return value.isDouble();
    if (type == QLatin1String("integer")) {
        const double d = value.toDouble();
        // JSON has one number type, so an integer is a number that survives being cut to a whole
        // one: 2.0 passes, while 2.5 becomes 2 and no longer compares equal.
        return value.isDouble() && d == static_cast<double>(static_cast<qint64>(d));
    }
    if (type == QLatin1String("boolean"))
        return value.isBool();
    if (type == QLatin1String("object"))
        return value.isObject();
    if (type == QLatin1String("array"))
        return value.isArray();
    if (type == QLatin1String("null"))
        return value.isNull();
    return true; // a type this check does not know is the handler's to judge
}

// The shallow check done before a handler runs: required members present,
// and each member's "type" (one name or a list) matched. Deeper schema
// features are left to the handler.
QString checkArguments(const QJsonObject &schema, const QJsonObject &arguments)
{
    // A schema without a "required" array reads as an empty list, and then nothing is demanded
    // here. A member that is present with the value null counts as given; whether null is allowed
    // is left to the type check below.
    const QJsonArray required = schema.value(QLatin1String("required")).toArray();
    for (const QJsonValue &name : required) {
        if (!arguments.contains(name.toString()))
            return QStringLiteral("missing required argument '%1'").arg(name.toString());
    }
    const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        // An argument the schema does not declare reads as an undefined type and ends up with an
        // empty list of allowed types, so it passes through to the handler.
        const QJsonValue type = properties.value(it.key()).toObject().value(QLatin1String("type"));
        QStringList allowed;
        if (type.isString())
            allowed.append(type.toString());
        // toArray() is empty when "type" is a single name, so just one of the two ways of writing
        // it fills the list. For ["string", "null"] a number is refused with "must be of type
        // string or null".
        for (const QJsonValue &t : type.toArray())
            allowed.append(t.toString());
        if (allowed.isEmpty())
            continue;
        const QJsonValue value = it.value();
        if (!std::any_of(allowed.begin(), allowed.end(), [&value](const QString &t) { return hasType(value, t); }))
            return QStringLiteral("argument '%1' must be of type %2").arg(it.key(), allowed.join(QLatin1String(" or ")));
    }
    return QString();
}

// "test://items/{id}/data" becomes ^test://items/(?<id>[^/]+)/data$.
QRegularExpression templatePattern(const QString &uriTemplate, QStringList *names)
{
    // The groups in the result are plain numbered ones. The parameter names go to the names list
    // in the same order, so name i belongs to group i + 1, which readResource() relies on.
    static const QRegularExpression part(QStringLiteral("\\{([A-Za-z0-9_]+)\\}"));
    QString pattern = QStringLiteral("^");
    qsizetype last = 0;
    auto it = part.globalMatch(uriTemplate);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // The text between parameters is escaped so that characters such as '.' or '?' in a URI
        // stand for themselves and do not act as pattern syntax.
        pattern += QRegularExpression::escape(uriTemplate.mid(last, m.capturedStart() - last));
        pattern += QStringLiteral("([^/]+)");
        names->append(m.captured(1));
        last = m.capturedEnd();
    }
    // The anchors at both ends make the pattern cover the whole URI, so a longer URI that merely
    // contains the template does not match.
    pattern += QRegularExpression::escape(uriTemplate.mid(last)) + QLatin1Char('$');
    return QRegularExpression(pattern);
}

} // namespace

// One subscriptions/listen stream: what it asked for that the server offers.
struct McpProtocolServer::Listen {
    // Kept as the original JSON value, because it goes back to the client as the subscription id
    // in the _meta of each notification on this stream.
    QJsonValue id;
    bool tools = false;
    bool prompts = false;
    bool resources = false;
    // Exact URIs, compared as strings with the one given to notifyResourceUpdated().
    QStringList uris;
};

// State of the client behind one transport. It is held through a unique_ptr, so references to it
// stay valid when another transport is attached and the list grows. It outlives a client:
// peerEnded() resets it for the next one, and detachPeer() removes it when the transport is
// destroyed.
struct McpProtocolServer::Peer {
    // A request sent to the client that awaits its answer. An answer, the timeout or the end of
    // the connection takes it out of the hash first, so the callback runs at most once. If context
    // has been destroyed by then, the callback is skipped.
    struct Outgoing {
        QPointer<QObject> context;
        McpToolCall::ResponseCallback callback;
        QTimer *timer = nullptr;
    };

    // Serves as the peer's identity. Lookups compare the address and do not follow it, which also
    // works while the transport is being destroyed.
    QObject *transport = nullptr;
    std::function<void(const QJsonObject &)> send;
    // Set where the transport takes a response as compact JSON text, so that
    // a tool's text goes to the wire without a QJsonObject copy of it.
    ResponseTextSender sendResponseText;
    // Set by initialize and empty before that. Stateless requests name their version in their own
    // envelope instead.
    QString protocolVersion;
    QJsonObject clientCapabilities;
    QJsonObject clientInfo;
    // What initialize offered this client; list changes of anything else are not its business.
    QJsonObject offered;
    // Becomes true with notifications/initialized, not with the initialize request. Log messages
    // and list changes to clients of the older revisions wait for it.
    bool initialized = false;
    // An index into logLevels; 0 is "debug", so a client that sets no level gets all of them.
    int logLevel = 0;
    QSet<QString> subscriptions;
    // Running asynchronous calls by idKey(). The pointers are guarded, since a call may be
    // destroyed while its entry is still here; test them before use.
    QHash<QByteArray, QPointer<McpToolCall>> calls;
    QHash<QByteArray, Outgoing> outgoing;
    // Not reset when a client goes, so a late answer meant for an earlier connection cannot match
    // a request sent to the next client.
    qint64 nextRequestId = 1;
    // Decided by the first message on single-peer transports; a stateless
    // HTTP exchange is of the stateless revision from the start.
    McpProtocolServer::Era era = McpProtocolServer::Era::Opening;
    bool exchange = false;
    QHash<QByteArray, McpProtocolServer::Listen> listens;
};

// One of the two handlers is set: handler by addTool(), whose result is the answer, or
// asyncHandler by addAsyncTool(), which gets a McpToolCall and answers through it later.
// callTool() tells them apart by whether handler is set.
struct McpProtocolServer::Tool {
    QString name;
    QJsonObject definition;
    ToolHandler handler;
    AsyncToolHandler asyncHandler;
};

// Fixed resources and templates share this type and one list, so adding either under a URI text
// already in use replaces the earlier entry, whichever kind that was.
struct McpProtocolServer::Resource {
    QString uri; // or the uriTemplate
    QJsonObject definition;
    ResourceHandler handler;
    bool isTemplate = false;
    QRegularExpression pattern;
    QStringList parameterNames;
};

// The definition is sent as it is in prompts/list and is also the source for checking arguments in
// getPrompt().
struct McpProtocolServer::Prompt {
    QString name;
    QJsonObject definition;
    PromptHandler handler;
};

McpProtocolServer::McpProtocolServer(const QString &name, const QString &version, QObject *parent)
    : QObject(parent), name(name), version(version)
{
    // Signs the request states handed to clients; new with each server, so a
    // state outlives neither the process nor a restart.
    stateKey.resize(32);
    // Fills the 32 bytes from the system's generator. setRequestStateSecret() can replace the key.
    QRandomGenerator::system()->generate(stateKey.begin(), stateKey.end());
}

McpProtocolServer::~McpProtocolServer()
{
    // Calls still running answer nothing more: their clients' state goes.
    for (const auto &peer : peers) {
        // A call may outlive the server. With done set and its server pointer cleared, it has
        // nothing left to answer through.
        for (const QPointer<McpToolCall> &call : std::as_const(peer->calls)) {
            if (call) {
                call->done = true;
                call->server = nullptr;
            }
        }
    }
}

void McpProtocolServer::setInstructions(const QString &text)
{
    instructions = text;
}

void McpProtocolServer::setServerInfoExtras(const QJsonObject &extras)
{
    infoExtras = extras;
}

QStringList McpProtocolServer::supportedProtocolVersions()
{
    return {QStringLiteral("2024-11-05"), QStringLiteral("2025-03-26"), QStringLiteral("2025-06-18"),
            QStringLiteral("2025-11-25")};
}

void McpProtocolServer::attach(McpProtocolPluginInterface *transport)
{
    // The transport is attached as a peer itself and its sessions become peers of their own as
    // they start, so both ways of running HTTP end up in handleMessage().
    if (auto *http = qobject_cast<McpServerStreamHttpPluginInterface *>(transport)) {
        // The transport sorts the eras; stateless requests come as exchanges.
        http->setServedRevisions(McpServerStreamableHttp::ServedRevisions::BothRevisions);
        connect(http, &McpServerStreamHttpPluginInterface::sessionStarted, this,
                [this](McpServerStreamableHttpSession *session) { attach(session); });
        // Single-session mode: the client's DELETE ends what it had running.
        connect(http, &McpServerStreamHttpPluginInterface::sessionTerminated, this,
                [this, transport] { peerEnded(transport); });
    }
    // The sender is stored in the peer and may be called while the transport is going away; the
    // guarded pointer then turns the send into nothing.
    QPointer<McpProtocolPluginInterface> guard(transport);
    attachPeer(transport, [guard](const QJsonObject &message) {
        if (guard)
            guard->send(message);
    });
    connect(transport, &McpProtocolPluginInterface::received, this,
            [this, transport](const QJsonObject &message) { handleMessage(transport, message); });
    connect(transport, &McpProtocolPluginInterface::finished, this, [this, transport] { peerEnded(transport); });
}

void McpProtocolServer::attach(McpBase *transport)
{
    if (auto *http = qobject_cast<McpServerStreamableHttp *>(transport)) {
        http->setServedRevisions(McpServerStreamableHttp::ServedRevisions::BothRevisions);
        connect(http, &McpServerStreamableHttp::sessionStarted, this,
                [this](McpServerStreamableHttpSession *session) { attach(session); });
    }
    // Being a stateless session makes the peer an exchange: it belongs to the stateless revision
    // from its first message and skips routeOpening(). For other transports the cast gives null
    // and the flag is false.
    const auto *session = qobject_cast<McpServerStreamableHttpSession *>(transport);
    QPointer<McpBase> guard(transport);
    attachPeer(transport, [guard](const QJsonObject &message) {
        if (guard)
            guard->send(message);
    }, session && session->isStateless());
    connect(transport, &McpBase::received, this,
            [this, transport](const QJsonObject &message) { handleMessage(transport, message); });
    connect(transport, &McpBase::finished, this, [this, transport] { peerEnded(transport); });
}

// Creates the peer behind both attach() overloads. They call it before connecting received, so
// that a message finds its peer.
void McpProtocolServer::attachPeer(QObject *transport, std::function<void(const QJsonObject &)> send, bool exchange)
{
    auto peer = std::make_unique<Peer>();
    peer->transport = transport;
    peer->send = std::move(send);
    // Empty for transports that do not take text; the peer then gets its tool results as JSON
    // objects through send.
    peer->sendResponseText = responseTextSender(transport);
    peer->exchange = exchange;
    if (exchange)
        peer->era = Era::Modern;
    peers.push_back(std::move(peer));
    // When destroyed is emitted, the derived parts of the transport are gone and guarded pointers
    // to it are already null. The pointer therefore serves as an address to look up, and answers
    // caused by the clean-up are not sent.
    connect(transport, &QObject::destroyed, this, [this, transport] { detachPeer(transport); });
}

// Ends the client first, while the peer can still be found, so that waiting callbacks and running
// calls hear of it; then drops the peer.
void McpProtocolServer::detachPeer(QObject *transport)
{
    peerEnded(transport);
    peers.erase(std::remove_if(peers.begin(), peers.end(),
                               [transport](const std::unique_ptr<Peer> &p) { return p->transport == transport; }),
                peers.end());
}

// Clears what belonged to the client but keeps the peer, because the transport may carry another
// client afterwards. It may run more than once for a transport, for instance on finished and again
// on destroyed; the second run finds the hashes empty.
void McpProtocolServer::peerEnded(QObject *transport)
{
    auto it = std::find_if(peers.begin(), peers.end(),
                           [transport](const std::unique_ptr<Peer> &p) { return p->transport == transport; });
    if (it == peers.end())
        return;
    Peer &peer = **it;
    peer.initialized = false;
    peer.protocolVersion.clear();
    peer.subscriptions.clear();
    peer.logLevel = 0;
    peer.listens.clear();
    // The next client on this transport decides its era afresh.
    if (!peer.exchange)
        peer.era = Era::Opening;
    // Both hashes are emptied before a callback or a cancel runs. Those may come back into the
    // server and add or remove entries, which must not touch what is being walked through here.
    const auto calls = std::exchange(peer.calls, {});
    const auto outgoing = std::exchange(peer.outgoing, {});
    for (const Peer::Outgoing &request : outgoing) {
        // Deleted before the callback, so the timeout cannot fire for a request that has just been
        // answered with "Connection closed".
        delete request.timer;
        if (request.context)
            request.callback(QJsonObject(), errorObject(-32000, QStringLiteral("Connection closed")));
    }
    for (const QPointer<McpToolCall> &call : calls) {
        if (call)
            call->cancel(QStringLiteral("Connection closed"));
    }
}

// Entry point for incoming messages. The era picks the path, and within it the members decide:
// method with id is a request, method alone a notification, id alone an answer to a request of
// ours.
void McpProtocolServer::handleMessage(QObject *transport, const QJsonObject &message)
{
    auto it = std::find_if(peers.begin(), peers.end(),
                           [transport](const std::unique_ptr<Peer> &p) { return p->transport == transport; });
    if (it == peers.end())
        return;
    Peer &peer = **it;
    // routeOpening() either deals with the message, or returns false with it still to be handled,
    // having set peer.era where it could decide. That is why the era is read again below.
    if ((peer.era == Era::Opening || peer.era == Era::Probe) && routeOpening(peer, message))
        return;
    const bool hasId = message.contains(QLatin1String("id"));
    if (peer.era == Era::Modern) {
        if (message.contains(QLatin1String("method")) && hasId)
            handleModernRequest(peer, message);
        else if (message.contains(QLatin1String("method")))
            handleModernNotification(peer, message);
        else if (hasId)
            handleResponse(peer, message);
        // On the stateless path a message with neither method nor id ends here without a warning.
        return;
    }
    if (message.contains(QLatin1String("method"))) {
        if (hasId)
            handleRequest(peer, message);
        else
            handleNotification(peer, message);
    } else if (hasId) {
        // Reached too when an answer arrives before the era is settled, because routeOpening()
        // passes messages without a method on.
        handleResponse(peer, message);
    } else {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Protocol server: dropped a message that is neither request, notification nor response";
    }
}

void McpProtocolServer::handleRequest(Peer &peer, const QJsonObject &message)
{
    const QJsonValue id = message.value(QLatin1String("id"));
    const QJsonValue method = message.value(QLatin1String("method"));
    const QJsonValue params = message.value(QLatin1String("params"));
    const QJsonObject malformed = malformedRequestAnswer(id, method, params);
    if (!malformed.isEmpty()) {
        peer.send(malformed);
        return;
    }
    // Set by callTool() when an asynchronous handler takes over. The answer then comes through the
    // McpToolCall, and sending one here as well would answer the request twice.
    bool deferred = false;
    // Copied out because the peer may be gone after dispatch(); the check below needs the address
    // without reading the peer.
    QObject *transport = peer.transport;
    // Filled only when the peer takes text, since the pointer is passed under that condition. A
    // value here therefore also means that peer.sendResponseText can be called.
    std::optional<McpToolResult> toolResult;
    const QJsonObject answer = dispatch(peer, method.toString(), params.toObject(), id, &deferred, QJsonObject(),
                                        peer.sendResponseText ? &toolResult : nullptr);
    if (deferred)
        return;
    // The handler may have destroyed the transport; send only to one still here.
    if (std::none_of(peers.begin(), peers.end(),
                     [transport](const std::unique_ptr<Peer> &p) { return p->transport == transport; }))
        return;
    if (toolResult) {
        sendToolResult(peer, id, *toolResult);
        return;
    }
    if (answer.contains(QLatin1String("error")))
        peer.send(errorResponse(id, answer.value(QLatin1String("error")).toObject()));
    else
        peer.send(response(id, answer.value(QLatin1String("result")).toObject()));
}

// Runs one method for either era and returns {"result": ...} or {"error": ...}. The object is
// empty, and not to be sent, when *deferred was set or *toolResult was filled. The envelope is
// empty for the older revisions, which is how callTool() tells the eras apart.
QJsonObject McpProtocolServer::dispatch(Peer &peer, const QString &method, const QJsonObject &params,
                                        const QJsonValue &id, bool *deferred, const QJsonObject &envelope,
                                        std::optional<McpToolResult> *toolResult)
{
    const auto ok = resultMember;
    const auto fail = errorMember;

    if (method == QLatin1String("initialize"))
        return initialize(peer, params);
    if (method == QLatin1String("ping"))
        return ok({});
    if (method == QLatin1String("tools/list")) {
        QJsonArray list;
        for (const auto &tool : tools)
            list.append(tool->definition);
        return ok({{QStringLiteral("tools"), list}});
    }
    if (method == QLatin1String("tools/call"))
        return callTool(peer, params, id, deferred, envelope, toolResult);
    if (method == QLatin1String("resources/list")) {
        QJsonArray list;
        for (const auto &resource : resources) {
            // Templates are left out here and listed by resources/templates/list, although both
            // live in the same list.
            if (!resource->isTemplate)
                list.append(resource->definition);
        }
        return ok({{QStringLiteral("resources"), list}});
    }
    if (method == QLatin1String("resources/templates/list")) {
        QJsonArray list;
        for (const auto &resource : resources) {
            if (resource->isTemplate)
                list.append(resource->definition);
        }
        return ok({{QStringLiteral("resourceTemplates"), list}});
    }
    if (method == QLatin1String("resources/read"))
        return readResource(params);
    if (method == QLatin1String("resources/subscribe") || method == QLatin1String("resources/unsubscribe")) {
        // The URI is not checked against the registered resources, so a client can subscribe to
        // one that is added later.
        const QJsonValue uri = params.value(QLatin1String("uri"));
        if (!uri.isString())
            return fail(-32602, QStringLiteral("uri must be a string"));
        if (method == QLatin1String("resources/unsubscribe")) {
            peer.subscriptions.remove(uri.toString());
            return ok({});
        }
        // Subscribing again to a URI already held takes no new place, so it succeeds even when the
        // limit is reached.
        if (!peer.subscriptions.contains(uri.toString()) && peer.subscriptions.size() >= maximumSubscriptionsValue)
            return fail(-32000, QStringLiteral("Too many subscriptions"));
        peer.subscriptions.insert(uri.toString());
        return ok({});
    }
    if (method == QLatin1String("prompts/list")) {
        QJsonArray list;
        for (const auto &prompt : prompts)
            list.append(prompt->definition);
        return ok({{QStringLiteral("prompts"), list}});
    }
    if (method == QLatin1String("prompts/get"))
        return getPrompt(params);
    // Without a completion handler this falls through to "Method not found", in line with
    // capabilities() leaving completions out.
    if (method == QLatin1String("completion/complete") && completion)
        return complete(params);
    if (method == QLatin1String("logging/setLevel")) {
        // A missing or non-string level reads as an empty string, which is not in the list, so it
        // is refused and the old level stays.
        const qsizetype level = logLevels.indexOf(params.value(QLatin1String("level")).toString());
        if (level < 0)
            return fail(-32602, QStringLiteral("level must be one of: %1").arg(logLevels.join(QLatin1String(", "))));
        peer.logLevel = int(level);
        return ok({});
    }
    return fail(-32601, QStringLiteral("Method not found: %1").arg(method));
}

// Built from what is registered at the moment of asking, so the answer changes as resources,
// prompts or a completion handler come and go. Tools and logging are listed even when no tool
// exists yet.
QJsonObject McpProtocolServer::capabilities() const
{
    const QJsonObject listChanged{{QStringLiteral("listChanged"), true}};
    QJsonObject caps{{QStringLiteral("tools"), listChanged},
                     {QStringLiteral("logging"), QJsonObject()}};
    // Only what there is: a client need not ask for resources or prompts of a server without any.
    if (!resources.empty())
        caps.insert(QStringLiteral("resources"), QJsonObject{{QStringLiteral("listChanged"), true},
                                                             {QStringLiteral("subscribe"), true}});
    // Also decides what listen() agrees to deliver, so a stream cannot ask for prompt changes
    // while the server has no prompts.
    if (!prompts.empty())
        caps.insert(QStringLiteral("prompts"), listChanged);
    if (completion)
        caps.insert(QStringLiteral("completions"), QJsonObject());
    return caps;
}

// Starts a client of the older revisions. It may be repeated on one connection, so what an earlier
// round left, such as subscriptions and the log level, is reset. The peer is marked initialized
// later, by the notification that follows.
QJsonObject McpProtocolServer::initialize(Peer &peer, const QJsonObject &params)
{
    // A missing or non-string version reads as an empty string and is answered like an unknown
    // one, with the last entry of the list.
    const QString requested = params.value(QLatin1String("protocolVersion")).toString();
    const QStringList versions = supportedProtocolVersions();
    // A version we do not speak is answered with our latest; the client decides whether to go on.
    peer.protocolVersion = versions.contains(requested) ? requested : versions.last();
    peer.clientCapabilities = params.value(QLatin1String("capabilities")).toObject();
    peer.clientInfo = params.value(QLatin1String("clientInfo")).toObject();
    peer.logLevel = 0;
    peer.subscriptions.clear();
    // Remembered for list changes: if the first resource is added after this, the client was not
    // offered resources and hears nothing of the change.
    peer.offered = capabilities();

    // The extras go in first, so a "name" or "version" among them is overwritten by the server's
    // own.
    QJsonObject info = infoExtras;
    info.insert(QStringLiteral("name"), name);
    info.insert(QStringLiteral("version"), version);
    QJsonObject result{{QStringLiteral("protocolVersion"), peer.protocolVersion},
                       {QStringLiteral("capabilities"), peer.offered},
                       {QStringLiteral("serverInfo"), info}};
    if (!instructions.isEmpty())
        result.insert(QStringLiteral("instructions"), instructions);
    return {{QStringLiteral("result"), result}};
}

// Checks the request, then either runs a plain handler to its end or starts an asynchronous call.
// The limits on running calls and duplicate ids concern the asynchronous kind alone, since a plain
// handler is finished before this returns.
QJsonObject McpProtocolServer::callTool(Peer &peer, const QJsonObject &params, const QJsonValue &id, bool *deferred,
                                        const QJsonObject &envelope, std::optional<McpToolResult> *toolResult)
{
    const auto fail = errorMember;
    const QJsonValue toolName = params.value(QLatin1String("name"));
    if (!toolName.isString())
        return fail(-32602, QStringLiteral("name must be a string"));
    const auto it = std::find_if(tools.begin(), tools.end(),
                                 [&toolName](const std::unique_ptr<Tool> &t) { return t->name == toolName.toString(); });
    if (it == tools.end())
        return fail(-32602, QStringLiteral("Unknown tool: %1").arg(toolName.toString()));
    const QJsonValue arguments = params.value(QLatin1String("arguments"));
    // Missing and null arguments are both accepted and read as an empty object. If the tool
    // requires an argument, the check below then reports it as missing.
    if (!arguments.isUndefined() && !arguments.isNull() && !arguments.isObject())
        return fail(-32602, QStringLiteral("arguments must be an object"));
    const QString problem = checkArguments((*it)->definition.value(QLatin1String("inputSchema")).toObject(),
                                           arguments.toObject());
    if (!problem.isEmpty())
        return fail(-32602, QStringLiteral("Invalid arguments for tool %1: %2").arg(toolName.toString(), problem));

    if ((*it)->handler) {
        // Copied: the handler may replace or remove its own tool.
        const ToolHandler handler = (*it)->handler;
        if (toolResult) {
            // Keeps the result in its own type so that the caller can write it to the wire as
            // text. The empty return value means nothing by itself; callers look at toolResult
            // first.
            toolResult->emplace(handler(arguments.toObject()));
            return {};
        }
        return resultMember(handler(arguments.toObject()).toJson());
    }

    // A running call is found again by this key when it ends or is cancelled, so a second call
    // with the same id has to be refused while the first one runs.
    const QByteArray key = idKey(id);
    if (peer.calls.contains(key))
        return fail(-32600, QStringLiteral("A call with this id is already running"));
    // Counted per peer: one client at its limit does not stop the calls of another.
    if (peer.calls.size() >= maximumCalls)
        return fail(-32000, QStringLiteral("Too many tool calls at once"));
    // Undefined when the client sent no token; it is handed to the call as it is.
    const QJsonValue token = params.value(QLatin1String("_meta")).toObject().value(QLatin1String("progressToken"));
    QString state;
    // In the stateless revision the client carries a tool's state between rounds, so it is checked
    // against the signature before a call is created. The older revisions do not read
    // requestState; rerunCall() passes their state on inside the server.
    if (!envelope.isEmpty() && params.contains(QLatin1String("requestState"))
        && !openState(toolName.toString(), params.value(QLatin1String("requestState")).toString(), &state))
        return fail(-32602, QStringLiteral("Invalid params: requestState is not one this server handed out for tool %1").arg(toolName.toString()));
    auto *call = new McpToolCall(this, peer.transport, id, toolName.toString(), arguments.toObject(), token);
    // Copies onto the call what the stateless request said about itself, because there is no
    // earlier handshake in the peer to look it up from.
    if (!envelope.isEmpty()) {
        call->responses = params.value(QLatin1String("inputResponses")).toObject();
        call->state = state;
        call->modern = true;
        call->envelopeVersion = envelope.value(VersionKey).toString();
        call->envelopeCapabilities = envelope.value(CapabilitiesKey).toObject();
        // -1 stands for a request that named no level, which differs from 0, "debug". A level that
        // is present has passed envelopeProblem(), so the lookup finds it.
        call->envelopeLogLevel = envelope.contains(LogLevelKey)
                                     ? int(logLevels.indexOf(envelope.value(LogLevelKey).toString()))
                                     : -1;
    }
    // Registered before the handler runs, so that a handler which finishes at once can have its
    // entry removed, and a cancel arriving meanwhile finds the call.
    peer.calls.insert(key, call);
    *deferred = true;
    // Copied for the same reason as the plain handler: it may remove or replace its own tool while
    // it runs.
    const AsyncToolHandler handler = (*it)->asyncHandler;
    handler(call);
    return {};
}

// Asks the fixed resources first and the templates in a second pass. A handler that returns no
// contents counts as not having the resource.
QJsonObject McpProtocolServer::readResource(const QJsonObject &params)
{
    const QJsonValue uri = params.value(QLatin1String("uri"));
    if (!uri.isString())
        return {{QStringLiteral("error"), errorObject(-32602, QStringLiteral("uri must be a string"))}};
    // Static resources first: a fixed uri wins over a template that also matches it.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto &resource : resources) {
            if (resource->isTemplate != (pass == 1))
                continue;
            // Stays empty for a fixed resource; for a template it maps parameter names to the
            // matched parts of the URI.
            QHash<QString, QString> values;
            if (resource->isTemplate) {
                const QRegularExpressionMatch m = resource->pattern.match(uri.toString());
                if (!m.hasMatch())
                    continue;
                for (int i = 0; i < resource->parameterNames.size(); ++i)
                    values.insert(resource->parameterNames.at(i), m.captured(i + 1));
            } else if (resource->uri != uri.toString()) {
                continue;
            }
            const ResourceHandler handler = resource->handler;
            const QJsonArray contents = handler(uri.toString(), values);
            // Leaves this pass without looking at further entries, because the handler may have
            // changed the list and with it the iterators. After an empty answer from a fixed
            // resource the templates still get their turn.
            if (contents.isEmpty())
                break;
            return {{QStringLiteral("result"), QJsonObject{{QStringLiteral("contents"), contents}}}};
        }
    }
    // The URI goes back in data, so the client can tell which resource was not found.
    QJsonObject error = errorObject(-32002, QStringLiteral("Resource not found"));
    error.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("uri"), uri}});
    return {{QStringLiteral("error"), error}};
}

// Finds the prompt, checks the arguments against its declaration and returns the handler's
// messages, with the description from the definition if it has one.
QJsonObject McpProtocolServer::getPrompt(const QJsonObject &params)
{
    const auto fail = [](int code, const QString &message) {
        return QJsonObject{{QStringLiteral("error"), errorObject(code, message)}};
    };
    const QJsonValue promptName = params.value(QLatin1String("name"));
    const auto it = std::find_if(prompts.begin(), prompts.end(), [&promptName](const std::unique_ptr<Prompt> &p) {
        return p->name == promptName.toString();
    });
    // A name that is not a string is treated like an unknown prompt; toString() then puts an empty
    // name in the message.
    if (!promptName.isString() || it == prompts.end())
        return fail(-32602, QStringLiteral("Unknown prompt: %1").arg(promptName.toString()));
    const QJsonValue arguments = params.value(QLatin1String("arguments"));
    if (!arguments.isUndefined() && !arguments.isNull() && !arguments.isObject())
        return fail(-32602, QStringLiteral("arguments must be an object"));
    const QJsonObject args = arguments.toObject();
    // Goes through the declared arguments, not the given ones, so an argument the prompt does not
    // declare reaches the handler unchecked. Given values must be strings, including those of
    // optional arguments.
    for (const QJsonValue &declared : (*it)->definition.value(QLatin1String("arguments")).toArray()) {
        const QString argName = declared.toObject().value(QLatin1String("name")).toString();
        if (declared.toObject().value(QLatin1String("required")).toBool() && !args.contains(argName))
            return fail(-32602, QStringLiteral("Missing required argument '%1'").arg(argName));
        if (args.contains(argName) && !args.value(argName).isString())
            return fail(-32602, QStringLiteral("Argument '%1' must be a string").arg(argName));
    }
    QJsonObject result{{QStringLiteral("messages"), (*it)->handler(args)}};
    const QJsonValue description = (*it)->definition.value(QLatin1String("description"));
    if (description.isString())
        result.insert(QStringLiteral("description"), description);
    return {{QStringLiteral("result"), result}};
}

QJsonObject McpProtocolServer::complete(const QJsonObject &params)
{
    const QJsonObject ref = params.value(QLatin1String("ref")).toObject();
    const QJsonObject argument = params.value(QLatin1String("argument")).toObject();
    // A missing value is allowed and reaches the handler as an empty string, as when the user has
    // typed nothing yet.
    if (ref.isEmpty() || !argument.value(QLatin1String("name")).isString())
        return {{QStringLiteral("error"), errorObject(-32602, QStringLiteral("ref and argument.name are required"))}};
    const QStringList values = completion(ref, argument.value(QLatin1String("name")).toString(),
                                          argument.value(QLatin1String("value")).toString());
    // At most 100 values go out, as clients expect.
    const qsizetype shown = std::min<qsizetype>(values.size(), 100);
    // With 250 matches the client gets the first 100, total 250 and hasMore true; with exactly 100
    // it gets them all and hasMore false.
    const QJsonObject result{{QStringLiteral("values"), QJsonArray::fromStringList(values.mid(0, shown))},
                             {QStringLiteral("total"), values.size()},
                             {QStringLiteral("hasMore"), shown < values.size()}};
    return {{QStringLiteral("result"), QJsonObject{{QStringLiteral("completion"), result}}}};
}

void McpProtocolServer::handleNotification(Peer &peer, const QJsonObject &message)
{
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    if (method == QLatin1String("notifications/initialized")) {
        // From here on log() and listChanged() include this client.
        peer.initialized = true;
        Q_EMIT clientInitialized(peer.transport, peer.clientInfo);
    } else if (method == QLatin1String("notifications/cancelled")) {
        // take() removes the entry before the call hears of it, so the id is free again at once.
        // An id that is not running gives a null pointer and the notification has no effect.
        const QPointer<McpToolCall> call = peer.calls.take(idKey(params.value(QLatin1String("requestId"))));
        if (call)
            call->cancel(params.value(QLatin1String("reason")).toString());
    } else {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Protocol server: notification ignored:" << method;
    }
}

void McpProtocolServer::handleResponse(Peer &peer, const QJsonObject &message)
{
    // take() returns an empty entry for an unknown id, recognised by its missing callback. An
    // answer that comes after the timeout ends up there too, since the timeout has already removed
    // the request.
    const Peer::Outgoing request = peer.outgoing.take(idKey(message.value(QLatin1String("id"))));
    if (!request.callback) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Protocol server: response to no request of ours:" << message.value(QLatin1String("id"));
        return;
    }
    // The timer goes first, whether or not the callback can still run; otherwise it would stay
    // until the server is destroyed.
    delete request.timer;
    if (!request.context)
        return;
    // The callback gets two objects, result and error, and the one that does not apply is empty.
    if (message.contains(QLatin1String("error")))
        request.callback(QJsonObject(), message.value(QLatin1String("error")).toObject());
    else
        request.callback(message.value(QLatin1String("result")).toObject(), QJsonObject());
}

// Sends to the transport if it is still attached; a message for one that has gone is dropped.
void McpProtocolServer::send(QObject *transport, const QJsonObject &message)
{
    for (const auto &peer : peers) {
        if (peer->transport == transport) {
            peer->send(message);
            return;
        }
    }
}

// The answer to a tools/call, written as text straight from the result into
// the transport's buffer: byte for byte what the transport would write of
// response(id, result.toJson()) with the members of \a extras added to the
// result (what the stateless revision stamps on it).
void McpProtocolServer::sendToolResult(Peer &peer, const QJsonValue &id, const McpToolResult &result,
                                       const QJsonObject &extras)
{
    // The caller must have checked that sendResponseText is set. The writer holds its arguments by
    // reference, so it has to run before this function returns and must not be stored.
    peer.sendResponseText(id, [&id, &result, &extras](QByteArray &json) {
        // The members are in alphabetical order because QJsonObject keeps its keys sorted; another
        // order would break the match with the object form.
        json += "{\"id\":";
        TextLorvaneMcpProtocolCore::McpJsonWriter::appendValue(json, id);
        json += ",\"jsonrpc\":\"2.0\",\"result\":";
        result.appendJson(json, extras);
        json += '}';
    });
}

// Our own transports take a response as text. Only these classes
// themselves: a subclass may have its own send(), which must see every message.
McpProtocolServer::ResponseTextSender McpProtocolServer::responseTextSender(QObject *transport)
{
    // The plugin classes are wrappers around the transport that does the writing, so the search
    // goes one step inward for them.
    QObject *inner = transport;
    if (typeid(*transport) == typeid(McpServerStdioPluginInterface))
        inner = static_cast<McpServerStdioPluginInterface *>(transport)->transport;
    else if (typeid(*transport) == typeid(McpServerStreamHttpPluginInterface))
        inner = static_cast<McpServerStreamHttpPluginInterface *>(transport)->transport;

    // typeid compares the exact dynamic type, whereas qobject_cast would also accept subclasses. A
    // class that does not match gets the empty function at the end and is served through send.
    if (typeid(*inner) == typeid(McpServerStdio)) {
        QPointer<McpServerStdio> guard(static_cast<McpServerStdio *>(inner));
        // The request id is not needed here, as there is a single output. The HTTP transports
        // below get it along with the text.
        return [guard](const QJsonValue &, const ResponseWriter &write) {
            if (guard)
                guard->sendResponseText(write);
        };
    }
    if (typeid(*inner) == typeid(McpServerStreamableHttp)) {
        QPointer<McpServerStreamableHttp> guard(static_cast<McpServerStreamableHttp *>(inner));
        return [guard](const QJsonValue &id, const ResponseWriter &write) {
            if (guard)
                guard->sendResponseText(id, write);
        };
    }
    if (typeid(*inner) == typeid(McpServerStreamableHttpSession)) {
        QPointer<McpServerStreamableHttpSession> guard(static_cast<McpServerStreamableHttpSession *>(inner));
        return [guard](const QJsonValue &id, const ResponseWriter &write) {
            if (guard)
                guard->sendResponseText(id, write);
        };
    }
    return {};
}

// Sends a request to the client and keeps the callback until an answer, a timeout or the end of
// the connection. The callback is tied to context: once that object is destroyed it is no longer
// called.
void McpProtocolServer::sendRequest(QObject *transport, QObject *context, const QString &method,
                                    const QJsonObject &params, McpToolCall::ResponseCallback callback)
{
    auto it = std::find_if(peers.begin(), peers.end(),
                           [transport](const std::unique_ptr<Peer> &p) { return p->transport == transport; });
    if (it == peers.end())
        return;
    Peer &peer = **it;
    if (peer.outgoing.size() >= maximumOutgoing) {
        // Reported from the event loop and not from inside this call, so the caller sees the
        // refusal as it would see an answer: after sendRequest() has returned.
        QTimer::singleShot(0, context, [callback] {
            callback(QJsonObject(), errorObject(-32000, QStringLiteral("Too many requests to the client at once")));
        });
        return;
    }
    // The ids are strings: "s1", "s2" and so on. handleResponse() has to compute the same key from
    // the answer, which works because the client echoes the id unchanged.
    const QJsonValue id = QStringLiteral("s%1").arg(peer.nextRequestId++);
    const QByteArray key = idKey(id);
    Peer::Outgoing request;
    request.context = context;
    request.callback = std::move(callback);
    request.timer = new QTimer(this);
    request.timer->setSingleShot(true);
    // Captures the transport and the key instead of the peer or the entry, both of which may be
    // gone when the timer fires; they are looked up afresh.
    connect(request.timer, &QTimer::timeout, this, [this, transport, key] {
        for (const auto &p : peers) {
            if (p->transport != transport)
                continue;
            // Taken out before the callback runs, so an answer that arrives later finds no
            // request.
            const Peer::Outgoing timedOut = p->outgoing.take(key);
            // deleteLater() and not delete, because this code runs inside the timer's own signal.
            if (timedOut.timer)
                timedOut.timer->deleteLater();
            if (timedOut.context)
                timedOut.callback(QJsonObject(), errorObject(-32001, QStringLiteral("Request timed out")));
        }
    });
    // With a timeout of 0 the timer exists but is not started, and the request waits until an
    // answer comes or the connection ends.
    if (requestTimeoutValue > 0)
        request.timer->start(requestTimeoutValue);
    // Stored before sending, so that an answer arriving during send() already finds its request.
    peer.outgoing.insert(key, request);
    QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                        {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), params);
    peer.send(message);
}

// Frees the call's id and its place under the limit. It is harmless for an id that was already
// taken out by a cancel.
void McpProtocolServer::callEnded(QObject *transport, const QJsonValue &id)
{
    for (const auto &peer : peers) {
        if (peer->transport == transport)
            peer->calls.remove(idKey(id));
    }
}

// An unknown level has index -1, which is below the lowest stored level, so it is not allowed;
// neither is a transport that is no longer attached.
bool McpProtocolServer::logAllowed(QObject *transport, const QString &level) const
{
    const qsizetype index = logLevels.indexOf(level);
    for (const auto &peer : peers) {
        if (peer->transport == transport)
            return index >= peer->logLevel;
    }
    return false;
}

// One lookup for two values: the capabilities the client sent with initialize, or the version
// agreed there. Undisturbed by missing peers, it then returns a null value.
QJsonValue McpProtocolServer::peerValue(QObject *transport, bool capabilities) const
{
    for (const auto &peer : peers) {
        if (peer->transport == transport)
            return capabilities ? QJsonValue(peer->clientCapabilities) : QJsonValue(peer->protocolVersion);
    }
    return QJsonValue();
}

void McpProtocolServer::log(const QString &level, const QJsonValue &data, const QString &logger)
{
    QJsonObject params{{QStringLiteral("level"), level}, {QStringLiteral("data"), data}};
    if (!logger.isEmpty())
        params.insert(QStringLiteral("logger"), logger);
    // An unknown level gives -1 and reaches no client, because stored levels start at 0.
    const qsizetype index = logLevels.indexOf(level);
    for (const auto &peer : peers) {
        // Goes to clients of the older revisions that have finished their handshake; stateless
        // peers do not set initialized.
        if (peer->initialized && index >= peer->logLevel)
            peer->send(notification(QStringLiteral("notifications/message"), params));
    }
}

// Gathers changes and announces them once control is back in the event loop, so that registering
// ten tools in a row causes one notification and not ten.
void McpProtocolServer::listChanged(int kind)
{
    // Filling the server before anyone connected announces nothing.
    if (std::none_of(peers.begin(), peers.end(),
                     [](const std::unique_ptr<Peer> &p) { return p->initialized || !p->listens.isEmpty(); }))
        return;
    const bool queued = pendingListChanges != 0;
    // The new kind is added even when an announcement is already queued, so that the queued one
    // covers it as well.
    pendingListChanges |= kind;
    if (queued)
        return;
    QTimer::singleShot(0, this, [this] {
        // Cleared before anything is sent, so that a change made during the sending queues an
        // announcement of its own.
        const int kinds = std::exchange(pendingListChanges, 0);
        // The empty URI keeps this to list changes; the loop below then serves the clients of the
        // older revisions.
        sendToListeners(kinds, QString());
        for (const auto &peer : peers) {
            if (!peer->initialized)
                continue;
            if (kinds & ToolsChanged)
                peer->send(notification(QStringLiteral("notifications/tools/list_changed")));
            if ((kinds & ResourcesChanged) && peer->offered.contains(QLatin1String("resources")))
                peer->send(notification(QStringLiteral("notifications/resources/list_changed")));
            if ((kinds & PromptsChanged) && peer->offered.contains(QLatin1String("prompts")))
                peer->send(notification(QStringLiteral("notifications/prompts/list_changed")));
        }
    });
}

// Adds a tool or replaces the one with the same name. A replaced tool moves to the end of
// tools/list, since the old entry is removed and the new one appended.
void McpProtocolServer::addTool(const QJsonObject &definition, ToolHandler handler)
{
    auto tool = std::make_unique<Tool>();
    tool->name = definition.value(QLatin1String("name")).toString();
    tool->definition = definition;
    tool->handler = std::move(handler);
    // May announce a change as well; the queued notification takes in both steps, so clients do
    // not see the moment without the tool announced separately.
    removeTool(tool->name);
    tools.push_back(std::move(tool));
    listChanged(ToolsChanged);
}

void McpProtocolServer::addTool(const QString &toolName, const QString &description, const QJsonObject &inputSchema,
                                ToolHandler handler)
{
    addTool(QJsonObject{{QStringLiteral("name"), toolName},
                        {QStringLiteral("description"), description},
                        {QStringLiteral("inputSchema"), inputSchema}},
            std::move(handler));
}

// Like addTool(), but with the handler that answers through a McpToolCall. Replacing a tool does
// not stop its calls that are already running.
void McpProtocolServer::addAsyncTool(const QJsonObject &definition, AsyncToolHandler handler)
{
    auto tool = std::make_unique<Tool>();
    tool->name = definition.value(QLatin1String("name")).toString();
    tool->definition = definition;
    tool->asyncHandler = std::move(handler);
    removeTool(tool->name);
    tools.push_back(std::move(tool));
    listChanged(ToolsChanged);
}

bool McpProtocolServer::removeTool(const QString &toolName)
{
    // remove_if() moves the kept entries forward and returns the new end. If that equals the old
    // end, nothing matched and no change is announced.
    const auto it = std::remove_if(tools.begin(), tools.end(),
                                   [&toolName](const std::unique_ptr<Tool> &t) { return t->name == toolName; });
    if (it == tools.end())
        return false;
    tools.erase(it, tools.end());
    listChanged(ToolsChanged);
    return true;
}

// Resources are keyed by the "uri" of the definition, and an entry with the same text is replaced.
// The handler's array becomes the contents member of the answer; an empty array means "not found".
void McpProtocolServer::addResource(const QJsonObject &definition, ResourceHandler handler)
{
    auto resource = std::make_unique<Resource>();
    resource->uri = definition.value(QLatin1String("uri")).toString();
    resource->definition = definition;
    resource->handler = std::move(handler);
    removeResource(resource->uri);
    resources.push_back(std::move(resource));
    listChanged(ResourcesChanged);
}

void McpProtocolServer::addResourceTemplate(const QJsonObject &definition, ResourceHandler handler)
{
    auto resource = std::make_unique<Resource>();
    resource->uri = definition.value(QLatin1String("uriTemplate")).toString();
    resource->definition = definition;
    resource->handler = std::move(handler);
    resource->isTemplate = true;
    // Compiled once here, and the parameter names are collected in the same step, so that reads
    // only have to match.
    resource->pattern = templatePattern(resource->uri, &resource->parameterNames);
    removeResource(resource->uri);
    resources.push_back(std::move(resource));
    listChanged(ResourcesChanged);
}

// Takes the URI of a fixed resource or the template text as it was registered; a URI that merely
// matches a template removes nothing.
bool McpProtocolServer::removeResource(const QString &uri)
{
    const auto it = std::remove_if(resources.begin(), resources.end(),
                                   [&uri](const std::unique_ptr<Resource> &r) { return r->uri == uri; });
    if (it == resources.end())
        return false;
    resources.erase(it, resources.end());
    listChanged(ResourcesChanged);
    return true;
}

// Reaches both eras: streams opened with subscriptions/listen and clients that used
// resources/subscribe. It is sent at once and not gathered like list changes, so two calls give
// two notifications.
void McpProtocolServer::notifyResourceUpdated(const QString &uri)
{
    // Kind 0 sets no list bit, so just the streams that named this URI are served.
    sendToListeners(0, uri);
    for (const auto &peer : peers) {
        if (peer->subscriptions.contains(uri))
            peer->send(notification(QStringLiteral("notifications/resources/updated"),
                                    QJsonObject{{QStringLiteral("uri"), uri}}));
    }
}

void McpProtocolServer::addPrompt(const QJsonObject &definition, PromptHandler handler)
{
    auto prompt = std::make_unique<Prompt>();
    prompt->name = definition.value(QLatin1String("name")).toString();
    prompt->definition = definition;
    prompt->handler = std::move(handler);
    removePrompt(prompt->name);
    prompts.push_back(std::move(prompt));
    listChanged(PromptsChanged);
}

bool McpProtocolServer::removePrompt(const QString &promptName)
{
    const auto it = std::remove_if(prompts.begin(), prompts.end(),
                                   [&promptName](const std::unique_ptr<Prompt> &p) { return p->name == promptName; });
    if (it == prompts.end())
        return false;
    prompts.erase(it, prompts.end());
    listChanged(PromptsChanged);
    return true;
}

// Setting a handler turns on completion/complete and its capability; an empty function turns both
// off again. Clients already connected are not told of the change.
void McpProtocolServer::setCompletionHandler(CompletionHandler handler)
{
    completion = std::move(handler);
}

// A count below 1 is refused and the previous limit stays. Lowering the limit does not stop
// running calls; new ones are refused until enough have ended.
void McpProtocolServer::setMaximumConcurrentCalls(int count)
{
    if (count < 1) {
        refuseSetting("maximumConcurrentCalls", count);
        return;
    }
    maximumCalls = count;
}

int McpProtocolServer::maximumConcurrentCalls() const
{
    return maximumCalls;
}

// One number, used in three places: the resource subscriptions of one older client, the listen
// streams open across the whole server, and the URIs a single stream may name.
void McpProtocolServer::setMaximumSubscriptions(int count)
{
    if (count < 1) {
        refuseSetting("maximumSubscriptions", count);
        return;
    }
    maximumSubscriptionsValue = count;
}

int McpProtocolServer::maximumSubscriptions() const
{
    return maximumSubscriptionsValue;
}

// Applies to requests sent afterwards; timers that are already running keep the time they were
// started with.
void McpProtocolServer::setRequestTimeout(int milliseconds)
{
    // 0 is a choice: requests to the client wait for their answer as long as the client lives.
    if (milliseconds < 0) {
        refuseSetting("requestTimeout", milliseconds);
        return;
    }
    requestTimeoutValue = milliseconds;
}

int McpProtocolServer::requestTimeout() const
{
    return requestTimeoutValue;
}

// Looked at when a connection's era is being decided, so a change does not move connections that
// have already settled.
void McpProtocolServer::setServedRevisions(ServedRevisions revisions)
{
    served = revisions;
}

McpProtocolServer::ServedRevisions McpProtocolServer::servedRevisions() const
{
    return served;
}

// The list is taken as a whole or not at all: one older entry, such as "2025-11-25", refuses it
// and leaves the previous list in place. The same list is sent to clients as the supported
// versions.
void McpProtocolServer::setStatelessProtocolVersions(const QStringList &versions)
{
    // The older revisions are negotiated at initialize; a stateless list naming one would mix the eras.
    if (versions.isEmpty()
        || std::any_of(versions.begin(), versions.end(), [](const QString &v) { return v < FirstStatelessVersion; })) {
        refuseSetting("statelessProtocolVersions", versions.size());
        return;
    }
    statelessVersions = versions;
}

QStringList McpProtocolServer::statelessProtocolVersions() const
{
    return statelessVersions;
}

// A fixed secret lets a state be opened after a restart or by another server given the same one.
// Replacing the key makes states handed out under the old one fail in openState(), so set it
// before serving. Fewer than 16 bytes are refused.
void McpProtocolServer::setRequestStateSecret(const QByteArray &secret)
{
    if (secret.size() < 16) {
        refuseSetting("requestStateSecret", secret.size());
        return;
    }
    stateKey = secret;
}

// The first messages of a single-peer connection: decides its era, or
// answers what cannot be served in either. True when the message is dealt with.
bool McpProtocolServer::routeOpening(Peer &peer, const QJsonObject &message)
{
    // With the older revisions alone on offer, an envelope is not even looked at and the
    // connection is settled at once.
    if (served == ServedRevisions::InitializeRevisions) {
        peer.era = Era::Legacy;
        return false;
    }
    if (!message.contains(QLatin1String("method")))
        return false; // an answer before anything was asked: the older path drops it
    const QString method = message.value(QLatin1String("method")).toString();
    const bool isRequest = message.contains(QLatin1String("id"));
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    const QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    const bool claim = meta.contains(VersionKey);
    // Checked only when a version key is present: an older client has no envelope, and that is not
    // an error on its part.
    const QJsonObject problem = claim ? envelopeProblem(params) : QJsonObject();
    const QString claimed = meta.value(VersionKey).toString();
    // Dates written as year-month-day sort as text in order of time, so "2025-11-25" falls below
    // the first stateless version.
    const bool modernClaim = claim && problem.isEmpty() && claimed >= FirstStatelessVersion;

    // No claim means an older client. An initialize counts as older too unless its envelope is
    // valid and names a stateless version, so a broken envelope does not keep a client from the
    // handshake.
    if (!claim || (method == QLatin1String("initialize") && !modernClaim)) {
        if (served == ServedRevisions::StatelessRevision) {
            // The refusal lists the supported versions, so that the client can try again with one
            // of them. The era stays open, and a notification is dropped because it cannot be
            // answered.
            if (isRequest) {
                const QJsonValue requested = params.value(QLatin1String("protocolVersion"));
                QJsonObject error = requested.isString()
                                        ? unsupportedVersion(requested.toString())
                                        : QJsonObject{{QStringLiteral("code"), -32022},
                                                      {QStringLiteral("message"),
                                                       QStringLiteral("Unsupported protocol version: the request did not name a protocol version")},
                                                      {QStringLiteral("data"),
                                                       QJsonObject{{QStringLiteral("supported"), QJsonArray::fromStringList(statelessVersions)}}}};
                peer.send(errorResponse(message.value(QLatin1String("id")), error));
            }
            return true;
        }
        peer.era = Era::Legacy; // a probe answered before is forgotten
        return false;
    }
    // The era is left undecided after a faulty envelope, so the client may correct it or fall back
    // to initialize on the same connection.
    if (!problem.isEmpty()) {
        if (isRequest) {
            QJsonObject error = errorObject(-32602, QStringLiteral("Invalid _meta envelope for protocol revision %1: %2: %3")
                                                        .arg(FirstStatelessVersion, problem.value(QLatin1String("key")).toString(),
                                                             problem.value(QLatin1String("problem")).toString()));
            error.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("envelope"), problem}});
            peer.send(errorResponse(message.value(QLatin1String("id")), error));
        } else {
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Protocol server: dropped a notification with a malformed envelope:" << method;
        }
        return true;
    }
    // The claim is well formed but names a version not on the list. The answer names the ones that
    // are, and the era stays open here as well.
    if (!statelessVersions.contains(claimed)) {
        if (isRequest)
            peer.send(errorResponse(message.value(QLatin1String("id")), unsupportedVersion(claimed)));
        else
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Protocol server: dropped a notification claiming version" << claimed;
        return true;
    }
    // A client finding out what we speak may still go on with initialize.
    if (isRequest && method == QLatin1String("server/discover")) {
        peer.era = Era::Probe;
        handleModernRequest(peer, message);
        return true;
    }
    // After a discover the client has not chosen yet, so a notification is handled the stateless
    // way without settling the era.
    if (!isRequest && peer.era == Era::Probe) {
        handleModernNotification(peer, message);
        return true;
    }
    // From now on the connection stays stateless until the client goes. Returning false sends the
    // message on to handleMessage(), which now takes the stateless path.
    peer.era = Era::Modern;
    return false;
}

// The first problem of a request's envelope, as {key, problem}; empty when it is valid.
QJsonObject McpProtocolServer::envelopeProblem(const QJsonObject &params) const
{
    const QJsonValue metaValue = params.value(QLatin1String("_meta"));
    if (!metaValue.isObject())
        return envelopeIssue(QStringLiteral("_meta"),
                             QStringLiteral("the per-request envelope is required on protocol revision %1").arg(FirstStatelessVersion));
    const QJsonObject meta = metaValue.toObject();
    // Both are required in each request, as there is no handshake to take them from. A client
    // without capabilities sends an empty object.
    for (const QString &key : {VersionKey, CapabilitiesKey}) {
        if (!meta.contains(key))
            return envelopeIssue(key, QStringLiteral("missing"));
    }
    // A missing member reads as undefined and is reported that way: "Invalid input: expected
    // string, received undefined".
    const auto expected = [](const QString &what, const QJsonValue &value) {
        return QStringLiteral("Invalid input: expected %1, received %2").arg(what, jsonTypeName(value));
    };
    if (!meta.value(VersionKey).isString())
        return envelopeIssue(VersionKey, expected(QStringLiteral("string"), meta.value(VersionKey)));
    if (!meta.value(CapabilitiesKey).isObject())
        return envelopeIssue(CapabilitiesKey, expected(QStringLiteral("object"), meta.value(CapabilitiesKey)));
    // Optional, but if present it needs both a name and a version. With a version of 5 the
    // reported key ends in "clientInfo.version" and the problem reads "expected string, received
    // number".
    if (meta.contains(ClientInfoKey)) {
        const QJsonValue info = meta.value(ClientInfoKey);
        if (!info.isObject())
            return envelopeIssue(ClientInfoKey, expected(QStringLiteral("object"), info));
        for (const char *member : {"name", "version"}) {
            if (!info.toObject().value(QLatin1String(member)).isString())
                return envelopeIssue(ClientInfoKey + QLatin1Char('.') + QLatin1String(member),
                                     expected(QStringLiteral("string"), info.toObject().value(QLatin1String(member))));
        }
    }
    // A level that is not a string reads as empty and is refused by the same test.
    if (meta.contains(LogLevelKey) && !logLevels.contains(meta.value(LogLevelKey).toString()))
        return envelopeIssue(LogLevelKey, QStringLiteral("Invalid option: expected one of %1")
                                              .arg(logLevels.join(QLatin1Char('|'))));
    return QJsonObject();
}

// Has the same shape as errorObject() plus data, where the client finds what it asked for next to
// what it could have asked for.
QJsonObject McpProtocolServer::unsupportedVersion(const QString &requested) const
{
    return {{QStringLiteral("code"), -32022},
            {QStringLiteral("message"), QStringLiteral("Unsupported protocol version: %1").arg(requested)},
            {QStringLiteral("data"), QJsonObject{{QStringLiteral("supported"), QJsonArray::fromStringList(statelessVersions)},
                                                 {QStringLiteral("requested"), requested}}}};
}

// Checks the request's shape, its envelope and its version, then runs the method. The envelope is
// checked for each request, since exchanges skip routeOpening() and later requests on a connection
// may differ from the first.
void McpProtocolServer::handleModernRequest(Peer &peer, const QJsonObject &message)
{
    const QJsonObject malformed = malformedRequestAnswer(message);
    if (!malformed.isEmpty()) {
        peer.send(malformed);
        return;
    }
    const QJsonValue id = message.value(QLatin1String("id"));
    const QJsonValue methodValue = message.value(QLatin1String("method"));
    const QJsonValue paramsValue = message.value(QLatin1String("params"));
    const QString method = methodValue.toString();
    const QJsonObject params = paramsValue.toObject();
    const QJsonObject envelope = params.value(QLatin1String("_meta")).toObject();
    const QJsonObject problem = envelopeProblem(params);
    const QString claimed = envelope.value(VersionKey).toString();

    // A connection that settled on the stateless revision does not go back.
    if (method == QLatin1String("initialize") && !peer.exchange
        && (!problem.isEmpty() || claimed < FirstStatelessVersion)) {
        const QJsonValue requested = params.value(QLatin1String("protocolVersion"));
        peer.send(errorResponse(id, unsupportedVersion(requested.isString() ? requested.toString()
                                                                             : QStringLiteral("unknown"))));
        return;
    }
    if (!problem.isEmpty()) {
        QJsonObject error = errorObject(-32602, QStringLiteral("Invalid _meta envelope for protocol revision %1: %2: %3")
                                                    .arg(FirstStatelessVersion, problem.value(QLatin1String("key")).toString(),
                                                         problem.value(QLatin1String("problem")).toString()));
        error.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("envelope"), problem}});
        peer.send(errorResponse(id, error));
        return;
    }
    if (!statelessVersions.contains(claimed)) {
        peer.send(errorResponse(id, unsupportedVersion(claimed)));
        return;
    }

    // A list of what dispatch() may be asked for in this era. Its other methods, such as ping or
    // logging/setLevel, belong to the older revisions and would otherwise be reachable from here.
    static const QStringList statelessMethods = {QStringLiteral("tools/list"), QStringLiteral("tools/call"),
                                       QStringLiteral("resources/list"), QStringLiteral("resources/templates/list"),
                                       QStringLiteral("resources/read"), QStringLiteral("prompts/list"),
                                       QStringLiteral("prompts/get")};
    QJsonObject answer;
    bool deferred = false;
    QObject *transport = peer.transport;
    std::optional<McpToolResult> toolResult;
    if (method == QLatin1String("server/discover")) {
        answer = {{QStringLiteral("result"), discover()}};
    } else if (method == QLatin1String("subscriptions/listen")) {
        answer = listen(peer, params, id, &deferred);
    } else if (statelessMethods.contains(method) || (method == QLatin1String("completion/complete") && completion)) {
        // Looked at before dispatch(), so a tool does not run when the headers announce other
        // arguments than the body carries.
        const QString problem = parameterHeaderProblem(peer, method, params);
        if (!problem.isEmpty()) {
            answer = {{QStringLiteral("error"), errorObject(-32020, QStringLiteral("Bad Request: the request headers and body disagree: %1").arg(problem))}};
        } else {
            answer = dispatch(peer, method, params, id, &deferred, envelope,
                              peer.sendResponseText ? &toolResult : nullptr);
        }
    } else {
        // Unknown, and what the stateless revision dropped (initialize, ping, ...).
        answer = {{QStringLiteral("error"), errorObject(-32601, QStringLiteral("Method not found"))}};
    }
    // True for an asynchronous tool call as well as for a listen stream, whose request stays open
    // while notifications flow.
    if (deferred)
        return;
    // As in handleRequest(): a handler may have destroyed the transport, and peer must not be
    // touched after that.
    if (std::none_of(peers.begin(), peers.end(),
                     [transport](const std::unique_ptr<Peer> &p) { return p->transport == transport; }))
        return;
    if (toolResult) {
        // Called with an empty result, modernResult() yields just the members this revision adds;
        // they are merged into the tool's result as it is written.
        sendToolResult(peer, id, *toolResult, modernResult(method, QJsonObject()));
        return;
    }
    if (answer.contains(QLatin1String("error")))
        peer.send(errorResponse(id, answer.value(QLatin1String("error")).toObject()));
    else
        peer.send(response(id, modernResult(method, answer.value(QLatin1String("result")).toObject())));
}

// Cancelling is the one notification acted on here. Its id may name a listen stream or a running
// call, and the streams are tried first.
void McpProtocolServer::handleModernNotification(Peer &peer, const QJsonObject &message)
{
    const QString method = message.value(QLatin1String("method")).toString();
    if (method != QLatin1String("notifications/cancelled")) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Protocol server: notification ignored:" << method;
        return;
    }
    const QByteArray key = idKey(message.value(QLatin1String("params")).toObject().value(QLatin1String("requestId")));
    // A listen stream ends unanswered: the client has gone from it.
    if (peer.listens.remove(key))
        return;
    const QPointer<McpToolCall> call = peer.calls.take(key);
    if (call)
        call->cancel(message.value(QLatin1String("params")).toObject().value(QLatin1String("reason")).toString());
}

// The extras go in first, so the server's own name and version win over members of the same name.
QJsonObject McpProtocolServer::serverInfo() const
{
    QJsonObject info = infoExtras;
    info.insert(QStringLiteral("name"), name);
    info.insert(QStringLiteral("version"), version);
    return info;
}

// Tells a client the versions and capabilities without a handshake. The server's name and version
// are added afterwards by modernResult(), like in other stateless results.
QJsonObject McpProtocolServer::discover() const
{
    QJsonObject result{{QStringLiteral("supportedVersions"), QJsonArray::fromStringList(statelessVersions)},
                       {QStringLiteral("capabilities"), capabilities()}};
    if (!instructions.isEmpty())
        result.insert(QStringLiteral("instructions"), instructions);
    return result;
}

// Adds what the stateless revision expects in a result. Values already set by a handler, such as
// its own resultType or ttlMs, are kept, but the server info in _meta is overwritten.
QJsonObject McpProtocolServer::modernResult(const QString &method, QJsonObject result) const
{
    if (!result.contains(QLatin1String("resultType")))
        result.insert(QStringLiteral("resultType"), QStringLiteral("complete"));
    if (cacheableMethods.contains(method)) {
        // Nothing here promises to stay the same: the client asks again each time.
        if (!result.contains(QLatin1String("ttlMs")))
            result.insert(QStringLiteral("ttlMs"), 0);
        if (!result.contains(QLatin1String("cacheScope")))
            result.insert(QStringLiteral("cacheScope"), QStringLiteral("private"));
    }
    // Read and put back, not replaced, so that other _meta members, such as the subscription id
    // from listen(), survive.
    QJsonObject meta = result.value(QLatin1String("_meta")).toObject();
    meta.insert(ServerInfoKey, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("version"), version}});
    result.insert(QStringLiteral("_meta"), meta);
    return result;
}

// Opens a stream of notifications in place of subscriptions kept per client. The acknowledgement
// tells the client which of its wishes are met. If at least one is, the request stays unanswered
// and the stream lasts until it is cancelled or the peer ends.
QJsonObject McpProtocolServer::listen(Peer &peer, const QJsonObject &params, const QJsonValue &id, bool *deferred)
{
    const QJsonValue filterValue = params.value(QLatin1String("notifications"));
    if (!filterValue.isObject())
        return {{QStringLiteral("error"),
                 errorObject(-32602, QStringLiteral("Invalid params: 'notifications' is required and must be a valid SubscriptionFilter"))}};
    // Counted over all peers, because a stateless HTTP exchange is a peer of its own and a limit
    // per peer would not add up their streams.
    int open = 0;
    for (const auto &p : peers)
        open += int(p->listens.size());
    if (open >= maximumSubscriptionsValue)
        return {{QStringLiteral("error"), errorObject(-32603, QStringLiteral("Subscription limit reached"))}};
    const QByteArray key = idKey(id);
    if (peer.listens.contains(key))
        return {{QStringLiteral("error"), errorObject(-32600, QStringLiteral("A listen stream with this id is already open"))}};

    // Only what was asked for and what this server offers.
    const QJsonObject filter = filterValue.toObject();
    const QJsonObject offered = capabilities();
    Listen listen;
    listen.id = id;
    QJsonObject honored;
    const auto honor = [&filter, &honored](const char *member, bool offeredHere, bool *flag) {
        // A member that is missing or not a boolean reads as false and counts as not asked for.
        if (filter.value(QLatin1String(member)).toBool() && offeredHere) {
            *flag = true;
            honored.insert(QLatin1String(member), true);
        }
    };
    honor("toolsListChanged", offered.contains(QLatin1String("tools")), &listen.tools);
    honor("promptsListChanged", offered.contains(QLatin1String("prompts")), &listen.prompts);
    honor("resourcesListChanged", offered.contains(QLatin1String("resources")), &listen.resources);
    const QJsonArray uris = filter.value(QLatin1String("resourceSubscriptions")).toArray();
    // URIs asked for while the server has no resources are left out of the acknowledgement instead
    // of causing an error.
    if (!uris.isEmpty() && offered.contains(QLatin1String("resources"))) {
        if (uris.size() > maximumSubscriptionsValue)
            return {{QStringLiteral("error"), errorObject(-32000, QStringLiteral("Too many subscriptions"))}};
        for (const QJsonValue &uri : uris)
            listen.uris.append(uri.toString());
        honored.insert(QStringLiteral("resourceSubscriptions"), uris);
    }

    const QJsonObject stamp{{SubscriptionIdKey, id}};
    // Sent before the stream is registered, so the acknowledgement comes ahead of the
    // notifications delivered on it.
    peer.send(notification(QStringLiteral("notifications/subscriptions/acknowledged"),
                           QJsonObject{{QStringLiteral("notifications"), honored}, {QStringLiteral("_meta"), stamp}}));
    if (honored.isEmpty()) {
        // Nothing to deliver: the stream ends at once.
        return {{QStringLiteral("result"), QJsonObject{{QStringLiteral("_meta"), stamp}}}};
    }
    peer.listens.insert(key, listen);
    *deferred = true;
    return {};
}

// Delivers to the listen streams of all peers: list changes by the bits in kinds, an update if uri
// is not empty. A peer with two matching streams gets one message for each, told apart by the
// stamp.
void McpProtocolServer::sendToListeners(int kinds, const QString &uri)
{
    for (const auto &peer : peers) {
        for (const Listen &listen : std::as_const(peer->listens)) {
            const QJsonObject stamp{{SubscriptionIdKey, listen.id}};
            const auto deliver = [&](const QString &method, QJsonObject params) {
                // Added for each stream afresh, because the id in it names the stream the
                // notification belongs to.
                params.insert(QStringLiteral("_meta"), stamp);
                peer->send(notification(method, params));
            };
            if ((kinds & ToolsChanged) && listen.tools)
                deliver(QStringLiteral("notifications/tools/list_changed"), QJsonObject());
            if ((kinds & PromptsChanged) && listen.prompts)
                deliver(QStringLiteral("notifications/prompts/list_changed"), QJsonObject());
            if ((kinds & ResourcesChanged) && listen.resources)
                deliver(QStringLiteral("notifications/resources/list_changed"), QJsonObject());
            if (!uri.isEmpty() && listen.uris.contains(uri))
                deliver(QStringLiteral("notifications/resources/updated"), QJsonObject{{QStringLiteral("uri"), uri}});
        }
    }
}

// Passes on an answer that is already a complete message. For a stateless call a result gets the
// additions of that revision first, while errors go out unchanged.
void McpProtocolServer::answerCall(QObject *transport, const QJsonObject &message, bool modern)
{
    if (!modern || !message.contains(QLatin1String("result"))) {
        send(transport, message);
        return;
    }
    QJsonObject stamped = message;
    stamped.insert(QStringLiteral("result"),
                   modernResult(QStringLiteral("tools/call"), message.value(QLatin1String("result")).toObject()));
    send(transport, stamped);
}

// A call answered later, by McpToolCall::finish().
void McpProtocolServer::answerTool(QObject *transport, const QJsonValue &id, const McpToolResult &result, bool modern)
{
    // Looked up at the moment of answering, since the call may have run for long; if the transport
    // has gone, the result is dropped.
    for (const auto &peer : peers) {
        if (peer->transport != transport)
            continue;
        // Both forms carry the same content. Here the stateless additions go in as extras, while
        // the object form below has them merged by modernResult().
        if (peer->sendResponseText)
            sendToolResult(*peer, id, result, modern ? modernResult(QStringLiteral("tools/call"), QJsonObject()) : QJsonObject());
        else if (modern)
            peer->send(response(id, modernResult(QStringLiteral("tools/call"), result.toJson())));
        else
            peer->send(response(id, result.toJson()));
        return;
    }
}

// An exchange cannot carry a request to the client, so tools there have to ask through the result
// and get the answers with the next request.
bool McpProtocolServer::canRequestClient(QObject *transport) const
{
    return std::any_of(peers.begin(), peers.end(), [transport](const std::unique_ptr<Peer> &p) {
        return p->transport == transport && !p->exchange;
    });
}

// A tool may declare parameters that travel in Mcp-Param-* headers too; on
// HTTP they must agree with the arguments.
QString McpProtocolServer::parameterHeaderProblem(const Peer &peer, const QString &method, const QJsonObject &params) const
{
    // The headers are known to the session object alone, so this applies to stateless HTTP
    // exchanges; on other transports there is nothing to compare.
    const auto *session = qobject_cast<McpServerStreamableHttpSession *>(peer.transport);
    if (!peer.exchange || !session || method != QLatin1String("tools/call"))
        return QString();
    const QString toolName = params.value(QLatin1String("name")).toString();
    const auto it = std::find_if(tools.begin(), tools.end(),
                                 [&toolName](const std::unique_ptr<Tool> &t) { return t->name == toolName; });
    if (it == tools.end())
        return QString(); // answered as an unknown tool
    QString problem;
    if (McpServerStreamableHttp::checkParameterHeaders((*it)->definition.value(QLatin1String("inputSchema")).toObject(),
                                                       params.value(QLatin1String("arguments")).toObject(),
                                                       session->requestHeaders(), &problem))
        return QString();
    // The caller takes an empty text as agreement, so a mismatch without a description must still
    // yield some text.
    return problem.isEmpty() ? QStringLiteral("an Mcp-Param header does not match its argument") : problem;
}

// "<state>.<mac>", both base64url: the client carries it, and cannot change it unnoticed.
QString McpProtocolServer::signState(const QString &tool, const QString &state) const
{
    const QByteArray data = state.toUtf8();
    // The tool's name is part of what is signed, so a state handed out by one tool is not accepted
    // for another. openState() has to put the same bytes together in the same order.
    const QByteArray mac = QMessageAuthenticationCode::hash(tool.toUtf8() + '\n' + data, stateKey, QCryptographicHash::Sha256);
    // The URL form without padding uses letters, digits, '-' and '_', so the dot between the two
    // parts cannot occur inside either.
    const auto encoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(data.toBase64(encoding) + '.' + mac.toBase64(encoding));
}

// The reverse of signState(). *state is written on success alone; after a false return it keeps
// its old value.
bool McpProtocolServer::openState(const QString &tool, const QString &signedState, QString *state) const
{
    const qsizetype dot = signedState.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const auto encoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    // Decoding stops with an error at a character outside the alphabet instead of skipping it, so
    // altered text is refused and not quietly repaired.
    const auto data = QByteArray::fromBase64Encoding(signedState.left(dot).toLatin1(), encoding | QByteArray::AbortOnBase64DecodingErrors);
    const auto mac = QByteArray::fromBase64Encoding(signedState.mid(dot + 1).toLatin1(), encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!data || !mac)
        return false;
    // Computed from the decoded bytes and the tool now being called; the two codes agree if the
    // key, the tool and the state are those of signState().
    const QByteArray expected = QMessageAuthenticationCode::hash(tool.toUtf8() + '\n' + *data, stateKey, QCryptographicHash::Sha256);
    // Compared in full whatever differs first, so the time taken tells nothing.
    if (mac.decoded.size() != expected.size())
        return false;
    // Collects differing bits of all bytes; it stays 0 when each pair is equal.
    int difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= mac.decoded.at(i) ^ expected.at(i);
    if (difference != 0)
        return false;
    *state = QString::fromUtf8(*data);
    return true;
}

// The next round of a call in the older revisions: a new call for the same
// request, with the client's answers, handed to the tool's handler again.
void McpProtocolServer::rerunCall(McpToolCall *call, const QJsonObject &responses, const QString &state)
{
    const auto peerIt = std::find_if(peers.begin(), peers.end(),
                                     [call](const std::unique_ptr<Peer> &p) { return p->transport == call->peer; });
    const auto toolIt = std::find_if(tools.begin(), tools.end(),
                                     [call](const std::unique_ptr<Tool> &t) { return t->name == call->name; });
    // Between two rounds the tool may have been removed, or replaced by one with a plain handler,
    // which has no call to continue with.
    if (peerIt == peers.end() || toolIt == tools.end() || !(*toolIt)->asyncHandler) {
        call->fail(-32602, QStringLiteral("Unknown tool: %1").arg(call->name));
        return;
    }
    auto *next = new McpToolCall(this, call->peer, call->id, call->name, call->args, call->token);
    next->responses = responses;
    next->state = state;
    // Counts the rounds across the chain of calls; the progress values below are carried over in
    // the same way, so the new call goes on where the old one stopped.
    next->rounds = call->rounds + 1;
    next->lastProgress = call->lastProgress;
    next->progressSent = call->progressSent;
    // The old call ends without an answer: the new one gives it.
    call->done = true;
    // Deleted later because this may be running inside one of the old call's own functions. The
    // entry under the same id is then overwritten with the new call, so a cancel from the client
    // reaches that one.
    call->deleteLater();
    (*peerIt)->calls.insert(idKey(call->id), next);
    // Copied, as in callTool(), because the handler may change the list of tools while it runs.
    const AsyncToolHandler handler = (*toolIt)->asyncHandler;
    handler(next);
}
