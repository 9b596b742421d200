#include "doc/tests/support/fixtures.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/collection/btree_collection_indexes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "base/json.h"
#include "base/log.h"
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
#include "doc/fts/fts_text_index.h"
#include "doc/index/geo.h"
#include "doc/index/vector.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::TempDir;
using test::open_store;

namespace {

// Every kind of index on one memory-mode store: field "a", composite (a, b), text "t", vector "v"
// (2 dimensions) and geo "loc".
std::shared_ptr<BtreeStorage> store_with_every_index() {
    auto store = BtreeStorage::new_empty("c");
    EXPECT_TRUE(bc::create_index(*store, "a").has_value());
    IndexSets& sets = store->indexes();
    sets.composite.push_back(std::make_shared<MmapCompositeIndex>(std::vector<std::string>{"a", "b"}));
    sets.text.emplace(std::vector<std::string>{"t"});
    sets.vector["v"] = std::make_shared<VectorIndex>("v", 2, VectorMetric::Euclidean);
    sets.geo.insert_or_assign("loc", GeoIndex::make_new());
    return store;
}

// Documents i = 0..n-1: a = i % 2, b = i, t = "word<i%2>", v = [i, 0], loc = [i, 0].
std::vector<btree_storage::BatchItem> items_for(BtreeStorage& store, int n, bool with_documents) {
    std::vector<btree_storage::BatchItem> items;
    for (int i = 0; i < n; ++i) {
        uint64_t id = store.take_next_id();
        std::string s = std::to_string(i);
        auto doc = J("{\"_id\":" + std::to_string(id) + ",\"a\":" + std::to_string(i % 2) + ",\"b\":" + s +
                     ",\"t\":\"word" + std::to_string(i % 2) + "\",\"v\":[" + s + ",0],\"loc\":[" + s + ",0]}");
        auto payload = doc_codec::encode(doc);
        EXPECT_TRUE(payload.has_value());
        items.push_back({with_documents ? std::make_shared<const base::Document>(doc) : nullptr, id, *payload});
    }
    return items;
}

struct IndexView {
    uint64_t field_a1, composite_a1, text_word1, vectors, geo_all;
};

IndexView view(BtreeStorage& store) {
    IndexSets& sets = store.indexes();
    IndexView v{};
    {
        std::shared_lock l(sets.field_lock);
        v.field_a1 = sets.field.at("a").count_key(IndexValue::integer(1));
    }
    {
        std::shared_lock l(sets.composite_lock);
        v.composite_a1 = sets.composite[0]->prefix_ids({IndexValue::integer(1)}).size();
    }
    {
        std::shared_lock l(sets.text_lock);
        v.text_word1 = sets.text->doc_freq("word1");
    }
    {
        std::shared_lock l(sets.vector_lock);
        v.vectors = sets.vector.at("v")->vectors.size();
    }
    {
        std::shared_lock l(sets.geo_lock);
        auto ids = sets.geo.at("loc").scan_region(GeoRegion{GeoRegion::Box{GeoPoint{-1, -1}, GeoPoint{100, 1}}});
        v.geo_all = ids ? ids->size() : 0;
    }
    return v;
}

TEST(BatchAppendTest, EveryIndexFollowsBatchesAndDeletes) {
    for (bool with_documents : {true, false}) {
        SCOPED_TRACE(with_documents ? "documents given" : "payloads only");
        auto store = store_with_every_index();
        ASSERT_TRUE(btree_storage::append_batch(*store, items_for(*store, 10, with_documents)).has_value());
        IndexView after_insert = view(*store);
        EXPECT_EQ(after_insert.field_a1, 5u);
        EXPECT_EQ(after_insert.composite_a1, 5u);
        EXPECT_EQ(after_insert.text_word1, 5u);
        EXPECT_EQ(after_insert.vectors, 10u);
        EXPECT_EQ(after_insert.geo_all, 10u);

        // Delete by range on b: the odd ones among 0..5 are 1, 3, 5.
        auto del = bc::delete_by_query(*store, J(R"({"b":{"$lte":5},"a":1})"), std::nullopt, false);
        ASSERT_TRUE(del.has_value());
        EXPECT_EQ(del->deleted_ids.size(), 3u);
        IndexView after_delete = view(*store);
        EXPECT_EQ(after_delete.field_a1, 2u);
        EXPECT_EQ(after_delete.composite_a1, 2u);
        EXPECT_EQ(after_delete.text_word1, 2u);
        EXPECT_EQ(after_delete.vectors, 7u);
        EXPECT_EQ(after_delete.geo_all, 7u);

        // A delete that no field index serves takes every index along as well.
        ASSERT_TRUE(bc::delete_matching(*store, J(R"({"t":"word1"})")).has_value());
        IndexView none = view(*store);
        EXPECT_EQ(none.field_a1 + none.composite_a1 + none.text_word1, 0u);
        EXPECT_EQ(none.vectors, 5u);
        EXPECT_EQ(none.geo_all, 5u);
    }
}

TEST(BatchAppendTest, StoresIndexesAndReportsIds) {
    TempDir dir;
    auto store = open_store(dir.path, true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    EXPECT_TRUE(btree_storage::append_batch(*store, {})->empty());
    std::vector<btree_storage::BatchItem> items;
    for (uint64_t i = 0; i < 5; ++i) {
        uint64_t id = store->take_next_id();
        auto doc = J("{\"_id\":" + std::to_string(id) + ",\"a\":" + std::to_string(i % 2) + "}");
        auto payload = doc_codec::encode(doc);
        ASSERT_TRUE(payload.has_value());
        items.push_back({std::make_shared<const base::Document>(doc), id, *payload});
    }
    auto ids = btree_storage::append_batch(*store, items);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 5u);
    // The new documents enter the cache when read, not as they are written.
    for (uint64_t id : *ids) EXPECT_EQ(store->doc_cache().get(id), nullptr) << id;
    auto got = bc::find(*store, J(R"({"a":1})"), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 2u);
    store.reset();
    store = open_store(dir.path, true);
    auto again = bc::find(*store, J(R"({"a":0})"), {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 3u);
}

// A batch whose log flush fails is an error, every document of it is gone from the store and its
// index, and a reopen shows only the batch acknowledged before.
TEST(BatchAppendTest, FailedFlushIsAnErrorAndNothingComesBack) {
    for (bool disk_first : {false, true}) {
        SCOPED_TRACE(disk_first ? "disk-first" : "memory");
        TempDir dir;
        auto batch = [](BtreeStorage& store, int a) {
            std::vector<btree_storage::BatchItem> items;
            for (int i = 0; i < 5; ++i) {
                uint64_t id = store.take_next_id();
                auto doc = J("{\"_id\":" + std::to_string(id) + ",\"a\":" + std::to_string(a) + "}");
                items.push_back({std::make_shared<const base::Document>(doc), id, *doc_codec::encode(doc)});
            }
            return items;
        };
        {
            auto store = open_store(dir.path, disk_first);
            ASSERT_TRUE(store);
            ASSERT_TRUE(bc::create_index(*store, "a").has_value());
            ASSERT_TRUE(btree_storage::append_batch(*store, batch(*store, 1)));
            store->wal()->set_flush_hook([] { return false; });
            base::set_log_sink([](std::string_view) {});
            auto lost = btree_storage::append_batch(*store, batch(*store, 2));
            base::set_log_sink(nullptr);
            ASSERT_FALSE(lost);
            EXPECT_EQ(lost.error().kind(), EngineError::Kind::Io);
            EXPECT_EQ(store->live_count(), 5u);
            auto by_index = bc::find(*store, J(R"({"a":2})"), {});
            ASSERT_TRUE(by_index);
            EXPECT_TRUE(by_index->empty());
        }
        auto again = open_store(dir.path, disk_first);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->live_count(), 5u);
        auto kept = bc::find(*again, J(R"({"a":1})"), {});
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->size(), 5u);
    }
}

