#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_topk.h"
#include "doc/tests/support/fixtures.h"

namespace {

using namespace tavri;
using namespace tavri::pipeline;
using tavri::test::J;

std::string list_json(const DocList& docs) { return base::Document(base::Array(docs.begin(), docs.end())).to_json(); }

std::vector<SortKey> keys_of(const char* spec) {
    std::vector<SortKey> keys;
    base::Document d = J(spec);
    for (const auto& [path, dir] : d.as_object()) keys.push_back(SortKey{path, *dir.as_f64() < 0});
    return keys;
}

}  // namespace

// Over uncached records the payload road gives the first k of the stable sort of the matches,
// ties in id order: filters decided in the binary form and by decoding, keys that are missing,
// null, 1 and 1.0, strings, arrays and nested paths.
TEST(PipelineTopK, EqualsMatchSortAndCutOverStoredPayloads) {
    test::TempDir dir;
    std::mt19937 rng(21);
    const char* values[] = {"1", "1.0", "2", "-3", "null", "\"a\"", "\"b\"", "true", "[2,1]", "{\"x\":1}"};
    {
        auto store = test::open_store(dir.path, true);
        ASSERT_TRUE(store);
        for (int i = 0; i < 300; ++i) {
            std::string d = "{\"i\":" + std::to_string(i);
            if (rng() % 5) d += std::string(",\"a\":") + values[rng() % std::size(values)];
            d += ",\"b\":" + std::to_string(rng() % 4);
            if (rng() % 2) d += std::string(",\"o\":{\"y\":") + values[rng() % std::size(values)] + "}";
            ASSERT_TRUE(btree_collection::insert_one(*store, J(d + "}")));
        }
    }
    auto store = test::open_store(dir.path, true);
    ASSERT_TRUE(store);
    auto found = btree_collection::find(*store, J("{}"), btree_collection::FindOptions{});
    ASSERT_TRUE(found);
    DocList all;
    for (const auto& d : *found) all.push_back(*d);
    const char* filters[] = {"{}", R"({"b":{"$gte":2}})", R"({"a":{"$exists":true}})",
                             R"({"$or":[{"b":0},{"o.y":"a"}]})", R"({"$expr":{"$gt":["$b",1]}})"};
    const char* sorts[] = {R"({"a":1})", R"({"a":-1})", R"({"b":-1,"o.y":1})", R"({"a.0":1})"};
    for (const char* f : filters) {
        for (const char* s : sorts) {
            for (uint64_t k : {1, 10, 299, 400}) {
                store = test::open_store(dir.path, true);  // nothing cached
                auto top = sorted_head_over_store(*store, J(f), keys_of(s), k);
                ASSERT_TRUE(top && *top) << f << s;
                DocList got;
                for (const auto& d : **top) got.push_back(*d);
                auto matched = stage_match(all, J(f));
                ASSERT_TRUE(matched);
                DocList want = stage_limit(stage_sort(std::move(*matched), keys_of(s)), k);
                EXPECT_EQ(list_json(got), list_json(want)) << f << " " << s << " " << k;
            }
        }
    }
    // A filter that fails to compile is the error; an indexed filter is left to the find.
    auto bad = sorted_head_over_store(*store, J(R"({"a":{"$bogus":1}})"), keys_of(R"({"a":1})"), 5);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(*bad);
    ASSERT_TRUE(btree_collection::create_index(*store, "b"));
    EXPECT_FALSE(sorted_head_over_store(*store, J(R"({"b":2})"), keys_of(R"({"a":1})"), 5));
    EXPECT_FALSE(sorted_head_over_store(*store, J("{}"), keys_of(R"({"a":1})"), kStoredTopKMax + 1));
}
