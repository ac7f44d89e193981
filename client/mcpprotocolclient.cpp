/*
 * Turns calls into JSON-RPC requests over an attached transport and hands each answer to the reply
 * object waiting for its id. connectToServer() opens the session with server/discover or
 * initialize, and a refused discover can go on as an initialize under the same reply. The outcome
 * sets the negotiated version and whether later requests carry the envelope. Incoming messages
 * pass through handleMessage(), which separates answers, server requests and notifications.
 * Waiting replies share the pending table, which is emptied with an error when the transport ends
 * or the client is destroyed. Several paths check a guard after emitting, since a slot may delete
 * the client.
 */
#include "mcpprotocolclient.h"

#include "mcpbase.h"
#include "mcpclientstreamablehttp.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolplugininterface.h"
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

#include <QJsonDocument>
#include <QTimer>

#include <algorithm>

using TextLorvaneMcpProtocolCore::McpBase;
using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {

// The keys of the per-request envelope of the stateless revision.
const QString MetaProtocolVersion = QStringLiteral("io.modelcontextprotocol/protocolVersion");
const QString MetaClientCapabilities = QStringLiteral("io.modelcontextprotocol/clientCapabilities");
const QString MetaClientInfo = QStringLiteral("io.modelcontextprotocol/clientInfo");
const QString MetaLogLevel = QStringLiteral("io.modelcontextprotocol/logLevel");
const QString MetaServerInfo = QStringLiteral("io.modelcontextprotocol/serverInfo");
const QString FirstStatelessVersion = QStringLiteral("2026-07-28");
// The error whose data.supported lists the versions a server accepts; it can lead to one resend,
// or show that the server is stateless.
constexpr int UnsupportedProtocolVersion = -32022;
// What the transports answer for a request they could not carry.
constexpr int ConnectionFailure = -32000;
const QString ListenMethod = QStringLiteral("subscriptions/listen");

// Revision names are dates: every revision from the first stateless one on is stateless.
bool isStatelessVersion(const QString &version)
{
    // Compares as text, which orders dates written year first: "2025-11-25" sorts below
    // "2026-07-28" and is not stateless, "2027-01-01" is. An empty version is not.
    return version >= FirstStatelessVersion;
}

// One item that is no string voids the whole list: ["a", 1] gives an empty one. A caller that must
// tell this from an empty array compares the sizes, as handleDiscoverAnswer() does.
QStringList stringList(const QJsonValue &value)
{
    QStringList list;
    if (!value.isArray())
        return list;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString())
            return QStringList();
        list.append(item.toString());
    }
    return list;
}

// 1 and "1" are different ids.
QByteArray idKey(const QJsonValue &id)
{
    // The array is there because a JSON document holds an array or an object, not a bare value: 1
    // gives [1] and "1" gives ["1"]. An absent id turns into [null], which matches no numbered
    // request.
    return QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
}

QJsonObject errorObject(int code, const QString &message)
{
    return {{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
}

// What an accepted elicitation leaves out, the requested schema's defaults fill in.
QJsonObject withDefaults(const QJsonObject &result, const QJsonObject &requestedSchema)
{
    // A declined or cancelled elicitation goes back as it came: defaults would make it look as if
    // the user had given content.
    if (result.value(QLatin1String("action")).toString() != QLatin1String("accept"))
        return result;
    QJsonObject content = result.value(QLatin1String("content")).toObject();
    const QJsonObject properties = requestedSchema.value(QLatin1String("properties")).toObject();
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        const QJsonValue def = it.value().toObject().value(QLatin1String("default"));
        // A key that is present keeps its value, even null. With {"name": "a"} and a property
        // "size" whose default is 10, the content becomes {"name": "a", "size": 10}.
        if (!def.isUndefined() && !content.contains(it.key()))
            content.insert(it.key(), def);
    }
    QJsonObject filled = result;
    filled.insert(QStringLiteral("content"), content);
    return filled;
}

}

McpProtocolClient::McpProtocolClient(const QString &name, const QString &version, QObject *parent)
    : QObject(parent), name(name), version(version), requestedVersion(supportedProtocolVersions().last())
{
}

McpProtocolClient::~McpProtocolClient()
{
    // Every reply ends, even this way.
    const auto replies = std::exchange(pending, {});
    // Walks a table already detached from the client, so that what a finishing reply sets off
    // cannot change it under the loop; the QPointer skips replies deleted meanwhile.
    for (const QPointer<McpProtocolReply> &reply : replies) {
        if (reply)
            reply->finishWith(QJsonObject(), errorObject(McpProtocolReply::ConnectionClosed,
                                                         QStringLiteral("Client destroyed")));
    }
}

// Oldest first: last() is taken as the newest, both for the default request and for what
// initialize offers in place of a stateless version.
QStringList McpProtocolClient::supportedProtocolVersions()
{
    return {QStringLiteral("2024-11-05"), QStringLiteral("2025-03-26"), QStringLiteral("2025-06-18"),
            QStringLiteral("2025-11-25")};
}

// Oldest first as well: the searches for a common version walk it backwards and stop at the first
// match.
QStringList McpProtocolClient::statelessProtocolVersions()
{
    return {FirstStatelessVersion};
}

