// Random queries answered inside an open transaction, after its own INSERTs, UPDATEs and
// DELETEs (and savepoint rollbacks), by this engine and by SQLite running the same statements:
// filters, key and index lookups, grouping with HAVING, aggregates over INT, DOUBLE, TEXT and
// NULLs, outer joins, subqueries, ranking and running-sum windows with peers. After COMMIT or
// ROLLBACK the committed tables are compared again. Only forms both engines define alike are
// generated (no mixed-type comparisons, no division).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Rendered = std::vector<std::string>;

// Six significant digits hide the last-bit differences that two engines may show in sums and
// averages. Both sides print through this function, so 20.5 gives "20.5" and 3.0 gives "3" on
// either.
std::string render_double(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", d);
    return buf;
}

// Text is quoted so that the string NULL cannot pass for a null. Booleans print as 1 and 0 because
// SQLite returns them as integers.
std::string render(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NULL";
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::Double: return render_double(v.as_double());
        case Value::Kind::Text: return "'" + v.as_text() + "'";
        case Value::Kind::Bool: return v.as_bool() ? "1" : "0";
        default: return v.debug();
    }
}

// Keeps an SqlDatabase and an in-memory SQLite connection in step: both() changes the two alike,
// and compare() puts one query to each and matches the rendered rows. The test parameter chooses
// disk_first for our side.
class TransactionDifferential : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_ + "/ours", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    }
    // The engine is let go before the base fixture tears down, since its files lie under that
    // fixture's directory.
    void TearDown() override {
        sqlite3_close(lite_);
        db_.reset();
        TempDirTest::TearDown();
    }

    // Runs a statement on both sides; ours inside the open transaction when there is one.
    void both(const std::string& text) {
        // The slot goes in by reference: BEGIN fills it, COMMIT and ROLLBACK empty it. SQLite
        // keeps its transaction in the connection, so it needs no counterpart.
        auto r = db_->execute(text, {}, slot_);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(lite_, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << text << ": " << msg;
    }

    // Reads through slot_, so inside a transaction it sees the uncommitted writes. An error is
    // recorded as a test failure here and comes back as nullopt, which tells compare() to stop.
    std::optional<Rendered> ours(const std::string& text) {
        auto r = db_->execute(text, {}, slot_);
        if (!r) {
            ADD_FAILURE() << text << ": " << r.error().message();
            return std::nullopt;
        }
        Rendered out;
        for (const Row& row : r->back().rows) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + render(row[i]);
            out.push_back(line);
        }
        return out;
    }

    std::optional<Rendered> theirs(const std::string& text) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(lite_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "sqlite refused " << text << ": " << sqlite3_errmsg(lite_);
            return std::nullopt;
        }
        Rendered out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) line += "|";
                // SQLite types each value, not each column, so the type is asked for cell by cell.
                // Text is quoted and doubles are formatted as in render().
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_NULL: line += "NULL"; break;
                    case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(st, i)); break;
                    case SQLITE_FLOAT: line += render_double(sqlite3_column_double(st, i)); break;
                    default: line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
                }
            }
            out.push_back(line);
        }
        sqlite3_finalize(st);
        return out;
    }

    // Without an ORDER BY the engines may return rows in different orders, so both lists are
    // sorted first. Duplicates still count: a row returned twice by one side and once by the other
    // fails.
    void compare(const std::string& text, bool ordered, const std::string& where) {
        auto a = ours(text);
        auto b = theirs(text);
        if (!a || !b) return;
        if (!ordered) {
            std::sort(a->begin(), a->end());
            std::sort(b->begin(), b->end());
        }
        EXPECT_EQ(*a, *b) << where << ": " << text;
    }

    std::shared_ptr<SqlDatabase> db_;
    sqlite3* lite_ = nullptr;
    std::optional<uint64_t> slot_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, TransactionDifferential, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DiskFirst" : "InMemory"; });

