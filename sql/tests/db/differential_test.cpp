// Random queries answered by this engine and by SQLite over the same random tables: filters
// with NULLs, joins of every kind this engine runs, grouping, subqueries, set operations,
// DISTINCT, ORDER BY with LIMIT and OFFSET and by position, recursive CTEs, grouped aggregates
// over one table and over a join, DOUBLE columns against decimal literals. Only forms both engines
// define alike are generated (no TEXT against numbers, no division).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Table = std::vector<std::string>;  // rendered rows

// Six significant digits hide differences in the last bits: 0.30000000000000004 prints as 0.3. A
// whole double loses its point, so 2.0 prints as 2 and matches an integer 2 from the other engine.
// From a million up the forms part, as 1234567.0 prints as 1.23457e+06.
std::string render_double(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", d);
    return buf;
}

// Gives a value the same text that theirs() builds for SQLite. Quotes keep the text 'NULL' apart
// from a NULL and '1' apart from the number. A Bool becomes 1 or 0 because SQLite returns truth
// values as integers. Kinds that fall to debug() have no counterpart in theirs(), so no query
// below selects the DECIMAL column itself.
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

// Keeps two databases in step. Statements that change data go through both() or both_in(), so each
// engine holds the same rows, and compare() then asks both the same query. A change made on one
// side alone would make later comparisons fail for no fault of the query.
class Differential : public testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto db = SqlDatabase::open(dir_ + "/ours", SqlOpenOptions{});
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    }
    // If SetUp stopped before SQLite was opened, lite_ is still null, and sqlite3_close takes null
    // as a no-op.
    void TearDown() override {
        sqlite3_close(lite_);
        TempDirTest::TearDown();
    }

    // The slot is local and starts empty, so nothing carries over from one call to the next. The
    // ASSERTs leave only this helper: after a failure the test goes on, and the mismatches that
    // follow may stem from the first error.
    void both(const std::string& text) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(lite_, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << text << ": " << msg;
    }

    // Shares one empty slot among the calls made outside a transaction. A text that begins a
    // transaction must not come through here, since execute takes the slot by reference and later
    // queries would find it set.
    std::optional<Table> ours(const std::string& text) { return ours(text, no_transaction_); }
    std::optional<Table> ours(const std::string& text, std::optional<uint64_t>& slot) {
        auto r = db_->execute(text, {}, slot);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // by hand and nullopt tells compare() to stop.
        if (!r) {
            ADD_FAILURE() << text << ": " << r.error().message();
            return std::nullopt;
        }
        Table out;
        // back() is the result of the last statement in the text. Each row becomes one string, so
        // the values 3 and NULL give "3|NULL", and whole rows can be sorted and compared as text.
        for (const Row& row : r->back().rows) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + render(row[i]);
            out.push_back(line);
        }
        return out;
    }

    // Builds the same row strings as ours(), from SQLite's values. Prepare compiles just the first
    // statement of a text, so a query passed to compare() has to be a single statement.
    std::optional<Table> theirs(const std::string& text) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(lite_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "sqlite refused " << text << ": " << sqlite3_errmsg(lite_);
            return std::nullopt;
        }
        Table out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) line += "|";
                // The type is asked for each value, not once for each column, because a SQLite
                // column can hold integers, floats and NULLs in different rows.
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_NULL: line += "NULL"; break;
                    case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(st, i)); break;
                    case SQLITE_FLOAT: line += render_double(sqlite3_column_double(st, i)); break;
                    // SQLite's pointer is valid only until the next step, so the text is copied
                    // into the line at once.
                    default: line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
                }
            }
            out.push_back(line);
        }
        sqlite3_finalize(st);
        return out;
    }

    void compare(const std::string& text, bool ordered) { compare(text, ordered, no_transaction_); }
    // Runs the query on both sides and compares the rendered rows. With ordered false both lists
    // are sorted first, which ignores order but still counts duplicates: 1, 1, 2 differs from 1,
    // 2. Pass true only where ORDER BY settles every tie or tied rows look alike, as the engines
    // may break ties differently.
    void compare(const std::string& text, bool ordered, std::optional<uint64_t>& slot) {
        auto a = ours(text, slot);
        auto b = theirs(text);
        // The side that failed has already recorded the error with its query, so there is nothing
        // to compare.
        if (!a || !b) return;
        if (!ordered) {
            std::sort(a->begin(), a->end());
            std::sort(b->begin(), b->end());
        }
        EXPECT_EQ(*a, *b) << text;
    }

    // A statement run here inside the transaction of `slot` and by SQLite directly.
    void both_in(const std::string& text, std::optional<uint64_t>& slot) {
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(lite_, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << text << ": " << msg;
    }

    std::shared_ptr<SqlDatabase> db_;
    sqlite3* lite_ = nullptr;
    std::optional<uint64_t> no_transaction_;
};

