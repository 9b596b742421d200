// The iteration limit of recursive CTEs at its edge: a million runs of the recursive term whose
// last one adds nothing succeed, and a term that still adds rows on its millionth run fails with
// the limit's text. Its own test program: each case runs the term a million times.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sql
