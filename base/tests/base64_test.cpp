/*
 * Runs the encoder and decoder against fixed pairs and against each other, then feeds the decoder
 * malformed text that must come back empty.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    for (auto [plain, encoded] : std::vector<Case>{{"", ""},
                                                   {"f", "Zg=="},
                                                   {"fo", "Zm8="},
                                                   {"foo", "Zm9v"},
                                                   {"foob", "Zm9vYg=="},
                                                   {"fooba", "Zm9vYmE="},
                                                   {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base::base64_encode(plain), encoded);
        EXPECT_EQ(base::base64_decode(encoded).value(), plain);
    }
    std::string all;
    // All 256 byte values go through, zero and those above 0x7f included; 256 leaves a remainder
    // of 1 on division by 3, so the encoded text ends in two padding signs.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(base::base64_decode(base::base64_encode(all)).value(), all);
    // The two bytes split into the six-bit groups 62, 63 and 60, so both signs of the standard
    // alphabet appear.
    EXPECT_EQ(base::base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesMalformed) {
    // Zh== and Zm9= have the right length and padding, but their last digit carries nonzero bits
    // that belong to no byte.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zh==", "Zm9=", "=Zg=", "Zg==Zg==", "Zm 9v"}) {
        EXPECT_FALSE(base::base64_decode(bad)) << bad;
    }
}

}  // namespace
