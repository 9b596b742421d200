/*
 * Checks the pieces beneath grouped queries: evaluating an expression over one group of rows,
 * splitting rows into groups by key, hashing values, answering correlated subqueries, and the
 * helpers that resolve names and joins. Most tests build a small table with xs, bind SQL text to
 * its columns and compare the debug text of the value or the error message. Subqueries do not run
 * for real: a fake runner returns prepared rows and records its calls, so tests can check how
 * often it was asked and with which parameters.
 */
#include "sql/src/exec/agg/group.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sql/src/value/decimal.h"
#include "sql/src/exec/expr/scope.h"
#include "sql/src/plan/expr.h"
#include "sql/src/plan/statement.h"
#include "sql/src/syntax/parser.h"

namespace sql::executor {
namespace {

using P = PlanExpr;

// The parse result is dereferenced unchecked, so s must be a valid decimal literal.
Value dec(const char* s) { return Value::decimal(*Decimal::parse(s)); }

// One source "t" with columns x and y; joined rows are its rows in order.
struct OneSource {
    InputColumns cols{{"t", "x", SqlType::Int}, {"t", "y", SqlType::Int}};
    JoinedRowSet set;
    // Each pair becomes two adjacent values, matching the width of 2. The values are moved out of
    // the pairs, but the vector keeps its length, so rows.size() still counts the rows afterwards.
    explicit OneSource(std::vector<std::pair<Value, Value>> rows) {
        MaterializedSource s;
        s.width = 2;
        s.rows = rows.size();
        for (auto& [x, y] : rows) {
            s.values.push_back(std::move(x));
            s.values.push_back(std::move(y));
        }
        push_join_source(set, std::move(s));
        for (uint32_t r = 0; r < rows.size(); ++r) set.rows.push_back(r);
    }
    // A group is a list of joined-row positions. Counting set.rows gives these only while there is
    // one source, because each further source adds an entry per joined row.
    std::vector<uint32_t> all() const {
        std::vector<uint32_t> g;
        for (uint32_t r = 0; r < set.rows.size(); ++r) g.push_back(r);
        return g;
    }
};

// Builds a table from the x values alone; y is NULL in every row.
OneSource xs(std::vector<Value> values) {
    std::vector<std::pair<Value, Value>> rows;
    for (auto& v : values) rows.emplace_back(std::move(v), Value::null());
    return OneSource(std::move(rows));
}

const RunSubquery kNoRunner = [](parser::SelectQuery, std::span<const Value>) -> SqlResult<SubqueryRows> {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "no subqueries here"));
};

// A bound expression from SQL text over the source's columns.
PlanExpr bound(std::string_view sql, const InputColumns& cols) {
    auto e = syntax::parse_expression(sql);
    EXPECT_TRUE(e) << sql;
    uint64_t ph = 0;
    auto p = parser::translate_expr(*e, ph);
    EXPECT_TRUE(p) << sql << ": " << p.error().message();
    auto b = bind_expr(*p, cols);
    EXPECT_TRUE(b) << sql << ": " << b.error().message();
    return *b;
}

// Treats the whole table as one group, including an empty group when there are no rows, and
// returns the value's debug text or the error message.
std::string over(std::string_view sql, const OneSource& src, std::span<const Value> params = {}) {
    std::vector<uint32_t> group = src.all();
    GroupContext g{kNoRunner, src.cols, src.set, group, params};
    auto v = eval_over_group(bound(sql, src.cols), g);
    return v ? v->debug() : v.error().message();
}

