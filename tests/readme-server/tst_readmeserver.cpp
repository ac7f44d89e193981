#include "testpaths.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTest>

class tst_ReadmeServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void takenPortEndsTheProgram();
};

// The README's server, started on a port that is taken, ends by itself with
// a failure status instead of waiting for ever in exec().
void tst_ReadmeServer::takenPortEndsTheProgram()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));

    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELVA_README_SERVER_URL"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(holder.serverPort()));
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(TestPaths::program(QStringLiteral("pelva-test-readme-server")), QStringList());
    QVERIFY(server.waitForStarted());
    const bool ended = server.waitForFinished(10000);
    if (!ended) {
        server.kill();
        server.waitForFinished();
    }
    QVERIFY2(ended, "the example did not end on a taken port");
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 1);
}

QTEST_GUILESS_MAIN(tst_ReadmeServer)
#include "tst_readmeserver.moc"
