// The parallel roads (fused single-table and join aggregation, top-k) against the single pass
// over the same table, memory-held or disk-held (rows split between the snapshot and the
// overlay, so runs cut at both): same columns, rows in the same order, values of the same
// kind and payload, and the same error. The tables are large enough to be scanned in several
// chunks, and the cases put what a naive merge would get wrong at chunk boundaries: groups first
// seen in a later chunk, order-equal keys of different payload, ties at the cut-off of a top-k,
// and INT sums that leave the 64-bit range at one row only.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/agg/record_aggregate.h"
#include "sql/src/db/database.h"
#include "sql/tests/layout_db_test.h"

namespace sql {
namespace {

using executor::parallel_reads_served;
using executor::set_parallel_reads;

constexpr int64_t kRows = 100000;  // several chunks of the parallel scan

std::string render(const QueryOutcome& q) {
    std::string out;
    for (const auto& c : q.columns) out += c + ",";
    out += "\n";
    for (const Row& r : q.rows) {
        for (const Value& v : r) {
            // The sign of a zero shows which of two order-equal rows a road kept.
            const bool negative_zero =
                v.kind() == Value::Kind::Double && v.as_double() == 0 && std::signbit(v.as_double());
            out += v.debug() + (negative_zero ? "(negative zero)" : "") + "|";
        }
        out += "\n";
    }
    return out;
}

// The parameter: tables are disk-held.
class PartialAggregate : public testing_support::LayoutDbTest {
  protected:
    void TearDown() override {
        set_parallel_reads(true);
        LayoutDbTest::TearDown();
    }
    void ok(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // Rows made by `row(i)` for i in [0, n), written as one batch; disk-held, the first 60% go
    // to the snapshot and the rest stay in the overlay.
    template <class F>
    void fill(const std::string& table, int64_t n, F&& row) {
        const int64_t split = GetParam() ? n * 3 / 5 : n;
        std::vector<WalRecord> batch;
        for (int64_t i = 0; i < split; ++i)
            batch.push_back(WalRecord::insert(table, static_cast<uint64_t>(i + 1), row(i)));
        auto first = db_->append_durable(WalRecord::batch(std::exchange(batch, {})));
        ASSERT_TRUE(first) << first.error().message();
        if (split == n) return;
        ASSERT_TRUE(db_->checkpoint_now());
        for (int64_t i = split; i < n; ++i)
            batch.push_back(WalRecord::insert(table, static_cast<uint64_t>(i + 1), row(i)));
        auto rest = db_->append_durable(WalRecord::batch(std::move(batch)));
        ASSERT_TRUE(rest) << rest.error().message();
    }
    // The answer as text, or "error: " and the message.
    std::string answer(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        if (!r) return "error: " + r.error().message();
        return render(r->back());
    }
    // The statement on the parallel road (the table's flat copy is built by its second scan) and
    // in one pass; both answers must agree and the parallel road must have served it.
    std::string both_roads(const std::string& sql) {
        set_parallel_reads(false);
        const std::string serial = answer(sql);
        (void)answer(sql);
        set_parallel_reads(true);
        const uint64_t before = parallel_reads_served();
        std::string parallel = answer(sql);
        EXPECT_EQ(parallel, serial) << sql;
        if (serial.rfind("error: ", 0) != 0) {
            EXPECT_GT(parallel_reads_served(), before) << sql << " took no parallel road";
        }
        return parallel;
    }
};

Value I(int64_t v) { return Value::integer(v); }

TEST_P(PartialAggregate, GroupsKeepFirstAppearanceOrderKeysAndStates) {
    ok("CREATE TABLE t (k INT, s TEXT, d DOUBLE, v INT)");
    // Keys cycle slowly so that many groups first appear in later chunks; every 7th key is NULL;
    // d holds -0.0 early and 0.0 later (order-equal, different payload).
    fill("t", kRows, [](int64_t i) {
        const int64_t k = (i / 997) % 150;
        const double d = i < 5 ? -0.0 : static_cast<double>((i * 31) % 40) * 0.25;
        return Row{k % 7 == 3 ? Value() : I(k), Value::text("s" + std::to_string((i * 13) % 500)),
                   Value::real(d), i % 11 == 0 ? Value() : I(i % 1000 - 500)};
    });
    for (const char* sql : {
             "SELECT k, count(*), count(v), sum(v), avg(v), min(s), max(s) FROM t GROUP BY k",
             "SELECT s, sum(v), min(v), max(v) FROM t GROUP BY s",
             "SELECT d, count(*), sum(v) FROM t GROUP BY d",
             "SELECT k + 1, count(*) FROM t WHERE v > 0 GROUP BY k + 1",
             "SELECT count(*), sum(v), min(d), max(k) FROM t",
             "SELECT count(*), sum(v) FROM t WHERE v > 100000",
             "SELECT k, s, count(*) AS n FROM t WHERE k < 20 GROUP BY k, s HAVING n > 3",
         }) {
        both_roads(sql);
    }
    // MIN over order-equal values keeps the earliest row's payload on both roads.
    EXPECT_NE(both_roads("SELECT min(d) FROM t WHERE d = 0").find("negative zero"), std::string::npos);
    EXPECT_NE(both_roads("SELECT d, count(*) FROM t WHERE d = 0 GROUP BY d").find("negative zero"),
              std::string::npos);
}

TEST_P(PartialAggregate, IntSumOverflowAtOneRowFailsOnEveryRoad) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    ok("CREATE TABLE t (g INT, v INT)");
    // g 0: MAX in the first chunk, +1 then -2 in a later one: the running sum leaves the range
    // although the total fits. g 1: the same inside one chunk. g 2: the same below MIN. g 3:
    // close to the limit without leaving it.
    fill("t", kRows, [&](int64_t i) {
        const int64_t g = i % 4;
        int64_t v = 0;
        if (g == 0) v = i == 0 ? kMax : i == 60000 ? 1 : i == 60004 ? -2 : 0;
        if (g == 1) v = i == 50001 ? kMax : i == 50005 ? 1 : i == 50009 ? -2 : 0;
        if (g == 2) v = i == 2 ? kMin : i == 90002 ? -1 : i == 90006 ? 5 : 0;
        if (g == 3) v = i == 3 ? kMax - 1 : i == 70003 ? 1 : i == 70007 ? -5 : 0;
        return Row{I(g), I(v)};
    });
    for (int g = 0; g < 3; ++g) {
        const std::string where = " FROM t WHERE g = " + std::to_string(g);
        EXPECT_NE(both_roads("SELECT sum(v)" + where).find("bigint out of range"), std::string::npos)
            << g;
        EXPECT_NE(both_roads("SELECT g, avg(v)" + where + " GROUP BY g").find("bigint out of range"), std::string::npos)
            << g;
    }
    EXPECT_NE(both_roads("SELECT g, sum(v) FROM t GROUP BY g").find("bigint out of range"), std::string::npos);
    EXPECT_EQ(both_roads("SELECT g, sum(v), count(*) FROM t WHERE g = 3 GROUP BY g"),
              "g,sum,count,\nInt(3)|Int(" + std::to_string(kMax - 5) + ")|Int(25000)|\n");
}

TEST_P(PartialAggregate, EvaluationErrorsMatchTheSinglePass) {
    ok("CREATE TABLE t (k INT, v INT, s TEXT)");
    fill("t", kRows, [](int64_t i) {
        return Row{I(i % 9), I(i == 77777 ? 0 : 1 + i % 5), Value::text("x")};
    });
    for (const char* sql :
         {"SELECT k, sum(100 / v) FROM t GROUP BY k", "SELECT count(*) FROM t WHERE 10 / v > 1",
          "SELECT k, sum(v) FROM t GROUP BY k HAVING sum(v) > 1"}) {
        SCOPED_TRACE(sql);
        set_parallel_reads(false);
        const std::string serial = answer(sql);
        (void)answer(sql);
        set_parallel_reads(true);
        EXPECT_EQ(answer(sql), serial);
    }
}

TEST_P(PartialAggregate, JoinGroupsAndKeysMatchTheSinglePass) {
    ok("CREATE TABLE dim (id INT PRIMARY KEY, region TEXT, w DOUBLE)");
    ok("CREATE TABLE fact (cust INT, total INT, tag TEXT)");
    fill("dim", 3000, [](int64_t i) {
        return Row{I(i), i % 13 == 0 ? Value() : Value::text("r" + std::to_string(i % 17)),
                   Value::real(i == 5 ? -0.0 : static_cast<double>(i % 4))};
    });
    // Build rows are the dimension (the smaller table); probe keys reach past both ends and NULL.
    fill("fact", kRows, [](int64_t i) {
        const int64_t c = (i * 7919) % 3100 - 50;
        return Row{i % 19 == 0 ? Value() : I(c), I(i % 100), Value::text("t" + std::to_string(i / 5000))};
    });
    for (const char* sql : {
             "SELECT d.region, count(*), sum(f.total), min(f.tag) FROM fact f JOIN dim d ON f.cust = d.id "
             "GROUP BY d.region",
             "SELECT d.w, count(*), max(f.total) FROM fact f JOIN dim d ON f.cust = d.id GROUP BY d.w",
             "SELECT f.tag, d.region, count(*) FROM fact f JOIN dim d ON f.cust = d.id GROUP BY f.tag, "
             "d.region",
             "SELECT count(*), sum(f.total + d.id) FROM fact f JOIN dim d ON f.cust = d.id WHERE f.total > "
             "50",
             "SELECT d.region, sum(f.total) FROM fact f JOIN dim d ON d.id = f.cust WHERE d.id < 0 GROUP BY "
             "d.region",
         }) {
        both_roads(sql);
    }
}

TEST_P(PartialAggregate, TopKKeepsTheEarliestOfTiesAndPlacesNulls) {
    ok("CREATE TABLE t (id INT, k INT, s TEXT)");
    // Few distinct k values, so the cut-off falls inside a run of ties spread over every chunk.
    fill("t", kRows, [](int64_t i) {
        return Row{I(i), i % 101 == 0 ? Value() : I((i * 37) % 5), Value::text("s" + std::to_string(i % 3))};
    });
    for (const char* sql : {
             "SELECT id, k FROM t ORDER BY k LIMIT 10",
             "SELECT id, k FROM t ORDER BY k DESC LIMIT 10",
             "SELECT id, k, s FROM t ORDER BY s DESC, k LIMIT 25",
             "SELECT id FROM t WHERE id % 2 = 1 ORDER BY k + 1 DESC LIMIT 7",
             "SELECT id, k FROM t ORDER BY k LIMIT 0",
             "SELECT id FROM t WHERE id > 99990 ORDER BY k LIMIT 50",
         }) {
        both_roads(sql);
    }
    // ASC puts NULL first, and the earliest NULL row is id 0.
    EXPECT_EQ(both_roads("SELECT id, k FROM t ORDER BY k LIMIT 1"), "id,k,\nInt(0)|Null|\n");
}

TEST_P(PartialAggregate, WindowPartitionsSideBySideMatchTheSinglePass) {
    ok("CREATE TABLE w (p INT, o INT, v INT)");
    // Peers in every partition (o repeats), a NULL partition and NULL order keys; v = 0 in two
    // partitions makes 100 / v fail there, and the earlier of them must decide the error.
    fill("w", 40000, [](int64_t i) {
        return Row{i % 53 == 0 ? Value() : I(i % 37), i % 29 == 0 ? Value() : I((i * 7) % 300),
                   I(i == 31000 ? 0
                     : i == 777 ? 0
                                : 1 + i % 9)};
    });
    for (const char* sql : {
             "SELECT p, o, ROW_NUMBER() OVER (PARTITION BY p ORDER BY o), RANK() OVER (PARTITION BY p ORDER "
             "BY o DESC) FROM w",
             "SELECT p, SUM(v) OVER (PARTITION BY p ORDER BY o), COUNT(*) OVER (PARTITION BY p) FROM w",
             "SELECT p, SUM(100 / v) OVER (PARTITION BY p ORDER BY o) FROM w",
         }) {
        set_parallel_reads(false);
        const std::string serial = answer(sql);
        set_parallel_reads(true);
        EXPECT_EQ(answer(sql), serial) << sql;
    }
}

TEST_P(PartialAggregate, OverlayChangesOverSnapshotRowsAreSeenOnce) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, g INT, s TEXT, v INT)");
    fill("t", kRows, [](int64_t i) { return Row{I(i), I(i % 97), Value::text("s" + std::to_string(i % 13)), I(i % 10)}; });
    // Updated and deleted rows sit in the overlay over snapshot records (disk-held), at run cuts
    // and inside runs; rows added past the end come after every snapshot record.
    ok("UPDATE t SET v = v + 1000, s = 'moved' WHERE id % 16384 < 3 OR id % 977 = 0");
    ok("DELETE FROM t WHERE id % 1013 = 0 OR id BETWEEN 32760 AND 32780");
    ok("INSERT INTO t VALUES (200000, 5, 'late', 7), (200001, NULL, NULL, NULL)");
    for (const char* sql : {
             "SELECT g, count(*), sum(v), min(s), max(s) FROM t GROUP BY g",
             "SELECT s, count(*), sum(v) FROM t GROUP BY s",
             "SELECT count(*), sum(v), max(id) FROM t",
             "SELECT id, v, s FROM t ORDER BY v DESC, id LIMIT 12",
         }) {
        both_roads(sql);
    }
}

