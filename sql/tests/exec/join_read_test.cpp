// Join roads over stored tables: every read road (key lookups, the INT bitmap, the filtered and
// the plain scan), the hash join and the nested loop, the written and the chosen join order give
// one answer, on both layouts, committed and inside a transaction after its own writes.
#include "sql/src/exec/join/join_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sql/src/db/database.h"
#include "sql/src/exec/scan/source_store.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using executor::join_road_control;
using executor::JoinRoad;

// Resets the thread's join control to the chosen roads, recording which are taken.
void record_roads() {
    join_road_control() = {};
    join_road_control().record = true;
}

// Resets the thread's join control when a case ends.
struct ControlGuard {
    ~ControlGuard() { join_road_control() = {}; }
};

std::string render(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NULL";
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::Text: return "'" + v.as_text() + "'";
        default: return v.debug();
    }
}

class JoinRoads : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
        // l drives; r is joined on k (indexed), d (DOUBLE) and t; s and w extend the chain; e is
        // empty. Keys repeat, some are NULL, and DOUBLE and DECIMAL keys meet INT ones.
        ok("CREATE TABLE l (id INT PRIMARY KEY, k INT, d DOUBLE, m DECIMAL(8,2), t TEXT)");
        ok("CREATE TABLE r (id INT PRIMARY KEY, k INT, d DOUBLE, t TEXT, x INT)");
        ok("CREATE INDEX r_k ON r (k)");
        ok("CREATE TABLE s (id INT PRIMARY KEY, rk INT, v INT)");
        ok("CREATE TABLE w (id INT PRIMARY KEY, sv INT, n TEXT)");
        ok("CREATE TABLE e (id INT PRIMARY KEY, k INT)");
        std::string rows;
        for (int i = 1; i <= 60; ++i) {
            std::string k = i % 7 == 0 ? "NULL" : std::to_string(i % 13);
            std::string d = i % 5 == 0 ? std::to_string(i % 13) + ".5" : std::to_string(i % 11) + ".0";
            rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + k + ", " + d + ", " +
                    std::to_string(i % 9) + ".00, '" + std::string(1, static_cast<char>('a' + i % 6)) + "')";
        }
        ok("INSERT INTO l VALUES " + rows);
        rows.clear();
        for (int i = 1; i <= 40; ++i) {
            std::string k = i % 9 == 0 ? "NULL" : std::to_string(i % 10);
            rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + k + ", " +
                    std::to_string(i % 8) + (i % 3 == 0 ? ".25" : ".0") + ", '" +
                    std::string(1, static_cast<char>('a' + i % 4)) + "', " + std::to_string(i % 6) + ")";
        }
        ok("INSERT INTO r VALUES " + rows);
        rows.clear();
        for (int i = 1; i <= 30; ++i)
            rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + std::to_string(i % 45) +
                    ", " + (i % 4 == 0 ? std::string("NULL") : std::to_string(i % 12)) + ")";
        ok("INSERT INTO s VALUES " + rows);
        rows.clear();
        for (int i = 1; i <= 8; ++i)
            rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + std::to_string(i) + ", 'n" +
                    std::to_string(i) + "')";
        ok("INSERT INTO w VALUES " + rows);
    }
    void TearDown() override {
        join_road_control() = {};
        db_.reset();
        TempDirTest::TearDown();
    }

    std::vector<StatementResult> ok(const std::string& sql) { return ok(sql, none_); }
    std::vector<StatementResult> ok(const std::string& sql, std::optional<uint64_t>& slot) {
        auto r = db_->execute(sql, {}, slot);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
        return r ? std::move(*r) : std::vector<StatementResult>{};
    }
    // The rows of a query, one rendered line each, in answer order.
    std::vector<std::string> rows(const std::string& sql, std::optional<uint64_t>& slot) {
        auto r = ok(sql, slot);
        std::vector<std::string> out;
        if (r.empty()) return {"<failed>"};
        for (const Row& row : r.back().rows) {
            std::string line;
            for (const Value& v : row) line += render(v) + "|";
            out.push_back(line);
        }
        return out;
    }

    // Runs every query on every road, in the written order, and with the order the runner
    // chooses; all must answer the plain nested loop's rows (in its order where the order is
    // the written one). Answers the roads taken.
    std::set<JoinRoad> agree_on_every_road(const std::vector<std::string>& queries, std::optional<uint64_t>& slot) {
        ControlGuard guard;
        std::set<JoinRoad> seen;
        for (const auto& q : queries) {
            record_roads();
            join_road_control().force = JoinRoad::PlainScan;
            join_road_control().nested_loop = true;
            join_road_control().written_order = true;
            const auto expected = rows(q, slot);
            for (JoinRoad road : {JoinRoad::KeyLookup, JoinRoad::Bitmap, JoinRoad::FilteredScan, JoinRoad::PlainScan}) {
                for (bool nested : {false, true}) {
                    record_roads();
                    join_road_control().force = road;
                    join_road_control().nested_loop = nested;
                    join_road_control().written_order = true;
                    EXPECT_EQ(rows(q, slot), expected) << q << " road " << static_cast<int>(road) << " nested " << nested;
                    seen.insert(join_road_control().taken.begin(), join_road_control().taken.end());
                }
            }
            record_roads();
            auto chosen = rows(q, slot);
            auto sorted = expected;
            std::sort(chosen.begin(), chosen.end());
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(chosen, sorted) << q << " in the chosen order";
        }
        return seen;
    }

    const std::vector<std::string> queries_ = {
        "SELECT * FROM l JOIN r ON l.k = r.k",
        "SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k",
        "SELECT l.id, r.id, r.x FROM l JOIN r ON l.k = r.k WHERE r.x > 2 AND l.id < 50",
        "SELECT l.id, r.id FROM l JOIN r ON r.k = l.k AND l.id < r.id",
        "SELECT l.id, r.id FROM l RIGHT JOIN r ON l.k = r.k",
        "SELECT l.id, r.id FROM l FULL JOIN r ON l.k = r.k AND r.x > 1",
        // Mixed key types: DOUBLE and DECIMAL left keys, a DOUBLE right key.
        "SELECT l.id, r.id FROM l JOIN r ON l.d = r.k",
        "SELECT l.id, r.id FROM l JOIN r ON l.m = r.k",
        "SELECT l.id, r.id FROM l JOIN r ON l.k = r.d",
        "SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.d",
        "SELECT l.id, r.id FROM l JOIN r ON l.t = r.t WHERE r.x = 3",
        "SELECT l.id, r.id FROM l JOIN r ON l.k + 1 = r.k",
        "SELECT l.id, w.id, w.n FROM l JOIN w ON w.id = l.k",
        "SELECT l.id, w.n FROM l LEFT JOIN w ON w.id = l.d",
        "SELECT l.id, r.id FROM l JOIN r ON l.k = r.k - 1",
        "SELECT l.id, r.id FROM l JOIN r ON l.k < r.k AND r.x = 5",
        "SELECT l.id, r.id FROM l CROSS JOIN r WHERE l.id < 4 AND r.id < 4",
        // Empty sides.
        "SELECT l.id, e.id FROM l JOIN e ON l.k = e.k",
        "SELECT l.id, e.id FROM l LEFT JOIN e ON l.k = e.k",
        "SELECT e.id, l.id FROM e LEFT JOIN l ON l.k = e.k",
        "SELECT e.id, l.id FROM e RIGHT JOIN l ON l.k = e.k",
        "SELECT l.id, r.id FROM l JOIN r ON l.k = r.k WHERE l.id > 1000",
        // Three and four tables.
        "SELECT l.id, r.id, s.id FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id",
        "SELECT l.id, r.id, s.id FROM l JOIN r ON l.k = r.k LEFT JOIN s ON s.rk = r.id AND s.v > 3",
        "SELECT * FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id JOIN w ON w.sv = s.v WHERE w.n = 'n3'",
        "SELECT l.id, s.id, w.id FROM l JOIN s ON s.rk = l.id JOIN w ON w.sv = s.v JOIN r ON r.k = l.k AND r.x = 1",
    };

    std::shared_ptr<SqlDatabase> db_;
    std::optional<uint64_t> none_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, JoinRoads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DiskFirst" : "InMemory"; });

