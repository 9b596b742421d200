// Single-table reads: every road (key lookup, index range, early stop, top-k, decorrelated
// subqueries) gives the plain road's rows on both storage layouts, and key and index reads touch
// only the rows they answer (counted by the store, not timed).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// Runs SQL text against a database opened in a temporary directory and compares the rows, turned
// into text one line per row, and the store's read counters before and after a statement. The
// fixture owns the database and the transaction slot, and its helpers pick that slot or a
// throwaway one by a flag, so a test must raise the flag before BEGIN and lower it after ROLLBACK.
// The switches that turn single roads off are shared state outside the fixture, so a test that
// changes them holds a guard. The suite runs once for each of the two storage layouts.
std::string render(const Row& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].debug();
    return line;
}

// Restores every road when a test ends, whatever it switched off.
struct RoadsGuard {
    // A destructor runs even when a failed ASSERT returns early from the test, so a road left
    // switched off cannot leak into the next test and change its row counts.
    ~RoadsGuard() { executor::read_roads() = executor::ReadRoads{}; }
};

// The bool parameter becomes disk_first in SetUp, so a test body here must hold for both layouts.
// Where a count or an order could depend on the layout, the expected value has to be the same for
// the two.
class ReadPlan : public testing_support::TempDirTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        // The base SetUp comes first, because the open below needs dir_.
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
    }
    // The rows of `text`, run in the open transaction `slot_` when there is one.
    std::vector<std::string> rows(const std::string& text, std::vector<Value> params = {}) {
        // Outside a transaction the slot is a fresh empty optional that dies with the call, so
        // nothing carries over to the next statement. With in_tx_ set, the reference is to slot_,
        // which BEGIN fills and later statements reuse.
        std::optional<uint64_t> own;
        std::optional<uint64_t>& slot = in_tx_ ? slot_ : own;
        auto r = db_->execute(text, params, slot);
        // A failure comes back as a single line starting with "error: ", so it can be compared
        // like rows. Rendered values start with their kind, such as Int( or Text(, so a result row
        // is not mistaken for an error.
        if (!r) return {"error: " + r.error().message()};
        std::vector<std::string> out;
        // The text may yield several outcomes; the rows are those of the last one.
        for (const Row& row : r->back().rows) out.push_back(render(row));
        return out;
    }
    // For statements whose rows don't matter. The ASSERT leaves this helper but not the calling
    // test, which runs on with the failure recorded.
    void ok(const std::string& text) {
        std::optional<uint64_t> own;
        std::optional<uint64_t>& slot = in_tx_ ? slot_ : own;
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }
    // The counter is cumulative, so callers subtract two readings. EXPECT is used because ASSERT
    // cannot return from a function that gives a value; a failed reading counts as 0.
    uint64_t read_count(const std::string& table) {
        auto n = db_->rows_read(table);
        EXPECT_TRUE(n);
        return n ? *n : 0;
    }
    // Rows of `table` handed out while `text` ran.
    uint64_t rows_read_by(const std::string& table, const std::string& text, std::vector<Value> params = {}) {
        // The first reading is taken just before the one run of the statement, so reads by earlier
        // statements stay out of the difference. An error is reported explicitly, since a
        // statement that failed early could otherwise pass for one that read few rows.
        const uint64_t before = read_count(table);
        auto r = rows(text, std::move(params));
        EXPECT_FALSE(!r.empty() && r[0].starts_with("error")) << text << ": " << r[0];
        return read_count(table) - before;
    }
    // Rows 1..n of `table`, each the VALUES tuple `row(i)` gives, 1000 to an INSERT.
    void fill(const std::string& table, int n, const std::function<std::string(int)>& row) {
        // Ids start at 1 and the last statement is cut at n: 20000 rows make 20 statements, 160
        // rows make one holding 1..160. An n of 0 inserts nothing.
        for (int start = 1; start <= n; start += 1000) {
            std::string text = "INSERT INTO " + table + " VALUES ";
            for (int i = start; i <= std::min(n, start + 999); ++i) text += (i > start ? ", (" : "(") + row(i) + ")";
            ok(text);
        }
    }
    std::shared_ptr<SqlDatabase> db_;
    bool in_tx_ = false;
    std::optional<uint64_t> slot_;
};

