// Password hashes of the user store: Argon2id PHC strings (m=19456 KiB, t=2, p=1) and their
// verification. Hashing runs under the user store's mutex; verification runs on a copied record
// outside it, so a slow check never holds other connections up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include "server/src/auth/user_store.h"

namespace tavri::server::auth {

// The PHC string of a new hash with a fresh 16-octet salt, or "password hashing failed: ...".
std::expected<std::string, std::string> hash_password(std::string_view password);
// Whether the password matches a stored PHC string (argon2d/i/id, versions 16 and 19);
// anything malformed is no match.
bool verify_password(std::string_view stored, std::string_view password);

// Failed logins counted per peer host across all its connections, for the login roads where one
// connection makes one attempt (a PostgreSQL client reconnects for every guess). Each failure
// waits by the same schedule as a connection's own count (`pause_after_failed_login`), so
// guessing through many connections costs as much as through one. `peer` is a peer text
// ("1.2.3.4:5", "[::1]:5"); its port is ignored. With `connection_failures`, that count goes up
// too and the longer of the two waits is taken. Never waits holding a lock.
void pause_after_failed_login_from(std::string_view peer, uint32_t* connection_failures = nullptr);
// A successful login from the host clears its count.
void clear_failed_logins_from(std::string_view peer);

}  // namespace tavri::server::auth
