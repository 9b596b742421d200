// At-rest encryption: one process-wide AES-256-GCM key and the sealed envelope
// (12-byte random nonce, ciphertext, 16-byte tag, no associated data) used for record payloads,
// log payloads, snapshot files and stored objects. The key is immutable and shared by all threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "doc/common/engine_error.h"

namespace tavri {

// The raw 32-byte key. Created once (load_key_file / from_bytes) and shared read-only.
struct EncryptionKey {
    std::array<uint8_t, 32> bytes{};
    ~EncryptionKey();  // wipes the key bytes
};

using SharedKey = std::shared_ptr<const EncryptionKey>;

namespace crypto {

inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kEnvelopeOverhead = kNonceLen + kTagLen;

// Seals `plain` into a fresh envelope (new random nonce each call). Fails with Encryption.
EngineResult<std::string> encrypt(const EncryptionKey& key, std::string_view plain);

// Opens an envelope; the tag is checked before anything is returned. Fails with Decryption.
EngineResult<std::string> decrypt(const EncryptionKey& key, std::string_view sealed);

// Reads a key file holding exactly 32 raw bytes. Fails with Encryption.
EngineResult<SharedKey> load_key_file(const std::string& path);

// A key from 32 raw bytes (tests, the blob store's derived keys). Fails with Encryption.
EngineResult<SharedKey> key_from_bytes(std::string_view raw);

// Fills `out` with cryptographically secure random bytes.
void random_bytes(void* out, size_t len);

}  // namespace crypto
}  // namespace tavri
