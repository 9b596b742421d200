/*
 * Checks the counters beneath the rankings: how a Row ages its eight slots, how a Model remembers
 * basket ids, and how RecEngine::track uses both. Slot k of a row or seen ring belongs to the
 * epoch k before its own. A newer epoch shifts the slots up and drops those past 7, while an older
 * one never moves them back. track returns true just for a basket it counted.
 */
#include <gtest/gtest.h>

#include "rec/src/store.h"

namespace rec {
namespace {

using Counts = std::array<uint32_t, 8>;
constexpr uint64_t kB = 100;  // bucket width used by these tests: ts = epoch * kB

// Looks up without creating anything: the result is null if the model, the name or the row is
// missing. The pointer refers to the row inside the engine, not to a copy.
const Row* item_row(const RecEngine& e, const std::string& model, const std::string& name) {
    const Model* m = e.store().find(model);
    auto id = e.interner().find(name);
    if (!m || !id) return nullptr;
    auto it = m->item_counts.find(*id);
    return it == m->item_counts.end() ? nullptr : &it->second;
}

const Row* pair_row(const RecEngine& e, const std::string& model, const std::string& a, const std::string& b) {
    const Model* m = e.store().find(model);
    auto ia = e.interner().find(a), ib = e.interner().find(b);
    if (!m || !ia || !ib) return nullptr;
    auto outer = m->pair_counts.find(*ia);
    if (outer == m->pair_counts.end()) return nullptr;
    auto it = outer->second.find(*ib);
    return it == outer->second.end() ? nullptr : &it->second;
}

TEST(RowBump, AgesSlotsByTheGap) {
    struct Case {
        uint32_t start_epoch;
        Counts start;
        uint32_t bump_epoch;
        Counts want;
        uint32_t want_epoch;
    };
    // Going from 10 to 13 shifts by 3: slots 0 to 4 land in 3 to 7, the values 6, 7 and 8 fall
    // out, and slot 0 starts at 1. A gap of 7 keeps just the old slot 0, and 8 or more clears the
    // row, however large the gap. Bumping epoch 7 on a row at 10 raises slot 3 from 2 to 3; epoch
    // 2 is 8 behind and changes nothing.
    const Case cases[] = {
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 10, {6, 4, 3, 2, 1, 6, 7, 8}, 10},
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 13, {1, 0, 0, 5, 4, 3, 2, 1}, 13},
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 17, {1, 0, 0, 0, 0, 0, 0, 5}, 17},
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 18, {1, 0, 0, 0, 0, 0, 0, 0}, 18},
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 4000000000u, {1, 0, 0, 0, 0, 0, 0, 0}, 4000000000u},
        // A basket older than the row lands in its own slot while the row holds it; the row stays.
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 7, {5, 4, 3, 3, 1, 6, 7, 8}, 10},
        {10, {5, 4, 3, 2, 1, 6, 7, 8}, 2, {5, 4, 3, 2, 1, 6, 7, 8}, 10},
    };
    for (const auto& c : cases) {
        Row r{c.start, c.start_epoch};
        uint64_t sat = 0;
        r.bump(c.bump_epoch, sat);
        EXPECT_EQ(r.counts, c.want) << "bump " << c.start_epoch << " -> " << c.bump_epoch;
        EXPECT_EQ(r.epoch, c.want_epoch);
        EXPECT_EQ(sat, 0u);
    }
}

TEST(RowBump, SaturatesInsteadOfWrapping) {
    Row r{{kCounterMax, 0, 0, 0, 0, 0, 0, 0}, 3};
    uint64_t sat = 0;
    r.bump(3, sat);
    r.bump(3, sat);
    EXPECT_EQ(r.counts[0], kCounterMax);
    // Each bump that finds the counter full adds one to sat, so lost counts stay visible.
    EXPECT_EQ(sat, 2u);
}

TEST(RotateSeen, MovesSetsForwardOnly) {
    Model m = Model::at(5);
    for (uint64_t k = 0; k < 8; ++k) m.seen[k].insert(100 + k);
    m.rotate_seen(5);
    EXPECT_TRUE(m.seen[0].contains(100));
    // Moving from 5 to 7 shifts by two: the set holding 100 goes from slot 0 to 2 and 105 from 5
    // to 7. 106 and 107 would land in slots 8 and 9 and are forgotten.
    m.rotate_seen(7);
    EXPECT_TRUE(m.seen[0].empty());
    EXPECT_TRUE(m.seen[1].empty());
    EXPECT_TRUE(m.seen[2].contains(100));
    EXPECT_TRUE(m.seen[7].contains(105));
    EXPECT_FALSE(m.was_seen(106));
    m.rotate_seen(3);  // earlier: nothing moves back
    EXPECT_EQ(m.seen_epoch, 7u);
    m.rotate_seen(15);
    for (const auto& s : m.seen) EXPECT_TRUE(s.empty());
}

