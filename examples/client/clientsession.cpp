#include "clientsession.h"

#include "hostutils.h"

#include "mcpprotocolplugininterface.h"

#include <QJsonArray>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

bool sameId(const QJsonValue &a, const QJsonValue &b)
{
    if (a.isDouble() && b.isDouble())
        return a.toDouble() == b.toDouble();
    return a == b;
}

QString idText(const QJsonValue &id)
{
    return id.isString() ? id.toString() : QString::number(id.toDouble());
}

QString jsonText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return QString::fromUtf8(HostUtils::compact(value.toObject()));
    return QString::fromUtf8(HostUtils::compact(QJsonObject{{key("v"), value}})).mid(5).chopped(1);
}

// The text parts of a tool result, other parts shown by their type.
QString contentText(const QJsonObject &result)
{
    QStringList parts;
    const QJsonArray content = result.value(QLatin1String("content")).toArray();
    for (const QJsonValue &item : content) {
        const QJsonObject part = item.toObject();
        const QString type = part.value(QLatin1String("type")).toString();
        if (type == QLatin1String("text"))
            parts.append(part.value(QLatin1String("text")).toString());
        else
            parts.append(QStringLiteral("[%1]").arg(type));
    }
    if (parts.isEmpty() && result.contains(QLatin1String("structuredContent")))
        parts.append(jsonText(result.value(QLatin1String("structuredContent"))));
    return parts.join(QLatin1Char('\n'));
}

}

ClientSession::ClientSession(McpProtocolPluginInterface *transport, const Options &options, QObject *parent)
    : QObject(parent)
    , transport(transport)
    , options(options)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &ClientSession::slotTimeout);
}

void ClientSession::start()
{
    connect(transport, &McpProtocolPluginInterface::started, this, &ClientSession::slotStarted);
    connect(transport, &McpProtocolPluginInterface::received, this, &ClientSession::slotReceived);
    connect(transport, &McpProtocolPluginInterface::error, this, &ClientSession::slotError);
    connect(transport, &McpProtocolPluginInterface::finished, this, &ClientSession::slotFinished);
    note(QStringLiteral("* Connecting to %1").arg(options.description));
    waitingFor = QStringLiteral("the connection");
    timer.start(options.timeoutMs);
    transport->start();
}

void ClientSession::slotStarted()
{
    if (step != Step::Connecting)
        return;
    const QJsonObject params{
        {key("protocolVersion"), options.protocolVersion},
        {key("capabilities"), QJsonObject()},
        {key("clientInfo"), QJsonObject{{key("name"), key("pelva-client")}, {key("version"), key(PELVA_VERSION)}}},
    };
    note(QStringLiteral("-> initialize (protocol %1)").arg(options.protocolVersion));
    request(Step::Initializing, QStringLiteral("initialize"), params, QStringLiteral("initialize"));
}

void ClientSession::slotReceived(const QJsonObject &message)
{
    if (options.json)
        HostUtils::printOut(QStringLiteral("< ") + QString::fromUtf8(HostUtils::compact(message)));

    const bool hasMethod = message.contains(QLatin1String("method"));
    const bool hasId = message.contains(QLatin1String("id"));
    if (hasMethod && hasId)
        handleServerRequest(message);
    else if (hasMethod)
        handleNotification(message);
    else if (hasId)
        handleResponse(message);
}

void ClientSession::handleResponse(const QJsonObject &message)
{
    if (pendingId.isUndefined() || !sameId(pendingId, message.value(QLatin1String("id"))))
        return;
    pendingId = QJsonValue(QJsonValue::Undefined);
    timer.stop();

    const QJsonValue errorValue = message.value(QLatin1String("error"));
    if (!errorValue.isUndefined()) {
        const QJsonObject error = errorValue.toObject();
        note(QStringLiteral("<- error %1: %2").arg(error.value(QLatin1String("code")).toInt()).arg(error.value(QLatin1String("message")).toString()));
        fail(Failure, QStringLiteral("%1 failed: %2").arg(waitingFor, error.value(QLatin1String("message")).toString()));
        return;
    }
    const QJsonObject result = message.value(QLatin1String("result")).toObject();

    switch (step) {
    case Step::Initializing: {
        const QJsonObject info = result.value(QLatin1String("serverInfo")).toObject();
        note(QStringLiteral("<- server %1 %2, protocol %3")
                 .arg(info.value(QLatin1String("name")).toString(), info.value(QLatin1String("version")).toString(),
                      result.value(QLatin1String("protocolVersion")).toString()));
        const QJsonObject initialized{{key("jsonrpc"), key("2.0")}, {key("method"), key("notifications/initialized")}};
        note(QStringLiteral("-> notifications/initialized"));
        sendMessage(initialized);
        if (step == Step::Ending)
            return;
        note(QStringLiteral("-> tools/list"));
        request(Step::ListingTools, QStringLiteral("tools/list"), QJsonObject(), QStringLiteral("tools/list"));
        break;
    }
    case Step::ListingTools: {
        const QJsonArray tools = result.value(QLatin1String("tools")).toArray();
        note(QStringLiteral("<- %1 tool(s)").arg(tools.size()));
        for (const QJsonValue &tool : tools) {
            const QJsonObject object = tool.toObject();
            note(QStringLiteral("     %1: %2").arg(object.value(QLatin1String("name")).toString(),
                                                  object.value(QLatin1String("description")).toString()));
        }
        nextCall();
        break;
    }
    case Step::Calling: {
        const ToolCall &call = options.calls.at(callIndex - 1);
        const QString text = contentText(result);
        if (result.value(QLatin1String("isError")).toBool()) {
            note(QStringLiteral("<- %1 reported an error: %2").arg(call.name, text));
            fail(Failure, QStringLiteral("tool %1 reported an error: %2").arg(call.name, text));
            return;
        }
        note(QStringLiteral("<- %1: %2").arg(call.name, text));
        nextCall();
        break;
    }
    case Step::Connecting:
    case Step::WaitingForNotifications:
    case Step::Ending:
        break;
    }
}