TEST_P(JoinRoads, EveryRoadGivesOneAnswer) {
    auto seen = agree_on_every_road(queries_, none_);
    EXPECT_EQ(seen, (std::set<JoinRoad>{JoinRoad::KeyLookup, JoinRoad::Bitmap, JoinRoad::FilteredScan,
                                        JoinRoad::PlainScan}));
}

TEST_P(JoinRoads, EveryRoadGivesOneAnswerInsideATransactionAfterItsOwnWrites) {
    std::optional<uint64_t> tx;
    ok("BEGIN; INSERT INTO r VALUES (100, 3, 3.0, 'b', 4), (101, NULL, 2.0, 'a', 5), (102, 12, 12.0, 'c', 1);"
       "UPDATE r SET k = 4 WHERE id = 2; DELETE FROM r WHERE id = 5; INSERT INTO l VALUES (100, 12, 12.0, 12.00, 'c');"
       "DELETE FROM l WHERE id = 3; UPDATE s SET rk = 100 WHERE id = 7; INSERT INTO e VALUES (1, 3)",
       tx);
    ASSERT_TRUE(tx);
    auto seen = agree_on_every_road(queries_, tx);
    EXPECT_TRUE(seen.contains(JoinRoad::KeyLookup));
    EXPECT_TRUE(seen.contains(JoinRoad::Bitmap));
    // The transaction's rows are the ones joined: by key lookup its new and updated w rows, by
    // scan its new r row; its deleted l row is gone.
    ok("INSERT INTO w VALUES (12, 12, 'n12'); UPDATE w SET n = 'x' WHERE id = 3", tx);
    record_roads();
    join_road_control().force = JoinRoad::KeyLookup;
    join_road_control().written_order = true;
    EXPECT_EQ(rows("SELECT l.id, w.n FROM l JOIN w ON w.id = l.k WHERE l.id IN (3, 16, 100) ORDER BY l.id", tx),
              (std::vector<std::string>{"16|'x'|", "100|'n12'|"}));
    EXPECT_EQ(join_road_control().taken, (std::vector<JoinRoad>{JoinRoad::KeyLookup}));
    EXPECT_EQ(rows("SELECT r.id FROM l JOIN r ON l.k = r.k WHERE l.id = 3 OR l.id = 16 ORDER BY r.id", tx),
              (std::vector<std::string>{"3|", "13|", "23|", "33|", "100|"}));
    record_roads();
    ok("ROLLBACK", tx);
}

