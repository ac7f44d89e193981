#ifndef MCPOAUTHSTORE_H
#define MCPOAUTHSTORE_H

#include "pelvaclient_export.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

/*!
    \brief Where McpOAuthAuthorizer keeps what outlives one authorization:
    the client registration obtained from each authorization server, and the
    tokens held for each MCP server.

    A host that wants them to survive a restart implements this interface
    over its own storage (a file only the user may read, a keychain) and
    installs it with McpOAuthAuthorizer::setStore(); McpOAuthMemoryStore, the
    default, keeps them for the life of the process. The authorizer calls the
    store from its own thread, synchronously: each function should return
    quickly. Values hold secrets (client secrets, tokens): never log them.
*/
class PELVACLIENT_EXPORT McpOAuthStore
{
public:
    /*!
        \brief A client registered with an authorization server.
    */
    struct Registration {
        //! The client ID; empty: no registration.
        QString clientId;
        //! The client secret; empty for a public client.
        QString clientSecret;
        //! How the client authenticates at the token endpoint: "none",
        //! "client_secret_post", "client_secret_basic" or "private_key_jwt";
        //! empty: chosen from the server's metadata.
        QString tokenEndpointAuthMethod;
        //! The redirect URI the client was registered with: strict providers
        //! accept no other, so later flows listen on its port again.
        QString redirectUri;

        //! Whether this holds a registration (a client ID).
        bool isValid() const { return !clientId.isEmpty(); }
    };

    /*!
        \brief The tokens held for one MCP server.
    */
    struct Tokens {
        //! The bearer token sent to the MCP server; empty: no tokens.
        QByteArray accessToken;
        //! The token that renews the access token; empty when none was given.
        QByteArray refreshToken;
        //! When the access token expires; invalid when the server gave no lifetime.
        QDateTime expiresAt;
        //! When the tokens were issued; bounds the renewal margin of a short-lived token.
        QDateTime obtainedAt;
        //! The scopes the tokens were granted for.
        QStringList scopes;
        //! The issuer of the authorization server the tokens came from.
        QString issuer;
        //! Its token endpoint, so that a refresh needs no new discovery.
        QString tokenEndpoint;

        //! Whether this holds tokens (an access token).
        bool isValid() const { return !accessToken.isEmpty(); }
    };

    //! Destroys the store.
    virtual ~McpOAuthStore();

    //! The registration kept for the authorization server \a issuer; an
    //! invalid one when there is none.
    virtual Registration registration(const QString &issuer) const = 0;
    //! Keeps \a registration for the authorization server \a issuer.
    virtual void setRegistration(const QString &issuer, const Registration &registration) = 0;

    //! The tokens kept for the MCP server whose URL is \a resource; invalid
    //! ones when there are none.
    virtual Tokens tokens(const QString &resource) const = 0;
    //! Keeps \a tokens for the MCP server whose URL is \a resource.
    virtual void setTokens(const QString &resource, const Tokens &tokens) = 0;
    //! Forgets the tokens of the MCP server whose URL is \a resource.
    virtual void removeTokens(const QString &resource) = 0;
};

#endif
