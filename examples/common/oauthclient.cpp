/*
 * Turns the OAuth command line options into a configured authorizer. The caller feeds its
 * arguments to parseOption one position at a time, then hands the filled Options to setup, which
 * checks them, opens the token file and creates the authorizer with that file as its store. When
 * the authorizer needs the user's consent, its authorizationUrl signal reaches
 * showAuthorizationUrl, which prints the address, may launch a browser and emits waitingForUser.
 * The authorizer holds a plain pointer to the store, so the store has to outlive it.
 */
#include "oauthclient.h"

#include "hostutils.h"
#include "oauthfilestore.h"

#include "mcpoauthauthorizer.h"
#include "mcpoauthclientassertion.h"

#include <QFile>
#include <QProcess>
#include <QUrl>

namespace {

// Five minutes. The same value is set on the authorizer and reported by waitingForUser, so what a
// host tells the user matches the real limit.
constexpr int redirectTimeoutMs = 300000;
constexpr qint64 maximumKeySize = 64 * 1024;

}

const char OAuthClient::usage[] =
    "  --oauth                    authorize with OAuth when the server asks for it:\n"
    "                             the address to open is printed on standard error\n"
    "                             (and handed to the desktop's browser); the answer\n"
    "                             arrives on a listener on 127.0.0.1. Registrations\n"
    "                             and tokens are kept for the next run in\n"
    "                             $XDG_CONFIG_HOME/pelva/oauth.json, readable only by you\n"
    "  --oauth-client-id ID       use a client registered beforehand with the\n"
    "                             authorization server instead of registering one\n"
    "  --oauth-client-secret-env NAME\n"
    "                             that client's secret, from the environment variable\n"
    "                             NAME\n"
    "  --oauth-client-credentials\n"
    "                             no browser (a service): obtain tokens for the\n"
    "                             client itself; needs --oauth-client-id and its\n"
    "                             secret (--oauth-client-secret-env) or key\n"
    "                             (--oauth-private-key)\n"
    "  --oauth-private-key FILE   authenticate that client with a JWT signed by this\n"
    "                             PEM private key (RSA: RS256, EC P-256: ES256)\n";

// Looks only at position i and leaves advancing to the caller: for "--oauth-client-id abc" it
// returns 2, so the caller skips both arguments. The options that take a value do not set
// `enabled`; only --oauth and --oauth-client-credentials do.
int OAuthClient::parseOption(const QStringList &args, qsizetype i, Options *options, QString *errorText)
{
    const QString &arg = args.at(i);
    const bool hasValue = i + 1 < args.size();
    if (arg == QLatin1String("--oauth")) {
        options->enabled = true;
        return 1;
    }
    if (arg == QLatin1String("--oauth-client-credentials")) {
        options->enabled = true;
        options->clientCredentials = true;
        return 1;
    }
    // Foreign options leave here, before the value check, so that one standing last on the command
    // line is not reported as lacking a value.
    if (arg != QLatin1String("--oauth-client-id") && arg != QLatin1String("--oauth-client-secret-env")
        && arg != QLatin1String("--oauth-private-key"))
        return 0;
    if (!hasValue || args.at(i + 1).isEmpty()) {
        *errorText = QStringLiteral("%1 needs a value").arg(arg);
        return -1;
    }
    if (arg == QLatin1String("--oauth-client-id"))
        options->clientId = args.at(i + 1);
    else if (arg == QLatin1String("--oauth-private-key"))
        options->privateKeyFile = args.at(i + 1);
    else
        options->clientSecretEnv = args.at(i + 1);
    return 2;
}

OAuthClient::OAuthClient(QObject *parent)
    : QObject(parent)
{
}

OAuthClient::~OAuthClient()
{
    // The authorizer uses the store until it is gone.
    delete oauth;
}

