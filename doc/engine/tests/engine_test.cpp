#include "doc/engine/engine.h"
#include "doc/blob/blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/crc32.h"
#include "base/file.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/engine_persist.h"
#include "doc/fts/fts_object_index.h"
#include "doc/index/index_persist.h"
#include "doc/index/paged_field_index.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/engine/ttl.h"
#include "doc/index/vector.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;
using testing::EngineTempDir;
using testing::J;
using testing::open_engine;

uint64_t count_of(Engine& e, const std::string& c, const std::string& filter = "{}") {
    auto n = e.count(c, J(filter));
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return n ? *n : 0;
}

TEST(Engine, CrudSurvivesReopen) {
    EngineTempDir d;
    {
        auto e = open_engine(d.path);
        auto id = e->insert_one("users", J(R"({"name":"ann","age":30})"));
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, 1u);
        auto ids = e->insert_many("users", {J(R"({"name":"bob","age":40})"), J(R"({"name":"cy","age":50})")});
        ASSERT_TRUE(ids);
        EXPECT_EQ(ids->size(), 2u);
        auto up = e->update("users", J(R"({"name":"bob"})"), J(R"({"$set":{"age":41}})"), true, false, std::nullopt);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->modified, 1u);
        auto del = e->delete_matching("users", J(R"({"name":"cy"})"), std::nullopt);
        ASSERT_TRUE(del);
        EXPECT_EQ(*del, 1u);
        EXPECT_EQ(count_of(*e, "users"), 2u);
        e->shutdown();
    }
    auto e = open_engine(d.path);
    EXPECT_EQ(count_of(*e, "users"), 2u);
    auto bob = e->find_one("users", J(R"({"name":"bob"})"));
    ASSERT_TRUE(bob && *bob);
    EXPECT_EQ((*bob)->get("age")->to_json(), "41");
    EXPECT_EQ((*bob)->get("_version")->to_json(), "2");
}

TEST(Engine, InsertManyEmptyDoesNotCreateCollectionAndRefusesNonObjects) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    auto r = e->insert_many("c", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(e->loaded_collections().empty());
    auto bad = e->insert_many("c", {J(R"({"a":1})"), J(R"({"a":2})"), J("3")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "document must be a JSON object");
    EXPECT_EQ(count_of(*e, "c"), 0u);
}

TEST(Engine, CollectionNamesThatLeaveTheDirectoryAreRefused) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
        EXPECT_FALSE(e->collection(bad)) << bad;
        EXPECT_FALSE(e->drop_collection(bad)) << bad;
    }
}

TEST(Engine, DropCollectionKeepsFilesOfDottedNeighbour) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_one("a", J(R"({"x":1})")));
    ASSERT_TRUE(e->insert_one("a.b", J(R"({"c":1})")));
    // A field index file of collection "a.b" on field "c" and one of "a" on field "k".
    std::ofstream(d.path / "a.b.c.mfidx") << "x";
    std::ofstream(d.path / "a.k.mfidx") << "x";
    std::ofstream(d.path / "a.wal.3") << "x";
    std::ofstream(d.path / "a.wal.3a") << "x";
    std::ofstream(d.path / "a.wal.spare") << "x";  // left by a crash before the log reused it
    std::ofstream(d.path / "a.b.wal.spare") << "x";
    ASSERT_TRUE(e->drop_collection("a"));
    EXPECT_TRUE(fs::exists(d.path / "a.b.c.mfidx"));
    EXPECT_FALSE(fs::exists(d.path / "a.k.mfidx"));
    EXPECT_FALSE(fs::exists(d.path / "a.wal.3"));
    EXPECT_TRUE(fs::exists(d.path / "a.wal.3a"));
    EXPECT_FALSE(fs::exists(d.path / "a.wal.spare"));
    EXPECT_TRUE(fs::exists(d.path / "a.b.wal.spare"));
    EXPECT_EQ(count_of(*e, "a.b"), 1u);
}

