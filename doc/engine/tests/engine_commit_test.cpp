// Transaction commits and plain writes share the collection log's flushes; a failed commit flush
// is an error and the commit does not come back after a reopen.
#include "doc/tests/support/engine_fixture.h"
#include "doc/tests/support/fixtures.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

namespace tavri {
namespace {

using testing::EngineTempDir;
using testing::J;
using testing::open_engine;

void quiet(std::string_view) {}

// Set on the thread whose commit the flush hook below holds at its log flush.
thread_local bool t_held_commit = false;

TEST(EngineCommitFlush, CommitsAndPlainInsertsShareFlushes) {
    EngineTempDir d;
    constexpr int kPerThread = 10, kThreads = 8;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->create_collection("c"));
        auto store = *e->collection("c");
        store->wal()->set_flush_hook(test::slow_flush);
        const uint64_t flushes_before = store->wal()->flush_count();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    auto doc = J("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
                    if (t % 2 == 0) {
                        uint64_t tx = e->begin_transaction();
                        if (!e->tx_insert(tx, "c", std::move(doc)) || !e->commit_transaction(tx)) failures.fetch_add(1);
                    } else if (!e->insert_one("c", std::move(doc))) {
                        failures.fetch_add(1);
                    }
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        const uint64_t flushes = store->wal()->flush_count() - flushes_before;
        // Plain inserts wait for their flush under the engine's commit lock (shared), which keeps
        // commits from overlapping them fully: fewer flushes than writes, not one per batch.
        EXPECT_LT(flushes, uint64_t{kThreads * kPerThread});
        EXPECT_LE(e->commit_wal_flushes(), flushes);
    }
    auto e = open_engine(d.path);
    EXPECT_EQ(*e->count("c", J("{}")), uint64_t{kThreads * kPerThread});
}

TEST(EngineCommitFlush, FailedCommitFlushIsAnErrorAndDoesNotComeBack) {
    EngineTempDir d;
    {
        auto e = open_engine(d.path);
        ASSERT_TRUE(e->insert_one("c", J(R"({"a":1})")));
        auto store = *e->collection("c");
        store->wal()->set_flush_hook([] { return false; });
        base::set_log_sink(quiet);
        uint64_t tx = e->begin_transaction();
        ASSERT_TRUE(e->tx_insert(tx, "c", J(R"({"a":2})")));
        auto committed = e->commit_transaction(tx);
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind(), EngineError::Kind::Io);
        e->shutdown();
        base::set_log_sink(nullptr);
    }
    auto e = open_engine(d.path);
    EXPECT_EQ(*e->count("c", J("{}")), 1u);
    EXPECT_EQ(*e->count("c", J(R"({"a":2})")), 0u);
}

