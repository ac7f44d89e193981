/*
 * Walks the text once, character by character, with a state for the quoting in force. Characters
 * gather in a word that only a separator outside quotes or the end of the text closes, so adjacent
 * pieces join: a'b c'"d" gives the single argument ab cd. A fault discards the words collected so
 * far.
 */
#include "mcpargumentsplitter.h"

namespace TextLorvaneMcpProtocolCore {

namespace {
bool isSeparator(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

bool isEscapableInDoubleQuotes(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\\') || c == QLatin1Char('$') || c == QLatin1Char('`');
}
}

QStringList McpArgumentSplitter::split(const QString &text, bool *ok, QString *errorText)
{
    enum class State { Plain, SingleQuoted, DoubleQuoted };

    QStringList arguments;
    QString word;
    // A quoted empty string makes a word even though no character was added.
    bool inWord = false;
    State state = State::Plain;
    qsizetype quoteStart = -1;

    // An empty list alone does not tell a fault from blank text; only ok or errorText does.
    const auto fail = [&](const QString &description) {
        if (ok)
            *ok = false;
        if (errorText)
            *errorText = description;
        return QStringList();
    };

    const qsizetype length = text.size();
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        switch (state) {
        case State::Plain:
            if (isSeparator(c)) {
                if (inWord) {
                    arguments.append(word);
                    word.clear();
                    inWord = false;
                }
            } else if (c == QLatin1Char('\\')) {
                // Checked before the index moves on, since the escaped character is read without
                // another bounds check.
                if (i + 1 >= length)
                    return fail(QStringLiteral("Trailing backslash at position %1").arg(i));
                ++i;
                // A joined line leaves inWord as it was: inside a word the word goes on, between
                // separators no empty argument appears.
                if (text.at(i) == QLatin1Char('\n'))
                    continue;
                word.append(text.at(i));
                inWord = true;
            } else if (c == QLatin1Char('\'')) {
                state = State::SingleQuoted;
                quoteStart = i;
                inWord = true;
            } else if (c == QLatin1Char('"')) {
                state = State::DoubleQuoted;
                quoteStart = i;
                inWord = true;
            } else {
                word.append(c);
                inWord = true;
            }
            break;
        case State::SingleQuoted:
            if (c == QLatin1Char('\''))
                state = State::Plain;
            else
                word.append(c);
            break;
        case State::DoubleQuoted:
            if (c == QLatin1Char('"')) {
                // inWord stays true, so text right after the closing quote extends the same word.
                state = State::Plain;
            } else if (c == QLatin1Char('\\') && i + 1 < length && isEscapableInDoubleQuotes(text.at(i + 1))) {
                // Drops the backslash: "a\$b" gives a$b, while "a\nb" keeps its backslash.
                ++i;
                word.append(text.at(i));
            } else {
                word.append(c);
            }
            break;
        }
    }

    // Reports the zero-based position of the opening quote, not the end of the text.
    if (state == State::SingleQuoted)
        return fail(QStringLiteral("Unbalanced single quote at position %1").arg(quoteStart));
    if (state == State::DoubleQuoted)
        return fail(QStringLiteral("Unbalanced double quote at position %1").arg(quoteStart));
    // The last word has no separator after it to close it.
    if (inWord)
        arguments.append(word);
    if (ok)
        *ok = true;
    if (errorText)
        errorText->clear();
    return arguments;
}

} // namespace TextLorvaneMcpProtocolCore
