#ifndef MCPOAUTHCHALLENGE_P_H
#define MCPOAUTHCHALLENGE_P_H

#include "pelvaclient_export.h"

#include <QByteArray>
#include <QList>
#include <QPair>

// Reads the value of a "WWW-Authenticate" header: a list of challenges, each
// an auth scheme followed by either a token68 or a list of name=value
// parameters whose values are tokens or quoted strings (with backslash
// escapes, and commas that belong to the value). No I/O; a header that does
// not follow that grammar yields no challenges at all, so a caller never acts
// on half of a header.
//
// Limits: a value longer than MaximumSize bytes, more than MaximumChallenges
// challenges or more than MaximumParameters parameters in one challenge is
// refused.
class PELVACLIENT_EXPORT McpOAuthChallenge
{
public:
    static constexpr int MaximumSize = 16384;
    static constexpr int MaximumChallenges = 16;
    static constexpr int MaximumParameters = 32;

    struct Challenge {
        // As sent; compare with isScheme().
        QByteArray scheme;
        QByteArray token68;
        // Names in lower case, values unquoted, in header order.
        QList<QPair<QByteArray, QByteArray>> parameters;

        bool isScheme(const QByteArray &name) const;
        // The first parameter of this name (any case), empty if absent.
        QByteArray parameter(const QByteArray &name) const;
        bool hasParameter(const QByteArray &name) const;
    };

    // Empty on a malformed or oversized header.
    static QList<Challenge> parse(const QByteArray &value);
    // The first challenge of the scheme, or a challenge with an empty scheme.
    static Challenge find(const QList<Challenge> &challenges, const QByteArray &scheme);
    // A header value that parse() reads back as the same challenges.
    static QByteArray serialize(const QList<Challenge> &challenges);
};

#endif