TEST(Engine, InMemoryDirectoryIsPrivateAndRemoved) {
    fs::path dir;
    {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e);
        dir = (*e)->data_dir();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE((*e)->insert_one("m", J(R"({"a":1})")));
        EXPECT_EQ(count_of(**e, "m"), 1u);
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST(EngineTx, CommitAcrossCollectionsAndFirstIdIsOne) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    const std::optional<std::string> every_collection;
    auto sub = e->watch_changes(every_collection, std::nullopt);
    ASSERT_TRUE(sub);
    uint64_t tx = e->begin_transaction();
    EXPECT_EQ(tx, 1u);
    ASSERT_TRUE(e->tx_insert(tx, "a", J(R"({"v":1})")));
    ASSERT_TRUE(e->tx_insert(tx, "b", J(R"({"v":2})")));
    // Not visible before the commit, not even to the transaction.
    auto seen = e->tx_find(tx, "a", J("{}"));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->empty());
    EXPECT_FALSE(sub->receiver.try_recv());
    ASSERT_TRUE(e->commit_transaction(tx));
    EXPECT_EQ(count_of(*e, "a"), 1u);
    EXPECT_EQ(count_of(*e, "b"), 1u);
    int events = 0;
    while (auto ev = sub->receiver.try_recv()) {
        ++events;
        EXPECT_EQ(ev->tx_id, std::optional<uint64_t>(tx));
    }
    EXPECT_EQ(events, 2);
    auto again = e->commit_transaction(tx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "transaction not found: 1");
}

TEST(EngineTx, ArchivingKeepsIdsUniqueAndCommittedAcrossReopen) {
    EngineTempDir d;
    ::setenv("TAVRI_PITR", "1", 1);
    uint64_t first;
    {
        auto e = open_engine(d.path);
        first = e->begin_transaction();
        ASSERT_TRUE(e->tx_insert(first, "a", J(R"({"v":1})")));
        ASSERT_TRUE(e->commit_transaction(first));
        e->shutdown();
    }
    auto e = open_engine(d.path);
    ::unsetenv("TAVRI_PITR");
    // Kept segments are replayed at every open: a new id never repeats an old one, and the
    // committed id stays listed so that replay keeps applying it.
    uint64_t second = e->begin_transaction();
    EXPECT_GT(second, first);
    auto snap = e->commit_log().snapshot();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->contains(first));
    EXPECT_EQ(count_of(*e, "a"), 1u);
}

TEST(EngineTx, CommitReportedFailedNeverBecomesDurable) {
    EngineTempDir d;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("c", J(R"({"plain":1})")));
        uint64_t tx = e->begin_transaction();
        ASSERT_TRUE(e->tx_insert(tx, "c", J(R"({"tx":1})")));
        e->commit_log().stop_committer_for_test();
        auto r = e->commit_transaction(tx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "io error: tx_log committer thread is gone");
        // Nothing may save the unconfirmed state over what the logs say.
        EXPECT_TRUE(e->commit_sync_failed());
        e->shutdown();
    }
    auto e = open_engine(d.path);
    EXPECT_EQ(count_of(*e, "c"), 1u);
    EXPECT_EQ(count_of(*e, "c", R"({"tx":1})"), 0u);
}

TEST(EngineTx, DamagedIdLeaseRefusesArchivingOpen) {
    EngineTempDir d;
    std::ofstream(d.path / "_tx_seq") << "TATQ garbage";
    ::setenv("TAVRI_PITR", "1", 1);
    auto e = Engine::open(d.path);
    ::unsetenv("TAVRI_PITR");
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("refusing to restart transaction ids"), std::string::npos)
        << e.error().message();
}

TEST(EngineTx, ConflictOnChangedReadLeavesEverythingUnchanged) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_one("c", J(R"({"k":1})")));
    uint64_t tx = e->begin_transaction();
    ASSERT_TRUE(e->tx_find(tx, "c", J(R"({"k":1})")));
    ASSERT_TRUE(e->tx_insert(tx, "c", J(R"({"k":2})")));
    ASSERT_TRUE(e->update("c", J(R"({"k":1})"), J(R"({"$set":{"z":1}})"), true, false, std::nullopt));
    auto r = e->commit_transaction(tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transaction conflict on 'c' doc 1: expected version 1, found 2");
    EXPECT_EQ(count_of(*e, "c"), 1u);
}

TEST(EngineTx, UpdateOneAndDeleteOneChangeOneDocument) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_many("c", {J(R"({"g":1})"), J(R"({"g":1})"), J(R"({"g":1})")}));
    uint64_t tx = e->begin_transaction();
    ASSERT_TRUE(e->tx_update_one(tx, "c", J(R"({"g":1})"), J(R"({"$set":{"u":true}})")));
    ASSERT_TRUE(e->commit_transaction(tx));
    EXPECT_EQ(count_of(*e, "c", R"({"u":true})"), 1u);
    uint64_t tx1 = e->begin_transaction();
    ASSERT_TRUE(e->tx_delete_one(tx1, "c", J(R"({"g":1})")));
    ASSERT_TRUE(e->commit_transaction(tx1));
    EXPECT_EQ(count_of(*e, "c"), 2u);
    // The plain forms still change every match.
    uint64_t tx2 = e->begin_transaction();
    ASSERT_TRUE(e->tx_update(tx2, "c", J(R"({"g":1})"), J(R"({"$set":{"w":1}})")));
    ASSERT_TRUE(e->commit_transaction(tx2));
    EXPECT_EQ(count_of(*e, "c", R"({"w":1})"), 2u);
}

