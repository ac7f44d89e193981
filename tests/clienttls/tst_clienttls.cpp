/*
 * Checks over real TLS connections that both HTTP client transports accept a server with a private
 * CA only when that CA has been given to them. The openssl command first makes two CAs and a
 * server certificate in a temporary directory, and the resulting server configuration is shared by
 * all rows. Each row then starts an in-process https server and a client in the same thread, so
 * the exchange advances only while the event loop runs inside the QTRY macros. A trusted row must
 * bring back the server's own answer; the others must end in an error that names the certificate.
 */
#include "mcpclientsseplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// Serves as both the reply on the wire and the expected result. Its id is fixed at 1, so the test
// has to send its request with that id.
const QByteArray answer = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";

// An https peer for both HTTP transports: POST /mcp is answered with JSON;
// GET /sse opens an event stream naming /messages, where a POST is accepted
// and answered on the stream.
class TlsServer : public QObject
{
public:
    // Port 0 lets the system pick a free port, so url() is useful only after this has returned
    // true.
    bool listen(const QSslConfiguration &configuration)
    {
        server.setSslConfiguration(configuration);
        // One signal may stand for several queued connections, hence the loop until the queue is
        // empty.
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(server.serverPort()).arg(path)); }

private:
    void read(QTcpSocket *socket)
    {
        // A request head may arrive in several pieces, so the bytes are gathered per socket until
        // the blank line has been seen.
        QByteArray &buffer = buffers[socket];
        buffer.append(socket->readAll());
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        const QByteArray line = head.left(head.indexOf("\r\n"));
        // A body that came along with the head is dropped, as the replies do not depend on it. A
        // body that follows later just waits in the buffer as long as it holds no blank line.
        buffer.clear();
        if (line.startsWith("GET /sse")) {
            // The reply has no Content-Length, so its body lasts until the connection closes and
            // the result can be added as a later event.
            stream = socket;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nevent: endpoint\ndata: /messages\n\n");
        } else if (line.startsWith("POST /messages")) {
            // The 202 only confirms receipt; the result travels on the event stream.
            socket->write("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // Closes after the pending bytes have been written, so the reply is not cut off.
            socket->disconnectFromHost();
            // Null if no stream was opened or its socket has been deleted; then the result is not
            // sent.
            if (stream)
                stream->write("event: message\ndata: " + answer + "\n\n");
        } else {
            // Reached by every other request line, POST /mcp among them.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(answer.size())
                          + "\r\nConnection: close\r\n\r\n" + answer);
            socket->disconnectFromHost();
        }
    }

    QSslServer server;
    QHash<QTcpSocket *, QByteArray> buffers;
    QPointer<QTcpSocket> stream;
};

} // namespace

// The directory and the server configuration are filled once by initTestCase() and only read by
// the rows. The directory, with its throwaway keys, is removed when this object is destroyed.
class tst_ClientTls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void caCertificate_data();
    void caCertificate();

private:
    bool openssl(const QStringList &arguments);
    QTemporaryDir dir;
    QSslConfiguration serverConfiguration;
};

// Runs in the temporary directory, so the arguments can use bare file names. A program that does
// not start, runs longer than 30 seconds or exits with a non-zero code gives false.
bool tst_ClientTls::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        // The caller's QVERIFY shows only that the call returned false, so the reason is printed
        // here.
        qWarning() << "openssl" << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

// A private CA, a server certificate it signed for 127.0.0.1, and a second, unrelated CA.
void tst_ClientTls::initTestCase()
{
    // A skip in initTestCase() skips the whole test, so a machine without TLS or without the
    // openssl command reports no failure.
    if (!QSslSocket::supportsSsl())
        QSKIP("No TLS support in this Qt");
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("The openssl command is not installed");
    QVERIFY(dir.isValid());
    // A new P-256 key for each certificate. With -nodes it is stored without a passphrase, so it
    // can be loaded below without one.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                            QStringLiteral("-nodes")};
    // Both CAs are self-signed and made alike, apart from their names. The CA flag and the
    // keyCertSign usage allow them to act as issuers.
    for (const QString &name : {QStringLiteral("ca"), QStringLiteral("other-ca")}) {
        QVERIFY(openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                        + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".pem"),
                                      QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=pelva test ") + name,
                                      QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                      QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}));
    }
    // Without -x509 this yields a signing request, which the first CA turns into a certificate
    // further down.
    QVERIFY(openssl(QStringList{QStringLiteral("req")} + ecKey
                    + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("server.csr"),
                                  QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}));
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    // The client compares the address it connects to with the subjectAltName. The extensions are
    // handed over in a file because they are not part of the request made above.
    extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Flushes the text to disk before openssl reads the file.
    extensions.close();
    QVERIFY(openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"), QStringLiteral("-CA"),
                     QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                     QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                     QStringLiteral("server.ext")}));

    QFile key(dir.filePath(QStringLiteral("server.key")));
    QVERIFY(key.open(QIODevice::ReadOnly));
    serverConfiguration = QSslConfiguration::defaultConfiguration();
    serverConfiguration.setLocalCertificateChain(QSslCertificate::fromPath(dir.filePath(QStringLiteral("server.pem"))));
    // The algorithm has to fit the key generated above; with another one the key would be null and
    // the check below would fail.
    serverConfiguration.setPrivateKey(QSslKey(&key, QSsl::Ec));
    // The server asks for no client certificate; only the client's check of the server is under
    // test.
    serverConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    QVERIFY(!serverConfiguration.localCertificate().isNull());
    QVERIFY(!serverConfiguration.privateKey().isNull());
}

