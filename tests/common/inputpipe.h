#ifndef INPUTPIPE_H
#define INPUTPIPE_H

#include <QByteArray>

class QProcess;

// A pipe whose reading end becomes a standard input: a child's (attachTo) or
// this process's own (redirectStandardInput). The test writes to the other
// end and can wait until the reader has taken every byte, so that the next
// write arrives in a read of its own.
class InputPipe
{
public:
    InputPipe();
    ~InputPipe();
    InputPipe(const InputPipe &) = delete;
    InputPipe &operator=(const InputPipe &) = delete;

    bool isValid() const;

    // Call before process.start(); the child's fd 0 becomes the reading end.
    void attachTo(QProcess &process);
    // Once the child runs, only it should hold the reading end.
    void closeReading();
    // Puts the reading end on this process's fd 0 until the pipe is destroyed.
    bool redirectStandardInput();

    // Writes all bytes, running the event loop while the pipe is full.
    [[nodiscard]] bool write(const QByteArray &bytes, int timeout = 30000);
    // Waits until the pipe is empty: the reader has read everything written.
    [[nodiscard]] bool waitUntilRead(int timeout = 30000);
    // End of file for the reader.
    void closeWriting();

private:
    int readFd = -1;
    int writeFd = -1;
    int savedStdin = -1;
};

#endif