// With "2025-06-18" requested this gives "2026-07-28"; with "2027-01-01" requested it gives that
// version unchanged.
QString McpProtocolClient::statelessVersionAsked() const
{
    // A later revision the host names is asked for as it is; the server's
    // -32022 then names one this client knows.
    return isStatelessVersion(requestedVersion) ? requestedVersion : statelessProtocolVersions().last();
}

// A version the host named counts as spoken even when it is not in the list, so a server that
// lists it can be asked with it again.
bool McpProtocolClient::speaks(const QString &statelessVersion) const
{
    return statelessProtocolVersions().contains(statelessVersion) || statelessVersion == statelessVersionAsked();
}

// An initialize that follows a failed discover cannot name a stateless version: with "2026-07-28"
// requested in automatic mode it offers "2025-11-25". handleMessage() calls this again to judge
// the answer, so changing the revision or the requested version in between changes what is
// accepted.
QString McpProtocolClient::initializeVersionOffered() const
{
    // In the older revisions alone the host's choice goes out as it is.
    if (revision == InitializeRevisions || !isStatelessVersion(requestedVersion))
        return requestedVersion;
    return supportedProtocolVersions().last();
}

// Both overloads reduce their transport to two callables, one to send and one to start, and to the
// same four signals; the connection logic then needs to know nothing of the type except whether it
// is HTTP.
void McpProtocolClient::attach(McpProtocolPluginInterface *transport)
{
    transportObject = transport;
    // HTTP changes two decisions: a probe without an answer does not fall back to initialize, and
    // a transport's own failure ends an automatic connection.
    httpTransport = qobject_cast<McpClientStreamableHttpPluginInterface *>(transport) != nullptr;
    QPointer<McpProtocolPluginInterface> guard(transport);
    // Captures a QPointer, not the bare pointer: once the transport is deleted, sending does
    // nothing instead of reaching a dead object.
    transportSend = [guard](const QJsonObject &message) {
        if (guard)
            guard->send(message);
    };
    transportStart = [guard] {
        if (guard)
            guard->start();
    };
    connect(transport, &McpProtocolPluginInterface::received, this, &McpProtocolClient::handleMessage);
    connect(transport, &McpProtocolPluginInterface::started, this, &McpProtocolClient::transportStarted);
    connect(transport, &McpProtocolPluginInterface::finished, this,
            [this] { transportEnded(QStringLiteral("Connection closed")); });
    connect(transport, &McpProtocolPluginInterface::error, this, &McpProtocolClient::transportFailed);
}

void McpProtocolClient::attach(McpBase *transport)
{
    transportObject = transport;
    httpTransport = qobject_cast<McpClientStreamableHttp *>(transport) != nullptr;
    QPointer<McpBase> guard(transport);
    transportSend = [guard](const QJsonObject &message) {
        if (guard)
            guard->send(message);
    };
    // This family is started with connection() where the plugin interface has start();
    // connectToServer() sees no difference.
    transportStart = [guard] {
        if (guard)
            guard->connection();
    };
    connect(transport, &McpBase::received, this, &McpProtocolClient::handleMessage);
    connect(transport, &McpBase::started, this, &McpProtocolClient::transportStarted);
    connect(transport, &McpBase::finished, this, [this] { transportEnded(QStringLiteral("Connection closed")); });
    connect(transport, &McpBase::error, this, &McpProtocolClient::transportFailed);
}

void McpProtocolClient::transportFailed(const QString &text)
{
    // Stored even while the transport runs, because httpTransportFailure() compares the message of
    // a later error answer with it.
    lastTransportError = text;
    // A transport that fails to start may say so without finishing; the
    // initialize waiting for it would otherwise wait for its time-out.
    if (transportRunning)
        return;
    if (McpProtocolReply *reply = pendingInitialize.data()) {
        // Cleared before the reply ends, so that a late started() sends no opening request for a
        // reply already given up.
        pendingInitialize = nullptr;
        // From the event loop: this may run inside connectToServer(), before
        // the caller could connect to the reply.
        QTimer::singleShot(0, reply, [reply, text] {
            reply->finishWith(QJsonObject(), errorObject(McpProtocolReply::ConnectionClosed, text));
        });
    }
}

// Returns a reply in every case; failures arrive through it later. maximumPending is not checked
// here, so a connection can be opened while the table is full.
McpProtocolReply *McpProtocolClient::connectToServer()
{
    // The automatic and the stateless modes both begin with server/discover; they differ in what a
    // refusal leads to.
    const bool discover = revision != InitializeRevisions;
    auto *reply = new McpProtocolReply(this, discover ? QStringLiteral("server/discover") : QStringLiteral("initialize"),
                                       nextId++);
    reply->setTimeout(timeoutMs);
    // Registered before the transport is started, since starting may deliver signals, or even an
    // answer, before this function returns.
    pending.insert(idKey(reply->id()), reply);
    connectReply = reply;
    if (transportRunning) {
        startConnection(reply);
    } else if (transportStart) {
        // Set before transportStart(): if started() is emitted inside that call,
        // transportStarted() must already find the reply to send for.
        pendingInitialize = reply;
        transportStart();
    } else {
        // Delayed to the event loop, so that the caller has the reply and can connect to it before
        // it finishes.
        QTimer::singleShot(0, reply, [reply] {
            reply->finishWith(QJsonObject(), errorObject(McpProtocolReply::ConnectionClosed,
                                                         QStringLiteral("No transport attached")));
        });
    }
    return reply;
}

