/*
 * Checks the HTTPS side of the Streamable HTTP server with certificates made by the openssl
 * program for the run. initTestCase() writes two authorities and one server certificate into a
 * temporary directory, and the tests read them from there or hand their paths to child processes.
 * Some tests hold the server in this process and talk to it through a TLS socket or a raw
 * connection; others start the echo server as a child and run a Node script or the command-line
 * client against it. A certificate must be set before the server starts, and a warning that a test
 * has not announced fails it.
 */
#include "interoppeer.h"
#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamhttpplugininterface.h"
#include "rawhttpclient.h"
#include "testpaths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// HTTPS on the Streamable HTTP server: a certificate authority and a server
// certificate for 127.0.0.1 are made by openssl for the run, with a second,
// unrelated authority that a client wrongly trusts.
class tst_StreamableHttpTls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void answersOverTls();
    void plainHttpGetsNoAnswer();
    void untrustedCertificateFails();
    void handshakeCountsTowardTheHeadTimeout();
    void refusedWithoutCertificate();
    void refusesWhatIsNotPem_data();
    void refusesWhatIsNotPem();

    void sdkClientOverHttps_data();
    void sdkClientOverHttps();
    void pelvaClientOverHttps_data();
    void pelvaClientOverHttps();

private:
    [[nodiscard]] bool openssl(const QStringList &arguments);
    QByteArray read(const QString &name) const;
    QString path(const QString &name) const;

    // Holds the keys and certificates for all tests, and is removed together with the test object.
    QTemporaryDir dir;
};

namespace {

// In milliseconds, for each single wait.
constexpr int waitTimeout = 30000;

// The server under test, on https://127.0.0.1:port/mcp.
struct TlsServer {
    McpServerStreamHttpPluginInterface plugin;
    quint16 port = 0;

    // Needs setTlsCertificate() first; without a certificate the start fails and this returns
    // false. The port and the signal are checked with no wait, so the plugin has to be listening
    // when its start() returns.
    [[nodiscard]] bool start()
    {
        TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
        settings.setServerUrl(QUrl(QStringLiteral("https://127.0.0.1:0/mcp")));
        plugin.setProtocolSettings(settings);
        QSignalSpy started(&plugin, &McpServerStreamHttpPluginInterface::started);
        plugin.start();
        // port(0) gives 0 for a URL without a port, which counts as a failed start below.
        port = quint16(plugin.serverUrl().port(0));
        return port != 0 && started.count() == 1 && plugin.serverUrl().scheme() == QLatin1String("https");
    }
};

// A TLS client that trusts only the given authority.
std::unique_ptr<QSslSocket> tlsClient(const QByteArray &caPem)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default list instead of adding to it, so the authorities installed on the
    // machine do not count.
    configuration.setCaCertificates(QSslCertificate::fromData(caPem, QSsl::Pem));
    socket->setSslConfiguration(configuration);
    return socket;
}

}

// Runs in the temporary directory, so the arguments can use bare file names. A program that cannot
// start, hangs, crashes or exits non-zero gives false, and its own error text goes to the test
// log.
bool tst_StreamableHttpTls::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(waitTimeout) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "openssl" << arguments.join(QLatin1Char(' ')) << process.readAllStandardError();
        return false;
    }
    return true;
}

// A full path, as the child processes that get it do not run in this directory.
QString tst_StreamableHttpTls::path(const QString &name) const
{
    return dir.filePath(name);
}

// A file that cannot be opened gives empty data and no error; it then surfaces where the data is
// used.
QByteArray tst_StreamableHttpTls::read(const QString &name) const
{
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A skip or failure here keeps all the tests from running, as none can do without the
// certificates.
void tst_StreamableHttpTls::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("openssl is not installed");
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    QVERIFY(dir.isValid());
    // A new P-256 key for each certificate. -nodes leaves the key file unencrypted; otherwise
    // openssl would ask for a passphrase and the run would stall.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // -x509 makes each authority self-signed. They are made alike and differ only in name, so a
    // failure with "wrong-ca" comes from trust and not from a malformed certificate.
    for (const QString &ca : {QStringLiteral("ca"), QStringLiteral("wrong-ca")}) {
        QVERIFY(openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                        + QStringList{QStringLiteral("-keyout"), ca + QStringLiteral(".key"), QStringLiteral("-out"), ca + QStringLiteral(".pem"),
                                      QStringLiteral("-subj"), QStringLiteral("/CN=pelva test ") + ca, QStringLiteral("-days"), QStringLiteral("2")}));
    }
    // Gives a key and a signing request, not yet a certificate. The request also serves
    // refusesWhatIsNotPem() as a PEM file of the wrong kind.
    QVERIFY(openssl(QStringList{QStringLiteral("req")} + ecKey
                    + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("server.csr"),
                                  QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}));
    QFile extensions(path(QStringLiteral("server.ext")));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Closed now so that the text is on disk before openssl reads it.
    extensions.close();
    // Only "ca" signs the server's certificate; "wrong-ca" never takes part.
    QVERIFY(openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                     QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                     QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), QStringLiteral("server.ext")}));
}

