/*
 * Checks command-line input for the example programs and turns it into protocol settings, and also
 * handles their output, logging switches and waiting for network replies. The settings helpers
 * share one contract: on refusal they return false with a message in errorText. The two HTTP ones
 * parse the URL strictly before adding a token from the environment; the stdio one has the library
 * check the quoting before it cuts off the command word. whenNetworkIdle passes its work to an
 * object that deletes itself and needs a running event loop.
 */
#include "hostutils.h"

#include "mcpargumentsplitter.h"

#include "mcpprotocolsettings.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

namespace HostUtils {

bool caCertificatesFromFile(const QString &path, QList<QSslCertificate> *certificates, QString *errorText)
{
    QFile file(path);
    // A certificate file is small; a bigger one is a mistake.
    constexpr qint64 maximumSize = 1024 * 1024;
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("--ca-cert: cannot read '%1': %2").arg(path, file.errorString());
        return false;
    }
    // Asks for one byte more than allowed: 1,048,577 bytes read prove the file too big, while
    // exactly 1,048,576 still pass, and a huge file is never loaded whole.
    const QByteArray pem = file.read(maximumSize + 1);
    // An oversized file counts as holding no certificate and shares that error message.
    const QList<QSslCertificate> found = pem.size() > maximumSize ? QList<QSslCertificate>() : QSslCertificate::fromData(pem, QSsl::Pem);
    if (found.isEmpty()) {
        *errorText = QStringLiteral("--ca-cert: '%1' holds no PEM certificate").arg(path);
        return false;
    }
    *certificates = found;
    return true;
}

bool tokenFromEnvironment(const QString &name, QByteArray *token, QString *errorText)
{
    if (name.isEmpty()) {
        *errorText = QStringLiteral("--token-env needs the name of an environment variable");
        return false;
    }
    // qgetenv gives an empty array for an unset variable as for an empty one, so both are refused
    // below.
    const QByteArray value = qgetenv(name.toLocal8Bit().constData());
    if (value.isEmpty()) {
        *errorText = QStringLiteral("the environment variable %1 is not set or empty").arg(name);
        return false;
    }
    *token = value;
    return true;
}

// Cuts off the first word and leaves the rest untouched: `"my server" --name 'a b'` gives the
// command `my server` and the arguments `--name 'a b'`, quotes included.
bool splitCommandLine(const QString &commandLine, QString *command, QString *arguments)
{
    const QString line = commandLine.trimmed();
    QString word;
    qsizetype i = 0;
    // Null outside quotes, otherwise the character that must close them.
    QChar quote;
    for (; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (!quote.isNull()) {
            // Quotes join what touches them, so `a"b c"d` is one word, `ab cd`. A backslash makes
            // the next character literal within double quotes but is an ordinary character within
            // single ones.
            if (c == quote)
                quote = QChar();
            else if (c == QLatin1Char('\\') && quote == QLatin1Char('"') && i + 1 < line.size())
                word += line.at(++i);
            else
                word += c;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('\\') && i + 1 < line.size()) {
            word += line.at(++i);
        } else if (c.isSpace()) {
            break;
        } else {
            word += c;
        }
    }
    // Fails on a quote left open and on an empty command, be it blank input or `""`. Neither
    // output has been written then.
    if (!quote.isNull() || word.isEmpty())
        return false;
    *command = word;
    *arguments = line.mid(i).trimmed();
    return true;
}

bool checkListenUrl(const QUrl &url, QString *errorText)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port(-1) < 0) {
        *errorText = QStringLiteral("the listening URL must look like http://HOST:PORT/PATH (port 0 picks a free one)");
        return false;
    }
    const QString host = url.host();
    QHostAddress address;
    // setAddress only parses a literal address and looks nothing up, so any host name but
    // localhost is refused.
    if (!host.isEmpty() && host != QLatin1String("localhost") && !address.setAddress(host)) {
        *errorText = QStringLiteral("the listening host must be an IP address or localhost");
        return false;
    }
    return true;
}

namespace {

bool setAuthToken(const QString &tokenEnv, TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText)
{
    QByteArray token;
    if (!tokenFromEnvironment(tokenEnv, &token, errorText))
        return false;
    settings->setAuthToken(token);
    return true;
}

}

bool httpServerSettings(const QString &listenUrl, const QString &tokenEnv, QUrl *url,
                        TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText)
{
    *url = QUrl(listenUrl, QUrl::StrictMode);
    if (!checkListenUrl(*url, errorText))
        return false;
    settings->setServerUrl(*url);
    // An empty tokenEnv means no token is wanted; testing it first keeps tokenFromEnvironment from
    // refusing the empty name.
    return tokenEnv.isEmpty() || setAuthToken(tokenEnv, settings, errorText);
}

