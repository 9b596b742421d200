// The engine's save passes: they never make durable a write that was answered as failed (after a
// log flush fails, the shutdown save, like the periodic one, leaves the store unsaved, in either
// storage mode), and they empty a log that outgrew the data it protects.
#include "doc/tests/support/engine_fixture.h"

#include "base/log.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

namespace tavri {
namespace {

using testing::EngineTempDir;
using testing::J;
using testing::open_engine;

void quiet(std::string_view) {}

TEST(EngineSaveAfterFailedFlush, FailedUpdateIsNotSavedAtShutdown) {
    for (bool disk_first : {false, true}) {
        SCOPED_TRACE(disk_first ? "disk-first" : "memory");
        EngineTempDir d;
        {
            auto e = open_engine(d.path);
            StorageOptions opts = StorageOptions::from_env();
            opts.disk_first = disk_first;
            ASSERT_TRUE(e->create_collection_with_options("c", opts));
            ASSERT_TRUE(e->insert_one("c", J(R"({"k":1,"v":"old"})")));
            auto store = *e->collection("c");
            store->wal()->set_flush_hook([] { return false; });
            base::set_log_sink(quiet);
            auto updated = e->update("c", J(R"({"k":1})"), J(R"({"$set":{"v":"new"}})"), false, false, std::nullopt);
            EXPECT_FALSE(updated);
            e->shutdown();
            base::set_log_sink(nullptr);
        }
        auto e = open_engine(d.path);
        EXPECT_EQ(*e->count("c", J(R"({"v":"old"})")), 1u);
        EXPECT_EQ(*e->count("c", J(R"({"v":"new"})")), 0u);
    }
}

// A small collection rewritten many times: its log passes 1 MiB and twice the store's data long
// before the configured checkpoint size, and the pass checkpoints it. A collection whose log is
// about the size of its data (inserts only) is saved in place.
TEST(EngineSyncPass, LogLargerThanItsStoreIsCheckpointed) {
    for (bool disk_first : {true, false}) {
        SCOPED_TRACE(disk_first ? "disk-first" : "memory");
        EngineTempDir d;
        auto e = open_engine(d.path);
        StorageOptions opts = StorageOptions::from_env();
        opts.disk_first = disk_first;
        opts.auto_compact = false;
        for (const char* c : {"small", "large"}) ASSERT_TRUE(e->create_collection_with_options(c, opts));
        const std::string pad(4000, 'p');
        ASSERT_TRUE(e->insert_one("small", J(R"({"k":1,"pad":")" + pad + R"("})")));
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(e->update("small", J(R"({"k":1})"), J(R"({"$set":{"n":)" + std::to_string(i) + "}}"), false,
                                  false, std::nullopt));
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(e->insert_one("large", J(R"({"pad":")" + pad + R"("})")));
        auto small = *e->collection("small");
        auto large = *e->collection("large");
        ASSERT_GE(small->wal()->file_len(), 1u << 20);
        const uint64_t large_log = large->wal()->file_len();
        e->sync_pass();
        EXPECT_LE(small->wal()->file_len(), 8u);
        EXPECT_EQ(large->wal()->file_len(), large_log);
        e->shutdown();
        e = open_engine(d.path);
        auto doc = e->find_one("small", J(R"({"k":1})"));
        ASSERT_TRUE(doc && *doc);
        EXPECT_EQ(*(*doc)->get("n")->as_u64(), 299u);
        EXPECT_EQ(*e->count("large", J("{}")), 300u);
    }
}

// The same rewritten collection with compaction on: the pass that checkpoints its log also
// compacts its record file, which otherwise keeps every version (a store under steady overwrites
// takes the checkpoint road at nearly every pass, and its file would grow without end).
TEST(EngineSyncPass, CheckpointedStoreIsCompacted) {
    EngineTempDir d;
    auto e = open_engine(d.path);
    StorageOptions opts = StorageOptions::from_env();
    opts.disk_first = true;
    opts.auto_compact = true;
    opts.compact_min_bytes = 64 * 1024;
    opts.compact_dead_ratio = 0.5;
    ASSERT_TRUE(e->create_collection_with_options("small", opts));
    const std::string pad(4000, 'p');
    ASSERT_TRUE(e->insert_one("small", J(R"({"k":1,"pad":")" + pad + R"("})")));
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(e->update("small", J(R"({"k":1})"), J(R"({"$set":{"n":)" + std::to_string(i) + "}}"), false,
                              false, std::nullopt));
    auto small = *e->collection("small");
    ASSERT_GE(small->wal()->file_len(), 1u << 20);
    ASSERT_GE(small->record_file()->logical_length(), 1u << 20);
    base::set_log_sink(quiet);
    e->sync_pass();
    base::set_log_sink(nullptr);
    EXPECT_LE(small->wal()->file_len(), 8u);
    EXPECT_LT(small->record_file()->logical_length(), 3 * small->live_bytes());
    e->shutdown();
    e = open_engine(d.path);
    auto doc = e->find_one("small", J(R"({"k":1})"));
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ(*(*doc)->get("n")->as_u64(), 299u);
}

}  // namespace
}  // namespace tavri