// Whole-table reads collected run by run (a derived table's rows, a filtered read, the build
// side of a join) hand on the one-pass rows in its order, with overlay changes at run cuts, and
// a failing filter reports the earliest failing row's error.
TEST_P(PartialAggregate, CollectedReadsKeepTheOnePassRowsInOrder) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, g INT, s TEXT, v INT)");
    fill("t", kRows, [](int64_t i) {
        return Row{I(i), I(i % 97), Value::text("s" + std::to_string(i % 13)), I(i == 70000 ? 0 : i == 90001 ? 0 : i % 10 + 1)};
    });
    ok("CREATE TABLE b (k INT, w INT)");
    fill("b", kRows, [](int64_t i) { return Row{I((i * 7) % 50000), I(i % 5)}; });
    ok("UPDATE t SET v = v + 1000, s = 'moved' WHERE id % 16384 < 3 OR id % 977 = 0");
    ok("DELETE FROM t WHERE id % 1013 = 0 OR id BETWEEN 32760 AND 32780");
    ok("INSERT INTO t VALUES (200000, 5, 'late', 7), (200001, NULL, NULL, NULL)");
    ok("DELETE FROM b WHERE k % 511 = 0");
    for (const char* sql : {
             // Row order shows through ROW_NUMBER's ties and the derived table's first rows.
             "SELECT g, ROW_NUMBER() OVER (PARTITION BY g) AS rn, s FROM t LIMIT 30 OFFSET 1000",
             "SELECT max(rn), count(*) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY g ORDER BY v) AS rn FROM t) w",
             "SELECT id, s FROM (SELECT id, s, v FROM t WHERE v > 5 AND s <> 'moved') d LIMIT 20 OFFSET 40000",
             "SELECT g, SUM(v) OVER (PARTITION BY g ORDER BY id) FROM t WHERE g < 3 LIMIT 50 OFFSET 500",
             "SELECT count(*), sum(t.v + b.w) FROM t JOIN b ON t.id = b.k",
             "SELECT b.w, count(*), min(t.s) FROM t JOIN b ON t.id = b.k WHERE b.w <> 2 GROUP BY b.w",
             // Only the rows with v = 0 (ids 70000 and 90001) cast their text, and fail.
             "SELECT g, ROW_NUMBER() OVER (PARTITION BY g) FROM t WHERE v > 0 OR CAST(s AS INT) > 0",
         }) {
        both_roads(sql);
    }
    EXPECT_NE(answer("SELECT g, ROW_NUMBER() OVER (PARTITION BY g) FROM t WHERE v > 0 OR CAST(s AS INT) > 0")
                  .find("cannot cast Text(\"s8\")"),
              std::string::npos);
}