TEST(EngineTx, UniqueKeyTwiceInOneCommitIsRefused) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->create_unique_index("u", "email"));
    uint64_t tx = e->begin_transaction();
    ASSERT_TRUE(e->tx_insert(tx, "u", J(R"({"email":"x@y"})")));
    ASSERT_TRUE(e->tx_insert(tx, "u", J(R"({"email":"x@y"})")));
    auto r = e->commit_transaction(tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unique constraint violated: field 'email' value already exists");
    EXPECT_EQ(count_of(*e, "u"), 0u);
}

TEST(EngineTx, FindForUpdateWaitsAndTimesOut) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_many("c", {J(R"({"a":1})"), J(R"({"a":2})")}));
    uint64_t a = e->begin_transaction();
    uint64_t b = e->begin_transaction();
    ASSERT_TRUE(e->tx_find_for_update(b, "c", J(R"({"a":2})"), std::chrono::milliseconds(0)));
    auto r = e->tx_find_for_update(a, "c", J("{}"), std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lock timeout on 'c' doc 2: held by another transaction");
    EXPECT_EQ(e->doc_locks().owner("c", 1), a);
    ASSERT_TRUE(e->take_transaction(b));
    auto ok = e->tx_find_for_update(a, "c", J("{}"), std::chrono::milliseconds(50));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
}

TEST(EngineTx, IdleTransactionExpires) {
    ::setenv("TAVRI_TX_MAX_IDLE_SECS", "0", 1);
    EngineTempDir d;
    auto e = open_engine(d.path);
    ::unsetenv("TAVRI_TX_MAX_IDLE_SECS");
    EXPECT_EQ(e->tx_max_idle_ms(), 0u);
    uint64_t tx = e->begin_transaction();
    e->expire_transaction(tx);
    auto r = e->tx_insert(tx, "c", J("{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transaction 1 expired: idle past the transaction idle timeout and rolled back");
}

TEST(EngineWorm, LockNeverLowersAndCannotBeReleasedEarly) {
    EngineTempDir d;
    uint64_t far = UINT64_MAX - 1;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("w", J(R"({"a":1})")));
        ASSERT_TRUE(e->worm_lock("w", 1, 200));
        auto low = e->worm_lock("w", 1, 100);
        ASSERT_FALSE(low);
        EXPECT_EQ(low.error().message(),
                  "invalid query: worm_lock: refuse to lower existing lock on doc 1 (existing locked_until=200 "
                  "requested=100)");
        // 200 µs after 1970 has long passed: release is allowed.
        ASSERT_TRUE(e->worm_release("w", 1));
        EXPECT_EQ(*e->worm_status("w", 1), 0u);
        ASSERT_TRUE(e->worm_lock("w", 1, far));
        auto early = e->worm_release("w", 1);
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error().kind(), EngineError::Kind::DocumentWormLocked);
        auto upd = e->update("w", J("{}"), J(R"({"$set":{"a":2}})"), true, false, std::nullopt);
        EXPECT_FALSE(upd);
        e->shutdown();
    }
    auto e = open_engine(d.path);
    EXPECT_EQ(*e->worm_status("w", 1), far);
}

TEST(EngineTtl, ScheduledDocumentsExpireAndSurviveRestartOnSchedule) {
    EngineTempDir d;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":0})")));
        ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":1})")));
        ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":"5"})")));  // not a number: never scheduled
        auto store = e->collection("t");
        EXPECT_EQ(ttl::expire_scheduled(**store), 1u);
        EXPECT_EQ(count_of(*e, "t"), 2u);
        e->shutdown();
    }
    auto e = open_engine(d.path);
    auto store = e->collection("t");
    ASSERT_TRUE(store);
    EXPECT_EQ(ttl::expire_scheduled(**store), 0u);  // schedule is empty right after open
    ttl::reschedule_after_open(**store);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ttl::expire_scheduled(**store), 1u);
    EXPECT_EQ(count_of(*e, "t"), 1u);
}

