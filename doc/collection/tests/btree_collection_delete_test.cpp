#include "doc/tests/support/fixtures.h"
#include "doc/collection/btree_collection_delete.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <shared_mutex>

#include "base/file.h"
#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/paged_field_index.h"
#include "doc/storage/snapshot.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::TempDir;
using test::open_store;

namespace {




uint64_t wal_size(const std::string& dir) { return base::file_size(dir + "/c.wal").value_or(0); }

TEST(DeleteByQueryTest, RefusalsChangeNothing) {
    TempDir dir;
    auto store = open_store(dir.path, true);
    ASSERT_TRUE(store);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bc::insert_one(*store, J("{\"a\":" + std::to_string(i) + "}")).has_value());
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());

    // A limit of 0 answers at once, even for a filter that does not compile.
    auto zero = bc::delete_by_query(*store, J("5"), 0, false);
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(zero->deleted_ids.empty());
    auto bad = bc::delete_by_query(*store, J(R"({"a":{"$bad":1}})"), std::nullopt, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid query: unknown operator: $bad");

    uint64_t before = wal_size(dir.path);
    auto none = bc::delete_by_query(*store, J(R"({"a":99})"), std::nullopt, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->deleted_ids.empty());
    EXPECT_EQ(wal_size(dir.path), before);

    // One WORM-locked match fails the whole request before anything is logged.
    ASSERT_NE(store->worm_locks(), nullptr);
    ASSERT_TRUE(store->worm_locks()->lock(3, WormLocks::kForever).has_value());
    auto locked = bc::delete_by_query(*store, J(R"({"a":{"$gte":1}})"), std::nullopt, false);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind(), EngineError::Kind::DocumentWormLocked);
    EXPECT_EQ(wal_size(dir.path), before);
    EXPECT_EQ(store->live_count(), 5u);
}

TEST(DeleteByQueryTest, RemovesFromStoreAndIndexes) {
    for (bool disk_first : {false, true}) {
        TempDir dir;
        auto store = open_store(dir.path, disk_first);
        ASSERT_TRUE(store);
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(bc::insert_one(*store, J("{\"a\":" + std::to_string(i % 3) + ",\"b\":" + std::to_string(i) + "}"))
                            .has_value());
        ASSERT_TRUE(bc::create_index(*store, "a").has_value());

        // delete_one on an index-exact filter takes the first id of the walk.
        auto one = bc::delete_by_query(*store, J(R"({"a":1})"), 1, true);
        ASSERT_TRUE(one.has_value());
        ASSERT_EQ(one->deleted_ids.size(), 1u);
        ASSERT_EQ(one->deleted_documents.size(), 1u);
        EXPECT_EQ(one->deleted_documents[0].get("_id")->as_u64(), one->deleted_ids[0]);

        // A filter no index serves: smallest matching id first.
        auto scan_one = bc::delete_by_query(*store, J(R"({"b":{"$gte":10}})"), 1, false);
        ASSERT_TRUE(scan_one.has_value());
        EXPECT_EQ(scan_one->deleted_ids, (std::vector<uint64_t>{11}));

        auto many = bc::delete_by_query(*store, J(R"({"a":2})"), std::nullopt, false);
        ASSERT_TRUE(many.has_value());
        EXPECT_EQ(many->deleted_ids.size(), 100u);
        auto c = bc::count_matching(*store, J(R"({"a":2})"));
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(*c, 0u);
        {
            std::shared_lock l(store->indexes().field_lock);
            EXPECT_EQ(store->indexes().field.at("a").count_key(IndexValue::integer(2)), 0u);
        }
        auto rest = bc::delete_matching(*store, J("{}"));
        ASSERT_TRUE(rest.has_value());
        EXPECT_EQ(store->live_count(), 0u);

        // The deletions are in the log: a reopen keeps them deleted.
        store.reset();
        store = open_store(dir.path, disk_first);
        EXPECT_EQ(store->live_count(), 0u);
        auto after = bc::count_matching(*store, J(R"({"a":0})"));
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, 0u);
    }
}

}  // namespace

