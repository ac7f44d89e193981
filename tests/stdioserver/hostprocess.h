#ifndef HOSTPROCESS_H
#define HOSTPROCESS_H

#include "inputpipe.h"

#include <QByteArrayList>
#include <QProcess>

// pelva-test-stdio-host as a child process: its standard input is a pipe the
// test writes to, its standard output and error are collected.
class HostProcess
{
public:
    explicit HostProcess(const QStringList &arguments = {},
                         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    ~HostProcess();

    [[nodiscard]] bool start();
    // Writes the bytes and waits until the host has read them all, so that
    // each call reaches the host as a read of its own.
    [[nodiscard]] bool write(const QByteArray &bytes);
    void closeInput();

    [[nodiscard]] bool waitForOutputLines(int count, int timeout = 30000);
    [[nodiscard]] bool waitForError(const QByteArray &text, int timeout = 30000);
    [[nodiscard]] bool waitForExit(int timeout = 30000);

    QByteArray standardOutput() const { return output; }
    QByteArrayList outputLines() const;
    QByteArray standardError() const { return errors; }
    int exitCode() const { return process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }

    QProcess process;
    InputPipe input;

private:
    QByteArray output;
    QByteArray errors;
};

#endif