TEST_F(Differential, RandomQueriesAgreeWithSqlite) {
    // The fixed seed repeats the same draws from run to run with one build. Adding or removing a
    // pick shifts each later draw, and so changes the tables and queries that follow.
    std::mt19937 rng(20261216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // One value in six is NULL; no second number is drawn in that case.
    auto maybe_null = [&](int lo, int hi) { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(lo, hi)); };

    both("CREATE TABLE t1 (id INT PRIMARY KEY, a INT, b INT, c TEXT)");
    both("CREATE TABLE t2 (id INT PRIMARY KEY, x INT, y INT)");
    both("CREATE INDEX t1_b ON t1 (b)");
    const char* words[] = {"'p'", "'q'", "'r'", "NULL"};
    // The ranges are chosen to meet: b and t2.x both run from 0 to 5, a and t2.y from 0 to 9.
    // Joins and IN subqueries on these pairs therefore find matches, repeated keys and NULLs.
    for (int i = 1; i <= 40; ++i)
        both("INSERT INTO t1 VALUES (" + std::to_string(i) + ", " + maybe_null(0, 9) + ", " + maybe_null(0, 5) + ", " +
             words[pick(0, 3)] + ")");
    for (int i = 1; i <= 25; ++i)
        both("INSERT INTO t2 VALUES (" + std::to_string(i) + ", " + maybe_null(0, 5) + ", " + maybe_null(0, 9) + ")");

    // Makes a random condition on t1's columns. The prefix q is empty, or "t1." where the query
    // joins another table.
    auto pred = [&](const std::string& q) {
        std::string k = std::to_string(pick(0, 9));
        switch (pick(0, 7)) {
            case 0: return q + "a > " + k;
            case 1: return q + "b = " + std::to_string(pick(0, 5));
            case 2: return q + "a IS NULL";
            case 3: return q + "c = 'q'";
            case 4: return q + "a + b < " + k;
            // Three-valued logic under NOT: a NULL b makes the OR true and drops the row, while a
            // NULL a with a known b leaves the condition NULL, which drops it as well.
            case 5: return "NOT (" + q + "a <= " + k + " OR " + q + "b IS NULL)";
            // With k at 0 or 1 the range is reversed, as in BETWEEN 2 AND 1, and has to match
            // nothing.
            case 6: return q + "a BETWEEN 2 AND " + k;
            // The NULL in the list turns a miss into NULL rather than false, so a b of 2 is
            // dropped by WHERE and stays dropped if the test is negated.
            default: return q + "b IN (1, 3, NULL)";
        }
    };
    for (int n = 0; n < 60; ++n) {
        compare("SELECT id, a, b, c FROM t1 WHERE " + pred("") + " AND " + pred("") + " ORDER BY id", true);
        compare("SELECT b, count(*), sum(a), min(c), max(a), count(a) FROM t1 WHERE " + pred("") + " GROUP BY b", false);
        compare("SELECT b, count(*) FROM t1 GROUP BY b HAVING count(*) > " + std::to_string(pick(1, 6)), false);
        compare("SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.b = t2.x WHERE " + pred("t1."), false);
        // The test on t2.y belongs to ON, so a t1 row whose matches all fail it still appears
        // once, with a NULL t2.id. Applied after the join, it would lose that row.
        compare("SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.b = t2.x AND t2.y > " + std::to_string(pick(0, 9)), false);
        compare("SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.a < t2.y AND t1.b = 2", false);
        compare("SELECT id FROM t1 WHERE a IN (SELECT y FROM t2 WHERE x = " + std::to_string(pick(0, 5)) + ")", false);
        // A NULL tested against an empty subquery is not in it: NOT IN keeps the row.
        compare("SELECT id FROM t1 WHERE a NOT IN (SELECT y FROM t2 WHERE y IS NOT NULL AND x > " +
                    std::to_string(pick(0, 5)) + ")",
                false);
        compare("SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.x = t1.b AND t2.y > t1.a)", false);
        compare("SELECT id, (SELECT max(y) FROM t2 WHERE t2.x = t1.b) FROM t1", false);
        // Set operations treat two NULLs as equal, unlike the = operator: both columns hold NULLs,
        // yet UNION returns a single NULL row.
        compare("SELECT a FROM t1 UNION SELECT y FROM t2", false);
        compare("SELECT a FROM t1 INTERSECT SELECT y FROM t2", false);
        compare("SELECT a FROM t1 EXCEPT SELECT y FROM t2", false);
        compare("SELECT b FROM t1 UNION ALL SELECT x FROM t2", false);
        compare("SELECT DISTINCT b, c FROM t1", false);
        // The id settles ties in a; without it LIMIT could cut equal values at different rows in
        // the two engines.
        compare("SELECT id, a FROM t1 ORDER BY a DESC, id LIMIT " + std::to_string(pick(0, 10)) + " OFFSET " +
                    std::to_string(pick(0, 10)),
                true);
        compare("SELECT id FROM t1 WHERE " + pred("") + " ORDER BY id LIMIT " + std::to_string(pick(0, 5)), true);
        // UNION drops values already produced, and n can only be 0 to 9 or NULL, so the recursion
        // ends after at most 11 rows. With UNION ALL a reachable row whose x equals its y would
        // feed itself forever.
        compare("WITH RECURSIVE r(n) AS (SELECT " + std::to_string(pick(0, 3)) +
                    " UNION SELECT t2.y FROM r JOIN t2 ON t2.x = r.n) SELECT n FROM r",
                false);
        compare("SELECT t1.id, t2.id FROM t1 RIGHT JOIN t2 ON t1.b = t2.x", false);
        compare("SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.b = t2.x AND t1.a > " + std::to_string(pick(0, 9)), false);
        compare("SELECT b, count(DISTINCT a), avg(a) FROM t1 GROUP BY b", false);
        // Also pins where NULLs go: SQLite sorts NULL below every value, so under DESC the rows
        // with a NULL b come last.
        compare("SELECT a, b, id FROM t1 ORDER BY b DESC, a, id", true);
        compare("SELECT id FROM t1 WHERE b = " + std::to_string(pick(0, 5)) + " AND id > " + std::to_string(pick(0, 30)),
                false);
        compare("SELECT t1.id, t2.id, u.id FROM t1 JOIN t2 ON t1.b = t2.x JOIN t1 AS u ON u.a = t2.y", false);
        // A group whose a values are all NULL has a NULL maximum, so the outer filter must drop
        // it.
        compare("SELECT s.b, s.m FROM (SELECT b, max(a) AS m FROM t1 GROUP BY b) AS s WHERE s.m > " +
                    std::to_string(pick(0, 9)),
                false);
    }
    // Grouped aggregates over one table and over an INNER equi-join, with and without WHERE.
    for (int n = 0; n < 40; ++n) {
        compare("SELECT c, count(*), sum(b), avg(a), min(a), max(c) FROM t1 WHERE " + pred("") + " GROUP BY c", false);
        // Without GROUP BY there is one result row even when the filter matches nothing: count is
        // 0 and the other aggregates are NULL.
        compare("SELECT count(*), sum(a), min(b), max(c) FROM t1 WHERE " + pred(""), false);
        compare("SELECT t2.x, count(*), sum(t1.a), min(t1.c), max(t2.y) FROM t1 JOIN t2 ON t1.b = t2.x WHERE " +
                    pred("t1.") + " GROUP BY t2.x",
                false);
        compare("SELECT t1.c, count(t2.y), avg(t2.y) FROM t2 JOIN t1 ON t2.x = t1.b AND t2.y = t1.a WHERE t2.y > " +
                    std::to_string(pick(0, 9)) + " GROUP BY t1.c",
                false);
        // t2 has ids 1 to 25 while the draw runs from 0 to 30, so some rounds join nothing and
        // must still return one row, 0 and NULL.
        compare("SELECT count(*), sum(t2.y) FROM t1 JOIN t2 ON t1.b = t2.x WHERE t2.id = " + std::to_string(pick(0, 30)),
                false);
    }
}

