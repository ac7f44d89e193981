#ifndef MCPPROTOCOLSERVER_H
#define MCPPROTOCOLSERVER_H

#include "pelvaserver_export.h"

#include "mcptoolcall.h"
#include "mcptoolresult.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace TextLorvaneMcpProtocolCore {
class McpBase;
class McpProtocolPluginInterface;
}

/*!
    \brief An MCP server: tools, resources, prompts, completion and logging
    offered over any server transport.

    The host creates one, fills it with addTool(), addResource(),
    addPrompt() and so on, attaches it to a transport and starts the
    transport. The server answers initialize (negotiating the protocol
    version), ping and every list, read, get and call request; unknown
    methods get -32601, malformed parameters -32602, unknown resources
    -32002. Several transports may be attached at once; a Streamable HTTP
    transport in multi-session mode is followed into each of its sessions.

    Each attached transport, and each session, is one client with its own
    state: negotiated version, capabilities, logging level, subscriptions,
    running calls. When its transport finishes, its running calls are
    cancelled and its requests to the client fail.

    Adding or removing a tool, resource or prompt while clients are
    connected sends the matching list_changed notification (once per turn
    of the event loop, however many changes were made).

    Both protocol eras are served on whatever arrives. The older revisions
    start with initialize and keep state per connection. The stateless
    revision (2026-07-28) carries its version, client capabilities and log
    level in each request's params._meta: there is no initialize, ping,
    logging/setLevel or resources/subscribe (answered -32601), the client
    asks server/discover instead, every result carries "resultType" and the
    server's identity in its _meta, list results and resources/read carry
    "ttlMs" and "cacheScope", and change notifications reach the client only
    on a subscriptions/listen stream. A tool that asks the client for
    sampling, elicitation or roots without the request's envelope declaring
    that capability is answered -32021. On Streamable HTTP a stateless call
    is cancelled by its client closing the stream (the transport reports it
    as notifications/cancelled on that exchange); the server cannot ask the
    client anything from a stateless exchange.

    On a single-peer transport (stdio, a transport object, a session) the
    first message decides the era of the connection: a message without an
    envelope claim (initialize included) pins the older revisions; a
    server/discover with a valid claim is answered as a probe and decides
    nothing, so an initialize may still follow; any other request with a
    valid claim pins the stateless revision, after which initialize is
    answered -32022. A claim with a malformed envelope is answered -32602, a
    claimed version outside statelessProtocolVersions() -32022; neither
    decides the era. On Streamable HTTP the transport sorts the requests:
    attach() sets its served revisions to BothRevisions and serves each
    stateless exchange it hands over.

    Limits (defaults): concurrent tool calls per client 64 (beyond: error
    -32000), resource subscriptions per client 1000, time-out of requests
    to the client 60 s; at most 1000 requests to one client wait at once
    (beyond: their callbacks get error -32000).
*/
class PELVASERVER_EXPORT McpProtocolServer : public QObject
{
    Q_OBJECT
public:
    /// Which protocol eras a single-peer connection is served in.
    enum class ServedRevisions {
        InitializeRevisions, ///< Only the revisions that start with initialize (server/discover: -32601).
        StatelessRevision,   ///< Only the stateless revision: older requests are answered -32022.
        BothRevisions        ///< Both, decided per connection by its first message (the default).
    };
    Q_ENUM(ServedRevisions)

    /// A synchronous tool: returns its result at once. Arguments are
    /// checked against the input schema before it runs.
    using ToolHandler = std::function<McpToolResult(const QJsonObject &arguments)>;
    /// An asynchronous tool: keeps the call and ends it later.
    using AsyncToolHandler = std::function<void(McpToolCall *call)>;
    /// Reads a resource: returns its "contents" items ({uri, mimeType, text
    /// or blob}); an empty array means there is no such resource. For a
    /// template, \a parameters holds the values of its {names}.
    using ResourceHandler = std::function<QJsonArray(const QString &uri, const QHash<QString, QString> &parameters)>;
    /// Builds a prompt: returns its "messages" for the given arguments.
    using PromptHandler = std::function<QJsonArray(const QJsonObject &arguments)>;
    /// Suggests values for argument \a argument of \a ref (a ref/prompt or
    /// ref/resource object) that start from \a value.
    using CompletionHandler =
        std::function<QStringList(const QJsonObject &ref, const QString &argument, const QString &value)>;

    /// A server named \a name, version \a version in its serverInfo.
    explicit McpProtocolServer(const QString &name, const QString &version, QObject *parent = nullptr);
    ~McpProtocolServer() override;

    /// The text the client receives as "instructions" at initialize.
    void setInstructions(const QString &instructions);
    /// Extra serverInfo members ("title", "websiteUrl", "icons"...).
    void setServerInfoExtras(const QJsonObject &extras);

