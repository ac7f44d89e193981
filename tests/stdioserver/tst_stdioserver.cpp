/*
 * Tests the standard input and output transport from both sides. Most tests start the host program
 * through HostProcess, write raw bytes to its input and compare its exact output, its log lines
 * and its exit status; the last few run McpServerStdio or the plugin interface inside the test
 * process. The helpers build requests and the replies expected for them as literal text, so a
 * change in key order or spacing fails a test. How bytes are divided between writes matters:
 * HostProcess::write() waits until the host has read them, while InputPipe::write() is used where
 * that wait is not wanted.
 */
#include "hostprocess.h"
#include "inputpipe.h"
#include "mcpserverstdio.h"
#include "mcpserverstdioplugininterface.h"
#include "testpaths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// 64 MiB, or 67108864 bytes: the limit of a host started without --max-line-size, and the value
// messageSizeOutOfRange() expects from a new plugin object.
constexpr qsizetype maximumLineSize = 64 * 1024 * 1024;

// The id is pasted in as raw JSON, so a string id must bring its own quotes: echo("1") has a
// number as id, echo(R"("two")") a string.
QByteArray echo(const QByteArray &id, const QByteArray &params = "{}")
{
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"echo","params":)" + params + '}';
}

// The host's answer to echo(id, params), as it must appear on the wire.
QByteArray reply(const QByteArray &id, const QByteArray &result = "{}")
{
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + '}';
}

// The keys stand in alphabetical order, as QJsonObject writes them, which puts "error" before "id"
// here although the host inserts the id first.
QByteArray methodNotFound(const QByteArray &id)
{
    return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

QByteArray notified(int index)
{
    return R"({"jsonrpc":"2.0","method":"host/notified","params":{"index":)" + QByteArray::number(index) + "}}";
}

// Logging to standard error whatever the terminal situation, so that the
// tests can read the host's warnings.
QProcessEnvironment hostEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_FORCE_STDERR_LOGGING"_s, u"1"_s);
    return environment;
}

// Writes the chunks and a last echo request, waits for every expected line
// (plus that echo's reply, appended to expected), then ends the host's input.
[[nodiscard]] bool writeThenEndInput(HostProcess &host, const QByteArrayList &chunks, QByteArrayList &expected)
{
    // Stops at the first failed write; each chunk has been read by the host before the next one is
    // sent.
    for (const QByteArray &chunk : chunks) {
        if (!host.write(chunk))
            return false;
    }
    // The chunks must leave the host at the start of a line, otherwise this request would be glued
    // to their last one and get no reply of its own.
    if (!host.write(echo(R"("end")") + '\n'))
        return false;
    // Changes the caller's list, so that the caller can afterwards compare the whole output with
    // it.
    expected.append(reply(R"("end")"));
    // The replies are awaited while the input is still open, which shows that a newline alone is
    // enough to have a message handled, without end of input.
    if (!host.waitForOutputLines(int(expected.size())))
        return false;
    host.closeInput();
    return host.waitForExit();
}

}

class tst_StdioServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Over real pipes, with the host as a child process.
    void framing_data();
    void framing();
    void stopInsideReceivedHandler_data();
    void stopInsideReceivedHandler();
    void lineSizeLimit_data();
    void lineSizeLimit();
    void overlongLineIsDroppedToItsNewline_data();
    void overlongLineIsDroppedToItsNewline();
    void sendWritesCompactJsonAndOneNewline();
    void sendBeforeStart();
    void endOfInputStopsTheHost_data();
    void endOfInputStopsTheHost();
    void readErrorStopsTheHost();
    void peerGoneDuringBurstEndsOnce();
    void debugLoggingKeepsStandardOutputClean();

    // In this process, with our own standard input on a pipe.
    void endOfInputDisablesTheNotifier();
    void stopDropsThePartialLine();
    void messageSizeOutOfRange_data();
    void messageSizeOutOfRange();
};