void McpProtocolClient::transportStarted()
{
    transportRunning = true;
    // The opening request was held back until now. The reply may have finished while the transport
    // was starting, by a time-out for instance; then nothing is sent.
    if (McpProtocolReply *reply = pendingInitialize.data()) {
        pendingInitialize = nullptr;
        if (!reply->isFinished())
            startConnection(reply);
    }
}

void McpProtocolClient::startConnection(McpProtocolReply *reply)
{
    // Goes by the method stored in the reply, not by the current revision, so a
    // setProtocolRevision() made while the transport starts does not alter this connection's
    // opening request.
    if (reply->method() == QLatin1String("initialize"))
        sendInitialize(reply);
    else
        sendDiscover(reply, statelessVersionAsked());
}

void McpProtocolClient::sendDiscover(McpProtocolReply *reply, const QString &askedVersion)
{
    const QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                              {QStringLiteral("id"), reply->id()},
                              {QStringLiteral("method"), QStringLiteral("server/discover")},
                              {QStringLiteral("params"), withEnvelope(QJsonObject(), askedVersion)}};
    // Kept for two readers: resendWithListedVersion() changes the version in it and sends it
    // again, and handleDiscoverAnswer() looks up which version was asked for last.
    reply->sentMessage = message;
    sendMessage(message);
}

// Merges into a copy of the caller's _meta: {"progressToken": 5} keeps its token and gains the
// envelope keys beside it.
QJsonObject McpProtocolClient::withEnvelope(const QJsonObject &params, const QString &protocolVersion) const
{
    QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    const auto add = [&meta](const QString &key, const QJsonValue &value) {
        // A key the caller set itself wins, even the protocol version.
        if (!meta.contains(key))
            meta.insert(key, value);
    };
    add(MetaProtocolVersion, protocolVersion);
    add(MetaClientInfo, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("version"), version}});
    // Read anew for each request, so a handler installed after connecting is announced with the
    // next one.
    add(MetaClientCapabilities, capabilities());
    if (!envelopeLogLevel.isEmpty())
        add(MetaLogLevel, envelopeLogLevel);
    QJsonObject withMeta = params;
    withMeta.insert(QStringLiteral("_meta"), meta);
    return withMeta;
}

// True for the synthetic answer of an HTTP transport that could not use the
// server at all: no connection, no answer in time, refused authorization, a
// failing server. Any other HTTP status means a server that refused the
// request, as servers of the older revisions refuse server/discover. The
// transport reports its failure through error() just before its synthetic
// answer, in the same words: a server's own -32000 is no such failure.
bool McpProtocolClient::httpTransportFailure(const QJsonObject &error) const
{
    // All three must match: an HTTP transport, the transports' code and the text of the last
    // transport error. Otherwise the error is taken as the server's own.
    if (!httpTransport || error.value(QLatin1String("code")).toInt() != ConnectionFailure
        || error.value(QLatin1String("message")).toString() != lastTransportError)
        return false;
    // A missing httpStatus reads as 0 and stands for no HTTP answer at all. 503 and 401 give true,
    // so an automatic connection ends; 404 gives false, so it falls back to initialize.
    const int httpStatus = error.value(QLatin1String("data")).toObject().value(QLatin1String("httpStatus")).toInt();
    return httpStatus == 0 || httpStatus == 401 || httpStatus == 403 || httpStatus >= 500;
}

// True means that the reply was taken over and lives on as an initialize, so its time-out must not
// finish it; false leaves the reply untouched.
bool McpProtocolClient::probeTimedOut(McpProtocolReply *reply)
{
    // Some servers of the older revisions never answer what they do not know
    // before initialize; over HTTP every server answers, so silence is a
    // failure there.
    if (httpTransport || reply != connectReply || revision != AutomaticRevision || reply->method() != QLatin1String("server/discover"))
        return false;
    fallBackToInitialize(reply);
    return true;
}

// Reuses the reply under a new id, so the pointer the host holds and its connections stay good
// across the switch. A late answer to the probe carries the old id, finds no waiting request and
// is dropped.
void McpProtocolClient::fallBackToInitialize(McpProtocolReply *reply)
{
    // Must come before the id changes, since the key is made from it; the old entry would
    // otherwise stay in the table.
    pending.remove(idKey(reply->id()));
    reply->requestMethod = QStringLiteral("initialize");
    reply->requestId = nextId++;
    // An empty sentMessage marks a request without an envelope, which resendWithListedVersion()
    // then leaves alone.
    reply->sentMessage = QJsonObject();
    reply->resent = false;
    pending.insert(idKey(reply->id()), reply);
    reply->setTimeout(reply->timeout());
    sendInitialize(reply);
}