// Every check that can fail comes before the store and the authorizer are created, so after a
// false return from a first call authorizer() is still null.
bool OAuthClient::setup(const Options &options, QString *errorText)
{
    McpOAuthStore::Registration client;
    if (!options.clientSecretEnv.isEmpty()) {
        if (options.clientId.isEmpty()) {
            *errorText = QStringLiteral("--oauth-client-secret-env needs --oauth-client-id");
            return false;
        }
        QByteArray secret;
        if (!HostUtils::tokenFromEnvironment(options.clientSecretEnv, &secret, errorText))
            return false;
        client.clientSecret = QString::fromUtf8(secret);
    }
    client.clientId = options.clientId;
    QByteArray privateKey;
    if (!options.privateKeyFile.isEmpty()) {
        if (options.clientId.isEmpty()) {
            *errorText = QStringLiteral("--oauth-private-key needs --oauth-client-id");
            return false;
        }
        QFile file(options.privateKeyFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *errorText = QStringLiteral("cannot read %1: %2").arg(options.privateKeyFile, file.errorString());
            return false;
        }
        // Reads one byte past the limit to tell a key of exactly 65536 bytes, which is accepted,
        // from a longer file, which yields 65537 bytes and is refused, without loading all of it.
        privateKey = file.read(maximumKeySize + 1);
        QString keyError;
        // The size is tested first, so an oversized file is not parsed and keyError stays empty;
        // the message below then says "too large".
        if (privateKey.size() > maximumKeySize || McpOAuthClientAssertion::algorithmFor(privateKey, &keyError).isEmpty()) {
            *errorText = QStringLiteral("%1: %2").arg(options.privateKeyFile,
                                                       keyError.isEmpty() ? QStringLiteral("too large") : keyError);
            return false;
        }
    }
    if (options.clientCredentials && (options.clientId.isEmpty() || (client.clientSecret.isEmpty() && privateKey.isEmpty()))) {
        *errorText = QStringLiteral("--oauth-client-credentials needs --oauth-client-id and --oauth-client-secret-env or --oauth-private-key");
        return false;
    }

    // An unreadable store is reported but does not fail setup: the program goes on without the
    // saved registrations and tokens.
    store = std::make_unique<OAuthFileStore>(OAuthFileStore::defaultPath());
    if (!store->errorString().isEmpty())
        HostUtils::printError(QStringLiteral("OAuth: %1").arg(store->errorString()));
    // Created without a parent, so the destructor deletes it by hand; the store, a member, is
    // destroyed only after the destructor's body has run.
    oauth = new McpOAuthAuthorizer;
    oauth->setStore(store.get());
    oauth->setRedirectTimeout(redirectTimeoutMs);
    oauth->setClientName(QStringLiteral("pelva"));
    if (client.isValid())
        oauth->setClientCredentials(client);
    if (!privateKey.isEmpty())
        oauth->setClientAssertionKey(privateKey);
    if (options.clientCredentials)
        oauth->setGrant(McpOAuthAuthorizer::Grant::ClientCredentials);
    connect(oauth, &McpOAuthAuthorizer::authorizationUrl, this, &OAuthClient::showAuthorizationUrl);
    return true;
}

McpOAuthAuthorizer *OAuthClient::authorizer() const
{
    return oauth;
}

void OAuthClient::showAuthorizationUrl(const QUrl &url)
{
    const QString address = url.toString(QUrl::FullyEncoded);
    HostUtils::printError(QStringLiteral("OAuth: open this address in a browser to authorize: %1").arg(address));
    // Only where a desktop can show it: elsewhere an opener may take over the terminal.
    if (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        // The address is passed as a single argument with no shell in between, so the & characters
        // of its query need no quoting. The process is detached and may outlive this local object.
        QProcess opener;
        opener.setProgram(QStringLiteral("xdg-open"));
        opener.setArguments({address});
        opener.setStandardOutputFile(QProcess::nullDevice());
        opener.setStandardErrorFile(QProcess::nullDevice());
        opener.startDetached();
    }
    // Emitted whether or not an opener was started, since the user can also open the printed
    // address by hand.
    Q_EMIT waitingForUser(redirectTimeoutMs);
}
