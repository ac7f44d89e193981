/*
 * Runs the echo server as a program over one transport, either stdio or HTTP. main parses the
 * command line, rejects combinations that do not fit, builds the transport with its settings and
 * attaches an EchoServer to it. From then on the transport's signals drive the process: started
 * marks success and announces the URL, error is printed, and finished ends the event loop with a
 * status that depends on whether started came first. A termination signal stops a running
 * transport and so leads to the same finished path.
 */
#include "allocatortuning.h"
#include "echoserver.h"
#include "hostutils.h"
#include "logcapture.h"
#include "signalwatcher.h"

#include "mcpserverstdioplugininterface.h"
#include "mcpserverstreamhttpplugininterface.h"

#include <QCoreApplication>
#include <QFile>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

const char usage[] =
    "Usage: pelva-echo-server --stdio | --http URL [--token-env NAME]\n"
    "                         [--tls-cert FILE --tls-key FILE] [--verbose]\n"
    "\n"
    "A small MCP server with three tools: echo (returns its \"text\"), notify\n"
    "(sends \"count\" notifications/message to the client, then answers) and slow\n"
    "(works \"steps\" steps of \"stepMs\" milliseconds, sending notifications/progress\n"
    "after each when the call carries a progress token, then answers).\n"
    "\n"
    "  --stdio           serve one client on standard input and output\n"
    "  --http URL        serve Streamable HTTP at URL, e.g. http://127.0.0.1:8080/mcp;\n"
    "                    port 0 picks a free port. Once listening, the URL served is\n"
    "                    printed as the first and only line on standard output and\n"
    "                    as \"pelva-echo-server: listening on URL\" on standard\n"
    "                    error. Many clients may\n"
    "                    connect at once, each in a session of its own.\n"
    "  --tls-cert FILE   serve HTTPS (an https URL): the PEM certificate chain,\n"
    "                    server certificate first\n"
    "  --tls-key FILE    the certificate's PEM private key, unencrypted\n"
    "  --token-env NAME  require \"Authorization: Bearer <token>\" on HTTP, the token\n"
    "                    being the value of the environment variable NAME\n"
    "  --verbose         log the libraries' message traffic on standard error\n"
    "  --help            show this text\n"
    "\n"
    "Ends with status 0 when its client closes standard input (--stdio) or on\n"
    "SIGINT/SIGTERM; 1 when the transport cannot start; 2 on a bad command line.\n";

bool readFile(const QString &path, QByteArray *contents, QString *errorText)
{
    QFile file(path);
    // Certificates and keys are small; anything larger is not one.
    constexpr qint64 maximumSize = 1048576;
    // A file that is too large opens without an error, so the message uses QFile::NoError to tell
    // that case from a failed open, which has an error text of its own.
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumSize) {
        *errorText = QStringLiteral("cannot read '%1'%2").arg(path, file.error() == QFile::NoError ? QStringLiteral(": too large") : QStringLiteral(": ") + file.errorString());
        return false;
    }
    *contents = file.read(maximumSize);
    return true;
}

// Returns the exit status so that main can report and leave in one statement.
int usageError(const QString &text)
{
    HostUtils::printUsageError(QStringLiteral("pelva-echo-server"), text);
    return 2;
}

}