TEST(GroupEval, Aggregates) {
    // values fills column x, one row per value, and sql is evaluated once over the group they
    // form.
    struct Case {
        std::vector<Value> values;
        std::string sql;
        std::string want;
    };
    const Value N = Value::null();
    // The result type follows the inputs: INT with DOUBLE sums to DOUBLE, INT with DECIMAL to
    // DECIMAL (35 at scale 1 is 3.5), and TIMESTAMP values 5 and 6 to INT 11. DISTINCT treats INT
    // 1 and DOUBLE 1.0 as one value but text '1' as another, and skips NULL, hence the count of 2.
    // When mode finds 1 and 2 equally often, the one first in the ORDER BY wins.
    std::vector<Case> cases = {
        {{}, "count(*)", "Int(0)"},
        {{}, "count(x)", "Int(0)"},
        {{}, "sum(x)", "Null"},
        {{}, "avg(x)", "Null"},
        {{}, "x", "Null"},
        {{N, N}, "count(*)", "Int(2)"},
        {{N, N}, "count(x)", "Int(0)"},
        {{N, N}, "min(x)", "Null"},
        {{Value::integer(1), Value::integer(2)}, "sum(x)", "Int(3)"},
        {{Value::integer(1), Value::real(2)}, "sum(x)", "Double(3.0)"},
        {{Value::integer(1), dec("2.5")}, "sum(x)", "Decimal(Decimal { mantissa: 35, scale: 1 })"},
        {{Value::timestamp(5), Value::timestamp(6)}, "sum(x)", "Int(11)"},
        {{Value::integer(1), Value::integer(2)}, "avg(x)", "Double(1.5)"},
        {{dec("1.5"), Value::integer(2)}, "avg(x)", "Decimal(Decimal { mantissa: 17500000000000000, scale: 16 })"},
        {{Value::integer(1), Value::real(1.0), Value::text("1"), N}, "count(DISTINCT x)", "Int(2)"},
        {{Value::integer(2), Value::integer(2), Value::integer(3)}, "sum(DISTINCT x)", "Int(5)"},
        {{Value::integer(2), Value::integer(2), Value::integer(3)}, "avg(DISTINCT x)", "Double(2.5)"},
        {{Value::text("b"), Value::text("a"), N}, "min(x)", "Text(\"a\")"},
        {{Value::integer(1), Value::text("a")}, "max(x)", "Text(\"a\")"},
        {{Value::integer(2), Value::real(2.0)}, "min(x)", "Int(2)"},
        {{Value::integer(1), Value::integer(2), Value::integer(2), Value::integer(1)},
         "mode() WITHIN GROUP (ORDER BY x)", "Int(1)"},
        {{Value::integer(3), Value::integer(2), Value::integer(2), Value::integer(3), Value::integer(3)},
         "mode() WITHIN GROUP (ORDER BY x DESC)", "Int(3)"},
        // Aggregates nested in scalar functions and operators; bare columns read the first row.
        {{Value::integer(1), Value::integer(2)}, "round(avg(x) * 3, 1)", "Double(4.5)"},
        {{Value::integer(7), Value::integer(2)}, "x + count(*)", "Int(9)"},
        {{Value::text("a")}, "sum(x)", "evaluation error: SUM over non-numeric value Text(\"a\")"},
        {{Value::integer(INT64_MAX), Value::integer(1)}, "sum(x)",
         "evaluation error: bigint out of range"},
        // The group evaluator does not short-circuit: the right operand's error is reported.
        {{Value::integer(1)}, "false AND sum(x) / 0 > 1", "evaluation error: division by zero"},
        {{Value::integer(1)}, "row_number() OVER ()",
         "unsupported sql: window function in an aggregated query (use a view or an outer query)"},
        {{Value::integer(1)}, "x IN (1, NULL)", "Bool(true)"},
        {{Value::integer(2)}, "x IN (1, NULL)", "Null"},
        {{Value::integer(1)}, "x IN ('1')", "Bool(false)"},
    };
    for (const auto& c : cases) EXPECT_EQ(over(c.sql, xs(c.values)), c.want) << c.sql;

    std::vector<Value> params{Value::integer(10)};
    // $1 is the first parameter, so one row gives 1 + 10 = 11. $2 lies past the end of the list
    // and must be an error rather than NULL.
    EXPECT_EQ(over("count(*) + $1", xs({Value::integer(1)}), params), "Int(11)");
    EXPECT_EQ(over("count(*) + $2", xs({Value::integer(1)}), params), "evaluation error: missing bind parameter $2");
}

