#include "sql/src/storage/int_key_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace sql {
namespace {

using Model = std::map<int64_t, uint64_t>;

// The map and the model hold the same entries in the same order, from every start, and answer
// every probe in [lo, hi] alike.
void expect_same(const IntKeyMap& m, const Model& model, int64_t lo, int64_t hi) {
    ASSERT_EQ(m.size(), model.size());
    std::vector<std::pair<int64_t, uint64_t>> got;
    m.walk(std::nullopt, [&](int64_t k, uint64_t v) {
        got.emplace_back(k, v);
        return true;
    });
    const std::vector<std::pair<int64_t, uint64_t>> want(model.begin(), model.end());
    ASSERT_EQ(got, want);
    for (int64_t k = lo; k <= hi; ++k) {
        auto want = model.find(k);
        ASSERT_EQ(m.find(k), want == model.end() ? std::nullopt : std::optional<uint64_t>(want->second)) << k;
        // The first two entries of a walk from k, and that the walk stops when told.
        std::vector<int64_t> from;
        m.walk(k, [&](int64_t key, uint64_t) {
            from.push_back(key);
            return from.size() < 2;
        });
        std::vector<int64_t> want_from;
        for (auto it = model.lower_bound(k); it != model.end() && want_from.size() < 2; ++it) want_from.push_back(it->first);
        ASSERT_EQ(from, want_from) << k;
    }
}

// Keys appended in ascending order across chunk boundaries (the load), then reassigned, erased
// (enough to make the run rewrite itself), revived, written below and inside the appended
// range, and given the value the run uses for a dead slot: each step against an ordered map.
TEST(IntKeyMapTest, AgreesWithAnOrderedMapUnderMixedChanges) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 4; ++round) {
        IntKeyMap m;
        Model model;
        int64_t next = -40 + static_cast<int64_t>(rng() % 80);
        const int64_t first = next;
        for (int k = 0; k < 2500 + static_cast<int>(rng() % 1000); ++k) {
            m.assign(next, static_cast<uint64_t>(next) * 7);
            model[next] = static_cast<uint64_t>(next) * 7;
            next += 1 + static_cast<int64_t>(rng() % 3);
        }
        expect_same(m, model, first - 3, next + 3);
        for (int k = 0; k < 4000; ++k) {
            const int64_t key = first - 20 + static_cast<int64_t>(rng() % static_cast<uint64_t>(next - first + 40));
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    m.erase(key);
                    model.erase(key);
                    break;
                case 3: {
                    const uint64_t v = rng() % 1000;
                    m.assign(key, v);
                    model[key] = v;
                    break;
                }
                case 4:
                    m.assign(key, UINT64_MAX);
                    model[key] = UINT64_MAX;
                    break;
                case 5:
                    if (!model.empty()) {
                        m.erase(model.rbegin()->first);
                        model.erase(std::prev(model.end()));
                    }
                    break;
                default:
                    m.assign(next, 5);
                    model[next] = 5;
                    ++next;
            }
        }
        expect_same(m, model, first - 22, next + 3);
        IntKeyMap moved = std::move(m);
        expect_same(moved, model, first - 22, next + 3);
        moved.clear();
        expect_same(moved, {}, first, first + 3);
        moved.assign(3, 4);
        expect_same(moved, {{3, 4}}, 0, 5);
    }
}

}  // namespace
}  // namespace sql
