/*
 * Turns a request's encryption headers into an SseMode and uses that mode to seal or open object
 * bytes. A customer key takes precedence over the server key, and the server's default comes last.
 * encrypt_for_mode and decrypt_for_mode find the key through key_of and pass it to seal and open.
 * sse_marker and stored_kind are the two directions of the metadata record; it names the kind but
 * holds no key, so a reader of an SSE-C object has to supply the key again. Unusable headers yield
 * a 400 reply, while cipher failures yield plain text for the caller to wrap.
 */
#include "server/src/s3/encryption.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "server/src/s3/helpers.h"

namespace tavri::s3_encryption {

namespace {

// Unlike the trim of the chunked decoder, this one also strips line breaks, vertical tabs and form
// feeds.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The lookup is case-sensitive, so the map must hold lower-case names. The pointer is valid as
// long as the map's entry is.
const std::string* find(const std::unordered_map<std::string, std::string>& h, const char* name) {
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
}

http::Response bad(std::string_view code, std::string_view message) {
    return s3_helpers::error_response(400, code, message, "");
}

// Wipes a temporary copy of key bytes before it goes.
struct WipedText {
    std::string text;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The cipher's reason without the prefix the callers add themselves.
std::string bare(std::string text, std::string_view prefix) {
    // Without this a caller's message would read "encryption failed: encryption failed: ..."; text
    // without the prefix passes unchanged.
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}

}  // namespace

namespace {

// The SSE-C key of the headers named "<prefix>-algorithm", "<prefix>-key" and "<prefix>-key-md5";
// nothing when the algorithm header is absent; the 400 reply when they are unusable.
std::optional<std::expected<SseMode, http::Response>> customer_key(const std::unordered_map<std::string, std::string>& h,
                                                                   const std::string& prefix) {
    const std::string* alg = find(h, (prefix + "-algorithm").c_str());
    // The outer optional says whether SSE-C was asked for, the inner expected whether it is
    // usable. Callers can thus tell an absent key from a refused one.
    if (!alg) return std::nullopt;
    const std::string key_name = prefix + "-key";
    if (*alg != "AES256") return std::unexpected(bad("InvalidEncryptionAlgorithmError", "Only AES256 is supported for SSE-C"));
    const std::string* key = find(h, key_name.c_str());
    if (!key) return std::unexpected(bad("InvalidArgument", key_name + " header is required for SSE-C"));
    auto decoded = base::base64_decode(trim(*key));
    if (!decoded) return std::unexpected(bad("InvalidArgument", "Invalid base64 in " + key_name));
    // Wrapped before the length check, so every return below wipes the decoded bytes, the refusals
    // included.
    WipedText raw{std::move(*decoded)};
    if (raw.text.size() != 32) return std::unexpected(bad("InvalidArgument", "SSE-C key must be exactly 32 bytes (256 bits)"));
    if (const std::string* md5 = find(h, (key_name + "-md5").c_str())) {
        // The digest covers the 32 decoded bytes, not the base64 text of the key, and is compared
        // in its base64 form.
        if (base::base64_encode(s3_helpers::md5_raw(raw.text)) != *md5)
            return std::unexpected(bad("InvalidArgument", "SSE-C key MD5 does not match"));
    }
    auto k = crypto::key_from_bytes(raw.text);
    if (!k) return std::unexpected(bad("InvalidArgument", "SSE-C key must be exactly 32 bytes (256 bits)"));
    return SseMode::customer(std::move(*k));
}

}  // namespace

std::expected<SseMode, http::Response> parse_sse_headers(const std::unordered_map<std::string, std::string>& h,
                                                         const SseConfig* sse) {
    // Read first, so SSE-C wins when both kinds of header are present. A refusal is returned as
    // well, so a bad customer key never falls back to the server key or to plain storage.
    if (auto customer = customer_key(h, "x-amz-server-side-encryption-customer")) return std::move(*customer);
    if (const std::string* v = find(h, "x-amz-server-side-encryption")) {
        if (*v != "AES256") return std::unexpected(bad("InvalidEncryptionAlgorithmError", "Only AES256 is supported"));
        // An explicit request for SSE-S3 is refused when there is no key, rather than stored
        // unencrypted.
        if (!sse || !sse->key)
            return std::unexpected(bad(
                "InvalidArgument", "SSE-S3 requested but no server encryption key configured (set TAVRI_S3_ENCRYPTION_KEY)"));
        return SseMode::s3();
    }
    if (sse && sse->key && sse->default_encryption) return SseMode::s3();
    return SseMode::none();
}

std::expected<std::optional<SseMode>, http::Response> parse_copy_source_key(
    const std::unordered_map<std::string, std::string>& headers) {
    auto customer = customer_key(headers, "x-amz-copy-source-server-side-encryption-customer");
    // Swaps the nesting of customer_key's result: absence becomes a success holding nothing, and a
    // refusal becomes the error.
    if (!customer) return std::nullopt;
    if (!*customer) return std::unexpected(std::move(customer->error()));
    return std::move(**customer);
}

// Gives the kind alone. For SseC the caller has to build a mode with the client's key before
// decrypt_for_mode, or key_of reports that there is no key.
SseMode::Kind stored_kind(const std::map<std::string, std::string>& metadata) {
    auto it = metadata.find("_sse");
    if (it == metadata.end()) return SseMode::Kind::None;
    if (it->second == "AES256") return SseMode::Kind::SseS3;
    if (it->second == "SSE-C") return SseMode::Kind::SseC;
    return SseMode::Kind::None;
}

// The result is longer than the input by the 12-byte nonce and 16-byte tag: 100 bytes become 128.
std::expected<std::string, std::string> seal(const EncryptionKey& key, std::string_view plain) {
    auto r = crypto::encrypt(key, plain);
    if (!r) return std::unexpected(bare(r.error().text(), "encryption failed: "));
    return std::move(*r);
}

// GCM verifies the tag, so a wrong key or a changed byte ends in an error, not in garbled
// plaintext.
std::expected<std::string, std::string> open(const EncryptionKey& key, std::string_view sealed) {
    auto r = crypto::decrypt(key, sealed);
    if (!r) return std::unexpected(bare(r.error().text(), "decryption failed: "));
    return std::move(*r);
}

namespace {
// Returns null exactly when it sets *error. The pointer is borrowed from mode or sse, which must
// outlive its use. Callers handle None beforehand, since any kind but SseS3 is looked up as a
// customer key here.
const EncryptionKey* key_of(const SseMode& mode, const SseConfig* sse, std::string* error) {
    if (mode.kind == SseMode::Kind::SseS3) {
        if (!sse || !sse->key) *error = "no server encryption key";
        return sse && sse->key ? sse->key.get() : nullptr;
    }
    if (!mode.customer_key) *error = "invalid customer key: no key";
    return mode.customer_key.get();
}
}  // namespace

std::expected<std::string, std::string> encrypt_for_mode(std::string_view plain, const SseMode& mode,
                                                         const SseConfig* sse) {
    if (mode.kind == SseMode::Kind::None) return std::string(plain);
    std::string error;
    const EncryptionKey* key = key_of(mode, sse, &error);
    if (!key) return std::unexpected(error);
    return seal(*key, plain);
}

std::expected<std::string, std::string> decrypt_for_mode(std::string_view stored, const SseMode& mode,
                                                         const SseConfig* sse) {
    // The mode must be the one the object was sealed with: under None the bytes come back exactly
    // as stored, even if they are sealed.
    if (mode.kind == SseMode::Kind::None) return std::string(stored);
    std::string error;
    const EncryptionKey* key = key_of(mode, sse, &error);
    if (!key) return std::unexpected(error);
    return open(*key, stored);
}

// These strings must stay equal to those stored_kind compares with, or stored objects would be
// read back under the wrong kind.
std::optional<std::string> sse_marker(const SseMode& mode) {
    switch (mode.kind) {
        case SseMode::Kind::SseS3: return "AES256";
        case SseMode::Kind::SseC: return "SSE-C";
        default: return std::nullopt;
    }
}

// Both kinds report AES256, but under different header names; None adds nothing.
void add_sse_response_header(http::Response& reply, SseMode::Kind kind) {
    if (kind == SseMode::Kind::SseS3) reply.add_header("x-amz-server-side-encryption", "AES256");
    else if (kind == SseMode::Kind::SseC) reply.add_header("x-amz-server-side-encryption-customer-algorithm", "AES256");
}

}  // namespace tavri::s3_encryption
