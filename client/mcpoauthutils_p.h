#ifndef MCPOAUTHUTILS_P_H
#define MCPOAUTHUTILS_P_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Small pieces of the authorization code flow, free of I/O.
namespace McpOAuthUtils {
using Form = QList<QPair<QString, QString>>;

// application/x-www-form-urlencoded: UTF-8, unreserved characters kept,
// space as "+", everything else percent-encoded (so a "+" in a secret stays a
// "+" and a "/" in a code is encoded exactly once).
PELVACLIENT_EXPORT QByteArray formEncode(const Form &form);
PELVACLIENT_EXPORT QByteArray formEncodeComponent(const QString &text);
// The reverse, for a query or form body: "+" is a space, then percent-decoding.
PELVACLIENT_EXPORT Form formDecode(const QByteArray &encoded);
PELVACLIENT_EXPORT QString formValue(const Form &form, const QString &name);
// The value of a "Basic" Authorization header for client_secret_basic: the
// id and secret each form-encoded, joined by ":", then base64.
PELVACLIENT_EXPORT QByteArray basicCredentials(const QString &clientId, const QString &clientSecret);

// 32 random bytes from the system's cryptographic source, base64url without
// padding: a 43-character PKCE code verifier.
PELVACLIENT_EXPORT QByteArray createCodeVerifier();
// BASE64URL(SHA256(verifier)) without padding.
PELVACLIENT_EXPORT QByteArray codeChallenge(const QByteArray &verifier);
// 128 random bits from the system's cryptographic source, base64url.
PELVACLIENT_EXPORT QByteArray createState();
}

#endif
