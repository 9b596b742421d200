// The fused aggregation plans against the general stages: every query runs with the fused plans
// on and forced off and must give the same columns, types and rows (same order for one table;
// the join plan may build either side, so its groups are compared as a set). Each case also
// states whether a fused plan takes it. Both storage layouts; the disk layout is checkpointed
// halfway so reads see snapshot rows, overlay rows and updated rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sql/src/exec/agg/fused_aggregate.h"
#include "sql/src/exec/join/join_aggregate.h"
#include "sql/src/exec/agg/scan_aggregate.h"
#include "sql/tests/road_answer.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using executor::run_fused_join_aggregation;
using executor::run_fused_scan_aggregation;
using executor::set_fused_aggregation;

using testing_support::Answer;
using testing_support::render;

// The bool parameter is the disk_first option. Tests call same() to run a query with the fused
// plans on and off and compare the answers, and fused_takes() to ask whether a fused plan accepts
// it. Both are needed: a declined query falls back to the general stages, so equal answers alone
// would not show that fused code ran.
class FusedAggregate : public testing_support::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        auto db = SqlDatabase::open(dir_ + "/db", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        ok("CREATE TABLE t (id INT PRIMARY KEY, a INT, b TEXT, d DOUBLE, m DECIMAL(10,2), ts TIMESTAMP, f BOOL, "
           "k INT)");
        ok("CREATE INDEX t_k ON t (k)");
        ok("CREATE TABLE e (id INT PRIMARY KEY, a INT, d DOUBLE)");
        ok("CREATE TABLE c (id INT PRIMARY KEY, region TEXT, w INT)");
        ok("CREATE TABLE o (oid INT PRIMARY KEY, cust INT, total INT, amt DOUBLE, tag TEXT)");
        // The fixed seed keeps the data repeatable from run to run, so a failing query can be run
        // again over the same rows.
        std::mt19937 rng(7);
        // Turns about one value in seven into NULL. The argument is built before the call, so its
        // own random draw is used up even when NULL replaces it.
        auto maybe = [&](const std::string& v) { return rng() % 7 == 0 ? std::string("NULL") : v; };
        // Fills ids from up to, but not including, to. Every third id gets k = 1 and the rest get
        // k = id, so the index on k holds one heavily repeated key (ids 0, 1, 3, 6 and so on) next
        // to keys that occur once.
        auto fill_t = [&](int from, int to) {
            std::string ins = "INSERT INTO t VALUES ";
            for (int i = from; i < to; ++i) {
                if (i > from) ins += ", ";
                const int a = static_cast<int>(rng() % 9);
                ins += "(" + std::to_string(i) + ", " + maybe(std::to_string(a)) + ", " +
                       maybe("'g" + std::to_string(rng() % 40) + "'") + ", " +
                       maybe(std::to_string(static_cast<int>(rng() % 5)) + ".5") + ", " +
                       maybe(std::to_string(rng() % 100) + ".25") + ", " +
                       maybe(std::to_string(1600000000000LL + static_cast<int64_t>(rng() % 3) * 1000)) + ", " +
                       maybe(rng() % 2 ? "true" : "false") + ", " + std::to_string(i % 3 == 0 ? 1 : i) + ")";
            }
            ok(ins);
        };
        fill_t(0, 150);
        if (GetParam()) { ASSERT_TRUE(db_->checkpoint_now()); }
        fill_t(150, 300);
        // Ids divisible by 17 lie on both sides of the checkpoint at 150, so this rewrites rows
        // from both halves. A NULL a stays NULL, and the others move to 100 and above, away from
        // the original 0 to 8.
        ok("UPDATE t SET a = 100 + a WHERE id % 17 = 0");
        ok("DELETE FROM t WHERE id % 23 = 0");
        // Regions repeat every six ids and w every four, so grouping by either one merges several
        // rows of c. Some regions are NULL and form a group of their own.
        std::string ins = "INSERT INTO c VALUES ";
        for (int i = 0; i < 40; ++i)
            ins += (i ? ", (" : "(") + std::to_string(i) + ", " + maybe("'r" + std::to_string(i % 6) + "'") + ", " +
                   std::to_string(i % 4) + ")";
        ok(ins);
        // cust runs from 0 to 49 or is NULL, but c has only ids 0 to 39. Customers 40 to 49 and
        // the NULLs therefore find no partner, which exercises the probe that misses.
        ins = "INSERT INTO o VALUES ";
        for (int i = 0; i < 400; ++i)
            ins += (i ? ", (" : "(") + std::to_string(i) + ", " + maybe(std::to_string(rng() % 50)) + ", " +
                   maybe(std::to_string(rng() % 1000)) + ", " + std::to_string(rng() % 8) + ".5, " +
                   maybe("'x" + std::to_string(rng() % 5) + "'") + ")";
        ok(ins);
    }

    // A failed ASSERT returns from this helper only; the calling test goes on and may report
    // follow-up failures. The first message names the statement that failed.
    void ok(const std::string& text) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, {}, slot);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }

    // The fused switch is not tied to this database object, so it is set just before the statement
    // and put back to true afterwards; otherwise a run with it off would affect later statements.
    // The slot starts empty on each call, so statements here do not join a transaction that a test
    // holds in its own slot.
    Answer run(const std::string& text, bool fused, std::span<const Value> params = {}) {
        set_fused_aggregation(fused);
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, params, slot);
        set_fused_aggregation(true);
        return testing_support::answer_of(r);
    }

    // Whether a fused plan answers the statement (rather than declining it).
    bool fused_takes(const std::string& text, std::span<const Value> params = {}) {
        // The parsed statements must outlive the calls below, because body points to a SELECT
        // found through them. Text without such a SELECT counts as not taken.
        std::vector<parser::Statement> parsed;
        const parser::SelectStmt* body = testing_support::first_select(text, parsed);
        if (!body) return false;
        // Two levels of result are told apart here: a failed outer result is an error and fails
        // the test, while an empty or false inner one means the plan declined. The join plan is
        // asked only after the single-table plan has not taken the query.
        auto single = run_fused_scan_aggregation(*db_, *body, params);
        EXPECT_TRUE(single) << text << ": " << single.error().message();
        if (single && *single) return true;
        auto join = run_fused_join_aggregation(*db_, *body, params);
        EXPECT_TRUE(join) << text << ": " << join.error().message();
        return join && *join;
    }

    // Pass ordered = true only where both roads must produce groups in the same sequence.
    // Otherwise the rendered rows are sorted as text on both sides, so duplicates still count but
    // position does not.
    void same(const std::string& text, bool ordered, std::span<const Value> params = {}) {
        Answer on = run(text, true, params);
        Answer off = run(text, false, params);
        // Errors are compared, not forbidden: a query that fails with the same message on both
        // roads passes. Tests that need success or failure must check that separately.
        EXPECT_EQ(on.error, off.error) << text;
        EXPECT_EQ(on.columns, off.columns) << text;
        EXPECT_EQ(on.types, off.types) << text;
        if (!ordered) {
            std::sort(on.rows.begin(), on.rows.end());
            std::sort(off.rows.begin(), off.rows.end());
        }
        EXPECT_EQ(on.rows, off.rows) << text;
    }

    std::shared_ptr<SqlDatabase> db_;
};

