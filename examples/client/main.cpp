#include "clientsession.h"
#include "hostutils.h"
#include "signalwatcher.h"

#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

const char usage[] =
    "Usage: pelva-client (--stdio \"COMMAND ARGS\" | --http URL | --sse URL) [options]\n"
    "\n"
    "Connects to an MCP server, runs initialize, notifications/initialized and\n"
    "tools/list, then the tool calls asked for, printing what happens.\n"
    "\n"
    "Transport (exactly one):\n"
    "  --stdio \"COMMAND ARGS\"  start the server as a child process and speak over its\n"
    "                          standard input and output\n"
    "  --http URL              Streamable HTTP endpoint, e.g. http://127.0.0.1:8080/mcp\n"
    "  --sse URL               legacy HTTP+SSE event-stream URL\n"
    "\n"
    "Options:\n"
    "  --call TOOL [JSON]      call TOOL with the arguments object JSON (default {});\n"
    "                          may be given several times, calls run in order\n"
    "  --notifications N       before ending, wait until N server notifications\n"
    "                          have arrived in all\n"
    "  --header \"Name: Value\"  extra HTTP header (repeatable; --http and --sse)\n"
    "  --token-env NAME        send \"Authorization: Bearer <token>\", the token being\n"
    "                          the value of the environment variable NAME\n"
    "  --protocol-version V    protocol revision to ask for (default 2025-06-18)\n"
    "  --timeout SECONDS       longest wait for each answer (default 30)\n"
    "  --json                  print each message as one raw JSON line instead:\n"
    "                          \"> \" before what was sent, \"< \" before what was received\n"
    "  --verbose               log the library's message traffic on standard error\n"
    "  --help                  show this text\n"
    "\n"
    "Exit status: 0 success; 1 error (transport error, lost connection, error\n"
    "answer, tool error); 2 bad command line; 3 timed out.\n";

int usageError(const QString &text)
{
    HostUtils::printUsageError(QStringLiteral("pelva-client"), text);
    return 2;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    HostUtils::ignoreBrokenPipes();

    enum class Mode { None, Stdio, Http, Sse } mode = Mode::None;
    QString target;
    QStringList headers;
    QString tokenEnv;
    bool verbose = false;
    ClientSession::Options options;
    options.protocolVersion = QStringLiteral("2025-06-18");

    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        const auto setMode = [&](Mode wanted) {
            if (mode != Mode::None)
                return false;
            mode = wanted;
            target = args.at(++i);
            return true;
        };
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            HostUtils::printOut(QString::fromLatin1(usage).trimmed());
            return 0;
        } else if ((arg == QLatin1String("--stdio") || arg == QLatin1String("--http") || arg == QLatin1String("--sse")) && hasValue) {
            const Mode wanted = arg == QLatin1String("--stdio") ? Mode::Stdio : arg == QLatin1String("--http") ? Mode::Http : Mode::Sse;
            if (!setMode(wanted))
                return usageError(QStringLiteral("give only one of --stdio, --http and --sse"));
        } else if (arg == QLatin1String("--call") && hasValue) {
            ClientSession::ToolCall call;
            call.name = args.at(++i);
            if (i + 1 < args.size() && args.at(i + 1).trimmed().startsWith(QLatin1Char('{'))) {
                QJsonParseError parseError{};
                const QJsonDocument document = QJsonDocument::fromJson(args.at(++i).toUtf8(), &parseError);
                if (!document.isObject())
                    return usageError(QStringLiteral("the arguments of %1 are not a JSON object: %2").arg(call.name, parseError.errorString()));
                call.arguments = document.object();
            }
            options.calls.append(call);
        } else if (arg == QLatin1String("--notifications") && hasValue) {
            bool ok = false;
            options.notificationsWanted = args.at(++i).toInt(&ok);
            if (!ok || options.notificationsWanted < 0)
                return usageError(QStringLiteral("--notifications needs a count"));
        } else if (arg == QLatin1String("--header") && hasValue) {
            headers.append(args.at(++i));
        } else if (arg == QLatin1String("--token-env") && hasValue) {
            tokenEnv = args.at(++i);
        } else if (arg == QLatin1String("--protocol-version") && hasValue) {
            options.protocolVersion = args.at(++i);
        } else if (arg == QLatin1String("--timeout") && hasValue) {
            bool ok = false;
            const double seconds = args.at(++i).toDouble(&ok);
            if (!ok || seconds <= 0 || seconds > 86400)
                return usageError(QStringLiteral("--timeout needs a number of seconds"));
            options.timeoutMs = int(seconds * 1000);
        } else if (arg == QLatin1String("--json")) {
            options.json = true;
        } else if (arg == QLatin1String("--verbose")) {
            verbose = true;
        } else {
            return usageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    if (mode == Mode::None)
        return usageError(QStringLiteral("give one of --stdio, --http and --sse"));
    if (mode == Mode::Stdio && (!headers.isEmpty() || !tokenEnv.isEmpty()))
        return usageError(QStringLiteral("--header and --token-env apply to --http and --sse only"));
    if (verbose)
        HostUtils::enableLibraryDebugLogging();

    McpProtocolSettings settings;
    std::unique_ptr<McpProtocolPluginInterface> transport;
    if (mode == Mode::Stdio) {
        if (!HostUtils::stdioClientSettings(target, &settings))
            return usageError(QStringLiteral("--stdio needs a command"));
        options.description = QStringLiteral("%1 (stdio)").arg(target);
        transport = std::make_unique<McpClientStdioPluginInterface>();
    } else {
        QUrl url;
        QString errorText;
        if (!HostUtils::httpClientSettings(target, headers, tokenEnv, &url, &settings, &errorText))
            return usageError(errorText);
        if (mode == Mode::Http) {
            options.description = QStringLiteral("%1 (Streamable HTTP)").arg(url.toString());
            transport = std::make_unique<McpClientStreamableHttpPluginInterface>();
        } else {
            options.description = QStringLiteral("%1 (HTTP+SSE)").arg(url.toString());
            transport = std::make_unique<McpClientSsePluginInterface>();
        }
    }
    transport->setProtocolSettings(settings);

    ClientSession session(transport.get(), options);
    QObject::connect(&session, &ClientSession::done, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [](int signalNumber) {
        QCoreApplication::exit(128 + signalNumber);
    });
    session.start();
    return app.exec();
}
