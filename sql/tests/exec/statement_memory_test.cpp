// The statement memory bound on every road that holds rows: under a small bound each statement
// below (a scan, a sort, DISTINCT, the grouping roads, windows, a recursive CTE, a derived table,
// a set operation, a join's build side) is refused with the bound's message, the database answers
// the next statement, and under the default bound every one of them answers. Rows that leave the
// call that made them stay charged for as long as they live.
#include "sql/src/exec/memory.h"

#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/src/exec/agg/group.h"
#include "sql/src/exec/executor.h"
#include "sql/src/plan/statement.h"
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

// The holders of one statement share its bound: two that each fit but not together are refused,
// a moved holder takes its charge along, a copy charges only what it adds, and what a holder
// held is free again once it goes.
TEST(StatementMemoryAccount, HoldersShareTheBound) {
    BoundFor bound(1000);
    auto account = std::make_shared<executor::StatementMemory>();
    executor::StatementMemoryScope scope(account);
    {
        executor::MemoryTally a, b;
        EXPECT_TRUE(a.add(600));
        auto refused = b.add(600);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "evaluation error: statement needs more than 0 MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)");
        executor::MemoryTally copy = a;
        executor::MemoryTally moved = std::move(a);
        EXPECT_EQ(account->used.load(), 1200u);
        // Rows handed from one holder to another are not counted twice.
        executor::MemoryTally into;
        ASSERT_TRUE(into.absorb(std::move(moved)));
        EXPECT_EQ(into.used(), 600u);
        EXPECT_EQ(account->used.load(), 1200u);
        b.clear();
        EXPECT_EQ(account->used.load(), 600u);
    }
    EXPECT_EQ(account->used.load(), 0u);
    executor::MemoryTally c;
    EXPECT_TRUE(c.add(900));
    // A statement run inside another (a view's, a procedure's) counts towards the outer one.
    auto inner = std::make_shared<executor::StatementMemory>();
    executor::StatementMemoryScope nested(inner);
    executor::MemoryTally d;
    EXPECT_FALSE(d.add(200));
    EXPECT_EQ(inner->used.load(), 0u);
}

// A join whose two source reads and answer rows each fit the bound while their sum does not is
// refused; under a larger bound it answers the rows it answers under the default one.
TEST_F(StatementMemory, TheBoundHoldsForTheStatementAsAWhole) {
    const char* join = "SELECT a.id, a.t, b.t FROM big a JOIN big b ON a.id = b.id WHERE a.id < 2000 AND b.id < 2000";
    std::optional<uint64_t> slot;
    auto want = db_->execute(join, {}, slot);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(want->back().rows.size(), 2000u);
    {
        BoundFor small(uint64_t{1} << 20);
        // One source's read fits on its own.
        auto part = db_->execute("SELECT id, t FROM big WHERE id < 2000", {}, slot);
        ASSERT_TRUE(part) << part.error().message();
        auto r = db_->execute(join, {}, slot);
        ASSERT_FALSE(r) << "answered under a 1 MiB bound";
        EXPECT_EQ(r.error().message(),
                  "evaluation error: statement needs more than 1 MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)");
    }
    {
        BoundFor enough(uint64_t{8} << 20);
        auto r = db_->execute(join, {}, slot);
        ASSERT_TRUE(r) << r.error().message();
        const auto& got = r->back().rows;
        const auto& before = want->back().rows;
        ASSERT_EQ(got.size(), before.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i][0].as_int(), before[i][0].as_int()) << "row " << i;
            EXPECT_EQ(got[i][1].as_text(), before[i][1].as_text()) << "row " << i;
            EXPECT_EQ(got[i][2].as_text(), before[i][2].as_text()) << "row " << i;
        }
    }
}

