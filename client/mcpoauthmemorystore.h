#ifndef MCPOAUTHMEMORYSTORE_H
#define MCPOAUTHMEMORYSTORE_H

#include "mcpoauthstore.h"

#include <QHash>

// The authorizer's default store: registrations and tokens live as long as
// the process.
class PELVACLIENT_EXPORT McpOAuthMemoryStore final : public McpOAuthStore
{
public:
    Registration registration(const QString &issuer) const override;
    void setRegistration(const QString &issuer, const Registration &registration) override;

    Tokens tokens(const QString &resource) const override;
    void setTokens(const QString &resource, const Tokens &tokens) override;
    void removeTokens(const QString &resource) override;

private:
    QHash<QString, Registration> registrations;
    QHash<QString, Tokens> tokensByResource;
};

#endif
