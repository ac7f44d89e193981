/*
 * Turns the command line into one session run and the run's outcome into the process exit status.
 * main first collects arguments into local variables and an options struct, then checks the
 * combinations, builds the transport for the chosen mode and fills in its settings, time-out and
 * optional sign-in. Mistakes found on the way are printed and returned as status 2 before the
 * event loop starts. From then on the exit code comes from the session's done signal or from a
 * termination signal.
 */
#include "allocatortuning.h"
#include "clientsession.h"
#include "hostutils.h"
#include "logcapture.h"
#include "oauthclient.h"
#include "signalwatcher.h"

#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSslCertificate>

#include <memory>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// main inserts OAuthClient::usage at %1, so that marker must stay the lowest-numbered one in the
// text. Keep to ASCII: the text is read as Latin-1.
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
    "  --call TOOL [JSON]      call TOOL with the arguments object JSON (default {}),\n"
    "                          e.g. --call echo '{\"text\":\"hi\"}'; may be given several\n"
    "                          times, calls run in order\n"
    "  --progress              ask for progress on each call and show the server's\n"
    "                          progress notifications on standard error (a bar on a\n"
    "                          terminal, a line per update otherwise)\n"
    "  --notifications N       before ending, wait until N server notifications\n"
    "                          have arrived in all\n"
    "  --header \"Name: Value\"  extra HTTP header (repeatable; --http and --sse)\n"
    "  --token-env NAME        send \"Authorization: Bearer <token>\", the token being\n"
    "                          the value of the environment variable NAME\n"
    "%1"
    "  --protocol auto|2025|2026\n"
    "                          2025: initialize (revisions up to 2025-11-25);\n"
    "                          2026: the stateless revision 2026-07-28, no\n"
    "                          initialize; auto: ask server/discover, then\n"
    "                          initialize unless the server answers it as a\n"
    "                          stateless server. Default: auto with --stdio\n"
    "                          and --http; --sse: always 2025\n"
    "  --protocol-version V    protocol revision to ask for in initialize (default\n"
    "                          2025-06-18); a stateless one (2026-07-28 and later)\n"
    "                          is asked for in server/discover\n"
    "  --timeout SECONDS       longest wait for each answer (default 30)\n"
    "  --ca-cert FILE          also trust the certificate authorities of this PEM\n"
    "                          file for an https server (a private CA)\n"
    "  --json                  print each message as one raw JSON line instead:\n"
    "                          \"> \" before what was sent, \"< \" before what was received\n"
    "  --verbose               log the library's message traffic on standard error\n"
    "  --help                  show this text\n"
    "\n"
    "Exit status:\n"
    "  0  every step succeeded\n"
    "  1  could not connect: the server could not be started or reached, or it\n"
    "     failed or ended before answering initialize (an HTTP status such as 401\n"
    "     or 404 is named), or it speaks no protocol version pelva-client speaks;\n"
    "     a stdio server's standard error is shown as it comes\n"
    "  2  bad command line\n"
    "  3  timed out waiting for the connection, an answer or the notifications\n"
    "  4  the server answered with a JSON-RPC error, or a tool reported an error\n"
    "  5  the connection failed or ended after initialize was answered\n"
    "  128+N  ended by signal N (SIGINT, SIGTERM)\n";

// Prints the message with a pointer to --help and yields 2, so main can report and leave in a
// single return statement.
int usageError(const QString &text)
{
    HostUtils::printUsageError(QStringLiteral("pelva-client"), text);
    return ClientSession::UsageError;
}

// Forms the start of both --call errors, which continue it with a semicolon; hence no full stop at
// the end.
const char callExpects[] = "--call expects a tool name, optionally followed by its arguments as one JSON object, "
                           "e.g. --call echo '{\"text\":\"hi\"}'";

}

