// SCRAM-SHA-256 (RFC 5802 / RFC 7677): the verifier derived when a password is set, and the two
// server steps of a login. The steps keep no state: the first returns a ScramServerState that
// the caller passes to the second. Callers hold the user store's mutex during each step.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "server/src/auth/roles.h"
#include "server/src/auth/scram_state.h"

namespace tavri::server {

class UserStore;

namespace scram {

inline constexpr uint32_t kIterations = 4096;

struct Verifier {
    std::string salt_b64;
    uint32_t iterations = kIterations;
    std::string stored_key_b64;
    std::string server_key_b64;
};

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations);
// 16 octets from the secure random source.
std::string random_salt();
std::string base64_encode(std::string_view bytes);
// Strips trailing '=', refuses other characters outside the alphabet, drops leftover bits.
std::expected<std::string, std::string> base64_decode(std::string_view text);
Verifier derive_verifier(std::string_view password);

// Client-first message -> (server-first message, state). A user that does not exist gets a
// server-first message built from a fake verifier, and the exchange fails at the final step.
std::expected<std::pair<std::string, ScramServerState>, std::string> server_first(std::string_view client_first,
                                                                                   const UserStore& store);
// Client-final message -> (server-final message, the user's role).
std::expected<std::pair<std::string, Role>, std::string> server_final(const ScramServerState& state,
                                                                       std::string_view client_final,
                                                                       const UserStore& store);

}  // namespace scram
}  // namespace tavri::server