TEST(GroupEval, ComputedAggregatesAreReused) {
    OneSource src = xs({Value::integer(1), Value::integer(2)});
    std::vector<uint32_t> group = src.all();
    GroupContext g{kNoRunner, src.cols, src.set, group, {}};
    PlanExpr sum = bound("sum(x)", src.cols);
    // The stored 100 is deliberately not the true sum of 3. The answer 102 shows that the stored
    // value was used for sum(x) while count(*) was evaluated over the group; recomputing both
    // would give 5. The stored expression and the one inside the item are bound separately, so
    // they are matched by content.
    std::vector<std::pair<PlanExpr, Value>> computed{{sum, Value::integer(100)}};
    auto v = eval_group_item(computed, bound("sum(x) + count(*)", src.cols), g);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->debug(), "Int(102)");
}

// Writes each group as its row positions in braces. One empty group gives "{}" and no groups give
// an empty string, a difference the tests below rely on.
std::string groups_of(const RowPartitions& p) {
    const auto& gs = p.groups;
    std::string out;
    for (const auto& g : gs) {
        out += "{";
        for (size_t i = 0; i < g.size(); ++i) out += (i ? "," : "") + std::to_string(g[i]);
        out += "}";
    }
    return out;
}

TEST(PartitionRows, GroupsInFirstRowOrderWithExactNumericKeys) {
    const Value N = Value::null();
    // Rows 0 and 2 hold 2, rows 1 and 4 hold 1, and rows 3 and 5 are NULL. Groups come in the
    // order of their first row, not of their key, and the NULLs share one group.
    OneSource src = xs({Value::integer(2), Value::integer(1), Value::integer(2), N, Value::integer(1), N});
    std::vector<PlanExpr> col{bound("x", src.cols)};
    auto g = partition_rows(kNoRunner, src.cols, src.set, col, {});
    ASSERT_TRUE(g);
    EXPECT_EQ(groups_of(*g), "{0,2}{1,4}{3,5}");
    // An evaluated key: INT 1, DOUBLE 1.0, DECIMAL 1.00 and TIMESTAMP 1 are one key.
    OneSource mixed = xs({Value::integer(1), Value::real(1.0), dec("1.00"), Value::timestamp(1), Value::text("1")});
    // coalesce makes the key a computed expression instead of a bare column, so its value has to
    // be evaluated for each row. Text '1' stays a key of its own.
    std::vector<PlanExpr> expr{bound("coalesce(x, 0)", mixed.cols)};
    auto m = partition_rows(kNoRunner, mixed.cols, mixed.set, expr, {});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(groups_of(*m), "{0,1,2,3}{4}");
    // Exact: 2^53 + 1 and 2^53 hash alike as doubles but are two keys.
    OneSource big = xs({Value::integer(9007199254740993), Value::integer(9007199254740992)});
    auto b = partition_rows(kNoRunner, big.cols, big.set, {bound("x", big.cols)}, {});
    EXPECT_EQ(groups_of(*b), "{0}{1}");
    // No keys: one group of every row, one empty group over no rows; with keys over no rows, none.
    EXPECT_EQ(groups_of(*partition_rows(kNoRunner, src.cols, src.set, {}, {})), "{0,1,2,3,4,5}");
    OneSource none = xs({});
    EXPECT_EQ(groups_of(*partition_rows(kNoRunner, none.cols, none.set, {}, {})), "{}");
    EXPECT_EQ(groups_of(*partition_rows(kNoRunner, none.cols, none.set, col, {})), "");
    // A key column past the row is an error.
    std::vector<PlanExpr> far{PlanExpr(P::Col{7})};
    EXPECT_EQ(partition_rows(kNoRunner, src.cols, src.set, far, {}).error().message(),
              "evaluation error: bound column 7 out of range");
}

