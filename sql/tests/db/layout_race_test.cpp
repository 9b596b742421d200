// Rows written beside a change of their table's layout: a checkpoint that compacts dropped
// column slots, ALTER COLUMN TYPE, DROP COLUMN, DROP and CREATE of the table, each landing while
// a transaction holds rows it built for the old layout or while an auto-commit statement is
// between reading the definition and writing. Every value is checked, then again after a
// reopen. The interleavings are forced through states (an open transaction, a row lock another
// statement waits on), never through timing. Both storage layouts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// A cell as the expectations spell it: NULL, 'text', numbers as written.
std::string shown(const Value& v) {
    if (v.is_null()) return "NULL";
    if (v.kind() == Value::Kind::Text) return "'" + std::string(v.as_text()) + "'";
    if (v.kind() == Value::Kind::Int) return std::to_string(v.as_int());
    return v.debug();
}

class LayoutRace : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        reopen();
    }
    void TearDown() override {
        db_.reset();
        TempDirTest::TearDown();
    }
    void reopen() {
        db_.reset();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        o.checkpoint_bytes = 0;
        auto db = SqlDatabase::open(dir_ + "/db", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
    }
    SqlResult<std::vector<StatementResult>> run(const std::string& sql, std::optional<uint64_t>& slot) {
        return db_->execute(sql, {}, slot);
    }
    void ok(const std::string& sql, std::optional<uint64_t>& slot) {
        auto r = run(sql, slot);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    void ok(const std::string& sql) {
        std::optional<uint64_t> none;
        ok(sql, none);
    }
    // The rows of a query, each row's cells joined by '|', rows by ';'.
    std::string rows(const std::string& sql) {
        std::optional<uint64_t> none;
        auto r = db_->execute(sql, {}, none);
        if (!r) return "<error: " + r.error().message() + ">";
        std::string out;
        for (const auto& row : r->back().rows) {
            if (!out.empty()) out += ";";
            for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + shown(row[i]);
        }
        return out;
    }
    // Waits until `pred` holds, failing with `what` after a generous time-out.
    template <class Pred>
    void wait_for(Pred pred, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
            std::this_thread::yield();
        }
    }
    // A checkpoint that compacts every dropped slot: RENAME COLUMN on another table.
    void checkpoint_through_rename(int n) {
        ok("ALTER TABLE other RENAME COLUMN " + std::string(n % 2 ? "y" : "x") + " TO " + (n % 2 ? "x" : "y"));
    }

    std::shared_ptr<SqlDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutRace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "disk" : "memory"; });

TEST_P(LayoutRace, TransactionOpenAcrossCompactionCommitsInTheNewLayout) {
    ok("CREATE TABLE other (x INT)");
    ok("CREATE TABLE t (id INT PRIMARY KEY, a TEXT, b TEXT, c INT)");
    ok("INSERT INTO t VALUES (1, 'a1', 'b1', 1), (2, 'a2', 'b2', 2), (3, 'a3', 'b3', 3)");
    ok("ALTER TABLE t DROP COLUMN a");
    std::optional<uint64_t> tx;
    ok("BEGIN", tx);
    ok("INSERT INTO t VALUES (4, 'b4', 4)", tx);
    ok("UPDATE t SET b = 'u2' WHERE id = 2", tx);
    ok("UPDATE t SET c = 30 WHERE id = 3", tx);
    // The checkpoint squeezes the dropped slot out of t while the transaction holds its rows.
    checkpoint_through_rename(0);
    ok("INSERT INTO t VALUES (5, 'b5', 5)", tx);
    ok("COMMIT", tx);
    const std::string want = "1|'b1'|1;2|'u2'|2;3|'b3'|30;4|'b4'|4;5|'b5'|5";
    EXPECT_EQ(rows("SELECT id, b, c FROM t ORDER BY id"), want);
    checkpoint_through_rename(1);
    reopen();
    EXPECT_EQ(rows("SELECT id, b, c FROM t ORDER BY id"), want);
    EXPECT_EQ(rows("SELECT count(*) FROM other"), "0");
}

