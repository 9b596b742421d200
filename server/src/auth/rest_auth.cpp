/*
 * Checks REST logins against the `_auth_users` documents of the given engine and answers a good
 * one with a signed token. The hash is computed again from the given password and the record's
 * salt, then compared as whole text with the stored string. A record therefore needs both the text
 * from new_salt and the hash_password result made with that same salt.
 */
#include "server/src/auth/rest_auth.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "base/base64.h"
#include "base/document.h"
#include "server/src/auth/jwt.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::server::rest_auth {

namespace {

// These costs are written into the PHC text that login compares, so changing one makes hashes
// stored under the old value stop matching, even for the right password.
constexpr uint32_t kMemory = 19456, kPasses = 2, kLanes = 1, kHashLen = 32;

// Puts back the '=' that unpadded() cut off: 16 octets encode to 24 characters, are kept as 22,
// and grow to 24 again here.
std::optional<std::string> decode_unpadded(std::string_view salt) {
    std::string padded(salt);
    while (padded.size() % 4 != 0) padded += '=';
    auto d = base::base64_decode(padded);
    if (!d) return std::nullopt;
    return *d;
}

std::string unpadded(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

}  // namespace

std::string new_salt() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
    return unpadded(base::base64_encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes)));
}

std::expected<std::string, std::string> hash_password(std::string_view password, std::string_view salt) {
    auto raw = decode_unpadded(salt);
    // Argon2 takes no salt under 8 octets, so a shorter one is reported as a bad salt before any
    // hashing.
    if (!raw || raw->size() < ARGON2_MIN_SALT_LENGTH) return std::unexpected(std::string("invalid salt"));
    size_t len = argon2_encodedlen(kPasses, kMemory, kLanes, static_cast<uint32_t>(raw->size()), kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    int rc = argon2id_hash_encoded(kPasses, kMemory, kLanes, password.data(), password.size(), raw->data(), raw->size(),
                                   kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::unexpected(std::string("password hashing failed: ") + argon2_error_message(rc));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

std::expected<std::string, std::string> login(Engine& engine, std::string_view user, std::string_view password,
                                              std::string_view secret, std::string_view database) {
    base::Document filter = base::Document::object();
    filter.set("username", base::Document::string(std::string(user)));
    auto found = engine.find_json("_auth_users", filter, btree_collection::FindOptions{});
    if (!found) return std::unexpected(found.error().message());
    if (found->empty()) {
        // The same Argon2 cost as a wrong password, so that timing does not tell which users exist.
        static const std::string dummy_salt = new_salt();
        (void)hash_password(password, dummy_salt);
        return std::unexpected(std::string("invalid credentials"));
    }
    const base::Document& rec = found->front();
    const base::Document* stored = rec.get("password_hash");
    const base::Document* salt = rec.get("salt");
    if (!stored || !stored->is_string() || !salt || !salt->is_string())
        return std::unexpected(std::string("corrupt user record"));
    auto hashed = hash_password(password, salt->as_string());
    if (!hashed) return std::unexpected(hashed.error());
    const std::string& want = stored->as_string();
    // The sizes are compared first because CRYPTO_memcmp reads want.size() octets from both sides.
    if (hashed->size() != want.size() || CRYPTO_memcmp(hashed->data(), want.data(), want.size()) != 0)
        return std::unexpected(std::string("invalid credentials"));
    const base::Document* role = rec.get("role");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    jwt::Claims claims;
    claims.sub = std::string(user);
    claims.role = role && role->is_string() ? role->as_string() : "read";
    // A clock set before 1970 counts as 0; cast directly, the negative value would wrap to a huge
    // issue time.
    claims.iat = secs < 0 ? 0 : static_cast<uint64_t>(secs);
    claims.exp = claims.iat + kTokenLifetimeSecs;
    claims.db = std::string(database);
    claims.account = true;
    // Ties the token to this record and not just to its name; without a numeric `_id` the claim
    // stays unset.
    if (const base::Document* id = rec.get("_id"); id && id->is_number()) claims.account_id = id->as_u64();
    return jwt::issue_hs256(claims, secret);
}

}  // namespace tavri::server::rest_auth
