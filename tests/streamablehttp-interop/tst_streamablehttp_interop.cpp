/*
 * Starts the test host program as a child process, learns its port from its first output line, and
 * checks it from outside. One test lets a Node client script run a whole session, then compares
 * the script's JSON summary, the host's output lines and the host's answer to the ended session.
 * The other uploads a 60 MiB notification over a raw connection and reads the host's peak memory
 * from the kernel. Both depend on startHost() having consumed the "started" line, so that later
 * reads see only "received" lines.
 */
#include "interoppeer.h"
#include "rawhttpclient.h"
#include "testpaths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// pelva-test-http-host, a server on the Streamable HTTP server transport,
// as a child process: driven by the official MCP TypeScript SDK client, and
// measured while it answers one very large POST.
class tst_StreamableHttpInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sdkClient();
    void largeBodyPeakMemory();

private:
    [[nodiscard]] bool startHost(QProcess &host, quint16 *port);
};

namespace {

// In milliseconds, and for each wait on its own, not for a whole test.
constexpr int waitTimeout = 30000;

// Builds the raw request by hand. The session header appears only when a session is given, as
// initialize has none yet. largeBodyPeakMemory() searches for the exact spelling of the
// Content-Length line, so the two must change together.
QByteArray post(const QByteArray &body, const QByteArray &session = QByteArray())
{
    QByteArray request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (!session.isEmpty())
        request += "Mcp-Session-Id: " + session + "\r\n";
    return request + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Peak resident set size of a process in KiB, from the kernel's accounting.
qint64 peakResidentKiB(qint64 pid)
{
    // Returns -1 when the file cannot be opened, as on systems without /proc or after the process
    // is gone, or when it has no VmHWM line. A line such as "VmHWM:   51200 kB" loses its first 6
    // characters, is trimmed to "51200 kB" and gives 51200.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

}

// Succeeds only once the host has printed a usable port: "started 40123" is cut after 8 characters
// and gives 40123. The URL asks for port 0, so parallel runs do not collide.
bool tst_StreamableHttpInterop::startHost(QProcess &host, quint16 *port)
{
    host.setProgram(TestPaths::program(QStringLiteral("pelva-test-http-host")));
    host.setArguments({QStringLiteral("http://127.0.0.1:0/mcp")});
    // Standard output is compared line by line, so error text must not mix into it; it stays apart
    // for the failure messages.
    host.setProcessChannelMode(QProcess::SeparateChannels);
    host.start();
    if (!host.waitForStarted(waitTimeout))
        return false;
    // A host that exits early ends the wait too, so a failed start is noticed at once and not
    // after the full timeout.
    if (!QTest::qWaitFor([&host] { return host.canReadLine() || host.state() != QProcess::Running; }, waitTimeout))
        return false;
    const QByteArray line = host.readLine().trimmed();
    if (!line.startsWith("started "))
        return false;
    *port = quint16(line.mid(8).toUInt());
    return *port != 0;
}

void tst_StreamableHttpInterop::sdkClient()
{
    if (const char *reason = InteropPeer::unavailable())
        QSKIP(reason);

    quint16 port = 0;
    QProcess host;
    QVERIFY2(startHost(host, &port), host.readAllStandardError().constData());

    QProcess client;
    client.setWorkingDirectory(InteropPeer::directory());
    client.start(InteropPeer::node(), {InteropPeer::script(QStringLiteral("streamable-http-client.mjs")), QStringLiteral("http://127.0.0.1:%1/mcp").arg(port)});
    QVERIFY(client.waitForStarted(waitTimeout));
    // The host runs on this process's event loop only as a child: waiting
    // here blocks nothing of it.
    QVERIFY(client.waitForFinished(waitTimeout));
    const QByteArray clientErrors = client.readAllStandardError();
    QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0, clientErrors.constData());

    // The client's side.
    QJsonParseError parseError;
    const QJsonObject summary = QJsonDocument::fromJson(client.readAllStandardOutput(), &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));
    QCOMPARE(summary.value(QLatin1String("server")).toString(), QStringLiteral("pelva-test-http-host"));
    const QString session = summary.value(QLatin1String("sessionId")).toString();
    // The session id must be a UUID in lower case, in groups of 8, 4, 4, 4 and 12 hexadecimal
    // digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")).match(session).hasMatch(), qPrintable(session));
    QVERIFY(!summary.value(QLatin1String("protocolVersion")).toString().isEmpty());
    QCOMPARE(summary.value(QLatin1String("tools")).toArray(), QJsonArray({QStringLiteral("echo"), QStringLiteral("notify")}));
    QCOMPARE(summary.value(QLatin1String("echo")).toString(), QStringLiteral("grüße from the SDK"));
    QCOMPARE(summary.value(QLatin1String("notify")).toString(), QStringLiteral("over the event stream"));
    const QJsonObject notification = summary.value(QLatin1String("notification")).toObject();
    QCOMPARE(notification.value(QLatin1String("level")).toString(), QStringLiteral("info"));
    QCOMPARE(notification.value(QLatin1String("data")).toString(), QStringLiteral("over the event stream"));
    // True only for an explicit null: a key missing from the summary would read as undefined and
    // fail here.
    QVERIFY(summary.value(QLatin1String("sessionAfterDelete")).isNull());
    QCOMPARE(summary.value(QLatin1String("errors")).toArray(), QJsonArray());

