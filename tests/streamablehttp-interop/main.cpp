// A small MCP server on the Streamable HTTP server transport, for tests that
// drive it with independent clients.
//
//   pelva-test-http-host URL [TOKEN]
//
// It answers initialize, tools/list and tools/call for two tools: "echo"
// returns its "text" argument, "notify" first sends a notifications/message
// with that text (which travels over the client's GET event stream), then
// answers. Other requests get "Method not found". Each message received is
// reported on standard output as "received <method>" ("received response"
// for a client's response), and "started PORT" once the server listens.

#include "mcpserverstreamhttpplugininterface.h"

#include "mcpprotocolsettings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>

namespace {

void report(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QJsonObject response(const QJsonValue &id, const QJsonObject &result)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("result"), result}};
}

// The text goes in as the value it arrived as: no conversion of a large text.
QJsonObject textContent(const QJsonValue &text)
{
    return QJsonObject{{QStringLiteral("content"),
                        QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}}}}};
}

QJsonObject tool(const QString &name, const QString &description)
{
    const QJsonObject text{{QStringLiteral("type"), QStringLiteral("string")}};
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("inputSchema"),
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                    {QStringLiteral("properties"), QJsonObject{{QStringLiteral("text"), text}}},
                                    {QStringLiteral("required"), QJsonArray{QStringLiteral("text")}}}}};
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fputs("usage: pelva-test-http-host URL [TOKEN]\n", stderr);
        return 2;
    }

    McpServerStreamHttpPluginInterface server;
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(arguments.at(1)));
    if (arguments.size() > 2)
        settings.setAuthToken(arguments.at(2).toUtf8());
    server.setProtocolSettings(settings);

    // The URL asks for port 0; the test learns the bound port from this line.
    QObject::connect(&server, &McpServerStreamHttpPluginInterface::started, &app, [&server] {
        report("started " + QByteArray::number(server.serverUrl().port()));
    });
    QObject::connect(&server, &McpServerStreamHttpPluginInterface::error, &app, [](const QString &text) {
        std::fprintf(stderr, "error: %s\n", text.toLocal8Bit().constData());
    });
    QObject::connect(&server, &McpServerStreamHttpPluginInterface::finished, &app, [] { QCoreApplication::exit(1); });

    QObject::connect(&server, &McpServerStreamHttpPluginInterface::received, &app, [&server](const QJsonObject &message) {
        const QString method = message.value(QLatin1String("method")).toString();
        report("received " + (method.isEmpty() ? QByteArray("response") : method.toUtf8()));
        if (!message.contains(QLatin1String("id")) || method.isEmpty())
            return;
        const QJsonValue id = message.value(QLatin1String("id"));
        const QJsonObject params = message.value(QLatin1String("params")).toObject();

        if (method == QLatin1String("initialize")) {
            server.send(response(id, QJsonObject{
                {QStringLiteral("protocolVersion"), params.value(QLatin1String("protocolVersion"))},
                {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}, {QStringLiteral("logging"), QJsonObject()}}},
                {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pelva-test-http-host")},
                                                           {QStringLiteral("version"), QStringLiteral("1.0.0")}}},
            }));
        } else if (method == QLatin1String("tools/list")) {
            server.send(response(id, QJsonObject{{QStringLiteral("tools"),
                                                  QJsonArray{tool(QStringLiteral("echo"), QStringLiteral("Returns its text.")),
                                                             tool(QStringLiteral("notify"), QStringLiteral("Sends its text as a log notification."))}}}));
        } else if (method == QLatin1String("tools/call")) {
            const QString name = params.value(QLatin1String("name")).toString();
            const QJsonValue text = params.value(QLatin1String("arguments")).toObject().value(QLatin1String("text"));
            if (name == QLatin1String("notify")) {
                server.send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                        {QStringLiteral("method"), QStringLiteral("notifications/message")},
                                        {QStringLiteral("params"), QJsonObject{{QStringLiteral("level"), QStringLiteral("info")},
                                                                               {QStringLiteral("logger"), QStringLiteral("pelva-test-http-host")},
                                                                               {QStringLiteral("data"), text}}}});
            }
            server.send(response(id, textContent(text)));
        } else {
            server.send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                    {QStringLiteral("id"), id},
                                    {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32601},
                                                                          {QStringLiteral("message"), QStringLiteral("Method not found")}}}});
        }
    });

    server.start();
    return app.exec();
}
