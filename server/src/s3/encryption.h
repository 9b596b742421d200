// Server-side encryption of S3 objects: the mode a request's headers select (SSE-S3 with the
// server key, SSE-C with the client's key), sealing and opening in the layout nonce (12 bytes),
// AES-256-GCM ciphertext, tag (16 bytes), the `_sse` metadata marker and the reply headers.
// Used by the object writers (put, copy, multipart completion) and readers (get, copy source).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "http/src/response.h"
#include "doc/storage/crypto.h"

namespace tavri::s3 {

// The server's key (from TAVRI_S3_ENCRYPTION_KEY) and whether objects without SSE headers are
// encrypted with it. Read-only after start.
struct SseConfig {
    SharedKey key;
    bool default_encryption = false;
};

// None, SSE-S3, or SSE-C with the client's key (raw bytes, wiped when the last holder lets go).
struct SseMode {
    enum class Kind { None, SseS3, SseC };
    Kind kind = Kind::None;
    SharedKey customer_key;

    static SseMode none() { return {}; }
    static SseMode s3() { return {Kind::SseS3, nullptr}; }
    static SseMode customer(SharedKey key) { return {Kind::SseC, std::move(key)}; }
};

// Bytes the sealed form adds to an object.
inline constexpr uint64_t kSealOverhead = crypto::kEnvelopeOverhead;

}  // namespace tavri::s3

namespace tavri::s3_encryption {

using s3::SseConfig;
using s3::SseMode;

// The mode the request's (lower-cased) headers ask for, or the 400 reply that refuses them.
std::expected<SseMode, http::Response> parse_sse_headers(const std::unordered_map<std::string, std::string>& headers,
                                                         const SseConfig* sse);
// The key a copy's source was sealed with (SSE-C), from the
// "x-amz-copy-source-server-side-encryption-customer-*" headers: nothing when they are absent,
// the 400 reply when they are unusable. The plain SSE headers of a copy name the target's mode.
std::expected<std::optional<SseMode>, http::Response> parse_copy_source_key(
    const std::unordered_map<std::string, std::string>& headers);
// The mode recorded in a stored object's metadata ("AES256" or "SSE-C"), without its key.
SseMode::Kind stored_kind(const std::map<std::string, std::string>& metadata);

// Failure texts carry no prefix; callers add "encryption failed: " or "decryption failed: ".
std::expected<std::string, std::string> encrypt_for_mode(std::string_view plain, const SseMode& mode,
                                                         const SseConfig* sse);
std::expected<std::string, std::string> decrypt_for_mode(std::string_view stored, const SseMode& mode,
                                                         const SseConfig* sse);
std::expected<std::string, std::string> seal(const EncryptionKey& key, std::string_view plain);
std::expected<std::string, std::string> open(const EncryptionKey& key, std::string_view sealed);

// The `_sse` entry of a mode ("AES256", "SSE-C"), nothing for None.
std::optional<std::string> sse_marker(const SseMode& mode);
// Appends the mode's reply header after the reply's other headers.
void add_sse_response_header(http::Response& reply, SseMode::Kind kind);

}  // namespace tavri::s3_encryption
