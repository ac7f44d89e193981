#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

const QString notReady = QStringLiteral("Server is not ready.");

// A URL on which nothing listens: the port was bound, then released.
QUrl deadUrl()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return {};
    return QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort()));
}

std::unique_ptr<McpProtocolPluginInterface> makeClient(const QString &transport)
{
    if (transport == QLatin1String("stdio"))
        return std::make_unique<McpClientStdioPluginInterface>();
    if (transport == QLatin1String("sse"))
        return std::make_unique<McpClientSsePluginInterface>();
    return std::make_unique<McpClientStreamableHttpPluginInterface>();
}

} // namespace

class tst_ClientStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestWithoutServer_data();
    void requestWithoutServer();
};

void tst_ClientStart::requestWithoutServer_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("target"); // URL, or command
    QTest::addColumn<bool>("start"); // start() before the request is sent
    QTest::addColumn<QStringList>("warnings"); // patterns

    const QString notStarted = QStringLiteral("^Client not started\\. Can't send message$");
    const QString noEndpoint = QStringLiteral("^Endpoint not received from server\\. Can't send message$");
    const QString stdioNotRunning = QStringLiteral("^Impossible to send message\\. Client is not running\\. ");
    const QString badUrl = QStringLiteral("^Impossible to start client\\. Url is invalid: ");
    const QString dead = deadUrl().toString();

    QTest::newRow("stdio: before start()") << QStringLiteral("stdio") << QStringLiteral("cat") << false << QStringList{stdioNotRunning};
    QTest::newRow("sse: before start()") << QStringLiteral("sse") << dead << false << QStringList{noEndpoint};
    QTest::newRow("http: before start()") << QStringLiteral("http") << dead << false << QStringList{notStarted};
    QTest::newRow("stdio: empty command")
        << QStringLiteral("stdio") << QString() << true
        << QStringList{QStringLiteral("^Impossible to start client\\. Command is empty\\.$"), stdioNotRunning};
    QTest::newRow("stdio: missing program")
        << QStringLiteral("stdio") << QStringLiteral("/nonexistent/pelva-no-such-program") << true << QStringList{QStringLiteral("^\"")};
    QTest::newRow("sse: bad URL") << QStringLiteral("sse") << QStringLiteral("http://[::1/sse") << true << QStringList{badUrl, noEndpoint};
    QTest::newRow("sse: nothing listens") << QStringLiteral("sse") << dead << true << QStringList{noEndpoint};
    QTest::newRow("http: bad URL") << QStringLiteral("http") << QStringLiteral("ftp://127.0.0.1/mcp") << true
                                   << QStringList{badUrl, notStarted};
}

// A request sent before start(), or while a start fails, gets exactly one
// answer with the same text on every transport; a failed start reaches the
// host only once control is back in the event loop, and ends with finished().
void tst_ClientStart::requestWithoutServer()
{
    QFETCH(QString, transport);
    QFETCH(QString, target);
    QFETCH(bool, start);
    QFETCH(QStringList, warnings);

    std::unique_ptr<McpProtocolPluginInterface> client = makeClient(transport);
    McpProtocolSettings settings;
    if (transport == QLatin1String("stdio"))
        settings.setCommand(target);
    else
        settings.setServerUrl(QUrl(target));
    client->setProtocolSettings(settings);
    QStringList errors;
    QList<QJsonObject> answers;
    int finished = 0;
    connect(client.get(), &McpProtocolPluginInterface::error, this, [&errors](const QString &text) { errors << text; });
    connect(client.get(), &McpProtocolPluginInterface::received, this, [&answers](const QJsonObject &message) { answers << message; });
    connect(client.get(), &McpProtocolPluginInterface::finished, this, [&finished] { ++finished; });
    for (const QString &pattern : std::as_const(warnings))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(pattern));

    if (start) {
        client->start();
        QCOMPARE(errors, QStringList());
        QCOMPARE(finished, 0);
    }
    client->send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").object());

    if (start)
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 10000);
    else
        QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers.size(), 1);
    const QJsonObject error = answers.at(0).value(QLatin1String("error")).toObject();
    QCOMPARE(answers.at(0).value(QLatin1String("id")), QJsonValue(1));
    QCOMPARE(error.value(QLatin1String("code")), QJsonValue(-32000));
    QCOMPARE(error.value(QLatin1String("message")).toString(), notReady);
    QVERIFY(errors.contains(notReady));
    QCOMPARE(finished, start ? 1 : 0);
}

QTEST_GUILESS_MAIN(tst_ClientStart)
#include "tst_clientstart.moc"