// A chain whose rows stream through its later joins from the first row on answers the rows, in
// the order, of the joins run one after another: hash and nested-loop later joins, LEFT ones with
// residuals, a RIGHT join upstream, a derived table later, limits that end the stream, and an
// error in a later join's condition.
TEST_P(JoinRoads, StreamedChainsGiveTheRowsOfJoinsOneAfterAnother) {
    ControlGuard guard;
    const std::vector<std::string> chains = {
        "SELECT l.id, r.id, s.id FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id",
        "SELECT l.id, r.id, s.id, s.v FROM l JOIN r ON l.k = r.k LEFT JOIN s ON s.rk = r.id AND s.v > l.id % 5",
        "SELECT l.id, r.id, w.n FROM l JOIN r ON l.k = r.k JOIN w ON w.sv < r.x",
        "SELECT l.id, r.id, s.id FROM l RIGHT JOIN r ON l.k = r.k JOIN s ON s.rk = r.id",
        "SELECT l.id, r.id, q.n FROM l JOIN r ON l.k = r.k JOIN (SELECT sv, n FROM w WHERE id > 2) q ON q.sv = r.x",
        "SELECT * FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id JOIN w ON w.sv = s.v WHERE w.n <> 'n3'",
        "SELECT l.id, r.id, e.id FROM l JOIN r ON l.k = r.k LEFT JOIN e ON e.k = r.k",
        "SELECT l.id, r.id, s.id FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id LIMIT 7 OFFSET 5",
        "SELECT l.id, r.id, s.id FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id ORDER BY s.v DESC, l.id LIMIT 6",
        "SELECT count(*), sum(s.v) FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id",
    };
    for (const auto& q : chains) {
        for (bool nested : {false, true}) {
            join_road_control() = {};
            join_road_control().written_order = true;
            join_road_control().nested_loop = nested;
            join_road_control().chain_stream_ids = SIZE_MAX;
            const auto expected = rows(q, none_);
            join_road_control().chain_stream_ids = 1;
            EXPECT_EQ(rows(q, none_), expected) << q << " nested " << nested;
        }
    }
    join_road_control() = {};
    join_road_control().chain_stream_ids = 1;
    std::optional<uint64_t> slot;
    auto failed = db_->execute("SELECT l.id FROM l JOIN r ON l.k = r.k JOIN s ON s.rk = r.id AND 1 / (s.v - s.v) = 1",
                               {}, slot);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("division by zero"), std::string::npos) << failed.error().message();
}