// The schedule file keeps each document's expiry time across a restart. An entry that is cut or
// fails its CRC (a crash mid-append) is not trusted: that document gets its "_ttl" from now.
TEST(EngineTtl, ScheduleFileKeepsInsertTimesAndDistrustsDamagedEntries) {
    EngineTempDir d;
    std::filesystem::path file;
    {
        auto e = open_engine(d.path);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":3600})")));
        auto store = e->collection("t");
        ttl::save_schedule(**store);
        file = (*store)->dir() / "t.expiry";
        e->shutdown();
    }
    auto le = [](uint64_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    auto record = [&](uint64_t id, uint64_t at) {
        std::string r = le(id, 8) + le(at, 8);
        return r + le(base::crc32(r), 4);
    };
    auto saved = base::read_file(file.string());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 6u + 3 * 20);
    // Document 1: due long ago by the file. Document 2: a damaged entry. Document 3: whatever the
    // insert gave it (an hour from then).
    std::string bad = record(2, 1000);
    bad[20 - 1] ^= 1;
    ASSERT_TRUE(base::write_file(file.string(), *saved + record(1, 1000) + bad));
    auto e = open_engine(d.path);
    auto store = e->collection("t");
    ASSERT_TRUE(store);
    ttl::reschedule_after_open(**store);
    EXPECT_EQ(ttl::expire_scheduled(**store), 1u);
    EXPECT_EQ(count_of(*e, "t"), 2u);
    EXPECT_EQ(count_of(*e, "t", R"({"_id":1})"), 0u);
    // Rewritten with the entries the open put back on the schedule.
    EXPECT_EQ(base::file_size(file.string()).value_or(0), 6u + 3 * 20);
    // Dropping the collection takes the file with it.
    ASSERT_TRUE(e->drop_collection("t"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A transaction's "_ttl" inserts are scheduled when it commits, as single inserts are; those of a
// rolled-back one never, and a replicated write (committed with its proposer's clock) is
// scheduled by its apply, not a second time here.
TEST(EngineTtl, CommittedTransactionSchedulesItsTtlInserts) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    uint64_t tx = e->begin_transaction();
    ASSERT_TRUE(e->tx_insert(tx, "t", J(R"({"k":"due","_ttl":0})")));
    ASSERT_TRUE(e->tx_insert(tx, "t", J(R"({"k":"later","_ttl":3600})")));
    ASSERT_TRUE(e->tx_insert(tx, "t", J(R"({"k":"text","_ttl":"0"})")));
    ASSERT_TRUE(e->commit_transaction(tx));
    uint64_t dropped = e->begin_transaction();
    ASSERT_TRUE(e->tx_insert(dropped, "t", J(R"({"k":"rolled back","_ttl":0})")));
    ASSERT_TRUE(e->take_transaction(dropped));
    uint64_t clocked = e->begin_transaction();
    ASSERT_TRUE(e->set_transaction_clock(clocked, 1000));
    ASSERT_TRUE(e->tx_insert(clocked, "t", J(R"({"k":"replicated","_ttl":0})")));
    ASSERT_TRUE(e->commit_transaction(clocked));
    auto store = e->collection("t");
    ASSERT_TRUE(store);
    EXPECT_EQ(ttl::expire_scheduled(**store), 1u);
    EXPECT_EQ(count_of(*e, "t", R"({"k":"due"})"), 0u);
    EXPECT_EQ(count_of(*e, "t"), 3u);
    size_t scheduled = 0;
    {
        std::lock_guard lock((*store)->expiry_mutex());
        for (auto& [at, ids] : (*store)->expiry_map()) scheduled += ids.size();
    }
    EXPECT_EQ(scheduled, 1u);  // "later" alone
}

// Every path that schedules an expiry writes it to the schedule file at once, not at the next
// pass, so a crash right after the insert keeps its time; the rewrite that puts the stored
// documents back on the schedule after an open keeps those scheduled since the open.
TEST(EngineTtl, ScheduleFileHoldsEachExpiryOnceScheduled) {
    EngineTempDir d;
    std::filesystem::path file;
    auto records = [&] { return (base::file_size(file.string()).value_or(6) - 6) / 20; };
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":3600})")));
        file = (*e->collection("t"))->dir() / "t.expiry";
        EXPECT_EQ(records(), 1u);
        ASSERT_TRUE(e->insert_many("t", {J(R"({"_ttl":3600})"), J(R"({"k":1})")}));
        EXPECT_EQ(records(), 2u);
        uint64_t tx = e->begin_transaction();
        ASSERT_TRUE(e->tx_insert(tx, "t", J(R"({"_ttl":3600})")));
        ASSERT_TRUE(e->commit_transaction(tx));
        EXPECT_EQ(records(), 3u);
        e->shutdown();
    }
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":3600})")));
    EXPECT_EQ(records(), 4u);
    auto store = e->collection("t");
    ASSERT_TRUE(store);
    ttl::reschedule_after_open(**store);
    EXPECT_EQ(records(), 4u);
    size_t scheduled = 0;
    {
        std::lock_guard lock((*store)->expiry_mutex());
        for (auto& [at, ids] : (*store)->expiry_map()) scheduled += ids.size();
    }
    EXPECT_EQ(scheduled, 4u);
}

