#ifndef MCPPROTOCOLREPLY_H
#define MCPPROTOCOLREPLY_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

class McpProtocolClient;
class QTimer;

/*!
    \brief The answer to one request of McpProtocolClient, to come.

    Like a network reply, it emits finished() exactly once, and then holds
    either result() or an error (errorCode(), errorMessage(), errorData()).
    What ends the request on each path:
    - the server's result: finished() without error;
    - the server's error answer: finished() with the server's code and
      message (a tool that failed is a result with "isError", not this);
    - the transport failing the request (a lost connection, the
      transport's own time-out, a failed POST): the transport answers it
      with a synthetic error, code ConnectionClosed (-32000), with the
      transport's text;
    - the time-out (setTimeout(), McpProtocolClient::setRequestTimeout()):
      notifications/cancelled goes to the server, then finished() with
      TimedOut;
    - abort(): notifications/cancelled goes to the server, then finished()
      with Aborted;
    - the transport's end (the server went away, or the host stopped the
      transport): finished() with ConnectionClosed, before the client's
      disconnected();
    - a transport that fails to start, for the initialize reply: finished()
      with ConnectionClosed and the transport's text, from the event loop;
    - too many requests waiting, or no transport attached: finished() with
      ConnectionClosed from the event loop, nothing sent;
    - the client's destruction: finished() with ConnectionClosed.

    In the stateless revision, an answer -32022 (unsupported protocol
    version) that lists a version the client speaks does not end the reply:
    the client resends the request once with that version (the one asked
    for when it is listed; the same id), and the answer to that ends it.

    An answer arriving after the reply finished is dropped. progress() comes
    only before finished(), for requests that asked for progress
    (McpProtocolClient::callTool(), or a request whose params carry a
    progress token).

    The reply belongs to the client; the host may delete it with
    deleteLater() once finished, or leave it to the client. Deleting a reply
    still waiting cancels the request on the server, without finished().
*/
class PELVACLIENT_EXPORT McpProtocolReply : public QObject
{
    Q_OBJECT
public:
    /*! Error codes of the replies that the server did not answer. */
    enum LocalError {
        ConnectionClosed = -32000, //!< The transport failed the request, ended, or could not start.
        TimedOut = -32001,         //!< No answer within the time-out.
        Aborted = -32800,          //!< abort() was called.
    };
    Q_ENUM(LocalError)

    /*! Deleting a reply still waiting cancels the request on the server. */
    ~McpProtocolReply() override;

    /*! The request's method. */
    QString method() const;
    /*! The request's id on the wire. */
    QJsonValue id() const;
    /*! True once finished() was emitted. */
    bool isFinished() const;
    /*! True when the request ended without a result. */
    bool hasError() const;
    /*! The result, once finished without error. */
    QJsonObject result() const;
    /*! The result's "resultType" in the stateless revision: "complete"
        when the result gives none, another value (such as
        "input_required") as the server gave it; empty before finished()
        and with an error. The result itself is kept as received. */
    QString resultType() const;
    /*! The JSON-RPC error code; 0 without error. */
    int errorCode() const;
    /*! The error's message; empty without error. */
    QString errorMessage() const;
    /*! The error's "data", if any. */
    QJsonValue errorData() const;

    /*! Sets this request's time-out to \a milliseconds counted from now
        (0 or less: none). Progress from the server starts it again. Nothing
        once finished. */
    void setTimeout(int milliseconds);
    /*! This request's time-out in milliseconds, as last set (0 or less: none). */
    int timeout() const;

public Q_SLOTS:
    /*! Gives up the request: tells the server with notifications/cancelled
        (not for initialize) and finishes with the error Aborted. Nothing
        once finished. */
    void abort();

Q_SIGNALS:
    /*! The server reported \a progress of \a total (negative when unknown),
        with \a message (may be empty). */
    void progress(double progress, double total, const QString &message);
    /*! The request ended; emitted exactly once. */
    void finished();

private:
    friend class McpProtocolClient;

    McpProtocolReply(McpProtocolClient *client, const QString &method, const QJsonValue &id);
    void finishWith(const QJsonObject &result, const QJsonObject &error);
    void cancelOnServer(const QString &reason);
    void extendTimeout(int milliseconds);

    QPointer<McpProtocolClient> client;
    QString requestMethod;
    QJsonValue requestId;
    QByteArray progressKey;
    // In the stateless revision: the request as sent, for one resend after -32022.
    QJsonObject sentMessage;
    bool resent = false;
    QJsonObject resultObject;
    QJsonObject errorObject;
    QTimer *timer = nullptr;
    int timeoutMs = 0;
    bool done = false;
};

#endif