// Plain inserts, then a transaction that updates one of them and deletes the other, then a sync
// pass, then a restart: after a crash (the files copied as the running engine left them) and
// after a clean stop, in both storage modes, with and without lazy sync. The saved store and the
// collection log must never disagree with the commit log: a committed transaction stays.
TEST(EngineCommitDurability, CommittedUpdatesAndDeletesSurviveEveryRestart) {
    struct Case {
        bool disk_first, lazy, crash;
    };
    for (Case c : {Case{true, false, true}, Case{true, false, false}, Case{true, true, true}, Case{true, true, false},
                   Case{false, false, true}, Case{false, false, false}, Case{false, true, true},
                   Case{false, true, false}}) {
        SCOPED_TRACE(std::string(c.disk_first ? "disk-first" : "memory") + (c.lazy ? " lazy" : "") +
                     (c.crash ? " crash" : " clean stop"));
        EngineTempDir d;
        std::filesystem::path dir = d.path;
        std::vector<std::unique_ptr<EngineTempDir>> copies;
        auto e = open_engine(dir);
        StorageOptions opts;
        opts.disk_first = c.disk_first;
        ASSERT_TRUE(e->create_collection_with_options("k", opts));
        for (int round = 1; round <= 3; ++round) {
            e->set_lazy_sync(c.lazy);
            const std::string k = std::to_string(round);
            ASSERT_TRUE(e->insert_one("k", J(R"({"k":)" + k + R"(,"v":0})")));
            ASSERT_TRUE(e->insert_one("k", J(R"({"k":)" + k + R"(,"v":0,"gone":true})")));
            uint64_t tx = e->begin_transaction();
            ASSERT_TRUE(e->tx_update_one(tx, "k", J(R"({"k":)" + k + R"(,"gone":{"$exists":false}})"),
                                         J(R"({"$set":{"v":1}})")));
            ASSERT_TRUE(e->tx_delete_one(tx, "k", J(R"({"gone":true})")));
            ASSERT_TRUE(e->commit_transaction(tx));
            // The first pass saves the written store in place: its log still holds the
            // transaction, whose id stays listed. The next pass finds the store quiet and empties
            // the log, so the commit log can forget the id.
            e->sync_pass();
            auto kept = e->commit_log().snapshot();
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->size(), 1u) << "round " << round;
            e->sync_pass();
            auto ids = e->commit_log().snapshot();
            ASSERT_TRUE(ids);
            EXPECT_TRUE(ids->empty()) << "round " << round;
            // A plain update of the same document after the pass, logged only.
            ASSERT_TRUE(e->update("k", J(R"({"k":)" + k + "}"), J(R"({"$set":{"p":1}})"), false, false, std::nullopt));
            if (c.crash) {
                copies.push_back(std::make_unique<EngineTempDir>());
                std::filesystem::copy(dir, copies.back()->path, std::filesystem::copy_options::recursive |
                                                                     std::filesystem::copy_options::overwrite_existing);
                e.reset();  // its shutdown writes into the old directory only
                dir = copies.back()->path;
            } else {
                e->shutdown();
                e.reset();
            }
            e = open_engine(dir);
            ASSERT_TRUE(e);
            auto docs = e->find_json("k", J("{}"), btree_collection::FindOptions{});
            ASSERT_TRUE(docs);
            ASSERT_EQ(docs->size(), static_cast<size_t>(round)) << "round " << round;
            for (const auto& doc : *docs) {
                EXPECT_EQ(doc.get("gone"), nullptr) << "round " << round << ": deleted document is back";
                EXPECT_EQ(*doc.get("v")->as_u64(), 1u) << "round " << round << ": committed update reverted";
                EXPECT_EQ(*doc.get("p")->as_u64(), 1u) << "round " << round;
            }
        }
    }
}

// A transaction deletes an old document of a memory collection while the shutdown pass runs: its
// writes reach the store after the pass read the commit log and before it saves that store, and
// the commit is held at its log flush, not yet recorded. The pass may not save those writes as if
// committed (and drop their log entries): when the commit then fails, or when the process ends
// before it is recorded (a copy of the files taken then), the document is still there.
TEST(EngineCommitDurability, ShutdownNeverSavesAnUndecidedCommit) {
    for (bool commit_fails : {true, false}) {
        SCOPED_TRACE(commit_fails ? "the commit fails" : "the process ends before the commit is recorded");
        EngineTempDir d, crash;
        auto e = open_engine(d.path);
        StorageOptions memory;
        memory.disk_first = false;
        ASSERT_TRUE(e->create_collection_with_options("m", memory));
        ASSERT_TRUE(e->insert_one("m", J(R"({"k":1})")));
        ASSERT_TRUE(e->insert_one("m", J(R"({"k":2})")));
        e->set_lazy_sync(true);
        e->sync_pass();

        std::mutex mu;
        std::condition_variable cv;
        bool held = false, release = false;
        (*e->collection("m"))->wal()->set_flush_hook([&] {
            if (!t_held_commit) return true;
            std::unique_lock lock(mu);
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return !commit_fails;
        });
        auto release_commit = [&] {
            std::lock_guard lock(mu);
            release = true;
            cv.notify_all();
        };
        std::thread committer;
        std::atomic<int> committed{-1};
        e->set_shutdown_save_hook([&](const std::string& name) {
            if (name != "m" || committer.joinable()) return;
            committer = std::thread([&] {
                t_held_commit = true;
                uint64_t tx = e->begin_transaction();
                bool ok = e->tx_delete_one(tx, "m", J(R"({"k":1})")).has_value();
                committed.store(ok && e->commit_transaction(tx).has_value());
            });
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return held; });
        });
        if (commit_fails) base::set_log_sink(quiet);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            e->shutdown();
            stopped.store(true);
        });
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return held; });
        }
        // The pass must wait for the commit; a pass that does not ends at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (!stopped.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The files as a process ending now would leave them.
        if (!commit_fails)
            std::filesystem::copy(d.path, crash.path, std::filesystem::copy_options::recursive |
                                                          std::filesystem::copy_options::overwrite_existing);
        release_commit();
        stopper.join();
        committer.join();
        e->set_shutdown_save_hook(nullptr);
        base::set_log_sink(nullptr);
        EXPECT_EQ(committed.load(), commit_fails ? 0 : 1);
        e.reset();

        auto reopened = open_engine(commit_fails ? d.path : crash.path);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(*reopened->count("m", J(R"({"k":1})")), 1u) << "a document deleted by no recorded commit is gone";
        EXPECT_EQ(*reopened->count("m", J(R"({"k":2})")), 1u);
        if (!commit_fails) {
            reopened.reset();
            auto after = open_engine(d.path);
            ASSERT_TRUE(after);
            EXPECT_EQ(*after->count("m", J("{}")), 1u) << "the commit recorded before the end is kept";
        }
    }
}