TEST(EngineTtl, WormLockedDocumentIsNotExpired) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_one("t", J(R"({"_ttl":0})")));
    ASSERT_TRUE(e->worm_lock("t", 1, UINT64_MAX));
    auto store = e->collection("t");
    EXPECT_EQ(ttl::expire_scheduled(**store), 0u);
    EXPECT_EQ(count_of(*e, "t"), 1u);
}

TEST(EngineVector, ReloadedAfterReopenAndDotProductScoresNearestHighest) {
    EngineTempDir d;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("v", J(R"({"e":[1,0]})")));
        ASSERT_TRUE(e->insert_one("v", J(R"({"e":[3,0]})")));
        ASSERT_TRUE(e->create_vector_index("v", "e", 2, VectorMetric::DotProduct));
        e->shutdown();
    }
    auto e = open_engine(d.path);
    auto hits = e->vector_search("v", "e", {1.0f, 0.0f}, 2, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].get("_id")->to_json(), "2");
    EXPECT_GT(*(*hits)[0].get("_similarity")->as_f64(), *(*hits)[1].get("_similarity")->as_f64());
}

TEST(EngineIndex, CompositeIsIdempotentAndDroppable) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_one("c", J(R"({"a":1,"b":2})")));
    auto n = e->create_composite_index("c", {"a", "b"});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, "a_b");
    EXPECT_EQ(*e->create_composite_index("c", {"a", "b"}), "a_b");
    auto list = e->list_indexes("c");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].index_type, "composite");
    ASSERT_TRUE(e->drop_index("c", "a_b"));
    auto missing = e->drop_index("c", "a_b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "index not found: a_b");
}


std::set<std::string> files_ending(const fs::path& dir, const std::string& ext) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.size() >= ext.size() && name.ends_with(ext)) out.insert(name);
    }
    return out;
}

TEST(EngineIndex, MemoryModeSnapshotsAreWrittenAndMatchTheReopenedCollection) {
    EngineTempDir d;
    StorageOptions memory;
    memory.disk_first = false;
    fs::path fidx = d.path / "m.fidx";
    fs::path cidx = d.path / "m.cidx";
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->create_collection_with_options("m", memory));
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(e->insert_one("m", J("{\"a\":" + std::to_string(i) + ",\"b\":" + std::to_string(i) + "}")));
        ASSERT_TRUE(e->create_index("m", "a"));
        ASSERT_TRUE(e->create_composite_index("m", {"a", "b"}));
        // The sync thread's periodic step writes both snapshots.
        engine_persist::persist_all_indexes(*e);
        EXPECT_TRUE(fs::exists(fidx));
        EXPECT_TRUE(fs::exists(cidx));
        // A snapshot whose last index is gone is removed at the next pass.
        ASSERT_TRUE(e->drop_index("m", "a_b"));
        engine_persist::persist_all_indexes(*e);
        EXPECT_FALSE(fs::exists(cidx));
        ASSERT_TRUE(e->insert_one("m", J(R"({"a":4,"b":4})")));
        e->shutdown();
    }
    // Shutdown wrote the snapshot with the collection's final identity, so the open can use it.
    auto e = open_engine(d.path);
    auto store = e->collection("m");
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->is_disk_first());
    auto loaded =
        index_persist::load_field_index_snapshot(fidx.string(), (*store)->live_count(), (*store)->peek_next_id());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].field_path(), "a");
    EXPECT_EQ(count_of(*e, "m", R"({"a":4})"), 1u);
}