struct Case {
    const char* sql;
    std::optional<bool> fused;  // whether a fused plan takes it; nothing: only the answers are compared
};

TEST_P(FusedAggregate, SingleTableAnswersEqualTheGeneralStages) {
    // Queries marked false are as important as the others: they pin down where the fused plans
    // must step aside. For example HAVING a > 3 is taken because it reads an output column, while
    // HAVING count(*) > 30 contains an aggregate and is declined.
    const Case cases[] = {
        // keys of every kind the hashed mode borrows, and the ordered mode's DOUBLE and expressions
        {"SELECT a, count(*), sum(a), min(b), max(b), avg(d) FROM t GROUP BY a", true},
        {"SELECT b, count(b), sum(d), avg(a) FROM t GROUP BY b", true},
        {"SELECT f, ts, count(*), max(d) FROM t GROUP BY f, ts", true},
        {"SELECT d, count(*), sum(a) FROM t GROUP BY d", true},
        {"SELECT a % 3, count(*), min(m), max(m) FROM t GROUP BY a % 3", true},
        {"SELECT count(*), count(a), sum(a), avg(a), min(d), max(ts) FROM t", true},
        {"SELECT sum(ts), avg(ts) FROM t", true},
        {"SELECT count(*), sum(a), avg(d), min(a) FROM e", true},
        {"SELECT a, count(*) FROM e GROUP BY a", true},
        {"SELECT count(*) FROM t WHERE false", true},
        {"SELECT k, count(*) FROM t GROUP BY k", true},
        // WHERE: compiled comparisons, general expressions, primary-key lookup, index range
        {"SELECT a, count(*), sum(d) FROM t WHERE a > 2 AND d <= 3 GROUP BY a", true},
        {"SELECT b, count(*) FROM t WHERE b LIKE 'g1%' OR a IS NULL GROUP BY b", true},
        {"SELECT count(*), sum(a) FROM t WHERE id = 42", true},
        {"SELECT a, count(*) FROM t WHERE k = 1 GROUP BY a", true},
        {"SELECT a, count(*), max(b) FROM t WHERE k >= 100 AND k < 140 GROUP BY a", true},
        {"SELECT a, sum(a) FROM t WHERE a = 3 GROUP BY a", true},
        // HAVING without aggregates, over output columns
        {"SELECT a, count(*) FROM t GROUP BY a HAVING a > 3", true},
        // left to the general stages
        {"SELECT a FROM t GROUP BY a", false},
        {"SELECT count(DISTINCT a) FROM t", false},
        {"SELECT sum(m) FROM t", false},
        {"SELECT avg(b) FROM t", false},
        {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 30", false},
        {"SELECT a, sum(a) + 1 FROM t GROUP BY a", false},
        {"SELECT a, count(*) FROM t GROUP BY a ORDER BY count(*) DESC, a LIMIT 3", false},
        {"SELECT DISTINCT a, count(*) FROM t GROUP BY a, b", false},
        {"SELECT a, count(*) FROM (SELECT * FROM t) s GROUP BY a", false},
        {"SELECT a, count(*) FROM t WHERE a IN (SELECT w FROM c) GROUP BY a", std::nullopt},
        {"SELECT a, (SELECT 1), count(*) FROM t GROUP BY a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // The outer test asks whether an expectation exists, not whether it is true, so a case
        // marked false is still checked. Only nullopt skips the question.
        if (c.fused) { EXPECT_EQ(fused_takes(c.sql), *c.fused); }
        same(c.sql, true);
    }
}

TEST_P(FusedAggregate, JoinAnswersEqualTheGeneralStages) {
    // An ON condition must be an equality between the two sides to serve as a join key. o.total %
    // 4 = c.w qualifies as a second key, whereas o.total > 0 in ON makes the plan decline,
    // although a similar comparison in WHERE is accepted.
    const Case cases[] = {
        {"SELECT c.region, count(*), sum(o.total), avg(o.amt) FROM o JOIN c ON o.cust = c.id GROUP BY c.region", true},
        {"SELECT c.region, sum(o.total) FROM c JOIN o ON o.cust = c.id GROUP BY c.region", true},
        {"SELECT count(*), sum(o.total), min(c.region), max(o.tag) FROM o JOIN c ON c.id = o.cust", true},
        {"SELECT o.tag, c.w, count(*) FROM o JOIN c ON o.cust = c.id AND o.total % 4 = c.w GROUP BY o.tag, c.w", true},
        {"SELECT c.w, count(*), sum(o.amt) FROM o JOIN c ON o.cust = c.id WHERE o.total > 100 AND c.w < 3 "
         "GROUP BY c.w",
         true},
        // a side whose WHERE keys select at most 8192 rows is left to the general stages
        {"SELECT c.w, count(*) FROM o JOIN c ON o.cust = c.id WHERE c.id = 7 GROUP BY c.w", false},
        {"SELECT c.w, count(*) FROM o JOIN c ON o.cust = c.id WHERE o.oid = 5 AND c.id = 3 GROUP BY c.w", false},
        {"SELECT c.region, count(*) FROM o JOIN c ON o.cust = c.id GROUP BY c.region HAVING region > 'r2'", true},
        {"SELECT c.region, count(*) FROM o JOIN c ON o.cust = c.id GROUP BY c.region HAVING c.region > 'r2'", false},
        {"SELECT *, count(*) FROM c JOIN o ON o.cust = c.id GROUP BY c.id, c.region, c.w, o.oid, o.cust, o.total, "
         "o.amt, o.tag",
         true},
        {"SELECT count(*), sum(o.total) FROM o JOIN e ON o.cust = e.id", true},
        {"SELECT c.region, count(*), sum(o.total + c.w), sum(c.w + o.amt) FROM o JOIN c ON o.cust = c.id GROUP BY c.region",
         std::nullopt},
        {"SELECT o.cust + 0.0, count(*) FROM o JOIN c ON o.cust + 0.0 = c.id GROUP BY o.cust + 0.0", true},
        // an equality of the two sides in WHERE is one more join key
        {"SELECT c.w, count(*) FROM o JOIN c ON o.cust = c.id WHERE o.total = c.w GROUP BY c.w", true},
        {"SELECT c.w, count(*) FROM o CROSS JOIN c WHERE o.cust = c.id GROUP BY c.w", true},
        // left to the general stages
        {"SELECT c.region, count(*) FROM o JOIN c ON o.cust = c.id AND o.total > 0 GROUP BY c.region", false},
        {"SELECT c.region, count(*) FROM o LEFT JOIN c ON o.cust = c.id GROUP BY c.region", false},
        {"SELECT c.region, count(*) FROM o JOIN c ON o.cust = c.id GROUP BY c.region ORDER BY 2 DESC LIMIT 2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        if (c.fused) { EXPECT_EQ(fused_takes(c.sql), *c.fused); }
        same(c.sql, false);
    }
}

TEST_P(FusedAggregate, RandomAggregatesAgree) {
    // Each layout gets its own seed, so the two instances try different queries while each remains
    // repeatable.
    std::mt19937 rng(GetParam() ? 11 : 12);
    auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[rng() % l.size()]); };
    auto n = [&](int m) { return std::to_string(rng() % m); };
    // Draws lo to hi different strings by retrying duplicates. It ends only if gen can produce at
    // least hi distinct texts, so keep hi below the number of choices when editing the lists.
    auto list = [&](auto gen, size_t lo, size_t hi) {
        std::vector<std::string> out;
        const size_t k = lo + rng() % (hi - lo + 1);
        while (out.size() < k) {
            std::string g = gen();
            if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
        }
        return out;
    };
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
        return s;
    };
    // Without keys the query becomes a plain aggregate over all rows: GROUP BY is left out and any
    // HAVING text is dropped with it.
    auto query = [&](const std::vector<std::string>& keys, const std::vector<std::string>& aggs, const std::string& from,
                     const std::string& where, const std::string& having) {
        std::string q = "SELECT " + join(keys) + (keys.empty() ? "" : ", ") + join(aggs) + " FROM " + from;
        if (!where.empty()) q += " WHERE " + where;
        if (!keys.empty()) q += " GROUP BY " + join(keys);
        if (!having.empty() && !keys.empty()) q += " HAVING " + having;
        return q;
    };
    for (int i = 0; i < 120; ++i) {
        auto keys = list([&] { return pick({"a", "b", "d", "f", "ts", "k", "a % 3", "b || 'x'", "id % 7"}); }, 0, 2);
        auto aggs = list(
            [&] {
                return pick({"count(*)", "count(a)", "count(b)", "sum(a)", "sum(d)", "sum(ts)", "avg(a)", "avg(d)",
                             "min(b)", "max(b)", "min(d)", "max(m)", "min(ts)", "sum(a * 2 + id)"});
            },
            1, 3);
        // The last form carries two conditions, which matters once it is combined. With OR it
        // reads as (k = 1 AND a <> 3) OR b < 'g4', so rows with another k can match and k = 1
        // alone must not narrow the read.
        auto pred = [&] {
            return pick({"a > ", "a <= ", "id % 5 = ", "k = 1 AND a <> "}) + n(8);
        };
        std::string where;
        switch (rng() % 5) {
            case 0: break;
            case 1: where = pred(); break;
            case 2: where = pred() + " AND " + pred(); break;
            case 3: where = pred() + " OR b < 'g" + n(30) + "'"; break;
            default: {
                // The k range can be empty, for instance k >= 180 AND k < 40, so reads that select
                // no rows are covered too. An id that was deleted gives the same effect for the
                // primary-key form.
                const std::string forms[] = {"d IS NULL", "f", "NOT f", "k >= " + n(200) + " AND k < " + n(300),
                                             "id = " + n(300)};
                where = forms[rng() % 5];
            }
        }
        // Repeating a grouping key keeps HAVING free of aggregates. It removes the group whose key
        // is NULL, in about a quarter of the queries that have keys.
        std::string having = !keys.empty() && rng() % 4 == 0 ? keys[0] + " IS NOT NULL" : "";
        same(query(keys, aggs, "t", where, keys.empty() ? "" : having), true);
    }
    for (int i = 0; i < 80; ++i) {
        auto keys = list([&] { return pick({"c.region", "c.w", "o.tag", "o.cust % 4", "c.id"}); }, 0, 2);
        auto aggs = list(
            [&] { return pick({"count(*)", "count(o.tag)", "sum(o.total)", "avg(o.amt)", "min(c.region)", "max(o.amt)", "sum(c.w)"}); },
            1, 3);
        // Both FROM orders are tried so that neither table is tied to one role in the join.
        std::string from = rng() % 2 ? "o JOIN c ON o.cust = c.id" : "c JOIN o ON c.id = o.cust";
        std::string where;
        switch (rng() % 4) {
            case 0: break;
            case 1: where = "o.total > " + n(1000); break;
            case 2: where = "c.w <> " + n(4) + " AND o.amt < " + n(8); break;
            default: where = "o.tag IS NOT NULL AND c.region >= 'r" + n(6) + "'";
        }
        same(query(keys, aggs, from, where, ""), false);
    }
}