// With archiving on, the shutdown pass rotates every log into the kept segments, which every open
// replays, and requests still write while it runs. A document deleted and one updated during the
// pass (after that rotation, before the store is saved) stay so after a restart: the live log that
// holds those writes is not dropped beside the older segments that hold the insert.
TEST(EngineStopDurability, WritesDuringTheShutdownPassSurviveWithArchiving) {
    for (bool disk_first : {true, false}) {
        SCOPED_TRACE(disk_first ? "disk-first" : "memory");
        EngineTempDir d;
        ::setenv("TAVRI_PITR", "1", 1);
        {
            auto e = open_engine(d.path);
            ASSERT_TRUE(e);
            StorageOptions opts;
            opts.disk_first = disk_first;
            ASSERT_TRUE(e->create_collection_with_options("c", opts));
            ASSERT_TRUE(e->insert_one("c", J(R"({"k":1,"v":0})")));
            ASSERT_TRUE(e->insert_one("c", J(R"({"k":2,"v":0})")));
            e->set_lazy_sync(true);
            e->sync_pass();
            e->set_shutdown_save_hook([&](const std::string& name) {
                if (name != "c") return;
                // A request of another connection, as the server runs them during the stop.
                std::thread request([&] {
                    EXPECT_EQ(e->delete_matching("c", J(R"({"k":1})"), 1).value_or(0), 1u);
                    EXPECT_TRUE(e->update("c", J(R"({"k":2})"), J(R"({"$set":{"v":7}})"), false, false,
                                          std::nullopt));
                });
                request.join();
            });
            e->shutdown();
            e->set_shutdown_save_hook(nullptr);
        }
        auto e = open_engine(d.path);
        ::unsetenv("TAVRI_PITR");
        ASSERT_TRUE(e);
        auto docs = e->find_json("c", J("{}"), btree_collection::FindOptions{});
        ASSERT_TRUE(docs);
        ASSERT_EQ(docs->size(), 1u);
        EXPECT_EQ(*(*docs)[0].get("k")->as_u64(), 2u);
        EXPECT_EQ(*(*docs)[0].get("v")->as_u64(), 7u);
        e->shutdown();
    }
}