// An inner join under LIMIT without ORDER BY reads a first part of its table when the first left
// tuple finds enough rows there, else the next part, else the whole table: each answers the rows
// of the whole read.
TEST_P(JoinRoads, LimitWithoutOrderReadsAFirstPartOfTheTable) {
    ControlGuard guard;
    std::string values;
    for (int i = 1; i <= 20000; ++i)
        values += (i > 1 ? ",(" : "(") + std::to_string(i) + "," + std::to_string(i % 50) + "," + std::to_string(i % 7) + ")";
    ok("CREATE TABLE bg (id INT PRIMARY KEY, k INT, v INT)");
    ok("INSERT INTO bg VALUES " + values);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SELECT l.id, bg.id FROM l JOIN bg ON bg.k = l.k LIMIT 5 OFFSET 3", true},
        {"SELECT l.id, bg.id, bg.v FROM l JOIN bg ON bg.k = l.k WHERE bg.v = 3 LIMIT 4", true},
        // No row of the first part matches: the second part holds them.
        {"SELECT l.id, bg.id FROM l JOIN bg ON bg.k = l.k AND bg.id > 1500 LIMIT 2", true},
        // The first left tuple's rows all fail WHERE: the whole table is read.
        {"SELECT l.id, bg.id FROM l JOIN bg ON bg.k = l.k WHERE bg.v < l.id - 1 LIMIT 3", false},
        {"SELECT l.id, r.id, bg.id FROM l JOIN r ON l.k = r.k JOIN bg ON bg.k = r.k LIMIT 6", true},
        {"SELECT l.id, bg.id FROM l LEFT JOIN bg ON bg.k = l.k LIMIT 3", false},
        // A chain whose first join reads its first part, the later joins running on its rows.
        {"SELECT l.id, bg.id, w.n FROM l JOIN bg ON bg.k = l.k JOIN w ON w.sv = bg.v LIMIT 4 OFFSET 1", true},
        {"SELECT l.id, bg.id, s.id FROM l JOIN bg ON bg.k = l.k AND bg.id > 1500 LEFT JOIN s ON s.v = bg.v LIMIT 5", true},
        // A RIGHT join's unmatched rows depend on every left tuple: no trial over the first one.
        {"SELECT l.id, bg.id, r.id FROM l JOIN bg ON bg.k = l.k RIGHT JOIN r ON r.k = bg.v + 100 "
         "JOIN w ON w.sv = r.x LIMIT 5", false},
    };
    for (const auto& [q, part] : cases) {
        join_road_control() = {};
        join_road_control().force = JoinRoad::PlainScan;
        join_road_control().written_order = true;
        const auto expected = rows(q, none_);
        record_roads();
        join_road_control().written_order = true;
        EXPECT_EQ(rows(q, none_), expected) << q;
        const auto& taken = join_road_control().taken;
        EXPECT_EQ(std::find(taken.begin(), taken.end(), JoinRoad::FirstPart) != taken.end(), part) << q;
    }
    // Neither part gives the chain enough rows (w has a row for three bg.v in seven): the whole table.
    const std::string sparse = "SELECT l.id, bg.id, w.n FROM l JOIN bg ON bg.k = l.k JOIN w ON w.sv = bg.v + 6 LIMIT 200";
    join_road_control() = {};
    join_road_control().force = JoinRoad::PlainScan;
    join_road_control().written_order = true;
    const auto expected = rows(sparse, none_);
    ASSERT_EQ(expected.size(), 200u);
    join_road_control() = {};
    join_road_control().written_order = true;
    EXPECT_EQ(rows(sparse, none_), expected);
}