    // The server's side: every message reached the host, in order.
    QByteArray output;
    // Output can arrive in pieces, so it is gathered until five lines are complete. The split
    // below then gives a sixth, empty element after the last newline, which is the "" in the
    // expected list.
    QVERIFY(QTest::qWaitFor([&] {
        output += host.readAllStandardOutput();
        return output.count('\n') >= 5;
    }, waitTimeout));
    const QList<QByteArray> lines = output.split('\n');
    const QList<QByteArray> expected{"received initialize", "received notifications/initialized", "received tools/list",
                                     "received tools/call", "received tools/call", ""};
    QCOMPARE(lines, expected);

    // The DELETE ended the session on the server.
    QCOMPARE(RawHttpClient::exchange(port, post(R"({"jsonrpc":"2.0","method":"notifications/x"})", session.toLatin1())),
             QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 81\r\nConnection: close\r\n\r\n"
                        R"({"error":{"code":-32600,"message":"Session not found"},"id":null,"jsonrpc":"2.0"})"));

    host.terminate();
    QVERIFY(host.waitForFinished(waitTimeout));
}

void tst_StreamableHttpInterop::largeBodyPeakMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("Resident memory says nothing under AddressSanitizer.");
#endif
    // A 60 MiB message on its way from the wire to the host: the host
    // process's peak resident memory, libraries included, stays within three
    // times the body.
    quint16 port = 0;
    QProcess host;
    QVERIFY2(startHost(host, &port), host.readAllStandardError().constData());

    RawHttpClient initialize;
    QVERIFY(initialize.connectTo(port));
    initialize.write(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
    // The whole answer is in once the server closes the connection; only then is the session
    // header read.
    QVERIFY(initialize.waitForClosed(waitTimeout));
    const QByteArray session = initialize.header("Mcp-Session-Id");
    QVERIFY(!session.isEmpty());

    // 62,914,560 bytes, counting the JSON around the filler.
    constexpr qsizetype bodySize = 60 * 1024 * 1024;
    const QByteArray prefix = R"({"jsonrpc":"2.0","method":"notifications/upload","params":{"data":")";
    const QByteArray suffix = R"("}})";
    // post() sees only the prefix, so the header first states the prefix's length and is then
    // rewritten to the full size. The filler is appended to this one buffer, which spares a second
    // 60 MiB copy in the test.
    QByteArray request = post(prefix, session);
    request.replace("Content-Length: " + QByteArray::number(prefix.size()), "Content-Length: " + QByteArray::number(bodySize));
    // Filler for exactly what prefix and suffix leave over, so the body matches the announced
    // length to the byte.
    request.append(bodySize - prefix.size() - suffix.size(), 'x');
    request.append(suffix);

    RawHttpClient upload;
    QVERIFY(upload.connectTo(port));
    upload.write(request);
    request.clear();
    QVERIFY(upload.waitForClosed(waitTimeout));
    // A notification has no response message, so the server accepts it with 202 and an empty body.
    QCOMPARE(upload.received(), QByteArray("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    QByteArray output;
    QVERIFY(QTest::qWaitFor([&] {
        output += host.readAllStandardOutput();
        // Searches instead of comparing, since the line for initialize comes first.
        return output.contains("received notifications/upload\n");
    }, waitTimeout));

    // Has to be read before terminate(), as the /proc entry goes away with the process.
    const qint64 peak = peakResidentKiB(host.processId());
    QVERIFY(peak > 0);
    qInfo("peak resident memory of the host: %lld KiB for a %lld KiB body", peak, qint64(bodySize / 1024));
    // Both sides are in KiB: 3 * 62,914,560 / 1024 = 184,320.
    QCOMPARE_LE(peak, 3 * bodySize / 1024);

    host.terminate();
    QVERIFY(host.waitForFinished(waitTimeout));
}

QTEST_GUILESS_MAIN(tst_StreamableHttpInterop)
#include "tst_streamablehttp_interop.moc"