TEST(PartitionRows, SignedZerosAndNansEachFormOneKey) {
    const double nan = std::nan("");
    // Under ordinary floating-point comparison NaN differs even from itself, and 0.0 equals -0.0
    // although their bits differ. Grouping needs its own rule for both: NaNs of either sign form
    // one key, and zeros of either sign and any numeric type form another.
    OneSource src = xs({Value::real(nan), Value::real(0.0), Value::real(-0.0), Value::integer(0), Value::real(-nan),
                        dec("0.00")});
    auto g = partition_rows(kNoRunner, src.cols, src.set, {bound("x", src.cols)}, {});
    ASSERT_TRUE(g);
    EXPECT_EQ(groups_of(*g), "{0,4}{1,2,3,5}");
}

TEST(PartitionRows, AbsentJoinSideGroupsUnderNull) {
    OneSource left = xs({Value::integer(1), Value::integer(2), Value::integer(3)});
    MaterializedSource right;
    right.width = 1;
    right.rows = 1;
    right.values = {Value::text("r")};
    push_join_source(left.set, std::move(right));
    // With two sources each joined row takes two entries, one row number per source: (0, 0), (1,
    // absent), (2, absent). This replaces the single-source entries made by the constructor.
    left.set.rows = {0, 0, 1, kAbsentRow, 2, kAbsentRow};
    InputColumns cols = left.cols;
    cols.push_back({"u", "z", SqlType::Text});
    // Column 2 is the first column of the second source, after x and y. Joined rows 1 and 2 have
    // no row there, so both read it as NULL and fall into one group.
    auto g = partition_rows(kNoRunner, cols, left.set, {PlanExpr(P::Col{2})}, {});
    ASSERT_TRUE(g);
    EXPECT_EQ(groups_of(*g), "{0}{1,2}");
}

TEST(HashValue, EqualValuesHashAlike) {
    // Values that count as one grouping key must hash alike, or the lookup for an equal key could
    // miss its group. That is why the numeric types are held to the same hash here.
    uint64_t one = hash_value(0, Value::integer(1));
    EXPECT_EQ(hash_value(0, Value::real(1.0)), one);
    EXPECT_EQ(hash_value(0, dec("1.000")), one);
    EXPECT_EQ(hash_value(0, Value::timestamp(1)), one);
    EXPECT_EQ(hash_value(0, Value::real(0.0)), hash_value(0, Value::real(-0.0)));
    // Text '1' is not the number 1, and text is not bytes with the same content, so the kind of a
    // value has to influence its hash.
    EXPECT_NE(hash_value(0, Value::text("1")), one);
    EXPECT_NE(hash_value(0, Value::text("ab")), hash_value(0, Value::bytes("ab")));
}

// A stand-in for the query runner: answers by the outer value at parameter `base` from a
// table of rows, and counts its runs.
struct FakeRunner {
    size_t base = 0;
    // Rows to return for each outer value; a key that is not listed yields no rows.
    std::map<int64_t, std::vector<std::vector<Value>>> by_key;
    size_t width = 1;
    std::vector<std::vector<Value>> map_rows;  // what the map query returns
    // The counters and the parameter copy are mutable because the runner is used through const
    // references and still has to record its calls.
    mutable int runs = 0;
    mutable int map_runs = 0;
    mutable std::vector<Value> last_params;

