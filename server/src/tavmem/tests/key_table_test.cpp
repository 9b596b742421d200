#include "server/src/tavmem/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace tavri::tavmem {
namespace {

std::map<std::string, std::string> contents(const KeyTable<std::string>& t) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : t) EXPECT_TRUE(out.emplace(k.str(), v).second) << "key seen twice: " << k.str();
    EXPECT_EQ(out.size(), t.size());
    return out;
}

// Random writes, erases (by key, through iterators while walking, by extract) against std::map,
// with keys inline and on the heap, through growth from empty and runs of deleted slots that
// later probes must cross; a value's address stays while its key is held, growth or not.
TEST(KeyTable, AgreesWithStdMapAndKeepsValuesInPlace) {
    std::mt19937_64 rng(11);
    for (size_t universe : {5u, 300u, 20000u}) {
        SCOPED_TRACE(universe);
        KeyTable<std::string> t;
        std::map<std::string, std::string> ref;
        auto key = [&] { return "key:" + std::to_string(rng() % universe) + std::string(rng() % 3 ? 0 : 30, 'k'); };
        t.try_emplace(std::string("pinned"), "p");
        const std::string* pinned = &t.find("pinned")->second;
        ref["pinned"] = "p";
        for (int round = 0; round < 60000; ++round) {
            std::string k = key(), v = std::to_string(round);
            switch (rng() % 6) {
                case 0:
                case 1: {
                    auto [it, fresh] = t.insert_or_assign(k, v);
                    EXPECT_EQ(fresh, !ref.contains(k));
                    EXPECT_EQ(it->second, v);
                    ref[k] = v;
                    break;
                }
                case 2: {
                    auto [it, fresh] = t.try_emplace(InlineKey(k), v);
                    EXPECT_EQ(fresh, ref.emplace(k, v).second);
                    EXPECT_EQ(it->second, ref[k]);
                    break;
                }
                case 3:
                    EXPECT_EQ(t.erase(k), ref.erase(k));
                    break;
                case 4: {
                    auto node = t.extract(k);
                    auto it = ref.find(k);
                    ASSERT_EQ(node.empty(), it == ref.end());
                    if (!node.empty()) {
                        EXPECT_EQ(node.mapped(), it->second);
                        ref.erase(it);
                    }
                    break;
                }
                default:
                    EXPECT_EQ(t.contains(k), ref.contains(k));
                    if (auto it = t.find(k); it != t.end()) EXPECT_EQ(it->second, ref[k]);
            }
            if (round % 20000 == 19999) {
                // Erase every third entry while walking: the walk still meets each other entry once.
                size_t n = 0;
                for (auto it = t.begin(); it != t.end();) {
                    if (n++ % 3 == 0 && it->first.view() != "pinned") {
                        ref.erase(it->first.str());
                        it = t.erase(it);
                    } else {
                        ++it;
                    }
                }
                EXPECT_EQ(contents(t), ref);
            }
        }
        EXPECT_EQ(contents(t), ref);
        EXPECT_EQ(&t.find("pinned")->second, pinned) << "a held value moved";
        t.clear();
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(t.find("pinned"), t.end());
    }
}

// A walk in slot order that stops after each slot and starts again from slot 0 whenever the
// table was rehashed meets every key held throughout, while other keys come and go.
TEST(KeyTable, SlotWalkMissesNoKeyHeldThroughout) {
    std::mt19937_64 rng(5);
    KeyTable<std::string> t;
    std::set<std::string> steady;
    for (int i = 0; i < 500; ++i) {
        steady.insert("steady:" + std::to_string(i));
        t.try_emplace(std::string("steady:" + std::to_string(i)), "s");
    }
    std::set<std::string> seen;
    uint32_t layout = t.rehashes();
    size_t restarts = 0;
    int churn = 0;
    for (size_t slot = 0; slot < t.capacity(); ++slot) {
        if (t.rehashes() != layout) {
            layout = t.rehashes();
            slot = 0;
            ++restarts;
        }
        t.visit_slot(slot, [&](const auto& e) { seen.insert(e.first.str()); });
        // Between two steps, until the walk has met two rehashes: new keys (the table grows now
        // and then) and erased ones.
        if (restarts < 2) {
            for (int j = 0; j < 3; ++j) t.try_emplace(std::string("churn:" + std::to_string(churn++)), "c");
            t.erase("churn:" + std::to_string(rng() % churn));
        }
    }
    EXPECT_EQ(restarts, 2u);
    for (const auto& k : steady) EXPECT_TRUE(seen.contains(k)) << k;
}

// The slots (9 bytes each) are a large share of a small value's cost: once a table is large it
// grows in small steps, so that right after any growth its slots are still mostly full, and
// every key stays found across the rooms it passes through.
TEST(KeyTable, LargeTablesStayMostlyFullAsTheyGrow) {
    KeyTable<std::string> t;
    size_t last_cap = 0;
    for (int i = 0; i < 40000; ++i) {
        t.try_emplace("key:" + std::to_string(i), "v");
        if (t.capacity() == last_cap) continue;
        last_cap = t.capacity();
        ASSERT_EQ(t.capacity() % 16, 0u);
        if (t.capacity() > 512) EXPECT_GE(t.size() * 100 / t.capacity(), 69u) << "at " << t.size() << " keys";
        for (int j = 0; j <= i; j += 97) ASSERT_TRUE(t.contains("key:" + std::to_string(j))) << j;
    }
}

}  // namespace
}  // namespace tavri::tavmem
