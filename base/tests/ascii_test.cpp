#include "base/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(base::iequals_ascii("Etc/UTC", "etc/utc"));
    EXPECT_TRUE(base::iequals_ascii("", ""));
    EXPECT_FALSE(base::iequals_ascii("true", "tru"));
    // '@' and '`' sit next to 'A' and 'a'; '[' next to 'Z': none of them folds.
    EXPECT_FALSE(base::iequals_ascii("@", "`"));
    EXPECT_FALSE(base::iequals_ascii("[", "{"));
    // UTF-8 letters compare byte for byte: "É" and "é" differ.
    EXPECT_FALSE(base::iequals_ascii("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
