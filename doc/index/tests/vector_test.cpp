/*
 * Checks the distance formulas, then drives VectorIndex through its life cycle: rejected and
 * skipped documents, growth past the size at which a graph appears, and removal until the graph is
 * dropped. Graph results are judged against an exhaustive ranking computed with the same distance
 * function.
 */
#include "doc/index/vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace tavri;

namespace {

base::Document vec_doc(const std::vector<float>& v) {
    base::Array a;
    for (float x : v) a.push_back(base::Document(static_cast<double>(x)));
    base::Object o;
    o.insert_or_assign("emb", base::Document(std::move(a)));
    return base::Document(std::move(o));
}

TEST(VectorTest, DistancesAndDimension) {
    EXPECT_FLOAT_EQ(vector::distance({1, 0}, {1, 0}, VectorMetric::Cosine), 0);
    EXPECT_FLOAT_EQ(vector::distance({1, 0}, {-1, 0}, VectorMetric::Cosine), 2);
    EXPECT_FLOAT_EQ(vector::distance({0, 0}, {1, 0}, VectorMetric::Cosine), 1);
    EXPECT_FLOAT_EQ(vector::distance({0, 0}, {3, 4}, VectorMetric::Euclidean), 5);
    // The dot product is 3 + 8 = 11, negated so that a smaller value still means closer.
    EXPECT_FLOAT_EQ(vector::distance({1, 2}, {3, 4}, VectorMetric::DotProduct), -11);
    EXPECT_EQ(vector::metric_from_name("dot_product"), VectorMetric::DotProduct);
    EXPECT_EQ(vector::metric_from_name("other"), VectorMetric::Cosine);

    VectorIndex ix("emb", 3, VectorMetric::Cosine);
    auto bad = ix.add(1, vec_doc({1, 2}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "vector dimension mismatch: expected 3, got 2");
    EXPECT_TRUE(ix.vectors.empty());
    base::Document not_numbers;
    // The length fits the dimension, so the string alone causes the skip; unlike a wrong length,
    // it is not an error.
    not_numbers.set("emb", base::Document(base::Array{base::Document("x"), base::Document(1), base::Document(2)}));
    EXPECT_TRUE(ix.add(2, not_numbers).has_value());
    EXPECT_TRUE(ix.vectors.empty());
}

// Top-10 recall of the graph search at ef_search 50 against the exhaustive answer.
TEST(VectorTest, GraphRecallAndThresholds) {
    // The fixed seed repeats the data, but graph levels come from a separate, randomly seeded
    // generator, so recall can vary between runs.
    std::mt19937 rng(11);
    std::normal_distribution<float> nd;
    const uint64_t dim = 16, n = 2000;
    VectorIndex ix("emb", dim, VectorMetric::Euclidean);
    std::vector<std::vector<float>> all;
    for (uint64_t i = 0; i < n; ++i) {
        std::vector<float> v(dim);
        for (auto& x : v) x = nd(rng);
        all.push_back(v);
        ASSERT_TRUE(ix.add(i + 1, vec_doc(v)).has_value());
        if (i + 1 == 999) {
            EXPECT_FALSE(ix.graph.has_value());
        }
        if (i + 1 == 1000) {
            EXPECT_TRUE(ix.graph.has_value());
        }
    }
    double hits = 0;
    const int queries = 100;
    for (int q = 0; q < queries; ++q) {
        std::vector<float> query(dim);
        for (auto& x : query) x = nd(rng);
        std::vector<std::pair<float, uint64_t>> exact;
        for (uint64_t i = 0; i < n; ++i) exact.emplace_back(vector::distance(query, all[i], ix.metric), i + 1);
        std::sort(exact.begin(), exact.end());
        std::set<uint64_t> truth;
        for (int k = 0; k < 10; ++k) truth.insert(exact[k].second);
        for (const auto& [d, id] : ix.search(query, 10, 50)) hits += truth.count(id);
    }
    // Each of 100 queries can score 10 hits, so recall is hits out of 1000.
    double recall = hits / (queries * 10.0);
    EXPECT_GE(recall, 0.9) << recall;

    // Removed documents never come back; below 500 vectors the graph is dropped.
    for (uint64_t id = 1; id <= 1600; ++id) ix.remove(id);
    EXPECT_FALSE(ix.graph.has_value());
    // all[0] belonged to removed id 1; if it were still stored, it would come first at distance 0.
    for (const auto& [d, id] : ix.search(all[0], 10, 50)) EXPECT_GT(id, 1600u);
}

}  // namespace
