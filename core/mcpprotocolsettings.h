#ifndef MCPPROTOCOLSETTINGS_H
#define MCPPROTOCOLSETTINGS_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace TextLorvaneMcpProtocolCore {

class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolSettings
{
public:
    QUrl serverUrl() const;
    void setServerUrl(const QUrl &url);

    QString command() const;
    void setCommand(const QString &command);

    QString arguments() const;
    void setArguments(const QString &arguments);

    QMap<QString, QString> environments() const;
    void setEnvironments(const QMap<QString, QString> &environments);

    QStringList headers() const;
    void setHeaders(const QStringList &headers);

    QStringList scopes() const;
    void setScopes(const QStringList &scopes);

    QByteArray authToken() const;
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
