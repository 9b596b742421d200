/*
 * Checks that encrypt and decrypt round-trip under one key, and that decrypt refuses altered,
 * truncated or foreign-key input. Key files are written to a fresh temporary directory to show
 * that their length is taken literally. Error texts are compared too, so rewording a message
 * breaks these tests.
 */
#include "doc/storage/crypto.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"

namespace tavri {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tavri_crypto_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& n) const { return path + "/" + n; }
};

SharedKey test_key(char fill = 'k') { return *crypto::key_from_bytes(std::string(32, fill)); }

TEST(Crypto, EnvelopeSealsAndRefusesAnyAlteredByte) {
    auto key = test_key();
    auto empty = crypto::encrypt(*key, "");
    ASSERT_TRUE(empty);
    // With no text at all the envelope is 28 bytes, so the 5-byte and 20-byte inputs below cannot
    // be whole envelopes.
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(*crypto::decrypt(*key, *empty), "");
    auto a = *crypto::encrypt(*key, "payload");
    auto b = *crypto::encrypt(*key, "payload");
    EXPECT_NE(a, b);
    EXPECT_EQ(*crypto::decrypt(*key, b), "payload");
    // Flips the lowest bit at each position in turn, so no part of the envelope may go unchecked.
    for (size_t i = 0; i < a.size(); ++i) {
        std::string f = a;
        f[i] ^= 1;
        auto r = crypto::decrypt(*key, f);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().message().rfind("decryption error: decryption failed: ", 0), 0u);
    }
    EXPECT_EQ(crypto::decrypt(*key, "short").error().message(), "decryption error: sealed data too short");
    EXPECT_FALSE(crypto::decrypt(*key, std::string(20, 'x')));
    EXPECT_FALSE(crypto::decrypt(*test_key('z'), a));
}

TEST(Crypto, KeyFileMustHoldExactly32Bytes) {
    TempDir d;
    // The newline is not trimmed: 32 + 1 bytes gives the 33 in the message.
    ASSERT_TRUE(base::write_file(d.file("k"), std::string(32, 'a') + "\n"));
    EXPECT_EQ(crypto::load_key_file(d.file("k")).error().message(),
              "encryption error: encryption key must be exactly 32 bytes, got 33");
    ASSERT_TRUE(base::write_file(d.file("k"), std::string(32, 'a')));
    EXPECT_TRUE(crypto::load_key_file(d.file("k")));
    auto missing = crypto::load_key_file(d.file("none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("encryption error: failed to read key file " + d.file("none") + ": ", 0), 0u);
}

}  // namespace
}  // namespace tavri
