/*
 * Runs a small HTTP server on the loopback address that waits for the browser to return from an
 * authorization. listen() binds the port and starts the timer, slotNewConnection() gives each
 * accepted socket a buffer, and slotRead() collects bytes there until the request head is
 * complete. A matching callback is answered, the server closed and redirected() emitted; other
 * requests get an error page while the wait goes on. If the timer fires first, slotTimeout() drops
 * everything and emits failed(). Port, path, timeout and expected state should be set before
 * listen().
 */
#include "mcpoauthredirectlistener_p.h"

#include "mcpoauthutils_p.h"
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

#include <mcptranslation_p.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {
constexpr qsizetype MaximumHeadSize = 8192;
constexpr int MaximumConnections = 8;
}

McpOAuthRedirectListener::McpOAuthRedirectListener(QObject *parent)
    : QObject(parent)
    , tcpServer(new QTcpServer(this))
    , timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(tcpServer, &QTcpServer::newConnection, this, &McpOAuthRedirectListener::slotNewConnection);
    connect(timer, &QTimer::timeout, this, &McpOAuthRedirectListener::slotTimeout);
}

McpOAuthRedirectListener::~McpOAuthRedirectListener()
{
    // The buffers member is destroyed before the base class deletes the child server and its
    // sockets, so the sockets are detached from this object first.
    close();
}

void McpOAuthRedirectListener::setPort(quint16 value)
{
    listenPort = value;
}

quint16 McpOAuthRedirectListener::port() const
{
    return listenPort;
}

void McpOAuthRedirectListener::setPath(const QString &value)
{
    // "done" becomes "/done", and an empty value becomes "/". slotRead() compares request paths
    // with this form.
    callbackPath = value.startsWith(QLatin1Char('/')) ? value : QLatin1Char('/') + value;
}

QString McpOAuthRedirectListener::path() const
{
    return callbackPath;
}

void McpOAuthRedirectListener::setTimeout(int milliseconds)
{
    if (milliseconds < 1) {
        refuseSetting("timeout", milliseconds);
        return;
    }
    timeoutMs = milliseconds;
}

void McpOAuthRedirectListener::setExpectedState(const QByteArray &state)
{
    // The value stays in force across close() and listen() until it is replaced.
    stateToMatch = state;
}

QByteArray McpOAuthRedirectListener::expectedState() const
{
    return stateToMatch;
}

int McpOAuthRedirectListener::timeout() const
{
    return timeoutMs;
}

bool McpOAuthRedirectListener::listen()
{
    // Ends an earlier wait first, so calling this again starts over with a fresh server, no old
    // sockets and the full timeout.
    close();
    if (!tcpServer->listen(QHostAddress::LocalHost, listenPort)) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect listener failed:" << tcpServer->errorString();
        return false;
    }
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect listener on port" << tcpServer->serverPort();
    timer->start(timeoutMs);
    return true;
}

bool McpOAuthRedirectListener::isListening() const
{
    return tcpServer->isListening();
}

QString McpOAuthRedirectListener::errorString() const
{
    return tcpServer->errorString();
}

QUrl McpOAuthRedirectListener::redirectUri() const
{
    if (!tcpServer->isListening())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    // The port really bound, which differs from listenPort when that is 0 and the system picked
    // one.
    url.setPort(tcpServer->serverPort());
    url.setPath(callbackPath);
    return url;
}