int main(int argc, char **argv)
{
    AllocatorTuning::apply();
    QCoreApplication app(argc, argv);
    HostUtils::ignoreBrokenPipes();

    bool stdio = false;
    QString url;
    QString tokenEnv;
    QString tlsCertFile;
    QString tlsKeyFile;
    bool verbose = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // An option that needs a value but stands last matches none of the branches below and ends
        // up as an "unexpected argument".
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            HostUtils::printOut(QString::fromLatin1(usage).trimmed());
            return 0;
        } else if (arg == QLatin1String("--stdio")) {
            stdio = true;
        } else if (arg == QLatin1String("--http") && hasValue) {
            url = args.at(++i);
        } else if (arg == QLatin1String("--token-env") && hasValue) {
            tokenEnv = args.at(++i);
        } else if (arg == QLatin1String("--tls-cert") && hasValue) {
            tlsCertFile = args.at(++i);
        } else if (arg == QLatin1String("--tls-key") && hasValue) {
            tlsKeyFile = args.at(++i);
        } else if (arg == QLatin1String("--verbose")) {
            verbose = true;
        } else {
            return usageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    // True when both or neither are given: with --stdio and a URL both sides are true, with
    // neither both are false. An empty URL counts as not given.
    if (stdio == !url.isEmpty())
        return usageError(QStringLiteral("give exactly one of --stdio and --http URL"));
    if (stdio && !tokenEnv.isEmpty())
        return usageError(QStringLiteral("--token-env applies to --http only"));
    const bool secure = url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    // The first test wants https exactly when both files are given; the second catches a single
    // file. With an http URL and only --tls-cert, the first compares false with false and passes,
    // and the second refuses it. Under --stdio the URL is empty, so the TLS options are refused
    // there too.
    if (secure != (!tlsCertFile.isEmpty() && !tlsKeyFile.isEmpty()) || tlsCertFile.isEmpty() != tlsKeyFile.isEmpty())
        return usageError(QStringLiteral("an https URL needs --tls-cert and --tls-key, and they need an https URL"));
    // Installed before the transport exists, so that messages logged while it is set up and
    // started already go through this handler.
    LogCapture::install(verbose);
    if (verbose)
        HostUtils::enableLibraryDebugLogging();

    std::unique_ptr<McpProtocolPluginInterface> transport;
    McpProtocolSettings settings;
    QUrl listenUrl;
    if (stdio) {
        transport = std::make_unique<McpServerStdioPluginInterface>();
    } else {
        QString errorText;
        // The listening address is worked out as for http; the scheme only
        // decides whether TLS runs on it.
        const QString plainUrl = secure ? QStringLiteral("http") + url.mid(5) : url;
        if (!HostUtils::httpServerSettings(plainUrl, tokenEnv, &listenUrl, &settings, &errorText))
            return usageError(errorText);
        auto http = std::make_unique<McpServerStreamHttpPluginInterface>();
        if (secure) {
            // The settings were filled from the http form of the address, so the https scheme is
            // put back and the URL set again before the settings reach the transport.
            listenUrl.setScheme(QStringLiteral("https"));
            settings.setServerUrl(listenUrl);
            QByteArray certificate;
            QByteArray key;
            if (!readFile(tlsCertFile, &certificate, &errorText) || !readFile(tlsKeyFile, &key, &errorText))
                return usageError(errorText);
            if (!http->setTlsCertificate(certificate, key))
                return usageError(QStringLiteral("'%1' and '%2' are not a PEM certificate chain and an unencrypted PEM key").arg(tlsCertFile, tlsKeyFile));
        }
        http->setMultiSession(true);
        // Held by its base type from here on. The cast back in the started handler is valid
        // because that branch runs only without --stdio, when this is the object stored.
        transport = std::move(http);
    }
    transport->setProtocolSettings(settings);

    // Over HTTP it follows the transport into each session: one client state per session.
    EchoServer server;
    // The server is declared after the transport and is therefore destroyed before it when main
    // returns.
    server.attach(transport.get());
    // Shared by the lambdas below, which capture it by reference; it stays valid because main does
    // not return before the event loop has ended.
    bool started = false;
    QObject::connect(transport.get(), &McpProtocolPluginInterface::error, &app, [](const QString &text) {
        HostUtils::printError(QStringLiteral("pelva-echo-server: %1").arg(text));
    });
    QObject::connect(transport.get(), &McpProtocolPluginInterface::started, &app, [&] {
        started = true;
        if (!stdio)
            HostUtils::announceListening(QStringLiteral("pelva-echo-server"), static_cast<McpServerStreamHttpPluginInterface *>(transport.get())->serverUrl());
    });
    // Ends with the transport: end of standard input, a failed start, or stop() below.
    QObject::connect(transport.get(), &McpProtocolPluginInterface::finished, &app, [&] {
        // Status 0 if the transport had started, 1 if it ended without starting. The queued
        // connection matters when finished is emitted from within start(): a direct call to exit
        // would come before exec() and have no effect, and the program would then keep running.
        QCoreApplication::exit(started ? 0 : 1);
    }, Qt::QueuedConnection);

    SignalWatcher signalWatcher;
    // A running transport is stopped and the exit is left to its finished signal, so that it can
    // close down first. Before it has started, the loop is ended directly with status 0.
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [&] {
        if (started)
            transport->stop();
        else
            QCoreApplication::exit(0);
    });

    // Comes after all the connections, so that a signal emitted from within start() is not missed.
    transport->start();
    return app.exec();
}