// True means that the request is on its way again and the reply stays open; on false the caller
// has to deal with the error. The message keeps its id, so the pending entry still fits the second
// answer.
bool McpProtocolClient::resendWithListedVersion(McpProtocolReply *reply, const QJsonObject &error)
{
    // One resend for each reply: a server that refuses every version it lists would otherwise keep
    // the two going round for ever.
    if (reply->resent || reply->sentMessage.isEmpty()
        || error.value(QLatin1String("code")).toInt() != UnsupportedProtocolVersion)
        return false;
    const QStringList listed = stringList(error.value(QLatin1String("data")).toObject().value(QLatin1String("supported")));
    QJsonObject params = reply->sentMessage.value(QLatin1String("params")).toObject();
    QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    // The version asked for, when listed, is simply asked again: a server
    // behind the same address may have refused it by mistake.
    const QString asked = meta.value(MetaProtocolVersion).toString();
    // Asked "2026-07-28" and listed the same, it is chosen again. Asked "2027-01-01" and listed
    // just "2026-07-28", this stays empty and the loop below picks "2026-07-28".
    QString chosen = listed.contains(asked) && speaks(asked) ? asked : QString();
    const QStringList known = statelessProtocolVersions();
    for (auto it = known.crbegin(); it != known.crend() && chosen.isEmpty(); ++it) {
        if (listed.contains(*it))
            chosen = *it;
    }
    if (chosen.isEmpty())
        return false;
    // Marked before sending, because a transport may deliver the next answer from within the send.
    reply->resent = true;
    meta.insert(MetaProtocolVersion, chosen);
    params.insert(QStringLiteral("_meta"), meta);
    reply->sentMessage.insert(QStringLiteral("params"), params);
    // On an open connection later requests start with the accepted version instead of being
    // refused in turn. During the probe handleDiscoverAnswer() sets it, once the server has
    // agreed.
    if (initialized)
        negotiatedVersion = chosen;
    sendMessage(reply->sentMessage);
    return true;
}

// Ends in one of three ways: the probe is sent again with another version, the reply turns into an
// initialize, or the reply finishes. Falling back is reserved for the automatic mode; in the
// stateless one the host gets the error.
void McpProtocolClient::handleDiscoverAnswer(McpProtocolReply *reply, const QJsonObject &message)
{
    const bool automatic = revision == AutomaticRevision;
    // Read from the message sent last, not from the settings, since a resend may have changed the
    // version.
    const QString asked = reply->sentMessage.value(QLatin1String("params")).toObject()
                              .value(QLatin1String("_meta")).toObject().value(MetaProtocolVersion).toString();
    if (message.contains(QLatin1String("error"))) {
        const QJsonObject error = message.value(QLatin1String("error")).toObject();
        if (resendWithListedVersion(reply, error))
            return;
        // Only a -32022 naming stateless versions, none of them ours, is
        // a stateless server this client cannot talk to; any other error
        // comes from a server of the older revisions. An HTTP transport's
        // failure says whether the server refused the probe (any other 4xx:
        // a server of the older revisions) or could not be used at all
        // (refused authorization, a server failure): then initialize would
        // fare no better.
        bool statelessServer = false;
        // Tested before the versions are looked at: this error says nothing about the server's
        // revision and must not lead to a fallback.
        if (automatic && httpTransportFailure(error)) {
            reply->finishWith(QJsonObject(), error);
            return;
        }
        if (error.value(QLatin1String("code")).toInt() == UnsupportedProtocolVersion) {
            const QStringList listed = stringList(error.value(QLatin1String("data")).toObject().value(QLatin1String("supported")));
            // ["2027-03-01"] marks a stateless server, and the host gets the error;
            // ["2025-11-25"], or no list at all, lets the automatic mode try initialize.
            statelessServer = std::any_of(listed.cbegin(), listed.cend(), isStatelessVersion);
        }
        if (automatic && !statelessServer)
            fallBackToInitialize(reply);
        else
            reply->finishWith(QJsonObject(), error);
        return;
    }
    const QJsonObject result = message.value(QLatin1String("result")).toObject();
    const QJsonValue capabilities = result.value(QLatin1String("capabilities"));
    const QJsonValue versions = result.value(QLatin1String("supportedVersions"));
    const QStringList listed = stringList(versions);
    // The sizes differ when an item was no string, since stringList() then returns nothing. An
    // empty array is well formed, but offers no version to choose.
    const bool recognised = versions.isArray() && listed.size() == versions.toArray().size() && capabilities.isObject();
    QString chosen;
    if (recognised) {
        // The version asked for comes first, even if the server also lists others; the newest
        // common one is the second choice.
        if (listed.contains(asked)) {
            chosen = asked;
        } else {
            const QStringList known = statelessProtocolVersions();
            for (auto it = known.crbegin(); it != known.crend() && chosen.isEmpty(); ++it) {
                if (listed.contains(*it))
                    chosen = *it;
            }
        }
    }
    if (chosen.isEmpty()) {
        if (automatic) {
            fallBackToInitialize(reply);
        } else if (recognised) {
            // Built in the shape of a server's own refusal, so the host handles both cases alike:
            // the versions listed and the one asked for are in data.
            reply->finishWith(result, {{QStringLiteral("code"), UnsupportedProtocolVersion},
                                       {QStringLiteral("message"), QStringLiteral("Unsupported protocol version: %1").arg(asked)},
                                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("supported"), QJsonArray::fromStringList(listed)},
                                                                            {QStringLiteral("requested"), asked}}}});
        } else {
            // The answer was a result, but without a usable version list or a capabilities object,
            // so there is no version to report.
            reply->finishWith(result, errorObject(-32602, QStringLiteral("Not a server/discover result")));
        }
        return;
    }
    negotiatedVersion = chosen;
    // Servers name themselves in the result's _meta; some put a plain serverInfo beside.
    const QJsonValue namedInMeta = result.value(QLatin1String("_meta")).toObject().value(MetaServerInfo);
    info = (namedInMeta.isObject() ? namedInMeta : result.value(QLatin1String("serverInfo"))).toObject();
    serverCaps = capabilities.toObject();
    serverInstructions = result.value(QLatin1String("instructions")).toString();
    // Both flags are set before the reply finishes: a slot that sends its first request from there
    // gets the envelope and the negotiated version.
    stateless = true;
    initialized = true;
    reply->finishWith(result, QJsonObject());
    Q_EMIT connected();
}

