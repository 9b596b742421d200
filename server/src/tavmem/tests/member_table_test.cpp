#include "server/src/tavmem/member_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavri::tavmem {
namespace {

std::set<std::string> members_of(const MemberSet& s) {
    std::set<std::string> out;
    for (const auto& m : s) EXPECT_TRUE(out.insert(m).second) << "member seen twice: " << m;
    return out;
}

// Random inserts and erases (by key and through iterators) against std::set, with keys that
// share long prefixes and collide in their seven control bits, through growth from empty, the
// room given back when a table empties, and runs of deleted slots that later probes must cross.
TEST(MemberTable, SetAgreesWithStdSetThroughGrowthAndDeletion) {
    std::mt19937_64 rng(7);
    for (size_t universe : {3u, 40u, 5000u}) {
        SCOPED_TRACE(universe);
        MemberSet s;
        std::set<std::string> ref;
        auto key = [&] { return "element:" + std::to_string(rng() % universe) + std::string(rng() % 2 ? 20 : 0, 'x'); };
        for (int round = 0; round < 40000; ++round) {
            std::string k = key();
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    EXPECT_EQ(s.insert(k).second, ref.insert(k).second);
                    break;
                case 3:
                case 4:
                    EXPECT_EQ(s.erase(k), ref.erase(k));
                    break;
                case 5:
                    EXPECT_EQ(s.contains(k), ref.contains(k)) << k;
                    break;
                case 6: {
                    // Erase every member with a given last digit through the iterator.
                    char d = static_cast<char>('0' + rng() % 10);
                    auto pred = [&](const std::string& m) { return m.find(d) != std::string::npos && m.back() == d; };
                    EXPECT_EQ(s.erase_if(pred), std::erase_if(ref, pred));
                    break;
                }
                default:
                    if (rng() % 500 == 0) {
                        // Emptied completely, then refilled.
                        for (auto it = s.begin(); it != s.end();) it = s.erase(it);
                        ref.clear();
                        EXPECT_TRUE(s.empty());
                    }
            }
            ASSERT_EQ(s.size(), ref.size());
        }
        EXPECT_EQ(members_of(s), ref);
        for (const auto& m : ref) EXPECT_TRUE(s.contains(m)) << m;
        size_t stored = 0;
        for (const auto& m : ref) stored += stored_item_bytes(m);
        EXPECT_EQ(s.stored_bytes(), stored);
        MemberSet copy = s;
        EXPECT_TRUE(copy == s);
        EXPECT_EQ(copy.stored_bytes(), stored);
        MemberSet moved = std::move(copy);
        EXPECT_EQ(members_of(moved), ref);
        EXPECT_EQ(moved.stored_bytes(), stored);
        EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from table is empty and usable
        copy.insert("again");
        EXPECT_EQ(copy.size(), 1u);
        EXPECT_EQ(copy.stored_bytes(), stored_item_bytes("again"));
    }
}

TEST(MemberTable, RoomFollowsTheMemberCount) {
    // Small tables grow by about half and may be full; every member stays findable through each
    // step and into the first probed size.
    FieldMap h;
    const size_t rooms[] = {2, 2, 4, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13, 16, 16, 16, 32};
    for (size_t n = 0; n < std::size(rooms); ++n) {
        h.insert_or_assign("f" + std::to_string(n), "v");
        EXPECT_EQ(h.capacity(), rooms[n]) << n + 1 << " fields";
        for (size_t k = 0; k <= n; ++k) ASSERT_TRUE(h.contains("f" + std::to_string(k))) << n << " " << k;
        EXPECT_FALSE(h.contains("f" + std::to_string(n + 1)));
    }
    for (size_t k = 0; k < std::size(rooms); ++k) EXPECT_EQ(h.erase("f" + std::to_string(k)), 1u);
    EXPECT_TRUE(h.empty());

    MemberSet s;
    EXPECT_EQ(s.capacity(), 0u);  // an empty value takes no allocation
    for (int i = 0; i < 100000; ++i) s.insert("m" + std::to_string(i));
    EXPECT_LE(s.capacity(), 262144u);  // at least half full after growing
    for (int i = 0; i < 99990; ++i) s.erase("m" + std::to_string(i));
    EXPECT_LE(s.capacity(), 64u);  // given back as it empties
    EXPECT_EQ(members_of(s).size(), 10u);
    // Many erases through iterators never move the members left behind.
    MemberSet t;
    for (int i = 0; i < 1000; ++i) t.insert(std::to_string(i));
    const std::string* kept = &*t.find("500");
    t.erase_if([](const std::string& m) { return m != "500"; });
    EXPECT_EQ(&*t.find("500"), kept);
    EXPECT_EQ(t.size(), 1u);
}

TEST(MemberTable, FieldMapAssignsAndReportsNewFields) {
    std::mt19937_64 rng(11);
    FieldMap h;
    std::map<std::string, std::string> ref;
    for (int round = 0; round < 30000; ++round) {
        std::string f = "field:" + std::to_string(rng() % 3000);
        std::string v = std::to_string(rng()) + (rng() % 5 ? "" : "\xff");  // some not UTF-8
        switch (rng() % 4) {
            case 0: {
                bool fresh = !ref.contains(f);
                ref[f] = v;
                EXPECT_EQ(h.assign_hashed(f, v, FieldMap::hash_of(f)).second, fresh);
                break;
            }
            case 1: {
                bool fresh = ref.emplace(f, v).second;
                EXPECT_EQ(h.emplace(f, v).second, fresh);  // an existing value is kept
                break;
            }
            case 2:
                EXPECT_EQ(h.erase(f), ref.erase(f));
                break;
            default: {
                auto it = h.find(f);
                auto r = ref.find(f);
                ASSERT_EQ(it == h.end(), r == ref.end());
                if (r != ref.end()) {
                    EXPECT_EQ(it->second, r->second);
                }
            }
        }
    }
    std::map<std::string, std::string> seen;
    for (const auto& [f, v] : h) seen.emplace(f, v);
    EXPECT_EQ(seen, ref);
    // Values of other lengths were assigned over old ones: the running stored size followed.
    size_t stored = 0;
    for (const auto& [f, v] : ref) stored += stored_field_bytes(f, v);
    EXPECT_EQ(h.stored_bytes(), stored);
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.stored_bytes(), 0u);
    EXPECT_EQ(h.begin(), h.end());
    h.insert_or_assign("a", "1");
    EXPECT_EQ(h.find("a")->second, "1");
}

}  // namespace
}  // namespace tavri::tavmem