// The names end up as suffixes of the test names, so a failure shows which layout it came from.
INSTANTIATE_TEST_SUITE_P(Layouts, ReadPlan, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DiskFirst" : "InMemory"; });

// Runs a list of statements with the default roads, then again with one road off at a time and
// with all five off, and expects identical rows. The whole comparison is done on committed data
// and repeated inside a transaction holding its own writes.
TEST_P(ReadPlan, EveryRoadGivesThePlainRoadsRows) {
    RoadsGuard guard;
    ok("CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT, c TEXT, d DOUBLE)");
    ok("CREATE INDEX t_b ON t (b)");
    ok("CREATE INDEX t_c ON t (c)");
    ok("CREATE TABLE k (x INT, y TEXT, v INT, PRIMARY KEY (x, y))");
    ok("CREATE INDEX k_v_desc ON k (v DESC)");
    ok("CREATE TABLE o (id INT PRIMARY KEY, cust INT, total INT, open BOOL)");
    auto n = [](int v) { return std::to_string(v); };
    const char* words[] = {"'p'", "'q'", "NULL", "'r'"};
    // The columns repeat with different periods, so NULLs, keys and words meet in many
    // combinations: a is NULL at multiples of 11, b at multiples of 13, c where i % 4 is 2. b
    // otherwise stays within 0..6, which leaves 40 free for the update after the checkpoint.
    fill("t", 160, [&](int i) {
        return n(i) + ", " + (i % 11 == 0 ? "NULL" : n(i % 17)) + ", " + (i % 13 == 0 ? "NULL" : n(i % 7)) + ", " +
               words[i % 4] + ", " + n(i) + ".5";
    });
    // The key's second part is a letter and the row number, so keys are unique although x has six
    // values. Row 3 gives x = 3 and 'a3', the row that the full-key case looks up.
    fill("k", 60, [&](int i) {
        return n(i % 6) + ", '" + "abc"[i % 3] + n(i) + "', " + (i % 9 == 0 ? "NULL" : n(i % 8));
    });
    // cust stays within 0..39 or is NULL, so outer rows of t with larger ids have no orders. The
    // correlated cases therefore cover empty groups as well as filled ones.
    fill("o", 300, [&](int i) {
        return n(i) + ", " + (i % 19 == 0 ? "NULL" : n(i % 40)) + ", " + n(i % 23) + ", " + (i % 3 == 0 ? "TRUE" : "FALSE");
    });
    // Rows changed after the checkpoint, so index files and snapshots hold stale entries.
    ASSERT_TRUE(db_->checkpoint_now());
    // Rows 25, 50, 75, 100, 125 and 150 move to a value of b that no checkpointed row holds, so
    // the b = 40 case finds them only if later changes are merged in. The delete takes id 31,
    // which another case looks up by key.
    ok("UPDATE t SET b = 40 WHERE id % 25 = 0");
    ok("DELETE FROM t WHERE id % 31 = 0");
    ok("INSERT INTO t VALUES (1000, 1, 2, 'q', 1.5), (1001, NULL, NULL, NULL, NULL)");

    // params defaults to empty, so a case without placeholders needs its text alone.
    struct Case {
        std::string sql;
        std::vector<Value> params = {};
    };
    // Besides ordinary reads the list holds edge inputs: a key compared with NULL, a fractional
    // key, an empty range (b > 9 AND b < 3), LIMIT 0, and a LIMIT of 1025 over a table of 157
    // rows. Several ORDER BY cases have no tie-breaking column, such as b DESC LIMIT 7, where the
    // cut falls among rows of equal b; there the roads must also agree on which tied rows they
    // keep.
    const std::vector<Case> cases = {
        {"SELECT * FROM t WHERE id = 5"},
        {"SELECT * FROM t WHERE id = 5 AND c = 'x'"},
        {"SELECT * FROM t WHERE id = 5 OR id = 6 ORDER BY id"},
        {"SELECT a, c FROM t WHERE id = ?", {Value::integer(75)}},
        {"SELECT a FROM t WHERE id = ?", {Value::real(75.0)}},
        {"SELECT a FROM t WHERE id = ?", {Value::real(75.5)}},
        {"SELECT a FROM t WHERE id = NULL"},
        {"SELECT id FROM t WHERE id = 31"},
        {"SELECT id FROM t WHERE b = 3 ORDER BY id"},
        {"SELECT id FROM t WHERE b = 40 ORDER BY id"},
        {"SELECT id FROM t WHERE c = 'q' AND a > 5 ORDER BY id"},
        {"SELECT id FROM t WHERE b > 2 ORDER BY id"},
        {"SELECT id FROM t WHERE b >= 2 AND b < 5 ORDER BY id"},
        {"SELECT id FROM t WHERE b <= 1 ORDER BY id"},
        {"SELECT id FROM t WHERE b > 9 AND b < 3"},
        {"SELECT id FROM t WHERE b BETWEEN 2 AND 3 ORDER BY id"},
        {"SELECT id FROM t WHERE b < 3 AND id > 100 ORDER BY id"},
        {"SELECT id FROM t WHERE b > ? ORDER BY id", {Value::integer(4)}},
        {"SELECT id FROM t WHERE b > 2.5 ORDER BY id"},
        {"SELECT id, b FROM t WHERE b < 5 ORDER BY b, id LIMIT 7"},
        {"SELECT id, b FROM t WHERE b < 5 ORDER BY b DESC LIMIT 7"},
        {"SELECT id, a FROM t ORDER BY a LIMIT 10"},
        {"SELECT id, a FROM t ORDER BY a DESC LIMIT 10"},
        {"SELECT id, a FROM t ORDER BY a DESC, id LIMIT 5 OFFSET 3"},
        {"SELECT id, a FROM t ORDER BY a LIMIT 0"},
        {"SELECT id FROM t ORDER BY a, id LIMIT 1025"},
        {"SELECT id FROM t ORDER BY a, id LIMIT 1000 OFFSET 25"},
        {"SELECT a AS x FROM t ORDER BY x LIMIT 5"},
        {"SELECT id, d FROM t WHERE d > 20 ORDER BY d DESC LIMIT 4"},
        {"SELECT id FROM t ORDER BY lower(c), id LIMIT 6"},
        {"SELECT id FROM t LIMIT 3"},
        {"SELECT id FROM t WHERE a > 10 LIMIT 4"},
        {"SELECT id FROM t WHERE a > 10 LIMIT 4 OFFSET 2"},
        {"SELECT id FROM t WHERE a > 10 LIMIT 0"},
        {"SELECT id FROM t WHERE a + b > 12 ORDER BY id"},
        {"SELECT count(*) FROM t WHERE b = 3"},
        {"SELECT id FROM t WHERE random() < 2 AND b = 1 ORDER BY id"},
        {"SELECT * FROM k WHERE x = 3 AND y = 'a3'"},
        {"SELECT * FROM k WHERE x = 3 ORDER BY y"},
        {"SELECT x, y FROM k WHERE v > 4 ORDER BY x, y"},
        {"SELECT x, y, v FROM k ORDER BY v DESC, x, y LIMIT 5"},
        {"SELECT x, y FROM k WHERE v < 3 ORDER BY v, x, y LIMIT 5"},
        {"SELECT id, (SELECT count(*) FROM o WHERE o.cust = t.id) FROM t ORDER BY id"},
        {"SELECT id, (SELECT sum(o.total) FROM o WHERE o.cust = t.a) FROM t ORDER BY id"},
        {"SELECT id, (SELECT COALESCE(sum(o.total), 0) FROM o WHERE o.cust = t.id AND o.open) FROM t ORDER BY id"},
        {"SELECT id, (SELECT max(o.total) FROM o WHERE o.cust = t.id AND o.total > t.b) FROM t ORDER BY id"},
        {"SELECT id, (SELECT count(*) FROM o WHERE o.cust = t.id OR o.open) FROM t ORDER BY id"},
        {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = t.a AND o.total > 10) ORDER BY id"},
        {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM o WHERE o.cust = t.a AND o.total > 10) ORDER BY id"},
        {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM o WHERE t.b = o.total) ORDER BY id"},
        {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM o WHERE o.cust = t.id) ORDER BY id"},
        {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM o JOIN k ON k.x = o.total WHERE o.cust = t.id) ORDER BY id"},
        {"SELECT id FROM t WHERE a IN (SELECT o.total FROM o WHERE o.cust = t.b) ORDER BY id"},
    };
    // Resetting r before each change keeps a single switch off per entry, so a mismatch points at
    // the road that was disabled. The last entry turns off all five together.
    const std::vector<std::pair<std::string, executor::ReadRoads>> roads = [] {
        std::vector<std::pair<std::string, executor::ReadRoads>> out;
        executor::ReadRoads r;
        r.key_lookup = false;
        out.emplace_back("no key lookup", r);
        r = {};
        r.index_range = false;
        out.emplace_back("no index range", r);
        r = {};
        r.early_stop = false;
        out.emplace_back("no early stop", r);
        r = {};
        r.top_k = false;
        out.emplace_back("no top-k", r);
        r = {};
        r.decorrelate = false;
        out.emplace_back("row by row", r);
        out.emplace_back("plain road only", executor::ReadRoads{false, false, false, false, false});
        return out;
    }();
    auto compare_roads = [&](const char* where) {
        for (const Case& c : cases) {
            // The expected rows come from the default roads. The reset is needed for each case
            // because the inner loop ends with the plain road still in force.
            executor::read_roads() = {};
            const auto expected = rows(c.sql, c.params);
            // A statement that failed on each road with the same message would compare equal and
            // prove nothing, so errors stop the comparison here. An empty result is allowed, since
            // some cases match no row.
            ASSERT_FALSE(!expected.empty() && expected[0].starts_with("error")) << c.sql << ": " << expected[0];
            // LIMIT without ORDER BY answers the first rows in table order: those too must agree.
            for (const auto& [name, r] : roads) {
                executor::read_roads() = r;
                EXPECT_EQ(rows(c.sql, c.params), expected) << c.sql << " (" << name << ", " << where << ")";
            }
        }
    };
    compare_roads("committed");
    // Inside a transaction, after its own writes to the keyed and scanned rows.
    in_tx_ = true;
    // in_tx_ is already set, so BEGIN stores its transaction in slot_ and the helpers below join
    // it.
    ok("BEGIN");
    // With an empty slot the writes below would not belong to an open transaction, and the second
    // comparison would merely repeat the first on changed data.
    ASSERT_TRUE(slot_);
    ok("INSERT INTO t VALUES (2000, 3, 3, 'q', 7.5), (2001, NULL, 1, 'p', NULL)");
    // Row 5 had c = 'q', so the case id = 5 AND c = 'x' matches nothing in the committed round and
    // this row in the second. Its b also moves from 5 to 1, so an index read must drop the old
    // entry and find the new one.
    ok("UPDATE t SET b = 1, c = 'x' WHERE id = 5");
    ok("DELETE FROM t WHERE id = 75");
    // Seven committed orders have cust 5 (ids 5 to 245 in steps of 40; id 285 is a multiple of 19
    // and holds NULL). This one makes the correlated count for t.id = 5 go from 7 to 8.
    ok("INSERT INTO o VALUES (1000, 5, 99, TRUE)");
    compare_roads("in a transaction");
    ok("ROLLBACK");
    in_tx_ = false;
}

// Checks exact read counts rather than rows, so a plan that falls back to a scan fails even though
// its answer is right. With 20000 rows and b = i % 1000, each value of b belongs to exactly 20
// rows.
TEST_P(ReadPlan, KeyAndIndexReadsTouchOnlyTheirRows) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, b INT, c TEXT)");
    ok("CREATE INDEX t_b ON t (b)");
    fill("t", 20000, [](int i) { return std::to_string(i) + ", " + std::to_string(i % 1000) + ", 'v" + std::to_string(i) + "'"; });
    // The same counts must hold while the rows have not been checkpointed and after they have. The
    // second round works on the data of the first, so the reads in this loop must not change the
    // table.
    for (bool checkpointed : {false, true}) {
        SCOPED_TRACE(checkpointed ? "after a checkpoint" : "before any checkpoint");
        if (checkpointed) { ASSERT_TRUE(db_->checkpoint_now()); }
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE id = 777"), 1u);
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE id = ?", {Value::integer(778)}), 1u);
        // A DOUBLE equal to a whole number finds the INT key, while 779.5 can equal no INT and is
        // answered without reading a row.
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE id = ?", {Value::real(779.0)}), 1u);
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE id = ?", {Value::real(779.5)}), 0u);
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE id = 999999"), 0u);
        // The key may stand on either side of the equality. Row 778 is fetched and then rejected
        // by the test on c, so the count is 1 although the answer is empty.
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE 778 = id AND c = 'v1'"), 1u);
        EXPECT_EQ(rows_read_by("t", "SELECT id FROM t WHERE b = 5"), 20u);
        // Taken after the equality read on b, so the later sums count range reads alone.
        const uint64_t scans = db_->index_scans.load();
        EXPECT_EQ(rows_read_by("t", "SELECT id FROM t WHERE b >= 5 AND b < 7"), 40u);
        // The range holds b = 991 to 999, nine values of 20 rows. LIMIT 10 does not lower the
        // count: the 180 rows of the range are read before the best ten are kept.
        EXPECT_EQ(rows_read_by("t", "SELECT id, b FROM t WHERE b > 990 ORDER BY b DESC LIMIT 10"), 180u);
        // The two ranges on b each used one index scan.
        EXPECT_EQ(db_->index_scans.load(), scans + 2);
        // A range of the PRIMARY KEY, which no named index leads, reads only its rows.
        EXPECT_EQ(rows_read_by("t", "SELECT id, c FROM t WHERE id BETWEEN 100 AND 199"), 100u);
        // Ids 19991 to 20000 are read, ten rows, because the order is by c and the limit can be
        // applied only after the range has been seen.
        EXPECT_EQ(rows_read_by("t", "SELECT c FROM t WHERE id > 19990 ORDER BY c LIMIT 3"), 10u);
        EXPECT_EQ(rows("SELECT count(*), sum(id) FROM t WHERE id >= 19999"),
                  std::vector<std::string>{"Int(2)|Int(39999)"});
        // Two scans for the ranges on b and three for those on the key: BETWEEN, > 19990 and >=
        // 19999.
        EXPECT_EQ(db_->index_scans.load(), scans + 5);
        EXPECT_EQ(rows_read_by("t", "SELECT id FROM t LIMIT 3"), 3u);
        // The scan goes in table order and stops at the second match: id 998 is the first row with
        // b = 998 and id 999 the first with b = 999, so 999 rows are read.
        EXPECT_EQ(rows_read_by("t", "SELECT id FROM t WHERE b = 999 OR b = 998 LIMIT 2"), 999u);
        // A range holding more than half the table is not worth the index: the table is scanned.
        EXPECT_EQ(rows_read_by("t", "SELECT count(*) FROM t WHERE b > 10"), 20000u);
        EXPECT_EQ(rows("SELECT id, c FROM t WHERE id = 20000"), std::vector<std::string>{"Int(20000)|Text(\"v20000\")"});
    }
    // Inside a transaction a key read goes through the transaction's view: its own writes show,
    // and the committed row is found through the key, not a scan.
    std::optional<uint64_t> slot;
    // Captures slot by reference, so BEGIN fills it and the following calls run in the same
    // transaction. The rows are read only on success, because EXPECT does not stop the function.
    auto in_tx = [&](const std::string& text) {
        auto r = db_->execute(text, {}, slot);
        EXPECT_TRUE(r) << text << ": " << r.error().message();
        std::vector<std::string> out;
        if (r)
            for (const Row& row : r->back().rows) out.push_back(render(row));
        return out;
    };
    in_tx("BEGIN");
    in_tx("INSERT INTO t VALUES (20001, 5, 'mine')");
    in_tx("UPDATE t SET c = 'changed' WHERE id = 10");
    in_tx("DELETE FROM t WHERE id = 11");
    // Read after the three writes, so the rows they touched are not charged to the four lookups.
    // The limit of 100 leaves the transaction's view some slack while one scan of 20000 rows would
    // exceed it by far.
    const uint64_t before = read_count("t");
    EXPECT_EQ(in_tx("SELECT c FROM t WHERE id = 20001"), std::vector<std::string>{"Text(\"mine\")"});
    EXPECT_EQ(in_tx("SELECT c FROM t WHERE id = 10"), std::vector<std::string>{"Text(\"changed\")"});
    EXPECT_EQ(in_tx("SELECT c FROM t WHERE id = 11"), std::vector<std::string>{});
    EXPECT_EQ(in_tx("SELECT c FROM t WHERE id = 12"), std::vector<std::string>{"Text(\"v12\")"});
    EXPECT_LT(read_count("t") - before, 100u);
    in_tx("ROLLBACK");
    // The slot-free read after the rollback must find row 11 again, so the delete left no trace in
    // the committed table.
    EXPECT_EQ(rows("SELECT c FROM t WHERE id = 11"), std::vector<std::string>{"Text(\"v11\")"});
}