TEST_P(FusedAggregate, KeyLookupsAndIndexRangesServeTheRead) {
    // The counter is read first because statements before this one may have raised it. same() runs
    // the query on both roads, so the increase covers the two runs together.
    const uint64_t before = db_->index_scans.load();
    same("SELECT a, count(*), max(b) FROM t WHERE k >= 100 AND k < 140 GROUP BY a", true);
    EXPECT_GT(db_->index_scans.load(), before);
    // A TEXT constant is folded to the column's type first, so it reads the index alike.
    same("SELECT a, count(*) FROM t WHERE k >= '100' AND k <= 120.5 GROUP BY a", true);
}

TEST_P(FusedAggregate, TheSmallerTableIsBuiltAndTheOtherProbedInScanOrder) {
    // FROM has 2 rows, the joined table 4: FROM is the build side, so groups appear in the
    // joined table's scan order (the general stages follow FROM's).
    ok("CREATE TABLE small (id INT, name TEXT)");
    // Neither table declares a key, so their sizes, 2 rows against 4, decide which side is built.
    ok("CREATE TABLE large (ref INT, v INT)");
    ok("INSERT INTO small VALUES (1, 'one'), (2, 'two')");
    ok("INSERT INTO large VALUES (2, 10), (1, 20), (2, 30), (NULL, 40)");
    const std::string q = "SELECT s.name, count(*), sum(l.v) FROM small s JOIN large l ON s.id = l.ref GROUP BY s.name";
    // Probing large in its stored order meets ref 2 first, so the group two is created before one.
    // It collects 10 and 30 for a sum of 40, one gets 20, and the row with a NULL ref joins
    // nothing.
    EXPECT_EQ(run(q, true).rows, (std::vector<std::string>{"Text(\"two\")|Int(2)|Int(40)", "Text(\"one\")|Int(1)|Int(20)"}));
    EXPECT_EQ(run(q, false).rows, (std::vector<std::string>{"Text(\"one\")|Int(1)|Int(20)", "Text(\"two\")|Int(2)|Int(40)"}));
    // Probe keys find build keys by numeric value in both partition forms; a NULL key finds none.
    ok("CREATE TABLE keys_d (x DOUBLE, y DECIMAL(6,2))");
    // The values are chosen per column: in x, 1.0 and 2.0 match an id while 2.5 does not; in y,
    // 1.00 and 2.00 match while 7.00 does not. Each column thus pairs one row with each name.
    ok("INSERT INTO keys_d VALUES (1.0, 1.00), (2.5, 2.00), (NULL, NULL), (2.0, 7.00)");
    // In the last form keys_d.x = keys_d.x touches only one side, so it cannot link the two
    // tables; it merely drops rows whose x is NULL.
    for (const char* on : {"keys_d.x = small.id", "keys_d.y = small.id", "small.id = keys_d.y AND keys_d.x = keys_d.x"}) {
        const std::string j = std::string("SELECT small.name, count(*) FROM keys_d JOIN small ON ") + on + " GROUP BY small.name";
        same(j, false);
    }
    // No x exceeds 5, so no pair is left. An aggregate without GROUP BY must still return one row,
    // with count 0 and a NULL sum.
    same("SELECT count(*), sum(small.id) FROM keys_d JOIN small ON keys_d.x = small.id WHERE keys_d.x > 5", false);
    EXPECT_EQ(run("SELECT count(*), sum(small.id) FROM keys_d JOIN small ON keys_d.x = small.id WHERE keys_d.x > 5", true).rows,
              std::vector<std::string>{"Int(0)|Null"});
}

