#include "testpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// Every shell command in README.md runs here, so that a command the README
// shows and that does not work is a failing test. The conventions:
//  - a ```sh block runs as one bash script (set -e) in a scratch folder, with
//    this build's programs first on PATH;
//  - a line ending in "&" (a comment may follow) starts a server in the
//    background: the script waits for its first line of output (the URL or
//    port it serves) before going on, and ends it when the block ends;
//  - the fixed ports 8080 and 8081 are replaced by ports free right now;
//  - a ```sh test.sh block holds commands that scripts/test.sh runs itself
//    (building, installing, the package hosts): each line must be part of a
//    line of that script. ./scripts/test.sh is that script.
//  - a ```json block with "mcpServers" is a desktop client's configuration:
//    each server in it is started as that client would and called.
class TestReadme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void shellBlocks_data();
    void shellBlocks();
    void buildCommandsAreRunByTheTestScript_data();
    void buildCommandsAreRunByTheTestScript();
    void desktopClientConfiguration_data();
    void desktopClientConfiguration();

private:
    struct Block {
        int line = 0; // of the opening fence
        QString info;
        QStringList lines;
    };
    QList<Block> blocks;
};

namespace {

constexpr int blockTimeoutMs = 60000;

quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

QString withFreePorts(QString text)
{
    for (const QString &fixed : {QStringLiteral("8080"), QStringLiteral("8081")})
        text.replace(QLatin1Char(':') + fixed, QLatin1Char(':') + QString::number(freePort()));
    return text;
}

QString rowName(int line, const QString &firstCommand)
{
    return QStringLiteral("line %1: %2").arg(line).arg(firstCommand.left(60));
}

// The block as a bash script; background servers are read through a fifo
// each, kept open so that their later writes never meet a closed pipe.
QString script(const QStringList &lines)
{
    static const QRegularExpression background(QStringLiteral("^(.*[^&])&\\s*(#.*)?$"));
    QString text = QStringLiteral(
        "set -euo pipefail\n"
        "pelva_pids=()\n"
        "trap 'for p in \"${pelva_pids[@]}\"; do kill \"$p\" 2>/dev/null || true; done; wait' EXIT\n");
    int servers = 0;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = background.match(line);
        if (!match.hasMatch()) {
            text += line + QLatin1Char('\n');
            continue;
        }
        const QString fifo = QStringLiteral("pelva-server-%1.fifo").arg(++servers);
        text += QStringLiteral("mkfifo %1\n%2 > %1 &\npelva_pids+=($!)\nexec {pelva_fd}<%1\n"
                               "read -r -t 20 -u \"$pelva_fd\" pelva_first || { echo 'the server printed nothing' >&2; exit 1; }\n"
                               "echo \"(background server: $pelva_first)\"\n")
                    .arg(fifo, match.captured(1).trimmed());
    }
    return text;
}

}

void TestReadme::initTestCase()
{
    QFile readme(TestPaths::sourceDir() + QStringLiteral("/README.md"));
    QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.fileName()));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'));
    Block *open = nullptr;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.startsWith(QLatin1String("```"))) {
            if (open) {
                open = nullptr;
            } else {
                blocks.append(Block{int(i + 1), line.mid(3).trimmed(), {}});
                open = &blocks.last();
            }
        } else if (open && !line.trimmed().isEmpty() && !line.trimmed().startsWith(QLatin1Char('#'))) {
            open->lines.append(line);
        }
    }
    QVERIFY2(!open, "a fenced block is not closed");
    const auto count = [this](const QString &info) {
        return std::count_if(blocks.cbegin(), blocks.cend(), [&info](const Block &block) { return block.info == info; });
    };
    QVERIFY(count(QStringLiteral("sh")) > 0);
    QVERIFY(count(QStringLiteral("sh test.sh")) > 0);
    QVERIFY(count(QStringLiteral("json")) > 0);
}

void TestReadme::shellBlocks_data()
{
    QTest::addColumn<QStringList>("lines");
    for (const Block &block : std::as_const(blocks)) {
        if (block.info == QLatin1String("sh") || block.info == QLatin1String("bash"))
            QTest::newRow(qPrintable(rowName(block.line, block.lines.value(0)))) << block.lines;
    }
}

