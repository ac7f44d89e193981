/*
 * Anchors the interface's one virtual function that is not pure, its destructor, in this library.
 */
#include "mcpoauthstore.h"

McpOAuthStore::~McpOAuthStore() = default;
