/*
 * Turns a command line into a running bridge: it parses and checks the options, builds the served
 * side and a factory for remotes, asks the remote's revision where that is open, then enters the
 * Qt event loop. After that, signals drive the work. A stdio served side gets one Bridge and one
 * remote, while an HTTP served side goes through a dispatcher that creates bridges as sessions
 * appear. Both routes share the settings, the remote factory and the revision found at startup.
 * Mistakes in the options return a usage status before any remote is created or the served side is
 * started.
 */
#include "allocatortuning.h"
#include "bridge.h"
#include "hostutils.h"
#include "logcapture.h"
#include "oauthclient.h"
#include "signalwatcher.h"
#include "upstreamprobe.h"

#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpserverstdioplugininterface.h"
#include "mcpserverstreamablehttp.h"
#include "mcpserverstreamablehttpsession.h"
#include "mcpserverstreamhttpplugininterface.h"

#include "mcpbase.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSslCertificate>

#include <algorithm>
#include <functional>
#include <memory>

using TextLorvaneMcpProtocolCore::McpBase;
using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;
using TextLorvaneMcpProtocolCore::McpProtocolSettings;

namespace {

// Longest wait for each answer while asking the remote's protocol revision,
// and with --oauth, where the user may have to sign in first.
constexpr int probeTimeoutMs = 10000;
constexpr int signInTimeoutMs = 300000;

// The %1 is filled with the OAuth client's own option text when the help is printed, so the
// options it parses are documented next to their parser. The exit codes at the end repeat the
// values of Bridge::ExitStatus, and the two have to change together.
const char usage[] =
    "Usage: pelva-bridge --serve (stdio | http://HOST:PORT/PATH)\n"
    "                    (--connect URL | --connect-sse URL | --connect-command \"COMMAND ARGS\")\n"
    "                    [options]\n"
    "\n"
    "Joins one MCP server transport (the side the application talks to) to one MCP\n"
    "client transport (the side of the real server), passing whole messages both\n"
    "ways. An application that only speaks stdio can use a remote server, and a\n"
    "stdio server can be offered over Streamable HTTP.\n"
    "\n"
    "Served side (exactly one):\n"
    "  --serve stdio              standard input and output; nothing else is ever\n"
    "                             written to standard output\n"
    "  --serve http://H:P/PATH    Streamable HTTP; port 0 picks a free port. The URL\n"
    "                             served is printed as the only line on standard output\n"
    "                             and as \"pelva-bridge: listening on URL\" on standard\n"
    "                             error\n"
    "  --serve-token-env NAME     require \"Authorization: Bearer <token>\" on the\n"
    "                             served HTTP side, the token being the value of the\n"
    "                             environment variable NAME\n"
    "\n"
    "Remote side (exactly one):\n"
    "  --connect URL              Streamable HTTP server\n"
    "  --connect-sse URL          legacy HTTP+SSE server (its event-stream URL)\n"
    "  --connect-command \"COMMAND ARGS\"\n"
    "                             stdio server started as a child process\n"
    "  --header \"Name: Value\"     extra HTTP header toward the remote (repeatable)\n"
    "  --token-env NAME           send \"Authorization: Bearer <token>\" to the remote,\n"
    "                             the token being the value of the variable NAME\n"
    "  --ca-cert FILE             also trust the certificate authorities of this PEM\n"
    "                             file for an https remote (a private CA)\n"
    "  --upstream-protocol auto|2025|2026\n"
    "                             the remote's protocol revision. 2025: initialize\n"
    "                             (revisions up to 2025-11-25); 2026: the stateless\n"
    "                             revision 2026-07-28; auto (default): asked once\n"
    "                             before the application is served, on a connection\n"
    "                             of its own (server/discover, then initialize\n"
    "                             unless the remote answers it as a stateless\n"
    "                             server); a remote that cannot be asked counts as\n"
    "                             2025\n"
    "  --request-timeout MS       answer a request the remote has not answered\n"
    "                             within MS milliseconds with a JSON-RPC error\n"
    "                             (code -32000); default: no limit\n"
    "%1"
    "\n"
    "  --verbose                  log the libraries' message traffic on standard error\n"
    "  --help                     show this text\n"
    "\n"
    "With --serve stdio, a new initialize from the application starts a new\n"
    "session on the remote. With --serve http, every client session gets a remote\n"
    "of its own (its own remote session, or its own --connect-command child),\n"
    "started with the session and stopped when it ends (DELETE, idle time-out);\n"
    "a remote that fails ends only its own session. Every request from the served\n"
    "side is answered once: by the remote, or with a JSON-RPC error (code -32000)\n"
    "when the remote cannot start, refuses, drops or ends. Diagnostics go to\n"
    "standard error.\n"
    "\n"
    "Protocol revisions: an application and a remote of the same revision talk\n"
    "through the bridge unchanged. An application of the initialize revisions in\n"
    "front of a stateless remote has initialize answered from the remote's\n"
    "server/discover, and ping and logging/setLevel answered by the bridge; its\n"
    "other messages carry the envelope (protocol version, its capabilities and\n"
    "clientInfo, its log level). An application of the stateless revision in\n"
    "front of a remote of the initialize revisions has server/discover answered\n"
    "from one session the bridge opens (its capabilities those of the first\n"
    "message's envelope); envelopes are stripped and results get resultType\n"
    "\"complete\". Translated requests travel under ids of the bridge's own, and\n"
    "cancellations follow them. With --serve http, clients of the stateless\n"
    "revision are served too: their requests share one remote, under ids and\n"
    "progress tokens of the bridge's own.\n"
    "\n"
    "Exit status:\n"
    "  0  the served side ended (end of standard input, SIGINT or SIGTERM); the\n"
    "     remote sessions were stopped (Streamable HTTP: DELETE)\n"
    "  2  bad command line\n"
    "  3  the served side could not start (for example the port is taken)\n"
    "  4  --serve stdio: the remote could not be started or reached before it\n"
    "     answered anything (one that accepts connections and drops them counts as\n"
    "     unreachable)\n"
    "  5  --serve stdio: the remote ended or became unreachable during the session\n";

// Returns the exit status as well as printing, so that main() can leave with "return
// usageError(...)" from any check. That is enough to end the program because the checks run before
// app.exec().
int usageError(const QString &text)
{
    HostUtils::printUsageError(QStringLiteral("pelva-bridge"), text);
    return Bridge::UsageError;
}

// Over HTTP every client session gets a remote of its own (its own remote
// session, or its own child), joined to it by a Bridge of its own and stopped
// when the session ends, so that no message crosses from one client to another.
int serveSessions(QCoreApplication &app, McpServerStreamHttpPluginInterface *served,
                  const std::function<McpProtocolPluginInterface *()> &makeRemote, const QUrl &remoteUrl, const QString &remoteName,
                  const Bridge::Upstream &upstream, SignalWatcher &signalWatcher)
{
    // These locals are captured by reference in the handlers below. They outlive the handlers' use
    // during the event loop because app.exec() runs inside this function.
    int openBridges = 0;
    bool servedStarted = false;
    bool servedEnded = false;
    // Ends the program only when the server has finished and the last bridge is done; a count of
    // zero between two clients is not an end. With two bridges open when the server finishes, the
    // first call sees 2 and does nothing, and the calls after each done() see 1 and then 0, which
    // exits. A server that finished without having started gives ServeFailed instead of 0.
    const auto exitWhenDrained = [&] {
        if (servedEnded && openBridges == 0)
            QCoreApplication::exit(servedStarted ? Bridge::ServedSideClosed : Bridge::ServeFailed);
    };
    // Both served-side settings are made before start(), so they are in place when the first
    // client arrives.
    served->setMultiSession(true);
    // Clients of the stateless revision too: their requests, each on an
    // exchange of its own, share one remote (one child, one remote session).
    served->setServedRevisions(McpServerStreamableHttp::ServedRevisions::BothRevisions);
    // Each bridge owns its remote and is deleted once done.
    auto startBridge = [&](Bridge *bridge, McpProtocolPluginInterface *remote) {
        // makeRemote() returns an object without an owner. As a child of the bridge it is
        // destroyed with it, so deleting the bridge is the only cleanup a session needs.
        remote->setParent(bridge);
        bridge->setRemoteName(remoteName);
        bridge->setUpstream(upstream);
        // Counted, and done() connected, before start(): a bridge that fails while starting is
        // then still subtracted from a count that includes it.
        ++openBridges;
        // The bridge pointer is captured by value because the parameter is gone when done()
        // arrives; the rest are locals of serveSessions() and can be references. deleteLater() is
        // needed because this runs inside a signal of the bridge itself, which must not be
        // destroyed until that call has returned.
        QObject::connect(bridge, &Bridge::done, &app, [&, bridge] {
            bridge->deleteLater();
            --openBridges;
            exitWhenDrained();
        });
        bridge->start();
    };
    // QPointer turns null when the bridge is destroyed, which is how the next exchange finds out
    // that it has to create a new one. A plain pointer would dangle after deleteLater() has taken
    // effect.
    QPointer<Bridge> exchangeBridge;
    // One signal covers two kinds of session. A stateless one is a single exchange and joins the
    // shared bridge; any other gets a new bridge and a new remote, so its ids and state stay apart
    // from those of other clients.
    QObject::connect(served, &McpServerStreamHttpPluginInterface::sessionStarted, &app, [&](McpServerStreamableHttpSession *session) {
        if (session->isStateless()) {
            // A remote that failed is started afresh for the next exchange.
            if (!exchangeBridge) {
                McpProtocolPluginInterface *remote = makeRemote();
                exchangeBridge = new Bridge(remote, remoteUrl, &app);
                startBridge(exchangeBridge, remote);
            }
            // Reached both for a bridge just started and for one already in use. For a new one the
            // remote may still be starting, and the bridge keeps messages waiting for that case.
            exchangeBridge->addExchange(session);
            return;
        }
        McpProtocolPluginInterface *remote = makeRemote();
        startBridge(new Bridge(session, remote, remoteUrl, &app), remote);
    });
    // The URL is announced here and not before start(), since with port 0 the port is chosen by
    // the server. The flag also tells a server that ran and ended from one that could not start.
    QObject::connect(served, &McpProtocolPluginInterface::started, &app, [&] {
        servedStarted = true;
        HostUtils::announceListening(QStringLiteral("pelva-bridge"), served->serverUrl());
    });
    QObject::connect(served, &McpProtocolPluginInterface::error, &app, [](const QString &text) {
        HostUtils::printError(QStringLiteral("pelva-bridge: served side: %1").arg(text));
    });
    // Queued so that the handler runs from the event loop even if the server fails inside start().
    // QCoreApplication::exit() has no effect before exec() is running, so a direct call at that
    // point would leave the program waiting.
    QObject::connect(served, &McpProtocolPluginInterface::finished, &app, [&] {
        if (!servedStarted)
            HostUtils::printError(QStringLiteral("pelva-bridge: the served side could not start"));
        // Set before the shared bridge is shut down: its done() leads to exitWhenDrained(), which
        // does nothing while this flag is false.
        servedEnded = true;
        // The sessions' bridges end with their sessions; the exchanges' one with the server.
        if (exchangeBridge)
            exchangeBridge->shutdown(Bridge::ServedSideClosed);
        // Needed for the case where no bridge is open, since then no done() will come to trigger
        // the exit.
        exitWhenDrained();
    }, Qt::QueuedConnection);
    // Stopping the server ends every session, and with it every remote.
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, served, &McpProtocolPluginInterface::stop);
    served->start();
    return app.exec();
}

}

