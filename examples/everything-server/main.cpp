/*
 * Runs an MCP server made of test fixtures over either standard input and output or HTTP, chosen
 * on the command line. main() checks the arguments, builds one transport, attaches a server filled
 * by Fixtures::install() to it, and then lets the transport's signals drive the process. The
 * started flag, shared by the signal handlers, decides both the exit status and how a termination
 * request is handled. Signals are connected before start(), so nothing emitted during it is
 * missed.
 */
#include "fixtures.h"
#include "hostutils.h"
#include "logcapture.h"
#include "signalwatcher.h"

#include "mcpprotocolserver.h"
#include "mcpserverstdioplugininterface.h"
#include "mcpserverstreamhttpplugininterface.h"

#include <QCoreApplication>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

const char usage[] =
    "Usage: pelva-everything-server --stdio | --http URL [--token-env NAME] [--verbose]\n"
    "\n"
    "An MCP server with the fixture tools, resources, prompts and completions\n"
    "that MCP test suites expect (test_simple_text, test_tool_with_progress,\n"
    "test_sampling, test://static-text, test_prompt_with_arguments, ...).\n"
    "\n"
    "  --stdio           serve one client on standard input and output\n"
    "  --http URL        serve Streamable HTTP at URL, e.g. http://127.0.0.1:8080/mcp;\n"
    "                    port 0 picks a free port. Once listening, the URL served is\n"
    "                    printed as the first and only line on standard output and\n"
    "                    as \"pelva-everything-server: listening on URL\" on\n"
    "                    standard error. Each client has a\n"
    "                    session of its own.\n"
    "  --token-env NAME  require \"Authorization: Bearer <token>\" on HTTP, the token\n"
    "                    being the value of the environment variable NAME\n"
    "  --verbose         log the libraries' message traffic on standard error\n"
    "  --help            show this text\n"
    "\n"
    "Ends with status 0 when its client closes standard input (--stdio) or on\n"
    "SIGINT/SIGTERM; 1 when the transport cannot start; 2 on a bad command line.\n";

// Returns the status instead of exiting, so main() can pass it on with a plain return; 2 keeps a
// bad command line apart from a transport that could not start (1).
int usageError(const QString &text)
{
    HostUtils::printUsageError(QStringLiteral("pelva-everything-server"), text);
    return 2;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    HostUtils::ignoreBrokenPipes();

    bool stdio = false;
    QString url;
    QString tokenEnv;
    bool verbose = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // An option that needs a value but comes last fails its branch and ends in the final else,
        // so a trailing "--http" is reported as an unexpected argument. The value itself is not
        // inspected: "--http --stdio" takes "--stdio" as the URL.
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
    // Equal sides mean both or neither were given: with both, true == true; with none, false ==
    // false. An empty URL counts as no --http.
    if (stdio == !url.isEmpty())
        return usageError(QStringLiteral("give exactly one of --stdio and --http URL"));
    if (stdio && !tokenEnv.isEmpty())
        return usageError(QStringLiteral("--token-env applies to --http only"));
    LogCapture::install(verbose);
    if (verbose)
        HostUtils::enableLibraryDebugLogging();

    // Declared before the server, so it is destroyed after it; attach() gets a plain pointer and
    // ownership stays here.
    std::unique_ptr<McpProtocolPluginInterface> transport;
    McpProtocolSettings settings;
    QUrl listenUrl;
    // With stdio the settings keep their defaults; only the HTTP branch fills them in.
    if (stdio) {
        transport = std::make_unique<McpServerStdioPluginInterface>();
    } else {
        QString errorText;
        if (!HostUtils::httpServerSettings(url, tokenEnv, &listenUrl, &settings, &errorText))
            return usageError(errorText);
        auto http = std::make_unique<McpServerStreamHttpPluginInterface>();
        http->setMultiSession(true);
        transport = std::move(http);
    }
    transport->setProtocolSettings(settings);

    McpProtocolServer server(QStringLiteral("pelva-everything-server"), QStringLiteral(PELVA_VERSION));
    server.setInstructions(QStringLiteral("A test server: every tool, resource and prompt is a fixture."));
    Fixtures::install(&server);
    server.attach(transport.get());

    bool started = false;
    QObject::connect(transport.get(), &McpProtocolPluginInterface::error, &app, [](const QString &text) {
        HostUtils::printError(QStringLiteral("pelva-everything-server: %1").arg(text));
    });
    // The cast holds because !stdio is the same condition under which the HTTP transport was
    // created.
    QObject::connect(transport.get(), &McpProtocolPluginInterface::started, &app, [&] {
        started = true;
        if (!stdio)
            HostUtils::announceListening(QStringLiteral("pelva-everything-server"), static_cast<McpServerStreamHttpPluginInterface *>(transport.get())->serverUrl());
    });
    // Queued because finished may be emitted inside start(), before exec() runs, when exit() would
    // have no effect. The flag is read on delivery: a transport that never started gives 1.
    QObject::connect(transport.get(), &McpProtocolPluginInterface::finished, &app, [&] {
        QCoreApplication::exit(started ? 0 : 1);
    }, Qt::QueuedConnection);

    SignalWatcher signalWatcher;
    // Once started, the exit is left to the finished handler, so the transport can wind down
    // first; before that there is nothing to stop and the loop ends directly.
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [&] {
        if (started)
            transport->stop();
        else
            QCoreApplication::exit(0);
    });

    transport->start();
    return app.exec();
}