void tst_StdioServer::framing_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::addColumn<int>("invalidLines");

    const QByteArray one = echo("1", R"({"a":1})");
    const QByteArray two = echo(R"("two")");
    const QByteArray utf8 = echo("3", R"({"text":"grüße"})");
    // "ü" takes two bytes in UTF-8, so one past its start is the middle of the character, and
    // neither write holds valid text by itself.
    const qsizetype inUmlaut = utf8.indexOf("ü") + 1;

    QTest::addRow("one line") << QByteArrayList{one + '\n'} << QByteArrayList{reply("1", R"({"a":1})")} << 0;
    QTest::addRow("CRLF") << QByteArrayList{one + "\r\n"} << QByteArrayList{reply("1", R"({"a":1})")} << 0;
    // The line already looks complete apart from its newline when the first write ends; the CR
    // must still count as part of the line ending once the LF comes.
    QTest::addRow("CR and LF in separate writes")
        << QByteArrayList{one + '\r', "\n"} << QByteArrayList{reply("1", R"({"a":1})")} << 0;
    QTest::addRow("surrounding white space")
        << QByteArrayList{" \t" + one + " \r\n"} << QByteArrayList{reply("1", R"({"a":1})")} << 0;
    // The request is 57 bytes long and goes out as 5, 20 and 32 bytes, the last with the newline.
    QTest::addRow("split over three writes")
        << QByteArrayList{one.left(5), one.mid(5, 20), one.mid(25) + '\n'}
        << QByteArrayList{reply("1", R"({"a":1})")} << 0;
    QTest::addRow("UTF-8 character split between writes")
        << QByteArrayList{utf8.left(inUmlaut), utf8.mid(inUmlaut) + '\n'}
        << QByteArrayList{reply("3", R"({"text":"grüße"})")} << 0;
    QTest::addRow("two in one write")
        << QByteArrayList{one + '\n' + two + '\n'} << QByteArrayList{reply("1", R"({"a":1})"), reply(R"("two")")} << 0;
    QTest::addRow("partial line waits for the next write")
        << QByteArrayList{one + '\n' + two.left(9), two.mid(9) + '\n'}
        << QByteArrayList{reply("1", R"({"a":1})"), reply(R"("two")")} << 0;
    QTest::addRow("empty and blank lines")
        << QByteArrayList{"\n", "\r\n", " \t \n\n" + one + "\n\n"} << QByteArrayList{reply("1", R"({"a":1})")} << 0;
    // The newline inside the object ends the line, so the fragment before it is one invalid line
    // and must not swallow the request that follows.
    QTest::addRow("invalid line then valid one in one write")
        << QByteArrayList{"{\"id\":1,\n" + two + '\n'} << QByteArrayList{reply(R"("two")")} << 1;
    QTest::addRow("invalid lines between valid ones")
        << QByteArrayList{one + "\nnot json\n]\n" + two + '\n'}
        << QByteArrayList{reply("1", R"({"a":1})"), reply(R"("two")")} << 2;
    // All three are valid JSON values, yet each counts as an invalid line because a message has to
    // be an object or an array.
    QTest::addRow("documents that are no object or array")
        << QByteArrayList{"42\n\"text\"\nnull\n"} << QByteArrayList{} << 3;
    // The 42 is passed over without a warning, and the requests on both sides of it are answered
    // in order.
    QTest::addRow("batch with a non-object element")
        << QByteArrayList{'[' + one + ",42," + two + "]\n"}
        << QByteArrayList{reply("1", R"({"a":1})"), reply(R"("two")")} << 0;
    // A batch with nothing to deliver is not an invalid line: neither a reply nor a warning is
    // expected.
    QTest::addRow("empty batch and batch without objects")
        << QByteArrayList{"[]\n[1,\"a\",null,[]]\n"} << QByteArrayList{} << 0;
    // The notification asks for two messages back, the response with id 7 has no method and is
    // ignored, and the unknown request gets an error. That makes three lines for three messages,
    // but not one for each.
    QTest::addRow("notifications, a response and an unknown request")
        << QByteArrayList{R"({"jsonrpc":"2.0","method":"host/notify","params":{"count":2}})"
                          "\n"
                          R"({"id":7,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":8,"jsonrpc":"2.0","method":"tools/list"})"
                          "\n"}
        << QByteArrayList{notified(1), notified(2), methodNotFound("8")} << 0;
}

