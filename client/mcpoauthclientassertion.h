#ifndef MCPOAUTHCLIENTASSERTION_H
#define MCPOAUTHCLIENTASSERTION_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

/*!
    \brief Signs the JWT a client proves its identity with at an OAuth token
    endpoint (private_key_jwt), instead of a shared secret.

    McpOAuthAuthorizer uses it when a key was given to
    McpOAuthAuthorizer::setClientAssertionKey(); a host calls isSupported()
    and algorithmFor() to check a key before it hands it over.

    The key is a PEM private key, not encrypted: RSA of 2048 bits or more for
    RS256, or an EC key on P-256 for ES256. Signing needs the system's crypto
    library; a build without it says so through isSupported(), and then
    every other function fails. All functions are static, free of I/O and
    may be called from any thread. An \c errorText pointer may be null.
*/
class PELVACLIENT_EXPORT McpOAuthClientAssertion
{
public:
    //! Whether this build can sign client assertions (it was built with the crypto library).
    static bool isSupported();

    //! The algorithm the key \a pem signs with ("RS256" or "ES256"); empty,
    //! with a description in \a errorText, when the key cannot be read, is
    //! encrypted, too weak or of another kind.
    static QString algorithmFor(const QByteArray &pem, QString *errorText);

    //! The signed assertion "header.claims.signature", each part base64url
    //! without padding, signed with \a pem; \a algorithm empty: the key's
    //! own. Empty, with a description in \a errorText, on failure.
    static QByteArray sign(const QByteArray &pem, const QString &algorithm, const QJsonObject &claims,
                           QString *errorText);

    //! The claims of an assertion for the client \a clientId at the
    //! authorization server \a audience (its token endpoint or issuer), valid
    //! for \a lifetimeSeconds from now, with a fresh random "jti".
    static QJsonObject claims(const QString &clientId, const QString &audience, int lifetimeSeconds = 300);
};

#endif
