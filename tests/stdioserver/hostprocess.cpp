/*
 * Runs the host program as a child and gathers what it prints. Readiness signals append to two
 * buffers, and the wait functions run the event loop until those buffers or the process state meet
 * a condition. start() must come before any write.
 */
#include "hostprocess.h"

#include "testpaths.h"

#include <QTest>

HostProcess::HostProcess(const QStringList &arguments, const QProcessEnvironment &environment)
{
    process.setProgram(TestPaths::program(QStringLiteral("pelva-test-stdio-host")));
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    input.attachTo(process);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [this] { output += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [this] { errors += process.readAllStandardError(); });
}

HostProcess::~HostProcess()
{
    // End of input lets the host leave by itself; kill() is for one that has not done so after 5
    // seconds.
    input.closeWriting();
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool HostProcess::start()
{
    process.start();
    const bool started = input.isValid() && process.waitForStarted(10000);
    input.closeReading();
    return started;
}

bool HostProcess::write(const QByteArray &bytes)
{
    return input.write(bytes) && input.waitUntilRead();
}

void HostProcess::closeInput()
{
    input.closeWriting();
}

bool HostProcess::waitForOutputLines(int count, int timeout)
{
    return QTest::qWaitFor([&] { return output.count('\n') >= count; }, timeout);
}

bool HostProcess::waitForError(const QByteArray &text, int timeout)
{
    return QTest::qWaitFor([&] { return errors.contains(text); }, timeout);
}

bool HostProcess::waitForExit(int timeout)
{
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
}

QByteArrayList HostProcess::outputLines() const
{
    // "a\nb\n" splits into "a", "b" and an empty element. Empty output gives one empty element, so
    // removeLast() always has something to remove.
    QByteArrayList lines = output.split('\n');
    // The last element is what follows the final newline.
    lines.removeLast();
    return lines;
}