// Every row ends with one more request: its answer shows the host has
// handled everything before it, and anything left in the buffer would
// spoil it.
void tst_StdioServer::framing()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, expected);
    QFETCH(int, invalidLines);

    HostProcess host({}, hostEnvironment());
    QVERIFY(host.start());
    // Adds the reply to the closing request to expected, so the comparison below covers that line
    // as well.
    QVERIFY(writeThenEndInput(host, chunks, expected));

    QCOMPARE(host.outputLines(), expected);
    QCOMPARE(host.standardError().count("Invalid json received:"), invalidLines);
    // An invalid line is only logged; the error() signal, which the host prints as "error: ", must
    // not be emitted for it.
    QVERIFY2(!host.standardError().contains("error:"), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
}

void tst_StdioServer::stopInsideReceivedHandler_data()
{
    QTest::addColumn<QByteArray>("input");

    const QByteArray halt = R"({"jsonrpc":"2.0","method":"host/halt"})";
    // Request 2 is in the same batch as the halt and request 3 on a later line of the same write,
    // so stopping has to end both the walk through the batch and the walk through the buffered
    // lines.
    QTest::addRow("in the middle of a batch") << '[' + echo("1") + ',' + halt + ',' + echo("2") + "]\n" + echo("3") + '\n';
    QTest::addRow("between lines of one write") << echo("1") + '\n' + halt + '\n' + echo("2") + '\n';
}

// The host calls stop() from its received() handler when "host/halt"
// arrives: nothing after it is delivered, and the host exits on finished().
void tst_StdioServer::stopInsideReceivedHandler()
{
    QFETCH(QByteArray, input);

    HostProcess host({u"--stop-on-method"_s, u"host/halt"_s}, hostEnvironment());
    QVERIFY(host.start());
    // The input stays open here, so the exit has to come from stop() and not from end of input.
    // Waiting until everything is read is left out, because the host need not read on once it has
    // stopped.
    QVERIFY(host.input.write(input));
    QVERIFY(host.waitForExit());

    QCOMPARE(host.outputLines(), QByteArrayList{reply("1")});
    QVERIFY2(!host.standardError().contains("error:"), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
}

void tst_StdioServer::lineSizeLimit_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<bool>("kept");

    // The rest starts with the newline, which is not counted: the line of 67108864 bytes ends
    // there and is answered, followed by request 2.
    QTest::addRow("exactly 64 MiB is kept") << maximumLineSize << QByteArray("\n" + echo("2") + '\n') << true;
    // The request at the end of the dropped line belongs to it.
    QTest::addRow("one byte more is dropped up to its newline")
        << maximumLineSize + 1 << QByteArray(echo("hidden") + '\n' + echo("2") + '\n') << false;
}

// An unterminated line the host has read completely; then the rest of the
// line, its newline and one more request.
void tst_StdioServer::lineSizeLimit()
{
    QFETCH(qsizetype, size);
    QFETCH(QByteArray, rest);
    QFETCH(bool, kept);

    // A method the host does not know keeps the answer short: were this an echo, some 64 MiB would
    // have to come back.
    const QByteArray head = R"({"id":"big","jsonrpc":"2.0","method":"big/request","params":{"pad":")";
    const QByteArray tail = R"("}})";
    // The padding makes up the difference, so that head, padding and tail together have exactly
    // the size asked for.
    const QByteArray line = head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
    QCOMPARE(line.size(), size);

    HostProcess host({}, hostEnvironment());
    QVERIFY(host.start());
    // Returns once the host has read the whole line, so the limit is reached or passed before any
    // newline is on its way.
    QVERIFY(host.write(line));
    if (!kept) {
        // The error has to come before the newline is sent: the host must not wait for the end of
        // a line it is already going to drop.
        QVERIFY(host.waitForError("error: Message received from client is too big.\n"));
        QVERIFY(host.standardError().contains("Message too big, drop it"));
    }
    QVERIFY(host.write(rest));
    QVERIFY(host.waitForOutputLines(kept ? 2 : 1));
    host.closeInput();
    QVERIFY(host.waitForExit());

    const QByteArrayList expected = kept ? QByteArrayList{methodNotFound(R"("big")"), reply("2")}
                                         : QByteArrayList{reply("2")};
    QCOMPARE(host.outputLines(), expected);
    // The bytes that follow the report still belong to the dropped line and must not cause a
    // second one.
    QCOMPARE(host.standardError().count("error: Message received from client is too big."), kept ? 0 : 1);
    QCOMPARE(host.exitCode(), 0);
}