// The disk-held road that folds encoded rows: keys of every type it takes, with NULLs, empty
// and long texts, two keys in either order (their cells meet at other boundaries), key repeats,
// COUNT, SUM and AVG over NULLs, DOUBLE keys with both zeros, rows in the snapshot and
// changed or deleted in the overlay.
// A column added after the snapshot leaves the table to the value road.
TEST_P(PartialAggregate, EncodedRowsFoldAsTheSinglePass) {
    ok("CREATE TABLE t (id INT PRIMARY KEY, k INT, s TEXT, b BOOL, ts TIMESTAMP, d DOUBLE, v INT)");
    fill("t", kRows, [](int64_t i) {
        const int64_t k = (i / 991) % 120;
        const std::string s = i % 17 == 0  ? ""
                              : i % 5 == 0 ? std::string(static_cast<size_t>(15 + i % 7), 'x')
                                           : "s" + std::to_string(i % 300);
        return Row{I(i),
                   k % 9 == 4 ? Value() : I(k - 60),
                   i % 23 == 0 ? Value() : Value::text(s),
                   i % 3 == 0 ? Value() : Value::boolean(i % 2 == 0),
                   Value::timestamp(1700000000000 + (i % 50) * 1000),
                   i % 19 == 0  ? Value()
                   : i % 7 == 0 ? Value::real(-0.0)
                                : Value::real(static_cast<double>(i % 40) * 0.25),
                   i % 13 == 0 ? Value() : I(i % 1000 - 400)};
    });
    ok("UPDATE t SET v = v + 7, s = 'moved' WHERE id % 4099 < 2");
    ok("DELETE FROM t WHERE id % 1009 = 0");
    const std::vector<std::string> statements = {
        "SELECT k, count(*), count(v), sum(v), avg(v) FROM t GROUP BY k",
        "SELECT s, count(*), sum(v) FROM t GROUP BY s",
        "SELECT count(v), k, sum(v), k FROM t GROUP BY k",
        "SELECT k, s, count(*), sum(v) FROM t GROUP BY k, s",
        "SELECT s, k, count(s), avg(k) FROM t GROUP BY s, k",
        "SELECT b, count(*), avg(v), sum(ts) FROM t GROUP BY b",
        "SELECT ts, count(*), sum(v) FROM t GROUP BY ts",
        "SELECT count(*), sum(v), avg(v), count(s) FROM t",
        "SELECT d, count(*), sum(v) FROM t GROUP BY d",
    };
    const uint64_t before = executor::record_reads_served();
    for (const std::string& sql : statements) both_roads(sql);
    EXPECT_EQ(executor::record_reads_served() - before, GetParam() ? statements.size() : 0);
    // Both zeros are one group, which keeps the first row's -0.0.
    EXPECT_NE(both_roads("SELECT d, count(*) FROM t GROUP BY d").find("(negative zero)"), std::string::npos);

    ok("ALTER TABLE t ADD COLUMN e INT DEFAULT 3");
    const uint64_t added = executor::record_reads_served();
    both_roads("SELECT e, count(*), sum(v) FROM t GROUP BY e");
    EXPECT_EQ(executor::record_reads_served(), added);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PartialAggregate, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Disk" : "Memory"; });

}  // namespace
}  // namespace sql