// ["a_b","c"] and ["a","b_c"] are both "a_b_c": one public name is one index, so replies,
// list_indexes and drop_index always mean the same one.
TEST(EngineIndex, CompositeIndexesOfOneNameAreOneIndexAndReopenFromTheirFile) {
    EngineTempDir d;
    std::set<std::string> before;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("c", J(R"({"a_b":1,"c":2,"a":3,"b_c":4})")));
        auto first = e->create_composite_index("c", {"a_b", "c"});
        auto second = e->create_composite_index("c", {"a", "b_c"});
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, "a_b_c");
        EXPECT_EQ(*second, "a_b_c");
        auto list = e->list_indexes("c");
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].fields, (std::vector<std::string>{"a_b", "c"}));
        before = files_ending(d.path, ".mcidx");
        EXPECT_EQ(before.size(), 1u);
        e->shutdown();
    }
    auto e = open_engine(d.path);
    auto list = e->list_indexes("c");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(files_ending(d.path, ".mcidx"), before);
    // One drop removes the index and its file; a second finds nothing.
    ASSERT_TRUE(e->drop_index("c", "a_b_c"));
    EXPECT_TRUE(files_ending(d.path, ".mcidx").empty());
    auto again = e->drop_index("c", "a_b_c");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), EngineError::Kind::IndexNotFound);
}

TEST(EngineTtl, TtlIndexExpiresOldDatesUntilDropped) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->insert_one("t", J(R"({"at":"2000-01-01T00:00:00Z"})")));
    ASSERT_TRUE(e->insert_one("t", J(R"({"at":"2999-01-01T00:00:00Z"})")));
    ASSERT_TRUE(e->create_ttl_index("t", "at", 60));  // runs one pass at once
    EXPECT_EQ(count_of(*e, "t"), 1u);
    auto store = e->collection("t");
    ASSERT_TRUE(e->insert_one("t", J(R"({"at":"2001-01-01T00:00:00Z"})")));
    EXPECT_EQ(ttl::expire_ttl_indexed(**store), 1u);
    ASSERT_TRUE(e->drop_index("t", "at_ttl"));
    ASSERT_TRUE(e->insert_one("t", J(R"({"at":"2002-01-01T00:00:00Z"})")));
    EXPECT_EQ(ttl::expire_ttl_indexed(**store), 0u);
    EXPECT_EQ(count_of(*e, "t"), 2u);
}

std::map<std::string, std::string> history_by_key(ObjectIndexWorkers& w) {
    std::map<std::string, std::string> out;
    for (const auto& r : w.status().history()) out[r.key] = r.outcome.text;
    return out;
}

TEST(EngineFts, ObjectIndexIsLoadedIndexedAndWrittenAtShutdown) {
    EngineTempDir d;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->fts_index() && e->fts_workers() && e->blob_store());
        EXPECT_TRUE(fs::is_directory(d.path / "_fts"));
        // put queues the object's index job itself; put and delete of "drop" leave nothing behind.
        ASSERT_TRUE(e->blob_store()->put_object("b", "k", "quarterly tavri report", "text/plain", {}));
        ASSERT_TRUE(e->blob_store()->put_object("b", "drop", "ephemeral words", "text/plain", {}));
        ASSERT_TRUE(e->blob_store()->delete_object("b", "drop"));
        ASSERT_TRUE(e->fts_workers()->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "gone"}));
        e->shutdown();  // drains the queue and writes the pending document
        auto history = history_by_key(*e->fts_workers());
        EXPECT_EQ(history["k"], "");
        EXPECT_EQ(history["gone"], "object gone before indexing");
        EXPECT_FALSE(e->fts_workers()->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "k"}));
    }
    auto e = open_engine(d.path);
    std::shared_lock lock(e->fts_index()->lock);
    EXPECT_EQ(e->fts_index()->index.live_document_count(), 1u);
    EXPECT_EQ(e->fts_index()->index.document_frequency("report"), 1u);
}

TEST(EngineFts, AJobForAMissingObjectIndexesNothing) {
    for (bool in_memory : {false, true}) {
        EngineTempDir d;
        auto e = in_memory ? *Engine::open_in_memory() : open_engine(d.path);
        ASSERT_TRUE(e->fts_workers()) << in_memory;
        ASSERT_TRUE(e->fts_workers()->queue(FtsJob{FtsJob::Kind::Index, "text/plain", "b", "k"}));
        e->shutdown();
        EXPECT_EQ(history_by_key(*e->fts_workers())["k"], "object gone before indexing") << in_memory;
        std::shared_lock lock(e->fts_index()->lock);
        EXPECT_EQ(e->fts_index()->index.live_document_count(), 0u) << in_memory;
    }
}