void tst_StdioServer::overlongLineIsDroppedToItsNewline_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::addColumn<int>("dropped");

    // The host accepts lines of up to 64 bytes here; echo("2") is 52.
    const QByteArray big = QByteArray(100, 'x');
    // At 59 bytes this request is within the limit by itself, so it would be answered if the host
    // took up reading again before the newline.
    const QByteArray hidden = echo(R"("hidden")");
    // With an empty "p" the request has 58 bytes, so six "y" bring it to exactly 64.
    const QByteArray pad = R"({"p":")" + QByteArray(64 - echo("4", R"({"p":""})").size(), 'y') + R"("})";
    const QByteArray exact = echo("4", pad);

    QTest::addRow("message behind the long part, one write")
        << QByteArrayList{big + hidden + '\n' + echo("2") + '\n'} << QByteArrayList{reply("2")} << 1;
    // The limit is passed in the first write. The next two carry the hidden request in pieces, and
    // the newline that ends the dropped line comes only with the fourth.
    QTest::addRow("message behind the long part, later writes")
        << QByteArrayList{big, hidden.left(10), hidden.mid(10), "\n" + echo("2") + '\n'} << QByteArrayList{reply("2")} << 1;
    // The first 60 bytes are still within the limit. The second write adds 40 more and the hidden
    // request, so the host must drop what it had kept along with what is new.
    QTest::addRow("long part passes the limit only in its second write")
        << QByteArrayList{big.left(60), big.mid(60) + hidden, '\n' + echo("2") + '\n'} << QByteArrayList{reply("2")} << 1;
    QTest::addRow("long line, its newline and the next line in one write")
        << QByteArrayList{big + '\n' + echo("2") + '\n'} << QByteArrayList{reply("2")} << 1;
    // The first write ends one long line and begins another, which runs on into the second write.
    // Two separate reports are expected, so the first newline has to end the skipping.
    QTest::addRow("two long lines in a row")
        << QByteArrayList{big + "\n" + big, hidden + '\n' + echo("2") + '\n'} << QByteArrayList{reply("2")} << 2;
    QTest::addRow("line of exactly the limit is kept")
        << QByteArrayList{exact + '\n'} << QByteArrayList{reply("4", pad)} << 0;
}

// A line over the limit is dropped whole, whatever of it arrives in which
// read: no message hidden behind its long part reaches the host.
void tst_StdioServer::overlongLineIsDroppedToItsNewline()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, expected);
    QFETCH(int, dropped);

    HostProcess host({u"--max-line-size"_s, u"64"_s}, hostEnvironment());
    QVERIFY(host.start());
    QVERIFY(writeThenEndInput(host, chunks, expected));

    QCOMPARE(host.outputLines(), expected);
    QCOMPARE(host.standardError().count("error: Message received from client is too big.\n"), dropped);
    // Dropped bytes are not parsed; had the tail of a long line been taken for a line of its own,
    // a warning could appear here.
    QCOMPARE(host.standardError().count("Invalid json received:"), 0);
    QCOMPARE(host.exitCode(), 0);
}

void tst_StdioServer::sendWritesCompactJsonAndOneNewline()
{
    HostProcess host({}, hostEnvironment());
    QVERIFY(host.start());
    // Spaces, unsorted keys and escapes go in so that the output can be seen to be written anew
    // and not copied from the input.
    const QByteArray request = R"({ "method" : "echo", "params" : { "z" : 1, "a" : [ true, null, "\u00e9\u0001 \"q\"", -0.5 ],)"
                               R"( "m" : { "y" : 2, "b" : "x" } }, "jsonrpc" : "2.0", "id" : "r-1" })";
    const QByteArray response =
        R"({"id":"r-1","jsonrpc":"2.0","result":{"a":[true,null,"é\u0001 \"q\"",-0.5],"m":{"b":"x","y":2},"z":1}})";
    QVERIFY(host.write(request + '\n'));
    host.closeInput();
    QVERIFY(host.waitForExit());

    // Compares the raw output, not outputLines(), so an additional newline or stray bytes after
    // the last one would be noticed.
    QCOMPARE(host.standardOutput(), response + '\n');
}