TEST_P(JoinRoads, RoadChoiceFollowsKeysAndSizes) {
    ControlGuard guard;
    struct Case {
        std::string sql;
        std::vector<JoinRoad> roads;
    } cases[] = {
        // One plain indexed column from a small left side: lookups.
        {"SELECT l.id FROM l JOIN r ON l.k = r.k", {JoinRoad::KeyLookup}},
        {"SELECT l.id FROM l LEFT JOIN r ON l.k = r.k", {JoinRoad::KeyLookup}},
        // No index on s.rk: the dense INT keys filter the scan.
        {"SELECT l.id FROM l JOIN s ON s.rk = l.id", {JoinRoad::Bitmap}},
        // A DOUBLE left key: no lookup (the index holds INT), no bitmap; WHERE filters the scan.
        {"SELECT l.id FROM l JOIN s ON s.rk = l.d WHERE s.v = 1", {JoinRoad::FilteredScan}},
        // TEXT keys never use the bitmap.
        {"SELECT l.id FROM l JOIN r ON l.t = r.t", {JoinRoad::PlainScan}},
        // An outer join elsewhere rules out the bitmap and WHERE in the scan.
        {"SELECT l.id FROM l JOIN s ON s.rk = l.id LEFT JOIN w ON w.sv = s.v WHERE s.v = 2",
         {JoinRoad::PlainScan, JoinRoad::PlainScan}},
        {"SELECT l.id FROM l RIGHT JOIN r ON l.k = r.k", {JoinRoad::PlainScan}},
        // Every left key NULL: lookups find nothing to look up, and every l row stays.
        {"SELECT l.id FROM l LEFT JOIN r ON l.k = r.k WHERE l.k IS NULL", {JoinRoad::KeyLookup}},
    };
    for (const auto& c : cases) {
        record_roads();
        join_road_control().written_order = true;
        rows(c.sql, none_);
        EXPECT_EQ(join_road_control().taken, c.roads) << c.sql;
    }
    record_roads();
    join_road_control().written_order = true;
    EXPECT_EQ(rows("SELECT count(*), count(r.id) FROM l LEFT JOIN r ON l.k = r.k WHERE l.k IS NULL", none_),
              (std::vector<std::string>{"8|0|"}));
}