namespace {

// Saves the store and cuts its log as a checkpoint does: what the reopen finds then comes from
// the stored records alone.
void checkpoint(BtreeStorage& store) {
    ASSERT_TRUE(store.wal()->rotate().has_value());
    auto saved = store.save_btree_snapshot(false);
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(*saved);
    ASSERT_TRUE(store.wal()->remove_rotated_segments().has_value());
}

std::set<int64_t> field_values(BtreeStorage& store) {
    std::set<int64_t> out;
    auto docs = bc::find(store, J("{}"), bc::FindOptions{});
    EXPECT_TRUE(docs.has_value());
    if (docs)
        for (const auto& d : *docs) out.insert(*d->get("b")->as_i64());
    return out;
}

TEST(DeleteByIdsTest, RemovesAndStaysRemovedThroughReplayAndCheckpoint) {
    struct Case {
        bool disk_first;
        bool indexed;  // a field index makes the delete read each old document
        bool want_documents;
        bool checkpoint_before_reopen;
    };
    for (Case tc : {Case{true, false, false, true}, Case{true, false, false, false}, Case{true, false, true, true},
                    Case{true, true, false, true}, Case{false, false, false, true}, Case{false, true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "disk_first=" << tc.disk_first << " indexed=" << tc.indexed
                                        << " documents=" << tc.want_documents
                                        << " checkpoint=" << tc.checkpoint_before_reopen);
        TempDir dir;
        auto store = open_store(dir.path, tc.disk_first);
        ASSERT_TRUE(store);
        if (tc.indexed) ASSERT_TRUE(bc::create_index(*store, "a").has_value());
        std::vector<uint64_t> ids;
        auto add = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                auto id = bc::insert_one(*store, J("{\"a\":" + std::to_string(i % 2) + ",\"b\":" + std::to_string(i) + "}"));
                ASSERT_TRUE(id.has_value());
                ids.push_back(*id);
            }
        };
        add(0, 20);
        // The first records are in the file, the later ones still buffered: both are removed.
        if (tc.disk_first) ASSERT_TRUE(store->record_file()->write_out().has_value());
        add(20, 40);

        // Odd b values go, given out of order, with a repeat and an id that never existed.
        std::vector<uint64_t> gone{ids[39], 999999, ids[1]};
        for (int i = 3; i < 39; i += 2) gone.push_back(ids[i]);
        gone.push_back(ids[1]);
        // Without an index and without the documents asked back, nothing reads the old ones.
        auto r = bc::delete_by_ids(*store, gone, tc.want_documents);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->deleted_ids.size(), 20u);
        EXPECT_EQ(r->deleted_ids[0], ids[39]);
        EXPECT_EQ(r->deleted_ids[1], ids[1]);
        if (tc.want_documents) {
            ASSERT_EQ(r->deleted_documents.size(), 20u);
            EXPECT_EQ(r->deleted_documents[0].get("b")->as_i64(), 39);
        } else {
            EXPECT_TRUE(r->deleted_documents.empty());
        }

        std::set<int64_t> even;
        for (int i = 0; i < 40; i += 2) even.insert(i);
        EXPECT_EQ(field_values(*store), even);
        if (tc.indexed) {
            std::shared_lock l(store->indexes().field_lock);
            EXPECT_EQ(store->indexes().field.at("a").count_key(IndexValue::integer(1)), 0u);
            EXPECT_EQ(store->indexes().field.at("a").count_key(IndexValue::integer(0)), 20u);
        }
        // Deleting them again finds nothing and logs nothing.
        uint64_t before = wal_size(dir.path);
        auto again = bc::delete_by_ids(*store, gone, false);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(again->deleted_ids.empty());
        EXPECT_EQ(wal_size(dir.path), before);

        if (tc.checkpoint_before_reopen) checkpoint(*store);
        store.reset();
        store = open_store(dir.path, tc.disk_first);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->live_count(), 20u);
        EXPECT_EQ(field_values(*store), even);
        // And once more after a checkpoint of the reopened store.
        checkpoint(*store);
        store.reset();
        store = open_store(dir.path, tc.disk_first);
        ASSERT_TRUE(store);
        EXPECT_EQ(field_values(*store), even);
    }
}

TEST(DeleteByIdsTest, OneWormLockedIdRefusesAll) {
    TempDir dir;
    auto store = open_store(dir.path, true);
    ASSERT_TRUE(store);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(*bc::insert_one(*store, J("{\"b\":" + std::to_string(i) + "}")));
    ASSERT_NE(store->worm_locks(), nullptr);
    ASSERT_TRUE(store->worm_locks()->lock(ids[2], WormLocks::kForever).has_value());
    uint64_t before = wal_size(dir.path);
    auto r = bc::delete_by_ids(*store, ids, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DocumentWormLocked);
    EXPECT_EQ(wal_size(dir.path), before);
    EXPECT_EQ(store->live_count(), 4u);
}

}  // namespace