void tst_StdioServer::sendBeforeStart()
{
    HostProcess host({u"--send-before-start"_s}, hostEnvironment());
    QVERIFY(host.start());
    // Waits for the refusal before writing, which shows it was reported without help from the
    // request below.
    QVERIFY(host.waitForError("error: Server is not started.\n"));
    QVERIFY(host.write(echo("1") + '\n'));
    host.closeInput();
    QVERIFY(host.waitForExit());

    QVERIFY(host.standardError().contains("Server not started. Can't send message"));
    // The early message is not kept and sent later: the only output is the reply to the request
    // written after start().
    QCOMPARE(host.standardOutput(), reply("1") + '\n');
    QCOMPARE(host.exitCode(), 0);
}

void tst_StdioServer::endOfInputStopsTheHost_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::addColumn<int>("invalidLines");

    const QByteArray lines = echo("1") + '\n' + echo("2") + '\n';
    QTest::addRow("last message without newline")
        << QByteArray(lines + echo("3")) << QByteArrayList{reply("1"), reply("2"), reply("3")} << 0;
    // The space and the CR are not part of the message, and without a newline they must not keep
    // it from being handled.
    QTest::addRow("last message followed by white space only")
        << QByteArray(lines + echo("3") + " \r") << QByteArrayList{reply("1"), reply("2"), reply("3")} << 0;
    QTest::addRow("last batch without newline")
        << QByteArray('[' + echo("1") + ',' + echo("2") + ']') << QByteArrayList{reply("1"), reply("2")} << 0;
    // Without its closing brace the third request cannot be parsed, so it gives one warning and no
    // reply, while the two complete lines are still answered.
    QTest::addRow("cut-off message") << QByteArray(lines + echo("3").chopped(1)) << QByteArrayList{reply("1"), reply("2")} << 1;
    // A remainder of white space is treated like a blank line and gives no warning.
    QTest::addRow("white space after the last newline") << QByteArray(lines + " \t") << QByteArrayList{reply("1"), reply("2")} << 0;
    QTest::addRow("nothing at all") << QByteArray() << QByteArrayList{} << 0;
}

// Whatever arrives before the end of input is handled: complete lines, and a
// complete message the client ended with the input instead of a newline.
void tst_StdioServer::endOfInputStopsTheHost()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, expected);
    QFETCH(int, invalidLines);

    HostProcess host({}, hostEnvironment());
    QVERIFY(host.start());
    // Leaves out waitUntilRead(), so the end of input can already be there when the host makes its
    // first read.
    QVERIFY(host.input.write(input));
    host.closeInput();
    QVERIFY(host.waitForExit());

    QCOMPARE(host.outputLines(), expected);
    QCOMPARE(host.standardError().count("Invalid json received:"), invalidLines);
    QVERIFY2(!host.standardError().contains("error:"), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
}