// A change that leaves the transaction's rows meaningless in the table they would land in
// refuses the COMMIT with nothing of it applied; the table keeps its values.
TEST_P(LayoutRace, CommitAfterAnIncompatibleChangeIsRefused) {
    struct Case {
        const char* name;
        const char* change;  // run beside the open transaction
        const char* after;   // the table then
    };
    const Case cases[] = {
        {"type change", "ALTER TABLE t ALTER COLUMN c TYPE TEXT", "1|'b1'|'1'"},
        {"dropped column", "ALTER TABLE t DROP COLUMN b", "1|1"},
        {"replaced table", "DROP TABLE t; CREATE TABLE t (id INT PRIMARY KEY, b TEXT, c TEXT); "
                           "INSERT INTO t VALUES (1, 'new', 'x')",
         "1|'new'|'x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ok("DROP TABLE IF EXISTS t");
        ok("CREATE TABLE t (id INT PRIMARY KEY, b TEXT, c INT)");
        ok("INSERT INTO t VALUES (1, 'b1', 1)");
        std::optional<uint64_t> tx;
        ok("BEGIN", tx);
        ok("INSERT INTO t VALUES (2, 'b2', 2)", tx);
        ok("UPDATE t SET c = 10 WHERE id = 1", tx);
        ok(c.change);
        auto r = run("COMMIT", tx);
        ASSERT_FALSE(r) << "COMMIT accepted after " << c.name;
        EXPECT_NE(r.error().message().find("changed while the transaction was open"), std::string::npos)
            << r.error().message();
        EXPECT_FALSE(tx.has_value());
        EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), c.after);
        reopen();
        EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), c.after);
    }
}

// Changes that keep every row valid let the transaction commit: a rename, an added column (its
// default fills the transaction's rows), a widening.
TEST_P(LayoutRace, CommitAfterACompatibleChangeLandsEveryValue) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, b TEXT, c SMALLINT)");
    ok("INSERT INTO t VALUES (1, 'b1', 1)");
    std::optional<uint64_t> tx;
    ok("BEGIN", tx);
    ok("INSERT INTO t VALUES (2, 'b2', 2)", tx);
    ok("ALTER TABLE t RENAME COLUMN b TO bb");
    ok("ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'dd'");
    ok("ALTER TABLE t ALTER COLUMN c TYPE INT");
    ok("UPDATE t SET c = 7 WHERE id = 1", tx);
    ok("COMMIT", tx);
    const std::string want = "1|'b1'|7|'dd';2|'b2'|2|'dd'";
    EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), want);
    reopen();
    EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), want);
}

// An auto-commit UPDATE held between binding its statement and writing (it waits for a row
// another transaction has locked) while the table's layout changes under it: the compaction of a
// dropped slot, then the drop of a column before the one it sets. It lands in its own column.
TEST_P(LayoutRace, AutoCommitUpdateWaitingAcrossLayoutChanges) {
    ok("CREATE TABLE other (x INT)");
    ok("CREATE TABLE m (id INT PRIMARY KEY, a TEXT, e TEXT, b TEXT, c TEXT)");
    {
        std::string ins = "INSERT INTO m VALUES ";
        for (int i = 1; i <= 200; ++i) ins += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'a', 'e', 'b', 'c')";
        ok(ins);
    }
    ok("ALTER TABLE m DROP COLUMN a");
    const char* changes[] = {nullptr, "ALTER TABLE m DROP COLUMN e"};
    int renames = 0;
    for (const char* change : changes) {
        SCOPED_TRACE(change ? change : "compaction");
        std::optional<uint64_t> holder;
        ok("BEGIN", holder);
        ok("SELECT * FROM m WHERE id = 7 FOR UPDATE", holder);
        SqlResult<std::vector<StatementResult>> result = std::unexpected(SqlError::io("not run"));
        const std::string set = change ? "'u2'" : "'u1'";
        std::thread writer([&] {
            std::optional<uint64_t> none;
            result = db_->execute("UPDATE m SET b = " + set + " WHERE id = 7", {}, none);
        });
        // The UPDATE has bound its statement once it waits for the lock of row 7.
        wait_for([&] { return db_->row_locks.waiting() > 0; }, "the UPDATE to wait for its row");
        if (change) ok(change);
        checkpoint_through_rename(renames++);
        ok("ROLLBACK", holder);
        writer.join();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(rows("SELECT b, c FROM m WHERE id = 7"), set + "|'c'");
    }
    auto check = [&] {
        EXPECT_EQ(rows("SELECT id, b, c FROM m WHERE id = 7"), "7|'u2'|'c'");
        EXPECT_EQ(rows("SELECT count(*) FROM m WHERE b = 'b' AND c = 'c'"), "199");
    };
    check();
    checkpoint_through_rename(renames++);
    reopen();
    check();
}

