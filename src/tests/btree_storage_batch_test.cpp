/*
 * Appends five documents to a temporary disk-first store as one batch, then queries them through a
 * field index before and after reopening the store. Each document takes an id from the store and
 * is encoded before it joins the batch.
 */
#include "support/fixtures.h"
#include "src/btree_storage_batch.h"
#include "src/btree_collection_indexes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "base/json.h"
#include "src/btree_collection.h"
#include "src/btree_collection_delete.h"
#include "src/btree_collection_explain.h"
#include "src/btree_storage.h"
#include "src/btree_storage_batch.h"
#include "src/btree_storage_indexes.h"
#include "src/doc_codec.h"
#include "src/index.h"
#include "src/index_persist.h"
#include "src/paged_field_index.h"
#include "src/query.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::TempDir;
using test::open_store;

namespace {




TEST(BatchAppendTest, StoresIndexesAndReportsIds) {
    TempDir dir;
    auto store = open_store(dir.path, true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    // An empty batch is a success with no ids, not an error.
    EXPECT_TRUE(btree_storage::append_batch(*store, {})->empty());
    std::vector<btree_storage::BatchItem> items;
    for (uint64_t i = 0; i < 5; ++i) {
        uint64_t id = store->take_next_id();
        // i % 2 runs 0, 1, 0, 1, 0, so three documents hold a = 0 and two hold a = 1, the counts
        // queried below.
        auto doc = J("{\"_id\":" + std::to_string(id) + ",\"a\":" + std::to_string(i % 2) + "}");
        auto payload = doc_codec::encode(doc);
        ASSERT_TRUE(payload.has_value());
        items.push_back({std::make_shared<const base::Document>(doc), id, *payload});
    }
    auto ids = btree_storage::append_batch(*store, items);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 5u);
    auto got = bc::find(*store, J(R"({"a":1})"), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 2u);
    // Dropping the handle before reopening makes the second query depend on what reached the
    // directory.
    store.reset();
    store = open_store(dir.path, true);
    auto again = bc::find(*store, J(R"({"a":0})"), {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 3u);
}

}  // namespace
