#ifndef MCPTOOLCALL_H
#define MCPTOOLCALL_H

#include "pelvaserver_export.h"

#include "mcptoolresult.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class McpProtocolServer;

/*!
    \brief One running call of an asynchronous tool.

    McpProtocolServer creates it for a tools/call whose tool was added with
    McpProtocolServer::addAsyncTool() and hands it to the handler. The handler
    keeps it (a QPointer is wise), reports progress and log messages while it
    works, may ask the client for sampling, elicitation or its roots, and ends
    the call once with finish() or fail().

    What ends the request: finish() (a result, possibly a tool error), fail()
    (a JSON-RPC error), the client's notifications/cancelled (cancelled() is
    emitted and no answer goes out, as the client no longer waits), or the end
    of the client's connection (cancelled() too). A call deleted before any of
    these answers the client with an internal error, so a request never hangs.
    The server deletes the call once control returns to the event loop after
    it ended.
*/
class PELVASERVER_EXPORT McpToolCall : public QObject
{
    Q_OBJECT
public:
    /// Called with the answer to a request sent to the client: on success
    /// \a error is empty and \a result holds the result; otherwise \a error
    /// holds the JSON-RPC error object ("code", "message").
    using ResponseCallback = std::function<void(const QJsonObject &result, const QJsonObject &error)>;

    ~McpToolCall() override;

    /// The name of the tool called.
    QString toolName() const;
    /// The arguments, already checked against the tool's input schema.
    QJsonObject arguments() const;
    /// The caller's progress token; undefined when it sent none.
    QJsonValue progressToken() const;
    /// The client's protocol version: as negotiated at initialize, or as the
    /// request's envelope names it in the stateless revision.
    QString protocolVersion() const;
    /// What the client said it supports ("sampling", "elicitation", "roots"):
    /// at initialize, or in the request's envelope in the stateless revision.
    QJsonObject clientCapabilities() const;
    /// True once the call has ended (finished, failed or cancelled).
    bool isDone() const;
    /// True once the client cancelled the call or went away.
    bool isCancelled() const;

    /// Sends notifications/progress with the caller's token. Does nothing when
    /// the caller sent no token, after the call ended, or when \a progress is
    /// not above the last value sent (progress only moves forward). A negative
    /// \a total leaves the total out.
    void sendProgress(double progress, double total = -1, const QString &message = QString());
    /// Sends notifications/message at \a level ("debug" ... "emergency") to
    /// this call's client, unless its logging level filters it out. In the
    /// stateless revision the level is the request's envelope logLevel; a
    /// request without one gets no log messages.
    void log(const QString &level, const QJsonValue &data, const QString &logger = QString());

    /// Asks the client for sampling/createMessage with \a params. Fails at
    /// once (through \a callback, from the event loop) when the client did not
    /// announce the capability; in the stateless revision the call itself is
    /// then answered -32021 (the client must declare the capability and ask
    /// again).
    void createMessage(const QJsonObject &params, ResponseCallback callback);
    /// Asks the client for elicitation/create with \a params.
    void elicit(const QJsonObject &params, ResponseCallback callback);
    /// Asks the client for roots/list.
    void listRoots(ResponseCallback callback);
    /// Sends any request to the client; the answer, an error or the server's
    /// request time-out reaches \a callback, unless the call is gone by then.
    /// On a stateless HTTP exchange there is no way to the client: \a callback
    /// gets error -32000 from the event loop.
    void sendRequest(const QString &method, const QJsonObject &params, ResponseCallback callback);

    /// The stateless revision's answers to an earlier requestInput(): the
    /// client's results by the keys the server chose ("params.inputResponses"
    /// of the retried request). Empty on a first round and in the older
    /// revisions.
    QJsonObject inputResponses() const;
    /// The state given to requestInput() in the round before, as the client
    /// sent it back. The server checked that it is the one it handed out
    /// (a state changed by the client is answered -32602 before the handler
    /// runs); empty on a first round.
    QString requestState() const;
    /// Ends the call, in the stateless revision, with a result that asks the
    /// client for input first ("resultType": "input_required"). \a inputRequests
    /// maps keys of the server's choosing to {method, params} of
    /// elicitation/create, sampling/createMessage or roots/list; the client
    /// answers them and sends the call again, which then runs with
    /// inputResponses() and requestState() (\a state, integrity-protected on
    /// its way through the client). A request needing a capability the
    /// request's envelope does not declare answers the call -32021 instead.
    /// In the older revisions the server asks the client itself (as elicit(),
    /// createMessage() and listRoots() do) and, once every answer is in, runs
    /// the tool's handler again on a new call with those inputResponses() and
    /// \a state; a client error ends the call with that error, a missing
    /// capability with -32601. At most 10 rounds: one more fails the call
    /// with -32603.
    void requestInput(const QJsonObject &inputRequests, const QString &state = QString());

    /// Ends the call with \a result (a tool error if result.isError()).
    void finish(const McpToolResult &result);
    /// Ends the call with a JSON-RPC error instead of a result.
    void fail(int code, const QString &message);

Q_SIGNALS:
    /// The client cancelled the call (\a reason as it gave it) or its
    /// connection ended. The call will not be answered; stop working on it.
    void cancelled(const QString &reason);

private:
    friend class McpProtocolServer;

    McpToolCall(McpProtocolServer *server, QObject *peer, const QJsonValue &id, const QString &name,
                const QJsonObject &arguments, const QJsonValue &progressToken);
    void cancel(const QString &reason);
    // Ends the call with the "result" or "error" of \a member, or with
    // \a result when given.
    void answer(const QJsonObject &member, const McpToolResult *result = nullptr);
    void failLater(const ResponseCallback &callback, int code, const QString &message);
    void askInOneRound(const QJsonObject &inputRequests, const QString &newState, const QJsonObject &missing);
    void requestWithCapability(const QString &capability, const QString &method, const QJsonObject &params,
                               ResponseCallback callback);

    QPointer<McpProtocolServer> server;
    QObject *peer = nullptr;
    QJsonValue id;
    QString name;
    QJsonObject args;
    QJsonValue token;
    double lastProgress = 0;
    bool progressSent = false;
    bool done = false;
    bool wasCancelled = false;
    // The stateless revision: what the request's envelope declared.
    bool modern = false;
    QString envelopeVersion;
    QJsonObject envelopeCapabilities;
    int envelopeLogLevel = -1; // -1: no log messages
    QJsonObject responses;
    QString state;
    int rounds = 0; // input rounds the server ran for this request (older revisions)
};

#endif