// The pattern matches any warning that has text, so each test also checks that nothing unexpected
// was logged. A test that expects a warning must announce it with ignoreMessage() before the call
// that causes it.
void tst_StreamableHttpTls::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

// OPTIONS is a method the server refuses, so one request without session or body is enough to show
// that HTTP runs inside the TLS connection.
void tst_StreamableHttpTls::answersOverTls()
{
    TlsServer server;
    QVERIFY(server.plugin.setTlsCertificate(read(QStringLiteral("server.pem")), read(QStringLiteral("server.key"))));
    QVERIFY(server.start());

    const auto client = tlsClient(read(QStringLiteral("ca.pem")));
    // Both spies exist before the connection is opened, so neither signal can be missed.
    QSignalSpy encrypted(client.get(), &QSslSocket::encrypted);
    QSignalSpy closed(client.get(), &QAbstractSocket::disconnected);
    client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port);
    QVERIFY(encrypted.wait(waitTimeout));
    client->write("OPTIONS /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(closed.wait(waitTimeout));
    // Data that arrived before the disconnect stays readable in the socket's buffer.
    QCOMPARE(client->readAll(),
             QByteArray("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, POST, DELETE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
}

// The same request as in answersOverTls(), sent without TLS to the same kind of server. The server
// must close the connection and not fall back to plain HTTP.
void tst_StreamableHttpTls::plainHttpGetsNoAnswer()
{
    TlsServer server;
    QVERIFY(server.plugin.setTlsCertificate(read(QStringLiteral("server.pem")), read(QStringLiteral("server.key"))));
    QVERIFY(server.start());

    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    client.write("OPTIONS /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(client.waitForClosed(waitTimeout));
    // At most a TLS alert record, never an HTTP answer.
    QVERIFY2(!client.received().contains("HTTP/"), client.received().constData());
    // 0x15 is the record type of a TLS alert, the first byte of such a record.
    QVERIFY(client.received().isEmpty() || client.received().at(0) == 0x15);
}

// The server is set up correctly and only the client's list of authorities is wrong. Nothing calls
// ignoreSslErrors(), so the socket gives up the handshake and encrypted is not emitted.
void tst_StreamableHttpTls::untrustedCertificateFails()
{
    TlsServer server;
    QVERIFY(server.plugin.setTlsCertificate(read(QStringLiteral("server.pem")), read(QStringLiteral("server.key"))));
    QVERIFY(server.start());

    const auto client = tlsClient(read(QStringLiteral("wrong-ca.pem")));
    QSignalSpy errors(client.get(), &QSslSocket::sslErrors);
    QSignalSpy encrypted(client.get(), &QSslSocket::encrypted);
    client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port);
    QVERIFY(errors.wait(waitTimeout));
    // The first emission of the signal, and in it the first argument, the list of errors.
    const auto reported = errors.first().first().value<QList<QSslError>>();
    QVERIFY(!reported.isEmpty());
    // The server's certificate names an issuer that is not among the authorities this client was
    // given.
    QCOMPARE(reported.first().error(), QSslError::UnableToGetLocalIssuerCertificate);
    QCOMPARE(encrypted.count(), 0);
}

void tst_StreamableHttpTls::handshakeCountsTowardTheHeadTimeout()
{
    TlsServer server;
    QVERIFY(server.plugin.setTlsCertificate(read(QStringLiteral("server.pem")), read(QStringLiteral("server.key"))));
    // Ten minutes idle against 200 ms for the head: within the 30 seconds waited below, only the
    // head timeout can close the connection.
    server.plugin.setIdleTimeout(600000);
    server.plugin.setHeadTimeout(200);
    QVERIFY(server.start());

    // The start of a handshake record, and then nothing.
    RawHttpClient client;
    QVERIFY(client.connectTo(server.port));
    // A record header of type handshake that announces 0x0080, or 128, bytes, none of which
    // follow. The length 5 is given because the zero byte would otherwise end the string early.
    client.write(QByteArray("\x16\x03\x01\x00\x80", 5));
    QVERIFY(client.waitForClosed(waitTimeout));
    QVERIFY(!client.received().contains("HTTP/"));
    // The socket object has to go too, not just the connection. It may be deleted a little later,
    // hence the retry; a QSslSocket is found as well, being a QTcpSocket.
    QTRY_COMPARE(server.plugin.findChildren<QTcpSocket *>().size(), 0);
}

// A refused start reports in three ways: a warning in the log, one error for the host, and one
// finished. All have happened by the time start() returns.
void tst_StreamableHttpTls::refusedWithoutCertificate()
{
    TlsServer server;
    QSignalSpy errors(&server.plugin, &McpServerStreamHttpPluginInterface::error);
    QSignalSpy finished(&server.plugin, &McpServerStreamHttpPluginInterface::finished);
    // Besides allowing the warning, this makes the test fail if it does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to start server. No TLS certificate and key for:")));
    QVERIFY(!server.start());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Impossible to start server. An https URL needs a TLS certificate and key."));
    QCOMPARE(finished.count(), 1);
}

// The first two columns are names of files made by initTestCase(), and the third is the warning
// expected for them.
void tst_StreamableHttpTls::refusesWhatIsNotPem_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("warning");

    QTest::addRow("key as certificate") << QStringLiteral("server.key") << QStringLiteral("server.key") << QStringLiteral("^TLS certificate chain does not read as PEM");
    // The certificate is good here, so this row gets as far as the check of the key.
    QTest::addRow("certificate as key") << QStringLiteral("server.pem") << QStringLiteral("server.pem") << QStringLiteral("^TLS private key does not read");
    QTest::addRow("request as certificate") << QStringLiteral("server.csr") << QStringLiteral("server.key") << QStringLiteral("^TLS certificate chain does not read as PEM");
}

void tst_StreamableHttpTls::refusesWhatIsNotPem()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, warning);

    TlsServer server;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    QVERIFY(!server.plugin.setTlsCertificate(read(certificate), read(key)));
    // Nothing was taken: an https start still lacks a certificate.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Impossible to start server. No TLS certificate and key for:")));
    QVERIFY(!server.start());
}