int main(int argc, char **argv)
{
    // Comes before QCoreApplication so that the thresholds apply to what Qt allocates while
    // setting itself up. The result is ignored: a run goes on without the tuning.
    AllocatorTuning::apply();
    QCoreApplication app(argc, argv);
    // Needed before the first print, which may already be the --help text going to a pipe whose
    // reader has gone.
    HostUtils::ignoreBrokenPipes();

    // None stands for "no transport option seen yet"; setMode and the check after the loop both
    // rely on it.
    enum class Mode { None, Stdio, Http, Sse } mode = Mode::None;
    QString target;
    QStringList headers;
    QString tokenEnv;
    QString caCertFile;
    bool verbose = false;
    OAuthClient::Options oauthOptions;
    ClientSession::Options options;
    // The usage text spells out this default too, so change both together.
    options.protocolVersion = QStringLiteral("2025-06-18");
    bool protocolGiven = false;

    // A local copy, so that the reference `arg` stays on the option itself while a branch advances
    // i to fetch its value.
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        // Refuses a second transport option before touching i or target, so the first choice
        // stands. It reads the next argument unconditionally; callers must have checked hasValue.
        const auto setMode = [&](Mode wanted) {
            if (mode != Mode::None)
                return false;
            mode = wanted;
            target = args.at(++i);
            return true;
        };
        QString oauthError;
        // Asked first, for every argument: a negative result is a malformed OAuth option, 0 means
        // it is none of them, and a positive one is how many arguments it took up.
        const int oauthArgs = OAuthClient::parseOption(args, i, &oauthOptions, &oauthError);
        if (oauthArgs < 0)
            return usageError(oauthError);
        if (oauthArgs > 0) {
            // The count includes the option itself, and the loop adds one more. With 2 at index 3,
            // i becomes 4 here and 5 for the next round.
            i += oauthArgs - 1;
            continue;
        }
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // trimmed() drops the final newline because printOut adds its own. Help ends the run
            // at once, so mistakes later on the line go unreported while earlier ones have already
            // won.
            HostUtils::printOut(QString::fromLatin1(usage).arg(QLatin1String(OAuthClient::usage)).trimmed());
            return 0;
        } else if ((arg == QLatin1String("--stdio") || arg == QLatin1String("--http") || arg == QLatin1String("--sse")) && hasValue) {
            const Mode wanted = arg == QLatin1String("--stdio") ? Mode::Stdio : arg == QLatin1String("--http") ? Mode::Http : Mode::Sse;
            if (!setMode(wanted))
                return usageError(QStringLiteral("give only one of --stdio, --http and --sse"));
        } else if (arg == QLatin1String("--call")) {
            // A word starting with -- is never taken as a tool name: `--call --json` is reported
            // as a missing name, not as a call of a tool named --json.
            if (!hasValue || args.at(i + 1).startsWith(QLatin1String("--")))
                return usageError(QStringLiteral("%1; it was given no tool name").arg(QLatin1String(callExpects)));
            ClientSession::ToolCall call;
            call.name = args.at(++i);
            // Whatever follows the name that is not an option is its arguments.
            if (i + 1 < args.size() && !args.at(i + 1).startsWith(QLatin1String("--"))) {
                const QString json = args.at(++i);
                QJsonParseError parseError{};
                const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &parseError);
                // False for text that does not parse and also for valid JSON of another kind, such
                // as [1,2]. In the second case parseError holds NoError, so the reason has to be
                // worded here.
                if (!document.isObject()) {
                    const QString why = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                                      : QStringLiteral("it is not an object");
                    // At most 200 characters of the argument are quoted, to keep the message
                    // readable.
                    return usageError(QStringLiteral("%1; the arguments of %2, '%3', are not a JSON object: %4")
                                          .arg(QLatin1String(callExpects), call.name, json.left(200), why));
                }
                call.arguments = document.object();
            }
            // Appending keeps the order of the command line, and a tool named twice is listed
            // twice. Without JSON, arguments stays an empty object.
            options.calls.append(call);
        } else if (arg == QLatin1String("--notifications") && hasValue) {
            bool ok = false;
            options.notificationsWanted = args.at(++i).toInt(&ok);
            // toInt gives 0 on failure, so only ok tells "abc" from a real 0. Zero is allowed and
            // equals leaving the option out.
            if (!ok || options.notificationsWanted < 0)
                return usageError(QStringLiteral("--notifications needs a count"));
        } else if (arg == QLatin1String("--header") && hasValue) {
            headers.append(args.at(++i));
        } else if (arg == QLatin1String("--token-env") && hasValue) {
            // Only the variable's name is kept here; httpClientSettings reads the token itself
            // later.
            tokenEnv = args.at(++i);
        } else if (arg == QLatin1String("--protocol") && hasValue) {
            const QString value = args.at(++i);
            if (value == QLatin1String("auto"))
                options.revision = McpProtocolClient::AutomaticRevision;
            else if (value == QLatin1String("2025"))
                options.revision = McpProtocolClient::InitializeRevisions;
            else if (value == QLatin1String("2026"))
                options.revision = McpProtocolClient::StatelessRevision;
            else
                return usageError(QStringLiteral("--protocol expects auto, 2025 or 2026"));
            protocolGiven = true;
        } else if (arg == QLatin1String("--protocol-version") && hasValue) {
            options.protocolVersion = args.at(++i);
        } else if (arg == QLatin1String("--timeout") && hasValue) {
            bool ok = false;
            const double seconds = args.at(++i).toDouble(&ok);
            // The upper limit of one day also keeps the conversion below within int: 86400 * 1000
            // is 86,400,000, far under 2,147,483,647.
            if (!ok || seconds <= 0 || seconds > 86400)
                return usageError(QStringLiteral("--timeout needs a number of seconds"));
            // Fractions count: 2.5 seconds become 2500 ms.
            options.timeoutMs = int(seconds * 1000);
        } else if (arg == QLatin1String("--ca-cert") && hasValue) {
            caCertFile = args.at(++i);
        } else if (arg == QLatin1String("--progress")) {
            options.progress = true;
        } else if (arg == QLatin1String("--json")) {
            options.json = true;
        } else if (arg == QLatin1String("--verbose")) {
            verbose = true;
        } else {
            // A known option that ends the line without its value lands here as well, since its
            // branch requires hasValue: a lone `--timeout` is reported as unexpected.
            return usageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    // Checks that involve several options wait until the loop is over, so their order does not
    // matter: `--token-env T --http URL` equals `--http URL --token-env T`.
    if (mode == Mode::None)
        return usageError(QStringLiteral("give one of --stdio, --http and --sse"));
    // The legacy HTTP+SSE transport serves the older revisions only.
    if (mode == Mode::Sse && protocolGiven && options.revision == McpProtocolClient::StatelessRevision)
        return usageError(QStringLiteral("--protocol 2026 needs --stdio or --http"));
    // Has to follow the check above, which needs the user's own choice. An explicit `--protocol
    // auto` with --sse is accepted and becomes initialize here.
    if (mode == Mode::Sse)
        options.revision = McpProtocolClient::InitializeRevisions;
    // Refused rather than dropped silently: the stdio branch below passes none of the three on.
    if (mode == Mode::Stdio && (!headers.isEmpty() || !tokenEnv.isEmpty() || !caCertFile.isEmpty()))
        return usageError(QStringLiteral("--header, --token-env and --ca-cert apply to --http and --sse only"));
    // Read before any transport exists, so a bad file ends the run as a usage error without a
    // connection attempt. Without --ca-cert the list stays empty.
    QList<QSslCertificate> caCertificates;
    if (!caCertFile.isEmpty()) {
        QString errorText;
        if (!HostUtils::caCertificatesFromFile(caCertFile, &caCertificates, &errorText))
            return usageError(errorText);
    }
    // Without --oauth, setup() is not called and these values would go unused.
    if (!oauthOptions.enabled && (!oauthOptions.clientId.isEmpty() || !oauthOptions.clientSecretEnv.isEmpty()))
        return usageError(QStringLiteral("--oauth-client-id and --oauth-client-secret-env need --oauth"));
    if (oauthOptions.enabled && mode == Mode::Stdio)
        return usageError(QStringLiteral("--oauth applies to --http and --sse only"));
    // Each of the two supplies the credentials of the requests, so only one can be in charge.
    if (oauthOptions.enabled && !tokenEnv.isEmpty())
        return usageError(QStringLiteral("give --oauth or --token-env, not both"));
    // Set up before the transport is created, so that its first messages are already handled as
    // chosen. The server's standard error is captured only for stdio without --verbose.
    LogCapture::install(verbose);
    if (verbose)
        HostUtils::enableLibraryDebugLogging();
    else if (mode == Mode::Stdio)
        LogCapture::captureServerStandardError();

    McpProtocolSettings settings;
    // Owned here, while the session gets a plain pointer. Being declared before the session, it is
    // destroyed after it.
    std::unique_ptr<McpProtocolPluginInterface> transport;
    if (mode == Mode::Stdio) {
        QString errorText;
        if (!HostUtils::stdioClientSettings(target, &settings, &errorText))
            return usageError(QStringLiteral("--stdio %1").arg(errorText));
        options.description = QStringLiteral("%1 (stdio)").arg(target);
        options.transport = ClientSession::Transport::Stdio;
        options.target = target;
        transport = std::make_unique<McpClientStdioPluginInterface>();
    } else {
        QUrl url;
        QString errorText;
        if (!HostUtils::httpClientSettings(target, headers, tokenEnv, &url, &settings, &errorText))
            return usageError(errorText);
        // A password in the URL is never shown.
        options.target = url.toString(QUrl::RemoveUserInfo);
        // True only with --ca-cert, as a file without certificates has been refused above.
        options.caCertificateGiven = !caCertificates.isEmpty();
        if (mode == Mode::Http) {
            options.transport = ClientSession::Transport::StreamableHttp;
            options.description = QStringLiteral("%1 (Streamable HTTP)").arg(options.target);
            // The concrete type is needed for setCaCertificates; the unique_ptr takes ownership
            // straight after.
            auto *http = new McpClientStreamableHttpPluginInterface;
            http->setCaCertificates(caCertificates);
            transport.reset(http);
        } else {
            options.transport = ClientSession::Transport::Sse;
            options.description = QStringLiteral("%1 (HTTP+SSE)").arg(options.target);
            auto *sse = new McpClientSsePluginInterface;
            sse->setCaCertificates(caCertificates);
            transport.reset(sse);
        }
    }
    // Each request ends within the time-out in the transport too, whatever the
    // server sends meanwhile; not while a browser sign-in may be under way.
    if (!oauthOptions.enabled) {
        // qobject_cast gives null for any other class, so just the branch of the transport built
        // above applies. With --oauth no limit is set here, which leaves the session's own wait,
        // the one waitForUser can lengthen.
        if (auto *http = qobject_cast<McpClientStreamableHttpPluginInterface *>(transport.get()))
            http->setRequestTimeout(options.timeoutMs);
        else if (auto *sse = qobject_cast<McpClientSsePluginInterface *>(transport.get()))
            sse->setRequestTimeout(options.timeoutMs);
        else if (auto *stdio = qobject_cast<McpClientStdioPluginInterface *>(transport.get()))
            stdio->setRequestTimeout(options.timeoutMs);
    }
    // Handed over only now that the helpers have filled in URL, headers and token, or the command
    // and its arguments.
    transport->setProtocolSettings(settings);

    // Exists without --oauth too, so that the connection to waitForUser below needs no condition.
    OAuthClient oauth;
    if (oauthOptions.enabled) {
        QString errorText;
        // Must succeed before authorizer() is handed to a transport.
        if (!oauth.setup(oauthOptions, &errorText))
            return usageError(errorText);
        // The static casts hold because --oauth with stdio was refused above and mode decided
        // which class was created.
        if (mode == Mode::Http)
            static_cast<McpClientStreamableHttpPluginInterface *>(transport.get())->setAuthorizer(oauth.authorizer());
        else
            static_cast<McpClientSsePluginInterface *>(transport.get())->setAuthorizer(oauth.authorizer());
    }

    ClientSession session(transport.get(), options);
    QObject::connect(&oauth, &OAuthClient::waitingForUser, &session, &ClientSession::waitForUser);
    // Queued because QCoreApplication::exit does nothing before exec() runs: a done emitted inside
    // start() would be lost, whereas the queued call waits for the event loop.
    QObject::connect(&session, &ClientSession::done, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [](int signalNumber) {
        // Follows the shell convention: SIGINT (2) gives 130, SIGTERM (15) gives 143. This leaves
        // the event loop directly, without the session's done signal.
        QCoreApplication::exit(128 + signalNumber);
    });
    // Comes after the connections, so that nothing emitted during start() is missed.
    session.start();
    return app.exec();
}
