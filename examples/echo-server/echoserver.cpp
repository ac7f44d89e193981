#include "echoserver.h"

#include "mcpbase.h"
#include "mcpprotocolplugininterface.h"

#include <QJsonArray>
#include <QThread>
#include <QTimer>

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

QJsonObject buildToolList()
{
    const QJsonObject echoSchema{
        {key("type"), key("object")},
        {key("properties"), QJsonObject{{key("text"), QJsonObject{{key("type"), key("string")}, {key("description"), key("The text to return.")}}}}},
        {key("required"), QJsonArray{key("text")}},
    };
    const QJsonObject notifySchema{
        {key("type"), key("object")},
        {key("properties"), QJsonObject{
            {key("count"), QJsonObject{{key("type"), key("integer")}, {key("minimum"), 0}, {key("maximum"), EchoServer::maximumNotifications},
                                       {key("description"), key("How many notifications to send (default 1).")}}},
            {key("text"), QJsonObject{{key("type"), key("string")}, {key("description"), key("Text carried by each notification.")}}},
            {key("blockMs"), QJsonObject{{key("type"), key("integer")}, {key("minimum"), 0}, {key("maximum"), EchoServer::maximumStepMs},
                                         {key("description"), key("Milliseconds to block the event loop after the notifications, "
                                                                  "like a host doing synchronous work (default 0).")}}},
        }},
    };
    const QJsonObject slowSchema{
        {key("type"), key("object")},
        {key("properties"), QJsonObject{
            {key("steps"), QJsonObject{{key("type"), key("integer")}, {key("minimum"), 1}, {key("maximum"), EchoServer::maximumSteps},
                                       {key("description"), key("How many steps the work takes (default 5).")}}},
            {key("stepMs"), QJsonObject{{key("type"), key("integer")}, {key("minimum"), 0}, {key("maximum"), EchoServer::maximumStepMs},
                                        {key("description"), key("Milliseconds per step (default 200).")}}},
        }},
    };
    const QJsonArray tools{
        QJsonObject{{key("name"), key("echo")}, {key("description"), key("Returns the text it is given.")}, {key("inputSchema"), echoSchema}},
        QJsonObject{{key("name"), key("notify")},
                    {key("description"), key("Sends COUNT notifications/message to the client, blocks for BLOCKMS, then answers.")},
                    {key("inputSchema"), notifySchema}},
        QJsonObject{{key("name"), key("slow")},
                    {key("description"), key("Works for STEPS steps of STEPMS milliseconds, reporting progress after each "
                                             "when the call asks for it, then answers.")},
                    {key("inputSchema"), slowSchema}},
    };
    return QJsonObject{{key("tools"), tools}};
}

}

const QStringList EchoServer::supportedProtocolVersions = {
    QStringLiteral("2025-06-18"),
    QStringLiteral("2025-03-26"),
    QStringLiteral("2024-11-05"),
};

EchoServer::EchoServer(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport, QObject *parent)
    : QObject(parent)
    , send([transport](const QJsonObject &message) { transport->send(message); })
    , toolList(buildToolList())
{
    connect(transport, &TextLorvaneMcpProtocolCore::McpProtocolPluginInterface::received, this, &EchoServer::handle);
}

EchoServer::EchoServer(TextLorvaneMcpProtocolCore::McpBase *session, QObject *parent)
    : QObject(parent)
    , send([session](const QJsonObject &message) { session->send(message); })
    , toolList(buildToolList())
{
    connect(session, &TextLorvaneMcpProtocolCore::McpBase::received, this, &EchoServer::handle);
}

void EchoServer::handle(const QJsonObject &message)
{
    const QJsonValue method = message.value(QLatin1String("method"));
    const QJsonValue id = message.value(QLatin1String("id"));
    // Notifications (initialized, cancelled, ...) and the client's responses need no answer.
    if (!method.isString() || id.isUndefined())
        return;
    const QString name = method.toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();

    if (name == QLatin1String("tools/call"))
        callTool(id, params);
    else if (name == QLatin1String("tools/list"))
        reply(id, toolList);
    else if (name == QLatin1String("initialize"))
        initialize(id, params);
    else if (name == QLatin1String("ping") || name == QLatin1String("logging/setLevel"))
        reply(id, QJsonObject());
    else
        replyError(id, -32601, QStringLiteral("Method not found"));
}

void EchoServer::initialize(const QJsonValue &id, const QJsonObject &params)
{
    const QString requested = params.value(QLatin1String("protocolVersion")).toString();
    const QString version = supportedProtocolVersions.contains(requested) ? requested : supportedProtocolVersions.first();
    reply(id, QJsonObject{
        {key("protocolVersion"), version},
        {key("capabilities"), QJsonObject{{key("tools"), QJsonObject()}, {key("logging"), QJsonObject()}}},
        {key("serverInfo"), QJsonObject{{key("name"), key("pelva-echo-server")}, {key("version"), key(PELVA_VERSION)}}},
    });
}

