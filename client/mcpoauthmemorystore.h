#ifndef MCPOAUTHMEMORYSTORE_H
#define MCPOAUTHMEMORYSTORE_H

#include "mcpoauthstore.h"

#include <QHash>

/*!
    \brief The authorizer's default store: registrations and tokens are kept
    in memory and are gone when the object is destroyed.

    McpOAuthAuthorizer creates one for itself; a host needs its own only to
    share one store between several authorizers. Not thread-safe: use it from
    the thread of the authorizers that use it.
*/
class PELVACLIENT_EXPORT McpOAuthMemoryStore final : public McpOAuthStore
{
public:
    //! The registration kept for \a issuer; invalid when there is none.
    Registration registration(const QString &issuer) const override;
    //! Keeps \a registration for \a issuer, replacing the one kept before.
    void setRegistration(const QString &issuer, const Registration &registration) override;

    //! The tokens kept for \a resource; invalid when there are none.
    Tokens tokens(const QString &resource) const override;
    //! Keeps \a tokens for \a resource, replacing the ones kept before.
    void setTokens(const QString &resource, const Tokens &tokens) override;
    //! Forgets the tokens of \a resource.
    void removeTokens(const QString &resource) override;

private:
    QHash<QString, Registration> registrations;
    QHash<QString, Tokens> tokensByResource;
};

#endif
