/*
 * Converts an authentication header value to a list of challenges and back. parse() moves one
 * Reader over the bytes, and since commas separate both parameters and challenges,
 * startsParameter() looks ahead at each element to decide whether it extends the last challenge or
 * opens a new one. A failure at any step discards the challenges collected so far. find() and the
 * lookup methods of a challenge search the parsed result, and serialize() writes such a list out
 * as header text.
 */
#include "mcpoauthchallenge_p.h"

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken68Char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~' || c == '+' || c == '/';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// A cursor over the header value; every reader leaves `at` after what it read.
struct Reader {
    // Only a reference, so the header value must outlive the reader. Copying a Reader copies the
    // position and not the text, which keeps lookahead cheap.
    const QByteArray &text;
    qsizetype at = 0;

    bool atEnd() const { return at >= text.size(); }
    char peek(qsizetype ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
    void skipSpace()
    {
        while (!atEnd() && isSpace(text[at]))
            ++at;
    }
    QByteArray token()
    {
        const qsizetype start = at;
        while (!atEnd() && isTokenChar(text[at]))
            ++at;
        return text.mid(start, at - start);
    }
    // Starts on the opening quote.
    bool quotedString(QByteArray &out)
    {
        ++at;
        while (!atEnd()) {
            const char c = text[at++];
            if (c == '"')
                return true;
            // Taking the escaped character here keeps it away from the quote test above: the input
            // "a\"b" yields a"b.
            if (c == '\\') {
                if (atEnd())
                    return false;
                const char escaped = text[at++];
                // The cast matters where char is signed: bytes from 0x80 up would be negative and
                // be refused as control characters.
                if (escaped != '\t' && static_cast<unsigned char>(escaped) < 0x20)
                    return false;
                if (escaped == 0x7f)
                    return false;
                out += escaped;
                continue;
            }
            if ((c != '\t' && static_cast<unsigned char>(c) < 0x20) || c == 0x7f)
                return false;
            out += c;
        }
        return false;
    }
    // After optional space: the end, or a comma (not consumed).
    bool atElementEnd()
    {
        skipSpace();
        return atEnd() || peek() == ',';
    }
};

// Whether the text at the reader starts an auth-param ("name" BWS "="
// BWS value) rather than a token68 or a new challenge.
bool startsParameter(const Reader &reader)
{
    // The copy leaves the caller's position alone. For "Bearer realm=x" the token is Bearer and
    // the next character is r, not '=', so a new challenge starts here.
    Reader probe = reader;
    if (probe.token().isEmpty())
        return false;
    probe.skipSpace();
    if (probe.peek() != '=')
        return false;
    ++probe.at;
    probe.skipSpace();
    // "abc==" or "abc=" at the end of an element is a token68.
    return !probe.atEnd() && probe.peek() != '=' && probe.peek() != ',';
}

bool readParameter(Reader &reader, McpOAuthChallenge::Challenge &challenge)
{
    // Relies on startsParameter() having returned true at this position: the name is not empty and
    // '=' follows, so it is skipped unchecked.
    const QByteArray name = reader.token().toLower();
    reader.skipSpace();
    ++reader.at; // '='
    reader.skipSpace();
    QByteArray value;
    if (reader.peek() == '"') {
        if (!reader.quotedString(value))
            return false;
    } else {
        value = reader.token();
        // An unquoted value needs at least one character, while the quoted form may be empty, as
        // in realm="".
        if (value.isEmpty())
            return false;
    }
    if (challenge.parameters.size() >= McpOAuthChallenge::MaximumParameters)
        return false;
    challenge.parameters.append({name, value});
    return true;
}

} // namespace

bool McpOAuthChallenge::Challenge::isScheme(const QByteArray &name) const
{
    return scheme.compare(name, Qt::CaseInsensitive) == 0;
}

QByteArray McpOAuthChallenge::Challenge::parameter(const QByteArray &name) const
{
    for (const auto &entry : parameters) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return {};
}

// Tells an absent parameter from one sent with an empty value; parameter() returns an empty result
// for both.
bool McpOAuthChallenge::Challenge::hasParameter(const QByteArray &name) const
{
    for (const auto &entry : parameters) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QList<McpOAuthChallenge::Challenge> McpOAuthChallenge::parse(const QByteArray &value)
{
    if (value.size() > MaximumSize)
        return {};
    QList<Challenge> challenges;
    Reader reader{value};
    // The list grammar allows empty elements: ", ,Bearer" is one challenge.
    while (true) {
        reader.skipSpace();
        while (reader.peek() == ',') {
            ++reader.at;
            reader.skipSpace();
        }
        if (reader.atEnd())
            break;

        // In "Bearer realm=a, scope=b, Basic" the first element opens Bearer and reads realm with
        // it, scope=b comes through this branch and joins Bearer, and Basic opens a second
        // challenge below.
        if (startsParameter(reader)) {
            // A parameter needs a challenge to belong to, and one that already has a token68
            // cannot take parameters as well.
            if (challenges.isEmpty() || !challenges.last().token68.isEmpty())
                return {};
            if (!readParameter(reader, challenges.last()))
                return {};
        } else {
            Challenge challenge;
            challenge.scheme = reader.token();
            if (challenge.scheme.isEmpty())
                return {};
            if (challenges.size() >= MaximumChallenges)
                return {};
            // A scheme and what follows it are separated by at least one space.
            if (!reader.atEnd() && reader.peek() != ',') {
                if (!isSpace(reader.peek()))
                    return {};
                reader.skipSpace();
                if (!reader.atEnd() && reader.peek() != ',') {
                    if (startsParameter(reader)) {
                        if (!readParameter(reader, challenge))
                            return {};
                    } else {
                        const qsizetype start = reader.at;
                        while (!reader.atEnd() && isToken68Char(reader.peek()))
                            ++reader.at;
                        if (reader.at == start)
                            return {};
                        while (reader.peek() == '=')
                            ++reader.at;
                        challenge.token68 = value.mid(start, reader.at - start);
                    }
                }
            }
            challenges.append(challenge);
        }
        // Leftover text refuses the whole header: in "Bearer abc def", abc is read as the token68
        // and def remains.
        if (!reader.atElementEnd())
            return {};
    }
    return challenges;
}

McpOAuthChallenge::Challenge McpOAuthChallenge::find(const QList<Challenge> &challenges, const QByteArray &scheme)
{
    for (const Challenge &challenge : challenges) {
        if (challenge.isScheme(scheme))
            return challenge;
    }
    // parse() refuses an empty scheme, so this result cannot be mistaken for a challenge that was
    // in the header.
    return {};
}

QByteArray McpOAuthChallenge::serialize(const QList<Challenge> &challenges)
{
    QByteArray out;
    for (const Challenge &challenge : challenges) {
        if (!out.isEmpty())
            out += ", ";
        out += challenge.scheme;
        if (!challenge.token68.isEmpty()) {
            out += ' ' + challenge.token68;
            continue;
        }
        bool first = true;
        for (const auto &entry : challenge.parameters) {
            out += first ? " " : ", ";
            first = false;
            out += entry.first + "=\"";
            // Values are written quoted even if they arrived as plain tokens, so quotes and
            // backslashes need escaping: a"b becomes "a\"b".
            for (char c : entry.second) {
                if (c == '"' || c == '\\')
                    out += '\\';
                out += c;
            }
            out += '"';
        }
    }
    return out;
}