void ClientSession::handleServerRequest(const QJsonObject &message)
{
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonValue id = message.value(QLatin1String("id"));
    note(QStringLiteral("<- request %1").arg(method));
    // This client offers no capabilities; ping is the one request every peer answers.
    if (method == QLatin1String("ping")) {
        note(QStringLiteral("-> ping answered"));
        sendMessage(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), id}, {key("result"), QJsonObject()}});
    } else {
        note(QStringLiteral("-> %1 refused: method not found").arg(method));
        sendMessage(QJsonObject{
            {key("jsonrpc"), key("2.0")},
            {key("id"), id},
            {key("error"), QJsonObject{{key("code"), -32601}, {key("message"), key("Method not found")}}},
        });
    }
}

void ClientSession::handleNotification(const QJsonObject &message)
{
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    if (method == QLatin1String("notifications/message")) {
        note(QStringLiteral("<- %1 (%2): %3").arg(method, params.value(QLatin1String("level")).toString(),
                                                 jsonText(params.value(QLatin1String("data")))));
    } else {
        note(QStringLiteral("<- %1 %2").arg(method, QString::fromUtf8(HostUtils::compact(params))));
    }
    ++notificationsSeen;
    if (step == Step::WaitingForNotifications && notificationsSeen >= options.notificationsWanted)
        end(Success);
}

void ClientSession::nextCall()
{
    if (callIndex < options.calls.size()) {
        const ToolCall &call = options.calls.at(callIndex++);
        const QJsonObject params{{key("name"), call.name}, {key("arguments"), call.arguments}};
        note(QStringLiteral("-> tools/call %1 %2").arg(call.name, QString::fromUtf8(HostUtils::compact(call.arguments))));
        request(Step::Calling, QStringLiteral("tools/call"), params, QStringLiteral("tools/call %1").arg(call.name));
        return;
    }
    if (notificationsSeen < options.notificationsWanted) {
        step = Step::WaitingForNotifications;
        waitingFor = QStringLiteral("server notifications");
        timer.start(options.timeoutMs);
        return;
    }
    end(Success);
}

void ClientSession::request(Step next, const QString &method, const QJsonObject &params, const QString &what)
{
    step = next;
    pendingId = nextId++;
    waitingFor = what;
    QJsonObject message{{key("jsonrpc"), key("2.0")}, {key("id"), pendingId}, {key("method"), method}};
    if (!params.isEmpty())
        message.insert(key("params"), params);
    timer.start(options.timeoutMs);
    sendMessage(message);
}

void ClientSession::sendMessage(const QJsonObject &message)
{
    if (options.json)
        HostUtils::printOut(QStringLiteral("> ") + QString::fromUtf8(HostUtils::compact(message)));
    transport->send(message);
}

void ClientSession::slotError(const QString &text)
{
    fail(Failure, text);
}

void ClientSession::slotFinished()
{
    fail(Failure, QStringLiteral("the connection to the server ended"));
}

void ClientSession::slotTimeout()
{
    if (step == Step::WaitingForNotifications) {
        fail(TimedOut, QStringLiteral("timed out: %1 of %2 server notifications arrived within %3 s")
                           .arg(notificationsSeen).arg(options.notificationsWanted).arg(options.timeoutMs / 1000.0));
    } else if (step == Step::Connecting) {
        fail(TimedOut, QStringLiteral("timed out: no connection within %1 s").arg(options.timeoutMs / 1000.0));
    } else {
        fail(TimedOut, QStringLiteral("timed out: no answer to %1 (id %2) within %3 s")
                           .arg(waitingFor, idText(pendingId)).arg(options.timeoutMs / 1000.0));
    }
}

void ClientSession::note(const QString &line)
{
    if (!options.json)
        HostUtils::printOut(line);
}

void ClientSession::fail(ExitStatus status, const QString &text)
{
    if (step == Step::Ending)
        return;
    HostUtils::printError(QStringLiteral("pelva-client: %1").arg(text));
    end(status);
}

void ClientSession::end(ExitStatus status)
{
    if (step == Step::Ending)
        return;
    step = Step::Ending;
    timer.stop();
    // What stopping reports (a cancelled stream, finished()) is not news.
    disconnect(transport, nullptr, this, nullptr);
    transport->stop();
    if (status == Success)
        note(QStringLiteral("* Done"));
    // Let the session's DELETE reach the server before the program ends.
    HostUtils::whenNetworkIdle(transport, 3000, [this, status] { Q_EMIT done(status); });
}
