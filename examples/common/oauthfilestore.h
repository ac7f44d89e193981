#ifndef OAUTHFILESTORE_H
#define OAUTHFILESTORE_H

#include "mcpoauthstore.h"

#include <QHash>
#include <QString>

// Client registrations and tokens kept in one JSON file that only the user
// may read (0600, in a folder of mode 0700), so that a program run again
// reuses them instead of sending the user to the browser each time. The file
// is read once at construction and rewritten whole after every change.
// A file larger than 1 MiB, or one that is not ours, is ignored.
class OAuthFileStore final : public McpOAuthStore
{
public:
    explicit OAuthFileStore(const QString &path);

    // $XDG_CONFIG_HOME/pelva/oauth.json (or the platform's configuration folder).
    static QString defaultPath();

    QString path() const;
    // Empty, or why the file could not be read or written.
    QString errorString() const;

    Registration registration(const QString &issuer) const override;
    void setRegistration(const QString &issuer, const Registration &registration) override;

    Tokens tokens(const QString &resource) const override;
    void setTokens(const QString &resource, const Tokens &tokens) override;
    void removeTokens(const QString &resource) override;

private:
    void load();
    void save();

    QString filePath;
    QString lastError;
    QHash<QString, Registration> registrations;
    QHash<QString, Tokens> tokensByResource;
};

#endif