// A deferred commit that inserts into one collection and updates a document of another, then
// what happens before the process ends (the files copied as it leaves them): nothing, an explicit
// flush, a sync pass, a flushed commit that builds on it, or a clean stop. Unflushed, the commit
// is lost whole (neither collection keeps a part of it); after any of the others it is kept whole.
TEST(EngineCommitDurability, DeferredCommitIsLostWholeOrKeptWhole) {
    enum class Then { Nothing, Flush, SyncPass, FlushedCommit, CleanStop };
    struct Case {
        const char* name;
        Then then;
        bool disk_first;
        bool kept;
    };
    const Case cases[] = {
        {"crash, disk-first", Then::Nothing, true, false},     {"crash, memory", Then::Nothing, false, false},
        {"flush, disk-first", Then::Flush, true, true},        {"flush, memory", Then::Flush, false, true},
        {"sync pass, disk-first", Then::SyncPass, true, true}, {"sync pass, memory", Then::SyncPass, false, true},
        {"flushed commit after it", Then::FlushedCommit, true, true},
        {"clean stop", Then::CleanStop, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineTempDir d, copy;
        auto e = open_engine(d.path);
        StorageOptions opts;
        opts.disk_first = c.disk_first;
        ASSERT_TRUE(e->create_collection_with_options("a", opts));
        ASSERT_TRUE(e->create_collection_with_options("b", opts));
        ASSERT_TRUE(e->insert_one("b", J(R"({"k":1,"v":0})")));
        e->sync_pass();
        uint64_t tx = e->begin_transaction();
        ASSERT_TRUE(e->tx_insert(tx, "a", J(R"({"k":2})")));
        ASSERT_TRUE(e->tx_update(tx, "b", J(R"({"k":1})"), J(R"({"$set":{"v":1}})")));
        ASSERT_TRUE(e->commit_transaction(tx, Engine::CommitDurability::Deferred));
        // Visible at once, durable or not.
        EXPECT_EQ(*e->count("a", J("{}")), 1u);
        EXPECT_EQ(e->deferred_commits(), 1u);
        if (c.then == Then::Flush) { ASSERT_TRUE(e->flush_deferred_commits()); }
        if (c.then == Then::SyncPass) e->sync_pass();
        if (c.then == Then::FlushedCommit) {
            uint64_t next = e->begin_transaction();
            ASSERT_TRUE(e->tx_insert(next, "b", J(R"({"k":3})")));
            ASSERT_TRUE(e->commit_transaction(next));
        }
        if (c.then != Then::Nothing && c.then != Then::CleanStop) { EXPECT_EQ(e->deferred_commits(), 0u); }
        std::filesystem::path reopen = d.path;
        if (c.then == Then::CleanStop) {
            e->shutdown();
            e.reset();
        } else {
            std::filesystem::copy(d.path, copy.path, std::filesystem::copy_options::recursive |
                                                         std::filesystem::copy_options::overwrite_existing);
            e.reset();
            reopen = copy.path;
        }
        auto r = open_engine(reopen);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->count("a", J("{}")), c.kept ? 1u : 0u);
        EXPECT_EQ(*r->count("b", J(R"({"k":1,"v":1})")), c.kept ? 1u : 0u);
        EXPECT_EQ(*r->count("b", J(R"({"k":1,"v":0})")), c.kept ? 0u : 1u);
        if (c.then == Then::FlushedCommit) { EXPECT_EQ(*r->count("b", J(R"({"k":3})")), 1u); }
    }
}

// A flush of deferred commits waits on the device; commits made meanwhile must not wait with it
// (a replicated log applies its entries through them), and the next flush makes them durable.
TEST(EngineCommitDurability, ADeferredCommitDoesNotWaitForAFlushUnderWay) {
    EngineTempDir d, copy;
    auto e = open_engine(d.path);
    ASSERT_TRUE(e->create_collection("a"));
    auto insert_deferred = [&](int k) {
        uint64_t tx = e->begin_transaction();
        if (!e->tx_insert(tx, "a", J("{\"k\":" + std::to_string(k) + "}"))) return false;
        return e->commit_transaction(tx, Engine::CommitDurability::Deferred).has_value();
    };
    ASSERT_TRUE(insert_deferred(1));
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    auto store = e->collection("a");
    ASSERT_TRUE(store);
    (*store)->wal()->set_flush_hook([&] {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return true;
    });
    std::thread flusher([&] { EXPECT_TRUE(e->flush_deferred_commits()); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    std::atomic<bool> committed{false};
    std::thread committer([&] {
        EXPECT_TRUE(insert_deferred(2));
        committed = true;
        cv.notify_all();
    });
    bool in_time;
    {
        std::unique_lock lock(m);
        in_time = cv.wait_for(lock, std::chrono::seconds(30), [&] { return committed.load(); });
        // One commit being flushed, one queued: neither durable yet.
        if (in_time) EXPECT_EQ(e->deferred_commits(), 2u);
        released = true;
        cv.notify_all();
    }
    committer.join();
    flusher.join();
    EXPECT_TRUE(in_time) << "the deferred commit waited for the flush";
    (*store)->wal()->set_flush_hook(nullptr);
    EXPECT_EQ(e->deferred_commits(), 1u);
    ASSERT_TRUE(e->flush_deferred_commits());
    EXPECT_EQ(e->deferred_commits(), 0u);
    std::filesystem::copy(d.path, copy.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    e.reset();
    auto r = open_engine(copy.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->count("a", J("{}")), 2u);
}

}  // namespace
}  // namespace tavri