TEST_P(FusedAggregate, DroppedAndAddedColumnsReadAlike) {
    // Rows stored before the change carry the dropped slot and lack the added one.
    ok("ALTER TABLE t DROP COLUMN m");
    ok("ALTER TABLE t ADD COLUMN extra INT DEFAULT 7");
    // This row is written in the new shape and has k = 1 and id 500, so the scan, the index range
    // and the primary-key lookup below each meet a row stored after the change. Its extra of 8
    // keeps it apart from the default 7.
    ok("INSERT INTO t (id, a, b, k, extra) VALUES (500, 1, 'late', 1, 8)");
    for (const char* q : {"SELECT extra, count(*), sum(a) FROM t GROUP BY extra",
                          "SELECT b, max(extra), count(f) FROM t WHERE k = 1 GROUP BY b",
                          "SELECT a, sum(extra) FROM t WHERE k >= 100 AND k < 200 GROUP BY a",
                          "SELECT a, min(ts) FROM t WHERE id = 500 GROUP BY a"}) {
        EXPECT_TRUE(fused_takes(q)) << q;
        same(q, true);
    }
    same("SELECT t.extra, count(*), sum(o.total) FROM o JOIN t ON o.cust = t.a GROUP BY t.extra", false);
}

TEST_P(FusedAggregate, AKeyedBuildSideOfManyRowsIsRead) {
    ok("CREATE TABLE wide (id INT PRIMARY KEY, grp INT, v INT)");
    ok("CREATE INDEX wide_grp ON wide (grp)");
    std::string ins = "INSERT INTO wide VALUES ";
    // Ids divisible by 50 get grp 2, which makes 166 rows. Of the ids that o.cust can name, 0 to
    // 49, only id 0 is among them, so wrongly joining it would change the sums for v = 0.
    for (int i = 0; i < 8300; ++i)
        ins += (i ? ", (" : "(") + std::to_string(i) + ", " + (i % 50 == 0 ? "2" : "1") + ", " + std::to_string(i % 11) + ")";
    ok(ins);
    // grp = 1 keys 8134 rows of wide (at most 8192: left to the general stages); grp >= 1 is no
    // equality key, so the same join is built through a filtered scan. After the UPDATE the key
    // selects all 8300 rows and the keyed rows are the build side.
    for (const auto& [q, fused] : std::vector<std::pair<std::string, bool>>{
             {"SELECT w.v, count(*), sum(o.total) FROM o JOIN wide w ON o.cust = w.id WHERE w.grp = 1 GROUP BY w.v", false},
             {"SELECT w.v, count(*), sum(o.total) FROM o JOIN wide w ON o.cust = w.id WHERE w.grp >= 1 GROUP BY w.v", true}}) {
        EXPECT_EQ(fused_takes(q), fused) << q;
        same(q, false);
    }
    // The index entries on grp change here as well, so the keyed read that follows must find the
    // moved rows along with the old ones.
    ok("UPDATE wide SET grp = 1 WHERE grp = 2");
    const std::string keyed =
        "SELECT w.v, count(*), sum(o.total) FROM o JOIN wide w ON o.cust = w.id WHERE w.grp = 1 GROUP BY w.v";
    EXPECT_TRUE(fused_takes(keyed));
    same(keyed, false);
}