void McpProtocolClient::sendInitialize(McpProtocolReply *reply)
{
    // The capabilities are fixed here for the whole session: a handler installed later is used,
    // but this server was not told of it.
    const QJsonObject params{{QStringLiteral("protocolVersion"), initializeVersionOffered()},
                             {QStringLiteral("capabilities"), capabilities()},
                             {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), name},
                                                                        {QStringLiteral("version"), version}}}};
    sendMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), reply->id()},
                 {QStringLiteral("method"), QStringLiteral("initialize")}, {QStringLiteral("params"), params}});
}

// Derived from what is installed, so that a capability is announced just when
// handleServerRequest() can serve it.
QJsonObject McpProtocolClient::capabilities() const
{
    QJsonObject caps;
    if (sampling)
        caps.insert(QStringLiteral("sampling"), QJsonObject());
    if (elicitation)
        caps.insert(QStringLiteral("elicitation"), QJsonObject());
    // listChanged commits the client to the notification that setRoots() sends on an open
    // initialize session.
    if (hasRoots)
        caps.insert(QStringLiteral("roots"), QJsonObject{{QStringLiteral("listChanged"), true}});
    return caps;
}

// Turns true when the handshake is complete, not when the transport starts.
bool McpProtocolClient::isConnected() const
{
    return initialized;
}

bool McpProtocolClient::isStateless() const
{
    return stateless;
}

void McpProtocolClient::setProtocolRevision(ProtocolRevision value)
{
    revision = value;
}

McpProtocolClient::ProtocolRevision McpProtocolClient::protocolRevision() const
{
    return revision;
}

// The version, server information, capabilities and instructions keep their last values after a
// disconnect, since transportEnded() resets just the flags; isConnected() tells whether they are
// current.
QString McpProtocolClient::protocolVersion() const
{
    return negotiatedVersion;
}

QJsonObject McpProtocolClient::serverInfo() const
{
    return info;
}

QJsonObject McpProtocolClient::serverCapabilities() const
{
    return serverCaps;
}

QString McpProtocolClient::instructions() const
{
    return serverInstructions;
}

// Returns a reply even when the request is refused, so the caller has one place to look for
// errors. It does not wait for a connection: before the handshake the message goes to the
// transport as it is.
McpProtocolReply *McpProtocolClient::request(const QString &method, const QJsonObject &params, bool withProgress)
{
    const QJsonValue id = nextId++;
    auto *reply = new McpProtocolReply(this, method, id);
    // A refused request never enters the table and sends nothing. With a limit of 2 and two
    // replies waiting, the third is refused; a waiting connection reply counts too.
    if (pending.size() >= maximumPending || !transportSend) {
        const QString why = transportSend ? QStringLiteral("Too many requests waiting")
                                          : QStringLiteral("No transport attached");
        QTimer::singleShot(0, reply, [reply, why] {
            reply->finishWith(QJsonObject(), errorObject(McpProtocolReply::ConnectionClosed, why));
        });
        return reply;
    }
    // A subscription stream is open for as long as the host keeps it.
    reply->setTimeout(method == ListenMethod ? 0 : timeoutMs);
    // Registered before sending, so that an answer delivered from within sendMessage() finds its
    // reply.
    pending.insert(idKey(id), reply);
    QJsonObject p = params;
    QJsonObject meta = p.value(QLatin1String("_meta")).toObject();
    if (withProgress) {
        // The id is unique among this client's requests and so serves as the token; it replaces a
        // token the caller put into _meta.
        meta.insert(QStringLiteral("progressToken"), id);
        p.insert(QStringLiteral("_meta"), meta);
    }
    // Also picks up a token the caller supplied itself through sendRequest(); progress then
    // reaches that reply too.
    const QJsonValue token = meta.value(QLatin1String("progressToken"));
    if (token.isString() || token.isDouble()) {
        // A token already in use by another waiting request keeps reporting there.
        const QByteArray key = idKey(token);
        // value() gives null for an unknown token and also for a reply deleted meanwhile, so a
        // stale entry is overwritten.
        if (!progressReplies.value(key)) {
            reply->progressKey = key;
            progressReplies.insert(key, reply);
        }
    }
    // Before the handshake the envelope is added in the stateless mode alone: there every request
    // stands for itself. In the automatic mode it is not yet known what the server understands.
    const bool envelope = stateless || (revision == StatelessRevision && !initialized);
    if (envelope)
        p = withEnvelope(p, stateless ? negotiatedVersion : statelessVersionAsked());
    QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
                        {QStringLiteral("method"), method}};
    // Empty params are left out: ping() sends none on an initialize session, while the envelope
    // makes them non-empty on a stateless one.
    if (!p.isEmpty())
        message.insert(QStringLiteral("params"), p);
    // Kept for enveloped requests alone, as these carry a version that can be replaced and sent
    // again.
    if (envelope)
        reply->sentMessage = message;
    sendMessage(message);
    return reply;
}