TEST(Track, EmptyBasketCreatesTheModelOnly) {
    RecEngine e(kB);
    // An empty basket is refused, but the model it creates takes its epoch from the timestamp, 700
    // / 100 = 7.
    EXPECT_FALSE(e.track("m", 1, {}, 7 * kB));
    const Model* m = e.store().find("m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->baskets.epoch, 7u);
    EXPECT_EQ(m->seen_epoch, 7u);
    EXPECT_EQ(m->baskets.counts, Counts{});
    EXPECT_EQ(m->baskets_total, 0u);
}

TEST(Track, RepeatsCountOnceAndPairsAreSymmetric) {
    RecEngine e(kB);
    EXPECT_TRUE(e.track("m", 1, {"b", "a", "b"}, 0));
    // Distinct names get ids in byte order.
    EXPECT_EQ(e.interner().names, (std::vector<std::string>{"a", "b"}));
    const Counts one{1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(item_row(e, "m", "a")->counts, one);
    EXPECT_EQ(item_row(e, "m", "b")->counts, one);
    EXPECT_EQ(*pair_row(e, "m", "a", "b"), *pair_row(e, "m", "b", "a"));
    EXPECT_EQ(pair_row(e, "m", "a", "b")->counts, one);
    EXPECT_EQ(e.store().find("m")->baskets.counts, one);
    EXPECT_EQ(pair_row(e, "m", "a", "a"), nullptr);

    EXPECT_TRUE(e.track("m", 2, {"c", "c"}, 0));
    EXPECT_EQ(item_row(e, "m", "c")->counts, one);
    // A basket with one distinct item must not leave even an empty inner map behind.
    EXPECT_EQ(e.store().find("m")->pair_counts.count(*e.interner().find("c")), 0u);
}

TEST(Track, DistinctItemLimit) {
    auto names = [](int n, int distinct) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back("i" + std::to_string(i % distinct));
        return v;
    };
    RecEngine e(kB, 50);
    EXPECT_TRUE(e.track("m", 1, names(50, 50), 0));
    EXPECT_FALSE(e.track("m", 2, names(51, 51), 0));
    EXPECT_EQ(e.store().find("m")->baskets_skipped, 1u);
    EXPECT_EQ(e.interner().names.size(), 50u);  // the refused basket interned nothing
    // The limit applies to distinct names: these 60 entries repeat i0 to i49, so 50 remain and the
    // basket fits.
    EXPECT_TRUE(e.track("m", 2, names(60, 50), 0));  // not remembered: the same id counts now
    EXPECT_EQ(e.store().find("m")->baskets_total, 2u);

    RecEngine none(kB, 0);
    EXPECT_FALSE(none.track("m", 1, {"a"}, 0));
    EXPECT_EQ(none.store().find("m")->baskets_skipped, 1u);
}

TEST(Track, BasketIdsAreRememberedForEightEpochsPerModel) {
    RecEngine e(kB);
    EXPECT_TRUE(e.track("m", 9, {"a", "b"}, 10 * kB));
    EXPECT_FALSE(e.track("m", 9, {"a", "new"}, 10 * kB + 5));
    EXPECT_TRUE(e.interner().find("new").has_value());  // a refused repeat still interns
    EXPECT_EQ(item_row(e, "m", "new"), nullptr);
    EXPECT_EQ(item_row(e, "m", "a")->counts[0], 1u);
    // Epoch 17 is 7 after the basket, so its id is still in the last seen slot. At 18 it has
    // dropped out and the same id counts as a new basket.
    EXPECT_FALSE(e.track("m", 9, {"a"}, 17 * kB));
    EXPECT_TRUE(e.track("other", 9, {"a"}, 17 * kB));
    EXPECT_TRUE(e.track("m", 9, {"a"}, 18 * kB));
    EXPECT_EQ(e.store().find("m")->baskets_total, 2u);
}

TEST(Track, BackDatedBaskets) {
    RecEngine e(kB);
    EXPECT_TRUE(e.track("m", 1, {"a", "b"}, 10 * kB));
    // Three epochs back: counted into the older slot; no row or seen ring moves back.
    EXPECT_TRUE(e.track("m", 2, {"a", "b"}, 7 * kB));
    const Row* ab = pair_row(e, "m", "a", "b");
    EXPECT_EQ(ab->epoch, 10u);
    EXPECT_EQ(ab->counts, (Counts{1, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(e.store().find("m")->seen_epoch, 10u);
    EXPECT_FALSE(e.track("m", 2, {"a", "b"}, 10 * kB));  // remembered in its own seen slot
    // Eight or more epochs back it can no longer be told from a repeat: refused.
    EXPECT_FALSE(e.track("m", 3, {"a", "b"}, 2 * kB));
    EXPECT_EQ(e.store().find("m")->baskets_total, 2u);
}

TEST(Track, ZeroBucketWidthMeansOneSecond) {
    RecEngine e(0);
    // A width of 0 must not reach the division of ts by width; with a width of 1 the epoch equals
    // the timestamp, 42.
    EXPECT_TRUE(e.track("m", 1, {"a"}, 42));
    EXPECT_EQ(item_row(e, "m", "a")->epoch, 42u);
}

}  // namespace
}  // namespace rec