void EchoServer::callTool(const QJsonValue &id, const QJsonObject &params)
{
    const QString tool = params.value(QLatin1String("name")).toString();
    const QJsonObject arguments = params.value(QLatin1String("arguments")).toObject();

    if (tool == QLatin1String("echo")) {
        const QJsonValue text = arguments.value(QLatin1String("text"));
        if (!text.isString()) {
            replyError(id, -32602, QStringLiteral("Invalid params: echo needs a string \"text\""));
            return;
        }
        reply(id, textResult(text.toString()));
        return;
    }

    if (tool == QLatin1String("notify")) {
        const QJsonValue countValue = arguments.value(QLatin1String("count"));
        const double count = countValue.isUndefined() ? 1 : countValue.toDouble(-1);
        if (count < 0 || count > maximumNotifications || count != int(count)) {
            replyError(id, -32602, QStringLiteral("Invalid params: notify needs a whole \"count\" from 0 to %1").arg(maximumNotifications));
            return;
        }
        const double blockMs = arguments.value(QLatin1String("blockMs")).toDouble(0);
        if (blockMs < 0 || blockMs > maximumStepMs || blockMs != int(blockMs)) {
            replyError(id, -32602, QStringLiteral("Invalid params: notify needs a whole \"blockMs\" from 0 to %1").arg(maximumStepMs));
            return;
        }
        const int total = int(count);
        const QString text = arguments.value(QLatin1String("text")).toString(QStringLiteral("notification"));
        for (int i = 1; i <= total; ++i) {
            send(QJsonObject{
                {key("jsonrpc"), key("2.0")},
                {key("method"), key("notifications/message")},
                {key("params"), QJsonObject{
                    {key("level"), key("info")},
                    {key("logger"), key("pelva-echo-server")},
                    {key("data"), QStringLiteral("%1 %2 of %3").arg(text).arg(i).arg(total)},
                }},
            });
        }
        // Blocking on purpose: the notifications must already be on their way.
        if (blockMs > 0)
            QThread::msleep(unsigned(blockMs));
        reply(id, textResult(QStringLiteral("sent %1 notifications").arg(total)));
        return;
    }

    if (tool == QLatin1String("slow")) {
        const double steps = arguments.value(QLatin1String("steps")).toDouble(5);
        const double stepMs = arguments.value(QLatin1String("stepMs")).toDouble(200);
        if (steps < 1 || steps > maximumSteps || steps != int(steps) || stepMs < 0 || stepMs > maximumStepMs || stepMs != int(stepMs)) {
            replyError(id, -32602, QStringLiteral("Invalid params: slow needs whole \"steps\" from 1 to %1 and \"stepMs\" from 0 to %2")
                                       .arg(maximumSteps).arg(maximumStepMs));
            return;
        }
        const QJsonValue token = params.value(QLatin1String("_meta")).toObject().value(QLatin1String("progressToken"));
        slowStep(id, token, 0, int(steps), int(stepMs));
        return;
    }

    replyError(id, -32602, QStringLiteral("Unknown tool: %1").arg(tool));
}

void EchoServer::slowStep(const QJsonValue &id, const QJsonValue &progressToken, int step, int steps, int stepMs)
{
    if (step == steps) {
        reply(id, textResult(QStringLiteral("done after %1 steps").arg(steps)));
        return;
    }
    // One timer per step keeps the server answering other requests meanwhile.
    QTimer::singleShot(stepMs, this, [this, id, progressToken, step, steps, stepMs] {
        const int done = step + 1;
        if (progressToken.isString() || progressToken.isDouble()) {
            send(QJsonObject{
                {key("jsonrpc"), key("2.0")},
                {key("method"), key("notifications/progress")},
                {key("params"), QJsonObject{
                    {key("progressToken"), progressToken},
                    {key("progress"), done},
                    {key("total"), steps},
                    {key("message"), QStringLiteral("step %1 of %2").arg(done).arg(steps)},
                }},
            });
        }
        slowStep(id, progressToken, done, steps, stepMs);
    });
}

void EchoServer::reply(const QJsonValue &id, const QJsonObject &result)
{
    send(QJsonObject{{key("jsonrpc"), key("2.0")}, {key("id"), id}, {key("result"), result}});
}

void EchoServer::replyError(const QJsonValue &id, int code, const QString &message)
{
    send(QJsonObject{
        {key("jsonrpc"), key("2.0")},
        {key("id"), id},
        {key("error"), QJsonObject{{key("code"), code}, {key("message"), message}}},
    });
}

QJsonObject EchoServer::textResult(const QString &text)
{
    return QJsonObject{{key("content"), QJsonArray{QJsonObject{{key("type"), key("text")}, {key("text"), text}}}}};
}