McpProtocolReply *McpProtocolClient::sendRequest(const QString &method, const QJsonObject &params)
{
    return request(method, params);
}

// An empty cursor is left out rather than sent as "", which a server could take for a position;
// the other list functions do the same.
McpProtocolReply *McpProtocolClient::listTools(const QString &cursor)
{
    return request(QStringLiteral("tools/list"),
                   cursor.isEmpty() ? QJsonObject() : QJsonObject{{QStringLiteral("cursor"), cursor}});
}

// The one helper here that asks for progress; each report restarts the reply's time-out, so a long
// call can outlast it.
McpProtocolReply *McpProtocolClient::callTool(const QString &toolName, const QJsonObject &arguments)
{
    return request(QStringLiteral("tools/call"),
                   {{QStringLiteral("name"), toolName}, {QStringLiteral("arguments"), arguments}}, true);
}

McpProtocolReply *McpProtocolClient::listResources(const QString &cursor)
{
    return request(QStringLiteral("resources/list"),
                   cursor.isEmpty() ? QJsonObject() : QJsonObject{{QStringLiteral("cursor"), cursor}});
}

McpProtocolReply *McpProtocolClient::listResourceTemplates(const QString &cursor)
{
    return request(QStringLiteral("resources/templates/list"),
                   cursor.isEmpty() ? QJsonObject() : QJsonObject{{QStringLiteral("cursor"), cursor}});
}

McpProtocolReply *McpProtocolClient::readResource(const QString &uri)
{
    return request(QStringLiteral("resources/read"), {{QStringLiteral("uri"), uri}});
}

McpProtocolReply *McpProtocolClient::subscribeResource(const QString &uri)
{
    return request(QStringLiteral("resources/subscribe"), {{QStringLiteral("uri"), uri}});
}

McpProtocolReply *McpProtocolClient::unsubscribeResource(const QString &uri)
{
    return request(QStringLiteral("resources/unsubscribe"), {{QStringLiteral("uri"), uri}});
}

McpProtocolReply *McpProtocolClient::listPrompts(const QString &cursor)
{
    return request(QStringLiteral("prompts/list"),
                   cursor.isEmpty() ? QJsonObject() : QJsonObject{{QStringLiteral("cursor"), cursor}});
}

McpProtocolReply *McpProtocolClient::getPrompt(const QString &promptName, const QJsonObject &arguments)
{
    return request(QStringLiteral("prompts/get"),
                   {{QStringLiteral("name"), promptName}, {QStringLiteral("arguments"), arguments}});
}

McpProtocolReply *McpProtocolClient::complete(const QJsonObject &ref, const QString &argument, const QString &value)
{
    return request(QStringLiteral("completion/complete"),
                   {{QStringLiteral("ref"), ref},
                    {QStringLiteral("argument"), QJsonObject{{QStringLiteral("name"), argument},
                                                             {QStringLiteral("value"), value}}}});
}

// On an initialize session the server is asked and nothing is kept here. On a stateless one the
// level joins the envelopes of later requests, and an empty level leaves the key out again.
McpProtocolReply *McpProtocolClient::setLoggingLevel(const QString &level)
{
    if (stateless) {
        // The stateless revision keeps no level on the server: each request names its own.
        envelopeLogLevel = level;
        // Never registered as pending, since no answer will come; it succeeds from the event loop,
        // so callers treat both kinds of session alike.
        auto *reply = new McpProtocolReply(this, QStringLiteral("logging/setLevel"), QJsonValue());
        QTimer::singleShot(0, reply, [reply] { reply->finishWith(QJsonObject(), QJsonObject()); });
        return reply;
    }
    return request(QStringLiteral("logging/setLevel"), {{QStringLiteral("level"), level}});
}

McpProtocolReply *McpProtocolClient::ping()
{
    return request(QStringLiteral("ping"), QJsonObject());
}

