// A small MCP client on the library for the conformance suite's client
// scenarios: connects to the URL given as its last argument, authorizes with
// OAuth when asked (the browser step is a plain GET that follows the
// authorization server's redirect to our loopback listener), initializes,
// lists the tools and calls each of them with no arguments. Client
// credentials (a secret or a private key) come from MCP_CONFORMANCE_CONTEXT
// when the scenario gives them; the client-credentials scenarios run without
// a browser, and the client ID metadata scenario names the document URL the
// client publishes.
// Exits 0 when every request was answered, 1 otherwise.

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpoauthauthorizer.h"
#include "mcpprotocolsettings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTextStream>
#include <QTimer>

namespace {

void say(const QString &line)
{
    QTextStream(stderr) << line << '\n';
}

QJsonObject request(int id, const QString &method, const QJsonObject &params)
{
    return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id},
            {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        say(QStringLiteral("usage: pelva-conformance-client URL"));
        return 2;
    }

    McpOAuthAuthorizer authorizer;
    authorizer.setRequestTimeout(10000);
    authorizer.setRedirectTimeout(10000);
    const QJsonObject context = QJsonDocument::fromJson(qgetenv("MCP_CONFORMANCE_CONTEXT")).object();
    if (context.contains(QLatin1String("client_id"))) {
        McpOAuthStore::Registration client;
        client.clientId = context.value(QLatin1String("client_id")).toString();
        client.clientSecret = context.value(QLatin1String("client_secret")).toString();
        authorizer.setClientCredentials(client);
    }
    if (context.contains(QLatin1String("private_key_pem")))
        authorizer.setClientAssertionKey(context.value(QLatin1String("private_key_pem")).toString().toUtf8(),
                                         context.value(QLatin1String("signing_algorithm")).toString());
    const QString scenario = qEnvironmentVariable("MCP_CONFORMANCE_SCENARIO");
    if (scenario.startsWith(QLatin1String("auth/client-credentials")))
        authorizer.setGrant(McpOAuthAuthorizer::Grant::ClientCredentials);
    if (scenario == QLatin1String("auth/basic-cimd"))
        authorizer.setClientMetadataUrl(QUrl(QStringLiteral("https://conformance-test.local/client-metadata.json")));

    QObject::connect(&authorizer, &McpOAuthAuthorizer::authorizationUrl, &app, [&app](const QUrl &url) {
        // A browser of its own per authorization: a kept-alive connection
        // that the server closed would make the network layer send the GET twice.
        auto *browser = new QNetworkAccessManager(&app);
        QNetworkRequest get(url);
        get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        get.setRawHeader("Connection", "close");
        QNetworkReply *reply = browser->get(get);
        QObject::connect(reply, &QNetworkReply::finished, browser, &QObject::deleteLater);
    });

    McpClientStreamableHttpPluginInterface client;
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(args.last()));
    client.setProtocolSettings(settings);
    client.setAuthorizer(&authorizer);

    QStringList tools;
    int nextId = 1;
    int exitCode = 0;
    const auto finish = [&](int code) {
        exitCode = code;
        client.stop();
        // Lets the DELETE that ends the session leave.
        QTimer::singleShot(200, &app, [&app, &exitCode] { app.exit(exitCode); });
    };
    const auto nextCall = [&] {
        if (tools.isEmpty())
            return finish(0);
        client.send(request(++nextId, QStringLiteral("tools/call"),
                            {{QStringLiteral("name"), tools.takeFirst()}, {QStringLiteral("arguments"), QJsonObject()}}));
    };
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::error, &app,
                     [](const QString &text) { say(QStringLiteral("error: ") + text); });
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::received, &app, [&](const QJsonObject &message) {
        if (message.contains(QLatin1String("method")))
            return; // nothing the scenarios need is asked of the client
        if (message.contains(QLatin1String("error"))) {
            say(QStringLiteral("answer: ") + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
            return finish(1);
        }
        const int id = message.value(QLatin1String("id")).toInt();
        const QJsonObject result = message.value(QLatin1String("result")).toObject();
        if (id == 1) {
            client.send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
            client.send(request(++nextId, QStringLiteral("tools/list"), {}));
        } else if (result.contains(QLatin1String("tools"))) {
            for (const QJsonValue &tool : result.value(QLatin1String("tools")).toArray())
                tools << tool.toObject().value(QLatin1String("name")).toString();
            nextCall();
        } else {
            nextCall();
        }
    });

    client.start();
    client.send(request(1, QStringLiteral("initialize"),
                        {{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
                         {QStringLiteral("capabilities"), QJsonObject()},
                         {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pelva-conformance-client")},
                                                                     {QStringLiteral("version"), QStringLiteral("1")}}}}));
    QTimer::singleShot(30000, &app, [&] {
        say(QStringLiteral("timed out"));
        finish(1);
    });
    return app.exec();
}
