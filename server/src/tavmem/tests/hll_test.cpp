/*
 * Checks the HyperLogLog text value from its exact encoding through growth, rejection and
 * estimate. Values start as a sparse list of set registers and switch to one character per
 * register once more than 750 are set.
 */
#include "server/src/tavmem/hll.h"

#include <gtest/gtest.h>

namespace tavri::hll {
namespace {

TEST(Hll, Encodings) {
    EXPECT_EQ(encode_sparse({{0, 1}}), "HYLLsAAAB");
    // Four base64url digits hold index * 64 + rank: D__z is 3, 63, 63, 51, the highest index and
    // rank.
    EXPECT_EQ(encode_sparse({{16383, 51}}), "HYLLsD__z");
    EXPECT_EQ(encode_sparse({{5, 3}}), "HYLLsAAFD");
    Registers zero{};
    EXPECT_EQ(encode_dense(zero), "HYLLd" + std::string(16384, '0'));
    EXPECT_EQ(estimate(histogram_of(zero)), 0u);
}

TEST(Hll, SparseTurnsDenseAfter750Registers) {
    std::string t = "HYLLs";
    std::vector<std::string> elems;
    // Add elements until exactly 750 registers are set, then one more register.
    Registers seen{};
    size_t set = 0;
    for (int i = 0; set < 750; ++i) {
        std::string e = "e" + std::to_string(i);
        auto [idx, r] = index_and_rank(e);
        // A repeated register adds no new entry, so only fresh ones count towards 750.
        if (seen[idx]) continue;
        seen[idx] = 1;
        ++set;
        ASSERT_EQ(add_elements(t, {e}), AddOutcome::Changed);
    }
    EXPECT_EQ(t.size(), 5u + 4 * 750);
    std::string before = t;
    EXPECT_EQ(add_elements(t, {}), AddOutcome::Unchanged);
    EXPECT_EQ(t, before);
    for (int i = 100000;; ++i) {
        std::string e = "f" + std::to_string(i);
        if (seen[index_and_rank(e).first]) continue;
        ASSERT_EQ(add_elements(t, {e}), AddOutcome::Changed);
        break;
    }
    EXPECT_EQ(t.size(), kDenseSize);
    EXPECT_EQ(t[4], 'd');
}

TEST(Hll, InvalidTexts) {
    // Among these: rank 0, rank 52 (digit 0), descending indexes 1 then 0, and index 16384 (E).
    for (const std::string& bad : std::vector<std::string>{"HYLL", "HYLLx", "HYLLsAAA", "HYLLsAAAA", "HYLLsAAA0", "HYLLsAABAAAB", "HYLLsEAAB",
                            "HYLLd" + std::string(16383, '0'), "HYLLd" + std::string(16385, '0')}) {
        EXPECT_FALSE(decode(bad).has_value()) << bad;
        EXPECT_FALSE(histogram_of_value(bad).has_value()) << bad;
    }
}

TEST(Hll, EstimateIsClose) {
    std::string t = "HYLLs";
    std::vector<std::string> store;
    for (int i = 0; i < 100000; ++i) store.push_back("member:" + std::to_string(i));
    // The views point into store, so it must be full before they are taken.
    std::vector<std::string_view> views(store.begin(), store.end());
    add_elements(t, views);
    auto h = histogram_of_value(t);
    ASSERT_TRUE(h);
    double e = static_cast<double>(estimate(*h));
    // With 16384 registers the standard error is about 0.8%, well inside 3%.
    EXPECT_NEAR(e, 100000, 100000 * 0.03);
}

}  // namespace
}  // namespace tavri::hll