// An empty handler withdraws the capability: later requests of that kind are answered with "Method
// not found". An initialize server learns of a handler just when it is installed before the
// initialize goes out.
void McpProtocolClient::setSamplingHandler(RequestHandler handler)
{
    sampling = std::move(handler);
}

void McpProtocolClient::setElicitationHandler(RequestHandler handler)
{
    elicitation = std::move(handler);
}

void McpProtocolClient::setRoots(const QJsonArray &roots)
{
    rootList = roots;
    // Set even for an empty array, which means that roots are supported but there are none, unlike
    // never having called this.
    hasRoots = true;
    // Stateless servers read the capabilities of each request; nothing to tell them.
    if (initialized && !stateless)
        sendMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                     {QStringLiteral("method"), QStringLiteral("notifications/roots/list_changed")}});
}

McpProtocolClient::RequestHandler McpProtocolClient::samplingHandler() const
{
    return sampling;
}

McpProtocolClient::RequestHandler McpProtocolClient::elicitationHandler() const
{
    return elicitation;
}

QJsonArray McpProtocolClient::roots() const
{
    return rootList;
}

// An empty version restores the default. An open connection keeps its negotiated version; the
// choice counts for the next handshake.
void McpProtocolClient::setRequestedProtocolVersion(const QString &version)
{
    requestedVersion = version.isEmpty() ? supportedProtocolVersions().last() : version;
}

QString McpProtocolClient::requestedProtocolVersion() const
{
    return requestedVersion;
}

void McpProtocolClient::setRequestTimeout(int milliseconds)
{
    // Zero is let through, the value request() also uses for streams without a time limit. A
    // refused value leaves the old one in force, and replies already waiting keep theirs.
    if (milliseconds < 0) {
        refuseSetting("requestTimeout", milliseconds);
        return;
    }
    timeoutMs = milliseconds;
}

int McpProtocolClient::requestTimeout() const
{
    return timeoutMs;
}

void McpProtocolClient::setMaximumPendingRequests(int count)
{
    // A limit of 0 would refuse every request. Lowering the limit drops no waiting reply; new
    // requests are refused until enough have ended.
    if (count < 1) {
        refuseSetting("maximumPendingRequests", count);
        return;
    }
    maximumPending = count;
}

int McpProtocolClient::maximumPendingRequests() const
{
    return maximumPending;
}

// Reaches the replies waiting now, not later ones. The loop walks the live table, so
// extendTimeout() must not add or remove entries.
void McpProtocolClient::extendTimeouts(int milliseconds)
{
    for (const QPointer<McpProtocolReply> &reply : std::as_const(pending)) {
        if (reply)
            reply->extendTimeout(milliseconds);
    }
}

// Everything this client sends goes through here. messageSent() comes before the transport call,
// so an observer sees a request before its answer even if the transport answers at once.
void McpProtocolClient::sendMessage(const QJsonObject &message)
{
    if (!transportSend)
        return;
    // A slot may delete the client, and transportSend is a member of it.
    const QPointer<McpProtocolClient> guard(this);
    Q_EMIT messageSent(message);
    if (guard)
        transportSend(message);
}

// A reply whose token belonged to another one has an empty progressKey, so ending it cannot cut
// off the other's progress.
void McpProtocolClient::forget(McpProtocolReply *reply)
{
    pending.remove(idKey(reply->id()));
    if (!reply->progressKey.isEmpty())
        progressReplies.remove(reply->progressKey);
}

