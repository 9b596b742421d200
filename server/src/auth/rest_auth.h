// REST accounts: Argon2id hashes with a stored salt and the HS256 login token. The accounts are
// documents of `_auth_users` in the database a REST request addresses (not users.json). Called
// by the REST signup and login endpoints on the worker threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavri {
class Engine;
}

namespace tavri::server::rest_auth {

inline constexpr uint64_t kTokenLifetimeSecs = 3600;

// Argon2id v19, m=19456 KiB, t=2, p=1, 32 octets, as a PHC string; `salt` is Base64 without
// padding. Errors name the failure.
std::expected<std::string, std::string> hash_password(std::string_view password, std::string_view salt);
// 16 random octets as Base64 without padding.
std::string new_salt();

// A token for valid credentials: claims sub = the user, role = the record's role ("read" when
// absent), iat = now, exp = now + 3600, db = `database` (the token is valid only there).
// "invalid credentials" for an unknown user or a wrong password (both cost one Argon2 hash and
// compare in constant time), "corrupt user record" for a record without text hash and salt.
std::expected<std::string, std::string> login(Engine& engine, std::string_view user, std::string_view password,
                                              std::string_view secret, std::string_view database);

}  // namespace tavri::server::rest_auth