void tst_ClientTls::caCertificate_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("ca"); // file of the CA the client is given; empty: none
    QTest::addColumn<bool>("trusted");

    for (const QString &transport : {QStringLiteral("http"), QStringLiteral("sse")}) {
        QTest::addRow("%s: the CA that signed the server's certificate", qPrintable(transport)) << transport << QStringLiteral("ca.pem") << true;
        QTest::addRow("%s: another CA", qPrintable(transport)) << transport << QStringLiteral("other-ca.pem") << false;
        // Without a CA the client has just its default trust, which does not know the CA made a
        // moment ago.
        QTest::addRow("%s: no CA given", qPrintable(transport)) << transport << QString() << false;
    }
}

// A server with a private CA is reached once that CA is given; with another
// CA or none, the exchange fails with the TLS error and no answer from it.
void tst_ClientTls::caCertificate()
{
    QFETCH(QString, transport);
    QFETCH(QString, ca);
    QFETCH(bool, trusted);

    TlsServer server;
    QVERIFY(server.listen(serverConfiguration));
    const QList<QSslCertificate> certificates = ca.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromPath(dir.filePath(ca));
    // An unreadable file would give an empty list and quietly turn the row into the one without a
    // CA.
    QCOMPARE(certificates.size(), ca.isEmpty() ? 0 : 1);

    std::unique_ptr<McpProtocolPluginInterface> client;
    McpProtocolSettings settings;
    if (transport == QLatin1String("http")) {
        // The CA setter is called on the concrete class, so the typed pointer is used first and
        // then handed to the owning client pointer.
        auto *http = new McpClientStreamableHttpPluginInterface;
        http->setCaCertificates(certificates);
        QCOMPARE(http->caCertificates(), certificates);
        client.reset(http);
        settings.setServerUrl(server.url(QStringLiteral("/mcp")));
    } else {
        auto *sse = new McpClientSsePluginInterface;
        sse->setCaCertificates(certificates);
        QCOMPARE(sse->caCertificates(), certificates);
        client.reset(sse);
        settings.setServerUrl(server.url(QStringLiteral("/sse")));
    }
    client->setProtocolSettings(settings);
    // The spies have to exist before start(), or early signals would be missed.
    QSignalSpy started(client.get(), &McpProtocolPluginInterface::started);
    QSignalSpy received(client.get(), &McpProtocolPluginInterface::received);
    QSignalSpy errors(client.get(), &McpProtocolPluginInterface::error);
    QSignalSpy finished(client.get(), &McpProtocolPluginInterface::finished);
    // Any non-empty warning satisfies this, but at least one must come.
    if (!trusted)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".")));

    client->start();
    if (transport == QLatin1String("sse") && !trusted) {
        // The event stream itself fails: the client never starts.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(started.count(), 0);
    } else {
        // The streamable HTTP client reports started() even when the server is not trusted,
        // because the TLS failure shows only with its first POST.
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 10000);
        client->send(QJsonDocument::fromJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").object());
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
        const QJsonObject message = received.at(0).at(0).toJsonObject();
        if (trusted) {
            // Compared as objects, so the order of keys and the spacing do not matter.
            QCOMPARE(message, QJsonDocument::fromJson(answer).object());
            QCOMPARE(errors.count(), 0);
            return;
        }
        // Without trust the answer is made by the client itself: it carries the id of the request
        // and the code -32000.
        QCOMPARE(message.value(QLatin1String("id")), QJsonValue(1));
        QCOMPARE(message.value(QLatin1String("error")).toObject().value(QLatin1String("code")), QJsonValue(-32000));
    }
    // The number of errors may differ between the transports; the first one must name the cause.
    QVERIFY(errors.count() >= 1);
    const QString text = errors.at(0).at(0).toString();
    // Only the middle of the text is matched, so what comes before and after it may vary.
    QVERIFY2(text.contains(QLatin1String(": the server's certificate is not trusted; ")), qPrintable(text));
}

QTEST_GUILESS_MAIN(tst_ClientTls)
#include "tst_clienttls.moc"