bool httpClientSettings(const QString &target, const QStringList &headers, const QString &tokenEnv, QUrl *url,
                        TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText)
{
    *url = QUrl(target, QUrl::StrictMode);
    if (!url->isValid() || (url->scheme() != QLatin1String("http") && url->scheme() != QLatin1String("https"))) {
        *errorText = QStringLiteral("'%1' is not an http or https URL").arg(target);
        return false;
    }
    settings->setServerUrl(*url);
    settings->setHeaders(headers);
    return tokenEnv.isEmpty() || setAuthToken(tokenEnv, settings, errorText);
}

bool stdioClientSettings(const QString &commandLine, TextLorvaneMcpProtocolCore::McpProtocolSettings *settings, QString *errorText)
{
    QString command;
    QString arguments;
    bool ok = false;
    QString splitError;
    // Checked here, as the library would split it, so that a quoting slip is a usage error.
    TextLorvaneMcpProtocolCore::McpArgumentSplitter::split(commandLine, &ok, &splitError);
    if (!ok) {
        *errorText = QStringLiteral("cannot split \"%1\" into words: %2").arg(commandLine, splitError);
        return false;
    }
    // Quoting has passed the library's check by now, so what is mainly left to refuse is an empty
    // command.
    if (!splitCommandLine(commandLine, &command, &arguments)) {
        *errorText = QStringLiteral("needs a command");
        return false;
    }
    settings->setCommand(command);
    settings->setArguments(arguments);
    return true;
}

namespace {

// Lives until the wait is over, then deletes itself; the replies it watches
// are not its children.
class NetworkIdleWaiter : public QObject
{
public:
    explicit NetworkIdleWaiter(const std::function<void()> &done)
        : done(done)
    {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, &NetworkIdleWaiter::end);
    }

    void watch(QNetworkReply *reply)
    {
        ++open;
        // finished() and destroyed() may both come; count the reply once.
        auto settled = std::make_shared<bool>(false);
        // Both connections copy this lambda, and the shared flag makes whichever signal comes
        // second do nothing. Otherwise one reply could lower the count twice and end the wait
        // early.
        const auto settle = [this, settled] {
            if (*settled)
                return;
            *settled = true;
            if (--open == 0)
                end();
        };
        connect(reply, &QNetworkReply::finished, this, settle);
        // Covers a reply deleted before it finished, which would otherwise hold the wait until the
        // time-out.
        connect(reply, &QObject::destroyed, this, settle);
    }

    void begin(int timeoutMs)
    {
        // With nothing to wait for, the end still goes through the event loop, so `done` never
        // runs inside the caller's own call.
        if (open == 0)
            QTimer::singleShot(0, this, &NetworkIdleWaiter::end);
        else
            timer.start(timeoutMs);
    }

private:
    void end()
    {
        // The time-out may come first and the last reply settle before the deferred deletion;
        // `done` must still run once.
        if (ended)
            return;
        ended = true;
        timer.stop();
        // Only schedules the deletion, so the member `done` is still there for the call that
        // follows.
        deleteLater();
        done();
    }

    std::function<void()> done;
    QTimer timer;
    int open = 0;
    bool ended = false;
};

}

void whenNetworkIdle(QObject *root, int timeoutMs, const std::function<void()> &done)
{
    auto *waiter = new NetworkIdleWaiter(done);
    const QList<QNetworkReply *> replies = root->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        // A finished reply will not emit finished() again and would needlessly prolong the wait.
        if (reply->isRunning())
            waiter->watch(reply);
    }
    waiter->begin(timeoutMs);
}

void printOut(const QString &line)
{
    // The newline joins the same buffer, so text and line end go out in one write call.
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printError(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void announceListening(const QString &program, const QUrl &served)
{
    printOut(served.toString());
    printError(QStringLiteral("%1: listening on %2").arg(program, served.toString()));
}

void printUsageError(const QString &program, const QString &text)
{
    printError(QStringLiteral("%1: %2").arg(program, text));
    printError(QStringLiteral("Try '%1 --help'.").arg(program));
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void enableLibraryDebugLogging()
{
    // Replaces rules set by an earlier setFilterRules call.
    QLoggingCategory::setFilterRules(QStringLiteral("org.halyx.quor.lorvane.*.debug=true"));
}

void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}
