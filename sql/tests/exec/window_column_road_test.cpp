// The column road for window calls against the general stages: every statement runs with the
// road on and forced off and must give the same columns, types, rows (in order) or error; each
// case also states whether the road takes it. The main table is large enough for the parallel
// scan; both storage layouts, the disk layout checkpointed halfway with updated and deleted rows
// after it, so reads see snapshot rows and overlay rows.
#include <gtest/gtest.h>

#include "sql/src/exec/agg/partial_aggregate.h"
#include "sql/src/exec/window/column_road.h"
#include "sql/tests/road_answer.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using executor::run_window_road;
using executor::set_window_road;

using testing_support::Answer;

constexpr int kRows = 70000;  // above the parallel scan's threshold

class WindowRoad : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_ + "/db", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        ok("CREATE TABLE w (id INT PRIMARY KEY, p INT, o INT, v INT, wide BIGINT, d DOUBLE, s TEXT)");
        ok("CREATE TABLE e (id INT PRIMARY KEY, v INT)");
        // SUM(v) over ov's rows in id order overflows after the first two; over ov2's it fits
        // all the way although its positive values alone do not.
        ok("CREATE TABLE ov (id INT PRIMARY KEY, p INT, v BIGINT)");
        ok("INSERT INTO ov VALUES (1, 1, 9223372036854775807), (2, 1, 1), (3, 1, -5)");
        ok("CREATE TABLE ov2 (id INT PRIMARY KEY, v BIGINT)");
        ok("INSERT INTO ov2 VALUES (1, -5), (2, 9223372036854775807), (3, 1)");
        auto fill = [&](int from, int to) {
            for (int start = from; start < to; start += 1000) {
                std::string ins = "INSERT INTO w VALUES ";
                for (int i = start; i < std::min(to, start + 1000); ++i) {
                    auto maybe = [&](int every, const std::string& v) { return i % every == 0 ? std::string("NULL") : v; };
                    ins += (i > start ? ", (" : "(") + std::to_string(i) + ", " + maybe(11, std::to_string(i % 37)) +
                           ", " + maybe(13, std::to_string(i * 7919 % 1000)) + ", " +
                           maybe(17, std::to_string(i % 21 - 10)) + ", " +
                           maybe(19, std::to_string(static_cast<int64_t>(i % 50 - 25) * 100000000000000LL)) + ", " +
                           std::to_string(i % 5) + ".5, 's" + std::to_string(i % 3) + "')";
                }
                ok(ins);
            }
        };
        fill(0, kRows / 2);
        if (GetParam()) { ASSERT_TRUE(db_->checkpoint_now()); }
        fill(kRows / 2, kRows);
        ok("UPDATE w SET v = v + 100 WHERE id % 101 = 0");
        ok("DELETE FROM w WHERE id % 103 = 0");
    }

    void ok(const std::string& text) {
        std::optional<uint64_t> slot;
        ok(text, slot);
    }
    void ok(const std::string& text, std::optional<uint64_t>& slot) {
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }

    Answer run(const std::string& text, bool road, std::optional<uint64_t>& slot) {
        set_window_road(road);
        auto r = db_->execute(text, {}, slot);
        set_window_road(true);
        return testing_support::answer_of(r);
    }

    // Whether the road answers the statement (rather than declining it).
    bool road_takes(const std::string& text) {
        std::vector<parser::Statement> parsed;
        const parser::SelectStmt* body = testing_support::first_select(text, parsed);
        if (!body) return false;
        auto r = run_window_road(*db_, *body, {});
        EXPECT_TRUE(r) << text << ": " << r.error().message();
        return r && *r;
    }

    void same(const std::string& text, std::optional<uint64_t>& slot) {
        const Answer on = run(text, true, slot);
        const Answer off = run(text, false, slot);
        EXPECT_EQ(on.error, off.error) << text;
        EXPECT_EQ(on.columns, off.columns) << text;
        EXPECT_EQ(on.types, off.types) << text;
        EXPECT_EQ(on.rows, off.rows) << text;
    }

    std::shared_ptr<SqlDatabase> db_;
};

struct Case {
    const char* sql;
    bool taken;
};

