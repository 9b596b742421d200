// Plain writes and the shared log flush: concurrent inserts share device flushes, and a write
// whose flush failed is an error that neither the store nor a reopen brings back.
#include "doc/tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

using namespace tavri;
namespace bc = tavri::btree_collection;

using test::J;
using test::open_store;
using test::TempDir;

namespace {

void quiet(std::string_view) {}

class InsertFlushTest : public ::testing::TestWithParam<bool> {};

TEST_P(InsertFlushTest, ConcurrentInsertsShareFlushesAndSurviveReopen) {
    TempDir dir;
    constexpr int kThreads = 12, kEach = 20;
    {
        auto store = open_store(dir.path, GetParam());
        ASSERT_TRUE(store);
        store->wal()->set_flush_hook(test::slow_flush);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const uint64_t before = store->wal()->write_sequence();
                    auto id = bc::insert_one(*store, J("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}"));
                    // Acknowledged means on the device: its entry came after `before`.
                    if (!id || store->wal()->synced_sequence() <= before) failures.fetch_add(1);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_LT(store->wal()->flush_count(), uint64_t{kThreads * kEach} / 2);
        EXPECT_EQ(store->live_count(), uint64_t{kThreads * kEach});
    }
    auto again = open_store(dir.path, GetParam());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->live_count(), uint64_t{kThreads * kEach});
}

// Each write's flush fails: the write is an error, the store no longer serves an inserted
// document, and a reopen shows only what was acknowledged before.
TEST_P(InsertFlushTest, FailedFlushIsAnErrorAndNothingComesBack) {
    TempDir dir;
    uint64_t kept = 0;
    {
        auto store = open_store(dir.path, GetParam());
        ASSERT_TRUE(store);
        ASSERT_TRUE(bc::create_index(*store, "a").has_value());
        auto first = bc::insert_one(*store, J(R"({"a":1})"));
        ASSERT_TRUE(first);
        kept = *first;
        store->wal()->set_flush_hook([] { return false; });
        base::set_log_sink(quiet);
        auto lost = bc::insert_one(*store, J(R"({"a":2})"));
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error().kind(), EngineError::Kind::Io);
        EXPECT_EQ(store->live_count(), 1u);
        auto by_index = bc::find_one(*store, J(R"({"a":2})"));
        ASSERT_TRUE(by_index);
        EXPECT_FALSE(by_index->has_value());
        // Later writes are refused until the log is reopened.
        EXPECT_FALSE(bc::insert_one(*store, J(R"({"a":3})")));
        EXPECT_FALSE(bc::update_many(*store, J(R"({"a":1})"), J(R"({"$set":{"a":9}})"), true, false, nullptr, false));
        EXPECT_FALSE(bc::delete_by_query(*store, J(R"({"a":1})"), std::nullopt, false));
        base::set_log_sink(nullptr);
    }
    auto again = open_store(dir.path, GetParam());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->live_count(), 1u);
    auto doc = again->get_document(kept);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get("a")->number_text(), "1");
    // The reopened log takes writes again.
    EXPECT_TRUE(bc::insert_one(*again, J(R"({"a":4})")));
}

INSTANTIATE_TEST_SUITE_P(Modes, InsertFlushTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DiskFirst" : "Memory"; });

}  // namespace
