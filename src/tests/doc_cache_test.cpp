/*
 * Exercises the sharded document cache: how capacity is divided, what a full shard evicts, how
 * owners are kept apart, and how a size is parsed from the environment. An entry is found by id
 * plus owner number, and ids sixteen apart crowd the same shard.
 */
#include "src/doc_cache.h"

#include <gtest/gtest.h>

#include "src/doc_bytes_cache.h"

namespace tavri {
namespace {

using Cache = cache_detail::ShardedCache<base::Document>;
SharedDocument doc(int n) { return std::make_shared<const base::Document>(base::Document::integer(n)); }

TEST(DocCache, CapacitySplitsOverSixteenShards) {
    Cache c(64);
    EXPECT_EQ(c.per_shard_capacity(), 4u);
    // Dividing these totals by sixteen gives zero, yet each shard still holds one entry.
    for (size_t total : {0, 1, 15}) {
        c.set_capacity(total);
        EXPECT_EQ(c.per_shard_capacity(), 1u) << total;
    }
    // 40 / 16 is rounded down to 2.
    c.set_capacity(40);
    EXPECT_EQ(c.per_shard_capacity(), 2u);
}

TEST(DocCache, LeastRecentlyUsedPerShard) {
    Cache c(64);  // 4 per shard
    // Ids 0, 16, 32, 48 share shard 0.
    for (int i = 0; i < 4; ++i) c.insert(16 * i, 1, doc(i));
    c.insert(1, 1, doc(100));
    EXPECT_TRUE(c.get(0, 1));  // 0 becomes most recent
    c.insert(64, 1, doc(4));   // evicts 16, the least recently used of shard 0
    EXPECT_FALSE(c.get(16, 1));
    EXPECT_TRUE(c.get(1, 1));  // other shards keep theirs
    // Replacing a present key evicts nothing.
    c.insert(0, 1, doc(9));
    EXPECT_EQ(c.shard_size(0), 4u);
    EXPECT_EQ(c.get(0, 1)->as_i64(), 9);
    // Shrinking keeps the most recently used.
    EXPECT_TRUE(c.get(32, 1));
    // Two places per shard remain. Ids 32 and 0 were touched last, so 48 and 64 are dropped.
    c.set_capacity(32);
    EXPECT_EQ(c.shard_size(0), 2u);
    EXPECT_TRUE(c.get(32, 1));
    EXPECT_TRUE(c.get(0, 1));
    // Owners are independent; a never-used shard misses.
    c.insert(5, 1, doc(1));
    c.insert(21, 2, doc(2));
    EXPECT_FALSE(c.get(5, 2));
    EXPECT_FALSE(c.get(7, 1));
    c.remove(5, 1);
    EXPECT_FALSE(c.get(5, 1));
    EXPECT_TRUE(c.get(21, 2));
}

TEST(DocCache, HandlesTakeConsecutiveOwnerNumbers) {
    auto a = DocCache::attach();
    auto b = DocBytesCache::attach();
    // Both cache kinds draw from one owner sequence, so nothing may attach between the two calls.
    EXPECT_EQ(b.owner(), a.owner() + 1);
    EXPECT_EQ(a.cache(), DocCache::attach().cache());
    a.insert(3, doc(3));
    // A new handle shares the cache but has its own owner number, so it misses id 3.
    auto again = DocCache::attach();
    EXPECT_FALSE(again.get(3));
    EXPECT_TRUE(a.get(3));
}

TEST(DocCache, SizeSettingSyntax) {
    struct Case {
        const char* value;
        size_t expect;
    };
    // The minimum of 16 is accepted and 15 falls back to the default. A leading plus is allowed, a
    // leading space or minus is not, and 2^64 overflows.
    const Case cases[] = {{"15", 32768}, {"16", 16}, {"+64", 64}, {" 64", 32768}, {"-64", 32768},
                          {"+", 32768},  {"", 32768}, {"18446744073709551616", 32768}};
    for (const auto& c : cases) {
        ::setenv("TAVRI_TEST_CACHE_SIZE", c.value, 1);
        EXPECT_EQ(cache_detail::size_setting("TAVRI_TEST_CACHE_SIZE", 32768, 16), c.expect) << c.value;
    }
    ::unsetenv("TAVRI_TEST_CACHE_SIZE");
}

}  // namespace
}  // namespace tavri