TEST_P(WindowRoad, AnswersEqualTheGeneralStages) {
    const Case cases[] = {
        // an outer aggregate over window columns: folded, no derived rows
        {"SELECT MAX(rn), COUNT(*), COUNT(rn), MIN(rn), SUM(rn) FROM "
         "(SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x",
         true},
        {"SELECT MAX(rs), MIN(rs), SUM(rs), COUNT(rs) FROM (SELECT SUM(v) OVER (PARTITION BY p ORDER BY o) AS rs FROM w) x",
         true},
        {"SELECT MAX(r), SUM(r) FROM (SELECT RANK() OVER (PARTITION BY o ORDER BY v DESC) AS r FROM w) x", true},
        {"SELECT MIN(r), MAX(r), SUM(r) FROM (SELECT DENSE_RANK() OVER (ORDER BY o DESC, v) AS r FROM w) x", true},
        {"SELECT SUM(c), MAX(c) FROM (SELECT COUNT(v) OVER (PARTITION BY wide ORDER BY p) AS c FROM w) x", true},
        {"SELECT SUM(c) FROM (SELECT COUNT(*) OVER (PARTITION BY v) AS c FROM w) x", true},
        {"SELECT MIN(m), MAX(n) FROM (SELECT MIN(v) OVER (ORDER BY o) AS m, MAX(v) OVER (PARTITION BY p) AS n FROM w) x",
         true},
        {"SELECT MAX(t), COUNT(t) FROM (SELECT SUM(v) OVER () AS t FROM w) x", true},
        {"SELECT SUM(v), MAX(id), COUNT(v), COUNT(*) FROM (SELECT id, v, RANK() OVER (ORDER BY o) FROM w) x", true},
        {"SELECT MAX(a), MIN(b) FROM (SELECT ROW_NUMBER() OVER (ORDER BY id DESC), "
         "DENSE_RANK() OVER (PARTITION BY p ORDER BY o) FROM w) AS x(a, b)",
         true},
        {"SELECT MAX(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x LIMIT 0", true},
        {"SELECT MAX(r), COUNT(*), SUM(r) FROM (SELECT RANK() OVER (ORDER BY v) AS r FROM e) x", true},
        // window rows straight from the columns
        {"SELECT id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY o, id), SUM(v) OVER (PARTITION BY wide ORDER BY o DESC) "
         "FROM w",
         true},
        {"SELECT v, COUNT(*) OVER (PARTITION BY p), MAX(o) OVER (ORDER BY p DESC) FROM w", true},
        {"SELECT id, RANK() OVER (ORDER BY v) FROM e", true},
        // declined: keys or arguments that are not INT columns, a filter, other consumers
        {"SELECT MAX(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY d ORDER BY id) AS rn FROM w) x", false},
        {"SELECT MAX(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY s) AS rn FROM w) x", false},
        {"SELECT MAX(r) FROM (SELECT SUM(v) OVER (PARTITION BY p, o ORDER BY id) AS r FROM w) x", false},
        {"SELECT MAX(a) FROM (SELECT AVG(v) OVER (PARTITION BY p ORDER BY id) AS a FROM w) x", false},
        {"SELECT AVG(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x", false},
        {"SELECT MAX(rn) + 1 FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x", false},
        {"SELECT COUNT(DISTINCT rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x", false},
        {"SELECT MAX(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w WHERE v > 0) x", false},
        {"SELECT MAX(rn) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x WHERE rn > 5", false},
        {"SELECT p, MAX(rn) FROM (SELECT p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM w) x GROUP BY p",
         false},
        {"SELECT id, s, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) FROM w", false},
        {"SELECT id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS r FROM w ORDER BY r, id LIMIT 5", false},
        // SUMs that leave the 64-bit range: the road declines after trying, the general stages fail
        // or, when the order they add in stays in range, answer
        {"SELECT MAX(s) FROM (SELECT SUM(v) OVER (PARTITION BY p ORDER BY id) AS s FROM ov) x", false},
        {"SELECT SUM(v) FROM (SELECT v, ROW_NUMBER() OVER () FROM ov) x", false},
        {"SELECT SUM(v) FROM (SELECT v, ROW_NUMBER() OVER () FROM ov2) x", false},
        {"SELECT SUM(v) OVER (ORDER BY id) FROM ov", false},
        {"SELECT MAX(s) FROM (SELECT MAX(v) OVER (PARTITION BY p ORDER BY id) AS s FROM ov) x", true},
    };
    std::optional<uint64_t> none;
    for (const Case& c : cases) {
        EXPECT_EQ(road_takes(c.sql), c.taken) << c.sql;
        same(c.sql, none);
    }
    // The overflowing SUMs keep the general stages' error.
    const Answer over = run("SELECT SUM(v) FROM (SELECT v, ROW_NUMBER() OVER () FROM ov) x", true, none);
    EXPECT_EQ(over.error, "evaluation error: bigint out of range");

    // Inside a transaction the road reads the transaction's view: its own rows show, and the
    // answers equal the general stages' there too.
    std::optional<uint64_t> slot;
    ok("BEGIN", slot);
    ok("INSERT INTO w VALUES (1000000, 5, 1, 7, NULL, 0.5, 'x'), (1000001, 5, 2, 8, NULL, 0.5, 'x')", slot);
    ok("DELETE FROM w WHERE p = 6", slot);
    const std::string q = "SELECT MAX(rn), SUM(rs), COUNT(*) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) "
                          "AS rn, SUM(v) OVER (PARTITION BY p ORDER BY o) AS rs FROM w) x";
    same(q, slot);
    same("SELECT id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY o DESC) FROM w", slot);
    const Answer inside = run(q, true, slot);
    ok("ROLLBACK", slot);
    const Answer after = run(q, true, none);
    ASSERT_EQ(inside.rows.size(), 1u);
    ASSERT_EQ(after.rows.size(), 1u);
    EXPECT_NE(inside.rows[0], after.rows[0]);
    same(q, slot);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WindowRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Disk") : std::string("Memory"); });

}  // namespace
}  // namespace sql
