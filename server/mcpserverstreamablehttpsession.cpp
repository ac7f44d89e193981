/*
 * Gives the host a transport object for one client while leaving the protocol work to the server.
 * Calls on it first check whether it has ended, then go to one of two sets of server functions,
 * depending on whether an exchange record is set. The session record is created in both cases and
 * carries a pointer back to this object. No method here sets the ended flag; they only read it.
 */
#include "mcpserverstreamablehttpsession.h"
#include "mcpserverstreamablehttp_p.h"

#include "mcptranslation_p.h"
#include "pelvaserverlog.h"

#include <QTimer>

using TextLorvaneMcpProtocolCore::McpTranslation;

McpServerStreamableHttpSession::McpServerStreamableHttpSession(McpServerStreamableHttp *server, const QByteArray &id, int idleTimeout)
    : TextLorvaneMcpProtocolCore::McpBase(server)
    , server(server)
    , state(std::make_unique<McpServerStreamableHttp::Session>())
    , idleTimer(new QTimer(this))
{
    state->id = id;
    state->owner = this;
    idleTimer->setSingleShot(true);
    idleTimer->setInterval(idleTimeout);
    connect(idleTimer, &QTimer::timeout, this, [this] {
        // The explicit this-> is needed: a bare server would name the constructor's parameter,
        // which the lambda does not capture.
        this->server->sessionIdle(this);
    });
    // An exchange (no idle time) ends with its request.
    if (idleTimeout > 0)
        idleTimer->start();
}

McpServerStreamableHttpSession::~McpServerStreamableHttpSession()
{
    // Once ended, destruction makes no further call into the server.
    if (ended)
        return;
    if (exchange)
        server->forgetExchange(this);
    else
        server->forgetSession(this);
}

QByteArray McpServerStreamableHttpSession::sessionId() const
{
    return state->id;
}

bool McpServerStreamableHttpSession::hasEnded() const
{
    return ended;
}

bool McpServerStreamableHttpSession::isStateless() const
{
    return exchange != nullptr;
}

QList<QPair<QByteArray, QByteArray>> McpServerStreamableHttpSession::requestHeaders() const
{
    return headers;
}

void McpServerStreamableHttpSession::connection()
{
}

void McpServerStreamableHttpSession::stop()
{
    if (ended)
        return;
    if (exchange)
        server->endExchange(this);
    else
        server->endSession(this);
}

void McpServerStreamableHttpSession::send(const QJsonObject &message)
{
    if (ended) {
        // A host answering a request of a session that ended meanwhile: the
        // client is gone, nothing is wrong with the host.
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session ended, message dropped:" << state->id;
        // A message with neither key is a request or notification, so its loss is reported:
        // {"id":7,"result":{}} is only logged, {"method":"x"} also emits error().
        if (!message.contains(QLatin1String("result")) && !message.contains(QLatin1String("error")))
            Q_EMIT error(McpTranslation::translate("The session has ended."));
        return;
    }
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << state->id << message;
    if (exchange)
        server->sendOnExchange(this, message);
    else
        server->sendMessage(*state, message);
}

void McpServerStreamableHttpSession::sendResponseText(const QJsonValue &id, const std::function<void(QByteArray &)> &write)
{
    // Only responses come this way, so no error() is needed; write is never called and the text is
    // not built.
    if (ended) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Session ended, message dropped:" << state->id;
        return;
    }
    if (exchange)
        server->answerExchangeText(this, id, write);
    else
        server->deliverResponseText(*state, id, write);
}
