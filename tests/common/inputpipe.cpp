/*
 * Feeds a standard input through a pipe whose writing end never blocks. The test attaches or
 * redirects the reading end, writes, and may then poll until the kernel holds no unread bytes. A
 * descriptor of -1 means closed or never opened, which the methods check before use.
 */
#include "inputpipe.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

InputPipe::InputPipe()
{
    // A reader that has gone away must fail the write, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    // Close-on-exec keeps the writing end out of started programs; a reader holding a copy of it
    // would never see end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    readFd = fds[0];
    writeFd = fds[1];
    ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
}

InputPipe::~InputPipe()
{
    // Putting the saved input back also closes the copy of the reading end on fd 0.
    if (savedStdin >= 0) {
        ::dup2(savedStdin, STDIN_FILENO);
        ::close(savedStdin);
    }
    closeReading();
    closeWriting();
}

bool InputPipe::isValid() const
{
    return writeFd >= 0;
}

void InputPipe::attachTo(QProcess &process)
{
    // The modifier runs only at start, so the reading end must stay open until then.
    const int fd = readFd;
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    // dup2() clears close-on-exec on the copy: only fd 0 reaches the program.
    process.setChildProcessModifier([fd] { ::dup2(fd, STDIN_FILENO); });
}

void InputPipe::closeReading()
{
    if (readFd >= 0)
        ::close(readFd);
    readFd = -1;
}

bool InputPipe::redirectStandardInput()
{
    if (readFd < 0 || savedStdin >= 0)
        return false;
    savedStdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(readFd, STDIN_FILENO) < 0)
        return false;
    closeReading();
    return true;
}

bool InputPipe::write(const QByteArray &bytes, int timeout)
{
    if (writeFd < 0)
        return false;
    QSocketNotifier writable(writeFd, QSocketNotifier::Write);
    QSignalSpy ready(&writable, &QSocketNotifier::activated);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(writeFd, bytes.constData() + done, size_t(bytes.size() - done));
        if (count > 0) {
            done += count;
        } else if (count < 0 && errno == EAGAIN) {
            // The time-out covers one wait for room, not the whole write; bytes already written
            // stay in the pipe.
            if (!ready.wait(timeout))
                return false;
        } else if (count < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool InputPipe::waitUntilRead(int timeout)
{
    return QTest::qWaitFor(
        [this] {
            int unread = 0;
            return writeFd >= 0 && ::ioctl(writeFd, FIONREAD, &unread) == 0 && unread == 0;
        },
        timeout);
}

void InputPipe::closeWriting()
{
    if (writeFd >= 0)
        ::close(writeFd);
    writeFd = -1;
}
