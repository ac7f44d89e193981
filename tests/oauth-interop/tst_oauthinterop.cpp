/*
 * Takes the client plugin through a complete OAuth login against a scripted server, with a network
 * manager standing in for the user's browser. The first request leads to an authorization URL, the
 * browser fetches it and follows the redirect back to the authorizer, and the request is then
 * answered. A later tool call must get through on the same token, without a second visit to the
 * browser. The settings and the authorizer are given to the plugin before it starts.
 */
#include "interoppeer.h"

#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpoauthauthorizer.h"
#include "mcpprotocolsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

// Our client with OAuth against the official SDK's server guarded by the
// SDK's bearer middleware, and the SDK's authorization server.
class TestOAuthInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void authorizeAndCall();
};

void TestOAuthInterop::initTestCase()
{
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
}

void TestOAuthInterop::authorizeAndCall()
{
    InteropPeer peer;
    QVERIFY2(peer.startScript(u"oauth-server.mjs"_s), qPrintable(peer.errorString()));
    // The script prints the port it listens on as its first line, so reading it also waits until
    // the server is up.
    const QByteArray port = peer.readFirstLine();
    QVERIFY2(!port.isEmpty(), qPrintable(peer.errorString()));
    const QUrl serverUrl(u"http://127.0.0.1:%1/mcp"_s.arg(QString::fromLatin1(port)));

    McpOAuthAuthorizer authorizer;
    authorizer.setRequestTimeout(10000);
    // Both limits are below the 20 seconds allowed for the initialize answer, so a redirect that
    // never comes has time to surface as an error text.
    authorizer.setRedirectTimeout(15000);
    // The browser: the SDK's demo provider approves at once and redirects to our listener.
    QNetworkAccessManager browser;
    QList<int> browserStatus;
    connect(&authorizer, &McpOAuthAuthorizer::authorizationUrl, this, [&](const QUrl &url) {
        QNetworkRequest request(url);
        // Redirects are followed as long as they do not step down from https to http. Here the
        // chain ends at the authorizer's local listener.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = browser.get(request);
        connect(reply, &QNetworkReply::finished, this, [&browserStatus, reply] {
            // With redirects followed, this is the status of the last hop, so 200 means that the
            // listener accepted the callback.
            browserStatus << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            reply->deleteLater();
        });
    });

    McpClientStreamableHttpPluginInterface plugin;
    McpProtocolSettings settings;
    settings.setServerUrl(serverUrl);
    plugin.setProtocolSettings(settings);
    plugin.setAuthorizer(&authorizer);
    QList<QJsonObject> received;
    QStringList errors;
    connect(&plugin, &McpClientStreamableHttpPluginInterface::received, this, [&](const QJsonObject &m) { received << m; });
    connect(&plugin, &McpClientStreamableHttpPluginInterface::error, this, [&](const QString &e) { errors << e; });
    // Counts the authorization URLs from before the start, so that a repeated login at any later
    // point shows in the final check.
    QSignalSpy urls(&authorizer, &McpOAuthAuthorizer::authorizationUrl);

    plugin.start();
    plugin.send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tst","version":"1"}}})").object());
    QJsonObject response;
    QVERIFY2(InteropPeer::waitForResponse(received, errors, 1, response, 20000), qPrintable(errors.join(u'\n')));
    QCOMPARE(response.value(u"result"_s)[u"serverInfo"_s][u"name"_s].toString(), u"oauth-peer"_s);
    QCOMPARE(urls.size(), 1);
    QCOMPARE(browserStatus, QList<int>{200});

    plugin.send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").object());
    plugin.send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"authorized"}}})").object());
    QVERIFY2(InteropPeer::waitForResponse(received, errors, 2, response, 10000), qPrintable(errors.join(u'\n')));
    QCOMPARE(response.value(u"result"_s)[u"content"_s][0][u"text"_s].toString(), u"authorized"_s);
    // The peer's own output confirms that the call reached the tool behind the bearer check. The
    // next line makes sure that the access token was not also sent to the authorization server.
    QVERIFY(peer.waitForLine("authorized call"));
    QVERIFY(!peer.output().contains("bearer at authorization server"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
    // Once: the token obtained for initialize serves every later request.
    QCOMPARE(urls.size(), 1);
    plugin.stop();
}

QTEST_MAIN(TestOAuthInterop)
#include "tst_oauthinterop.moc"
