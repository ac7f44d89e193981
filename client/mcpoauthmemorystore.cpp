/*
 * Keeps registrations by issuer and tokens by resource in two independent hashes; looking up an
 * unknown key returns a default-constructed value without adding an entry, and removing an unknown
 * key does nothing.
 */
#include "mcpoauthmemorystore.h"

McpOAuthStore::Registration McpOAuthMemoryStore::registration(const QString &issuer) const
{
    return registrations.value(issuer);
}

void McpOAuthMemoryStore::setRegistration(const QString &issuer, const Registration &registration)
{
    registrations.insert(issuer, registration);
}

McpOAuthStore::Tokens McpOAuthMemoryStore::tokens(const QString &resource) const
{
    return tokensByResource.value(resource);
}

void McpOAuthMemoryStore::setTokens(const QString &resource, const Tokens &tokens)
{
    tokensByResource.insert(resource, tokens);
}

void McpOAuthMemoryStore::removeTokens(const QString &resource)
{
    tokensByResource.remove(resource);
}