// A directory as standard input: always readable, never readable from.
void tst_StdioServer::readErrorStopsTheHost()
{
    // read() on a directory fails with EISDIR although the descriptor is open and valid.
    const int directory = ::open(QFile::encodeName(TestPaths::binaryDir()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(directory >= 0);
    HostProcess host({}, hostEnvironment());
    // Runs in the child just before the program is executed. The descriptor made by dup2() does
    // not inherit O_CLOEXEC, so it stays open in the host as standard input.
    host.process.setChildProcessModifier([directory] { ::dup2(directory, STDIN_FILENO); });
    const bool started = host.start();
    ::close(directory);
    QVERIFY(started);
    QVERIFY(host.waitForExit());

    // The text for EISDIR comes from the system, so the expected line is built with
    // qt_error_string() instead of being written out.
    QVERIFY2(host.standardError().contains("error: " + qt_error_string(EISDIR).toUtf8() + '\n'),
             host.standardError().constData());
    QVERIFY(host.standardError().contains("Impossible to read standard input:"));
    QCOMPARE(host.standardOutput(), QByteArray());
    // A read error still leads to finished(), and the host exits with 0 on that signal whatever
    // came before it.
    QCOMPARE(host.exitCode(), 0);
}

// The client closes both pipes while the host writes a long burst: the
// first failed write ends the transport, and the rest of the burst is
// dropped without a line per message.
void tst_StdioServer::peerGoneDuringBurstEndsOnce()
{
    int toHost[2];
    int fromHost[2];
    // O_CLOEXEC keeps the test's own pipe ends out of the host. If the host inherited the read end
    // of its own output, closing it here would leave a reader, and the write would block instead
    // of failing.
    QVERIFY(::pipe2(toHost, O_CLOEXEC) == 0);
    QVERIFY(::pipe2(fromHost, O_CLOEXEC) == 0);
    HostProcess host({}, hostEnvironment());
    // Standard output on a pipe of the test's own, which it can close.
    host.process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    const int hostInput = toHost[0];
    const int hostOutput = fromHost[1];
    host.process.setChildProcessModifier([hostInput, hostOutput] {
        ::dup2(hostInput, STDIN_FILENO);
        ::dup2(hostOutput, STDOUT_FILENO);
    });
    // The test's copies of the host's ends are closed right after the start, and before the check
    // of the result, so that they are released even when starting failed.
    const bool started = host.start();
    ::close(hostInput);
    ::close(hostOutput);
    QVERIFY(started);

    // Each notification takes at least 64 bytes with its newline, so 200000 of them make over 12
    // MB, far more than a pipe holds. The host is therefore still writing when the pipes are
    // closed.
    const QByteArray burst = R"({"jsonrpc":"2.0","method":"host/notify","params":{"count":200000}})"
                             "\n";
    QCOMPARE(::write(toHost[1], burst.constData(), size_t(burst.size())), ssize_t(burst.size()));
    {
        // Waits in the event loop until the first output arrives. The notifier is gone before the
        // read below, so it cannot fire again for data left in the pipe.
        QSocketNotifier readable(fromHost[0], QSocketNotifier::Read);
        QSignalSpy flowing(&readable, &QSocketNotifier::activated);
        QVERIFY(flowing.wait(30000));
    }
    char first[4096];
    const ssize_t count = ::read(fromHost[0], first, sizeof first);
    QVERIFY(count > 0);
    // Shows that the burst began with its first message, so the failure to come is one in the
    // middle of it.
    QVERIFY(QByteArray(first, qsizetype(count)).startsWith(notified(1) + '\n'));
    ::close(fromHost[0]);
    ::close(toHost[1]);

    QVERIFY(host.waitForExit());
    const QByteArray errors = host.standardError();
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(errors.count("Impossible to send message:"), 1);
    // The host ignores SIGPIPE, so the closed pipe shows up as a failed write with EPIPE.
    QCOMPARE(errors.count("error: " + qt_error_string(EPIPE).toUtf8() + '\n'), 1);
    QCOMPARE(errors.count("finished\n"), 1);
    // Three lines in all: the log line, the error and "finished". A further line for a dropped
    // message would fail here, whatever its text.
    QVERIFY2(errors.count('\n') == 3, errors.constData());
}

void tst_StdioServer::debugLoggingKeepsStandardOutputClean()
{
    QProcessEnvironment environment = hostEnvironment();
    // Turns on the debug output, which must go to standard error and not between the messages on
    // standard output.
    environment.insert(u"QT_LOGGING_RULES"_s, u"org.halyx.quor.lorvane.*.debug=true"_s);
    HostProcess host({u"--send-before-start"_s}, environment);
    QVERIFY(host.start());
    QVERIFY(host.write(echo("1") + "\nnot json\n"));
    QVERIFY(host.write('[' + echo("2") + ",3]\n"));
    const QByteArray notifyAndCall = R"({"jsonrpc":"2.0","method":"host/notify","params":{"count":3}})"
                                     "\n"
                                     R"({"id":4,"jsonrpc":"2.0","method":"tools/call"})"
                                     "\n";
    QVERIFY(host.write(notifyAndCall));
    host.closeInput();
    QVERIFY(host.waitForExit());

    const QByteArray output = host.standardOutput();
    QVERIFY(output.endsWith('\n'));
    const QByteArrayList lines = host.outputLines();
    // Six lines: the replies to 1 and 2, three notifications and the error for request 4. The
    // invalid line and the 3 in the batch add none.
    QCOMPARE(lines.size(), 6);
    for (const QByteArray &line : lines) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        QVERIFY2(parseError.error == QJsonParseError::NoError && document.isObject(), line.constData());
    }
    const QByteArray errors = host.standardError();
    QCOMPARE(errors.count("pelvaserver_lib:  received "), 3);
    // One log line for each message on standard output; the message refused before start() is not
    // logged as sent.
    QCOMPARE(errors.count("pelvaserver_lib:  send "), 6);
    QVERIFY(errors.contains("Invalid json received:"));
}

void tst_StdioServer::endOfInputDisablesTheNotifier()
{
    // Declared before the server, so it is destroyed after it and the pipe outlives the object
    // that reads from it.
    InputPipe input;
    QVERIFY(input.redirectStandardInput());
    McpServerStdio server;
    QSignalSpy started(&server, &McpServerStdio::started);
    QSignalSpy received(&server, &McpServerStdio::received);
    QSignalSpy finished(&server, &McpServerStdio::finished);
    QSignalSpy errors(&server, &McpServerStdio::error);

    server.connection();
    // started() has to be emitted inside connection(), since no event loop has run since the call.
    QCOMPARE(started.count(), 1);
    QVERIFY(input.write(echo("1") + '\n'));
    QVERIFY(received.wait());
    input.closeWriting();
    QVERIFY(finished.wait());

    QVERIFY(!server.isRunning());
    // The notifier is a child of the server and must still exist after the stop, so that its state
    // can be looked at.
    const auto notifier = server.findChild<QSocketNotifier *>();
    QVERIFY(notifier);
    // End of file stays readable: an enabled notifier would fire for ever.
    QVERIFY(!notifier->isEnabled());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(received.count(), 1);
    QCOMPARE(errors.count(), 0);
}

// stop() forgets an unterminated line: after a restart it must not be
// glued to the next input.
void tst_StdioServer::stopDropsThePartialLine()
{
    InputPipe input;
    QVERIFY(input.redirectStandardInput());
    McpServerStdio server;
    QSignalSpy received(&server, &McpServerStdio::received);
    QSignalSpy finished(&server, &McpServerStdio::finished);
    // If the old fragment were joined to the next line, the result would not be valid JSON, and
    // the warning about it would fail the test.
    QTest::failOnWarning(QRegularExpression(u".*"_s));

    server.connection();
    QVERIFY(input.write(R"({"id":1,"jsonrpc":"2.0",)"));
    // The fragment has to be inside the server before stop(). Left in the pipe, it would be read
    // after the restart and joined to the new line through no fault of stop().
    QVERIFY(input.waitUntilRead());
    server.stop();
    QCOMPARE(finished.count(), 1);
    server.connection();
    // The same object can be started again after stop(), on the same standard input.
    QVERIFY(server.isRunning());
    QVERIFY(input.write(echo("2") + '\n'));
    QVERIFY(received.wait());

    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toJsonObject().value(u"id"_s).toInt(), 2);
}

void tst_StdioServer::messageSizeOutOfRange_data()
{
    QTest::addColumn<qint64>("refused");
    QTest::addRow("zero") << qint64(0);
    QTest::addRow("negative") << qint64(-1);
}

// A size below 1 is refused with one warning and the size in force stays.
void tst_StdioServer::messageSizeOutOfRange()
{
    QFETCH(qint64, refused);

    McpServerStdioPluginInterface plugin;
    QCOMPARE(plugin.maximumMessageSize(), qint64(maximumLineSize));
    // A value other than the default, so that a refused size which reset the limit could be told
    // from one that left it alone.
    plugin.setMaximumMessageSize(100);
    QCOMPARE(plugin.maximumMessageSize(), qint64(100));
    // Has to be set up before the call. The test fails if the warning does not come, for zero
    // "maximumMessageSize 0" at its end.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Setting ignored, out of range: maximumMessageSize %1"_s.arg(refused)));
    plugin.setMaximumMessageSize(refused);
    QCOMPARE(plugin.maximumMessageSize(), qint64(100));
}

// Provides a QCoreApplication, whose event loop the child processes, notifiers and signal spies
// need, without requiring a display.
QTEST_GUILESS_MAIN(tst_StdioServer)
#include "tst_stdioserver.moc"