// Writers of every kind side by side with DDL and checkpoints: each writer owns its rows and
// knows their values, so every row is checked at the end and after a reopen.
TEST_P(LayoutRace, WritersBesideDdlAndCheckpointsKeepEveryValue) {
    ok("CREATE TABLE other (x INT)");
    ok("CREATE TABLE m (id INT PRIMARY KEY, a TEXT, b TEXT, c INT)");
    constexpr int kWriters = 3, kRows = 60;
    {
        std::string ins = "INSERT INTO m VALUES ";
        for (int i = 0; i < kWriters * kRows; ++i)
            ins += (i ? ", (" : "(") + std::to_string(i) + ", 'a', 'b" + std::to_string(i) + "', " + std::to_string(i) + ")";
        ok(ins);
    }
    std::atomic<int> finished{0};
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int k = 0; k < kRows; ++k) {
                const int id = w * kRows + k;
                const std::string v = "'w" + std::to_string(id) + "'";
                std::optional<uint64_t> slot;
                SqlResult<std::vector<StatementResult>> r = std::unexpected(SqlError::io(""));
                // Refused writes (a change landed under them) are run again; anything else fails.
                for (int attempt = 0; attempt < 50; ++attempt) {
                    if (k % 2 == 0) {
                        r = db_->execute("UPDATE m SET b = " + v + " WHERE id = " + std::to_string(id), {}, slot);
                    } else {
                        r = db_->execute("BEGIN; UPDATE m SET b = " + v + " WHERE id = " + std::to_string(id) +
                                             "; INSERT INTO m (id, b, c) VALUES (" + std::to_string(1000 + id) + ", " +
                                             v + ", " + std::to_string(id) + ")",
                                         {}, slot);
                        if (r) r = db_->execute("COMMIT", {}, slot);
                    }
                    if (r || r.error().message().find("changed while the") == std::string::npos) break;
                }
                if (!r) {
                    failures[w] = "row " + std::to_string(id) + ": " + r.error().message();
                    break;
                }
            }
            ++finished;
        });
    }
    // DDL beside the writers: a column added and dropped again, each followed by a compacting
    // checkpoint.
    int n = 0;
    while (finished.load() < kWriters) {
        ok("ALTER TABLE m ADD COLUMN z" + std::to_string(n) + " TEXT");
        ok("ALTER TABLE m DROP COLUMN z" + std::to_string(n));
        checkpoint_through_rename(n);
        ++n;
    }
    for (auto& t : writers) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    auto check = [&] {
        for (int id = 0; id < kWriters * kRows; ++id) {
            const std::string v = "'w" + std::to_string(id) + "'";
            ASSERT_EQ(rows("SELECT b, c FROM m WHERE id = " + std::to_string(id)), v + "|" + std::to_string(id));
            if (id % kRows % 2 == 1)
                ASSERT_EQ(rows("SELECT b, c FROM m WHERE id = " + std::to_string(1000 + id)), v + "|" + std::to_string(id));
        }
    };
    check();
    checkpoint_through_rename(n);
    reopen();
    check();
}

}  // namespace
}  // namespace sql
