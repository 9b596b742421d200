// The client side of a SCRAM-SHA-256 login (RFC 5802 / RFC 7677, no channel binding) against
// another tavri-server: the client-first message, the client-final message and proof built
// from the server-first message, and the check of the server's signature. Used by the remote
// client of tavri:// links.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri::server::scram_client {

// Iteration counts above this are refused: a hostile server could otherwise make every login
// spend minutes in PBKDF2.
inline constexpr uint32_t kMaxIterations = 1000000;

class ScramClient {
public:
    // A new client nonce (Base64 of 16 secure random bytes).
    ScramClient(std::string user, std::string password);
    // For tests: a fixed nonce.
    ScramClient(std::string user, std::string password, std::string nonce);

    // "n,," + "n=" + escaped user + ",r=" + nonce.
    std::string client_first() const;
    // The client-final message for this server-first message; remembers the expected signature.
    std::expected<std::string, std::string> client_final(std::string_view server_first);
    const std::string& expected_signature() const { return expected_signature_; }
    const std::string& nonce() const { return nonce_; }

private:
    std::string user_;
    std::string password_;
    std::string nonce_;
    std::string first_bare_;
    std::string expected_signature_;
};

// The user name as a SCRAM attribute value: "=" as "=3D", "," as "=2C".
std::string escape_name(std::string_view name);

// data.payload of an ok reply, else the step's failure text.
std::expected<std::string, std::string> extract_payload(const base::Document& reply, std::string_view step);
// "v=" + Base64 of the expected signature, compared in constant time.
std::expected<void, std::string> verify_server_final(std::string_view server_final, std::string_view expected);

}  // namespace tavri::server::scram_client
