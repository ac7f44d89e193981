// A small MCP client on McpProtocolClient for the conformance suite's
// client scenarios: connects to the URL given as its last argument, lists
// the tools and calls each with arguments made up from its input schema.
// Elicitations are accepted with empty content (the schema's defaults fill
// it in). Exits 0 when every request was answered, 1 otherwise.

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolclient.h"
#include "mcpprotocolsettings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTextStream>
#include <QTimer>

namespace {

void say(const QString &line)
{
    QTextStream(stderr) << line << '\n';
}

QJsonValue sampleValue(const QJsonObject &schema)
{
    const QString type = schema.value(QLatin1String("type")).toString();
    if (type == QLatin1String("number") || type == QLatin1String("integer"))
        return 2;
    if (type == QLatin1String("boolean"))
        return true;
    if (type == QLatin1String("object"))
        return QJsonObject();
    if (type == QLatin1String("array"))
        return QJsonArray();
    return QStringLiteral("test");
}

QJsonObject sampleArguments(const QJsonObject &inputSchema)
{
    QJsonObject arguments;
    const QJsonObject properties = inputSchema.value(QLatin1String("properties")).toObject();
    for (const QJsonValue &name : inputSchema.value(QLatin1String("required")).toArray())
        arguments.insert(name.toString(), sampleValue(properties.value(name.toString()).toObject()));
    return arguments;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        say(QStringLiteral("usage: pelva-conformance-protocolclient URL"));
        return 2;
    }

    McpClientStreamableHttpPluginInterface transport;
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(args.last()));
    transport.setProtocolSettings(settings);

    McpProtocolClient client(QStringLiteral("pelva-conformance-protocolclient"), QStringLiteral("1.0"));
    client.setRequestTimeout(20000);
    client.setElicitationHandler([](const QJsonObject &) {
        return QJsonObject{{QStringLiteral("action"), QStringLiteral("accept")}, {QStringLiteral("content"), QJsonObject()}};
    });
    client.attach(&transport);

    int exitCode = 0;
    const auto finish = [&](int code) {
        exitCode = code;
        transport.stop();
        // Lets the DELETE that ends the session leave.
        QTimer::singleShot(200, &app, [&exitCode] { QCoreApplication::exit(exitCode); });
    };
    const auto failed = [&](McpProtocolReply *reply) {
        if (!reply->hasError())
            return false;
        say(QStringLiteral("%1 failed: %2 %3").arg(reply->method()).arg(reply->errorCode()).arg(reply->errorMessage()));
        finish(1);
        return true;
    };

    McpProtocolReply *init = client.connectToServer();
    QObject::connect(init, &McpProtocolReply::finished, &app, [&] {
        if (failed(init))
            return;
        McpProtocolReply *list = client.listTools();
        QObject::connect(list, &McpProtocolReply::finished, &app, [&, list] {
            if (failed(list))
                return;
            const QJsonArray tools = list->result().value(QLatin1String("tools")).toArray();
            auto *remaining = new int(int(tools.size()));
            if (*remaining == 0) {
                delete remaining;
                finish(0);
                return;
            }
            for (const QJsonValue &tool : tools) {
                const QJsonObject t = tool.toObject();
                McpProtocolReply *call = client.callTool(t.value(QLatin1String("name")).toString(),
                                                         sampleArguments(t.value(QLatin1String("inputSchema")).toObject()));
                QObject::connect(call, &McpProtocolReply::finished, &app, [&, call, remaining] {
                    if (failed(call))
                        return;
                    say(QStringLiteral("called %1").arg(call->result().value(QLatin1String("content")).toArray().size()));
                    if (--*remaining == 0) {
                        delete remaining;
                        finish(0);
                    }
                });
            }
        });
    });
    return app.exec();
}