    /// Serves the clients of \a transport (a server plug-in interface). A
    /// Streamable HTTP interface in multi-session mode is served session by
    /// session, and in both session modes each stateless exchange it hands
    /// over is served on its own. Attaching to a Streamable HTTP interface
    /// sets its served revisions to BothRevisions, so the stateless revision
    /// reaches this server; a host may set them back after attach(). Attach
    /// before start().
    void attach(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport);
    /// Serves the client of a transport object or a session (a stateless
    /// exchange of a Streamable HTTP transport included). A Streamable HTTP
    /// transport object gets its served revisions set to BothRevisions, as
    /// in the other attach().
    ///
    /// On the library's own stdio and Streamable HTTP transports, interfaces
    /// and sessions, a tool's answer is written as text straight from its
    /// McpToolResult, the same bytes send() would write; a subclass of them
    /// gets every message through its send().
    void attach(TextLorvaneMcpProtocolCore::McpBase *transport);

    /// Adds (or replaces) a tool. \a definition is the tool object as listed
    /// ("name", "description", "inputSchema", optionally "title",
    /// "outputSchema", "annotations"), kept as given.
    void addTool(const QJsonObject &definition, ToolHandler handler);
    /// Adds a tool from its name, description and input schema.
    void addTool(const QString &name, const QString &description, const QJsonObject &inputSchema,
                 ToolHandler handler);
    /// Adds (or replaces) an asynchronous tool.
    void addAsyncTool(const QJsonObject &definition, AsyncToolHandler handler);
    /// Removes a tool; false if there was none.
    bool removeTool(const QString &name);

    /// Adds (or replaces) a resource. \a definition has "uri", "name" and
    /// optionally "description", "mimeType", "title".
    void addResource(const QJsonObject &definition, ResourceHandler handler);
    /// Adds a resource template; \a definition has "uriTemplate" with
    /// {name} parts (each matches one path segment), "name" and optionally
    /// "description", "mimeType".
    void addResourceTemplate(const QJsonObject &definition, ResourceHandler handler);
    /// Removes a resource or template by its uri or uriTemplate.
    bool removeResource(const QString &uri);
    /// Sends notifications/resources/updated to the clients subscribed to \a uri.
    void notifyResourceUpdated(const QString &uri);

    /// Adds (or replaces) a prompt. \a definition has "name", optionally
    /// "description", "title" and "arguments" ([{name, description,
    /// required}]); required arguments are checked before \a handler runs.
    void addPrompt(const QJsonObject &definition, PromptHandler handler);
    /// Removes a prompt; false if there was none.
    bool removePrompt(const QString &name);

    /// Answers completion/complete; announces the capability.
    void setCompletionHandler(CompletionHandler handler);

    /// Sends notifications/message to every initialized client whose
    /// logging level lets \a level ("debug" ... "emergency") through.
    /// Clients of the stateless revision have no connection-wide level: they
    /// get log messages only from their own calls (McpToolCall::log()).
    void log(const QString &level, const QJsonValue &data, const QString &logger = QString());

    /// Running tool calls allowed per client (default 64); one more call is
    /// answered with error -32000. A value below 1 is refused: the warning
    /// "Setting ignored, out of range:" is logged and the value kept.
    void setMaximumConcurrentCalls(int count);
    /// Running tool calls allowed per client; see setMaximumConcurrentCalls().
    int maximumConcurrentCalls() const;
    /// Resource subscriptions allowed per client (default 1000); one more is
    /// refused with an error. The same number bounds the subscriptions/listen
    /// streams open at once over all clients (one more: error -32603). A
    /// value below 1 is refused with a warning.
    void setMaximumSubscriptions(int count);
    /// Resource subscriptions allowed per client; see setMaximumSubscriptions().
    int maximumSubscriptions() const;
    /// How long a request to the client (sampling, elicitation, roots) may
    /// wait for its answer before its callback gets error -32001 (default
    /// 60000 ms). 0 turns the time-out off: the request then waits until
    /// answered or until the client's transport ends. A negative value is
    /// refused with a warning.
    void setRequestTimeout(int milliseconds);
    /// The time-out of requests to the client, 0 for none; see setRequestTimeout().
    int requestTimeout() const;

    /// Which eras a single-peer connection (stdio, a transport object, a
    /// session) is served in; default BothRevisions. Takes effect for
    /// connections whose era is not decided yet. Streamable HTTP sorts its
    /// requests itself: see the transport's own setting.
    void setServedRevisions(ServedRevisions revisions);
    /// The eras served on single-peer connections; see setServedRevisions().
    ServedRevisions servedRevisions() const;
    /// The stateless protocol versions accepted (default {"2026-07-28"});
    /// a request claiming another is answered -32022 with this list. An
    /// empty list, or one naming a version older than 2026-07-28, is
    /// refused: the warning "Setting ignored, out of range:" is logged and
    /// the list kept.
    void setStatelessProtocolVersions(const QStringList &versions);
    /// The stateless protocol versions accepted; see setStatelessProtocolVersions().
    QStringList statelessProtocolVersions() const;