// What a statement held is given back when it ends, refused or not: a statement that takes most
// of the bound runs again and again, in one text, after a refusal and inside a transaction.
TEST_F(StatementMemory, StatementsDoNotLeaveTheirChargeBehind) {
    const std::string fits = "SELECT a.id, a.t FROM big a JOIN big b ON a.id = b.id WHERE a.id < 1500 AND b.id < 1500";
    std::optional<uint64_t> slot;
    BoundFor small(uint64_t{1} << 20);
    for (int i = 0; i < 3; ++i) {
        auto r = db_->execute(fits, {}, slot);
        ASSERT_TRUE(r) << "round " << i << ": " << r.error().message();
        EXPECT_EQ(r->back().rows.size(), 1500u);
    }
    auto both = db_->execute(fits + "; " + fits, {}, slot);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(both->size(), 2u);
    ASSERT_FALSE(db_->execute("SELECT t FROM big", {}, slot));
    auto after = db_->execute(fits, {}, slot);
    ASSERT_TRUE(after) << after.error().message();
    std::optional<uint64_t> txn;
    ASSERT_TRUE(db_->execute("BEGIN", {}, txn));
    for (int i = 0; i < 2; ++i) {
        auto r = db_->execute(fits, {}, txn);
        ASSERT_TRUE(r) << "in a transaction, round " << i << ": " << r.error().message();
    }
    ASSERT_TRUE(db_->execute("COMMIT", {}, txn));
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

// Rows that outlive the call that made them stay charged while the rest of the statement runs:
// a set operation's left arm while its right arm runs, a recursive CTE's rows while the query
// over them runs. Each part below fits a 1 MiB bound alone; together they do not, and a 2 MiB
// bound answers them.
TEST_F(StatementMemory, RowsStayChargedWhileTheStatementGoesOn) {
    const std::string left = "SELECT t FROM big WHERE id < 2000";
    const std::string right = "SELECT max(t) FROM (SELECT t FROM big WHERE id >= 2000 AND id < 4000) s";
    const std::string cte =
        "WITH RECURSIVE r(k, t) AS (SELECT id, t FROM big WHERE id < 2000 UNION ALL SELECT k, t FROM r WHERE k < 0) ";
    std::optional<uint64_t> slot;
    for (const std::string& text : {left + " UNION ALL " + right, cte + right}) {
        {
            BoundFor small(uint64_t{1} << 20);
            ASSERT_TRUE(db_->execute(left, {}, slot));
            ASSERT_TRUE(db_->execute(right, {}, slot));
            auto r = db_->execute(text, {}, slot);
            ASSERT_FALSE(r) << text << " answered under a 1 MiB bound";
            EXPECT_EQ(r.error().message(), "evaluation error: statement needs more than 1 MiB of working memory "
                                           "(TAVRI_SQL_STATEMENT_MEMORY_MB)");
        }
        BoundFor enough(uint64_t{2} << 20);
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }
}

// A set operation's and a grouping's answer carry their rows' charge out of the call that made
// them and give it back when they go; so do the groups of the general grouping.
TEST_F(StatementMemory, AnswersCarryTheirChargeUntilTheyGo) {
    auto account = std::make_shared<executor::StatementMemory>();
    executor::StatementMemoryScope scope(account);
    for (const char* text : {
             "SELECT id FROM n WHERE id < 5000 UNION ALL SELECT id FROM n WHERE id >= 95000",
             "SELECT id % 1000, count(*) FROM n GROUP BY id % 1000",
         }) {
        auto parsed = parser::parse_sql(text);
        ASSERT_TRUE(parsed) << text;
        const auto& q = std::get<parser::Query>(parsed->at(0)).query;
        {
            auto r = executor::run_query(*db_, q, {});
            ASSERT_TRUE(r) << text << ": " << r.error().message();
            uint64_t rows = 0;
            for (const Row& row : r->rows) rows += executor::MemoryTally::row_bytes(row);
            EXPECT_GE(account->used.load(), rows) << text;
        }
        EXPECT_EQ(account->used.load(), 0u) << text;
    }
    // 10,000 rows in two groups: the member lists stay charged while the groups live.
    executor::MaterializedSource source;
    source.width = 1;
    source.rows = 10000;
    for (int i = 0; i < 10000; ++i) source.values.push_back(Value::integer(i % 2));
    executor::JoinedRowSet set;
    executor::push_join_source(set, std::move(source));
    for (uint32_t r = 0; r < 10000; ++r) set.rows.push_back(r);
    const executor::InputColumns cols{{"t", "x", SqlType::Int}};
    const executor::RunSubquery no_subqueries = [](parser::SelectQuery,
                                                   std::span<const Value>) -> SqlResult<executor::SubqueryRows> {
        return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "no subqueries here"));
    };
    {
        auto groups = executor::partition_rows(no_subqueries, cols, set, {parser::PlanExpr(parser::PlanExpr::Col{0})}, {});
        ASSERT_TRUE(groups) << groups.error().message();
        ASSERT_EQ(groups->groups.size(), 2u);
        EXPECT_GE(account->used.load(), 10000 * sizeof(uint32_t));
    }
    EXPECT_EQ(account->used.load(), 0u);
}

}  // namespace
}  // namespace sql
