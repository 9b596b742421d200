#include "server/src/access/tavmem_key_ids.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavri::server::access {
namespace {

// A key of `len` bytes that differs from its neighbours only in its last bytes, around the
// length that still fits in a slot, and the empty key.
std::string key_of(size_t n, size_t len) {
    std::string k(len, 'k');
    std::string tail = std::to_string(n);
    if (len >= tail.size()) k.replace(len - tail.size(), tail.size(), tail);
    return k;
}

// Random adds, look-ups and removals against a node map: removed keys' marks, their reuse, runs
// of marks cleared and the moves as the table grows keep every key's ids and no removed key.
TEST(TavMemKeyIds, AgreesWithANodeMapUnderChurn) {
    const std::vector<size_t> lengths = {0, 1, 16, 27, 28, 29, 200};
    std::mt19937_64 rng(7);
    TavMemKeyIds map;
    std::unordered_map<std::string, uint64_t> model;
    for (int step = 0; step < 200000; ++step) {
        // Few enough keys that removals and adds of the same keys meet often.
        std::string k = key_of(rng() % 3000, lengths[rng() % lengths.size()]);
        switch (rng() % 4) {
            case 0:
            case 1: {
                uint64_t id = static_cast<uint64_t>(step) + 1;
                map.find_or_add(k).add(id);
                if (!model.contains(k)) model[k] = id;
                break;
            }
            case 2:
                EXPECT_EQ(map.erase(k), model.erase(k) == 1) << k;
                break;
            case 3: {
                DocIds* e = map.find(k);
                auto it = model.find(k);
                ASSERT_EQ(e != nullptr, it != model.end()) << k;
                if (e) {
                    EXPECT_EQ(e->first, it->second) << k;
                    if (rng() % 2) {  // removal through the entry, as the apply does
                        map.erase(*e);
                        model.erase(it);
                    }
                }
                break;
            }
        }
        ASSERT_EQ(map.size(), model.size()) << "step " << step;
    }
    for (const auto& [k, id] : model) {
        DocIds* e = map.find(k);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(e->first, id) << k;
    }
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(key_of(1, 16)), nullptr);
    map.find_or_add("again").add(5);
    EXPECT_EQ(map.find("again")->first, 5u);
}

// The apply holds an entry per write while it adds the run's other keys: after reserve(n), n adds
// move no entry, and a key's further ids stay with it across the moves of later growth.
TEST(TavMemKeyIds, ReservedRoomKeepsEntriesInPlace) {
    TavMemKeyIds map;
    for (size_t i = 0; i < 100; ++i) map.find_or_add(key_of(i, 40)).add(i + 1);
    const size_t n = 5000;
    map.reserve(n);
    std::vector<DocIds*> held;
    for (size_t i = 0; i < n; ++i) {
        DocIds& e = map.find_or_add(key_of(i, i % 2 ? 40 : 12));
        e.add(1000000 + i);
        held.push_back(&e);
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(held[i], map.find(key_of(i, i % 2 ? 40 : 12))) << i;
    // Growth past the room moves entries; the ids move with them.
    for (size_t i = n; i < 4 * n; ++i) map.find_or_add(key_of(i, 30)).add(i + 1);
    DocIds* e = map.find(key_of(3, 40));
    ASSERT_NE(e, nullptr);
    std::vector<uint64_t> ids;
    e->append_to(ids);
    EXPECT_EQ(ids, (std::vector<uint64_t>{4, 1000003}));
}

}  // namespace
}  // namespace tavri::server::access
