// The statement memory bound on every road that holds rows: under a small bound each statement
// below (a scan, a sort, DISTINCT, the grouping roads, windows, a recursive CTE, a derived table,
// a set operation, a join's build side) is refused with the bound's message, the database answers
// the next statement, and under the default bound every one of them answers.
#include "sql/src/exec/memory.h"

#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using executor::set_statement_memory_limit;

// The bound of the process for the scope (workers of parallel scans read it too).
class BoundFor {
  public:
    explicit BoundFor(uint64_t bytes) { set_statement_memory_limit(bytes); }
    ~BoundFor() { set_statement_memory_limit(0); }
    BoundFor(const BoundFor&) = delete;
    BoundFor& operator=(const BoundFor&) = delete;
};

class StatementMemory : public testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        run("CREATE TABLE big (id INT PRIMARY KEY, t TEXT)");
        // About 2 MB of text in 12,000 rows: a third of it fits a 1 MiB bound, all of it does not.
        for (int start = 0; start < kTextRows; start += 3000) {
            std::string values;
            for (int i = start; i < start + 3000; ++i)
                values += (i > start ? ",(" : "(") + std::to_string(i) + ",'" + std::string(100, 'x') +
                          std::to_string(100000 + i) + "')";
            run("INSERT INTO big VALUES " + values);
        }
        // INT columns only, enough rows for the parallel scan and the typed window arrays.
        run("CREATE TABLE n (id INT PRIMARY KEY, v INT)");
        for (int start = 0; start < kIntRows; start += 10000) {
            std::string values;
            for (int i = start; i < start + 10000; ++i)
                values += (i > start ? ",(" : "(") + std::to_string(i) + "," + std::to_string(i * 7919 % kIntRows) + ")";
            run("INSERT INTO n VALUES " + values);
        }
    }

    void run(const std::string& text) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }

    static constexpr int kTextRows = 12000;
    static constexpr int kIntRows = 100000;
    std::shared_ptr<SqlDatabase> db_;
};

TEST_F(StatementMemory, EveryRoadThatHoldsRowsIsBounded) {
    const char* statements[] = {
        "SELECT t FROM big",                                        // the scan's rows
        "SELECT id FROM big ORDER BY t DESC",                       // single-table sort
        "SELECT DISTINCT t FROM big",                               // DISTINCT
        "SELECT t, count(*) FROM big GROUP BY t",                   // grouping over one table
        "SELECT id, count(*) FROM n GROUP BY id",                   // grouping over the parallel scan
        "SELECT v, count(DISTINCT id) FROM n GROUP BY v",           // the general grouping
        "SELECT id, row_number() OVER (ORDER BY t) FROM big",       // a window over one table
        "SELECT id, row_number() OVER (ORDER BY v) FROM n",         // the typed window arrays
        "SELECT max(r) FROM (SELECT row_number() OVER (ORDER BY v) AS r FROM n) w",
        // Each run of the terms holds a third of the text; the CTE's rows all of it.
        "WITH RECURSIVE r(k, t) AS (SELECT id, t FROM big WHERE id < 4000 "
        "UNION ALL SELECT k + 4000, t FROM r WHERE k + 4000 < 12000) SELECT count(*) FROM r",
        "SELECT count(*) FROM (SELECT t FROM big) s",               // a derived table's rows
        "SELECT t FROM big WHERE id % 3 = 0 UNION ALL SELECT t FROM big WHERE id % 3 = 1 "
        "UNION ALL SELECT t FROM big WHERE id % 3 = 2",             // a set operation
        "SELECT count(*) FROM big a JOIN big b ON a.t = b.t",        // the fused join's build rows
        "SELECT a.id FROM big a JOIN big b ON a.t = b.t WHERE a.id < 10",  // a joined table's rows
    };
    const std::string want = "evaluation error: statement needs more than 1 MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)";
    std::optional<uint64_t> slot;
    {
        BoundFor small(uint64_t{1} << 20);
        for (const char* text : statements) {
            auto r = db_->execute(text, {}, slot);
            ASSERT_FALSE(r) << text << " answered under a 1 MiB bound";
            EXPECT_EQ(r.error().message(), want) << text;
            auto after = db_->execute("SELECT count(*) FROM big", {}, slot);
            ASSERT_TRUE(after) << after.error().message();
            EXPECT_EQ(after->back().rows[0][0].as_int(), kTextRows);
        }
    }
    for (const char* text : statements) {
        auto r = db_->execute(text, {}, slot);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    }
}

// The product of big with itself (144 M pairs) is far over the default bound; its equality in
// WHERE makes it the equi-join, which holds one pair per row.
TEST_F(StatementMemory, CrossJoinWithAnEqualityInWhereIsTheEquiJoin) {
    std::optional<uint64_t> slot;
    for (const char* text : {"SELECT count(*) FROM big a CROSS JOIN big b WHERE a.id = b.id",
                             "SELECT count(*) FROM big a CROSS JOIN big b WHERE b.id = a.id AND a.id % 2 = 0"}) {
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->back().rows[0][0].as_int(), std::string(text).find('%') == std::string::npos ? kTextRows : kTextRows / 2)
            << text;
    }
}

}  // namespace
}  // namespace sql