// Items of {"_id": id, "a": a}: ids present are replaced in place, ids 0 take a new one.
std::vector<btree_storage::BatchItem> replacing(BtreeStorage& store, std::vector<std::pair<uint64_t, int>> docs) {
    std::vector<btree_storage::BatchItem> items;
    for (auto [id, a] : docs) {
        btree_storage::BatchItem it;
        it.replaces = id != 0;
        it.id = id != 0 ? id : store.take_next_id();
        it.payload = *doc_codec::encode(J("{\"_id\":" + std::to_string(it.id) + ",\"a\":" + std::to_string(a) + "}"));
        items.push_back(std::move(it));
    }
    return items;
}

// id -> a of every live document.
std::map<uint64_t, int64_t> contents(BtreeStorage& store) {
    std::map<uint64_t, int64_t> out;
    for (uint64_t id : store.all_ids()) {
        auto d = store.get_document(id);
        out[id] = d ? d->get("a")->as_i64().value_or(-1) : -1;
    }
    return out;
}

// A replacement keeps its id and supersedes the record before it, beside new documents of the
// same batch. What reads back after a reopen is the last version of each, whether the open
// replays the log or walks the record file alone (the log emptied by a checkpoint): a document
// replaced in place and then deleted stays deleted, none of its earlier records comes back.
TEST(BatchAppendTest, ReplacementsInPlaceReadBackAfterAReopen) {
    for (bool disk_first : {true, false}) {
        for (bool checkpoint : {true, false}) {
            SCOPED_TRACE(std::string(disk_first ? "disk-first" : "memory") +
                         (checkpoint ? ", log emptied" : ", log replayed"));
            TempDir dir;
            auto settle = [&](BtreeStorage& store) {
                if (!checkpoint) return;
                ASSERT_TRUE(store.save_btree_snapshot(false));
                ASSERT_TRUE(store.wal()->truncate());
            };
            {
                auto store = open_store(dir.path, disk_first);
                ASSERT_TRUE(store);
                ASSERT_EQ(*btree_storage::append_batch(*store, replacing(*store, {{0, 0}, {0, 0}, {0, 0}})),
                          (std::vector<uint64_t>{1, 2, 3}));
                settle(*store);
                ASSERT_EQ(*btree_storage::append_batch(*store, replacing(*store, {{1, 1}, {0, 1}, {2, 1}})),
                          (std::vector<uint64_t>{1, 4, 2}));
                EXPECT_EQ(contents(*store), (std::map<uint64_t, int64_t>{{1, 1}, {2, 1}, {3, 0}, {4, 1}}));
                settle(*store);
                ASSERT_TRUE(btree_storage::append_batch(*store, replacing(*store, {{1, 2}, {2, 2}})));
                // The reads above cached the versions these replaced: none of them is read again.
                EXPECT_EQ(contents(*store), (std::map<uint64_t, int64_t>{{1, 2}, {2, 2}, {3, 0}, {4, 1}}));
                ASSERT_TRUE(bc::delete_by_ids(*store, {1}, false));
                settle(*store);
            }
            auto again = open_store(dir.path, disk_first);
            ASSERT_TRUE(again);
            EXPECT_EQ(contents(*again), (std::map<uint64_t, int64_t>{{2, 2}, {3, 0}, {4, 1}}));
            EXPECT_EQ(again->live_count(), 3u);
            EXPECT_EQ(again->peek_next_id(), 5u);
        }
    }
}

