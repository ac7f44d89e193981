// One Streamable HTTP round trip between a server and a client of the
// installed libraries, in one process: initialize, its answer, stop.
#include <pelva/client/mcpclientstreamablehttpplugininterface.h>
#include <pelva/server/mcpserverstreamhttpplugininterface.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

using TextLorvaneMcpProtocolCore::McpProtocolSettings;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // Port 0: the server binds a free port and reports the URL it serves.
    McpServerStreamHttpPluginInterface server;
    McpClientStreamableHttpPluginInterface client;
    McpProtocolSettings serverSettings;
    serverSettings.setServerUrl(QUrl(QStringLiteral("http://127.0.0.1:0/mcp")));
    server.setProtocolSettings(serverSettings);
    // The slots below capture this by reference. It is filled when the server has started and read
    // again for the final message.
    QUrl url;

    // exit() only tells the event loop to return, so the calling slot keeps running. That is why
    // the callers below return right after fail() when more code follows.
    const auto fail = [](const QString &text) {
        std::fprintf(stderr, "pelva-package-host: %s\n", qPrintable(text));
        QCoreApplication::exit(1);
    };
    QObject::connect(&server, &McpServerStreamHttpPluginInterface::error, &app, fail);
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::error, &app, fail);

    // The request's id is copied into the answer, because JSON-RPC matches an answer to its
    // request by id. The server name set here is what the client side checks at the end.
    QObject::connect(&server, &McpServerStreamHttpPluginInterface::received, &app, [&](const QJsonObject &request) {
        server.send(QJsonObject{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), request.value(QStringLiteral("id"))},
            {QStringLiteral("result"), QJsonObject{
                {QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                {QStringLiteral("capabilities"), QJsonObject()},
                {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("package-host")},
                                                           {QStringLiteral("version"), QStringLiteral("1")}}},
            }},
        });
    });
    // The client can be configured only now, since the real port is not known before the server
    // has bound it.
    QObject::connect(&server, &McpServerStreamHttpPluginInterface::started, &client, [&] {
        url = server.serverUrl();
        // QUrl gives -1 for a URL without a port, and 0 would be the placeholder passed in above.
        // Neither can be connected to.
        if (url.port() <= 0) {
            fail(QStringLiteral("the server reports no bound port: %1").arg(url.toString()));
            return;
        }
        McpProtocolSettings clientSettings;
        clientSettings.setServerUrl(url);
        client.setProtocolSettings(clientSettings);
        client.start();
    });
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::started, &app, [&] {
        client.send(QJsonObject{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), 1},
            {QStringLiteral("method"), QStringLiteral("initialize")},
            {QStringLiteral("params"), QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")}}},
        });
    });
    // A missing member reads as an empty object or string, so an error answer or a malformed one
    // also ends up in the name comparison and fails there.
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::received, &app, [&](const QJsonObject &response) {
        const QString name = response.value(QStringLiteral("result")).toObject()
                                 .value(QStringLiteral("serverInfo")).toObject().value(QStringLiteral("name")).toString();
        if (name != QStringLiteral("package-host")) {
            fail(QStringLiteral("unexpected answer"));
            return;
        }
        client.stop();
        server.stop();
        std::printf("pelva-package-host: initialize answered over Streamable HTTP at %s\n", qPrintable(url.toString()));
        QCoreApplication::exit(0);
    });

    // Bounds the run: if a message is lost, the process ends with code 1 instead of waiting
    // forever.
    QTimer::singleShot(20000, &app, [&] { fail(QStringLiteral("no answer within 20 s")); });
    // Starts the chain: server started, client started, request, answer, exit. The slots are
    // connected before this call so that a signal emitted during it is not missed.
    server.start();
    return app.exec();
}
