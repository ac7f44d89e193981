#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

// Every shell command in README.md runs here, so that a command the README
// shows and that does not work is a failing test. The conventions:
//  - a ```sh block runs as one bash script (set -e) in a scratch folder, with
//    this build's programs first on PATH; it must succeed;
//  - a line ending in "&" (a comment may follow) starts a server in the
//    background. It must serve port 0, send its standard error to a log, and
//    the next line must wait in that log for the "listening on" line the
//    programs print once they listen: no fixed port, no race with the
//    commands that follow. Servers still running when the block ends are
//    stopped;
//  - a ```sh test.sh block holds commands that scripts/test.sh runs itself
//    (building, installing, the package hosts): each line must be part of a
//    line of that script. ./scripts/test.sh is that script.
//  - a ```sh install block is the install command the desktop configuration
//    relies on; it runs here into a scratch folder (DESTDIR), and
//  - a ```json block with "mcpServers" is a desktop client's configuration:
//    each server in it is started from that install as such a client would,
//    and called.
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
    // Where the desktop configuration's install went, and its prefix.
    std::unique_ptr<QTemporaryDir> destDir;
    QString installPrefix;
    QString installError;

    void install();
};

namespace {

constexpr int blockTimeoutMs = 60000;
constexpr int serverTimeoutMs = 20000;

QString rowName(int line, const QString &firstCommand)
{
    return QStringLiteral("line %1: %2").arg(line).arg(firstCommand.left(60));
}

const QRegularExpression &backgroundLine()
{
    static const QRegularExpression re(QStringLiteral("^(.*[^&])&\\s*(#.*)?$"));
    return re;
}

// Why a background server of a block could race or collide, or an empty string.
QString backgroundServerFault(const QStringList &lines, qsizetype index)
{
    const QString line = lines.at(index);
    static const QRegularExpression url(QStringLiteral("https?://[^\\s\"']+"));
    static const QRegularExpression log(QStringLiteral("2>\\s*(\\S+)"));
    for (QRegularExpressionMatchIterator it = url.globalMatch(line); it.hasNext();) {
        const QString served = it.next().captured();
        if (QUrl(served).port() != 0)
            return QStringLiteral("serves a fixed port, not port 0: %1").arg(served);
    }
    const QRegularExpressionMatch logMatch = log.match(line);
    if (!logMatch.hasMatch())
        return QStringLiteral("does not send its standard error to a log to wait on");
    const QString next = lines.value(index + 1);
    if (!next.contains(QLatin1String("listening on")) || !next.contains(logMatch.captured(1)))
        return QStringLiteral("is not waited for: the next line must wait for \"listening on\" in %1").arg(logMatch.captured(1));
    return {};
}

// The block as a bash script; servers it leaves running are ended with it.
QString script(const QStringList &lines)
{
    QString text = QStringLiteral(
        "set -euo pipefail\n"
        "pelva_pids=()\n"
        "trap 'for p in \"${pelva_pids[@]}\"; do kill \"$p\" 2>/dev/null || true; done; wait' EXIT\n");
    for (const QString &line : lines) {
        text += line + QLatin1Char('\n');
        if (backgroundLine().match(line).hasMatch())
            text += QStringLiteral("pelva_pids+=($!)\n");
    }
    return text;
}

QByteArray logsOf(const QString &folder)
{
    QByteArray text;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += "--- " + name.toUtf8() + ":\n" + file.readAll().right(4000);
    }
    return text;
}

