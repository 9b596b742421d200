/*
 * Checks how RecEngine ranks items: track counts baskets into per-epoch rows, and related or
 * for_basket turn the decayed counts into sorted, scored lists. The small fixed baskets have
 * scores worked out by hand, and Reference recomputes scores from raw baskets for the random test.
 * Buckets are 100 seconds wide, so a timestamp divided by 100 gives its epoch. Tracking comes
 * before querying, because a query sees just what has been counted by then.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "base/json.h"
#include "rec/src/store.h"

namespace rec {
namespace {

constexpr uint64_t kB = 100;

QueryOptions with(Scoring s, double half_life = 2.0, double min_support = 1.0, uint64_t limit = 10) {
    return QueryOptions{half_life, min_support, limit, s};
}

std::vector<Recommendation> related(const RecEngine& e, const std::string& anchor, uint64_t ts,
                                    const QueryOptions& o, const std::string& model = "m") {
    // The streamed r.error() is evaluated just when the check fails, which is the one case where
    // an error exists. A failed query then yields an empty list, so the calling test can go on.
    auto r = e.related(model, anchor, ts, o);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : std::vector<Recommendation>{};
}

TEST(Related, FourBasketReferenceScores) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b"}, 0);
    e.track("m", 2, {"a", "b"}, 0);
    e.track("m", 3, {"c"}, 0);
    e.track("m", 4, {"c"}, 0);
    // a and b sit together in 2 of 4 baskets, so k11 = na = nb = 2 and n = 4. Llr has two non-zero
    // cells, each 2 * ln(2 * 4 / (2 * 2)) = 2 ln 2, and twice their sum is 8 ln 2. Cosine is 2 /
    // sqrt(4), jaccard 2 / (2 + 2 - 2) and lift 2 * 4 / 4.
    const std::pair<Scoring, double> cases[] = {
        {Scoring::Llr, 8 * std::log(2.0)}, {Scoring::Cosine, 1}, {Scoring::Jaccard, 1},
        {Scoring::Lift, 2},                {Scoring::Count, 2},
    };
    for (auto [s, want] : cases) {
        auto got = related(e, "a", 50, with(s));
        ASSERT_EQ(got.size(), 1u) << scoring_name(s);
        EXPECT_EQ(got[0].item, "b");
        EXPECT_NEAR(got[0].score, want, 1e-12) << scoring_name(s);
    }
}

TEST(Related, SingleBasketHasNoLikelihoodSignal) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b"}, 0);
    // The only non-zero cell gives 1 * ln(1 * 1 / (1 * 1)) = 0. An item scoring 0 is left out of
    // the list, while Count still reports the pair.
    EXPECT_TRUE(related(e, "a", 0, with(Scoring::Llr)).empty());
    EXPECT_EQ(related(e, "a", 0, with(Scoring::Count)), (std::vector<Recommendation>{{"b", 1}}));
}

TEST(Related, DecayAndSupport) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b"}, 5 * kB);
    // Same epoch: full weight.
    EXPECT_EQ(related(e, "a", 5 * kB, with(Scoring::Count)), (std::vector<Recommendation>{{"b", 1}}));
    // One epoch later the pair weighs 2^-1/2, below the default support of 1.
    EXPECT_TRUE(related(e, "a", 6 * kB, with(Scoring::Count)).empty());
    auto low = related(e, "a", 6 * kB, with(Scoring::Count, 2.0, 0.5));
    ASSERT_EQ(low.size(), 1u);
    EXPECT_DOUBLE_EQ(low[0].score, std::exp2(-0.5));
    // No decay: age 7 counts fully, age 8 not at all; a query before the row's epoch sees nothing.
    EXPECT_EQ(related(e, "a", 12 * kB, with(Scoring::Count, 0.0)), (std::vector<Recommendation>{{"b", 1}}));
    EXPECT_EQ(related(e, "a", 12 * kB, with(Scoring::Count, -0.0)), (std::vector<Recommendation>{{"b", 1}}));
    EXPECT_TRUE(related(e, "a", 13 * kB, with(Scoring::Count, 0.0)).empty());
    EXPECT_TRUE(related(e, "a", 4 * kB, with(Scoring::Count, 0.0)).empty());
}

TEST(Related, OptionErrorsInOrder) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b"}, 0);
    struct Case {
        double half_life;
        uint64_t limit;
        const char* want;
    };
    // The last case breaks both options and expects the limit text, which fixes the order: limit
    // is checked before half_life. NAN has its own case because comparisons with it are false, so
    // a bare half_life < 0 would let it through.
    const Case cases[] = {
        {-1, 10, "half_life must be a non-negative number"},
        {NAN, 10, "half_life must be a non-negative number"},
        {INFINITY, 10, "half_life must be a non-negative number"},
        {2, 0, "limit must be at least 1"},
        {-1, 0, "limit must be at least 1"},
    };
    for (const auto& c : cases) {
        QueryOptions o = with(Scoring::Count, c.half_life, 1, c.limit);
        auto r = e.related("m", "a", 0, o);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
        // The model "nope" was never created, so getting the option error shows that options are
        // checked before a missing model yields an empty list.
        auto fb = e.for_basket("nope", {"a"}, {}, 0, o);
        ASSERT_FALSE(fb.has_value());
        EXPECT_EQ(fb.error(), c.want);
    }
}

TEST(Related, UnknownNamesGiveEmptyListsAndCreateNothing) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b"}, 0);
    EXPECT_TRUE(related(e, "zz", 0, with(Scoring::Count)).empty());
    EXPECT_TRUE(related(e, "a", 0, with(Scoring::Count), "other").empty());
    EXPECT_EQ(e.store().find("other"), nullptr);
    EXPECT_FALSE(e.interner().find("zz").has_value());
}

TEST(Related, EqualScoresComeOutInFirstSeenOrderAndLimitCuts) {
    RecEngine e(kB);
    e.track("m", 1, {"z", "y"}, 0);  // "y" gets its id before "x"
    e.track("m", 2, {"z", "x"}, 0);
    e.track("m", 3, {"z", "w"}, 0);
    e.track("m", 4, {"z", "w"}, 0);
    auto got = related(e, "z", 0, with(Scoring::Count));
    // The ids are y 0, z 1, x 2, w 3, since names within a basket are interned in byte order. y
    // and x tie at 1 and y wins by its lower id, although x sorts first by name. The limit is
    // applied after sorting, so a limit of 2 drops x.
    EXPECT_EQ(got, (std::vector<Recommendation>{{"w", 2}, {"y", 1}, {"x", 1}}));
    EXPECT_EQ(related(e, "z", 0, with(Scoring::Count, 2, 1, 2)), (std::vector<Recommendation>{{"w", 2}, {"y", 1}}));
}

TEST(Related, LiftWithoutBasketsInTheQueryEpochGivesNothing) {
    RecEngine e(kB);
    e.track("m", 1, {"x"}, 10 * kB);
    e.track("m", 2, {"a", "b"}, 3 * kB);  // back-dated: its pair rows live at epoch 3
    // The model's basket row stays at epoch 10, and a query at epoch 3 cannot see a row from a
    // later epoch. The basket total is therefore 0, lift becomes 0 and b is dropped. Count needs
    // just the pair row, which was created at epoch 3.
    EXPECT_TRUE(related(e, "a", 3 * kB, with(Scoring::Lift)).empty());
    EXPECT_EQ(related(e, "a", 3 * kB, with(Scoring::Count)), (std::vector<Recommendation>{{"b", 1}}));
}

TEST(ForBasket, LeavesOutBasketAndExcludedItemsAndSumsAnchors) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b", "c"}, 0);
    e.track("m", 2, {"a", "d"}, 0);
    e.track("m", 3, {"b", "d"}, 0);
    auto o = with(Scoring::Count);
    auto got = e.for_basket("m", {"a", "b", "unknown"}, {"c"}, 0, o);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<Recommendation>{{"d", 2}}));
    auto twice = e.for_basket("m", {"a", "a"}, {}, 0, o);
    auto once = e.for_basket("m", {"a"}, {}, 0, o);
    ASSERT_TRUE(twice && once);
    ASSERT_EQ(twice->size(), once->size());
    // Repeated anchors are not merged: listing a twice adds its scores twice.
    for (size_t i = 0; i < once->size(); ++i) EXPECT_EQ((*twice)[i].score, 2 * (*once)[i].score);
    EXPECT_TRUE(e.for_basket("m", {"q", "r"}, {}, 0, o)->empty());
    EXPECT_TRUE(e.for_basket("none", {"a"}, {}, 0, o)->empty());
}

// Scores computed from the raw baskets, independently of the counters: decayed counts summed per
// basket, llr as 2 * sum k_ij ln(k_ij * total / (row_i * col_j)).
struct Reference {
    struct Basket {
        std::set<std::string> items;
        uint32_t epoch;
    };
    std::vector<Basket> baskets;

    // Rows hold eight slots, so just ages 0 to 7 have weight. The epoch > q test must come first,
    // because q - epoch is unsigned and would wrap. With h = 2, an age of 3 gives 2^-1.5, about
    // 0.354.
    double weight(uint32_t epoch, uint32_t q, double h) const {
        if (epoch > q || q - epoch > 7) return 0;
        return h > 0 ? std::exp2(-double(q - epoch) / h) : 1;
    }
    // An empty need matches every basket, which gives the total n. One name gives an item's
    // weight, two names give the pair's.
    double count(uint32_t q, double h, const std::vector<std::string>& need) const {
        double s = 0;
        for (const auto& b : baskets) {
            bool all = true;
            for (const auto& n : need) all = all && b.items.contains(n);
            if (all) s += weight(b.epoch, q, h);
        }
        return s;
    }
    static double llr(double k11, double na, double nb, double n) {
        // Rows are anchor present or absent, columns the other item. Sums of decayed weights can
        // round to slightly below 0, so the derived cells are clamped.
        double k[2][2] = {{k11, std::max(na - k11, 0.0)}, {std::max(nb - k11, 0.0), std::max(n - na - nb + k11, 0.0)}};
        double total = k[0][0] + k[0][1] + k[1][0] + k[1][1];
        double sum = 0;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                double row = k[i][0] + k[i][1], col = k[0][j] + k[1][j];
                // k ln k tends to 0 as k does, so empty cells add nothing. Computing them would
                // multiply 0 by minus infinity and give NaN.
                if (k[i][j] > 0) sum += k[i][j] * std::log(k[i][j] * total / (row * col));
            }
        return std::max(2 * sum, 0.0);
    }
    double score(Scoring s, double k11, double na, double nb, double n) const {
        switch (s) {
            case Scoring::Llr: return llr(k11, na, nb, n);
            case Scoring::Cosine: return k11 / std::sqrt(na * nb);
            case Scoring::Jaccard: return k11 / (na + nb - k11);
            case Scoring::Lift: return n <= 0 ? 0 : k11 * n / (na * nb);
            case Scoring::Count: return k11;
        }
        return 0;
    }
};

TEST(Related, MatchesReferenceOnRandomBaskets) {
    std::mt19937_64 rng(7);
    RecEngine e(kB);
    Reference ref;
    const std::vector<std::string> items = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    for (uint64_t id = 0; id < 400; ++id) {
        uint32_t epoch = static_cast<uint32_t>(id / 40);  // ten epochs, in time order
        std::vector<std::string> basket;
        std::set<std::string> set;
        size_t n = 1 + rng() % 4;
        for (size_t i = 0; i < n; ++i) {
            // Skewed draw so that scores differ between items.
            const std::string& it = items[std::min<size_t>(rng() % 8, rng() % 8)];
            basket.push_back(it);
            set.insert(it);
        }
        ASSERT_TRUE(e.track("m", id, basket, epoch * kB + 1));
        ref.baskets.push_back({set, epoch});
    }
    for (double h : {0.0, 1.0, 2.0, 3.5})
        for (Scoring s : {Scoring::Llr, Scoring::Cosine, Scoring::Jaccard, Scoring::Lift, Scoring::Count})
            for (uint32_t q : {9u, 12u}) {
                // q = 9 sees epochs 2 to 9 and q = 12 sees 5 to 9, so rows drop out by age in
                // both. The limit of 100 exceeds the seven possible items, so nothing is cut.
                QueryOptions o = with(s, h, 0.5, 100);
                auto got = related(e, "p1", q * kB, o);
                std::map<std::string, double> want;
                double n = ref.count(q, h, {}), na = ref.count(q, h, {"p1"});
                for (const auto& b : items) {
                    if (b == "p1") continue;
                    double k11 = ref.count(q, h, {"p1", b});
                    if (k11 < 0.5 || !(k11 > 0)) continue;
                    double sc = ref.score(s, k11, na, ref.count(q, h, {b}), n);
                    if (sc > 0) want[b] = sc;
                }
                ASSERT_EQ(got.size(), want.size()) << scoring_name(s) << " h=" << h << " q=" << q;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_TRUE(want.contains(got[i].item));
                    EXPECT_NEAR(got[i].score, want[got[i].item], 1e-9 * std::max(1.0, want[got[i].item]));
                    if (i) {
                        EXPECT_GE(got[i - 1].score, got[i].score);
                    }
                }
            }
}

TEST(Stats, SizesAndTotals) {
    RecEngine e(kB);
    e.track("m", 1, {"a", "b", "c"}, 0);
    e.track("m", 1, {"a", "d"}, 0);  // repeat: interns d only
    e.track("m", 2, {}, 0);
    // Pairs are stored in both directions, so three items give 3 * 2 = 6. The repeat raises
    // catalogue_items to 4 but leaves items at 3, and the empty basket counts neither as a basket
    // nor as skipped.
    std::string want =
        R"({"catalogue_items":4,"bucket_secs":100,"buckets":8,"generation":null,"wal_bytes":null,)"
        R"("models":{"m":{"items":3,"pairs":6,"baskets":1,"baskets_skipped":0,"saturated_counters":0,)"
        R"("approx_bytes":736}}})";
    EXPECT_EQ(base::to_json(e.stats()), want);
    EXPECT_EQ(base::to_json(RecEngine(kB).stats()),
              R"({"catalogue_items":0,"bucket_secs":100,"buckets":8,"generation":null,"wal_bytes":null,"models":{}})");
}

}  // namespace
}  // namespace rec