TEST_P(TransactionDifferential, QueriesAfterOwnWritesAgreeWithSqlite) {
    // The fixed seed makes a run repeatable with the same standard library. Each text is built
    // once and then given to both engines, so the order in which the random calls inside it run
    // does not matter.
    std::mt19937 rng(20261216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto num = [&](int lo, int hi) { return std::to_string(pick(lo, hi)); };
    // About one value in six is NULL, which keeps three-valued logic in play in filters, joins and
    // aggregates.
    auto maybe_null = [&](int lo, int hi) { return pick(0, 5) == 0 ? std::string("NULL") : num(lo, hi); };
    const char* words[] = {"'p'", "'q'", "'r'", "NULL"};
    // Values such as 17.5 are exact in binary, and adding 1 keeps them so; sums of d therefore do
    // not depend on the order of addition.
    auto dbl = [&] { return pick(0, 5) == 0 ? std::string("NULL") : num(0, 40) + ".5"; };

    both("CREATE TABLE t1 (id INT PRIMARY KEY, a INT, b INT, c TEXT, d DOUBLE)");
    both("CREATE TABLE t2 (id INT PRIMARY KEY, x INT, y INT)");
    both("CREATE INDEX t1_b ON t1 (b)");
    int next_t1 = 1, next_t2 = 1;
    // The counter moves on even when a rollback later removes the row, so an id is not used twice
    // and an INSERT cannot fail on its primary key.
    auto insert_t1 = [&] {
        return "INSERT INTO t1 VALUES (" + std::to_string(next_t1++) + ", " + maybe_null(0, 9) + ", " +
               maybe_null(0, 5) + ", " + words[pick(0, 3)] + ", " + dbl() + ")";
    };
    auto insert_t2 = [&] {
        return "INSERT INTO t2 VALUES (" + std::to_string(next_t2++) + ", " + maybe_null(0, 5) + ", " +
               maybe_null(0, 9) + ")";
    };
    for (int i = 0; i < 30; ++i) both(insert_t1());
    for (int i = 0; i < 20; ++i) both(insert_t2());

    // q is the column prefix: "t1." in the join, where a bare id would be ambiguous, and empty
    // elsewhere. next_t1 is one past the last inserted id, so the id test sometimes finds no row.
    auto pred = [&](const std::string& q) {
        switch (pick(0, 7)) {
            case 0: return q + "a > " + num(0, 9);
            case 1: return q + "b = " + num(0, 5);
            case 2: return q + "a IS NULL";
            case 3: return q + "c = 'q'";
            case 4: return q + "id = " + std::to_string(pick(1, next_t1));
            // With a NULL and b = 2 the inner OR is NULL, and so is its NOT, so the row is
            // dropped; an engine that treats NULL as false would keep it.
            case 5: return "NOT (" + q + "a <= " + num(0, 9) + " OR " + q + "b IS NULL)";
            case 6: return q + "d > " + num(0, 40);
            default: return q + "b IN (1, 3, NULL)";
        }
    };
    // A change made inside the transaction, the same on both sides.
    auto change = [&]() -> std::string {
        // Two of the eight choices insert into t1, which helps to offset the rows that the deletes
        // take.
        switch (pick(0, 7)) {
            case 0:
            case 1: return insert_t1();
            case 2: return "UPDATE t1 SET a = a + " + num(1, 3) + ", d = d + 1 WHERE " + pred("");
            case 3: return "UPDATE t1 SET b = " + maybe_null(0, 5) + ", c = " + words[pick(0, 3)] + " WHERE " + pred("");
            case 4: return "DELETE FROM t1 WHERE " + pred("");
            case 5: return insert_t2();
            case 6: return "UPDATE t2 SET x = " + maybe_null(0, 5) + " WHERE id = " + std::to_string(pick(1, next_t2));
            default: return "DELETE FROM t2 WHERE y = " + num(0, 9);
        }
    };
    // Each call draws new constants eight times for twelve query forms, which makes 96
    // comparisons. The ordered flag is true for queries that sort by the unique id or fetch at
    // most one row by key.
    auto queries = [&](const std::string& where) {
        for (int n = 0; n < 8; ++n) {
            compare("SELECT id, a, b, c, d FROM t1 WHERE " + pred("") + " ORDER BY id", true, where);
            compare("SELECT id, a FROM t1 WHERE b = " + num(0, 5) + " ORDER BY id", true, where);
            compare("SELECT c, d FROM t1 WHERE id = " + std::to_string(pick(1, next_t1)), true, where);
            compare("SELECT b, count(*), sum(a), min(c), max(d), count(a), sum(d) FROM t1 WHERE " + pred("") +
                        " GROUP BY b",
                    false, where);
            compare("SELECT c, count(*), avg(a), min(d) FROM t1 GROUP BY c HAVING count(*) > " + num(1, 5), false,
                    where);
            compare("SELECT count(*), sum(a), max(c), min(a) FROM t1", false, where);
            compare("SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.b = t2.x WHERE " + pred("t1."), false, where);
            // The test on a belongs to ON, not WHERE: a t1 row failing it still comes out, with
            // NULL for t2.id.
            compare("SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.b = t2.x AND t1.a > " + num(0, 9), false, where);
            compare("SELECT id FROM t1 WHERE a IN (SELECT y FROM t2 WHERE x = " + num(0, 5) + ")", false, where);
            compare("SELECT id, (SELECT max(y) FROM t2 WHERE t2.x = t1.b) FROM t1", false, where);
            // ROW_NUMBER sorts by the unique id because ties would let the engines number rows
            // differently. RANK may sort by a, since equal values share a rank.
            compare("SELECT id, ROW_NUMBER() OVER (PARTITION BY b ORDER BY id), RANK() OVER (PARTITION BY b ORDER BY a)"
                    " FROM t1",
                    false, where);
            // Peers (rows with equal a) share one running sum.
            compare("SELECT id, SUM(a) OVER (PARTITION BY c ORDER BY a), COUNT(*) OVER (ORDER BY b) FROM t1", false,
                    where);
        }
    };

    // Odd rounds undo the five changes after the savepoint and commit the first ten. Rounds 0 and
    // 4 commit all fifteen, and round 2 discards all fifteen.
    for (int round = 0; round < 6; ++round) {
        const std::string name = "round " + std::to_string(round);
        both("BEGIN");
        ASSERT_TRUE(slot_);
        for (int i = 0; i < 10; ++i) both(change());
        queries(name + " inside the transaction");
        both("SAVEPOINT s");
        for (int i = 0; i < 5; ++i) both(change());
        queries(name + " after a savepoint");
        if (round % 2 == 1) {
            both("ROLLBACK TO SAVEPOINT s");
            queries(name + " after ROLLBACK TO SAVEPOINT");
        }
        const bool commit = round != 2;
        both(commit ? "COMMIT" : "ROLLBACK");
        ASSERT_FALSE(slot_);
        // The slot is empty now, so these queries read the committed tables.
        queries(name + (commit ? " after COMMIT" : " after ROLLBACK"));
    }
}

}  // namespace
}  // namespace sql