// A range of bound parameters plans as its literals do (the key's range, not a scan), outside a
// transaction and inside one that has not written the table; once the transaction has written
// the table its own rows show. The rows are those of the literal form every time.
TEST_P(ReadPlan, BoundRangesReadTheirRowsAsLiteralsDo) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, k INT, c TEXT)");
    ok("CREATE TABLE u (id INT PRIMARY KEY)");
    fill("t", 20000, [](int i) { return std::to_string(i) + ", " + std::to_string(i % 97) + ", 'c" + std::to_string(i % 13) + "'"; });
    const std::vector<Value> range = {Value::integer(5000), Value::integer(5099)};
    // Each pair holds the literal form and its bound twin. The range covers 100 ids, and the forms
    // put it under an aggregate, a sort, DISTINCT and a descending limit, since each may take its
    // bounds from the filter by a different path.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"SELECT c FROM t WHERE id BETWEEN 5000 AND 5099", "SELECT c FROM t WHERE id BETWEEN ? AND ?"},
        {"SELECT SUM(k) FROM t WHERE id BETWEEN 5000 AND 5099", "SELECT SUM(k) FROM t WHERE id BETWEEN ? AND ?"},
        {"SELECT c FROM t WHERE id BETWEEN 5000 AND 5099 ORDER BY c", "SELECT c FROM t WHERE id BETWEEN ? AND ? ORDER BY c"},
        {"SELECT DISTINCT c FROM t WHERE id BETWEEN 5000 AND 5099 ORDER BY c",
         "SELECT DISTINCT c FROM t WHERE id BETWEEN ? AND ? ORDER BY c"},
        {"SELECT id FROM t WHERE id >= 5000 AND id <= 5099 ORDER BY id DESC LIMIT 5",
         "SELECT id FROM t WHERE id >= ? AND id <= ? ORDER BY id DESC LIMIT 5"}};
    // A bound computed from a parameter (pgbench's BETWEEN :a AND :a + 99, prepared) is one
    // value for the statement as well.
    const std::vector<Value> start = {Value::integer(5000)};
    // With $1 = 5000 the upper bound $1 + 99 is 5099. In the last pair $1 + 1 gives 5001 and
    // abs(-5000) + 100 gives 5100, excluded, so 99 rows qualify.
    const std::vector<std::pair<std::string, std::string>> computed = {
        {"SELECT c FROM t WHERE id BETWEEN 5000 AND 5099", "SELECT c FROM t WHERE id BETWEEN $1 AND $1 + 99"},
        {"SELECT SUM(k) FROM t WHERE id BETWEEN 5000 AND 5099", "SELECT SUM(k) FROM t WHERE id BETWEEN $1 AND $1 + 99"},
        {"SELECT c FROM t WHERE id >= 5001 AND id < 5100 ORDER BY c",
         "SELECT c FROM t WHERE id >= $1 + 1 AND id < abs(-$1) + 100 ORDER BY c"}};
    // The phases build on each other and must run in this order: the transaction opened in phase 1
    // stays open through phase 2, which adds the write to t.
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE(phase == 0 ? "committed" : phase == 1 ? "in a transaction that wrote another table"
                                                           : "in a transaction that wrote the table");
        if (phase == 1) {
            in_tx_ = true;
            ok("BEGIN");
            // Writing u makes the transaction a writer while t stays untouched, which separates
            // having written something from having written the table being read.
            ok("INSERT INTO u VALUES (1)");
        }
        if (phase == 2) ok("UPDATE t SET c = 'mine' WHERE id = 5050");
        for (const auto& [literal, bound] : forms) {
            SCOPED_TRACE(bound);
            const auto want = rows(literal);
            // Two empty answers would compare equal, so the literal form must yield at least one
            // row.
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(rows(bound, range), want);
            // This is a second run of the statement, made to count reads. In phase 2 the
            // transaction has changed t, and the test then asks for the right rows without
            // limiting how many are read.
            if (phase < 2) { EXPECT_LE(rows_read_by("t", bound, range), 100u); }
        }
        for (const auto& [literal, bound] : computed) {
            SCOPED_TRACE(bound);
            const auto want = rows(literal);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(rows(bound, start), want);
            if (phase < 2) { EXPECT_LE(rows_read_by("t", bound, start), 100u); }
        }
        if (phase == 2) {
            // Row 5050 is the one row with this text and lies inside 5000..5099, so the bound
            // range must include the transaction's own change.
            EXPECT_EQ(rows("SELECT c FROM t WHERE id BETWEEN ? AND ? AND c = 'mine'", range),
                      std::vector<std::string>{"Text(\"mine\")"});
        }
    }
    ok("ROLLBACK");
    in_tx_ = false;
}

