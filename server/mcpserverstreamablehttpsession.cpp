#include "mcpserverstreamablehttpsession.h"

#include "mcptranslation_p.h"
#include "pelvaserverlog.h"

#include <QTimer>

using TextLorvaneMcpProtocolCore::McpTranslation;

/*!
    \class McpServerStreamableHttpSession
    \brief One client's session on a Streamable HTTP server that serves many.

    It carries the same four signals and send() as any transport, so that a
    host's per-peer protocol code runs unchanged on it: received() for each
    message of this client, send() for the host's answers, notifications
    and requests to it, finished() when the session ends. Its requests,
    event stream, queue and event ids are its own.
*/

McpServerStreamableHttpSession::McpServerStreamableHttpSession(McpServerStreamableHttp *server, const QByteArray &id, int idleTimeout)
    : TextLorvaneMcpProtocolCore::McpBase(server)
    , server(server)
    , idleTimer(new QTimer(this))
{
    state.id = id;
    state.owner = this;
    idleTimer->setSingleShot(true);
    idleTimer->setInterval(idleTimeout);
    connect(idleTimer, &QTimer::timeout, this, [this] {
        this->server->sessionIdle(this);
    });
    idleTimer->start();
}

McpServerStreamableHttpSession::~McpServerStreamableHttpSession()
{
    if (!ended)
        server->forgetSession(this);
}

QByteArray McpServerStreamableHttpSession::sessionId() const
{
    return state.id;
}

bool McpServerStreamableHttpSession::hasEnded() const
{
    return ended;
}

void McpServerStreamableHttpSession::connection()
{
}

void McpServerStreamableHttpSession::stop()
{
    if (!ended)
        server->endSession(this);
}

void McpServerStreamableHttpSession::send(const QJsonObject &message)
{
    if (ended) {
        // A host answering a request of a session that ended meanwhile: the
        // client is gone, nothing is wrong with the host.
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session ended, message dropped:" << state.id;
        if (!message.contains(QLatin1String("result")) && !message.contains(QLatin1String("error")))
            Q_EMIT error(McpTranslation::translate("The session has ended."));
        return;
    }
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << state.id << message;
    server->sendMessage(state, message);
}