    RunSubquery fn() const {
        // The lambda captures this, so the FakeRunner must outlive the function it returns.
        return [this](parser::SelectQuery q, std::span<const Value> params) -> SqlResult<SubqueryRows> {
            // The parameters are copied because a span does not own them and the test inspects
            // them after the call.
            last_params.assign(params.begin(), params.end());
            SubqueryRows out;
            if (q.limit) {  // the map query is marked by a limit in these tests
                ++map_runs;
                out.columns = {"k", "v"};
                out.rows = map_rows;
                return out;
            }
            ++runs;
            // The reported column count comes from width and not from the rows, so a test can give
            // a subquery too many columns without changing its data.
            out.columns.assign(width, "c");
            // A NULL outer value, or a parameter list that is too short, finds no key and yields
            // no rows.
            if (params.size() > base && params[base].kind() == Value::Kind::Int)
                if (auto it = by_key.find(params[base].as_int()); it != by_key.end()) out.rows = it->second;
            return out;
        };
    }
};

// Builds a scalar subquery correlated on column x. The query itself stays blank, as the runner
// ignores it; base is the parameter position at which the outer value is expected. Without lazy
// there is no aggregate map.
PlanExpr corr_scalar(size_t base, std::shared_ptr<parser::LazyCorrAgg> lazy = nullptr) {
    P::CorrScalar c;
    c.query = parser::SelectQuery{};
    c.outer.push_back(PlanExpr(P::Col{0}));
    c.base = base;
    c.agg_map = std::move(lazy);
    return PlanExpr(std::move(c));
}

std::string corr_value(const FakeRunner& runner, const PlanExpr& e, const OneSource& src, uint32_t row,
                       std::span<const Value> params = {}) {
    // Evaluates e for a single joined row. One entry of set.rows is enough because the source
    // stands alone.
    auto v = eval_expr_correlated(runner.fn(), true, e, src.cols, src.set,
                                  std::span<const uint32_t>(src.set.rows).subspan(row, 1), params);
    return v ? v->debug() : v.error().message();
}

TEST(CorrelatedSubqueries, ScalarAnswers) {
    OneSource src = xs({Value::integer(1), Value::integer(2), Value::integer(3)});
    FakeRunner runner;
    // x = 1 finds one row and returns its value, x = 2 finds two rows and is an error, and x = 3
    // finds none and gives NULL.
    runner.by_key[1] = {{Value::integer(10)}};
    runner.by_key[2] = {{Value::integer(20)}, {Value::integer(21)}};
    PlanExpr e = corr_scalar(0);
    EXPECT_EQ(corr_value(runner, e, src, 0), "Int(10)");
    EXPECT_EQ(corr_value(runner, e, src, 1), "evaluation error: scalar subquery returned more than one row");
    EXPECT_EQ(corr_value(runner, e, src, 2), "Null");
    runner.width = 2;
    // This outer value has no rows at all, so the column count is checked even for an empty
    // result.
    EXPECT_EQ(corr_value(runner, e, src, 2), "unsupported sql: scalar subquery must return exactly one column");
    // The statement's parameters come first, the outer values after them.
    runner.width = 1;
    // With one statement parameter the outer value moves to position 1, and the runner and the
    // expression must agree on that position.
    runner.base = 1;
    std::vector<Value> params{Value::text("p")};
    EXPECT_EQ(corr_value(runner, corr_scalar(1), src, 0, params), "Int(10)");
    ASSERT_EQ(runner.last_params.size(), 2u);
    EXPECT_EQ(runner.last_params[0].debug(), "Text(\"p\")");
    EXPECT_EQ(runner.last_params[1].debug(), "Int(1)");
    // Evaluation through an operator: the resolved copy is an ordinary expression.
    EXPECT_EQ(corr_value(runner, P::binary(parser::BinOp::Add, corr_scalar(1), P::literal(Value::integer(1))), src,
                         0, params),
              "Int(11)");
}

