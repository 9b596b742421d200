#include "server/src/access/tavmem_key.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavri::server::access {
namespace {

// Around the inline room's edge, and with bytes a C string would stop at: every way a key is
// made, copied, moved and re-assigned (from inline to heap and back) keeps exactly its bytes,
// and a moved-from key is empty.
TEST(TavMemKey, KeepsItsBytesAcrossCopiesMovesAndReassigns) {
    const std::vector<size_t> lengths = {0, 1, 16, TavMemKey::kInline - 1, TavMemKey::kInline, TavMemKey::kInline + 1, 300};
    auto bytes_of = [](size_t len, char fill) {
        std::string s(len, fill);
        if (len > 2) s[len / 2] = '\0';
        return s;
    };
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        const std::string want = bytes_of(len, 'a');
        TavMemKey k(want);
        EXPECT_EQ(k.view(), want);
        EXPECT_EQ(k.size(), len);
        EXPECT_EQ(k.empty(), len == 0);

        TavMemKey copy = k;
        EXPECT_EQ(copy.view(), want);
        EXPECT_EQ(k.view(), want);

        TavMemKey moved = std::move(copy);
        EXPECT_EQ(moved.view(), want);
        EXPECT_TRUE(copy.empty());

        for (size_t other : lengths) {
            const std::string next = bytes_of(other, 'b');
            TavMemKey target(next);
            target = moved;
            EXPECT_EQ(target.view(), want);
            target.assign(next);
            EXPECT_EQ(target.view(), next);
            target = TavMemKey(want);
            EXPECT_EQ(target.view(), want);
        }
        EXPECT_EQ(moved.str(), want);
    }
}

}  // namespace
}  // namespace tavri::server::access
