#include "doc/tests/support/fixtures.h"
#include "doc/collection/btree_collection_explain.h"
#include "doc/collection/btree_collection_indexes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_explain.h"
#include "doc/storage/btree_storage.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/index/index.h"
#include "doc/index/index_persist.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::TempDir;
using test::open_store;

namespace {




TEST(ExplainTest, Strategies) {
    TempDir dir;
    auto store = open_store(dir.path, false);
    ASSERT_TRUE(store);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(bc::insert_one(*store, J("{\"a\":" + std::to_string(i % 3) + "}")).has_value());
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    auto plan = [&](const char* f) {
        auto r = bc::explain(*store, J(f), {});
        EXPECT_TRUE(r.has_value());
        return r ? *r : base::Document();
    };
    auto all = plan("{}");
    EXPECT_EQ(all.get("strategy")->as_string(), "FULL_SCAN_ALL");
    EXPECT_EQ(*all.get("examined")->as_u64(), 6u);
    EXPECT_FALSE(all.get("post_filter")->as_bool());
    auto eq = plan(R"({"a":1})");
    EXPECT_EQ(eq.get("strategy")->as_string(), "INDEX_SCAN");
    EXPECT_EQ(eq.get("index_used")->to_json(), R"(["a"])");
    EXPECT_EQ(*eq.get("candidates")->as_u64(), 2u);
    EXPECT_EQ(*eq.get("returned")->as_u64(), 2u);
    EXPECT_EQ(plan(R"({"a":{"$gt":0}})").get("index_used")->as_string(), "(range/in conditions)");
    auto coll = plan(R"({"z":1})");
    EXPECT_EQ(coll.get("strategy")->as_string(), "COLLSCAN");
    EXPECT_TRUE(coll.get("candidates")->is_null());
    EXPECT_TRUE(coll.get("post_filter")->as_bool());
    std::vector<std::string> ops;
    bc::post_filter_operators(J(R"({"$or":[{"a":{"$ne":1}},{"b":{"$regex":"x"}}],"c":{"$ne":2}})"), ops);
    EXPECT_EQ(ops, (std::vector<std::string>{"$ne", "$regex"}));
}

}  // namespace
