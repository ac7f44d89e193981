// Fuzz target for the "WWW-Authenticate" reader. Beyond memory errors it
// checks what the authorizer relies on: the limits hold, every challenge has
// a scheme and either a token68 or parameters (never both), parameter names
// are lower case, and writing the challenges out and reading them back gives
// the same challenges, so values with quotes, backslashes and commas survive.
#include "mcpoauthchallenge_p.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "oauth challenge: %s\n", what);
        std::abort();
    }
}

bool same(const QList<McpOAuthChallenge::Challenge> &a, const QList<McpOAuthChallenge::Challenge> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].scheme != b[i].scheme || a[i].token68 != b[i].token68 || a[i].parameters != b[i].parameters)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QByteArray value(reinterpret_cast<const char *>(bytes), qsizetype(size));
    const QList<McpOAuthChallenge::Challenge> challenges = McpOAuthChallenge::parse(value);

    check(challenges.size() <= McpOAuthChallenge::MaximumChallenges, "too many challenges");
    for (const McpOAuthChallenge::Challenge &challenge : challenges) {
        check(!challenge.scheme.isEmpty(), "a challenge without a scheme");
        check(challenge.token68.isEmpty() || challenge.parameters.isEmpty(), "token68 and parameters together");
        check(challenge.parameters.size() <= McpOAuthChallenge::MaximumParameters, "too many parameters");
        for (const auto &entry : challenge.parameters)
            check(!entry.first.isEmpty() && entry.first == entry.first.toLower(), "parameter name not lower case");
        check(McpOAuthChallenge::find(challenges, challenge.scheme).isScheme(challenge.scheme), "find() misses a scheme");
    }

    const QByteArray written = McpOAuthChallenge::serialize(challenges);
    if (written.size() <= McpOAuthChallenge::MaximumSize)
        check(same(challenges, McpOAuthChallenge::parse(written)), "serialize() does not read back");
    return 0;
}
