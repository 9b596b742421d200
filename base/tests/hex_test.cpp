/*
 * Checks that encoding gives lowercase digits, decoding takes either case, and odd lengths or
 * other characters are refused.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Hex, LowercaseOutAnyCaseIn) {
    EXPECT_EQ(base::hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
    EXPECT_EQ(base::hex_decode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
    EXPECT_EQ(base::hex_decode("").value(), "");
    EXPECT_FALSE(base::hex_decode("abc"));
    EXPECT_FALSE(base::hex_decode("zz"));
}

}  // namespace
