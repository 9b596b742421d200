// Transaction commits and plain writes share the collection log's flushes; a failed commit flush
// is an error and the commit does not come back after a reopen.
#include "src/tests/support/engine_fixture.h"
#include "src/tests/support/fixtures.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "src/storage/btree_storage.h"
#include "src/storage/wal.h"

namespace tavri {
namespace {

using testing::EngineTempDir;
using testing::J;
using testing::open_engine;

void quiet(std::string_view) {}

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

}  // namespace
}  // namespace tavri
