// The engine's save passes never make durable a write that was answered as failed: after a log
// flush fails, the shutdown save (like the periodic one) leaves the store unsaved, in either storage mode.
#include "src/tests/support/engine_fixture.h"

#include "base/log.h"
#include "src/storage/btree_storage.h"
#include "src/storage/wal.h"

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

}  // namespace
}  // namespace tavri
