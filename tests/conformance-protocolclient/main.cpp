// A small MCP client on McpProtocolClient for the conformance suite's
// client scenarios: connects to the URL given as its last argument, lists
// the tools and calls each with arguments made up from its input schema.
// Elicitations are accepted with empty content (the schema's defaults fill
// it in). Exits 0 when every request was answered, 1 otherwise.
//
//   pelva-conformance-protocolclient [--protocol auto|2025|2026] [--all-methods] URL
//
// --protocol picks the revision (default 2025: initialize); --all-methods
// also lists and reads the resources and lists and gets the prompts the
// server offers.

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolclient.h"
#include "mcpprotocolsettings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTextStream>
#include <QTimer>

#include <functional>
#include <memory>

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

// The required arguments; with every one, the optional ones too: strings
// outside ASCII (headers mirroring them need base64), anything else null
// (headers mirroring them are left out).
QJsonObject sampleArguments(const QJsonObject &inputSchema, bool every)
{
    QJsonObject arguments;
    const QJsonObject properties = inputSchema.value(QLatin1String("properties")).toObject();
    for (const QJsonValue &name : inputSchema.value(QLatin1String("required")).toArray())
        arguments.insert(name.toString(), sampleValue(properties.value(name.toString()).toObject()));
    if (!every)
        return arguments;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (arguments.contains(it.key()))
            continue;
        const bool text = sampleValue(it.value().toObject()).isString();
        arguments.insert(it.key(), text ? QJsonValue(QStringLiteral("t\u00e9st")) : QJsonValue(QJsonValue::Null));
    }
    return arguments;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        say(QStringLiteral("usage: pelva-conformance-protocolclient [--protocol auto|2025|2026] [--all-methods] URL"));
        return 2;
    }
    McpProtocolClient::ProtocolRevision revision = McpProtocolClient::InitializeRevisions;
    bool allMethods = false;
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--all-methods")) {
            allMethods = true;
        } else if (args.at(i) == QLatin1String("--protocol") && i + 2 < args.size()) {
            const QString value = args.at(++i);
            revision = value == QLatin1String("auto") ? McpProtocolClient::AutomaticRevision
                : value == QLatin1String("2026")      ? McpProtocolClient::StatelessRevision
                                                      : McpProtocolClient::InitializeRevisions;
        }
    }

    McpClientStreamableHttpPluginInterface transport;
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(args.last()));
    transport.setProtocolSettings(settings);

    McpProtocolClient client(QStringLiteral("pelva-conformance-protocolclient"), QStringLiteral("1.0"));
    client.setRequestTimeout(20000);
    client.setProtocolRevision(revision);
    client.setElicitationHandler([](const QJsonObject &) {
        return QJsonObject{{QStringLiteral("action"), QStringLiteral("accept")}, {QStringLiteral("content"), QJsonObject()}};
    });
    client.attach(&transport);

    int exitCode = 0;
    int failures = 0;
    const auto finish = [&] {
        exitCode = failures ? 1 : 0;
        transport.stop();
        // Lets the DELETE that ends the session leave.
        QTimer::singleShot(200, &app, [&exitCode] { QCoreApplication::exit(exitCode); });
    };
    const auto failed = [&](McpProtocolReply *reply) {
        if (!reply->hasError())
            return false;
        say(QStringLiteral("%1 failed: %2 %3").arg(reply->method()).arg(reply->errorCode()).arg(reply->errorMessage()));
        ++failures;
        return true;
    };

    // One step after the other: list what the server offers, then use each
    // item (every use of one step at once), then the next step.
    struct Step {
        std::function<McpProtocolReply *()> list;
        QString key;
        std::function<McpProtocolReply *(const QJsonObject &)> use;
    };
    QList<Step> steps{{[&] { return client.listTools(); }, QStringLiteral("tools"), [&](const QJsonObject &tool) {
                           return client.callTool(tool.value(QLatin1String("name")).toString(),
                                                  sampleArguments(tool.value(QLatin1String("inputSchema")).toObject(), allMethods));
                       }}};
    if (allMethods) {
        steps.append({[&] { return client.listResources(); }, QStringLiteral("resources"), [&](const QJsonObject &resource) {
                          return client.readResource(resource.value(QLatin1String("uri")).toString());
                      }});
        steps.append({[&] { return client.listPrompts(); }, QStringLiteral("prompts"), [&](const QJsonObject &prompt) {
                          QJsonObject arguments;
                          for (const QJsonValue &argument : prompt.value(QLatin1String("arguments")).toArray())
                              arguments.insert(argument.toObject().value(QLatin1String("name")).toString(), QStringLiteral("test"));
                          return client.getPrompt(prompt.value(QLatin1String("name")).toString(), arguments);
                      }});
    }
    std::function<void(qsizetype)> runStep = [&](qsizetype index) {
        // Only what the server says it offers; tools are always asked for.
        while (index < steps.size() && index > 0 && !client.serverCapabilities().contains(steps.at(index).key))
            ++index;
        if (index >= steps.size()) {
            finish();
            return;
        }
        McpProtocolReply *list = steps.at(index).list();
        QObject::connect(list, &McpProtocolReply::finished, &app, [&, list, index] {
            if (failed(list)) {
                runStep(index + 1);
                return;
            }
            const QJsonArray items = list->result().value(steps.at(index).key).toArray();
            auto remaining = std::make_shared<int>(int(items.size()));
            if (*remaining == 0) {
                runStep(index + 1);
                return;
            }
            for (const QJsonValue &item : items) {
                McpProtocolReply *use = steps.at(index).use(item.toObject());
                QObject::connect(use, &McpProtocolReply::finished, &app, [&, use, remaining, index] {
                    if (!failed(use))
                        say(QStringLiteral("%1 answered").arg(use->method()));
                    if (--*remaining == 0)
                        runStep(index + 1);
                });
            }
        });
    };

    McpProtocolReply *init = client.connectToServer();
    QObject::connect(init, &McpProtocolReply::finished, &app, [&] {
        if (failed(init)) {
            finish();
            return;
        }
        runStep(0);
    });
    return app.exec();
}