// Works in a fixed order: read the arguments, check their combinations, build both sides'
// settings, find the remote's revision, and serve. The result is the usage status, 0 for the help
// text, or the status given to QCoreApplication::exit().
int main(int argc, char **argv)
{
    AllocatorTuning::apply();
    QCoreApplication app(argc, argv);
    HostUtils::ignoreBrokenPipes();

    // None doubles as "no remote option seen yet": it detects a second remote option during
    // parsing and a missing one afterwards.
    enum class Remote { None, Http, Sse, Command } remoteKind = Remote::None;
    QString serve;
    QString remoteTarget;
    QStringList headers;
    QString tokenEnv;
    QString serveTokenEnv;
    QString caCertFile;
    // Zero means that no limit was given. It cannot come from the command line, because the parser
    // rejects values of zero and below.
    int requestTimeoutMs = 0;
    bool verbose = false;
    enum class UpstreamProtocol { Auto, Initialize, Stateless } upstreamProtocol = UpstreamProtocol::Auto;
    OAuthClient::Options oauthOptions;

    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // An option that needs a value but stands last matches none of the branches below and ends
        // in the final else, so a trailing --serve is reported as an unexpected argument.
        const bool hasValue = i + 1 < args.size();
        QString oauthError;
        // The OAuth options are tried first. A negative result is an error, zero means that the
        // argument is not one of them, and a positive result is the number of arguments used, the
        // option itself included.
        const int oauthArgs = OAuthClient::parseOption(args, i, &oauthOptions, &oauthError);
        if (oauthArgs < 0)
            return usageError(oauthError);
        if (oauthArgs > 0) {
            // One less than the count, because the loop adds the last step: at i = 3 with two
            // arguments used, i becomes 4 here and 5 for the next round.
            i += oauthArgs - 1;
            continue;
        }
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // Help is acted on as soon as it is reached, before the checks for missing options, so
            // it works alone. A bad argument standing before it is still reported first.
            HostUtils::printOut(QString::fromLatin1(usage).arg(QLatin1String(OAuthClient::usage)).trimmed());
            return 0;
        } else if (arg == QLatin1String("--serve") && hasValue) {
            if (!serve.isEmpty())
                return usageError(QStringLiteral("give --serve once"));
            serve = args.at(++i);
        } else if ((arg == QLatin1String("--connect") || arg == QLatin1String("--connect-sse") || arg == QLatin1String("--connect-command"))
                   && hasValue) {
            if (remoteKind != Remote::None)
                return usageError(QStringLiteral("give only one of --connect, --connect-sse and --connect-command"));
            remoteKind = arg == QLatin1String("--connect") ? Remote::Http
                : arg == QLatin1String("--connect-sse")    ? Remote::Sse
                                                           : Remote::Command;
            remoteTarget = args.at(++i);
        } else if (arg == QLatin1String("--header") && hasValue) {
            // Headers add up over repeated options, whereas a repeated --token-env, --ca-cert or
            // --request-timeout replaces the earlier value.
            headers.append(args.at(++i));
        } else if (arg == QLatin1String("--token-env") && hasValue) {
            tokenEnv = args.at(++i);
        } else if (arg == QLatin1String("--serve-token-env") && hasValue) {
            serveTokenEnv = args.at(++i);
        } else if (arg == QLatin1String("--ca-cert") && hasValue) {
            caCertFile = args.at(++i);
        } else if (arg == QLatin1String("--request-timeout") && hasValue) {
            bool ok = false;
            // toInt() clears ok for text that is not a whole number and for values outside the
            // range of int, so "5s" and "99999999999" are rejected here together with "0" and
            // "-1".
            requestTimeoutMs = args.at(++i).toInt(&ok);
            if (!ok || requestTimeoutMs <= 0)
                return usageError(QStringLiteral("--request-timeout needs a positive number of milliseconds"));
        } else if (arg == QLatin1String("--upstream-protocol") && hasValue) {
            const QString value = args.at(++i);
            if (value == QLatin1String("auto"))
                upstreamProtocol = UpstreamProtocol::Auto;
            else if (value == QLatin1String("2025"))
                upstreamProtocol = UpstreamProtocol::Initialize;
            else if (value == QLatin1String("2026"))
                upstreamProtocol = UpstreamProtocol::Stateless;
            else
                return usageError(QStringLiteral("--upstream-protocol expects auto, 2025 or 2026"));
        } else if (arg == QLatin1String("--verbose")) {
            verbose = true;
        } else {
            return usageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    // The checks on combinations wait until the loop has ended, because the options may come in
    // any order.
    if (serve.isEmpty())
        return usageError(QStringLiteral("--serve is missing"));
    if (remoteKind == Remote::None)
        return usageError(QStringLiteral("give one of --connect, --connect-sse and --connect-command"));
    if (!oauthOptions.enabled && (!oauthOptions.clientId.isEmpty() || !oauthOptions.clientSecretEnv.isEmpty()))
        return usageError(QStringLiteral("--oauth-client-id and --oauth-client-secret-env need --oauth"));
    // The authorizer is handed only to the two HTTP clients in makeRemote(); a child process has
    // no place for it.
    if (oauthOptions.enabled && remoteKind == Remote::Command)
        return usageError(QStringLiteral("--oauth applies to --connect and --connect-sse only"));
    if (oauthOptions.enabled && !tokenEnv.isEmpty())
        return usageError(QStringLiteral("give --oauth or --token-env, not both"));
    // An SSE remote skips the revision probe further down and is taken for one of the initialize
    // revisions, so this request could not be honoured.
    if (remoteKind == Remote::Sse && upstreamProtocol == UpstreamProtocol::Stateless)
        return usageError(QStringLiteral("--upstream-protocol 2026 needs --connect or --connect-command"));
    LogCapture::install(verbose);
    if (verbose)
        HostUtils::enableLibraryDebugLogging();

    // Served side.
    const bool serveStdio = serve == QLatin1String("stdio");
    std::unique_ptr<McpProtocolPluginInterface> served;
    McpProtocolSettings servedSettings;
    QUrl servedUrl;
    if (serveStdio) {
        if (!serveTokenEnv.isEmpty())
            return usageError(QStringLiteral("--serve-token-env applies to an HTTP served side only"));
        served = std::make_unique<McpServerStdioPluginInterface>();
    } else {
        QString errorText;
        if (!HostUtils::httpServerSettings(serve, serveTokenEnv, &servedUrl, &servedSettings, &errorText))
            return usageError(QStringLiteral("--serve: %1").arg(errorText));
        // This concrete type is what the cast in front of serveSessions() relies on: whenever
        // serveStdio is false, served points to this class.
        served = std::make_unique<McpServerStreamHttpPluginInterface>();
    }
    served->setProtocolSettings(servedSettings);

    // Remote side: one for the stdio served side, one per session over HTTP.
    McpProtocolSettings remoteSettings;
    // Stays empty for a command remote, which has no address to check after an error.
    QUrl remoteUrl;
    if (remoteKind == Remote::Command) {
        // These options would have no effect on a child process, so they are refused and not
        // silently dropped.
        if (!headers.isEmpty() || !tokenEnv.isEmpty() || !caCertFile.isEmpty())
            return usageError(QStringLiteral("--header, --token-env and --ca-cert apply to an HTTP remote only"));
        QString errorText;
        if (!HostUtils::stdioClientSettings(remoteTarget, &remoteSettings, &errorText))
            return usageError(QStringLiteral("--connect-command %1").arg(errorText));
    } else {
        QString errorText;
        if (!HostUtils::httpClientSettings(remoteTarget, headers, tokenEnv, &remoteUrl, &remoteSettings, &errorText))
            return usageError(errorText);
    }
    QList<QSslCertificate> caCertificates;
    // The file is read once, before any remote exists, so an unreadable one is a usage error at
    // startup and not a failure in each session. makeRemote() then gives the same list to every
    // HTTP remote.
    if (!caCertFile.isEmpty()) {
        QString errorText;
        if (!HostUtils::caCertificatesFromFile(caCertFile, &caCertificates, &errorText))
            return usageError(errorText);
    }
    // A single client object serves the probe and all later remotes, which take their authorizer
    // from it. It therefore has to stay in main() for as long as remotes are being made.
    OAuthClient oauth;
    if (oauthOptions.enabled) {
        QString errorText;
        if (!oauth.setup(oauthOptions, &errorText))
            return usageError(errorText);
    }
    // Builds a configured remote that is not started and has no owner yet. The stdio route puts it
    // in a unique_ptr, and serveSessions() makes it a child of its bridge. The captures are
    // references to locals of main(), which is sound because both routes run the event loop before
    // main() returns. The options are set through the concrete type, and only the common settings
    // through the interface.
    const auto makeRemote = [&]() -> McpProtocolPluginInterface * {
        McpProtocolPluginInterface *remote = nullptr;
        if (remoteKind == Remote::Command) {
            auto *stdio = new McpClientStdioPluginInterface;
            stdio->setRequestTimeout(requestTimeoutMs);
            remote = stdio;
        } else if (remoteKind == Remote::Http) {
            auto *http = new McpClientStreamableHttpPluginInterface;
            if (oauthOptions.enabled)
                http->setAuthorizer(oauth.authorizer());
            http->setCaCertificates(caCertificates);
            http->setRequestTimeout(requestTimeoutMs);
            remote = http;
        } else {
            auto *sse = new McpClientSsePluginInterface;
            if (oauthOptions.enabled)
                sse->setAuthorizer(oauth.authorizer());
            sse->setCaCertificates(caCertificates);
            sse->setRequestTimeout(requestTimeoutMs);
            remote = sse;
        }
        remote->setProtocolSettings(remoteSettings);
        return remote;
    };
    // This name goes into error messages, so a user name and password contained in the URL are
    // left out of it.
    const QString remoteName = remoteKind == Remote::Command ? QStringLiteral("'%1'").arg(remoteTarget)
                                                             : remoteUrl.toString(QUrl::RemoveUserInfo);
    SignalWatcher signalWatcher;

    // The remote's revision, asked once for every session to come. A legacy
    // HTTP+SSE remote is of the initialize revisions by nature.
    Bridge::Upstream upstream;
    // With 2025 given, or with an SSE remote, nothing is asked and upstream keeps its defaults,
    // which describe a remote of the initialize revisions.
    if (upstreamProtocol != UpstreamProtocol::Initialize && remoteKind != Remote::Sse) {
        const bool automatic = upstreamProtocol == UpstreamProtocol::Auto;
        // A sign-in in the browser may come first: the probe waits for it.
        const int probeLimitMs = oauthOptions.enabled ? signInTimeoutMs : probeTimeoutMs;
        // The probe uses a remote of its own, apart from those that will carry messages. A request
        // timeout can shorten the wait but not lengthen it: 3000 gives 3000, 60000 gives 10000,
        // and no timeout gives 10000. With --oauth the ceiling is 300000, so 60000 stays 60000.
        UpstreamProbe probe(makeRemote(), automatic ? McpProtocolClient::AutomaticRevision : McpProtocolClient::StatelessRevision,
                            requestTimeoutMs > 0 ? std::min(requestTimeoutMs, probeLimitMs) : probeLimitMs);
        // A local event loop holds main() here until the probe has finished. The answer must be
        // known first, because the bridges are given it before they start and no application is
        // served until then.
        QEventLoop loop;
        QObject::connect(&probe, &UpstreamProbe::finished, &loop, &QEventLoop::quit);
        probe.start();
        loop.exec();
        // Being connected is not enough, as a remote of the initialize revisions can connect too.
        // With auto, such a remote matches no branch here and the defaults of upstream already fit
        // it.
        if (probe.connected() && probe.isStateless()) {
            upstream.stateless = true;
            upstream.version = probe.protocolVersion();
            upstream.serverInfo = probe.serverInfo();
            upstream.capabilities = probe.serverCapabilities();
            upstream.instructions = probe.instructions();
        } else if (!automatic) {
            // Told to: the application's initialize gets the reason, the rest goes on as usual.
            upstream.stateless = true;
            // No version was agreed on, so the last one in the client library's list stands in for
            // it. This branch also covers a remote that did connect but is not stateless; the
            // error text may then be empty, and the message says that it speaks the initialize
            // revisions.
            upstream.version = McpProtocolClient::statelessProtocolVersions().constLast();
            upstream.unavailable = QStringLiteral("the remote server did not answer server/discover for the stateless revision: %1")
                                       .arg(probe.errorText().isEmpty() ? QStringLiteral("it speaks the initialize revisions")
                                                                        : probe.errorText());
            HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: %2").arg(remoteName, upstream.unavailable));
        } else if (!probe.connected()) {
            // Not fatal with auto: upstream is left at its defaults and the application is still
            // served. A remote that is merely slow to come up can thus be used later, though as
            // one of the initialize revisions.
            HostUtils::printError(QStringLiteral("pelva-bridge: remote %1: could not ask its protocol revision (%2); "
                                                 "taking it for one of the initialize revisions")
                                      .arg(remoteName, probe.errorText()));
        }
        if (verbose) {
            // Reports what the bridges will assume, which after a failed probe is not necessarily
            // what the remote said.
            HostUtils::printError(QStringLiteral("pelva-bridge: remote %1 speaks %2").arg(remoteName,
                                  upstream.stateless ? upstream.version : QStringLiteral("the initialize revisions")));
        }
    }

    if (!serveStdio)
        return serveSessions(app, static_cast<McpServerStreamHttpPluginInterface *>(served.get()), makeRemote, remoteUrl,
                             remoteName, upstream, signalWatcher);

    // The order of declaration matters: the bridge is given plain pointers to both sides, and
    // locals are destroyed in reverse, so the bridge goes first, then the remote, then the served
    // side.
    const std::unique_ptr<McpProtocolPluginInterface> remote(makeRemote());
    Bridge bridge(served.get(), remote.get(), remoteUrl);
    bridge.setRemoteName(remoteName);
    bridge.setUpstream(upstream);
    // The status carried by done() becomes the exit code. The connection is queued for the case
    // that the bridge gives up inside start(): the exit is then delivered once exec() is running,
    // where it takes effect.
    QObject::connect(&bridge, &Bridge::done, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    // Here a signal shuts down the bridge itself and counts as a normal end with status 0. On the
    // HTTP route the same signal stops the server, and the bridges follow from that.
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &bridge, [&bridge] {
        bridge.shutdown(Bridge::ServedSideClosed);
    });
    bridge.start();
    return app.exec();
}