// A record the file cannot take in the middle of a batch's new documents fails the batch: the
// new documents stored before it are taken out again, none after it is stored, the replacement
// beside them stays, and a reopen (the log replayed, with the deletes the failure logged) finds
// the same.
TEST(BatchAppendTest, ARecordRefusedInsideTheGroupTakesTheNewDocumentsOut) {
    TempDir dir;
    {
        auto store = open_store(dir.path, true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(btree_storage::append_batch(*store, replacing(*store, {{0, 0}})));
        auto items = replacing(*store, {{1, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}});
        // The fourth item, a new document, is larger than a record can be.
        items[3].payload = *doc_codec::encode(
            J("{\"_id\":" + std::to_string(items[3].id) + ",\"a\":4,\"pad\":\"" + std::string(1u << 24, 'p') + "\"}"));
        base::set_log_sink([](std::string_view) {});
        auto r = btree_storage::append_batch(*store, std::move(items));
        base::set_log_sink(nullptr);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("16 MiB document"), std::string::npos) << r.error().message();
        EXPECT_EQ(contents(*store), (std::map<uint64_t, int64_t>{{1, 1}}));
        EXPECT_EQ(store->live_count(), 1u);
    }
    auto again = open_store(dir.path, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(contents(*again), (std::map<uint64_t, int64_t>{{1, 1}}));
}

// A replacement of an absent id, or in a store with an index to fill (it would keep the old
// document's entries), is refused before anything is logged or stored, new documents beside it
// included.
TEST(BatchAppendTest, AReplacementTheStoreCannotTakeIsRefusedWhole) {
    TempDir dir;
    auto store = open_store(dir.path, true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(btree_storage::append_batch(*store, replacing(*store, {{0, 0}})));
    const auto logged = store->wal()->file_len();
    auto absent = btree_storage::append_batch(*store, replacing(*store, {{0, 5}, {7, 5}}));
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().message().find("not there"), std::string::npos) << absent.error().message();
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    auto indexed = btree_storage::append_batch(*store, replacing(*store, {{1, 5}, {0, 5}}));
    ASSERT_FALSE(indexed);
    EXPECT_NE(indexed.error().message().find("without indexes"), std::string::npos) << indexed.error().message();
    EXPECT_EQ(store->wal()->file_len(), logged);
    EXPECT_EQ(contents(*store), (std::map<uint64_t, int64_t>{{1, 0}}));
}

}  // namespace