TEST(CorrelatedSubqueries, InAnswers) {
    const Value N = Value::null();
    OneSource src = xs({Value::integer(1), N, Value::integer(2), Value::integer(3)});
    FakeRunner runner;
    runner.by_key[1] = {{Value::integer(1)}, {N}};
    runner.by_key[2] = {{Value::integer(1)}, {N}};
    // base is not set here, and the runner looks for the outer value at parameter 0.
    auto in = [&](bool negated) {
        P::CorrIn c;
        c.expr = PlanExpr(P::Col{0});
        c.query = parser::SelectQuery{};
        c.outer.push_back(PlanExpr(P::Col{0}));
        c.negated = negated;
        return PlanExpr(std::move(c));
    };
    // A match decides the answer, so 1 IN (1, NULL) is true despite the NULL. For x = 2 nothing
    // matches and the NULL leaves the answer unknown.
    EXPECT_EQ(corr_value(runner, in(false), src, 0), "Bool(true)");
    EXPECT_EQ(corr_value(runner, in(false), src, 1), "Bool(false)");  // x NULL, no rows: in nothing
    EXPECT_EQ(corr_value(runner, in(true), src, 1), "Bool(true)");
    EXPECT_EQ(corr_value(runner, in(false), src, 2), "Null");        // rows 1, NULL; x = 2
    EXPECT_EQ(corr_value(runner, in(false), src, 3), "Bool(false)");  // no rows
    EXPECT_EQ(corr_value(runner, in(true), src, 3), "Bool(true)");
    runner.width = 3;
    // Row 0 would match on its value, so the error shows that the column count takes precedence
    // over the comparison.
    EXPECT_EQ(corr_value(runner, in(false), src, 0), "unsupported sql: IN subquery must return exactly one column");
}

TEST(CorrelatedSubqueries, LazyAggregateMapTakesOverAtTheThreshold) {
    std::vector<Value> values;
    for (int i = 0; i < 6; ++i) values.push_back(Value::integer(i % 3));
    values.push_back(Value::null());
    OneSource src = xs(values);
    FakeRunner runner;
    // For each key the per-row answer equals what the map or its default gives, so the handover
    // must not show in the results; the run counters reveal it.
    runner.by_key[1] = {{Value::integer(5)}};  // per-row answers: COUNT of key 1 is 5
    runner.by_key[0] = {{Value::integer(0)}};
    runner.by_key[2] = {{Value::integer(0)}};
    // The map holds a row for the NULL key with 9, which must not be used: a NULL outer value
    // equals nothing, so it gets the default 0.
    runner.map_rows = {{Value::integer(1), Value::integer(5)}, {Value::null(), Value::integer(9)}};
    auto lazy = std::make_shared<parser::LazyCorrAgg>();
    // Setting a limit is what makes the fake runner recognise the map query and count it in
    // map_runs.
    lazy->map_query.limit = parser::LimitValue{};
    lazy->default_value = Value::integer(0);
    // The first three evaluations run the subquery per row; the fourth runs the map query, and
    // later ones read its result.
    lazy->threshold = 3;
    // All evaluations share this one expression and so the same lazy state, which is how the call
    // count and the map carry over from row to row.
    PlanExpr e = corr_scalar(0, lazy);
    std::string answers;
    for (uint32_t r = 0; r < values.size(); ++r) answers += corr_value(runner, e, src, r) + " ";
    // Keys 0,1,2,0,1,2,NULL: three runs per row, then one map run; keys without a map row and
    // the NULL key answer the default.
    EXPECT_EQ(answers, "Int(0) Int(5) Int(0) Int(0) Int(5) Int(0) Int(0) ");
    EXPECT_EQ(runner.runs, 3);
    EXPECT_EQ(runner.map_runs, 1);
    // The counter goes on after the handover: all seven evaluations are counted, not just the
    // three that ran the subquery.
    EXPECT_EQ(lazy->calls.load(), values.size());
}