// ORDER BY and GROUP BY by output position (over * too), DOUBLE columns against decimal
// literals in comparisons, IN lists and arithmetic, and IN / NOT IN over subqueries that are
// empty for some rows (uncorrelated and correlated), with NULLs on both sides.
TEST_F(Differential, PositionsDoublesAndEmptySubqueriesAgreeWithSqlite) {
    std::mt19937 rng(20261218);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Writes tenths from an integer, so the literal is exact text: 17 gives 1.7 and 5 gives 0.5.
    // Bounds must not be negative, as -3 would give "0.-3".
    auto tenth = [&](int lo, int hi) {
        int k = pick(lo, hi);
        return std::to_string(k / 10) + "." + std::to_string(k % 10);
    };
    both("CREATE TABLE t3 (id INT PRIMARY KEY, f DOUBLE, a INT, c TEXT)");
    both("CREATE INDEX t3_f ON t3 (f)");
    const char* words[] = {"'p'", "'q'", "'r'", "NULL"};
    for (int i = 1; i <= 40; ++i)
        both("INSERT INTO t3 VALUES (" + std::to_string(i) + ", " + (pick(0, 6) == 0 ? "NULL" : tenth(0, 30)) + ", " +
             (pick(0, 5) == 0 ? "NULL" : std::to_string(pick(0, 9))) + ", " + words[pick(0, 3)] + ")");
    // The double nearest 0.1 is slightly more than one tenth. An exact comparison with the decimal
    // literal would answer false, then true; SQLite reads the literal as a double too and answers
    // 1, then 0.
    compare("SELECT CAST(0.1 AS DOUBLE) = 0.1, CAST(0.1 AS DOUBLE) > 0.1, CAST(89.2 AS DOUBLE) = 89.2", true);
    for (int n = 0; n < 40; ++n) {
        const std::string k = tenth(0, 30);
        const std::string ops[] = {"=", "<>", "<", "<=", ">", ">="};
        const std::string& op = ops[pick(0, 5)];
        compare("SELECT id, f FROM t3 WHERE f " + op + " " + k, false);
        // The literal on the left mirrors the operator: 1.2 < f means f > 1.2. An index range on f
        // built without that turn would return the wrong side.
        compare("SELECT id FROM t3 WHERE " + k + " " + op + " f", false);
        compare("SELECT id FROM t3 WHERE f IN (" + k + ", " + tenth(0, 30) + ", NULL)", false);
        compare("SELECT id FROM t3 WHERE f NOT IN (" + k + ", " + tenth(0, 30) + ")", false);
        compare("SELECT id, f + " + k + " FROM t3 WHERE f - " + k + " < 0.5", false);
        // The lower bound stops at 1.5 and the upper one starts there, so this range is never
        // reversed.
        compare("SELECT id FROM t3 WHERE f BETWEEN " + tenth(0, 15) + " AND " + tenth(15, 30), false);

        // Position 3 is the id, which settles ties and makes an ordered comparison valid.
        compare("SELECT a, c, id FROM t3 ORDER BY " + std::to_string(pick(1, 2)) + ", 3", true);
        compare("SELECT id, f, a FROM t3 ORDER BY 2 DESC, 1 LIMIT " + std::to_string(pick(0, 10)), true);
        // Positions count the columns after * is expanded to id, f, a, c: 2 to 4 name f, a or c,
        // and 1 is the id that settles ties.
        compare("SELECT * FROM t3 ORDER BY " + std::to_string(pick(2, 4)) + " DESC, 1", true);
        compare("SELECT c, count(*), sum(a), max(f) FROM t3 GROUP BY 1", false);
        // The pair of positions 1 and 2 is the grouping key, so it is unique in the output and
        // completes the order after the count.
        compare("SELECT a % 3, c, count(*) FROM t3 GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2", true);
        compare("SELECT c AS k, count(*) FROM t3 WHERE f > " + k + " GROUP BY 1 ORDER BY 2, 1", true);

        // Ids end at 40, so a bound of 1000 or more leaves the subquery empty; the small bounds
        // usually leave it some rows.
        const std::string empty_or_not = std::to_string(pick(0, 1) ? pick(1000, 2000) : pick(0, 40));
        // NOT IN over an empty set is true even for a NULL a, so each row is kept. Once the set
        // has a row, a NULL a gives NULL and is dropped.
        compare("SELECT id FROM t3 WHERE a NOT IN (SELECT a FROM t3 WHERE id > " + empty_or_not + ")", false);
        compare("SELECT id, a IN (SELECT a FROM t3 WHERE id > " + empty_or_not + "), a NOT IN (SELECT a FROM t3 " +
                    "WHERE id > " + empty_or_not + ") FROM t3",
                false);
        // The same rule seen as a value: NULL IN an empty set is false and prints 0, while over a
        // set with rows it is NULL.
        compare("SELECT id, NULL IN (SELECT a FROM t3 WHERE id > " + empty_or_not + ") FROM t3 WHERE id < 3", false);
        // The inner query finds at most the one row 1 to 3 ids further on. It is empty for the
        // last ids of the table, or for all of them with 1000, so emptiness has to be judged
        // afresh for each outer row.
        compare("SELECT o.id FROM t3 AS o WHERE o.a NOT IN (SELECT i.a FROM t3 AS i WHERE i.id = o.id + " +
                    std::to_string(pick(0, 1) ? 1000 : pick(1, 3)) + ")",
                false);
        // A NULL o.c equals no i.c, so the inner set is empty and the answer is 0, even where o.f
        // is NULL.
        compare("SELECT o.id, o.f IN (SELECT i.f FROM t3 AS i WHERE i.c = o.c AND i.id <> o.id) FROM t3 AS o", false);
    }
}

