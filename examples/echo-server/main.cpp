#include "allocatortuning.h"
#include "echoserver.h"
#include "hostutils.h"
#include "logcapture.h"
#include "signalwatcher.h"

#include "mcpserverstdioplugininterface.h"
#include "mcpserverstreamhttpplugininterface.h"

#include <QCoreApplication>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

const char usage[] =
    "Usage: pelva-echo-server --stdio | --http URL [--token-env NAME] [--verbose]\n"
    "\n"
    "A small MCP server with three tools: echo (returns its \"text\"), notify\n"
    "(sends \"count\" notifications/message to the client, then answers) and slow\n"
    "(works \"steps\" steps of \"stepMs\" milliseconds, sending notifications/progress\n"
    "after each when the call carries a progress token, then answers).\n"
    "\n"
    "  --stdio           serve one client on standard input and output\n"
    "  --http URL        serve Streamable HTTP at URL, e.g. http://127.0.0.1:8080/mcp;\n"
    "                    port 0 picks a free port. The URL served is printed as the\n"
    "                    first and only line on standard output. Many clients may\n"
    "                    connect at once, each in a session of its own.\n"
    "  --token-env NAME  require \"Authorization: Bearer <token>\" on HTTP, the token\n"
    "                    being the value of the environment variable NAME\n"
    "  --verbose         log the libraries' message traffic on standard error\n"
    "  --help            show this text\n"
    "\n"
    "Ends with status 0 when its client closes standard input (--stdio) or on\n"
    "SIGINT/SIGTERM; 1 when the transport cannot start; 2 on a bad command line.\n";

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
    bool verbose = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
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
        } else if (arg == QLatin1String("--verbose")) {
            verbose = true;
        } else {
            return usageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    if (stdio == !url.isEmpty())
        return usageError(QStringLiteral("give exactly one of --stdio and --http URL"));
    if (stdio && !tokenEnv.isEmpty())
        return usageError(QStringLiteral("--token-env applies to --http only"));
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
        if (!HostUtils::httpServerSettings(url, tokenEnv, &listenUrl, &settings, &errorText))
            return usageError(errorText);
        auto http = std::make_unique<McpServerStreamHttpPluginInterface>();
        http->setMultiSession(true);
        // One echo state per session, gone with it.
        QObject::connect(http.get(), &McpServerStreamHttpPluginInterface::sessionStarted, &app, [](TextLorvaneMcpProtocolCore::McpBase *session) {
            new EchoServer(session, session);
        });
        transport = std::move(http);
    }
    transport->setProtocolSettings(settings);

    // Over stdio the transport is the one client's; over HTTP this one sees
    // no message, the sessions' own do.
    EchoServer server(transport.get());
    bool started = false;
    QObject::connect(transport.get(), &McpProtocolPluginInterface::error, &app, [](const QString &text) {
        HostUtils::printError(QStringLiteral("pelva-echo-server: %1").arg(text));
    });
    QObject::connect(transport.get(), &McpProtocolPluginInterface::started, &app, [&] {
        started = true;
        if (!stdio)
            HostUtils::printOut(listenUrl.toString());
    });
    // Ends with the transport: end of standard input, a failed start, or stop() below.
    QObject::connect(transport.get(), &McpProtocolPluginInterface::finished, &app, [&] {
        QCoreApplication::exit(started ? 0 : 1);
    }, Qt::QueuedConnection);

    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [&] {
        if (started)
            transport->stop();
        else
            QCoreApplication::exit(0);
    });

    transport->start();
    return app.exec();
}
