/*
 * Runs a server inside the test process and supplies the exact bytes to send it and to expect
 * back. A test calls start(), which lets the system pick a port, then openSession() for a session
 * id, and hands that id to post(), get() or deleteRequest() to build raw requests. The host side
 * is driven through plugin.send() and watched through messages and onReceived. The Wire helpers
 * spell out whole answers, so header order and JSON key order count in comparisons.
 */
#ifndef STREAMABLEHTTPFIXTURE_H
#define STREAMABLEHTTPFIXTURE_H

#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamhttpplugininterface.h"
#include "rawhttpclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

// The server under test: a plug-in interface on a port of 127.0.0.1 (or
// another address), serving /mcp, with a host that records every message it
// receives and, unless a test takes over, answers initialize requests.
struct StreamableHttpServer {
    McpServerStreamHttpPluginInterface plugin;
    quint16 port = 0;
    QList<QJsonObject> messages;
    // Once set, this also replaces the automatic initialize answer, so openSession() then fails
    // unless the function answers initialize itself or is reset to nullptr.
    std::function<void(const QJsonObject &)> onReceived;

    StreamableHttpServer()
    {
        QObject::connect(&plugin, &McpServerStreamHttpPluginInterface::received, &plugin, [this](const QJsonObject &message) {
            // Recorded before the callback runs, so onReceived already finds the message in the
            // list.
            messages.append(message);
            if (onReceived) {
                onReceived(message);
            } else if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize")
                       && message.contains(QLatin1String("id"))) {
                plugin.send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                        {QStringLiteral("id"), message.value(QLatin1String("id"))},
                                        {QStringLiteral("result"), QJsonObject{{QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")}}}});
            }
        });
    }

    // Starts from fresh settings, so a token from an earlier call does not carry over.
    void configure(const QString &url, const QByteArray &token = QByteArray())
    {
        TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
        settings.setServerUrl(QUrl(url));
        settings.setAuthToken(token);
        plugin.setProtocolSettings(settings);
    }

    QUrl configuredUrl() const
    {
        return plugin.protocolSettings().serverUrl();
    }

    [[nodiscard]] bool start(const QByteArray &token = QByteArray(), const QString &host = QStringLiteral("127.0.0.1"), const QString &path = QStringLiteral("/mcp"))
    {
        const QHostAddress address(host);
        const QString hostPart = address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        configure(QStringLiteral("http://%1:0%2").arg(hostPart, path), token);
        QSignalSpy started(&plugin, &McpServerStreamHttpPluginInterface::started);
        plugin.start();
        port = quint16(plugin.serverUrl().port(0));
        return port != 0 && started.count() == 1;
    }

    // Found as a child object of the plug-in; socketCount() relies on one being there.
    McpServerStreamableHttp *transport() const
    {
        return plugin.findChild<McpServerStreamableHttp *>();
    }

    // Connection objects the server still holds, closing ones included.
    qsizetype socketCount() const
    {
        return transport()->findChildren<QTcpSocket *>().size();
    }

    QByteArray exchange(const QByteArray &request) const
    {
        return RawHttpClient::exchange(port, request);
    }

    // Completes an initialize exchange and returns the new session id.
    QByteArray openSession()
    {
        RawHttpClient client;
        if (!client.connectTo(port))
            return QByteArray();
        client.write(post(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{}})"));
        // The connection closes after the answer, so the wait ends with the headers complete. An
        // empty return value means failure.
        if (!client.waitForClosed() || client.status() != 200)
            return QByteArray();
        return client.header("Mcp-Session-Id");
    }

    // Content-Length counts bytes, not characters: {"method":"n"} gives 14. An empty session
    // leaves its header out, as an initialize request needs.
    static QByteArray post(const QByteArray &body, const QByteArray &session = QByteArray(), const QByteArray &target = "/mcp")
    {
        QByteArray request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
        if (!session.isEmpty())
            request += "Mcp-Session-Id: " + session + "\r\n";
        return request + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    static QByteArray get(const QByteArray &session = QByteArray())
    {
        QByteArray request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
        if (!session.isEmpty())
            request += "Mcp-Session-Id: " + session + "\r\n";
        return request + "\r\n";
    }

    static QByteArray deleteRequest(const QByteArray &session)
    {
        return "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + session + "\r\n\r\n";
    }
};

// Expected answers, byte for byte.
namespace Wire {

// Extra header lines must bring their own \r\n; they go before Content-Length. With a status line
// alone the result announces Content-Length: 0 and ends after the blank line.
inline QByteArray answer(const QByteArray &statusLine, const QByteArray &headerLines = QByteArray(), const QByteArray &body = QByteArray())
{
    return statusLine + "\r\n" + headerLines + "Content-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

inline QByteArray json(const QByteArray &statusLine, const QByteArray &body, const QByteArray &headerLines = QByteArray())
{
    return answer(statusLine, "Content-Type: application/json\r\n" + headerLines, body);
}

// The message is inserted without escaping, so it must hold no quotes or backslashes. The keys
// stand in alphabetical order, the order in which QJsonObject writes them.
inline QByteArray jsonRpcError(const QByteArray &statusLine, int code, const QByteArray &message)
{
    return json(statusLine, R"({"error":{"code":)" + QByteArray::number(code) + R"(,"message":")" + message + R"("},"id":null,"jsonrpc":"2.0"})");
}

inline QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Text that is not a JSON object yields an empty object.
inline QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

const QByteArray accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// There is no Content-Length because the body goes on until the connection closes.
const QByteArray eventStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

}

#endif