// Joins of two to four tables whose keys repeat, are NULL, or are INT, DOUBLE and DECIMAL values
// meeting each other, one side empty, every join kind and cross joins; then the same queries
// inside a transaction after its own inserts, updates and deletes.
TEST_F(Differential, JoinsAgreeWithSqlite) {
    std::mt19937 rng(20261217);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto key = [&](int hi) { return pick(0, 6) == 0 ? std::string("NULL") : std::to_string(pick(0, hi)); };
    // About three quarters of the values that are not NULL end in .0, so they equal INT keys; the
    // .5 values can only meet other DOUBLE or DECIMAL keys.
    auto dbl = [&](int hi) {
        return pick(0, 6) == 0 ? std::string("NULL") : std::to_string(pick(0, hi)) + (pick(0, 3) == 0 ? ".5" : ".0");
    };
    // All five tables share one layout so that any two can be joined on any key column. j0 is left
    // empty until the transaction further down.
    for (const char* t : {"j1", "j2", "j3", "j4", "j0"})
        both(std::string("CREATE TABLE ") + t + " (id INT PRIMARY KEY, k INT, d DOUBLE, m DECIMAL(8,2), v INT)");
    both("CREATE INDEX j2_k ON j2 (k)");
    both("CREATE INDEX j3_v ON j3 (v)");
    // Ids run from first upwards and are the primary key, so a second fill of a table must start
    // past the ids it already has: j2 takes 1 to 30 here and 100 to 109 later.
    auto fill = [&](const char* t, int rows, int first, std::optional<uint64_t>& slot) {
        for (int i = first; i < first + rows; ++i)
            both_in(std::string("INSERT INTO ") + t + " VALUES (" + std::to_string(i) + ", " + key(8) + ", " + dbl(8) +
                        ", " + dbl(8) + ", " + key(12) + ")",
                    slot);
    };
    fill("j1", 50, 1, no_transaction_);
    fill("j2", 30, 1, no_transaction_);
    fill("j3", 20, 1, no_transaction_);
    fill("j4", 12, 1, no_transaction_);

    const char* keys[] = {"k", "d", "m"};
    // Draws the key column anew for each side, so 3, 3.0 and 3.00 from INT, DOUBLE and DECIMAL
    // columns must count as one key. A join that matched keys by their stored form would miss
    // these pairs.
    auto col = [&](const char* t) { return std::string(t) + "." + keys[pick(0, 2)]; };
    // Each call draws new constants and key columns for the same 16 shapes. The flag beside a
    // query tells compare() whether its order counts.
    auto queries = [&]() {
        std::vector<std::pair<std::string, bool>> out;
        const std::string c = std::to_string(pick(0, 12));
        out.push_back({"SELECT j1.id, j2.id FROM j1 JOIN j2 ON " + col("j1") + " = " + col("j2"), false});
        // The IS NULL test keeps two kinds of row: j1 rows with no partner, and real partners
        // whose v is NULL. Running the filter on j2 before the join would change which rows count
        // as unmatched.
        out.push_back({"SELECT j1.id, j2.id FROM j1 LEFT JOIN j2 ON " + col("j1") + " = " + col("j2") +
                           " WHERE j2.v IS NULL OR j2.v < " + c,
                       false});
        out.push_back({"SELECT j1.id, j2.id FROM j1 RIGHT JOIN j2 ON " + col("j1") + " = " + col("j2"), false});
        // A j2 row that fails the v test has no partner, yet FULL JOIN must still return it once
        // with a NULL j1.id.
        out.push_back({"SELECT j1.id, j2.id FROM j1 FULL JOIN j2 ON j1.k = j2.k AND j2.v > " + c, false});
        out.push_back({"SELECT j1.id, j2.id FROM j1 JOIN j2 ON j1.k = j2.k WHERE j2.v = " + c, false});
        out.push_back({"SELECT j1.id, j2.id FROM j1 JOIN j2 ON j1.k = j2.k AND j1.v < j2.v", false});
        // The equality stands in WHERE and on an expression, so the pairs have to come out the
        // same whether the engine filters a full product or turns it into a keyed join.
        out.push_back({"SELECT j1.id, j2.id FROM j1 CROSS JOIN j2 WHERE j1.v = " + c + " AND j2.k = j1.k + 1", false});
        // With j0 empty, this and the RIGHT JOIN below return every j1 row with a NULL partner,
        // while the inner join between them returns nothing.
        out.push_back({"SELECT j1.id, j0.id FROM j1 LEFT JOIN j0 ON j1.k = j0.k", false});
        out.push_back({"SELECT j1.id, j0.id FROM j1 JOIN j0 ON j1.k = j0.k", false});
        out.push_back({"SELECT j0.id, j1.id FROM j0 RIGHT JOIN j1 ON j1.k = j0.k", false});
        out.push_back({"SELECT j1.id, j2.id, j3.id FROM j1 JOIN j2 ON " + col("j1") + " = " + col("j2") +
                           " JOIN j3 ON j3.v = j2.v WHERE j3.k = " + std::to_string(pick(0, 8)),
                       false});
        out.push_back({"SELECT j1.id, j2.id, j3.id FROM j1 JOIN j2 ON j1.k = j2.k LEFT JOIN j3 ON j3.v = j2.id", false});
        out.push_back({"SELECT j1.id, j2.id, j3.id, j4.id FROM j1 JOIN j2 ON j2.k = j1.k JOIN j3 ON j3.v = j1.v "
                       "JOIN j4 ON j4.k = j3.k WHERE j4.v = " + c,
                       false});
        out.push_back({"SELECT j1.id, j2.id, j3.id, j4.id FROM j1 JOIN j2 ON j2.k = j1.k JOIN j3 ON j3.d = j2.m "
                       "JOIN j4 ON j4.id = j3.v",
                       false});
        // Keys repeat on each side, so one j2 row is counted and summed once for every joined row
        // it takes part in; removing duplicates before the aggregate would give too little.
        out.push_back({"SELECT j1.k, count(*), sum(j2.v) FROM j1 JOIN j2 ON j1.k = j2.k JOIN j3 ON j3.k = j2.v GROUP BY j1.k",
                       false});
        out.push_back({"SELECT j1.id, j2.id FROM j1 JOIN j2 ON j1.k = j2.k ORDER BY j1.id, j2.id LIMIT 7", true});
        return out;
    };
    for (int round = 0; round < 30; ++round)
        for (const auto& [q, ordered] : queries()) compare(q, ordered);

    // Holds the open transaction between calls. Each statement and query below passes it, or it
    // would run outside the transaction and not see these changes.
    std::optional<uint64_t> tx;
    ASSERT_TRUE(db_->execute("BEGIN", {}, tx));
    fill("j2", 10, 100, tx);
    fill("j0", 6, 100, tx);
    // Changes a column with an index, so lookups inside the transaction must find the row under
    // its new key and no longer under the old one.
    both_in("UPDATE j2 SET k = k + 1 WHERE v < 5", tx);
    both_in("DELETE FROM j3 WHERE k = 2", tx);
    // Gives nine rows the same d, so many j1 rows meet one key, with values that are not committed
    // yet.
    both_in("UPDATE j1 SET d = 3.0 WHERE id < 10", tx);
    for (int round = 0; round < 15; ++round)
        for (const auto& [q, ordered] : queries()) compare(q, ordered, tx);
    // SQLite ran these statements without a transaction and keeps them, while this engine drops
    // its changes. The two databases differ from here on, so no comparison may follow.
    ASSERT_TRUE(db_->execute("ROLLBACK", {}, tx));
}