// Collection "c" as id -> "v@_version", the form the replacement tests compare.
std::map<uint64_t, std::string> values_and_versions(Engine& e) {
    std::map<uint64_t, std::string> out;
    auto docs = e.find_json("c", J("{}"), btree_collection::FindOptions{});
    EXPECT_TRUE(docs);
    if (docs)
        for (const auto& d : *docs)
            out[*d.get("_id")->as_u64()] = d.get("v")->to_json() + "@" + d.get("_version")->to_json();
    return out;
}

// replace_many: the replaced documents keep their ids (and the "_version" they carry, 1 without
// one) beside the new ones of the same call, across a reopen; a call with a replacement the
// engine cannot take (an absent id, a "_ttl" whose old schedule would remove the new document,
// a non-object) changes nothing, its new documents included.
TEST(EngineReplaceMany, ReplacesInPlaceOrChangesNothing) {
    EngineTempDir dir;
    {
        auto e = testing::open_engine(dir.path);
        ASSERT_TRUE(e);
        ASSERT_EQ(*e->insert_many("c", {J(R"({"v":1})"), J(R"({"v":1})")}), (std::vector<uint64_t>{1, 2}));
        std::vector<std::pair<uint64_t, base::Document>> replacements;
        replacements.emplace_back(1, J(R"({"v":2})"));
        replacements.emplace_back(2, J(R"({"v":2,"_version":7})"));
        ASSERT_EQ(*e->replace_many("c", std::move(replacements), {J(R"({"v":3})")}), (std::vector<uint64_t>{3}));
        const std::map<uint64_t, std::string> want{{1, "2@1"}, {2, "2@7"}, {3, "3@1"}};
        EXPECT_EQ(values_and_versions(*e), want);
        for (auto [id, doc] : std::vector<std::pair<uint64_t, std::string>>{
                 {9, R"({"v":4})"}, {1, R"({"v":4,"_ttl":60})"}, {1, R"([4])"}}) {
            SCOPED_TRACE(doc + " as " + std::to_string(id));
            std::vector<std::pair<uint64_t, base::Document>> refused;
            refused.emplace_back(id, J(doc));
            EXPECT_FALSE(e->replace_many("c", std::move(refused), {J(R"({"v":4})")}));
            EXPECT_EQ(values_and_versions(*e), want);
        }
        e->shutdown();
    }
    auto e = testing::open_engine(dir.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(values_and_versions(*e), (std::map<uint64_t, std::string>{{1, "2@1"}, {2, "2@7"}, {3, "3@1"}}));
}

// A document for store_many as a stored form made by the caller, and as a whole document.
StoredDoc form(std::string_view json) {
    StoredDoc d;
    auto f = doc_codec::encode_unnumbered(J(json), 1);
    EXPECT_TRUE(f) << json;
    if (f) d.form = std::move(*f);
    return d;
}

StoredDoc whole(std::string_view json) {
    StoredDoc d;
    d.doc = J(json);
    return d;
}

// Documents given as stored forms made ahead, mixed with whole ones, are stored as replace_many
// stores them: each under the id the batch gives it, in their order (a form before a whole
// document takes the lower id), with the versions replace_many keeps; a refused call changes
// nothing. On each road: the plain one, and the one an index or a change stream's subscriber
// sends through replace_many with the forms read back.
TEST(EngineStoreMany, StoresFormsAndWholeDocumentsAsReplaceManyDoes) {
    const std::map<uint64_t, std::string> want{{1, "2@1"}, {2, "2@7"}, {3, "3@1"}, {4, "4@1"}, {5, "5@1"}};
    for (std::string road : {"plain", "indexed", "watched"}) {
        SCOPED_TRACE(road);
        EngineTempDir dir;
        {
            auto e = testing::open_engine(dir.path);
            ASSERT_TRUE(e);
            ASSERT_EQ(*e->insert_many("c", {J(R"({"v":1})"), J(R"({"v":1})")}), (std::vector<uint64_t>{1, 2}));
            if (road == "indexed") {
                ASSERT_TRUE(e->create_index("c", "v"));
            }
            std::optional<ChangeSubscription> sub;
            if (road == "watched") sub = *e->watch_changes(std::string("c"), std::nullopt);
            std::vector<std::pair<uint64_t, StoredDoc>> replacements;
            replacements.emplace_back(1, form(R"({"v":2,"_key":"a"})"));
            replacements.emplace_back(2, whole(R"({"v":2,"_version":7})"));
            std::vector<StoredDoc> docs;
            docs.push_back(form(R"({"v":3})"));
            docs.push_back(whole(R"({"v":4,"_ttl":600})"));
            docs.push_back(form(R"({"v":5})"));
            if (road == "indexed") {
                // As replace_many: in place only without an index (its entries of the old
                // document could not go). The new documents alone are stored and indexed.
                std::vector<StoredDoc> again;
                again.push_back(form(R"({"v":3})"));
                auto refused = e->store_many("c", std::move(replacements), std::move(again));
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().message(),
                          "invalid query: a document is replaced in place only in a collection without indexes");
                replacements.clear();
            }
            auto stored = e->store_many("c", std::move(replacements), std::move(docs));
            ASSERT_TRUE(stored) << stored.error().message();
            if (road == "indexed") {
                EXPECT_EQ(*stored, (std::vector<uint64_t>{4, 5, 6}));  // the refused call spent id 3
                EXPECT_EQ(count_of(*e, "c", R"({"v":5})"), 1u);
                e->shutdown();
                continue;
            }
            EXPECT_EQ(*stored, (std::vector<uint64_t>{3, 4, 5}));
            EXPECT_EQ(values_and_versions(*e), want);
            if (sub) {
                std::vector<std::string> seen;
                while (auto ev = sub->receiver.try_recv())
                    seen.push_back(std::to_string(ev->doc_id) + ":" + ev->document->get("v")->to_json() + "@" +
                                   ev->document->get("_id")->to_json());
                EXPECT_EQ(seen, (std::vector<std::string>{"1:2@1", "2:2@2", "3:3@3", "4:4@4", "5:5@5"}));
            }
            // An absent id: refused, the new documents with it stored neither.
            std::vector<std::pair<uint64_t, StoredDoc>> refused;
            refused.emplace_back(9, form(R"({"v":6})"));
            std::vector<StoredDoc> more;
            more.push_back(form(R"({"v":6})"));
            EXPECT_FALSE(e->store_many("c", std::move(refused), std::move(more)));
            EXPECT_EQ(values_and_versions(*e), want);
            e->shutdown();
        }
        auto e = testing::open_engine(dir.path);
        ASSERT_TRUE(e);
        EXPECT_EQ(values_and_versions(*e), want);
    }
}

