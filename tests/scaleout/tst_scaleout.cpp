#include "interoppeer.h"
#include "testpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// Three pelva-echo-server processes behind HAProxy, run with the
// configuration README.md shows (examples/haproxy/pelva.cfg): many clients of
// both protocol revisions at once through the one address. Sessions of the
// older revision must stay in the process that opened them, requests without
// a session must be spread over the processes, and every call must be
// answered. HAProxy's request log is the witness of where each request went.
class TestScaleOut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readmeQuotesTheConfiguration();
    void clients_data();
    void clients();
};

namespace {

constexpr int backendCount = 3;
constexpr int processTimeoutMs = 240000;
constexpr int notifications = 3;
const QString StatelessRevision = QStringLiteral("2026-07-28");

enum class Kind {
    PelvaOlder, // pelva-client --protocol 2025: echo, notify with notifications, DELETE
    SdkOlder,   // SDK 2.5.0 in its default mode: initialize, a session, echo ×3, DELETE
    SdkNewer,   // SDK 2.5.0 pinned to the stateless revision: server/discover, echo ×3
    PelvaNewer, // pelva-client --protocol 2026: server/discover, echo, notify
};

struct Client {
    Kind kind;
    QString text;
    std::unique_ptr<QProcess> process;
};

// One line of HAProxy's request log (option httplog with the captures of the
// configuration): which server answered what.
struct LogLine {
    QString server;
    int status = 0;
    QString requestSession;
    QString requestRevision;
    QString answerSession;
    QString text;
};

QList<LogLine> parseLog(const QByteArray &log)
{
    // 127.0.0.1:51628 [16/Dec/2026:23:40:11.484] mcp pelva/pelva1 0/0/0/10/10 200 314 - - ---- 1/1/0/0/0 0/0 {|} {id} "POST /mcp HTTP/1.1"
    static const QRegularExpression line(QStringLiteral(
        "^\\S+ \\[[^\\]]+\\] mcp pelva/(\\S+) \\S+ (-?\\d+) .* \\{([^|}]*)\\|([^}]*)\\} \\{([^}]*)\\} \"\\S+ "));
    QList<LogLine> lines;
    for (const QByteArray &raw : log.split('\n')) {
        const QString text = QString::fromUtf8(raw).trimmed();
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        lines.append({match.captured(1), match.captured(2).toInt(), match.captured(3), match.captured(4),
                      match.captured(5), text});
    }
    return lines;
}

// A listening socket on 127.0.0.1 and an ephemeral port, for HAProxy to
// inherit: it cannot listen on port 0 and tell which port it got, and a port
// found free and then given to it could be taken in between. Close-on-exec,
// so that only the HAProxy child (which clears the flag) keeps it.
int listeningSocket(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 256) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished();
}

// What a client printed, checked against what it should have seen; an empty
// string when everything was right.
QString checkOutput(Kind kind, const QString &text, const QByteArray &output)
{
    if (kind == Kind::PelvaOlder || kind == Kind::PelvaNewer) {
        // pelva-client --json prints each message it receives after "< ".
        QString echo;
        int ownNotifications = 0;
        for (const QByteArray &line : output.split('\n')) {
            if (!line.startsWith("< "))
                continue;
            const QJsonObject message = QJsonDocument::fromJson(line.mid(2)).object();
            if (message.value(QLatin1String("method")).toString() == QLatin1String("notifications/message")) {
                const QString data = message.value(QLatin1String("params")).toObject().value(QLatin1String("data")).toString();
                if (!data.startsWith(text + QLatin1Char(' ')))
                    return QStringLiteral("a notification of another client: ") + data;
                ++ownNotifications;
            }
            const QJsonObject result = message.value(QLatin1String("result")).toObject();
            const QString first = result.value(QLatin1String("content")).toArray().at(0).toObject().value(QLatin1String("text")).toString();
            if (first == text)
                echo = first;
        }
        if (echo != text)
            return QStringLiteral("no echo of its text");
        if (kind == Kind::PelvaOlder && ownNotifications != notifications)
            return QStringLiteral("%1 notifications instead of %2").arg(ownNotifications).arg(notifications);
        return QString();
    }
    const QJsonObject summary = QJsonDocument::fromJson(output.trimmed().split('\n').last()).object();
    const QJsonArray expected{text + QStringLiteral(" 1"), text + QStringLiteral(" 2"), text + QStringLiteral(" 3")};
    if (summary.value(QLatin1String("echoes")).toArray() != expected)
        return QStringLiteral("wrong echoes");
    const bool stateless = kind == Kind::SdkNewer;
    if (summary.value(QLatin1String("sessionId")).isString() == stateless)
        return stateless ? QStringLiteral("a session on the stateless revision") : QStringLiteral("no session");
    if (stateless && summary.value(QLatin1String("protocolVersion")).toString() != StatelessRevision)
        return QStringLiteral("negotiated another revision");
    return QString();
}

