#include "doc/storage/doc_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <vector>

#include "base/json.h"
#include "doc/storage/doc_bytes_cache.h"

namespace tavri {
namespace {

using Cache = cache_detail::ShardedCache<base::Document>;
SharedDocument doc(int n) { return std::make_shared<const base::Document>(base::Document::integer(n)); }

TEST(DocCache, CapacitySplitsOverSixteenShards) {
    Cache c(64);
    EXPECT_EQ(c.per_shard_capacity(), 4u);
    for (size_t total : {0, 1, 15}) {
        c.set_capacity(total);
        EXPECT_EQ(c.per_shard_capacity(), 1u) << total;
    }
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

// A shard holds at most its byte budget, whatever its entry count allows: large documents push
// out the least recently used ones, and a document larger than the budget is not kept at all,
// nor may an older value of its key survive it.
TEST(DocCache, ShardsAreBoundedByBytes) {
    auto text = [](size_t n) { return std::make_shared<const base::Document>(base::Document(std::string(n, 'x'))); };
    const size_t one = cache_detail::entry_bytes(*text(400));
    Cache c(64 * 16, 2 * one + one / 2);  // 64 entries per shard, bytes for two of these
    c.insert(0, 1, text(400));
    c.insert(16, 1, text(400));
    EXPECT_EQ(c.shard_bytes(0), 2 * one);
    c.insert(32, 1, text(400));
    EXPECT_EQ(c.shard_size(0), 2u);
    EXPECT_FALSE(c.get(0, 1));
    EXPECT_TRUE(c.get(16, 1) && c.get(32, 1));
    c.insert(48, 1, doc(1));  // small: fits beside them
    EXPECT_EQ(c.shard_size(0), 3u);
    c.insert(16, 1, text(4000));  // over the budget: the key's older value goes too
    EXPECT_FALSE(c.get(16, 1));
    EXPECT_TRUE(c.get(32, 1));
    EXPECT_LE(c.shard_bytes(0), 2 * one + one / 2);
    // Replacing a value in place accounts the new size.
    c.insert(32, 1, doc(2));
    EXPECT_LT(c.shard_bytes(0), one);
    c.remove(32, 1);
    c.remove(48, 1);
    EXPECT_EQ(c.shard_bytes(0), 0u);
    // The default budget: a 5 MiB text is never kept, 1.5 MiB texts two at a time per shard.
    Cache big(32768);
    big.insert(0, 1, text(5u << 20));
    EXPECT_EQ(big.shard_size(0), 0u);
    for (uint64_t i = 0; i < 4; ++i) big.insert(i * 16, 1, text(3u << 19));
    EXPECT_EQ(big.shard_size(0), 2u);
    EXPECT_LE(big.shard_bytes(0), cache_detail::kShardBytes);
    // The setting's MiB are shared by the two caches and their 16 shards; the default is the
    // built-in budget, and a value past any memory does not wrap to a small one.
    EXPECT_EQ(cache_detail::shard_bytes_for(128), cache_detail::kShardBytes);
    EXPECT_EQ(cache_detail::shard_bytes_for(1), size_t{32} << 10);
    EXPECT_GE(cache_detail::shard_bytes_for(SIZE_MAX), cache_detail::kShardBytes);
}

// Random gets, inserts, removes and resizes against a plain recency list: the shard must return
// what the list holds and evict exactly what the list evicts.
TEST(DocCache, MatchesAReferenceRecencyList) {
    Cache c(16 * 8);
    std::vector<std::list<std::pair<std::pair<uint64_t, uint64_t>, int>>> ref(16);
    size_t per = 8;
    std::mt19937_64 rng(42);
    auto find = [&](uint64_t id, uint64_t owner) {
        auto& l = ref[id & 15];
        return std::find_if(l.begin(), l.end(), [&](const auto& e) { return e.first == std::pair{id, owner}; });
    };
    for (int step = 0; step < 200000; ++step) {
        const uint64_t id = rng() % 400, owner = 1 + rng() % 3;
        auto& l = ref[id & 15];
        const auto op = rng() % 100;
        if (op < 45) {
            auto got = c.get(id, owner);
            auto it = find(id, owner);
            ASSERT_EQ(got != nullptr, it != l.end()) << step;
            if (got) {
                ASSERT_EQ(got->as_i64(), it->second) << step;
                l.splice(l.begin(), l, it);
            }
        } else if (op < 85) {
            const int v = static_cast<int>(rng() % 1000);
            c.insert(id, owner, doc(v));
            if (auto it = find(id, owner); it != l.end()) {
                it->second = v;
                l.splice(l.begin(), l, it);
            } else {
                if (l.size() >= per) l.pop_back();
                l.emplace_front(std::pair{id, owner}, v);
            }
        } else if (op < 97) {
            c.remove(id, owner);
            if (auto it = find(id, owner); it != l.end()) l.erase(it);
        } else if (op < 99) {
            // A batch over several shards, an id twice, ids absent: as many single removes.
            std::vector<uint64_t> ids{id, id};
            for (int k = 0; k < 6; ++k) ids.push_back(rng() % 400);
            c.remove_many(ids, owner);
            for (uint64_t x : ids)
                if (auto it = find(x, owner); it != ref[x & 15].end()) ref[x & 15].erase(it);
            for (uint64_t x : ids) ASSERT_EQ(c.shard_size(x & 15), ref[x & 15].size()) << step;
        } else {
            per = 1 + rng() % 12;
            c.set_capacity(per * 16);
            for (auto& x : ref)
                while (x.size() > per) x.pop_back();
        }
        ASSERT_EQ(c.shard_size(id & 15), l.size()) << step;
    }
}

TEST(DocCache, HandlesTakeConsecutiveOwnerNumbers) {
    auto a = DocCache::attach();
    auto b = DocBytesCache::attach();
    EXPECT_EQ(b.owner(), a.owner() + 1);
    EXPECT_EQ(a.cache(), DocCache::attach().cache());
    a.insert(3, doc(3));
    auto again = DocCache::attach();
    EXPECT_FALSE(again.get(3));
    EXPECT_TRUE(a.get(3));
}

// Writers hand in documents as the client sent them; the cache keeps what a read from disk gives.
TEST(DocCache, InsertKeepsTheStoredForm) {
    auto h = DocCache::attach();
    auto sent = std::make_shared<const base::Document>(*base::parse_json(R"({"b":-0,"a":[1e0,{"d":1,"c":2}]})"));
    h.insert(7, sent);
    EXPECT_EQ(h.get(7)->to_json(), R"({"a":[1.0,{"c":2,"d":1}],"b":0})");
    EXPECT_EQ(sent->to_json(), R"({"b":-0,"a":[1e0,{"d":1,"c":2}]})");  // the caller's value is untouched
    // A document already in stored form is kept as the same object.
    auto stored = std::make_shared<const base::Document>(*base::parse_json(R"({"a":1,"b":"x"})"));
    h.insert(8, stored);
    EXPECT_EQ(h.get(8), stored);
}

TEST(DocCache, SizeSettingSyntax) {
    struct Case {
        const char* value;
        size_t expect;
    };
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