TEST_P(FusedAggregate, ParametersAndTransactionsReadTheSameRows) {
    // The second query has one placeholder and uses only the first value, 3; the text value is
    // left over.
    const std::vector<Value> params = {Value::integer(3), Value::text("g2")};
    same("SELECT a, count(*), sum(d) FROM t WHERE a >= ? AND b < ? GROUP BY a", true, params);
    same("SELECT c.w, sum(o.total) FROM o JOIN c ON o.cust = c.id WHERE o.total > ? GROUP BY c.w", false, params);

    // Inside an open transaction both roads see its own writes.
    std::optional<uint64_t> slot;
    ASSERT_TRUE(db_->execute("BEGIN", {}, slot));
    // Unlike run(), this passes the slot shared by the whole test, which keeps every statement
    // inside the open transaction. Rows are taken from the last result and sorted, so the order of
    // groups plays no part.
    auto in_tx = [&](const std::string& text, bool fused) {
        set_fused_aggregation(fused);
        auto r = db_->execute(text, {}, slot);
        set_fused_aggregation(true);
        EXPECT_TRUE(r) << text << ": " << r.error().message();
        std::vector<std::string> rows;
        if (r)
            for (const Row& row : r->back().rows) rows.push_back(render(row));
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    // The new t rows have k = 1 so that the query through the index on k must return them. The new
    // order points at the new customer 1000, so the join needs both uncommitted rows to produce
    // the region fresh.
    in_tx("INSERT INTO t (id, a, b, k) VALUES (1000, 77, 'new', 1), (1001, 77, 'new', 1)", true);
    in_tx("INSERT INTO c VALUES (1000, 'fresh', 9)", true);
    in_tx("INSERT INTO o VALUES (1000, 1000, 5, 1.5, 'y')", true);
    for (const char* q : {"SELECT a, count(*), max(b) FROM t WHERE k = 1 GROUP BY a",
                          "SELECT c.region, count(*), sum(o.total) FROM o JOIN c ON o.cust = c.id GROUP BY c.region"}) {
        auto on = in_tx(q, true);
        EXPECT_EQ(on, in_tx(q, false)) << q;
        // Equal answers could also come from two roads that both miss the new rows. Looking for
        // the value 77 or the region fresh proves that the transaction's own writes were read.
        EXPECT_TRUE(std::any_of(on.begin(), on.end(), [](const std::string& r) {
            return r.find("Int(77)") != std::string::npos || r.find("fresh") != std::string::npos;
        })) << q;
    }
    ASSERT_TRUE(db_->execute("ROLLBACK", {}, slot));
}

TEST_P(FusedAggregate, ErrorsAreTheGeneralStagesErrors) {
    ok("CREATE TABLE big (g INT, v BIGINT, s TEXT)");
    ok("INSERT INTO big VALUES (1, 1, '1'), (2, 5, '2'), (3, 9223372036854775807, '3'), (3, 1, '4'), "
       "(1, 4611686018427387904, 'x')");
    // An exact INT SUM that leaves the 64-bit range, and an argument that fails on the last row.
    for (const char* q : {"SELECT g, sum(v) FROM big GROUP BY g", "SELECT g, sum(CAST(s AS INT)) FROM big WHERE g <> 3 GROUP BY g",
                          "SELECT g, count(*) FROM big GROUP BY nope", "SELECT nope, count(*) FROM big GROUP BY g"}) {
        Answer on = run(q, true);
        // Requiring an error first keeps the comparison from passing on two empty messages. In the
        // first query group 3 adds 1 to 9223372036854775807; in the second WHERE leaves '1', '2'
        // and then 'x', which cannot be cast.
        EXPECT_FALSE(on.error.empty()) << q;
        EXPECT_EQ(on.error, run(q, false).error) << q;
    }
    // Sums of two INT columns of a joined pair that leave the 64-bit range wrap as the
    // evaluator's do, and the exact SUM over them fails alike.
    for (const char* q : {"SELECT a.g, count(*), sum(a.v + b.v) FROM big a JOIN big b ON a.g = b.g GROUP BY a.g",
                          "SELECT a.g, sum(a.v + b.g) FROM big a JOIN big b ON a.g = b.g WHERE a.g < 3 GROUP BY a.g",
                          "SELECT count(*), sum(a.g + b.g) FROM big a JOIN big b ON a.g = b.g"}) {
        // In the first query group 3 shows both effects. Its four pairs add up to -2, -2^63, -2^63
        // and 2 after wrapping, and their exact total of -2^64 does not fit in 64 bits, so SUM
        // reports an error although each addition went through.
        Answer on = run(q, true), off = run(q, false);
        EXPECT_EQ(on.rows, off.rows) << q;
        EXPECT_EQ(on.error, off.error) << q;
    }
    // HAVING may name an output alias here; the general stages do not accept that.
    Answer alias = run("SELECT g, count(*) AS n FROM big GROUP BY g HAVING n > 1", true);
    EXPECT_TRUE(alias.error.empty()) << alias.error;
    // Groups 1 and 3 hold two rows each and group 2 only one, so n > 1 removes group 2.
    EXPECT_EQ(alias.rows, (std::vector<std::string>{"Int(1)|Int(2)", "Int(3)|Int(2)"}));
    Answer named = run("SELECT g AS name, max(v) FROM big WHERE g < 3 GROUP BY g HAVING name < 2", true);
    EXPECT_EQ(named.rows, std::vector<std::string>{"Int(1)|Int(4611686018427387904)"}) << named.error;
}

TEST_P(FusedAggregate, GroupOrderSurvivesTheSwitchToTheHashIndex) {
    // 32 keys stay in the linear search, the 33rd is created by it and the next row builds the
    // index; later rows of old keys must find their groups through it.
    for (int distinct : {32, 33, 34, 200}) {
        SCOPED_TRACE(distinct);
        ok("CREATE TABLE h" + std::to_string(distinct) + " (k INT, s TEXT, v INT)");
        std::string ins = "INSERT INTO h" + std::to_string(distinct) + " VALUES ";
        // 7919 shares no factor with any of the four sizes, so each run of distinct rows visits
        // every key once and the three runs give every key three rows. Keys also arrive out of
        // numeric order (for 32: 0, 15, 30, 13), so order of first appearance differs from sorted
        // order.
        for (int i = 0; i < distinct * 3; ++i) {
            const int k = (i * 7919) % distinct;
            ins += (i ? ", (" : "(") + std::to_string(k) + ", 's" + std::to_string(k) + "', " + std::to_string(i) + ")";
        }
        ok(ins);
        const std::string t = " FROM h" + std::to_string(distinct);
        for (const std::string& q : {"SELECT k, count(*), sum(v)" + t + " GROUP BY k",
                                    "SELECT s, k, count(*), min(v)" + t + " GROUP BY s, k"}) {
            EXPECT_TRUE(fused_takes(q));
            same(q, true);
            // A key missed by a lookup after the switch would open a second group and raise this
            // count, whichever road the comparison above blames.
            EXPECT_EQ(run(q, true).rows.size(), static_cast<size_t>(distinct));
        }
    }
}

// Runs each test of the fixture once per layout, and the names tell which one failed.
INSTANTIATE_TEST_SUITE_P(Layouts, FusedAggregate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DiskFirst" : "MemoryHeld"; });

// The states alone: exact INT sums, AVG as DOUBLE, MIN/MAX by the value order, NULL for no
// values, key references showing the stored key.
TEST(FusedAggregateStates, FinishGivesTheValuesOfEveryRoad) {
    using executor::AggItem;
    // Without arg the item stands for count(*), which counts rows; with it the item refers to
    // column 0 and skips NULLs.
    auto call = [](parser::AggFunc f, bool arg) {
        AggItem it;
        it.func = f;
        if (arg) it.arg = parser::PlanExpr(parser::PlanExpr::Col{0});
        return it;
    };
    AggItem key;
    key.kind = AggItem::Kind::KeyRef;
    const std::vector<AggItem> items = {call(parser::AggFunc::Count, false), call(parser::AggFunc::Count, true),
                                        call(parser::AggFunc::Sum, true),    call(parser::AggFunc::Avg, true),
                                        call(parser::AggFunc::Min, true),    call(parser::AggFunc::Max, true),
                                        key};
    const std::vector<Value> group_key = {Value::text("k")};
    // Feeds the values through the states as a scan would. The key reference sits last and the
    // inner loop stops before it, since it accumulates nothing and takes its output from
    // group_key. Keep it last when adding items.
    auto fold = [&](const std::vector<Value>& values) {
        auto states = executor::initial_group_states(items);
        for (const Value& v : values)
            for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_TRUE(executor::accumulate_stream_aggregate(states[i], v));
        std::string out;
        for (const Value& v : executor::finish_group_states(std::move(states), items, group_key)) out += v.debug() + " ";
        return out;
    };
    EXPECT_EQ(fold({}), "Int(0) Int(0) Null Null Null Null Text(\"k\") ");
    // Two NULL inputs separate the two counts: count(*) gives 2 and count of the argument gives 0,
    // while the other aggregates stay NULL as if there had been no input.
    EXPECT_EQ(fold({Value(), Value()}), "Int(2) Int(0) Null Null Null Null Text(\"k\") ");
    EXPECT_EQ(fold({Value::integer(2), Value::integer(3)}),
              "Int(2) Int(2) Int(5) Double(2.5) Int(2) Int(3) Text(\"k\") ");
    // Beyond 2^53 the sum stays exact.
    EXPECT_NE(fold({Value::integer(9007199254740993), Value::integer(2)}).find("Int(9007199254740995)"),
              std::string::npos);
    // One DOUBLE among the inputs makes the whole sum a DOUBLE: 1 + 0.5 = 1.5, and divided by two
    // values the average is 0.75.
    EXPECT_NE(fold({Value::integer(1), Value::real(0.5)}).find("Double(1.5) Double(0.75)"), std::string::npos);
}

// Up to 32 groups a row's key is compared with every group; the 33rd key is still created by
// that search, and the next row builds the hash index over all 33 before its own lookup.
TEST(FusedAggregateStates, TheHashIndexIsBuiltFromTheThirtyThirdGroupOn) {
    executor::ScanAggregation agg;
    agg.scope = {{"t", "k", SqlType::Int}};
    agg.group_by = {parser::PlanExpr(parser::PlanExpr::Col{0})};
    // Names the key's column position directly; it must agree with the Col{0} expression in
    // group_by.
    agg.key_columns = std::vector<size_t>{0};
    executor::AggItem count;
    agg.items = {count};
    auto feed = [&](int64_t k) {
        const std::vector<Value> row = {Value::integer(k)};
        ASSERT_TRUE(executor::accumulate_value_row(agg, row));
    };
    for (int64_t k = 0; k < 32; ++k) feed(k);
    // Going backwards makes each lookup find an existing group at a place other than the end. The
    // group count stays at 32, so the index must still be unbuilt.
    for (int64_t k = 31; k >= 0; --k) feed(k);
    EXPECT_FALSE(agg.hash_index_built);
    feed(32);
    EXPECT_FALSE(agg.hash_index_built);
    EXPECT_EQ(agg.groups.size(), 33u);
    feed(5);
    EXPECT_TRUE(agg.hash_index_built);
    // The first call creates key 33 with the index already in use and the second must find it
    // again, which shows that new groups are entered into the index too.
    feed(33);
    feed(33);
    ASSERT_EQ(agg.groups.size(), 34u);
    for (size_t g = 0; g < agg.groups.size(); ++g) {
        EXPECT_EQ(agg.groups[g].key[0].as_int(), static_cast<int64_t>(g));
        // Keys first arrived in ascending order, so group number and key agree. Keys 0 to 31 were
        // fed twice, 5 once more after the index was built, 32 once and 33 twice.
        EXPECT_EQ(agg.groups[g].states[0].count, g == 5 ? 3u : g < 32 ? 2u : g == 33 ? 2u : 1u) << g;
    }
}

// Probe values find build rows by numeric value in the dense form (one narrow INT key) and in
// the hashed form; NULL, fractions and values outside the dense range find none.
TEST(FusedJoinProbe, ChainsAreFoundByNumericValue) {
    using parser::PlanExpr;
    const executor::InputColumns one = {{"b", "k", SqlType::Int}};
    executor::MaterializedSource build;
    build.width = 1;
    // Key 3 is stored in rows 0 and 2 and key 5 in row 1, so one chain has two rows and the key
    // range runs from 3 to 5.
    for (int64_t k : {3, 5, 3}) build.values.push_back(Value::integer(k));
    build.rows = 3;
    const std::vector<PlanExpr> key = {PlanExpr(PlanExpr::Col{0})};
    auto dense = executor::group_rows_by_key(key, one, {}, build);
    ASSERT_TRUE(dense);
    ASSERT_TRUE(std::holds_alternative<executor::DensePartitions>(*dense));
    // head is the first build row of the chain, or -1 for none. Both 3 and 3.0 give row 0 rather
    // than the later duplicate in row 2, and DECIMAL 5.00 gives row 1. TEXT '3' finds nothing, as
    // it is not converted to a number.
    const struct {
        Value probe;
        int32_t head;
    } cases[] = {
        {Value::integer(3), 0},  {Value::real(3.0), 0},  {Value::real(3.5), -1},
        {Value::integer(2), -1}, {Value::integer(6), -1}, {Value(), -1},
        {Value::decimal(Decimal{500, 2}), 1}, {Value::text("3"), -1},
    };
    for (const auto& c : cases) {
        const std::vector<Value> row = {c.probe};
        auto head = executor::find_join_chain(*dense, key, one, row, {});
        ASSERT_TRUE(head);
        EXPECT_EQ(*head, c.head) << c.probe.debug();
    }
    // Two key parts make the hashed form; DECIMAL 3.00 finds INT 3 there too.
    const executor::InputColumns two = {{"b", "k", SqlType::Int}, {"b", "s", SqlType::Text}};
    executor::MaterializedSource pairs;
    pairs.width = 2;
    pairs.rows = 2;
    // Values lie row after row, so their number must equal width times rows. Both rows share the
    // key part 3 and differ only in the text, so a lookup that ignored the second part could
    // return row 0.
    pairs.values = {Value::integer(3), Value::text("x"), Value::integer(3), Value::text("y")};
    const std::vector<PlanExpr> keys = {PlanExpr(PlanExpr::Col{0}), PlanExpr(PlanExpr::Col{1})};
    auto hashed = executor::group_rows_by_key(keys, two, {}, pairs);
    ASSERT_TRUE(hashed);
    ASSERT_TRUE(std::holds_alternative<executor::HashPartitions>(*hashed));
    const std::vector<Value> probe = {Value::decimal(Decimal{300, 2}), Value::text("y")};
    auto head = executor::find_join_chain(*hashed, keys, two, probe, {});
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, 1);
    // One NULL part is enough to rule out a match, even though the other part, y, exists in the
    // build rows.
    const std::vector<Value> none = {Value(), Value::text("y")};
    EXPECT_EQ(*executor::find_join_chain(*hashed, keys, two, none, {}), -1);
}

}  // namespace
}  // namespace sql
