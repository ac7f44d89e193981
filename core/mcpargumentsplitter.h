#ifndef MCPARGUMENTSPLITTER_H
#define MCPARGUMENTSPLITTER_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QString>
#include <QStringList>

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief Splits one line of text into a program's arguments by shell quoting rules.

    The stdio client splits McpProtocolSettings::arguments() with it; a host
    may use it to check a command line before it starts a client.

    Words are separated by spaces, tabs and newlines. Single quotes keep every
    character up to the next single quote; double quotes keep every character
    up to the next unescaped double quote, where a backslash escapes only '"',
    '\\', '$' and '`' and is kept literally before anything else. Outside
    quotes a backslash makes the next character ordinary, and a backslash
    before a newline joins the lines. A quoted empty string is an empty
    argument.

    Nothing is expanded or interpreted: '~', '$VAR', '$(...)', globs, '#', '|',
    ';', '&' and '>' are ordinary characters of their word. The result is meant
    for a program's argument list, never for a shell.
*/
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpArgumentSplitter
{
public:
    /*! Returns the arguments of \a text. On unbalanced quoting or a trailing
        lone backslash it returns an empty list, sets \a ok to false and
        describes the fault in \a errorText (both optional); otherwise \a ok
        is set to true. */
    static QStringList split(const QString &text, bool *ok = nullptr, QString *errorText = nullptr);
};

} // namespace TextLorvaneMcpProtocolCore

#endif
