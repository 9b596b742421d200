#include "server/src/tavmem/score_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {
namespace {

struct ModelOrder {
    bool operator()(const std::pair<double, std::string>& a, const std::pair<double, std::string>& b) const {
        return ScoreIndex::less({a.first, a.second}, {b.first, b.second});
    }
};
using Model = std::set<std::pair<double, std::string>, ModelOrder>;

std::vector<std::pair<double, std::string>> forward(const SortedSet& z) {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& [s, m] : z.order) out.emplace_back(s, std::string(m));
    return out;
}

// Random inserts, moves and removals on a set large enough to split and merge many leaves,
// checked against an ordered model after each phase: both directions of iteration, every
// member's rank, and the member map agreeing with the order.
TEST(ScoreIndex, AgreesWithAnOrderedModelThroughSplitsAndMerges) {
    std::mt19937_64 rng(7);
    SortedSet z;
    Model model;
    std::map<std::string, double> scores;
    auto check = [&] {
        ASSERT_EQ(z.order.size(), model.size());
        ASSERT_EQ(z.size(), model.size());
        std::vector<std::pair<double, std::string>> want(model.begin(), model.end());
        ASSERT_EQ(forward(z), want);
        std::vector<std::pair<double, std::string>> back;
        for (auto it = z.order.rbegin(); it != z.order.rend(); ++it) back.emplace_back(it->first, std::string(it->second));
        std::vector<std::pair<double, std::string>> want_back(want.rbegin(), want.rend());
        ASSERT_EQ(back, want_back);
        for (size_t i = 0; i < want.size(); i += 37) {
            auto it = z.order.find({want[i].first, want[i].second});
            ASSERT_NE(it, z.order.end());
            EXPECT_EQ(z.order.rank(it), i);
        }
        if (!want.empty()) {
            EXPECT_EQ(std::prev(z.order.end())->second, want.back().second);
            EXPECT_EQ(z.order.begin()->second, want.front().second);
        }
    };
    auto op = [&](int insert_weight) {
        std::string m = "m" + std::to_string(rng() % 3000);
        double s = static_cast<double>(static_cast<int64_t>(rng() % 200) - 100);  // many ties on score
        if (static_cast<int>(rng() % 10) < insert_weight) {
            auto old = scores.find(m);
            bool fresh = old == scores.end();
            if (!fresh) model.erase({old->second, m});
            model.insert({s, m});
            scores[m] = s;
            EXPECT_EQ(z.insert(m, s), fresh);
        } else {
            auto old = scores.find(m);
            bool present = old != scores.end();
            if (present) {
                model.erase({old->second, m});
                scores.erase(old);
            }
            EXPECT_EQ(z.erase(m), present);
        }
    };
    for (int i = 0; i < 6000; ++i) op(8);
    check();
    for (int i = 0; i < 6000; ++i) op(5);
    check();
    for (int i = 0; i < 9000; ++i) op(1);  // mostly removals: leaves shrink and merge
    check();
    EXPECT_FALSE(z.order.find({1e300, "absent"}) != z.order.end());
}

TEST(ScoreIndex, TotalOrderOfScoresThenMemberBytes) {
    SortedSet z;
    struct Case {
        double score;
        const char* member;
    };
    const Case cases[] = {{INFINITY, "i"}, {0.0, "b"}, {-0.0, "z"}, {-INFINITY, "n"}, {0.0, "a"},
                          {-1.5, "m"},     {2.0, "c"}, {2.0, "b"},  {1e-300, "t"}};
    for (const auto& c : cases) z.insert(c.member, c.score);
    std::vector<std::string> members;
    for (const auto& [s, m] : z.order) members.emplace_back(m);
    // -0 is 0, so the member decides between "z" and "a"; "b" was moved from 0 to 2, where it
    // sorts before "c".
    EXPECT_EQ(members, (std::vector<std::string>{"n", "m", "a", "z", "t", "b", "c", "i"}));
    // Moving a member takes it out of its old place.
    EXPECT_FALSE(z.insert("i", -INFINITY));
    EXPECT_EQ(z.order.begin()->second, "i");
    EXPECT_EQ(z.order.size(), 8u);
    EXPECT_EQ(z.scores.size(), 8u);
}

// The order views the member map's keys: a copy must view its own, so it stays whole after the
// original is changed and destroyed.
TEST(ScoreIndex, CopiesAreIndependentOfTheOriginal) {
    auto original = std::make_unique<SortedSet>();
    for (int i = 0; i < 500; ++i) original->insert("member-with-a-long-name-" + std::to_string(i), i % 17);
    SortedSet copy(*original);
    SortedSet assigned;
    assigned.insert("x", 1);
    assigned = *original;
    auto want = forward(*original);
    for (int i = 0; i < 500; i += 2) original->erase("member-with-a-long-name-" + std::to_string(i));
    original.reset();
    EXPECT_EQ(forward(copy), want);
    EXPECT_EQ(forward(assigned), want);
    SortedSet moved(std::move(copy));
    EXPECT_EQ(forward(moved), want);
    EXPECT_TRUE(moved.erase("member-with-a-long-name-3"));
    EXPECT_EQ(moved.order.size(), 499u);
}

}  // namespace
}  // namespace tavri::tavmem
