#ifndef MCPOAUTHCLIENTASSERTION_H
#define MCPOAUTHCLIENTASSERTION_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// A signed JWT a client proves its identity with at the token endpoint
// (private_key_jwt) instead of a shared secret. The key is a PEM private key:
// RSA for RS256, an EC key on P-256 for ES256. Signing needs the system's
// crypto library; a build without it says so through isSupported().
class PELVACLIENT_EXPORT McpOAuthClientAssertion
{
public:
    static bool isSupported();

    // The algorithm a key signs with ("RS256" or "ES256"), empty with
    // `errorText` when the key cannot be read or is of another kind.
    static QString algorithmFor(const QByteArray &pem, QString *errorText);

    // header.claims.signature, each part base64url; `algorithm` empty: the
    // key's own. Empty, with `errorText`, on failure.
    static QByteArray sign(const QByteArray &pem, const QString &algorithm, const QJsonObject &claims,
                           QString *errorText);

    // The claims of an assertion for `clientId` at the authorization server
    // `audience`, valid for `lifetimeSeconds` from now, with a fresh jti.
    static QJsonObject claims(const QString &clientId, const QString &audience, int lifetimeSeconds = 300);
};

#endif