// Correlated subqueries of the shapes answered once (aggregate map, EXISTS key set) and of
// shapes run row by row, over NULL keys and an empty inner table; range predicates over indexed
// columns (open and closed bounds, NULLs, a DESC index, a composite key) and ORDER BY ... LIMIT.
TEST_F(Differential, CorrelatedSubqueriesAndRangesAgreeWithSqlite) {
    std::mt19937 rng(1216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto maybe_null = [&](int lo, int hi) { return pick(0, 6) == 0 ? std::string("NULL") : std::to_string(pick(lo, hi)); };
    // Has no primary key because some of its ids are NULL.
    both("CREATE TABLE c (id INT, region INT, score INT)");
    both("CREATE TABLE o (id INT PRIMARY KEY, cust INT, total INT, open INT)");
    both("CREATE TABLE e (id INT PRIMARY KEY, cust INT)");
    both("CREATE TABLE r (a INT, b INT, v INT, PRIMARY KEY (a, b))");
    both("CREATE INDEX o_total ON o (total)");
    both("CREATE INDEX c_score ON c (score DESC)");
    both("CREATE INDEX r_v ON r (v)");
    // Every 37th row, 37 to 296, gets a NULL id: eight outer rows whose correlation matches
    // nothing.
    for (int i = 1; i <= 300; ++i)
        both("INSERT INTO c VALUES (" + (i % 37 == 0 ? std::string("NULL") : std::to_string(i)) + ", " +
             std::to_string(pick(0, 3)) + ", " + maybe_null(-20, 20) + ")");
    // cust runs to 320 while c's ids stop at 300, so some orders belong to no row of c, and some
    // ids may have no orders.
    for (int i = 1; i <= 400; ++i)
        both("INSERT INTO o VALUES (" + std::to_string(i) + ", " + maybe_null(1, 320) + ", " + maybe_null(0, 200) +
             ", " + std::to_string(pick(0, 1)) + ")");
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 8; ++b)
            both("INSERT INTO r VALUES (" + std::to_string(a) + ", " + std::to_string(b) + ", " + maybe_null(0, 30) + ")");

    // For an id without orders count must give 0 but sum and max NULL, so a result looked up by
    // key needs the right answer for a missing key. Conditions such as o.total > c.score or an OR
    // depend on more than that key and cannot be answered from cust alone. Table e is never
    // filled, which makes each lookup in it a miss.
    const std::vector<std::string> fixed = {
        "SELECT id, (SELECT count(*) FROM o WHERE o.cust = c.id) FROM c",
        "SELECT id, (SELECT count(o.total) FROM o WHERE o.cust = c.id AND o.open = 1) FROM c",
        "SELECT id, (SELECT sum(o.total) FROM o WHERE c.id = o.cust) FROM c",
        "SELECT id, (SELECT COALESCE(sum(o.total), 0) FROM o WHERE o.cust = c.id) FROM c",
        "SELECT id, (SELECT max(o.total) FROM o WHERE o.cust = c.id AND o.total > c.score) FROM c",
        "SELECT id, (SELECT count(*) FROM o WHERE o.cust = c.id OR o.total < 3) FROM c",
        "SELECT id, (SELECT count(*) FROM e WHERE e.cust = c.id) FROM c",
        "SELECT id, (SELECT sum(e.id) FROM e WHERE e.cust = c.id) FROM c",
        "SELECT id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total > 100)",
        "SELECT id FROM c WHERE NOT EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total > 100)",
        "SELECT id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.total = c.score)",
        "SELECT id FROM c WHERE NOT EXISTS (SELECT 1 FROM o WHERE o.total = c.score)",
        "SELECT id FROM c WHERE EXISTS (SELECT 1 FROM e WHERE e.cust = c.id)",
        "SELECT id FROM c WHERE NOT EXISTS (SELECT 1 FROM e WHERE e.cust = c.id)",
        "SELECT id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total > c.score)",
        "SELECT id FROM c WHERE score IN (SELECT o.total FROM o WHERE o.cust = c.id)",
        "SELECT id FROM c WHERE (SELECT count(*) FROM o WHERE o.cust = c.id) > 1",
        "SELECT id FROM o WHERE total > 150",
        "SELECT id FROM o WHERE total >= 150",
        "SELECT id FROM o WHERE total < 5",
        "SELECT id FROM o WHERE total <= 5 AND total > 1",
        "SELECT id FROM o WHERE total > 190 AND total < 3",
        "SELECT id FROM o WHERE total BETWEEN 20 AND 30 AND open = 1",
        "SELECT id FROM o WHERE total IS NULL",
        "SELECT id, score FROM c WHERE score > 10",
        "SELECT id, score FROM c WHERE score <= -15",
        "SELECT a, b FROM r WHERE a = 3",
        "SELECT a, b FROM r WHERE a = 3 AND b = 4",
        "SELECT a, b FROM r WHERE v >= 25",
        "SELECT a, b FROM r WHERE v < 2 AND a > 5",
    };
    for (const auto& q : fixed) compare(q, false);
    for (int n = 0; n < 15; ++n) {
        // Totals lie between 0 and 200, so the draw can fall below or above all of them and give a
        // range that takes every known total or none.
        const std::string k = std::to_string(pick(-5, 205));
        const std::string lim = std::to_string(pick(0, 12));
        // The two bounds are drawn apart, so the upper one may lie below the lower; such a range
        // must come back empty.
        compare("SELECT id FROM o WHERE total > " + k + " AND total <= " + std::to_string(pick(0, 210)), false);
        compare("SELECT id, total FROM o WHERE total >= " + k + " ORDER BY total, id LIMIT " + lim, true);
        compare("SELECT id, total FROM o WHERE total < " + k + " ORDER BY total DESC, id LIMIT " + lim, true);
        // Several rows have a NULL id and can tie on score too. Such rows print alike, so the
        // ordered comparison still holds whichever comes first.
        compare("SELECT id, score FROM c WHERE score > " + std::to_string(pick(-25, 25)) +
                    " ORDER BY score DESC, id LIMIT " + lim,
                true);
        compare("SELECT a, b, v FROM r WHERE v BETWEEN " + std::to_string(pick(0, 15)) + " AND " +
                    std::to_string(pick(10, 30)) + " ORDER BY v, a, b LIMIT " + lim,
                true);
        compare("SELECT id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total > " + k + ")", false);
        compare("SELECT id, (SELECT count(*) FROM o WHERE o.cust = c.id AND o.total < " + k + ") FROM c", false);
    }
}