void McpProtocolClient::handleMessage(const QJsonObject &message)
{
    const QPointer<McpProtocolClient> guard(this);
    Q_EMIT messageReceived(message);
    if (!guard)
        return;
    const bool hasId = message.contains(QLatin1String("id"));
    const QString method = message.value(QLatin1String("method")).toString();
    // Looked at before the id, since both sides number their requests on their own: a server
    // request with id 3 must not be taken for the answer to our request 3.
    if (message.contains(QLatin1String("method"))) {
        if (hasId)
            handleServerRequest(message);
        else
            handleNotification(method, message.value(QLatin1String("params")).toObject());
        return;
    }
    const QPointer<McpProtocolReply> reply = pending.value(idKey(message.value(QLatin1String("id"))));
    if (!reply) {
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Protocol client: answer to no waiting request:" << message.value(QLatin1String("id"));
        return;
    }
    // After a fallback the same reply has the method "initialize" and takes the general path
    // below.
    if (reply == connectReply && reply->method() == QLatin1String("server/discover")) {
        handleDiscoverAnswer(reply, message);
        return;
    }
    if (message.contains(QLatin1String("error"))) {
        const QJsonObject error = message.value(QLatin1String("error")).toObject();
        if (!resendWithListedVersion(reply, error))
            reply->finishWith(QJsonObject(), error);
        return;
    }
    const QJsonObject result = message.value(QLatin1String("result")).toObject();
    if (reply->method() != QLatin1String("initialize")) {
        reply->finishWith(result, QJsonObject());
        return;
    }
    const QString offered = result.value(QLatin1String("protocolVersion")).toString();
    // The server may choose another revision than the one offered: offered "2025-11-25", an answer
    // of "2025-03-26" is accepted, while "2023-01-01" ends the reply with an error.
    if (offered != initializeVersionOffered() && !supportedProtocolVersions().contains(offered)) {
        reply->finishWith(result, errorObject(-32602, QStringLiteral("Unsupported protocol version: %1").arg(offered)));
        return;
    }
    negotiatedVersion = offered;
    info = result.value(QLatin1String("serverInfo")).toObject();
    serverCaps = result.value(QLatin1String("capabilities")).toObject();
    serverInstructions = result.value(QLatin1String("instructions")).toString();
    initialized = true;
    // Sent before the reply finishes, so that a request made from its slot cannot overtake the
    // notification that ends the handshake.
    sendMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                 {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
    reply->finishWith(result, QJsonObject());
    Q_EMIT connected();
}

// Handlers run inside this call, and the answer goes out when they return; a slow handler holds up
// the messages behind it.
void McpProtocolClient::handleServerRequest(const QJsonObject &message)
{
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    // The id goes back exactly as it came, number or string, since the server matches on it.
    QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), message.value(QLatin1String("id"))}};
    if (method == QLatin1String("ping")) {
        answer.insert(QStringLiteral("result"), QJsonObject());
    } else if (method == QLatin1String("sampling/createMessage") && sampling) {
        answer.insert(QStringLiteral("result"), sampling(params));
    } else if (method == QLatin1String("elicitation/create") && elicitation) {
        answer.insert(QStringLiteral("result"),
                      withDefaults(elicitation(params), params.value(QLatin1String("requestedSchema")).toObject()));
    } else if (method == QLatin1String("roots/list") && hasRoots) {
        answer.insert(QStringLiteral("result"), QJsonObject{{QStringLiteral("roots"), rootList}});
    } else {
        // Also reached for a known method whose handler or roots are not set, so the refusal
        // agrees with what capabilities() leaves out.
        answer.insert(QStringLiteral("error"), errorObject(-32601, QStringLiteral("Method not found: %1").arg(method)));
    }
    const QPointer<McpProtocolClient> guard(this);
    sendMessage(answer);
    if (guard)
        Q_EMIT serverRequestAnswered(message, answer);
}

void McpProtocolClient::handleNotification(const QString &method, const QJsonObject &params)
{
    if (method == QLatin1String("notifications/progress")) {
        // An unknown or missing token finds no reply; the notification is still passed on at the
        // end.
        const QPointer<McpProtocolReply> reply = progressReplies.value(idKey(params.value(QLatin1String("progressToken"))));
        if (reply && !reply->isFinished()) {
            // Restarts the full time-out: with 30000 ms, a report after 25 s moves the end to 55 s
            // after the start. A reply without a timer is left as it is.
            if (reply->timer)
                reply->timer->start(reply->timeoutMs);
            // A total that is missing or no number is reported as -1, so that a slot can tell it
            // from a real 0.
            const QJsonValue total = params.value(QLatin1String("total"));
            const QPointer<McpProtocolClient> guard(this);
            Q_EMIT reply->progress(params.value(QLatin1String("progress")).toDouble(),
                                   total.isDouble() ? total.toDouble() : -1,
                                   params.value(QLatin1String("message")).toString());
            if (!guard)
                return;
        }
    } else if (method == QLatin1String("notifications/message")) {
        Q_EMIT logMessage(params.value(QLatin1String("level")).toString(), params.value(QLatin1String("logger")).toString(),
                          params.value(QLatin1String("data")));
    } else if (method == QLatin1String("notifications/tools/list_changed")) {
        Q_EMIT toolsListChanged();
    } else if (method == QLatin1String("notifications/resources/list_changed")) {
        Q_EMIT resourcesListChanged();
    } else if (method == QLatin1String("notifications/prompts/list_changed")) {
        Q_EMIT promptsListChanged();
    } else if (method == QLatin1String("notifications/resources/updated")) {
        Q_EMIT resourceUpdated(params.value(QLatin1String("uri")).toString());
    } else if (method == QLatin1String("notifications/cancelled")) {
        // The server gave up a request of its own; ours answer synchronously, nothing to stop.
    }
    // Passes on every notification that gets this far, also one already reported by its own signal
    // and one with an unknown method.
    Q_EMIT notificationReceived(method, params);
}

void McpProtocolClient::transportEnded(const QString &reason)
{
    // Makes the next connectToServer() start the transport again instead of sending into a closed
    // one.
    transportRunning = false;
    const bool wasConnected = initialized;
    // The flags fall before the replies finish, so that slots already see the client as
    // disconnected; the next connection settles anew whether it is stateless.
    initialized = false;
    stateless = false;
    const auto replies = std::exchange(pending, {});
    // The table is detached first, as in the destructor: a slot may send a new request, which then
    // goes into the fresh table and is not ended here.
    for (const QPointer<McpProtocolReply> &reply : replies) {
        if (reply)
            reply->finishWith(QJsonObject(), errorObject(McpProtocolReply::ConnectionClosed, reason));
    }
    // A transport that ends during the handshake fails the connection reply but emits no
    // disconnected(), because connected() was never emitted.
    if (wasConnected)
        Q_EMIT disconnected();
}