QString configurationFile()
{
    return TestPaths::sourceDir() + QStringLiteral("/examples/haproxy/pelva.cfg");
}

}

// The configuration README.md shows is the one run here, to the byte.
void TestScaleOut::readmeQuotesTheConfiguration()
{
    QFile configuration(configurationFile());
    QVERIFY2(configuration.open(QIODevice::ReadOnly), qPrintable(configuration.fileName()));
    QFile readme(TestPaths::sourceDir() + QStringLiteral("/README.md"));
    QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.fileName()));
    QVERIFY2(readme.readAll().contains("```haproxy\n" + configuration.readAll() + "```\n"),
             "README.md does not quote examples/haproxy/pelva.cfg as it is");
}

void TestScaleOut::clients_data()
{
    QTest::addColumn<int>("pelvaOlder");
    QTest::addColumn<int>("sdkOlder");
    QTest::addColumn<int>("sdkNewer");
    QTest::addColumn<int>("pelvaNewer");

    // Only sessions: every initialize goes to the next process, every
    // request of a session to the process that opened it.
    QTest::addRow("older revision") << 20 << 10 << 0 << 0;
    // Sessions beside stateless requests, which any process may answer.
    QTest::addRow("both revisions") << 10 << 5 << 10 << 5;
}

void TestScaleOut::clients()
{
    QFETCH(int, pelvaOlder);
    QFETCH(int, sdkOlder);
    QFETCH(int, sdkNewer);
    QFETCH(int, pelvaNewer);
    // Debian installs it in /usr/sbin, which a user's PATH may lack.
    QString haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    if (haproxy.isEmpty())
        haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"),
                                                 {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    if (haproxy.isEmpty())
        QSKIP("haproxy is not installed (scripts/setup.sh installs Debian's package)");
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);
    QVERIFY2(QFileInfo::exists(InteropPeer::script(QStringLiteral("node_modules/@modelcontextprotocol/client/package.json"))),
             "tests/interop/node_modules lacks @modelcontextprotocol/client: run npm ci in tests/interop");

    // The pelva processes, each on a port of its own choosing.
    std::vector<std::unique_ptr<QProcess>> servers;
    const auto stopServers = qScopeGuard([&servers] {
        for (auto &server : servers)
            stop(*server);
    });
    QByteArrayList serverLogs(backendCount);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    static const QRegularExpression listening(QStringLiteral("^pelva-echo-server: listening on http://([0-9.]+:\\d+)/mcp$"),
                                              QRegularExpression::MultilineOption);
    for (int i = 0; i < backendCount; ++i) {
        auto server = std::make_unique<QProcess>();
        server->start(TestPaths::program(QStringLiteral("pelva-echo-server")),
                      {QStringLiteral("--http"), QStringLiteral("http://127.0.0.1:0/mcp"), QStringLiteral("--verbose")});
        QVERIFY2(server->waitForStarted(), qPrintable(server->errorString()));
        QString address;
        QVERIFY(QTest::qWaitFor([&] {
            serverLogs[i] += server->readAllStandardError();
            address = listening.match(QString::fromUtf8(serverLogs[i])).captured(1);
            return !address.isEmpty() || server->state() != QProcess::Running;
        }, processTimeoutMs));
        QVERIFY2(!address.isEmpty(), serverLogs[i].constData());
        environment.insert(QStringLiteral("PELVA_SERVER_%1").arg(i + 1), address);
        servers.push_back(std::move(server));
    }

    // HAProxy, in the foreground, on a socket made here and handed down.
    quint16 port = 0;
    const int listener = listeningSocket(&port);
    QVERIFY2(listener >= 0, strerror(errno));
    auto closeListener = qScopeGuard([listener] { ::close(listener); });
    environment.insert(QStringLiteral("PELVA_HAPROXY_BIND"), QStringLiteral("fd@%1").arg(listener));
    QProcess proxy;
    const auto stopProxy = qScopeGuard([&proxy] { stop(proxy); });
    proxy.setProcessEnvironment(environment);
    proxy.setChildProcessModifier([listener] { ::fcntl(listener, F_SETFD, 0); });
    proxy.start(haproxy, {QStringLiteral("-db"), QStringLiteral("-f"), configurationFile()});
    QVERIFY2(proxy.waitForStarted(), qPrintable(proxy.errorString()));
    closeListener.dismiss();
    ::close(listener);
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);

    // All clients at once.
    std::vector<Client> clients;
    const auto stopClients = qScopeGuard([&clients] {
        for (Client &client : clients)
            stop(*client.process);
    });
    const auto add = [&](Kind kind, int count) {
        for (int i = 0; i < count; ++i) {
            Client client{kind, QStringLiteral("client-%1").arg(clients.size() + 1), std::make_unique<QProcess>()};
            QProcess &process = *client.process;
            const QString pelvaProtocol = kind == Kind::PelvaOlder ? QStringLiteral("2025") : QStringLiteral("2026");
            switch (kind) {
            case Kind::PelvaOlder:
            case Kind::PelvaNewer:
                process.start(TestPaths::program(QStringLiteral("pelva-client")),
                              {QStringLiteral("--http"), url, QStringLiteral("--protocol"), pelvaProtocol, QStringLiteral("--json"),
                               QStringLiteral("--timeout"), QStringLiteral("120"), QStringLiteral("--call"), QStringLiteral("echo"),
                               QStringLiteral("{\"text\":\"%1\"}").arg(client.text), QStringLiteral("--call"), QStringLiteral("notify"),
                               QStringLiteral("{\"count\":%1,\"text\":\"%2\"}").arg(notifications).arg(client.text),
                               QStringLiteral("--notifications"),
                               QString::number(kind == Kind::PelvaOlder ? notifications : 0)});
                break;
            case Kind::SdkOlder:
            case Kind::SdkNewer:
                process.setWorkingDirectory(InteropPeer::directory());
                process.start(InteropPeer::node(),
                              {QStringLiteral("scaleout-sdk-client.mjs"), kind == Kind::SdkOlder ? QStringLiteral("legacy") : StatelessRevision,
                               url, QStringLiteral("--text"), client.text});
                break;
            }
            clients.push_back(std::move(client));
        }
    };
    add(Kind::PelvaOlder, pelvaOlder);
    add(Kind::SdkOlder, sdkOlder);
    add(Kind::SdkNewer, sdkNewer);
    add(Kind::PelvaNewer, pelvaNewer);

    const auto allDone = [&clients] {
        for (const Client &client : clients) {
            if (client.process->state() != QProcess::NotRunning)
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor([&] { return allDone() || proxy.state() != QProcess::Running; }, processTimeoutMs));
    QVERIFY2(proxy.state() == QProcess::Running, proxy.readAllStandardError().constData());
    QVERIFY2(allDone(), "clients still running");
    for (Client &client : clients) {
        const QByteArray output = client.process->readAllStandardOutput();
        const QByteArray errors = client.process->readAllStandardError();
        const QString seen = QStringLiteral("%1 (%2):\n%3\n%4")
                                 .arg(client.text, client.process->arguments().join(QLatin1Char(' ')),
                                      QString::fromUtf8(output), QString::fromUtf8(errors));
        QVERIFY2(client.process->exitStatus() == QProcess::NormalExit && client.process->exitCode() == 0, qPrintable(seen));
        const QString problem = checkOutput(client.kind, client.text, output);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + QStringLiteral(": ") + seen));
    }

    // A soft stop: HAProxy ends once its last stream has ended and been logged.
    ::kill(pid_t(proxy.processId()), SIGUSR1);
    QVERIFY(proxy.waitForFinished(processTimeoutMs));
    const QList<LogLine> log = parseLog(proxy.readAllStandardOutput());
    QVERIFY2(!log.isEmpty(), proxy.readAllStandardError().constData());

    QHash<QString, QString> sessionServer;  // session id -> the server that opened it
    QHash<QString, int> sessionsOpened;     // server -> sessions opened there
    QHash<QString, int> withoutSession;     // server -> requests without a session
    QHash<QString, int> statelessRequests;  // server -> requests of the stateless revision
    int unsessioned = 0;
    for (const LogLine &line : log) {
        // Every request answered, none refused (a session request sent to a
        // process that does not hold the session would be a 404).
        QVERIFY2(line.status >= 200 && line.status < 300, qPrintable(line.text));
        if (!line.answerSession.isEmpty()) {
            QVERIFY2(line.requestSession.isEmpty() && !sessionServer.contains(line.answerSession), qPrintable(line.text));
            sessionServer.insert(line.answerSession, line.server);
            ++sessionsOpened[line.server];
        }
        if (line.requestRevision == StatelessRevision) {
            QVERIFY2(line.requestSession.isEmpty() && line.answerSession.isEmpty(), qPrintable(line.text));
            ++statelessRequests[line.server];
        }
        if (line.requestSession.isEmpty()) {
            ++withoutSession[line.server];
            ++unsessioned;
        }
    }
    QCOMPARE(sessionServer.size(), pelvaOlder + sdkOlder);
    // Sticky: each request of a session reached the process that opened it.
    for (const LogLine &line : log) {
        if (!line.requestSession.isEmpty())
            QVERIFY2(sessionServer.value(line.requestSession) == line.server, qPrintable(line.text));
    }

    // Shared: round-robin over the requests without a session gives each
    // process its turn; stateless requests reach every process.
    for (int i = 1; i <= backendCount; ++i) {
        const QString server = QStringLiteral("pelva%1").arg(i);
        QVERIFY2(withoutSession.value(server) >= unsessioned / (2 * backendCount),
                 qPrintable(QStringLiteral("%1 answered %2 of %3 requests without a session")
                                .arg(server).arg(withoutSession.value(server)).arg(unsessioned)));
        if (sdkNewer + pelvaNewer > 0)
            QVERIFY2(statelessRequests.value(server) > 0, qPrintable(server));
    }

    // The processes' own logs agree with HAProxy's about the sessions each opened.
    for (int i = 0; i < backendCount; ++i) {
        QProcess &server = *servers[size_t(i)];
        server.terminate();
        QVERIFY(server.waitForFinished(processTimeoutMs));
        serverLogs[i] += server.readAllStandardError();
        static const QRegularExpression started(QStringLiteral("Session started: \"[0-9a-f-]+\""));
        int count = 0;
        for (auto it = started.globalMatch(QString::fromUtf8(serverLogs[i])); it.hasNext(); it.next())
            ++count;
        QCOMPARE(count, sessionsOpened.value(QStringLiteral("pelva%1").arg(i + 1)));
    }
}

QTEST_GUILESS_MAIN(TestScaleOut)
#include "tst_scaleout.moc"