TEST_P(JoinRoads, SparseAndWideLeftSidesLeaveTheFastRoads) {
    ControlGuard guard;
    // Keys {1, 1000000000}: too sparse for a bitmap.
    ok("CREATE TABLE p (id INT PRIMARY KEY, k INT); INSERT INTO p VALUES (1, 1), (2, 1000000000)");
    ok("CREATE TABLE q (id INT PRIMARY KEY, k INT, v INT); INSERT INTO q VALUES (1, 1, 5), (2, 1000000000, 6), (3, 7, 5)");
    record_roads();
    join_road_control().written_order = true;
    EXPECT_EQ(rows("SELECT q.id FROM p JOIN q ON q.k = p.k WHERE q.v = 5", none_), (std::vector<std::string>{"1|"}));
    EXPECT_EQ(join_road_control().taken, (std::vector<JoinRoad>{JoinRoad::FilteredScan}));

    // 8193 left tuples do not look up keys one by one even through an index; 8192 do.
    ok("CREATE TABLE many (id INT PRIMARY KEY); CREATE TABLE few (id INT PRIMARY KEY, v INT)");
    std::string values;
    for (int i = 1; i <= 8193; ++i) values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ")";
    ok("INSERT INTO many VALUES " + values + "; INSERT INTO few VALUES (5, 50), (8193, 7)");
    for (auto [limit, road] : {std::pair{8193, JoinRoad::Bitmap}, std::pair{8192, JoinRoad::KeyLookup}}) {
        record_roads();
        join_road_control().written_order = true;
        auto got = rows("SELECT few.v FROM many JOIN few ON few.id = many.id WHERE many.id <= " + std::to_string(limit) +
                            " ORDER BY few.v",
                        none_);
        const std::vector<std::string> expected =
            limit == 8193 ? std::vector<std::string>{"7|", "50|"} : std::vector<std::string>{"50|"};
        EXPECT_EQ(got, expected);
        EXPECT_EQ(join_road_control().taken, (std::vector<JoinRoad>{road})) << limit;
    }
}

TEST_P(JoinRoads, AParallelProbeKeepsTheSequentialOrder) {
    ControlGuard guard;
    ok("CREATE TABLE big (id INT PRIMARY KEY, k INT); CREATE TABLE dim (id INT PRIMARY KEY, k INT)");
    std::string values;
    for (int i = 1; i <= 40000; ++i)
        values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " + std::to_string(i % 97) + ")";
    static_assert(40000 > executor::kParallelRows);  // the probe runs in chunks
    ok("INSERT INTO big VALUES " + values);
    ok("INSERT INTO dim VALUES (1, 3), (2, 5), (3, 3), (4, 96)");
    join_road_control().written_order = true;
    auto got = rows("SELECT big.id, dim.id FROM big JOIN dim ON big.k = dim.k", none_);
    std::vector<std::string> sequential;
    for (int i = 1; i <= 40000; ++i) {
        for (int d : {1, 2, 3, 4}) {
            int dk = d == 2 ? 5 : d == 4 ? 96 : 3;
            if (i % 97 == dk) sequential.push_back(std::to_string(i) + "|" + std::to_string(d) + "|");
        }
    }
    EXPECT_EQ(got, sequential);
}

TEST(SourceStore, RowsComeOutInRowIdOrderWithTheChosenColumns) {
    std::map<uint64_t, Row> rows;
    for (uint64_t id : {9, 2, 5})
        rows[id] = Row{Value::integer(static_cast<int64_t>(id)), Value::text("b"), Value::integer(static_cast<int64_t>(id) * 10)};
    const std::vector<size_t> positions{2, 0};
    auto store = store::project_row_map(rows, positions);
    EXPECT_EQ(store.rows, 3u);
    EXPECT_EQ(store.width, 2u);
    std::vector<int64_t> got;
    for (const Value& v : store.values) got.push_back(v.as_int());
    EXPECT_EQ(got, (std::vector<int64_t>{20, 2, 50, 5, 90, 9}));
    auto counted = store::project_row_map(rows, {});
    EXPECT_EQ(counted.rows, 3u);
    EXPECT_EQ(counted.width, 0u);
    EXPECT_TRUE(counted.values.empty());
    EXPECT_EQ(store::project_row_map({}, positions).rows, 0u);
}

}  // namespace
}  // namespace sql
