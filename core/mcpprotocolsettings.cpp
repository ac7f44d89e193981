/*
 * Stores settings exactly as given: no setter checks, trims or parses, so an invalid URL or a
 * malformed header line is kept and returned unchanged. Getters return by value, which Qt's
 * implicit sharing keeps cheap.
 */
#include "mcpprotocolsettings.h"

namespace TextLorvaneMcpProtocolCore {

QUrl McpProtocolSettings::serverUrl() const { return mServerUrl; }
void McpProtocolSettings::setServerUrl(const QUrl &url) { mServerUrl = url; }

QString McpProtocolSettings::command() const { return mCommand; }
void McpProtocolSettings::setCommand(const QString &command) { mCommand = command; }

QString McpProtocolSettings::arguments() const { return mArguments; }
void McpProtocolSettings::setArguments(const QString &arguments) { mArguments = arguments; }

// Changing the returned map does not touch the settings. To add one variable, insert it into the
// copy and pass that to setEnvironments(), which replaces the whole map and merges nothing.
QMap<QString, QString> McpProtocolSettings::environments() const { return mEnvironments; }
void McpProtocolSettings::setEnvironments(const QMap<QString, QString> &environments) { mEnvironments = environments; }

QStringList McpProtocolSettings::headers() const { return mHeaders; }
void McpProtocolSettings::setHeaders(const QStringList &headers) { mHeaders = headers; }

QStringList McpProtocolSettings::scopes() const { return mScopes; }
void McpProtocolSettings::setScopes(const QStringList &scopes) { mScopes = scopes; }

QByteArray McpProtocolSettings::authToken() const { return mAuthToken; }
void McpProtocolSettings::setAuthToken(const QByteArray &token) { mAuthToken = token; }

} // namespace TextLorvaneMcpProtocolCore
