#ifndef CLIENTSESSION_H
#define CLIENTSESSION_H

#include "mcpprotocolclient.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class McpProtocolReply;

namespace TextLorvaneMcpProtocolCore {
class McpProtocolPluginInterface;
}

// One run of pelva-client: connect (initialize, notifications/initialized),
// tools/list, the tool calls asked for, then (optionally) waiting for server
// notifications. Prints a transcript and reports how the run ended.
class ClientSession : public QObject
{
    Q_OBJECT
public:
    enum ExitStatus {
        Success = 0,
        CouldNotConnect = 1, // the server could not be started or reached, or failed before initialize was answered
        UsageError = 2,
        TimedOut = 3,
        ErrorAnswer = 4, // the server answered with a JSON-RPC error, or a tool reported an error
        ConnectionLost = 5, // the connection failed or ended after initialize was answered
    };

    enum class Transport { Stdio, StreamableHttp, Sse };

    struct ToolCall {
        QString name;
        QJsonObject arguments;
    };

    struct Options {
        QString description; // what the transport connects to, for the transcript
        Transport transport = Transport::Stdio;
        QString target; // the command line or the URL, to name in errors
        QString protocolVersion;
        // initialize, the stateless revision, or server/discover first and initialize unless it is answered as such.
        McpProtocolClient::ProtocolRevision revision = McpProtocolClient::AutomaticRevision;
        QList<ToolCall> calls;
        int notificationsWanted = 0;
        int timeoutMs = 30000;
        bool caCertificateGiven = false;
        bool json = false;
        bool progress = false; // ask for progress on each call and show it on standard error
    };

    // What an HTTP status means to someone connecting, e.g. 401: the token was refused or missing.

    ClientSession(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport, const Options &options, QObject *parent = nullptr);

    void start();
    // The user has to act elsewhere (authorize in a browser): the current wait
    // lasts at least this long.
    void waitForUser(int milliseconds);

Q_SIGNALS:
    void done(int exitStatus);

private:
    enum class Step {
        Connecting,
        Initializing,
        ListingTools,
        Calling,
        WaitingForNotifications,
        Ending,
    };

    void slotStarted();
    void slotError(const QString &text);
    void slotFinished();
    void slotTimeout();

    void slotAnswered();
    void slotNotification(const QString &method, const QJsonObject &params);
    void slotServerRequest(const QJsonObject &request, const QJsonObject &answer);
    void nextCall();
    void waitFor(Step next, McpProtocolReply *reply, const QString &what);
    void showProgress(double progress, double total, const QString &message);
    void endProgress();
    bool serverHasEnded() const;
    QString serverEndedText() const;
    QString failureDetail(const QString &text) const;
    void note(const QString &line);
    void fail(ExitStatus status, const QString &text);
    void end(ExitStatus status);

    TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport;
    McpProtocolClient *client;
    Options options;
    Step step = Step::Connecting;
    // The request we wait for, and how to name it in a time-out message.
    QPointer<McpProtocolReply> pending;
    QJsonValue pendingId;
    QString waitingFor;
    // The wait for server notifications, once the calls are done.
    QTimer notificationTimer;
    qsizetype callIndex = 0;
    int notificationsSeen = 0;
    // The progress token of the call under way (with --progress).
    QString progressToken;
    bool progressLineOpen = false;
};

#endif
