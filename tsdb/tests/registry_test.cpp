/*
 * Checks how settings are read from the environment and how the registry turns a database name
 * into an open store. The first lookup of a name opens its store on disk, and later lookups return
 * the same handle until the name is removed. The environment belongs to the whole process, so the
 * test that changes it clears its variables before and after. The registry tests pass a TsdbConfig
 * directly and work in a temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_dir.h"
#include "tsdb/src/lib.h"

namespace tsdb {
namespace {

using testing::TestDir;

// Clears the named variables on entry, so that values from the calling shell do not matter, and
// again on exit, also when an ASSERT leaves the test early. Earlier values are not restored.
struct EnvGuard {
    explicit EnvGuard(std::initializer_list<const char*> names) : names_(names) {
        for (auto n : names_) ::unsetenv(n);
    }
    ~EnvGuard() {
        for (auto n : names_) ::unsetenv(n);
    }
    // Holds bare pointers, so the names must outlive the guard; string literals do.
    std::vector<const char*> names_;
};

TEST(Config, ReadsNumbersAndSyncNames) {
    EnvGuard g({"TAVRI_TSDB_BLOCK_POINTS", "TAVRI_TSDB_SYNC", "TAVRI_LAZY_SYNC", "TAVRI_SYNC_INTERVAL_MS",
                "TAVRI_TSDB_CHECKPOINT_BYTES", "TAVRI_TSDB"});
    // A value above the limit is cut to 1048576, while zero, negative, malformed or empty text
    // gives 1024. Spaces around the number and a plus sign are accepted.
    struct Case {
        const char* value;
        uint64_t block_points;
    } cases[] = {{"5000000", 1048576}, {"0", 1024}, {"-1", 1024}, {"2k", 1024}, {"", 1024}, {" +2048 ", 2048}};
    for (const auto& c : cases) {
        ::setenv("TAVRI_TSDB_BLOCK_POINTS", c.value, 1);
        EXPECT_EQ(TsdbConfig::from_env().block_points, c.block_points) << c.value;
    }
    // nullptr means the variable is unset. " off" with its leading space is not recognised and
    // ends up as Always, and 1500 ms prints as 1.5s.
    struct SyncCase {
        const char* sync;
        const char* lazy;
        const char* text;
    } syncs[] = {{"STRICT", nullptr, "sync=Always"}, {" off", nullptr, "sync=Always"}, {"none", nullptr, "sync=Off"},
                 {nullptr, "yes", "sync=Interval(1.5s)"}, {"lazy", nullptr, "sync=Interval(1.5s)"}};
    ::setenv("TAVRI_SYNC_INTERVAL_MS", "1500", 1);
    for (const auto& c : syncs) {
        // Unsetting matters as much as setting: "none" from the third case would otherwise still
        // be there in the fourth.
        c.sync ? ::setenv("TAVRI_TSDB_SYNC", c.sync, 1) : ::unsetenv("TAVRI_TSDB_SYNC");
        c.lazy ? ::setenv("TAVRI_LAZY_SYNC", c.lazy, 1) : ::unsetenv("TAVRI_LAZY_SYNC");
        EXPECT_TRUE(TsdbConfig::from_env().describe().starts_with(c.text)) << TsdbConfig::from_env().describe();
    }
    EXPECT_EQ(duration_text(std::chrono::milliseconds(10)), "10ms");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(60000)), "60s");
    // Case does not matter for a flag, but spaces do: " 1" is off.
    for (auto [v, on] : std::vector<std::pair<const char*, bool>>{{"Yes", true}, {"ON", true}, {" 1", false}, {"2", false}}) {
        ::setenv("TAVRI_TSDB", v, 1);
        EXPECT_EQ(env_flag("TAVRI_TSDB"), on) << v;
    }
}

TEST(Registry, NamesMapToStoresAndMissingDatabasesAreRefused) {
    TestDir dir;
    Registry off(false, dir.path(), dir.file("tsdb"));
    EXPECT_EQ(off.store_for_database("").error(), "TSDB engine is not enabled (set TAVRI_TSDB=1)");
    Registry r(true, dir.path(), dir.file("tsdb"));
    r.set_config(TsdbConfig{});
    // The empty name, "postgres" and "tavri" all lead to the default store, which lives in the
    // third constructor argument.
    auto a = r.store_for_database("");
    auto b = r.store_for_database("postgres");
    auto c = r.store_for_database("tavri");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(a->get(), c->get());
    EXPECT_TRUE(std::filesystem::exists(dir.file("tsdb/wal.0.log")));
    // The aliases are case-sensitive, so "Postgres" is an ordinary name and is refused while it
    // has no directory.
    for (const char* bad : {"Postgres", "..", ".", "a/b", "nope"})
        EXPECT_EQ(r.store_for_database(bad).error(), std::string("database not found: ") + bad);
    // A directory under the base path is what makes a database exist; its store then opens in a
    // tsdb subdirectory.
    std::filesystem::create_directory(dir.file("Postgres"));
    auto p = r.store_for_database("Postgres");
    ASSERT_TRUE(p);
    EXPECT_NE(p->get(), a->get());
    EXPECT_TRUE(std::filesystem::exists(dir.file("Postgres/tsdb/wal.0.log")));
    r.remove("Postgres");
    // After remove, the next lookup opens a new store, while p still refers to the old one.
    EXPECT_NE(r.store_for_database("Postgres")->get(), p->get());
}

TEST(Registry, UnopenableStoreReportsAndRegistersNothing) {
    TestDir dir;
    Registry r(true, dir.path(), dir.file("tsdb"));
    r.set_config(TsdbConfig{});
    std::filesystem::create_directories(dir.file("tsdb"));
    ASSERT_TRUE(base::write_file(dir.file("tsdb/MANIFEST"), "garbage"));
    auto s = r.store_for_database("");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("failed to open TSDB for database tavri: ")) << s.error();
    // With a readable manifest the same lookup succeeds, which shows that the earlier failure was
    // not remembered.
    ASSERT_TRUE(base::write_file(dir.file("tsdb/MANIFEST"), "{\"generation\":0,\"blocks_len\":0,\"wal_seq\":0}"));
    EXPECT_TRUE(r.store_for_database(""));
}

TEST(Registry, ConcurrentFirstOpensShareOneStore) {
    TestDir dir;
    Registry r(true, dir.path(), dir.file("tsdb"));
    r.set_config(TsdbConfig{});
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing is reallocated.
    std::vector<StoreHandle> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = *r.store_for_database(""); });
    for (auto& t : threads) t.join();
    for (const auto& h : got) EXPECT_EQ(h.get(), got[0].get());
}

}  // namespace
}  // namespace tsdb
