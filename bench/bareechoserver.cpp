// The echo tool of pelva-echo-server written straight on the transports, with
// no protocol server class: the baseline the bench compares that class
// against. Answers initialize, ping and tools/call echo; nothing else.
//
//   pelva-bench-bare --stdio | --http URL
#include "allocatortuning.h"
#include "hostutils.h"

#include "mcpbase.h"
#include "mcpprotocolplugininterface.h"
#include "mcpserverstdioplugininterface.h"
#include "mcpserverstreamhttpplugininterface.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace {

using Send = std::function<void(const QJsonObject &)>;

// Handles one message and replies at most once through the callback it is given, so the same code
// serves the stdio transport and the HTTP sessions.
void answer(const Send &send, const QJsonObject &message)
{
    const QJsonValue id = message.value(QLatin1String("id"));
    const QString method = message.value(QLatin1String("method")).toString();
    // A notification has no id and a response has no method; neither may be answered, so
    // notifications/initialized is dropped here without a word.
    if (id.isUndefined() || method.isEmpty())
        return;
    QJsonObject result;
    if (method == QLatin1String("initialize")) {
        // The version the client asked for is returned unchanged, so nothing is negotiated.
        result = {{QStringLiteral("protocolVersion"), message.value(QLatin1String("params")).toObject().value(QLatin1String("protocolVersion"))},
                  {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
                  {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pelva-bench-bare")},
                                                             {QStringLiteral("version"), QStringLiteral("1")}}}};
    } else if (method == QLatin1String("tools/call")) {
        // Missing levels turn into empty objects on the way down, so a call without a text is
        // answered with an empty one. The tool's name is not looked at.
        const QString text = message.value(QLatin1String("params")).toObject().value(QLatin1String("arguments")).toObject()
                                 .value(QLatin1String("text")).toString();
        result = {{QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                     {QStringLiteral("text"), text}}}}};
    } else if (method != QLatin1String("ping")) {
        send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
              {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32601}, {QStringLiteral("message"), QStringLiteral("Method not found")}}}});
        return;
    }
    // A ping arrives here with the result object still empty, and that empty object is its whole
    // answer.
    send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("result"), result}});
}

}

int main(int argc, char **argv)
{
    AllocatorTuning::apply();
    QCoreApplication app(argc, argv);
    HostUtils::ignoreBrokenPipes();
    const QStringList args = app.arguments().mid(1);
    // The whole list is compared, so "--stdio" followed by anything more does not match and ends
    // in the usage message.
    const bool stdio = args == QStringList{QStringLiteral("--stdio")};
    if (!stdio && (args.size() != 2 || args.first() != QLatin1String("--http"))) {
        HostUtils::printError(QStringLiteral("usage: pelva-bench-bare --stdio | --http URL"));
        return 2;
    }

    using TextLorvaneMcpProtocolCore::McpBase;
    using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
    std::unique_ptr<McpProtocolPluginInterface> transport;
    if (stdio) {
        transport = std::make_unique<McpServerStdioPluginInterface>();
        McpProtocolPluginInterface *t = transport.get();
        // The lambda keeps a plain pointer; the unique_ptr holds the object until main returns,
        // after the event loop has ended.
        QObject::connect(t, &McpProtocolPluginInterface::received, &app,
                         [t](const QJsonObject &message) { answer([t](const QJsonObject &m) { t->send(m); }, message); });
    } else {
        QUrl listenUrl;
        TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
        QString errorText;
        if (!HostUtils::httpServerSettings(args.at(1), QString(), &listenUrl, &settings, &errorText)) {
            HostUtils::printError(errorText);
            return 2;
        }
        auto http = std::make_unique<McpServerStreamHttpPluginInterface>();
        http->setMultiSession(true);
        http->setProtocolSettings(settings);
        // Connected before start() so that no session can begin unheard.
        QObject::connect(http.get(), &McpServerStreamHttpPluginInterface::sessionStarted, &app, [](McpServerStreamableHttpSession *session) {
            // The session is sender and context at once: the connection goes when the session
            // does, and the captured pointer is not used after that.
            QObject::connect(session, &McpBase::received, session,
                             [session](const QJsonObject &message) { answer([session](const QJsonObject &m) { session->send(m); }, message); });
        });
        transport = std::move(http);
    }
    // Queued so that exit() runs from inside the event loop. A transport that finishes during
    // start() would otherwise call exit() before exec() has begun, where it has no effect.
    QObject::connect(transport.get(), &McpProtocolPluginInterface::finished, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    transport->start();
    return app.exec();
}
