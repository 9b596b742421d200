#include "server/src/tavmem/string_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "server/src/tavmem/key_table.h"

namespace tavri::tavmem {
namespace {

// Random edits of the kinds string commands make (SET, APPEND, SETRANGE, SETBIT's resize, a byte
// by index), each against std::string, with lengths around the inline bound (7/8 bytes) and
// around the room a block is given, including edits whose source views the value itself; copies
// and moves keep what they were given.
TEST(StringValue, AgreesWithStdStringAcrossTheInlineBoundAndRoom) {
    std::mt19937_64 rng(7);
    auto bytes = [&](size_t n) {  // NUL and 0xFF included; long ones a fill with bytes strewn over it
        std::string s(n, static_cast<char>(rng() % 256));
        for (size_t i = 0; i < std::min<size_t>(n, 64); ++i) s[n <= 64 ? i : rng() % n] = static_cast<char>(rng() % 256);
        return s;
    };
    auto length = [&] {
        // Across the inline bound, 16-byte steps of the block, and the switch from a short head
        // (room under 64 KiB) to a long one.
        static const size_t around[] = {0, 1, 6, 7, 8, 9, 12, 13, 15, 16, 23, 24, 100, 108, 109, 300,
                                        65515, 65516, 65531, 65532, 65533, 65540};
        return rng() % 4 ? around[rng() % std::size(around)] : rng() % 2000;
    };
    for (int run = 0; run < 200; ++run) {
        StringValue v;
        std::string ref;
        for (int step = 0; step < 200; ++step) {
            switch (rng() % 8) {
                case 0: {
                    std::string s = bytes(length());
                    v = s;
                    ref = s;
                    break;
                }
                case 1: {
                    std::string s = bytes(length());
                    v.assign(s);
                    ref.assign(s);
                    break;
                }
                case 2: {
                    std::string s = bytes(rng() % 20);
                    v += s;
                    ref += s;
                    break;
                }
                case 3: {  // appends a piece of itself
                    size_t from = ref.empty() ? 0 : rng() % ref.size();
                    size_t n = ref.size() - from;
                    v.append(v.view().substr(from, n));
                    ref.append(ref.substr(from, n));
                    break;
                }
                case 4: {  // assigns a piece of itself
                    size_t from = ref.empty() ? 0 : rng() % ref.size();
                    v.assign(v.view().substr(from));
                    ref = ref.substr(from);
                    break;
                }
                case 5: {  // SETRANGE: grow with NULs, then overwrite
                    std::string s = bytes(1 + rng() % 10);
                    size_t at = rng() % (ref.size() + 12);
                    if (v.size() < at + s.size()) v.resize(at + s.size(), '\0');
                    if (ref.size() < at + s.size()) ref.resize(at + s.size(), '\0');
                    v.replace(at, s.size(), s);
                    ref.replace(at, s.size(), s);
                    break;
                }
                case 6: {  // SETBIT: one byte by index, growing first
                    size_t at = rng() % (ref.size() + 10);
                    if (v.size() <= at) v.resize(at + 1);
                    if (ref.size() <= at) ref.resize(at + 1, '\0');
                    char c = static_cast<char>(rng() % 256);
                    v[at] = c;
                    ref[at] = c;
                    break;
                }
                case 7: {
                    StringValue copy(v);
                    StringValue moved(std::move(copy));
                    EXPECT_TRUE(copy.empty());
                    StringValue back;
                    back = moved;
                    v = std::move(back);
                    break;
                }
            }
            ASSERT_EQ(v.size(), ref.size()) << "run " << run << " step " << step;
            ASSERT_EQ(v.view(), ref) << "run " << run << " step " << step;
            ASSERT_GE(v.room(), v.size());
        }
    }
}

// The bounds themselves: seven bytes stay in the 8-byte word, eight take a block whose room is
// the rest of its 16-byte multiple after a 4-byte head (8 once the room reaches 64 KiB);
// shrinking back below the bound leaves the word again, and a much shorter value gives its room
// back.
TEST(StringValue, InlineBoundAndRoomReuse) {
    static_assert(sizeof(StringValue) == 8);
    StringValue v(std::string(7, 'a'));
    EXPECT_EQ(v.room(), 7u);
    v = std::string(8, 'b');
    EXPECT_EQ(v.view(), "bbbbbbbb");
    EXPECT_EQ(v.room(), 12u);
    v = std::string(13, 'c');
    EXPECT_EQ(v.room(), 28u);
    for (auto [n, room] : {std::pair<size_t, size_t>{100, 108}, {108, 108}, {109, 124}, {65532, 65532},
                           {65533, 65544}}) {
        StringValue w(std::string(n, 'w'));
        EXPECT_EQ(w.room(), room) << n;
        EXPECT_EQ(w.view(), std::string(n, 'w'));
    }
    v = "1234567";
    EXPECT_EQ(v.room(), 7u);
    EXPECT_EQ(v.view(), "1234567");

    v = std::string(100, 'x');
    size_t room = v.room();
    const char* at = v.data();
    v = std::string(99, 'y');  // fits: written in place
    EXPECT_EQ(v.data(), at);
    EXPECT_EQ(v.view(), std::string(99, 'y'));
    v = std::string(20, 'z');  // most of the room unused: a smaller block
    EXPECT_LT(v.room(), room);
    EXPECT_EQ(v.view(), std::string(20, 'z'));
}

// A key table of string values: the entry is one 32-byte allocation (key and value word), and
// values on both sides of the bound survive growth and erases.
TEST(StringValue, InAKeyTable) {
    static_assert(sizeof(KeyTable<StringValue>::value_type) == 32);
    KeyTable<StringValue> t;
    for (int i = 0; i < 5000; ++i) t.try_emplace("k" + std::to_string(i), std::string(static_cast<size_t>(i % 12), static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 5000; i += 3) t.erase("k" + std::to_string(i));
    for (int i = 0; i < 5000; ++i) {
        auto it = t.find("k" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_EQ(it, t.end());
            continue;
        }
        ASSERT_NE(it, t.end());
        EXPECT_EQ(it->second.view(), std::string(static_cast<size_t>(i % 12), static_cast<char>('a' + i % 26)));
    }
}

}  // namespace
}  // namespace tavri::tavmem
