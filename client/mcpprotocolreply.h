#ifndef MCPPROTOCOLREPLY_H
#define MCPPROTOCOLREPLY_H

#include "pelvaclient_export.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

class McpProtocolClient;
class QTimer;

/*!
    \brief The answer to one request of McpProtocolClient, to come.

    Like a network reply: it emits finished() exactly once, whatever ends the
    request (the server's result or error, the time-out, abort(), the end of
    the transport, the client's destruction), then holds result() or the
    error. progress() comes before it for calls that report progress. The
    reply belongs to the client; the host deletes it with deleteLater() once
    finished, or leaves it to the client. Deleting a reply still waiting
    cancels the request on the server, without finished().
*/
class PELVACLIENT_EXPORT McpProtocolReply : public QObject
{
    Q_OBJECT
public:
    /// Error codes of the replies that the server did not answer.
    enum LocalError {
        ConnectionClosed = -32000, ///< The transport ended or failed first.
        TimedOut = -32001,         ///< No answer within the time-out.
        Aborted = -32800,          ///< abort() was called.
    };
    Q_ENUM(LocalError)

    ~McpProtocolReply() override;

    /// The request's method.
    QString method() const;
    /// The request's id on the wire.
    QJsonValue id() const;
    /// True once finished() was emitted.
    bool isFinished() const;
    /// True when the request ended without a result.
    bool hasError() const;
    /// The result, once finished without error.
    QJsonObject result() const;
    /// The JSON-RPC error code, 0 without error.
    int errorCode() const;
    /// The error's message.
    QString errorMessage() const;
    /// The error's "data", if any.
    QJsonValue errorData() const;

    /// Sets this request's time-out, counted from now (0: none). Progress
    /// from the server starts it again.
    void setTimeout(int milliseconds);

public Q_SLOTS:
    /// Gives up the request: tells the server with notifications/cancelled
    /// and finishes with the error Aborted. Nothing once finished.
    void abort();

Q_SIGNALS:
    /// The server reported progress (\a total is negative when unknown).
    void progress(double progress, double total, const QString &message);
    /// The request ended; emitted exactly once.
    void finished();

private:
    friend class McpProtocolClient;

    McpProtocolReply(McpProtocolClient *client, const QString &method, const QJsonValue &id);
    void finishWith(const QJsonObject &result, const QJsonObject &error);
    void cancelOnServer(const QString &reason);

    QPointer<McpProtocolClient> client;
    QString requestMethod;
    QJsonValue requestId;
    QJsonObject resultObject;
    QJsonObject errorObject;
    QTimer *timer = nullptr;
    int timeoutMs = 0;
    bool done = false;
};

#endif
