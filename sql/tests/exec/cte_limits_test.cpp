// The iteration limit of recursive CTEs at its edge: a million runs of the recursive term whose
// last one adds nothing succeed, and a term that still adds rows on its millionth run fails with
// the limit's text. Its own test program: each case runs the term a million times. Beside it, the
// term that is planned once and run over each run's working rows answers as the same term run as
// a statement over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

class CteLimits : public testing_support::TempDirTest {};

TEST_F(CteLimits, AMillionRunsOfTheRecursiveTermAndNoMore) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    std::optional<uint64_t> slot;
    // n = 1 from the anchor; runs 1 .. 999,999 add 2 .. 1,000,000; run 1,000,000 adds nothing.
    auto ok = (*db)->execute(
        "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000) SELECT count(*), max(n) FROM t",
        {}, slot);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->back().rows.size(), 1u);
    EXPECT_EQ(ok->back().rows[0][0].as_int(), 1000000);
    EXPECT_EQ(ok->back().rows[0][1].as_int(), 1000000);

    // One more row means a million-and-first run would be needed.
    auto over = (*db)->execute(
        "WITH RECURSIVE walk(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM walk WHERE n < 1000001) SELECT count(*) FROM walk",
        {}, slot);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "evaluation error: recursive CTE walk exceeded 1000000 iterations \u2014 check its termination condition");
}

// Each pair: a term that only filters and projects its working rows (planned once), and the same
// term joined to one constant row, which the statement runner answers. Rows, kinds (the numbers a
// run's rows mix are met in one type, run by run), column types and errors must agree.
TEST_F(CteLimits, APlannedRecursiveTermAnswersAsTheStatementRunnerDoes) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    const std::string join = " JOIN (SELECT 0 AS z) AS one ON true";
    struct Case {
        std::string head, from, tail;
    };
    const std::vector<Case> cases = {
        // INT, then NUMERIC from the second run on.
        {"WITH RECURSIVE t(n, x) AS (SELECT 1, 1 UNION ALL SELECT n + 1, x * 1.5 FROM t", "", " WHERE n < 5) SELECT n, x FROM t"},
        // One run's working rows mix INT and DOUBLE.
        {"WITH RECURSIVE t(n) AS (VALUES (1), (2.5e0) UNION ALL SELECT n + 1 FROM t", "", " WHERE n < 4) SELECT n FROM t"},
        // An alias, qualified columns, text, a bind parameter.
        {"WITH RECURSIVE t(a, b) AS (SELECT 1, 'a' UNION ALL SELECT w.a + $1, w.b || 'b' FROM t AS w", "",
         " WHERE w.a < 9) SELECT a, b FROM t"},
        // UNION drops repeats, a NULL among them; IS NOT NULL ends the walk.
        {"WITH RECURSIVE t(n) AS (SELECT 1 UNION SELECT CASE WHEN n < 3 THEN n + 1 END FROM t", "",
         " WHERE n IS NOT NULL) SELECT n FROM t"},
        // The error of the run that divides by zero.
        {"WITH RECURSIVE t(n) AS (SELECT 4 UNION ALL SELECT n - 1 FROM t", "", " WHERE 1 / (n - 2) >= 0) SELECT n FROM t"},
        // An earlier CTE's rows in the term's WHERE.
        {"WITH RECURSIVE lim(m) AS (SELECT 4 UNION ALL SELECT m FROM lim WHERE false), t(n) AS (SELECT 1 UNION ALL "
         "SELECT n + 1 FROM t", "", " WHERE n < (SELECT m FROM lim)) SELECT n FROM t"},
    };
    auto render = [](const SqlResult<std::vector<QueryOutcome>>& r) {
        if (!r) return "error: " + r.error().message();
        std::string out;
        const QueryOutcome& q = r->back();
        for (auto t : q.types) out += std::to_string(t) + " ";
        for (const Row& row : q.rows) {
            out += "\n";
            for (const Value& v : row) out += v.debug() + " ";
        }
        return out;
    };
    const std::vector<Value> params{Value::integer(3)};
    for (const Case& c : cases) {
        std::optional<uint64_t> slot;
        const std::string planned = c.head + c.from + c.tail, joined = c.head + join + c.tail;
        auto a = (*db)->execute(planned, params, slot);
        auto b = (*db)->execute(joined, params, slot);
        EXPECT_EQ(render(a), render(b)) << planned;
        EXPECT_NE(render(a), "") << planned;
    }
}

}  // namespace
}  // namespace sql
