#ifndef MCPPROTOCOLSETTINGS_H
#define MCPPROTOCOLSETTINGS_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief What a transport reads from its host: server URL, auth token,
    extra HTTP headers, and the command, arguments and environment of a child
    server.

    A plain value, copied freely. A host fills one and hands it to
    McpProtocolPluginInterface::setProtocolSettings(); each transport reads
    only what applies to it:
    - Streamable HTTP server: serverUrl() (where to listen) and authToken()
      (the bearer token clients must present; empty: none is asked for).
    - Streamable HTTP and legacy HTTP+SSE clients: serverUrl(), headers() and
      authToken() (sent as a bearer token), read again for every request.
    - Stdio client: command(), arguments() and environments().
    - Stdio server: nothing.

    The auth token is a secret: the libraries never log it.
*/
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolSettings
{
public:
    //! The URL to serve or to reach. Empty by default.
    QUrl serverUrl() const;
    //! Sets the URL to serve (server) or to reach (client) to \a url.
    void setServerUrl(const QUrl &url);

    //! The program a stdio client starts as its server. Empty by default.
    QString command() const;
    /*! Sets the program a stdio client starts to \a command: a path, or a
        name looked up in \c PATH. */
    void setCommand(const QString &command);

    //! The arguments of command(), as one line of text. Empty by default.
    QString arguments() const;
    /*! Sets the arguments of command() to \a arguments, one line split by
        shell quoting rules (see McpArgumentSplitter) and never given to a
        shell: nothing in it is expanded. */
    void setArguments(const QString &arguments);

    //! Variables set in the environment of command(). Empty by default.
    QMap<QString, QString> environments() const;
    /*! Sets variables of the child's environment to \a environments, on top
        of the host's own environment; an empty value leaves the inherited
        variable as it is. */
    void setEnvironments(const QMap<QString, QString> &environments);

    //! Extra HTTP headers, one "Name: Value" line each. Empty by default.
    QStringList headers() const;
    /*! Sets \a headers, "Name: Value" lines an HTTP client adds to every
        request, in order; a later line replaces an earlier one of the same
        name, a line without a name is skipped with a warning, and the auth
        token wins over an "Authorization" line. */
    void setHeaders(const QStringList &headers);

    //! Scopes a host keeps with its settings; no transport reads them.
    QStringList scopes() const;
    //! Sets the scopes to \a scopes.
    void setScopes(const QStringList &scopes);

    //! The bearer token. Empty by default.
    QByteArray authToken() const;
    /*! Sets the bearer token to \a token: an HTTP client sends it as
        "Authorization: Bearer", the Streamable HTTP server requires it of
        every request. Empty: a client sends none, the server asks for none. */
    void setAuthToken(const QByteArray &token);

private:
    QUrl mServerUrl;
    QString mCommand;
    QString mArguments;
    QMap<QString, QString> mEnvironments;
    QStringList mHeaders;
    QStringList mScopes;
    QByteArray mAuthToken;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
