#ifndef MCPOAUTHSTORE_H
#define MCPOAUTHSTORE_H

#include "pelvaclient_export.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

// Where the authorizer keeps what outlives one flow: the client registration
// it obtained from each authorization server, and the tokens it holds for
// each MCP server. A host that wants them to survive a restart implements
// this over its own storage (a file only the user may read, a keychain);
// McpOAuthMemoryStore keeps them for the life of the process.
class PELVACLIENT_EXPORT McpOAuthStore
{
public:
    struct Registration {
        QString clientId;
        QString clientSecret;
        // "none", "client_secret_post", "client_secret_basic" or "private_key_jwt".
        QString tokenEndpointAuthMethod;
        // The redirect URI the client was registered with: strict providers
        // accept no other, so later flows listen on its port again.
        QString redirectUri;

        bool isValid() const { return !clientId.isEmpty(); }
    };

    struct Tokens {
        QByteArray accessToken;
        QByteArray refreshToken;
        // Invalid when the server gave no lifetime.
        QDateTime expiresAt;
        // When they were issued; bounds the renewal margin of a short-lived token.
        QDateTime obtainedAt;
        QStringList scopes;
        // Where the tokens came from, so a refresh needs no new discovery.
        QString issuer;
        QString tokenEndpoint;

        bool isValid() const { return !accessToken.isEmpty(); }
    };

    virtual ~McpOAuthStore();

    // Keyed by the authorization server's issuer.
    virtual Registration registration(const QString &issuer) const = 0;
    virtual void setRegistration(const QString &issuer, const Registration &registration) = 0;

    // Keyed by the MCP server's URL.
    virtual Tokens tokens(const QString &resource) const = 0;
    virtual void setTokens(const QString &resource, const Tokens &tokens) = 0;
    virtual void removeTokens(const QString &resource) = 0;
};

#endif
