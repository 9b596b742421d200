// JSON Web Tokens of the REST and WebSocket front ends: HS256 with the shared secret
// (TAVRI_JWT_SECRET; issued by REST login and signup) and ES256 with a project's P-256 public key
// (verified only). Pure functions of their arguments and the clock; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::jwt {

struct Claims {
    std::string sub;
    std::string role;
    uint64_t iat = 0;
    uint64_t exp = 0;
    // The database the token was issued for; a token that names one is refused elsewhere.
    std::optional<std::string> db;
    // Issued by REST login or signup for an account of `db` (claim "acct": true): the account is
    // looked up on every request, so the token carries no rights of its own. Tokens without it
    // are made by whoever holds the secret, the operator, and are taken as written.
    bool account = false;
    // The account's own record (claim "aid", its `_id`): an account made later under the same
    // name is another account, which the token does not name.
    std::optional<uint64_t> account_id;
};

// URL-safe Base64 without padding; decoding refuses '=' and non-zero leftover bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Claims or one of "invalid token format", "invalid signature", "invalid base64", "invalid JSON",
// "missing exp", "missing sub", "token expired", "token not yet valid" (an "nbf" still ahead). Signatures are compared in constant time.
std::expected<Claims, std::string> verify_hs256(std::string_view token, std::string_view secret);
// As verify_hs256, plus "bad public key" for a key that is not a SEC1 P-256 point (checked first).
std::expected<Claims, std::string> verify_es256(std::string_view token, std::string_view public_key);
// The claims of a payload part (after the signature was accepted).
std::expected<Claims, std::string> parse_claims(std::string_view payload_part);
// Header {"alg":"HS256","typ":"JWT"}, payload {"sub","role","iat","exp"[,"db"][,"acct"][,"aid"]},
// HMAC-SHA-256.
std::string issue_hs256(const Claims& claims, std::string_view secret);

}  // namespace tavri::server::jwt
