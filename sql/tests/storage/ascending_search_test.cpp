/*
 * Compares storage_search::ascending_lower_bound with std::lower_bound on key runs of several
 * shapes and lengths, including the empty run. The test builds the runs in ascending order, which
 * both searches rely on, and the helper derives the probes from the keys themselves.
 */
#include "sql/src/storage/ascending_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace sql {
namespace {

// Every probe (each key, its neighbours, the ends of the range) answers what std::lower_bound
// answers, over runs the probing guesses well (dense), badly (a few huge gaps, keys growing
// exponentially, a dense block beside a far outlier) and at the limits of the key range.
template <class Key>
void expect_lower_bounds(const std::vector<Key>& keys, const char* what) {
    // The search sees the keys only through this index callback, which refers to the vector and
    // does not copy it.
    const auto at = [&](size_t i) { return keys[i]; };
    std::vector<Key> probes = {std::numeric_limits<Key>::min(), std::numeric_limits<Key>::max()};
    for (Key k : keys) {
        probes.push_back(k);
        // Without these two guards, k - 1 or k + 1 at the end of the range would overflow for
        // signed keys and wrap round for unsigned ones.
        if (k != std::numeric_limits<Key>::min()) probes.push_back(k - 1);
        if (k != std::numeric_limits<Key>::max()) probes.push_back(k + 1);
    }
    for (Key p : probes) {
        const size_t want = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), p) - keys.begin());
        ASSERT_EQ(storage_search::ascending_lower_bound(keys.size(), p, at), want) << what << ", key " << p;
    }
}

TEST(AscendingSearchTest, AgreesWithLowerBoundOverDenseSparseAndSkewedRuns) {
    std::mt19937_64 rng(5);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{9}, size_t{10}, size_t{1000}, size_t{5000}}) {
        std::vector<int64_t> dense, gaps, skewed, outlier, extremes;
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < n; ++i) {
            dense.push_back(static_cast<int64_t>(i) - 3);
            // Each step adds at least 1, so the run stays strictly ascending; the first key lies
            // between -49 and -47. About one step in a hundred also jumps by 2^40.
            gaps.push_back((gaps.empty() ? -50 : gaps.back()) + 1 + static_cast<int64_t>(rng() % 3) +
                           (rng() % 100 == 0 ? int64_t{1} << 40 : 0));
            outlier.push_back(i + 1 == n ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(i));
            ids.push_back(i + 1 == n ? std::numeric_limits<uint64_t>::max() : i * 2 + 1);
        }
        // The cap of 62 makes 2^61 the largest key, so the shift stays inside int64_t.
        for (size_t i = 0; i < std::min<size_t>(n, 62); ++i) skewed.push_back(int64_t{1} << i);
        for (size_t i = 0; i < std::min<size_t>(n, 40); ++i) {
            extremes.push_back(std::numeric_limits<int64_t>::min() + static_cast<int64_t>(i));
        }
        // With all 40 keys the last one is max - 39 + 39, exactly the maximum, without
        // overflowing.
        for (size_t i = 0; i < std::min<size_t>(n, 40); ++i)
            extremes.push_back(std::numeric_limits<int64_t>::max() - 39 + static_cast<int64_t>(i));
        expect_lower_bounds(dense, "dense");
        expect_lower_bounds(gaps, "gaps");
        expect_lower_bounds(skewed, "skewed");
        expect_lower_bounds(outlier, "outlier");
        expect_lower_bounds(extremes, "extremes");
        expect_lower_bounds(ids, "unsigned ids");
    }
}

}  // namespace
}  // namespace sql
