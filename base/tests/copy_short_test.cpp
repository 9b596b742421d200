#include "base/copy_short.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every length across the branches' edges (0, 1-3, 4-7, 8-16, past 16) copies exactly its bytes:
// each source byte distinct, so a misplaced overlapping load shows, and the bytes around the
// target untouched, so a store past either end shows.
TEST(CopyShort, CopiesExactlyTheBytesOfEveryLength) {
    std::string from;
    for (int i = 0; i < 40; ++i) from.push_back(static_cast<char>('A' + i));
    for (size_t n = 0; n <= 40; ++n) {
        std::string to(n + 2, '#');
        base::copy_short(to.data() + 1, from.data(), n);
        EXPECT_EQ(to, "#" + from.substr(0, n) + "#") << n;
    }
}

}  // namespace
