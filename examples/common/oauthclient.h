#ifndef OAUTHCLIENT_H
#define OAUTHCLIENT_H

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class McpOAuthAuthorizer;
class OAuthFileStore;

// The --oauth options of the example programs and the authorizer they run:
// registrations and tokens in the user's file (OAuthFileStore), the browser
// step announced on standard error and handed to the desktop's opener, the
// redirect received on a loopback listener.
class OAuthClient : public QObject
{
    Q_OBJECT
public:
    struct Options {
        bool enabled = false;
        QString clientId;
        // Name of the environment variable holding the client secret.
        QString clientSecretEnv;
        // No browser: the client obtains tokens on its own behalf.
        bool clientCredentials = false;
        // PEM private key file for a signed client assertion.
        QString privateKeyFile;
    };

    // The lines the programs' --help shows for the options.
    static const char usage[];

    // Takes the option at args[i] (and its value) when it is one of ours:
    // returns how many arguments it used, 0 when the option is not ours, -1
    // with `errorText` on a bad value.
    static int parseOption(const QStringList &args, qsizetype i, Options *options, QString *errorText);

    explicit OAuthClient(QObject *parent = nullptr);
    ~OAuthClient() override;

    // False, with `errorText`, when the client secret variable is missing.
    bool setup(const Options &options, QString *errorText);
    McpOAuthAuthorizer *authorizer() const;

Q_SIGNALS:
    // The user was sent to the browser and has this long to finish there.
    void waitingForUser(int milliseconds);

private:
    void showAuthorizationUrl(const QUrl &url);

    std::unique_ptr<OAuthFileStore> store;
    McpOAuthAuthorizer *oauth = nullptr;
};

#endif
