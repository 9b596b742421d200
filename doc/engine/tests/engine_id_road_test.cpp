// The engine's roads that plan a filter through the collection layer answer "_id" filters as a
// test of every document does: aggregation (its leading $match, a $match before $group), counts,
// and transactions (their reads, updates and deletes by query).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/engine/engine.h"
#include "doc/index/query.h"
#include "doc/tests/support/engine_fixture.h"

namespace {

using namespace tavri;
using tavri::testing::J;

std::vector<uint64_t> ids_of(const std::vector<base::Document>& docs) {
    std::vector<uint64_t> out;
    for (const auto& d : docs) out.push_back(*d.get("_id")->as_u64());
    std::sort(out.begin(), out.end());
    return out;
}

// The ids of every document the filter matches, from a scan without any filter.
std::vector<uint64_t> every_match(Engine& e, const char* filter) {
    auto all = e.aggregate("c", J("[]"));
    EXPECT_TRUE(all.has_value());
    auto f = Filter::compile(J(filter));
    std::vector<base::Document> kept;
    for (auto& d : *all)
        if (f->matches(d)) kept.push_back(d);
    return ids_of(kept);
}

TEST(EngineIdRoad, AggregateCountAndTransactionsAnswerAsBefore) {
    auto e = tavri::testing::memory_engine();
    std::vector<base::Document> docs;
    for (int i = 1; i <= 30; ++i) docs.push_back(J("{\"g\":" + std::to_string(i % 3) + "}"));
    ASSERT_TRUE(e->insert_many("c", std::move(docs)).has_value());
    ASSERT_TRUE(e->delete_matching("c", J(R"({"_id":{"$in":[4,5]}})"), std::nullopt).has_value());
    for (const char* f : {R"({"_id":7})", R"({"_id":"7"})", R"({"_id":{"$in":[1,4,9,"2"]}})", R"({"_id":{"$gte":25}})",
                          R"({"_id":{"$lt":10},"g":1})", R"({"$or":[{"_id":3},{"_id":{"$gt":28}}]})"}) {
        SCOPED_TRACE(f);
        const std::vector<uint64_t> want = every_match(*e, f);
        auto matched = e->aggregate("c", J(std::string("[{\"$match\":") + f + "}]"));
        ASSERT_TRUE(matched.has_value());
        EXPECT_EQ(ids_of(*matched), want);
        auto grouped = e->aggregate("c", J(std::string("[{\"$match\":") + f + "},{\"$group\":{\"_id\":null,\"n\":{\"$sum\":1}}}]"));
        ASSERT_TRUE(grouped.has_value());
        EXPECT_EQ(grouped->empty() ? 0u : *(*grouped)[0].get("n")->as_u64(), want.size());
        auto n = e->count("c", J(f));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, want.size());

        const uint64_t tx = e->begin_transaction();
        auto seen = e->tx_find(tx, "c", J(f));
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(ids_of(*seen), want);
        ASSERT_TRUE(e->tx_update(tx, "c", J(f), J(R"({"$set":{"hit":true}})")).has_value());
        ASSERT_TRUE(e->commit_transaction(tx).has_value());
        auto hit = e->count("c", J(R"({"hit":true})"));
        EXPECT_EQ(*hit, want.size());
        auto cleared = e->update("c", J(R"({"hit":true})"), J(R"({"$unset":{"hit":""}})"), true, false, std::nullopt);
        ASSERT_TRUE(cleared.has_value());
    }
    // A transaction's delete by "_id" takes exactly its document.
    const uint64_t tx = e->begin_transaction();
    ASSERT_TRUE(e->tx_delete(tx, "c", J(R"({"_id":{"$in":[6,"7"]}})")).has_value());
    ASSERT_TRUE(e->commit_transaction(tx).has_value());
    EXPECT_EQ(*e->count("c", J("{}")), 27u);
    EXPECT_EQ(*e->count("c", J(R"({"_id":6})")), 0u);
    EXPECT_EQ(*e->count("c", J(R"({"_id":7})")), 1u);
}

}  // namespace