// The same server and script in both rows; just the authority the client is told to trust differs.
void tst_StreamableHttpTls::sdkClientOverHttps_data()
{
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<bool>("succeeds");

    QTest::addRow("server's authority") << QStringLiteral("ca.pem") << true;
    QTest::addRow("another authority") << QStringLiteral("wrong-ca.pem") << false;
}

void tst_StreamableHttpTls::sdkClientOverHttps()
{
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
    QFETCH(QString, trusted);
    QFETCH(bool, succeeds);

    InteropPeer server;
    // The server listens on a port chosen by the system and prints its URL as its first line,
    // which is where the client gets its address.
    QVERIFY(server.start(TestPaths::program(QStringLiteral("pelva-echo-server")),
                         {QStringLiteral("--http"), QStringLiteral("https://127.0.0.1:0/mcp"),
                          QStringLiteral("--tls-cert"), path(QStringLiteral("server.pem")), QStringLiteral("--tls-key"), path(QStringLiteral("server.key"))}));
    const QByteArray url = server.readFirstLine();
    QVERIFY2(url.startsWith("https://127.0.0.1:"), url.constData());

    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Node reads this variable when the process starts and adds the authority to its built-in
    // ones, so it has to be in the child's environment and not set by the script.
    environment.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), path(trusted));
    client.setProcessEnvironment(environment);
    client.setWorkingDirectory(InteropPeer::directory());
    client.start(InteropPeer::node(), {InteropPeer::script(QStringLiteral("tls-sdk-client.mjs")), QString::fromUtf8(url)});
    QVERIFY(client.waitForFinished(waitTimeout));
    const QByteArray output = client.readAllStandardOutput();
    const QByteArray errors = client.readAllStandardError();
    if (succeeds) {
        QVERIFY2(client.exitCode() == 0, errors.constData());
        const QJsonObject seen = QJsonDocument::fromJson(output).object();
        QCOMPARE(seen.value(QLatin1String("echo")).toString(), QStringLiteral("over TLS"));
    } else {
        // A failed connection must end the script with status 1, which also tells it from a crash.
        QCOMPARE(client.exitCode(), 1);
        // A clear reason: the certificate could not be verified.
        QVERIFY2(errors.contains("UNABLE_TO_VERIFY_LEAF_SIGNATURE"), errors.constData());
    }

    // SIGTERM ends the server cleanly.
    server.process().terminate();
    QVERIFY(server.process().waitForFinished(waitTimeout));
    QCOMPARE(server.process().exitCode(), 0);
}

