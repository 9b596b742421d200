// The caller behind a REST or WebSocket token. A token that REST login or signup issued names an
// account of its database: the account is looked up in that database's `_auth_users` on every
// request, so a deleted account loses its rights at once and a changed role counts from the next
// request. Any other token was signed by whoever holds the secret or the project key, the
// operator, and its role claim is taken as written.
#pragma once

#include <expected>

#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "server/src/auth/jwt.h"
#include "doc/common/engine_error.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access {

inline constexpr std::string_view kAccountsCollection = "_auth_users";

// The caller of verified claims in the database `engine` holds; a 401 refusal when the token's
// account no longer exists there.
std::expected<Caller, Decision> caller_from_claims(Engine& engine, const jwt::Claims& claims, Door door);

// Whether `engine`'s database has an account of this name (an error when the accounts cannot be
// read).
std::expected<bool, EngineError> account_exists(Engine& engine, const std::string& username);

// Stores a new account (user name, password hash and salt, role "read" or "readwrite", the time
// it was made) and asks for the user-name index; the caller decided that it may be made and
// serialises makers of one name.
std::expected<void, EngineError> create_account(Engine& engine, const std::string& username,
                                                std::string password_hash, std::string salt,
                                                const std::string& role);

// Public signup on a database other than the server's own: making an account there gives a
// stranger the rights of that database, which only its administrator may give. The server's own
// database stays open to signup; its front end does not ask.
Decision decide_signup(const Caller& caller, std::string_view database);

}  // namespace tavri::server::access
