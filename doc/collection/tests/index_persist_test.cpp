/*
 * Checks that index files saved beside a collection are used only when they match its documents.
 * The first test covers the snapshot format alone: its header check and the encoding of single
 * values. The other two go through a whole store cycle of insert, index, save, close and reopen,
 * and then judge the index by what queries return. One of them makes the saved index outdated, the
 * other cuts its file short.
 */
#include "doc/tests/support/fixtures.h"
#include "doc/index/index_persist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/paged_field_index.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::TempDir;
using test::open_store;

namespace {




// A failed find is recorded as a test failure and also yields 0, so a caller expecting 0 cannot
// pass because of an error.
size_t found(BtreeStorage& s, const char* filter) {
    auto r = bc::find(s, J(filter), {});
    EXPECT_TRUE(r.has_value());
    return r ? r->size() : 0;
}

TEST(SnapshotHeaderTest, IdentityAndChecksum) {
    TempDir dir;
    std::string p = dir.path + "/c.fidx";
    ASSERT_TRUE(index_persist::write_snapshot(p, "payload", 3, 9).has_value());
    auto bytes = *base::read_file(p);
    // The payload comes back only if both identity numbers match those given at writing and the
    // checksum holds; changing 3 to 4, changing 9 to 10, or flipping one bit of the last byte is
    // enough for a refusal.
    EXPECT_EQ(index_persist::check_header(bytes, 3, 9), std::optional<std::string>("payload"));
    EXPECT_FALSE(index_persist::check_header(bytes, 4, 9).has_value());
    EXPECT_FALSE(index_persist::check_header(bytes, 3, 10).has_value());
    std::string flipped = bytes;
    flipped.back() ^= 1;
    EXPECT_FALSE(index_persist::check_header(flipped, 3, 9).has_value());
    EXPECT_FALSE(index_persist::check_header(bytes.substr(0, 35), 3, 9).has_value());

    std::string buf;
    for (auto v : {IndexValue::null(), IndexValue::boolean(true), IndexValue::integer(-5), IndexValue::floating(-0.0),
                   IndexValue::date_time(7), IndexValue::string("s")})
        index_persist::write_value(v, buf);
    size_t pos = 0;
    // Each read moves pos past one value, so six reads consume the buffer exactly and the seventh
    // must fail instead of running past the end.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(index_persist::read_value(buf, pos).has_value());
    EXPECT_FALSE(index_persist::read_value(buf, pos).has_value());
    size_t p2 = 0;
    EXPECT_EQ(index_persist::read_value(std::string("\x09", 1), p2).error(), "unknown IndexValue tag: 9");
}

// An update changes no identity field (count, next id); a snapshot taken before it must not be
// trusted after a later checkpoint, or an index-exact find would skip the changed document.
TEST(SnapshotTrustTest, StaleSnapshotIsRebuilt) {
    TempDir dir;
    auto store = open_store(dir.path, false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(bc::insert_one(*store, J(R"({"a":1})")).has_value());
    ASSERT_TRUE(bc::insert_one(*store, J(R"({"a":5})")).has_value());
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    ASSERT_TRUE(store->save_btree_snapshot(false).has_value());
    // The pauses keep the document snapshot, the index snapshot and the update from falling on the
    // same moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store->persist_index_snapshots();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The documents now hold 2 and 5, while the saved index still describes 1 and 5.
    ASSERT_TRUE(bc::update_many(*store, J(R"({"a":1})"), J(R"({"$set":{"a":2}})"), false, false, nullptr, false)
                    .has_value());
    // The engine's checkpoint: durable snapshot, then an empty log.
    ASSERT_TRUE(store->save_btree_snapshot(false).has_value());
    ASSERT_TRUE(store->wal()->truncate().has_value());
    // Needed before the assignment: its right side runs first, so the old store would otherwise
    // still be open while the new one loads.
    store.reset();
    store = open_store(dir.path, false);
    EXPECT_EQ(found(*store, R"({"a":2})"), 1u);
    EXPECT_EQ(found(*store, R"({"a":1})"), 0u);

    // A current snapshot is used as is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store->persist_index_snapshots();
    store.reset();
    store = open_store(dir.path, false);
    EXPECT_EQ(found(*store, R"({"a":2})"), 1u);
}

// Damaged index files at open are rebuilt from the documents, never trusted.
TEST(IndexFileTrustTest, DamagedFieldFileIsRebuilt) {
    TempDir dir;
    auto store = open_store(dir.path, true);
    ASSERT_TRUE(store);
    // i % 4 gives each of the values 0 to 3 to five documents.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(bc::insert_one(*store, J("{\"a\":" + std::to_string(i % 4) + "}")).has_value());
    ASSERT_TRUE(bc::create_index(*store, "a").has_value());
    ASSERT_TRUE(store->save_btree_snapshot(false).has_value());
    store->flush_index_files();
    // The store is closed before its file is edited, so the damage is met at the next open.
    store.reset();
    std::string file = dir.path + "/c.a.mfidx";
    auto bytes = base::read_file(file);
    ASSERT_TRUE(bytes.has_value());
    std::string damaged = *bytes;
    damaged.resize(damaged.size() - 8);  // cut the last id
    ASSERT_TRUE(base::write_file(file, damaged).has_value());
    store = open_store(dir.path, true);
    // The value 3 belongs to i = 3, 7, 11, 15 and 19. The range query then checks that no other
    // value lost a document.
    EXPECT_EQ(found(*store, R"({"a":3})"), 5u);
    EXPECT_EQ(found(*store, R"({"a":{"$gte":0}})"), 20u);
}

}  // namespace