TEST(Scope, NamesAndJoinConnectivity) {
    InputColumns cols{{"t", "a", SqlType::Int}, {"u", "b", SqlType::Text}, {"t", "c", SqlType::Int}};
    // Columns a and c both belong to t although u.b stands between them, so they are gathered
    // under one entry, and t comes first because it appears first.
    Scope s = group_columns_by_source(cols);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "t");
    EXPECT_EQ(s[0].columns.size(), 2u);
    EXPECT_TRUE(find_named_column(s, std::nullopt, "b"));
    // A qualifier restricts the search: b exists, but in u and not in t.
    EXPECT_FALSE(find_named_column(s, std::string("t"), "b"));
    // Entries are appended without merging equal names, so 2 + 2 gives 4.
    EXPECT_EQ(extend_scope(s, s).size(), 4u);

    std::vector<std::string> names{"a", "b"};
    // The result counts from 0 while SQL positions count from 1: the name b gives 1 and the
    // literal 1 gives 0.
    EXPECT_EQ(*resolve_setop_order_by(P::column("b"), names), 1u);
    EXPECT_EQ(*resolve_setop_order_by(P::literal(Value::integer(1)), names), 0u);
    EXPECT_EQ(resolve_setop_order_by(P::column("c"), names).error().message(), "no such column: c");
    // With two output columns, position 3 is past the end and 0 is before the start. A qualified
    // name is refused even though a is an output column.
    for (const PlanExpr& bad : {P::literal(Value::integer(3)), P::literal(Value::integer(0)), P::column("a", "t")})
        EXPECT_EQ(resolve_setop_order_by(bad, names).error().message(),
                  "unsupported sql: set-operation ORDER BY must be an output column name or 1-based position");

    // Returns the join list by value, since the parsed statement is local to the lambda.
    auto joins = [](std::string_view sql) {
        auto r = parser::parse_sql(sql);
        EXPECT_TRUE(r) << sql;
        const auto& q = std::get<parser::Query>((*r)[0]).query;
        return std::get<parser::Box<parser::SelectStmt>>(q.body.node)->joins;
    };
    auto j = joins("SELECT * FROM t JOIN u ON u.id = t.uid JOIN v ON v.id = u.vid");
    // t comes first, u is linked to it by u.id = t.uid, and v is linked to u, which is reachable
    // by then.
    EXPECT_TRUE(joins_connected("t", j));
    // u in the driving position: the entry naming t links through u.id = t.uid.
    std::vector<parser::Join> swapped = j;
    swapped[0].table.name = "t";
    EXPECT_TRUE(joins_connected("u", swapped));
    // A comparison other than equality does not link two tables. In the next case the unqualified
    // id does not say which table it belongs to, so that equality does not count either.
    EXPECT_FALSE(joins_connected("t", joins("SELECT * FROM t JOIN u ON t.x > u.y")));
    EXPECT_FALSE(joins_connected("t", joins("SELECT * FROM t JOIN u ON id = t.uid")));
    // The alias k is the name that matters, and one linking equality among the AND terms is
    // enough.
    EXPECT_TRUE(joins_connected("t", joins("SELECT * FROM t JOIN u AS k ON k.a = t.a AND k.b > 1")));
}

TEST(Scope, RecursiveRowsAsQuery) {
    // Without rows the column count must still survive, so the query selects from a single VALUES
    // row of three columns under a filter that is false. It has the right shape and returns
    // nothing.
    parser::SelectQuery q = rows_as_query(3, {});
    const auto& s = *std::get<parser::Box<parser::SelectStmt>>(q.body.node);
    EXPECT_EQ(s.from->name, "__empty");
    const auto& inner = std::get<parser::QueryBody::Values>(s.from->subquery->body.node);
    ASSERT_EQ(inner.rows.size(), 1u);
    EXPECT_EQ(inner.rows[0].size(), 3u);
    EXPECT_EQ(debug(*s.filter), "Literal(Bool(false))");
    parser::SelectQuery v = rows_as_query(1, {{Value::integer(4)}, {Value::integer(5)}});
    // With rows present the body is the VALUES list itself, one entry per row, with no surrounding
    // SELECT.
    EXPECT_EQ(std::get<parser::QueryBody::Values>(v.body.node).rows.size(), 2u);
}

}  // namespace
}  // namespace sql::executor
