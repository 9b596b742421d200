/*
 * Turns a password into a self-describing Argon2 string and checks a password against such a
 * string. The string carries its own salt and costs, so a check needs nothing else and can still
 * read strings made with other costs.
 */
#include "server/src/auth/password_hash.h"

#include <argon2.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/src/common/server_context.h"

namespace tavri::server::auth {

std::expected<std::string, std::string> hash_password(std::string_view password) {
    unsigned char salt[16];
    if (getentropy(salt, sizeof salt) != 0) throw std::runtime_error(std::string("system random source failed: ") + std::strerror(errno));
    constexpr uint32_t kMemory = 19456, kPasses = 2, kLanes = 1, kHashLen = 32;
    size_t len = argon2_encodedlen(kPasses, kMemory, kLanes, sizeof salt, kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    int rc = argon2id_hash_encoded(kPasses, kMemory, kLanes, password.data(), password.size(), salt, sizeof salt,
                                   kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::unexpected(std::string("password hashing failed: ") + argon2_error_message(rc));
    // argon2_encodedlen counts the terminating NUL, which would otherwise stay inside the returned
    // string.
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

bool verify_password(std::string_view stored, std::string_view password) {
    argon2_type type;
    // argon2_verify has to be told the variant, so it is taken from the prefix; text with no known
    // prefix is no match.
    if (stored.starts_with("$argon2id$")) type = Argon2_id;
    else if (stored.starts_with("$argon2i$")) type = Argon2_i;
    else if (stored.starts_with("$argon2d$")) type = Argon2_d;
    else return false;
    // The C call needs NUL-terminated text, which a string_view does not promise.
    std::string text(stored);
    return argon2_verify(text.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace tavri::server::auth