// Calls the filtered read directly with a hand-built expression, to check that a first candidate
// without an index does not end the search for one, and how a row limit changes the road taken.
TEST_P(ReadPlan, FilteredReadTriesEachIndexCandidateInTurn) {
    using parser::BinOp;
    using parser::PlanExpr;
    ok("CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT)");
    ok("CREATE INDEX t_b ON t (b)");
    fill("t", 2000, [](int i) { return std::to_string(i) + ", " + std::to_string(i % 10) + ", " + std::to_string(i % 100); });
    // Column expressions refer to positions in this list, so its order must match the table: 0 is
    // id, 1 is a, 2 is b.
    const executor::InputColumns scope = {{"t", "id", SqlType::Int}, {"t", "a", SqlType::Int}, {"t", "b", SqlType::Int}};
    auto col = [](size_t p) { return PlanExpr(PlanExpr::Col{p}); };
    auto num = [](int64_t v) { return PlanExpr::literal(Value::integer(v)); };
    // The range on a has no index; the equality on b does.
    const PlanExpr filter = PlanExpr::binary(BinOp::And, PlanExpr::binary(BinOp::Gt, col(1), num(5)),
                                             PlanExpr::binary(BinOp::Eq, col(2), num(37)));
    // Both conjuncts give a candidate, the range on a and the equality on b. If a stopped being
    // offered, the reads below would still pass without testing the step from one candidate to the
    // next.
    ASSERT_EQ(executor::index_bounds_for_table(*db_, "t", &filter, {}).size(), 2u);
    const uint64_t scans = db_->index_scans.load();
    const uint64_t before = read_count("t");
    auto rows = executor::read_filtered_rows(*db_, "t", &filter, scope, {0}, {}, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().message();
    // b = 37 holds for ids 37, 137, up to 1937, which is 20 rows. Their a is 7, so a > 5 rejects
    // none of them, and the read count equals the result count.
    EXPECT_EQ(rows->count, 20u);
    // The column list {0} asks for id alone, so each row takes one value and the first is id 37.
    EXPECT_EQ(rows->width, 1u);
    EXPECT_EQ(rows->values.front().as_int(), 37);
    EXPECT_EQ(db_->index_scans.load(), scans + 1);
    EXPECT_EQ(read_count("t") - before, 20u);
    // A row limit reads in table order without the index and stops at the limit.
    auto limited = executor::read_filtered_rows(*db_, "t", &filter, scope, {}, {}, 3);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->count, 3u);
    // An empty column list still counts the matching rows but stores no values, so count cannot be
    // derived from the size of values.
    EXPECT_TRUE(limited->values.empty());
    EXPECT_EQ(db_->index_scans.load(), scans + 1);
    // The third match in table order is id 237 (after 37 and 137), so 237 rows are read on top of
    // the earlier 20. The index scan counter stays where it was.
    EXPECT_EQ(read_count("t") - before, 20u + 237u);
    // No filter: every row.
    auto all = executor::read_filtered_rows(*db_, "t", nullptr, scope, {2}, {}, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->count, 2000u);
}