// Window calls over partitions and ORDER BY keys with peers, NULLs in both, INT and DOUBLE keys
// that meet (2 and 2.0 are one partition and peers), a partition key that is NULL for a whole
// partition, and windows over no rows; inside derived tables, under ORDER BY ... LIMIT and
// beside joins. ROW_NUMBER is given a unique ORDER BY, since SQLite numbers ties in no set order.
TEST_F(Differential, WindowsAgreeWithSqlite) {
    // The loop draws window calls at random; the queries after it are fixed edge cases.
    std::mt19937 rng(20261218);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto maybe_null = [&](int lo, int hi) { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(lo, hi)); };
    both("CREATE TABLE w (id INT PRIMARY KEY, p INT, d DOUBLE, o INT, v INT, c TEXT)");
    both("CREATE TABLE u (id INT PRIMARY KEY, p INT, z INT)");
    both("CREATE TABLE w0 (id INT PRIMARY KEY, p INT, v INT)");
    const char* words[] = {"'a'", "'b'", "'c'", "NULL"};
    for (int i = 1; i <= 120; ++i) {
        // d is a whole number for most rows, so it meets p's INT values as a key.
        const std::string d = pick(0, 6) == 0 ? "NULL" : std::to_string(pick(0, 4)) + (pick(0, 3) == 0 ? ".5" : ".0");
        both("INSERT INTO w VALUES (" + std::to_string(i) + ", " + maybe_null(0, 4) + ", " + d + ", " +
             maybe_null(0, 6) + ", " + maybe_null(-5, 20) + ", " + words[pick(0, 3)] + ")");
    }
    for (int i = 1; i <= 30; ++i)
        both("INSERT INTO u VALUES (" + std::to_string(i) + ", " + maybe_null(0, 4) + ", " + maybe_null(0, 9) + ")");

    // The CASE key is INT for even ids and DOUBLE for odd ones, so a p of 2 gives 2 and 2.0 in one
    // column and both must fall into the same partition. In "p, c" a direction added behind
    // applies to c alone.
    const std::vector<std::string> keys = {"p", "d", "c", "o", "v", "p, c",
                                           "CASE WHEN id % 2 = 0 THEN p ELSE p * 1.0 END"};
    // ROW_NUMBER is left out because these calls are paired with orders that have ties. Peers
    // share one result: with ORDER BY, SUM runs to the last peer, so two tied rows at the start
    // with v 3 and 4 both show 7.
    const std::vector<std::string> calls = {"RANK()", "DENSE_RANK()", "SUM(v)", "COUNT(*)", "COUNT(v)",
                                            "AVG(v)", "MIN(c)", "MAX(v)", "MIN(d)"};
    auto key = [&] { return keys[static_cast<size_t>(pick(0, static_cast<int>(keys.size()) - 1))]; };
    auto call = [&] { return calls[static_cast<size_t>(pick(0, static_cast<int>(calls.size()) - 1))]; };
    auto dir = [&] { return pick(0, 1) ? std::string(" DESC") : std::string(); };
    for (int n = 0; n < 40; ++n) {
        // part and ord may be the same key; then all rows of a partition are peers and a running
        // call gives its full value on each.
        const std::string part = key(), ord = key(), fn = call();
        compare("SELECT id, " + fn + " OVER (PARTITION BY " + part + " ORDER BY " + ord + dir() + ") FROM w", false);
        compare("SELECT id, " + fn + " OVER (ORDER BY " + ord + dir() + ", " + key() + dir() + ") FROM w", false);
        // Without ORDER BY the whole partition is one peer group: RANK is 1 throughout and an
        // aggregate covers all its rows.
        compare("SELECT id, " + fn + " OVER (PARTITION BY " + part + ") FROM w", false);
        compare("SELECT id, ROW_NUMBER() OVER (PARTITION BY " + part + " ORDER BY " + ord + dir() + ", id" + dir() +
                    ") FROM w",
                false);
        // Two windows with different partitions and orders must each put their value back on the
        // right row. The filter can go up to v > 20, which no row meets.
        compare("SELECT id, " + fn + " OVER (PARTITION BY " + part + " ORDER BY " + ord + "), " + call() +
                    " OVER (ORDER BY " + key() + ") FROM w WHERE v > " + std::to_string(pick(-5, 20)),
                false);
        // count(r) skips NULL window results while count(*) does not, so the pair shows whether
        // NULLs survive the derived table.
        compare("SELECT max(r), count(*), count(r) FROM (SELECT " + fn + " OVER (PARTITION BY " + part + " ORDER BY " +
                    ord + ") AS r FROM w) AS s",
                false);
        // The window is computed over all rows before LIMIT cuts them; ranking only the rows kept
        // would change r.
        compare("SELECT id, RANK() OVER (PARTITION BY " + part + " ORDER BY " + ord + ") AS r FROM w ORDER BY r, id LIMIT " +
                    std::to_string(pick(0, 15)),
                true);
        compare("SELECT w.id, u.id, " + fn + " OVER (PARTITION BY u.z ORDER BY w.o) FROM w JOIN u ON w.p = u.p", false);
        // The w rows without a partner have a NULL u.id and together form one partition, so
        // COUNT(*) gives their number on each of them.
        compare("SELECT w.id, COUNT(*) OVER (PARTITION BY u.id), SUM(w.v) OVER (PARTITION BY u.id ORDER BY w.o) "
                "FROM w LEFT JOIN u ON w.o = u.z AND u.p = " + std::to_string(pick(0, 4)),
                false);
    }
    // The correlated subquery reads its outer column through a parameter slot; the window
    // values must land in slots after it.
    compare("SELECT id, (SELECT max(u.z) FROM u WHERE u.p = w.p), ROW_NUMBER() OVER (ORDER BY o, id), "
            "SUM(v) OVER (PARTITION BY c ORDER BY o) FROM w",
            false);
    // w0 never gets a row, so a window directly over it returns no rows; the aggregate over it
    // further down still returns one, 0 and NULL.
    compare("SELECT id, ROW_NUMBER() OVER (ORDER BY v), SUM(v) OVER (PARTITION BY p) FROM w0", false);
    compare("SELECT id, RANK() OVER (ORDER BY o) FROM w WHERE id < 0", false);
    compare("SELECT count(*), max(r) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY v) AS r FROM w0) AS s",
            false);
    // Aggregates folded straight from INT window columns, NULL results of the running calls included.
    compare("SELECT min(a), max(a), sum(a), count(a), sum(b), min(b), count(*) FROM (SELECT SUM(v) OVER (PARTITION BY p "
            "ORDER BY o) AS a, RANK() OVER (PARTITION BY o ORDER BY v DESC) AS b FROM w) AS s",
            false);
    // Mixes running calls with a whole-partition MIN. The id in d's order settles its ties, though
    // the sum over d would be the same for any numbering within a partition.
    compare("SELECT sum(a), max(b), min(c), sum(d) FROM (SELECT DENSE_RANK() OVER (ORDER BY o DESC, p) AS a, "
            "COUNT(v) OVER (PARTITION BY p ORDER BY v) AS b, MIN(v) OVER (PARTITION BY o) AS c, "
            "ROW_NUMBER() OVER (PARTITION BY v ORDER BY o, id) AS d FROM w) AS s",
            false);
}

}  // namespace
}  // namespace sql
