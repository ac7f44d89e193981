#ifndef BRIDGE_H
#define BRIDGE_H

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QTcpSocket;

namespace TextLorvaneMcpProtocolCore {
class McpBase;
class McpProtocolPluginInterface;
}

// Joins a server transport ("served": where the application is) to a client
// transport ("remote": where the MCP server is) and passes whole messages both
// ways. It keeps just enough to end cleanly: the requests still waiting for
// the remote's answer, so that none is left unanswered when the remote goes.
//
// When the application and the remote speak different protocol revisions it
// translates: an application of the initialize revisions is answered
// initialize, ping and logging/setLevel by the bridge and its other messages
// reach a stateless remote with the per-request envelope; an application of
// the stateless revision reaches a remote of the initialize revisions through
// one session the bridge opens, its envelopes stripped. Translated requests
// travel under ids of the bridge's own, so that nothing the bridge or the
// application sends can collide on the remote.
class Bridge : public QObject
{
    Q_OBJECT
public:
    enum ExitStatus {
        ServedSideClosed = 0, // the application's side ended (or SIGINT/SIGTERM); remote session stopped
        UsageError = 2,
        ServeFailed = 3, // the served side could not start
        RemoteUnreachable = 4, // the remote could not be started or reached before it answered anything
        RemoteLost = 5, // the remote ended or became unreachable during the session
    };

    // `remoteUrl` (HTTP remotes only) is where to check, after a remote error,
    // whether the remote server is still there.
    Bridge(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *served,
           TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *remote,
           const QUrl &remoteUrl, QObject *parent = nullptr);
    // One session of a multi-session HTTP server in front of a remote of its
    // own: the session's end (finished()) stops that remote.
    Bridge(TextLorvaneMcpProtocolCore::McpBase *servedSession,
           TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *remote,
           const QUrl &remoteUrl, QObject *parent = nullptr);
    // The stateless exchanges of an HTTP server, all in front of one remote
    // (addExchange()): every request travels under an id of the bridge's own,
    // and each answer goes back on the exchange of its request.
    Bridge(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *remote, const QUrl &remoteUrl, QObject *parent = nullptr);

    // A stateless exchange of the HTTP server: its message goes to the remote.
    void addExchange(TextLorvaneMcpProtocolCore::McpBase *exchange);

    // What is known of the remote's revision before any traffic.
    struct Upstream {
        // Stateless (2026-07-28 and later): no initialize, an envelope on every message.
        bool stateless = false;
        // The stateless version the remote agreed to.
        QString version;
        // Its server/discover answer, from which an initialize is answered.
        QJsonObject serverInfo;
        QJsonObject capabilities;
        QString instructions;
        // Set when server/discover failed: why an initialize cannot be answered.
        QString unavailable;
    };

    // How errors name the remote: its URL or command line.
    void setRemoteName(const QString &name);
    // Before start(); the default is a remote of the initialize revisions.
    void setUpstream(const Upstream &upstream);
    void start();
    void shutdown(ExitStatus status, const QString &reason = QString());

Q_SIGNALS:
    // Both sides are up.
    void ready();
    void done(int exitStatus);

private:
    void slotRemoteStarted();
    void slotRemoteReceived(const QJsonObject &message);
    void slotRemoteError(const QString &text);
    void slotRemoteFinished();
    void slotServedStarted();
    void slotServedReceived(const QJsonObject &message);
    void slotServedError(const QString &text);
    void slotServedFinished();
    void slotServedSessionTerminated();

    template<typename Served>
    void connectServed(Served *side);
    // A message of the application and, for a stateless exchange, the exchange it came on.
    struct Held {
        QJsonObject message;
        QPointer<TextLorvaneMcpProtocolCore::McpBase> exchange;
    };
    Held hold(const QJsonObject &message) const;
    void forwardHeld(const Held &held);
    void answerHeld(const Held &held, const QString &text);
    void relayProgress(QJsonObject message);
    void sendToServed(const QJsonObject &message);
    void forward(const QJsonObject &message);
    void restartRemote();
    bool canRenewRemote() const;
    void renewRemote();
    void answerForwardedRequests(const QString &text);
    void checkRemoteAlive();
    void failBeforeStart(const QString &reason);
    void answerOpenRequests(const QString &text);
    void answerIfRequest(const QJsonObject &message, const QString &text);
    void answerWithError(const QJsonValue &id, const QString &text);
    static QByteArray idKey(const QJsonValue &id);