void McpOAuthRedirectListener::close()
{
    timer->stop();
    tcpServer->close();
    // The keys are copied and the hash cleared before any socket is touched. abort() can emit
    // disconnected() at once, and the handler for it changes buffers, so each socket is also
    // disconnected from this object beforehand.
    const QList<QTcpSocket *> sockets = buffers.keys();
    buffers.clear();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void McpOAuthRedirectListener::slotNewConnection()
{
    while (QTcpSocket *socket = tcpServer->nextPendingConnection()) {
        // Counts the sockets still waiting for a complete request; answer() and a disconnect both
        // remove theirs from the hash.
        if (buffers.size() >= MaximumConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { slotRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void McpOAuthRedirectListener::slotRead(QTcpSocket *socket)
{
    auto it = buffers.find(socket);
    if (it == buffers.end())
        return;
    it->append(socket->readAll());
    const qsizetype headEnd = it->indexOf("\r\n\r\n");
    // TCP may deliver the head in pieces, so an incomplete one stays buffered for the next
    // readyRead(), up to the size limit.
    if (headEnd < 0) {
        if (it->size() > MaximumHeadSize) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect request too large, dropped";
            answer(socket, "431 Request Header Fields Too Large", {});
        }
        return;
    }
    const QByteArray requestLine = it->left(it->indexOf("\r\n"));
    const QByteArrayList parts = requestLine.split(' ');
    QUrl target;
    // "GET /callback?code=abc HTTP/1.1" splits into three parts and the middle one is the target.
    // For other methods or shapes target stays empty, which is not valid and leads to the 404
    // below.
    if (parts.size() == 3 && parts[0] == "GET")
        target = QUrl::fromEncoded(parts[1]);
    if (!target.isValid() || target.path() != callbackPath) {
        answer(socket, "404 Not Found", {});
        return;
    }

    if (!stateToMatch.isEmpty()) {
        const QString state = McpOAuthUtils::formValue(McpOAuthUtils::formDecode(target.query(QUrl::FullyEncoded).toLatin1()),
                                                       QStringLiteral("state"));
        // This check comes before the error parameter is looked at, so a refusal with the wrong
        // state does not end the wait either.
        if (state != QString::fromLatin1(stateToMatch)) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect with another state ignored, still waiting";
            answer(socket, "400 Bad Request",
                   "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Authorization</title></head>"
                   "<body><p>This answer does not belong to the authorization under way. Finish the sign-in in "
                   "the window opened for it.</p></body></html>");
            return;
        }
    }

    // Has to be built before the server is closed below, since redirectUri() is empty once it no
    // longer listens.
    QUrl url = redirectUri();
    url.setQuery(target.query(QUrl::FullyEncoded), QUrl::StrictMode);
    // Only what is known now: the answer came; whether it grants access is
    // decided after the code has been exchanged.
    const bool refused = !McpOAuthUtils::formValue(McpOAuthUtils::formDecode(target.query(QUrl::FullyEncoded).toLatin1()),
                                                   QStringLiteral("error"))
                              .isEmpty();
    answer(socket, "200 OK",
           refused ? QByteArrayLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Authorization</title></head>"
                                       "<body><p>The authorization was not granted. You may close this window; the application "
                                       "says what to do next.</p></body></html>")
                   : QByteArrayLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Authorization</title></head>"
                                       "<body><p>The answer was received and is being checked. You may close this window and "
                                       "return to the application.</p></body></html>"));
    // One redirect only: close before telling, so a second one cannot arrive.
    timer->stop();
    // Closing the server does not close sockets it has already accepted, so the page just written
    // can still reach the browser. Receivers of redirected() already find isListening() false.
    tcpServer->close();
    Q_EMIT redirected(url);
}

void McpOAuthRedirectListener::answer(QTcpSocket *socket, const QByteArray &status, const QByteArray &body)
{
    buffers.remove(socket);
    // Removes the read and disconnect handlers, so later data on this socket is not treated as
    // another request. Deleting the socket is then arranged again below.
    socket->disconnect(this);
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body);
    socket->disconnectFromHost();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // If the connection closed at once, disconnected() was emitted before the connect above and
    // will not come again, so the socket is deleted directly.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void McpOAuthRedirectListener::slotTimeout()
{
    // Closing comes before the signal, so a receiver of failed() may call listen() again without
    // this function then shutting down the new wait.
    close();
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "OAuth redirect did not arrive in time";
    Q_EMIT failed(McpTranslation::translate("No authorization redirect arrived in time: run again and finish the sign-in in the browser sooner."));
}