    /// The secret that signs the request states of McpToolCall::requestInput()
    /// (HMAC-SHA256). Default: 32 random bytes drawn when the server is
    /// created, so a state is good only for this server object. Several
    /// processes behind one address give each the same secret, so a retry
    /// may reach any of them. Fewer than 16 bytes are refused: the warning
    /// "Setting ignored, out of range:" is logged and the secret kept.
    void setRequestStateSecret(const QByteArray &secret);

    /// The protocol versions this server negotiates at initialize, oldest first.
    static QStringList supportedProtocolVersions();

Q_SIGNALS:
    /// A client finished initializing (notifications/initialized) on
    /// \a transport; \a clientInfo is its "clientInfo".
    void clientInitialized(QObject *transport, const QJsonObject &clientInfo);

private:
    friend class McpToolCall;
    struct Peer;
    struct Tool;
    struct Resource;
    struct Prompt;
    struct Listen;
    enum class Era { Opening, Probe, Legacy, Modern };

    void attachPeer(QObject *transport, std::function<void(const QJsonObject &)> send, bool exchange = false);
    void attachStreamableHttp(QObject *transport);
    bool routeOpening(Peer &peer, const QJsonObject &message);
    void handleModernRequest(Peer &peer, const QJsonObject &message);
    void handleModernNotification(Peer &peer, const QJsonObject &message);
    QJsonObject envelopeProblem(const QJsonObject &params) const;
    QJsonObject unsupportedVersion(const QString &requested) const;
    QJsonObject discover() const;
    QJsonObject listen(Peer &peer, const QJsonObject &params, const QJsonValue &id, bool *deferred);
    QJsonObject modernResult(const QString &method, QJsonObject result) const;
    QJsonObject serverInfo() const;
    void sendToListeners(int kind, const QString &uri);
    QString parameterHeaderProblem(const Peer &peer, const QString &method, const QJsonObject &params) const;
    void detachPeer(QObject *transport);
    void peerEnded(QObject *transport);
    void handleMessage(QObject *transport, const QJsonObject &message);
    void handleRequest(Peer &peer, const QJsonObject &message);
    void handleNotification(Peer &peer, const QJsonObject &message);
    void handleResponse(Peer &peer, const QJsonObject &message);
    QJsonObject dispatch(Peer &peer, const QString &method, const QJsonObject &params, const QJsonValue &id,
                         bool *deferred, const QJsonObject &envelope, std::optional<McpToolResult> *toolResult = nullptr);
    QJsonObject initialize(Peer &peer, const QJsonObject &params);
    QJsonObject callTool(Peer &peer, const QJsonObject &params, const QJsonValue &id, bool *deferred,
                         const QJsonObject &envelope, std::optional<McpToolResult> *toolResult);
    static void sendToolResult(Peer &peer, const QJsonValue &id, const McpToolResult &result,
                               const QJsonObject &extras = QJsonObject());
    // Writes a response's compact JSON text into the buffer it is given.
    using ResponseWriter = std::function<void(QByteArray &json)>;
    using ResponseTextSender = std::function<void(const QJsonValue &id, const ResponseWriter &write)>;
    static ResponseTextSender responseTextSender(QObject *transport);
    QJsonObject readResource(const QJsonObject &params);
    QJsonObject getPrompt(const QJsonObject &params);
    QJsonObject complete(const QJsonObject &params);
    QJsonObject capabilities() const;
    void send(QObject *transport, const QJsonObject &message);
    void sendRequest(QObject *transport, QObject *context, const QString &method, const QJsonObject &params,
                     McpToolCall::ResponseCallback callback);
    void callEnded(QObject *transport, const QJsonValue &id);
    void answerCall(QObject *transport, const QJsonObject &message, bool modern);
    void answerTool(QObject *transport, const QJsonValue &id, const McpToolResult &result, bool modern);
    bool canRequestClient(QObject *transport) const;
    QString signState(const QString &tool, const QString &state) const;
    void rerunCall(McpToolCall *call, const QJsonObject &responses, const QString &state);
    bool openState(const QString &tool, const QString &signedState, QString *state) const;
    bool logAllowed(QObject *transport, const QString &level) const;
    QJsonValue peerValue(QObject *transport, bool capabilities) const;
    void listChanged(int kind);

    QString name;
    QString version;
    QString instructions;
    QJsonObject infoExtras;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::unique_ptr<Tool>> tools;
    std::vector<std::unique_ptr<Resource>> resources;
    std::vector<std::unique_ptr<Prompt>> prompts;
    CompletionHandler completion;
    int maximumCalls = 64;
    int maximumSubscriptionsValue = 1000;
    int requestTimeoutValue = 60000;
    int maximumOutgoing = 1000;
    int pendingListChanges = 0;
    ServedRevisions served = ServedRevisions::BothRevisions;
    QStringList statelessVersions{QStringLiteral("2026-07-28")};
    QByteArray stateKey;
};

#endif