// Starts the echo server on port 0 and returns the URL it announces on
// standard error, or an empty URL.
QUrl startEchoServer(QProcess &server)
{
    server.setReadChannel(QProcess::StandardError);
    server.start(TestPaths::program(QStringLiteral("pelva-echo-server")),
                 {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp")});
    static const QRegularExpression announced(QStringLiteral("^pelva-echo-server: listening on (\\S+)$"));
    QUrl url;
    (void)QTest::qWaitFor([&] {
        while (server.canReadLine()) {
            const QRegularExpressionMatch match = announced.match(QString::fromUtf8(server.readLine()).trimmed());
            if (match.hasMatch()) {
                url = QUrl(match.captured(1));
                return true;
            }
        }
        return server.state() == QProcess::NotRunning;
    }, serverTimeoutMs);
    return url;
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
    QCOMPARE(count(QStringLiteral("sh install")), 1);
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

    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (backgroundLine().match(lines.at(i)).hasMatch()) {
            const QString fault = backgroundServerFault(lines, i);
            QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("%1\n  the server %2").arg(lines.at(i), fault)));
        }
    }

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QProcess bash;
    bash.setWorkingDirectory(scratch.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), TestPaths::binaryDir() + QStringLiteral("/bin:") + environment.value(QStringLiteral("PATH")));
    environment.remove(QStringLiteral("QT_FATAL_WARNINGS"));
    bash.setProcessEnvironment(environment);
    bash.setProcessChannelMode(QProcess::MergedChannels);
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script(lines)});
    QVERIFY(bash.waitForStarted());
    bash.closeWriteChannel();
    const bool ended = QTest::qWaitFor([&] { return bash.state() == QProcess::NotRunning; }, blockTimeoutMs);
    if (!ended) {
        bash.kill();
        bash.waitForFinished();
    }
    const QByteArray output = bash.readAll() + logsOf(scratch.path());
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

// Runs the README's install command as written, but into a scratch folder:
// DESTDIR puts the prefix below it, so the paths are the documented ones.
void TestReadme::install()
{
    const auto installBlock = std::find_if(blocks.cbegin(), blocks.cend(),
                                           [](const Block &block) { return block.info == QLatin1String("sh install"); });
    if (installBlock == blocks.cend() || installBlock->lines.size() != 1) {
        installError = QStringLiteral("README.md needs one ```sh install block of one line");
        return;
    }
    QStringList words = installBlock->lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.value(0) == QLatin1String("sudo"))
        words.removeFirst();
    const qsizetype prefixAt = words.indexOf(QStringLiteral("--prefix"));
    if (words.mid(0, 3) != QStringList{QStringLiteral("cmake"), QStringLiteral("--install"), QStringLiteral("build")} || prefixAt < 0) {
        installError = QStringLiteral("not an install of the build folder with a prefix: %1").arg(installBlock->lines.first());
        return;
    }
    installPrefix = words.value(prefixAt + 1);
    words[0] = QStringLiteral(PELVA_CMAKE_COMMAND);
    words[2] = TestPaths::binaryDir();

    destDir = std::make_unique<QTemporaryDir>();
    QProcess cmake;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), destDir->path());
    cmake.setProcessEnvironment(environment);
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(words.takeFirst(), words);
    if (!cmake.waitForFinished(120000) || cmake.exitStatus() != QProcess::NormalExit || cmake.exitCode() != 0)
        installError = QStringLiteral("the install failed: %1").arg(QString::fromLocal8Bit(cmake.readAll().right(800)));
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

    if (!destDir && installError.isEmpty())
        install();
    QVERIFY2(installError.isEmpty(), qPrintable(installError));

    // What the configuration points at when it names a URL: the echo server.
    QProcess echoServer;
    const QUrl served = startEchoServer(echoServer);
    QVERIFY2(served.isValid() && served.port() > 0,
             qPrintable(QStringLiteral("the echo server announced no URL: %1").arg(QString::fromUtf8(echoServer.readAll()))));
    const auto local = [&served](QString text) {
        static const QRegularExpression loopback(QStringLiteral("http://127\\.0\\.0\\.1:\\d+/mcp"));
        return text.replace(loopback, served.toString());
    };

    QStringList clientArgs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (entry.contains(QLatin1String("command"))) {
        // A desktop client runs the command as named: it must be where the install put it.
        const QString command = entry.value(QLatin1String("command")).toString();
        QVERIFY2(command.startsWith(installPrefix + QLatin1Char('/')),
                 qPrintable(QStringLiteral("%1 is not under the documented prefix %2").arg(command, installPrefix)));
        const QFileInfo installed(destDir->path() + command);
        QVERIFY2(installed.isFile() && installed.isExecutable(), qPrintable(QStringLiteral("not installed: %1").arg(command)));
        QStringList words{QStringLiteral("\"%1\"").arg(installed.filePath())};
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
    QVERIFY(echoServer.waitForFinished(serverTimeoutMs));
}

QTEST_GUILESS_MAIN(TestReadme)
#include "tst_readme.moc"
