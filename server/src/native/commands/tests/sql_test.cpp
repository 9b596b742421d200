// The SQL bridge's reading of its environment: the enabling flag and the engine settings with
// their fallbacks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "server/src/engines/sql_engines.h"
#include "sql/src/db/txn/transaction.h"

namespace tavri::server::sql_bridge {
namespace {

// Checks how the SQL bridge turns environment variables into an enabling flag and engine settings,
// and how it cleans up when a connection ends. The flag is tested on plain values, while the
// settings are read again from the environment on every call, so those tests set a variable, read
// it and unset it. The flag ignores case but does not trim: "TRUE" enables and " 1" does not.
TEST(SqlBridge, EnablingFlag) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    for (const Case& c : {Case{"1", true}, Case{"Yes", true}, Case{"TRUE", true}, Case{"on", true},
                          Case{" 1", false}, Case{"", false}, Case{"0", false}, Case{"enabled", false},
                          Case{std::nullopt, false}}) {
        EXPECT_EQ(flag_enables(c.value), c.on) << c.value.value_or("<unset>");
    }
}

TEST(SqlBridge, EngineSettingsFallBackOnBadValues) {
    struct Case {
        const char* value;
        uint64_t checkpoint_bytes;
    };
    // Unlike the flag, a number may have spaces around it or a leading plus. Text that is not a
    // plain non-negative integer gives the default of 64 << 20, or 67108864 bytes, whereas "0" is
    // valid and stays 0.
    for (const Case& c : {Case{" 1024 ", 1024}, Case{"+5", 5}, Case{"-5", 64ull << 20}, Case{"1e6", 64ull << 20},
                          Case{"", 64ull << 20}, Case{"0", 0}}) {
        ::setenv("TAVRI_SQL_CHECKPOINT_BYTES", c.value, 1);
        EXPECT_EQ(settings_from_env().checkpoint_bytes, c.checkpoint_bytes) << '"' << c.value << '"';
    }
    ::unsetenv("TAVRI_SQL_CHECKPOINT_BYTES");
    struct Fold {
        const char* value;
        std::optional<uint64_t> ops;
    };
    // Zero becomes the largest possible count, unreadable text leaves the setting empty, and other
    // numbers are taken as they are.
    for (const Fold& f : {Fold{"0", UINT64_MAX}, Fold{"abc", std::nullopt}, Fold{"100", 100}}) {
        ::setenv("TAVRI_SQL_REPLAY_FOLD_OPS", f.value, 1);
        EXPECT_EQ(settings_from_env().replay_fold_ops, f.ops) << f.value;
    }
    ::unsetenv("TAVRI_SQL_REPLAY_FOLD_OPS");
    struct Disk {
        const char* value;
        bool on;
    };
    // A variable that is set but empty turns this off, while an unset one leaves it on, as the
    // check after the loop shows.
    for (const Disk& d : {Disk{"TRUE", true}, Disk{"0", false}, Disk{"", false}, Disk{"yes", true}}) {
        ::setenv("TAVRI_SQL_DISK_FIRST", d.value, 1);
        EXPECT_EQ(settings_from_env().disk_first, d.on) << d.value;
    }
    ::unsetenv("TAVRI_SQL_DISK_FIRST");
    EXPECT_TRUE(settings_from_env().disk_first);
    EXPECT_EQ(settings_from_env().lock_timeout_ms, 5000u);
}

}  // namespace
}  // namespace tavri::server::sql_bridge

namespace tavri::server::sql_bridge {
namespace {

// A connection's end rolls its open transaction back and frees the statements it prepared; the
// statements of other connections stay.
TEST(SqlBridge, ConnectionEndReleasesItsTransactionAndStatements) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "/sql_bridge_" + std::to_string(::getpid());
    ::setenv("TAVRI_SQL", "1", 1);
    ::setenv("TAVRI_SQL_DATA", dir.c_str(), 1);
    auto db = engine_for("");
    ASSERT_TRUE(db) << db.error();
    // The empty name, "postgres" and "tavri" must give the very same engine object, or a
    // connection's cleanup could miss the engine that holds its statements.
    EXPECT_EQ(engine_for("postgres")->get(), db->get());
    EXPECT_EQ(engine_for("tavri")->get(), db->get());
    // The second argument is the connection that owns the statement: 7 is about to close and 8
    // stays open.
    auto mine = (*db)->prepare_statement("SELECT 1", 7);
    auto theirs = (*db)->prepare_statement("SELECT 2", 8);
    ASSERT_TRUE(mine && theirs);
    std::optional<uint64_t> slot;
    ASSERT_TRUE((*db)->execute("BEGIN", {}, slot));
    ASSERT_TRUE(slot);
    // Copied first because connection_closed empties the slot, and the key is still needed to show
    // that the transaction is gone.
    const uint64_t key = *slot;
    connection_closed(7, std::string("tavri"), slot);
    EXPECT_FALSE(slot);
    EXPECT_FALSE((*db)->wire_statement(*mine, 7));
    EXPECT_TRUE((*db)->wire_statement(*theirs, 8));
    // The old key must no longer lead to a transaction; the engine reports this with the kind
    // Unsupported.
    auto gone = (*db)->checkout_transaction(key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, sql::SqlErrorKind::Unsupported);
    drop_engine("tavri");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavri::server::sql_bridge