void tst_StreamableHttpTls::pelvaClientOverHttps_data()
{
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");

    // %1 takes the hint that differs between the two failing rows. The dots and parentheses of the
    // message are escaped, and \d+ stands for the port, which changes from run to run.
    const QString untrusted = QStringLiteral("^pelva-client: could not connect to https://127\\.0\\.0\\.1:\\d+/mcp: "
                                             "the server's certificate is not trusted \\(%1\\): .+\n$");
    // Without an error pattern the row expects success and nothing at all on standard error.
    QTest::addRow("server's authority") << QStringLiteral("ca.pem") << 0 << QString();
    // Exit status 1 (could not connect), with the reason and what to check.
    QTest::addRow("another authority")
        << QStringLiteral("wrong-ca.pem") << 1
        << untrusted.arg(QStringLiteral("check that --ca-cert names the authority that signed the server's certificate"));
    // Here the client gets no --ca-cert option, so its hint is to give one, not to check the one
    // given.
    QTest::addRow("no authority given")
        << QString() << 1 << untrusted.arg(QStringLiteral("for a server with a private certificate authority, give it with --ca-cert FILE"));
}

void tst_StreamableHttpTls::pelvaClientOverHttps()
{
    QFETCH(QString, trusted);
    QFETCH(int, exitCode);
    QFETCH(QString, error);

    InteropPeer server;
    QVERIFY(server.start(TestPaths::program(QStringLiteral("pelva-echo-server")),
                         {QStringLiteral("--http"), QStringLiteral("https://127.0.0.1:0/mcp"),
                          QStringLiteral("--tls-cert"), path(QStringLiteral("server.pem")), QStringLiteral("--tls-key"), path(QStringLiteral("server.key"))}));
    const QByteArray url = server.readFirstLine();
    QVERIFY2(url.startsWith("https://127.0.0.1:"), url.constData());

    QStringList arguments{QStringLiteral("--http"), QString::fromUtf8(url),
                          QStringLiteral("--call"), QStringLiteral("echo"), QStringLiteral("{\"text\":\"over TLS\"}")};
    // An option with an empty file name would be a different case from no option, so it is left
    // out entirely.
    if (!trusted.isEmpty())
        arguments << QStringLiteral("--ca-cert") << path(trusted);
    QProcess client;
    // Under LeakSanitizer: see lsan-client.supp.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without LeakSanitizer the variable has no effect. With it, print_suppressions=0 keeps the
    // list of matched suppressions off standard error, which is compared in full below.
    environment.insert(QStringLiteral("LSAN_OPTIONS"),
                       QStringLiteral("suppressions=") + TestPaths::sourceDir() + QStringLiteral("/tests/streamablehttp-tls/lsan-client.supp:print_suppressions=0"));
    client.setProcessEnvironment(environment);
    client.start(TestPaths::program(QStringLiteral("pelva-client")), arguments);
    QVERIFY(client.waitForFinished(waitTimeout));
    const QByteArray errors = client.readAllStandardError();
    // Checked first, because the exit code means something only after a normal exit.
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QVERIFY2(client.exitCode() == exitCode, errors.constData());
    const QByteArray output = client.readAllStandardOutput();
    if (error.isEmpty()) {
        QCOMPARE(errors, QByteArray());
        // The newline in front requires the answer to begin a line of its own.
        QVERIFY2(output.contains("\n<- echo: over TLS\n"), output.constData());
    } else {
        QVERIFY2(QRegularExpression(error).match(QString::fromUtf8(errors)).hasMatch(), errors.constData());
        // No answer of the server reached the client.
        QVERIFY2(!output.contains("<- "), output.constData());
    }

    // The server must still end with status 0, also after a client that broke off the handshake.
    server.process().terminate();
    QVERIFY(server.process().waitForFinished(waitTimeout));
    QCOMPARE(server.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_StreamableHttpTls)
#include "tst_streamablehttp_tls.moc"
