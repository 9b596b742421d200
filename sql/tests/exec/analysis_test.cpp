/*
 * Checks the analyses that run on planned expressions before any row is read. SQL text goes
 * through the parser and translate_expr, and the resulting tree is walked, rewritten or turned
 * into pushdown predicates. The pushdown tests also bind the tree against kCols first, so that
 * columns become positions. Rewrites are compared through the tree's debug text.
 */
#include "sql/src/exec/expr/analysis.h"

#include <gtest/gtest.h>

#include <limits>

#include "sql/src/plan/expr.h"
#include "sql/src/syntax/parser.h"

namespace sql::executor {
namespace {

using parser::BinOp;

// Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
// value.
PlanExpr planned(std::string_view sql) {
    auto e = syntax::parse_expression(sql);
    EXPECT_TRUE(e.has_value()) << sql;
    uint64_t ph = 0;
    auto p = parser::translate_expr(*e, ph);
    EXPECT_TRUE(p.has_value()) << sql << ": " << p.error().message();
    return p ? *p : PlanExpr();
}

// The order matters: the tests name these columns by index, a as 0, b as 1 and c as 2.
const InputColumns kCols = {{"t", "a", SqlType::Int}, {"t", "b", SqlType::Int}, {"t", "c", SqlType::Timestamp}};

TEST(Analysis, Walkers) {
    // The volatile call sits under a CASE, a function and a cast, so the walk has to descend
    // through each of them.
    EXPECT_TRUE(contains_volatile(planned("CASE WHEN a > 1 THEN upper(CAST(now() AS TEXT)) END")));
    EXPECT_TRUE(contains_volatile(planned("abs(random())")));
    EXPECT_FALSE(contains_volatile(planned("upper(name)")));
    EXPECT_FALSE(contains_volatile(planned("count(*)")));
    EXPECT_TRUE(contains_volatile(planned("sum(random())")));
    EXPECT_FALSE(contains_subquery(planned("count(*) + 1")));
    // The span is the highest parameter number, not the number of parameters used: $3 alone gives
    // 3.
    EXPECT_EQ(param_span(planned("$3 + 1")), 3u);
    EXPECT_EQ(param_span(planned("a + 1")), 0u);
    EXPECT_EQ(referenced_columns(planned("a + b"), kCols), (std::vector<size_t>{0, 1}));
    // Indexes come back ascending and without repeats, whatever the order in the text.
    EXPECT_EQ(referenced_columns(planned("b + a + a"), kCols), (std::vector<size_t>{0, 1}));
    // An aggregate or an unknown column voids the whole answer; the column a is not returned as a
    // partial list.
    EXPECT_EQ(referenced_columns(planned("a + count(*)"), kCols), std::nullopt);
    EXPECT_EQ(referenced_columns(planned("zz"), kCols), std::nullopt);
    EXPECT_TRUE(contains_window_call(planned("1 + sum(x) OVER ()")));
    EXPECT_TRUE(expr_is_row_local(planned("a > $1"), 1));
    // The last argument is the number of parameters supplied, so $2 is out of reach when there is
    // one.
    EXPECT_FALSE(expr_is_row_local(planned("a > $2"), 1));
    EXPECT_FALSE(expr_is_row_local(planned("c > now()"), 1));
}

TEST(Analysis, WindowCallsShareSlots) {
    PlanExpr e = planned("sum(x) OVER (PARTITION BY g) + sum(x) OVER (PARTITION BY g) + rank() OVER (ORDER BY g)");
    std::vector<PlanExpr> calls;
    // Slots are numbered from the given base, 4. The two equal sums share Param(4) and rank()
    // takes Param(5), so a call's slot is 4 plus its index in the list.
    extract_window_calls(e, calls, 4);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(parser::debug(e), "Binary(Add, Binary(Add, Param(4), Param(4)), Param(5))");
}

TEST(Analysis, CoerceLiteral) {
    PlanExpr l = PlanExpr::literal(Value::text("12"));
    ASSERT_TRUE(coerce_literal(l, SqlType::Int).has_value());
    EXPECT_EQ(parser::debug(l), "Literal(Int(12))");
    PlanExpr bad = PlanExpr::literal(Value::text("12x"));
    EXPECT_EQ(coerce_literal(bad, SqlType::Int).error().message(), "evaluation error: cannot cast Text(\"12x\") to Int");
    // A failed cast must leave the literal as it was, still text.
    EXPECT_EQ(parser::debug(bad), "Literal(Text(\"12x\"))");
}

TEST(Pushdown, OnlyWholeAndChainsOfColumnConstantComparisons) {
    auto bound = [](std::string_view sql) { return *bind_expr(planned(sql), kCols); };
    std::vector<Value> params = {Value::integer(9)};
    // A constant on the left is turned round to put the column first: 5 < b becomes b > 5, and $1
    // >= a becomes a <= 9.
    auto p = pushdown_predicates(bound("a = 1 AND 5 < b AND $1 >= a"), params);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->size(), 3u);
    EXPECT_EQ((*p)[1].column, 1u);
    EXPECT_EQ((*p)[1].op, BinOp::Gt);  // mirrored
    EXPECT_EQ((*p)[2].op, BinOp::Le);
    EXPECT_TRUE((*p)[2].value.same_as(Value::integer(9)));
    EXPECT_FALSE(pushdown_predicates(bound("a = 1 OR b = 2"), params).has_value());
    // One conjunct that is not column against constant refuses the whole predicate, even though a
    // = 1 alone would qualify.
    EXPECT_FALSE(pushdown_predicates(bound("a = 1 AND a + 1 = b"), params).has_value());
    EXPECT_FALSE(pushdown_predicates(bound("a = $2"), params).has_value());  // parameter not supplied
}

// A bound over literals and parameters is folded once, so the scan compares cells instead of
// evaluating the WHERE per row; what reads a column, is volatile or fails to evaluate is not
// folded (the row test raises the failure as it would).
TEST(Pushdown, FoldsBoundsOverParameters) {
    auto bound = [](std::string_view sql) { return *bind_expr(planned(sql), kCols); };
    std::vector<Value> params = {Value::integer(9)};
    auto p = pushdown_predicates(bound("a BETWEEN $1 AND $1 + 99"), params);
    ASSERT_TRUE(p.has_value());
    // BETWEEN yields two bounds, a >= 9 and a <= 9 + 99 = 108.
    ASSERT_EQ(p->size(), 2u);
    EXPECT_TRUE((*p)[0].value.same_as(Value::integer(9)));
    EXPECT_EQ((*p)[1].op, BinOp::Le);
    EXPECT_TRUE((*p)[1].value.same_as(Value::integer(108)));
    auto abs = pushdown_predicates(bound("abs($1 - 20) > b"), params);
    ASSERT_TRUE(abs.has_value());
    // With $1 = 9 the bound is abs(9 - 20) = 11.
    EXPECT_TRUE((*abs)[0].value.same_as(Value::integer(11)));
    // In turn: a bound that reads column b, a volatile one, one where 9 plus the largest bigint
    // overflows, and one whose $2 is not supplied.
    for (const char* kept : {"a < $1 + b", "c > now()", "a < $1 + 9223372036854775807", "a = $2 + 1"})
        EXPECT_FALSE(pushdown_predicates(bound(kept), params).has_value()) << kept;
}

TEST(Aggregates, SubstituteAndSum) {
    PlanExpr e = planned("sum(x) * 2 + coalesce(max(y), 0) + count(*)");
    std::vector<std::pair<PlanExpr, Value>> items = {{planned("sum(x)"), Value::integer(10)},
                                                     {planned("max(y)"), Value::integer(3)}};
    // Calls are matched by structure at any depth, so max(y) is replaced inside coalesce. count(*)
    // has no entry in the list and stays an aggregate.
    substitute_aggregate_values(e, items);
    EXPECT_EQ(parser::debug(e),
              "Binary(Add, Binary(Add, Binary(Mul, Literal(Int(10)), Literal(Int(2))), Func(Coalesce, "
              "[Literal(Int(3)), Literal(Int(0))])), Aggregate(Count, *))");

    SumAcc acc;
    ASSERT_TRUE(sum_accumulate(acc, Value::integer(1)).has_value());
    ASSERT_TRUE(sum_accumulate(acc, Value::decimal(Decimal{25, 1})).has_value());
    // Reading the result does not end the accumulation: 1 + 2.5 is the decimal 3.5 here, and
    // adding the double 0.5 afterwards turns the total into the double 4.0.
    EXPECT_TRUE(acc.result().same_as(Value::decimal(Decimal{35, 1})));
    ASSERT_TRUE(sum_accumulate(acc, Value::real(0.5)).has_value());
    EXPECT_TRUE(acc.result().same_as(Value::real(4.0)));
    EXPECT_EQ(sum_accumulate(acc, Value::text("x")).error().message(),
              "evaluation error: SUM over non-numeric value Text(\"x\")");

    // An INT total past 64 bits is an error, not a wrapped (negative) sum.
    SumAcc big;
    ASSERT_TRUE(sum_accumulate(big, Value::integer(std::numeric_limits<int64_t>::max())).has_value());
    auto r = sum_accumulate(big, Value::integer(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SqlErrorKind::Evaluation);
}

}  // namespace
}  // namespace sql::executor
