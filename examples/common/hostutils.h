#ifndef HOSTUTILS_H
#define HOSTUTILS_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QObject;
class QSslCertificate;

namespace TextLorvaneMcpProtocolCore {
class McpProtocolSettings;
}

// Small pieces shared by the example hosts: command-line chores, output, and
// the ends of a session that the transports leave to their host.
namespace HostUtils {

// Reads a secret from the environment variable `name`; never from the command line,
// where other users of the machine could read it.
bool tokenFromEnvironment(const QString &name, QByteArray *token, QString *errorText);

// "COMMAND ARGS" -> the program (first word, shell quoting honoured) and the
// rest verbatim, which the stdio client splits by shell rules itself.
bool splitCommandLine(const QString &commandLine, QString *command, QString *arguments);

// Refuses, as a usage error, a listening URL the server library would
// refuse: not http, no port, a host that is neither an IP address nor
// localhost. Port 0 is fine: the library binds a free port.
bool checkListenUrl(const QUrl &url, QString *errorText);

// The settings of a served Streamable HTTP side: the listening URL (checked,
// see above, and left in `url`) and, when `tokenEnv` names a variable, the
// token its clients must send.
bool httpServerSettings(const QString &listenUrl, const QString &tokenEnv, QUrl *url,
                        TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText);

// The settings of an HTTP remote (Streamable HTTP or HTTP+SSE): an http or
// https URL (left in `url`), extra headers, and the token from `tokenEnv` when given.
bool httpClientSettings(const QString &target, const QStringList &headers, const QString &tokenEnv, QUrl *url,
                        TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText);

// The certificates of a PEM file given with --ca-cert; a file that cannot be
// read or holds no PEM certificate is refused with `errorText`.
bool caCertificatesFromFile(const QString &path, QList<QSslCertificate> *certificates, QString *errorText);

// The settings of a stdio remote started from "COMMAND ARGS"; an empty command
// or unbalanced quotes are refused with `errorText`.
bool stdioClientSettings(const QString &commandLine, TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText);

// Runs `done` once every network exchange still running under `root` has ended
// (such as the DELETE that ends a Streamable HTTP session on stop), or after
// `timeoutMs`, whichever comes first.
void whenNetworkIdle(QObject *root, int timeoutMs, const std::function<void()> &done);

// One line on standard output or standard error, flushed at once: these
// programs are read by pipes and by people as things happen.
void printOut(const QString &line);
void printError(const QString &line);
// Once an HTTP side listens: the URL served alone on standard output, and
// "PROGRAM: listening on URL" on standard error, for scripts that wait for it.
void announceListening(const QString &program, const QUrl &served);
// "PROGRAM: TEXT" and where to find help, on standard error.
void printUsageError(const QString &program, const QString &text);

QByteArray compact(const QJsonObject &object);

// Debug lines of both libraries on standard error.
void enableLibraryDebugLogging();

// A broken pipe on standard output must surface as a write error, not end the program.
void ignoreBrokenPipes();

}

#endif