void TestReadme::shellBlocks()
{
    QFETCH(QStringList, lines);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QProcess bash;
    bash.setWorkingDirectory(scratch.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), TestPaths::binaryDir() + QStringLiteral("/bin:") + environment.value(QStringLiteral("PATH")));
    environment.remove(QStringLiteral("QT_FATAL_WARNINGS"));
    bash.setProcessEnvironment(environment);
    bash.setProcessChannelMode(QProcess::MergedChannels);
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), withFreePorts(script(lines))});
    QVERIFY(bash.waitForStarted());
    bash.closeWriteChannel();
    const bool ended = QTest::qWaitFor([&] { return bash.state() == QProcess::NotRunning; }, blockTimeoutMs);
    if (!ended) {
        bash.kill();
        bash.waitForFinished();
    }
    const QByteArray output = bash.readAll();
    QVERIFY2(ended, output.constData());
    QVERIFY2(bash.exitStatus() == QProcess::NormalExit && bash.exitCode() == 0, output.constData());
}

void TestReadme::buildCommandsAreRunByTheTestScript_data()
{
    QTest::addColumn<QString>("command");
    for (const Block &block : std::as_const(blocks)) {
        if (block.info != QLatin1String("sh test.sh"))
            continue;
        for (const QString &line : block.lines) {
            const QString command = line.section(QLatin1String("  #"), 0, 0).trimmed();
            QTest::newRow(qPrintable(rowName(block.line, command))) << command;
        }
    }
}

void TestReadme::buildCommandsAreRunByTheTestScript()
{
    QFETCH(QString, command);
    if (command == QLatin1String("./scripts/test.sh"))
        return; // the script itself
    QFile testScript(TestPaths::sourceDir() + QStringLiteral("/scripts/test.sh"));
    QVERIFY(testScript.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(testScript.readAll());
    bool found = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().startsWith(QLatin1Char('#')) && line.contains(command))
            found = true;
    }
    QVERIFY2(found, qPrintable(QStringLiteral("scripts/test.sh does not run: %1").arg(command)));
}

void TestReadme::desktopClientConfiguration_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("entry");
    for (const Block &block : std::as_const(blocks)) {
        if (block.info != QLatin1String("json"))
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(block.lines.join(QLatin1Char('\n')).toUtf8(), &error);
        QVERIFY2(document.isObject(), qPrintable(QStringLiteral("line %1: %2").arg(block.line).arg(error.errorString())));
        const QJsonObject servers = document.object().value(QLatin1String("mcpServers")).toObject();
        QVERIFY2(!servers.isEmpty(), qPrintable(QStringLiteral("line %1: no mcpServers").arg(block.line)));
        for (auto it = servers.begin(); it != servers.end(); ++it)
            QTest::newRow(qPrintable(QStringLiteral("line %1: %2").arg(block.line).arg(it.key()))) << it.key() << it.value().toObject();
    }
}

void TestReadme::desktopClientConfiguration()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, entry);

    // What the configuration points at when it names a URL: the echo server there.
    const quint16 port = freePort();
    const auto local = [port](QString text) { return text.replace(QStringLiteral(":8080"), QStringLiteral(":%1").arg(port)); };
    QProcess echoServer;
    echoServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    echoServer.start(TestPaths::program(QStringLiteral("pelva-echo-server")),
                     {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(port)});
    QVERIFY(QTest::qWaitFor([&] { return echoServer.canReadLine() || echoServer.state() == QProcess::NotRunning; }, 20000));

    QStringList clientArgs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (entry.contains(QLatin1String("command"))) {
        // The installed program's name, taken from this build.
        const QString command = TestPaths::program(QFileInfo(entry.value(QLatin1String("command")).toString()).fileName());
        QStringList words{QStringLiteral("\"%1\"").arg(command)};
        for (const QJsonValue &arg : entry.value(QLatin1String("args")).toArray())
            words.append(QStringLiteral("'%1'").arg(local(arg.toString())));
        clientArgs = QStringList{QStringLiteral("--stdio"), words.join(QLatin1Char(' '))};
        const QJsonObject env = entry.value(QLatin1String("env")).toObject();
        for (auto it = env.begin(); it != env.end(); ++it)
            environment.insert(it.key(), it.value().toString());
    } else {
        QVERIFY2(entry.contains(QLatin1String("url")), qPrintable(name));
        clientArgs = QStringList{QStringLiteral("--http"), local(entry.value(QLatin1String("url")).toString())};
    }
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(TestPaths::program(QStringLiteral("pelva-client")),
                 clientArgs + QStringList{QStringLiteral("--call"), QStringLiteral("echo"), QStringLiteral("{\"text\":\"from the desktop\"}")});
    QVERIFY(client.waitForStarted());
    client.closeWriteChannel();
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 30000));
    const QByteArray out = client.readAllStandardOutput();
    QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
    QVERIFY2(out.contains("<- echo: from the desktop"), out.constData());

    echoServer.terminate();
    QVERIFY(echoServer.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(TestReadme)
#include "tst_readme.moc"