    // Translation between revisions.
    enum class Translation { None, ToStateless, ToSession };
    static bool carriesEnvelope(const QJsonObject &message);
    void forwardToStateless(const QJsonObject &message);
    void forwardToSession(const QJsonObject &message);
    void openUpstreamSession(const QJsonObject &firstMessage);
    void upstreamSessionAnswered(const QJsonObject &message);
    void answerLocally(const QJsonValue &id, const QJsonObject &result);
    void answerError(const QJsonValue &id, const QJsonObject &error);
    void sendTranslatedRequest(QJsonObject message, Translation translation);
    void sendTranslated(QJsonObject message, QJsonObject params, Translation translation);
    QJsonValue upstreamIdOf(const QJsonValue &servedId) const;
    void forgetCancelled(const QJsonValue &upstreamId);
    static QJsonObject translatedAnswer(QJsonObject message, const QJsonValue &servedId, const QString &method, Translation translation);
    void resetUpstreamSession();

    TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *served = nullptr;
    TextLorvaneMcpProtocolCore::McpBase *servedSession = nullptr;
    TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *remote;
    QUrl remoteUrl;
    QString remoteName;
    QPointer<QTcpSocket> probe;

    // Requests passed to the remote and not answered yet, by compact id.
    struct OpenRequest {
        quint64 order;
        QJsonValue id; // as the application sent it
        Translation translation = Translation::None;
        QString method; // of a translated request
        // Stateless exchanges: where the answer goes, and the progress token the client chose.
        QPointer<TextLorvaneMcpProtocolCore::McpBase> exchange = {};
        QJsonValue progressToken = {};
    };
    QHash<QByteArray, OpenRequest> openRequests;
    quint64 requestsForwarded = 0;
    // Messages from the served side while the remote (re)starts.
    QList<Held> waiting;
    // Serving stateless exchanges (no served side of its own), and the one whose message is handled.
    bool exchangeMode = false;
    QPointer<TextLorvaneMcpProtocolCore::McpBase> currentExchange;
    bool remoteRunning = false;
    bool remoteStartedOnce = false;
    bool remoteAnswered = false;
    bool remoteInitialized = false;
    // Stopped after the application ended its session; started again by its next message.
    bool remoteIdle = false;
    bool restarting = false;
    // The application's initialize and notifications/initialized, replayed to
    // start a new remote session when the old one is gone.
    QJsonObject lastInitialize;
    QJsonObject lastInitialized;
    // The remote said its session is gone (404): a restarted server.
    bool remoteSessionLost = false;
    // A new remote session is being set up; the application's messages wait.
    bool renewing = false;
    // Renewals since the remote last answered a request of the application.
    int renewalsInARow = 0;
    bool servedStartRequested = false;
    bool servedRunning = false;
    bool stopping = false;
    // The remote failed before it ever started; the served side is only being drained.
    bool failing = false;
    QString failReason;

    Upstream upstream;
    // Ids of the requests the bridge sends in translation (its own and the application's).
    qint64 nextUpstreamId = 1;
    // What an application of the initialize revisions told in its initialize
    // and logging/setLevel: the envelope of its messages to a stateless remote.
    QJsonObject servedCapabilities;
    QJsonObject servedClientInfo;
    QString servedLogLevel;
    // The session the bridge opens for an application of the stateless
    // revision on a remote of the initialize revisions.
    enum class UpstreamSession { None, Opening, Open } upstreamSession = UpstreamSession::None;
    QJsonObject upstreamInitializeResult;
    QList<Held> awaitingSession;
    QString upstreamLogLevel;
    // The bridge's own requests in that session (initialize, logging/setLevel), by compact id.
    QHash<QByteArray, QString> ownRequests;
    // The application spoke the stateless revision: it gets no server requests it cannot answer.
    bool servedStateless = false;
};

#endif
