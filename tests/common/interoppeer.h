#ifndef INTEROPPEER_H
#define INTEROPPEER_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// One peer program of an interop test as a child process: a node script of
// tests/interop/ (the official SDK) or one of pelva's own programs. A node
// peer prints the port or URL it listens on as its first line of output;
// pelva's programs announce it on standard error ("<program>: listening on
// <url>"). Diagnostics on standard error go on to the test log.
class InteropPeer
{
public:
    // Why the node peers cannot run on this machine (node or
    // tests/interop/node_modules missing), or nullptr when they can: the
    // message for QSKIP.
    static const char *unavailable();
    // The same for the peers of the SDK's second major version.
    static const char *secondSdkUnavailable();
    static QString node();
    // The Node the pinned peers come with when installed, else node().
    static QString pinnedNode();
    // tests/interop/ in the source tree, and the full path of a file there.
    static QString directory();
    static QString script(const QString &fileName);

    // Waits until `received` holds the response (not a request) with this id,
    // or an error has been reported; false on an error or time-out.
    [[nodiscard]] static bool waitForResponse(const QList<QJsonObject> &received, const QStringList &errors, int id,
                                              QJsonObject &response, int timeout = 10000);

    // A program run to its end, with what it printed.
    struct Run {
        int exitCode = -1; // -1 when it crashed
        QByteArray out;
        QByteArray err;
    };
    // Runs a program to its end (one minute at most, from tests/interop/);
    // false when it did not start or end in time.
    [[nodiscard]] static bool runToEnd(const QString &program, const QStringList &arguments, Run *result);

    InteropPeer() = default;
    // Ends a peer still running: end of its standard input first, then a kill.
    ~InteropPeer();

    // node running a script of tests/interop/ (from that folder), or any program.
    [[nodiscard]] bool startScript(const QString &fileName, const QStringList &arguments = QStringList());
    [[nodiscard]] bool start(const QString &program, const QStringList &arguments);
    // The first line of output, trimmed; empty when the peer printed none in time.
    QByteArray readFirstLine(int timeout = 20000);
    // The URL a pelva program announced once it listened; empty when it
    // announced none in time.
    QUrl waitForListening(int timeout = 20000);
    // A line that the peer printed after its first one.
    [[nodiscard]] bool waitForLine(const QByteArray &line, int timeout = 10000);
    // Whether the peer has ended, waiting up to `timeout` ms; also true when
    // it ended while its output was being read (QProcess::waitForFinished()
    // alone says false then).
    [[nodiscard]] bool waitForEnd(int timeout = 20000);
    // What the peer printed after its first line, as far as read.
    QByteArray output() const;
    QString errorString() const;
    QProcess &process();

private:
    void relayStandardError();

    QProcess peer;
    QByteArray buffer;
    QByteArray errorBuffer;
    QUrl listening;
};

#endif