// Uses read counts to tell how often a subquery ran: o has 200 rows and no index on cust, so each
// run reads 200. Dividing a count by 200 gives the number of runs.
TEST_P(ReadPlan, DecorrelatedSubqueriesRunOnce) {
    RoadsGuard guard;
    ok("CREATE TABLE c (id INT, region INT)");
    ok("CREATE TABLE o (id INT PRIMARY KEY, cust INT, total INT, region INT)");
    // Row 500 has a NULL id, to check that an outer NULL matches no order.
    fill("c", 1000, [](int i) { return (i == 500 ? std::string("NULL") : std::to_string(i)) + ", " + std::to_string(i % 3); });
    // cust cycles through 0..49 with four orders each. Ids in c start at 1, so the orders with
    // cust 0 belong to no outer row.
    fill("o", 200, [](int i) {
        return std::to_string(i) + ", " + std::to_string(i % 50) + ", " + std::to_string(i) + ", " + std::to_string(i % 3);
    });
    const std::string count = "SELECT id, (SELECT count(*) FROM o WHERE o.cust = c.id) FROM c";
    // 256 rows answered one by one, then one grouped query answers the other 744.
    EXPECT_EQ(rows_read_by("o", count), 257u * 200u);
    // Row 2 falls among the outer rows answered singly and row 1000 among those answered by the
    // grouped query. The latter has no group for 1000, yet the count must be 0 and not NULL.
    const auto by_map = rows(count);
    ASSERT_EQ(by_map.size(), 1000u);
    EXPECT_EQ(by_map[1], "Int(2)|Int(4)");      // 2, 52, 102, 152
    EXPECT_EQ(by_map[999], "Int(1000)|Int(0)");  // no orders
    EXPECT_EQ(rows("SELECT (SELECT count(*) FROM o WHERE o.cust = c.id) FROM c WHERE id IS NULL"),
              std::vector<std::string>{"Int(0)"});
    // An empty group differs by expression: sum gives NULL, count gives 0, and COALESCE around the
    // sum gives 0. A single default for missing keys would get one of them wrong.
    EXPECT_EQ(rows("SELECT (SELECT sum(o.total) FROM o WHERE o.cust = c.id) FROM c WHERE id = 999"),
              std::vector<std::string>{"Null"});
    EXPECT_EQ(rows("SELECT (SELECT COALESCE(sum(o.total), 0) FROM o WHERE o.cust = c.id) FROM c WHERE id = 999"),
              std::vector<std::string>{"Int(0)"});
    // Two outer references, or no equality conjunct on the outer value: row by row.
    EXPECT_EQ(rows_read_by("o", "SELECT (SELECT max(o.total) FROM o WHERE o.cust = c.id AND o.region = c.region) FROM c"),
              1000u * 200u);
    EXPECT_EQ(rows_read_by("o", "SELECT (SELECT count(*) FROM o WHERE o.cust = c.id OR o.total > 150) FROM c"),
              1000u * 200u);
    // EXISTS: one key query for every outer row; a NULL outer value is never selected, and
    // NOT EXISTS selects it.
    EXPECT_EQ(rows_read_by("o", "SELECT id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total > 100)"),
              200u);
    // Orders 101 to 200 qualify and cover cust 0..49. Since no outer id is 0, ids 1 to 49 remain,
    // which makes 49.
    EXPECT_EQ(rows("SELECT count(*) FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total > 100)"),
              std::vector<std::string>{"Int(49)"});
    EXPECT_EQ(rows("SELECT count(*) FROM c WHERE id IS NULL AND NOT EXISTS (SELECT 1 FROM o WHERE o.cust = c.id)"),
              std::vector<std::string>{"Int(1)"});
    // A failing key query fails the statement.
    EXPECT_EQ(rows("SELECT id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.total / 0 > 1)")[0]
                  .starts_with("error"),
              true);
}

}  // namespace
}  // namespace sql
