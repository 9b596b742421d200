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

}  // namespace tavri::server::auth
