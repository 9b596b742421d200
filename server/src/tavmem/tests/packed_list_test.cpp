#include "server/src/tavmem/packed_list.h"
#include "server/src/tavmem/stored_size.h"
#include "server/src/tavmem/tests/list_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tavri::tavmem {
namespace {

// Lengths around the one-byte length's limit and past a whole chunk.
constexpr size_t kLengths[] = {0, 1, 3, 126, 127, 128, 129, 300, PackedList::kChunkBytes - 2, PackedList::kChunkBytes + 7};

std::deque<std::string> contents(const PackedList& l) {
    std::deque<std::string> out;
    for (std::string_view v : l) out.emplace_back(v);
    return out;
}

void expect_same(const PackedList& l, const std::deque<std::string>& ref) {
    ASSERT_EQ(l.size(), ref.size());
    ASSERT_EQ(l.empty(), ref.empty());
    ASSERT_EQ(contents(l), ref);
    // The running stored size is the sum over the elements, whatever edits led here.
    size_t stored = 0;
    for (const auto& v : ref) stored += stored_item_bytes(v);
    ASSERT_EQ(l.stored_bytes(), stored);
}

// Every operation at random against std::deque, with values from a small alphabet (so removals
// find matches) in lengths that cross the long-length form and the chunk size, in mixes that
// keep the list short (one chunk, pushes from both sides into it) and that grow it over many
// chunks. Positional reads go through at() and iterator_at() from both halves of the list.
TEST(PackedList, AgreesWithDequeUnderRandomOperations) {
    std::mt19937_64 rng(11);
    for (int grow_bias : {0, 3}) {
        SCOPED_TRACE(grow_bias);
        PackedList l;
        std::deque<std::string> ref;
        auto value = [&] {
            size_t len = kLengths[rng() % std::size(kLengths)];
            if (rng() % 3) len = rng() % 8;
            // One letter of the three is not UTF-8: its elements count as base64.
            return std::string(len, "ab\xff"[rng() % 3]);
        };
        for (int round = 0; round < 20000; ++round) {
            size_t n = ref.size();
            switch (rng() % (12 + grow_bias)) {
                case 0:
                case 1:
                    if (n) {
                        ASSERT_EQ(l.pop_front(), ref.front());
                        ref.pop_front();
                    }
                    break;
                case 2:
                case 3:
                    if (n) {
                        ASSERT_EQ(l.pop_back(), ref.back());
                        ref.pop_back();
                    }
                    break;
                case 4:
                    if (n) {
                        size_t i = rng() % n;
                        ASSERT_EQ(l.at(i), ref[i]) << i;
                        auto it = l.iterator_at(i);
                        for (size_t j = i; j < std::min(n, i + 5); ++j, ++it) ASSERT_EQ(*it, ref[j]);
                    }
                    break;
                case 5:
                    if (n) {
                        size_t i = rng() % n;
                        std::string v = value();
                        l.set(i, v);
                        ref[i] = v;
                    }
                    break;
                case 6:
                    if (n && rng() % 4 == 0) {
                        size_t first = rng() % n, last = first + rng() % (n - first + 1);
                        l.erase(first, last);
                        ref.erase(ref.begin() + static_cast<long>(first), ref.begin() + static_cast<long>(last));
                    }
                    break;
                case 7:
                    if (rng() % 4 == 0) {
                        std::string v = value();
                        int64_t count = static_cast<int64_t>(rng() % 7) - 3;
                        ASSERT_EQ(l.remove(v, count), static_cast<size_t>(testing_support::model_remove(ref, v, count)));
                    }
                    break;
                case 8:
                    if (rng() % 50 == 0) {
                        PackedList copy(l);
                        expect_same(copy, ref);
                        copy.push_back("after the copy");
                        PackedList moved(std::move(copy));
                        l = moved;  // the copy keeps working as a list
                        ref.push_back("after the copy");
                    }
                    break;
                default: {
                    std::string v = value();
                    if (rng() % 2) {
                        l.push_front(v);
                        ref.push_front(v);
                    } else {
                        l.push_back(v);
                        ref.push_back(v);
                    }
                }
            }
            ASSERT_EQ(l.size(), ref.size()) << "round " << round;
            if (round % 97 == 0) expect_same(l, ref);
        }
        expect_same(l, ref);
    }
}

// Pushes from one side then pops from the other across many chunks, so the chunk ring wraps
// around, and positions on chunk boundaries read, set and trimmed.
TEST(PackedList, ChunkBoundariesAndRingWrap) {
    PackedList l;
    std::deque<std::string> ref;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 5000; ++i) {
            std::string v = std::to_string(round * 10000 + i);
            l.push_front(v);
            ref.push_front(v);
        }
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(l.pop_back(), ref.back());
            ref.pop_back();
        }
        ASSERT_GT(l.chunk_count(), 2u);
        expect_same(l, ref);
    }
    // Every position through at(), and LSET-style replacements that change the length.
    for (size_t i = 0; i < ref.size(); i += 37) {
        ASSERT_EQ(l.at(i), ref[i]);
        std::string v(i % 200, 'z');
        l.set(i, v);
        ref[i] = v;
    }
    expect_same(l, ref);
    l.erase(ref.size() - 700, ref.size());
    l.erase(0, 1234);
    ref.erase(ref.end() - 700, ref.end());
    ref.erase(ref.begin(), ref.begin() + 1234);
    expect_same(l, ref);
    l.erase(0, l.size());
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.begin(), l.end());
    l.push_back("again");
    EXPECT_EQ(l.at(0), "again");
}

// Short elements take their bytes and two: a million three-byte values fit in a little over
// five megabytes, where 32-byte string slots took thirty-two.
TEST(PackedList, ShortElementsArePacked) {
    PackedList l;
    for (int i = 0; i < 1000000; ++i) l.push_front("xyz");
    EXPECT_LT(l.chunk_bytes(), 5u * 1000000 * 11 / 10);
    PackedList one;
    one.push_back("v");
    EXPECT_LE(one.chunk_bytes(), 64u);
}

}  // namespace
}  // namespace tavri::tavmem
