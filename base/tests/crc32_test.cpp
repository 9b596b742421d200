/*
 * Checks the checksum against known values, and that an update continues from a finished checksum
 * as if the text were one piece.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Crc32, KnownVectorsAndIncremental) {
    EXPECT_EQ(base::crc32(""), 0u);
    EXPECT_EQ(base::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(base::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(base::crc32_update(base::crc32("12345"), "6789"), 0xCBF43926u);
}

}  // namespace