// A batch whose whole document the engine refuses (one found among forms, after some of them or
// last) changes nothing: no document written or replaced, no id spent, so the next insert takes
// the id it would have had.
TEST(EngineStoreMany, RefusedWholeDocumentAnywhereInTheBatchChangesNothing) {
    struct Case {
        const char* name;
        bool in_replacements;  // the refused document replaces one, else it is new
        size_t at;             // its place among three
        const char* json;
        std::string message;
    };
    const Case cases[] = {
        {"replacement with a _ttl, first", true, 0, R"({"v":9,"_ttl":600})",
         "invalid query: a document replaced in place carries no _ttl"},
        {"replacement with a _ttl, after forms", true, 2, R"({"v":9,"_ttl":600})",
         "invalid query: a document replaced in place carries no _ttl"},
        {"replacement not an object", true, 1, "[9]", EngineError::not_an_object().message()},
        {"new document not an object, after forms", false, 2, "9", EngineError::not_an_object().message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineTempDir dir;
        auto e = testing::open_engine(dir.path);
        ASSERT_TRUE(e);
        ASSERT_EQ(*e->insert_many("c", {J(R"({"v":1})"), J(R"({"v":1})"), J(R"({"v":1})")}),
                  (std::vector<uint64_t>{1, 2, 3}));
        const auto before = values_and_versions(*e);
        std::vector<std::pair<uint64_t, StoredDoc>> replacements;
        std::vector<StoredDoc> docs;
        for (size_t i = 0; i < 3; ++i) {
            const bool bad = i == c.at;
            if (c.in_replacements)
                replacements.emplace_back(i + 1, bad ? whole(c.json) : form(R"({"v":2})"));
            else
                docs.push_back(bad ? whole(c.json) : form(R"({"v":2})"));
        }
        if (c.in_replacements) docs.push_back(form(R"({"v":3})"));
        auto refused = e->store_many("c", std::move(replacements), std::move(docs));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.message);
        EXPECT_EQ(values_and_versions(*e), before);
        EXPECT_EQ(*e->insert_many("c", {J(R"({"v":4})")}), (std::vector<uint64_t>{4}));
        e->shutdown();
    }
}

}  // namespace
}  // namespace tavri
