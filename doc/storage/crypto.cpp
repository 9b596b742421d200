// AES-256-GCM sealing with OpenSSL; nonces from the OpenSSL CSPRNG (seeded by the OS).
#include "doc/storage/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/file.h"

namespace tavri {

// Seals and opens byte strings with AES-256-GCM and builds the 32-byte key for it. encrypt writes
// nonce, ciphertext and tag into one buffer and decrypt takes them apart by the same offsets, so
// the two must change together. Both use the calling thread's own cipher context and reset it
// first, so threads need no lock between them. The key bytes are wiped when the key is destroyed,
// with a call that the compiler will not optimise away.
EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

namespace crypto {

namespace {

constexpr uint64_t kMaxPlain = 1ull << 36;
constexpr const char* kAeadError = "aead::Error";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One cipher context per thread, reset for every operation.
EVP_CIPHER_CTX* thread_ctx() {
    // Allocated on a thread's first use and freed when the thread ends. Allocation can yield null,
    // which is why both callers test the pointer first.
    thread_local Ctx ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

}  // namespace

void random_bytes(void* out, size_t len) {
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(len)) != 1) {
        // The CSPRNG failing is a broken invariant: never seal with a predictable nonce.
        std::abort();
    }
}

EngineResult<std::string> encrypt(const EncryptionKey& key, std::string_view plain) {
    if (plain.size() > kMaxPlain) return fail(EngineError::encryption(std::string("encryption failed: ") + kAeadError));
    // Sized once for the whole envelope: 100 plain bytes give 128, with the nonce at 0-11, the
    // ciphertext at 12-111 and the tag at 112-127.
    std::string out(plain.size() + kEnvelopeOverhead, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    random_bytes(o, kNonceLen);
    EVP_CIPHER_CTX* c = thread_ctx();
    int len = 0;
    // The cipher is selected before the nonce length is set, and key and nonce are loaded last,
    // because each step depends on the one before.
    bool ok = c && EVP_CIPHER_CTX_reset(c) == 1 &&
              EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(c, nullptr, nullptr, key.bytes.data(), o) == 1;
    // EVP takes int lengths: feed large inputs in chunks.
    size_t done = 0;
    while (ok && done < plain.size()) {
        // A chunk of at most 1 GiB fits an int; 2.5 GiB goes through as 1, 1 and 0.5 GiB.
        size_t chunk = std::min<size_t>(plain.size() - done, 1u << 30);
        ok = EVP_EncryptUpdate(c, o + kNonceLen + done, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()) + done,
                               static_cast<int>(chunk)) == 1;
        done += static_cast<size_t>(len);
    }
    // The tag exists only after the final step, so the order matters. GCM adds no padding, so the
    // ciphertext is as long as the plaintext.
    ok = ok && EVP_EncryptFinal_ex(c, o + kNonceLen + done, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + plain.size()) == 1;
    if (!ok) return fail(EngineError::encryption(std::string("encryption failed: ") + kAeadError));
    return out;
}

EngineResult<std::string> decrypt(const EncryptionKey& key, std::string_view sealed) {
    if (sealed.size() < kNonceLen) return fail(EngineError::decryption("sealed data too short"));
    auto failed = [] { return fail(EngineError::decryption(std::string("decryption failed: ") + kAeadError)); };
    // The length test must come first, since the unsigned subtraction would wrap below 28 bytes.
    // Exactly 28 bytes is a valid envelope of an empty plaintext.
    if (sealed.size() < kEnvelopeOverhead || sealed.size() - kEnvelopeOverhead > kMaxPlain + 16) return failed();
    const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
    size_t n = sealed.size() - kEnvelopeOverhead;
    std::string out(n, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* c = thread_ctx();
    int len = 0;
    unsigned char tag[kTagLen];
    std::memcpy(tag, s + kNonceLen + n, kTagLen);
    bool ok = c && EVP_CIPHER_CTX_reset(c) == 1 &&
              EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(c, nullptr, nullptr, key.bytes.data(), s) == 1;
    size_t done = 0;
    // Plaintext produced here is unauthenticated until the final step succeeds, so it must not
    // leave the function earlier.
    while (ok && done < n) {
        size_t chunk = std::min<size_t>(n - done, 1u << 30);
        ok = EVP_DecryptUpdate(c, o + done, &len, s + kNonceLen + done, static_cast<int>(chunk)) == 1;
        done += static_cast<size_t>(len);
    }
    // The tag is verified in constant time by the final step; on mismatch the output is wiped.
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
         EVP_DecryptFinal_ex(c, o + done, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return failed();
    }
    return out;
}

EngineResult<SharedKey> key_from_bytes(std::string_view raw) {
    if (raw.size() != 32)
        return fail(EngineError::encryption("encryption key must be exactly 32 bytes, got " + std::to_string(raw.size())));
    auto k = std::make_shared<EncryptionKey>();
    std::memcpy(k->bytes.data(), raw.data(), 32);
    return SharedKey(std::move(k));
}

EngineResult<SharedKey> load_key_file(const std::string& path) {
    auto content = base::read_file(path);
    if (!content) return fail(EngineError::encryption("failed to read key file " + path + ": " + content.error().text()));
    auto k = key_from_bytes(*content);
    // The key object has its own copy by now, so the file buffer is wiped whether or not the
    // length was accepted.
    OPENSSL_cleanse(content->data(), content->size());
    return k;
}

}  // namespace crypto
}  // namespace tavri
