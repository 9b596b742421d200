/*
 * Checks the aggregate accumulators by comparing debug texts, so a result's type counts as much as
 * its number. SUM and AVG run over the same values twice, through the per-call AggregateState and
 * through sum_accumulate, and both must give one wanted text. COUNT, MIN and MAX run through
 * AggregateState alone. The last test checks which calls of an expression tree are collected for
 * streaming.
 */
#include "sql/src/exec/agg/aggregate.h"

#include <gtest/gtest.h>

namespace sql::executor {
namespace {

using P = PlanExpr;
using parser::AggFunc;

Value I(int64_t v) { return Value::integer(v); }
Value D(double v) { return Value::real(v); }
Value Dec(i128 m, uint32_t s) { return Value::decimal(Decimal{m, s}); }

// Without the argument the call stands for COUNT(*), which counts rows rather than non-NULL
// values.
P::Aggregate call(AggFunc f, bool with_arg = true) {
    P::Aggregate a;
    a.func = f;
    if (with_arg) a.arg = P(P::Col{0});
    return a;
}

// The fast accumulator over `values`, or its error text.
std::string fast(AggFunc f, const std::vector<Value>& values) {
    AggregateState s = AggregateState::for_call(call(f));
    for (const Value& v : values) {
        if (auto r = accumulate_stream_aggregate(s, v); !r) return r.error().message();
    }
    return s.result().debug();
}

// The exact road: sum_accumulate over the non-NULL values.
std::string exact(AggFunc f, const std::vector<Value>& values) {
    SumState s;
    uint64_t n = 0;
    for (const Value& v : values) {
        // NULLs must not reach n, the divisor of AVG: 1, 2, NULL gives 3 / 2 = 1.5, not 1.
        if (v.is_null()) continue;
        if (auto r = sum_accumulate(s, v); !r) return r.error().message();
        ++n;
    }
    return (f == AggFunc::Sum ? sum_result(s) : avg_result(s, n)).debug();
}

TEST(Accumulators, SumAndAvgAgreeOnEveryRoad) {
    // 2^53 + 1 has no exact double, so a sum kept in doubles would lose the last digit and miss
    // the wanted big + 1.
    const int64_t big = (int64_t{1} << 53) + 1;
    struct Case {
        AggFunc f;
        std::vector<Value> values;
        std::string want;
    };
    // Mixed inputs meet in the wider type: 1 and 2.50 add as 100 + 250 at scale 2, and one double
    // turns the whole sum into a double.
    const std::vector<Case> cases = {
        {AggFunc::Sum, {I(1), D(2.5)}, "Double(3.5)"},
        {AggFunc::Sum, {I(1), Dec(250, 2)}, "Decimal(Decimal { mantissa: 350, scale: 2 })"},
        {AggFunc::Sum, {Dec(15, 1), Dec(25, 2)}, "Decimal(Decimal { mantissa: 175, scale: 2 })"},
        {AggFunc::Sum, {Dec(15, 1), D(1.0), I(1)}, "Double(3.5)"},
        {AggFunc::Sum, {Value::timestamp(2), Value::timestamp(3)}, "Int(5)"},
        {AggFunc::Sum, {}, "Null"},
        {AggFunc::Sum, {Value(), Value()}, "Null"},
        {AggFunc::Sum, {I(1), I(2)}, "Int(3)"},
        {AggFunc::Sum, {I(big), I(1)}, "Int(" + std::to_string(big + 1) + ")"},  // no rounding through doubles
        {AggFunc::Sum, {I(INT64_MAX), I(1)}, "evaluation error: bigint out of range"},
        {AggFunc::Sum, {I(1), Value::text("x")}, "evaluation error: SUM over non-numeric value Text(\"x\")"},
        {AggFunc::Avg, {Value::boolean(true)}, "evaluation error: SUM over non-numeric value Bool(true)"},
        {AggFunc::Avg, {}, "Null"},
        {AggFunc::Avg, {I(1), I(2), Value()}, "Double(1.5)"},
        // The numeric sum divided by the count as PostgreSQL divides: 16 significant digits.
        {AggFunc::Avg, {Dec(100, 2), Dec(200, 2)}, "Decimal(Decimal { mantissa: 15000000000000000, scale: 16 })"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exact(c.f, c.values), c.want);
        EXPECT_EQ(fast(c.f, c.values), c.want);
    }
}

TEST(Accumulators, CountMinMax) {
    EXPECT_EQ(fast(AggFunc::Count, {I(1), Value(), I(3)}), "Int(2)");
    // The same three inputs give 2 with an argument and 3 here, because the NULL row counts too.
    AggregateState star = AggregateState::for_call(call(AggFunc::Count, false));
    for (const Value& v : {I(1), Value(), I(3)}) ASSERT_TRUE(accumulate_stream_aggregate(star, v));
    EXPECT_EQ(star.result().debug(), "Int(3)");
    EXPECT_EQ(fast(AggFunc::Min, {I(2), D(1.5), Value()}), "Double(1.5)");
    EXPECT_EQ(fast(AggFunc::Max, {I(1), D(1.0)}), "Int(1)");  // on a tie the first stays
    EXPECT_EQ(fast(AggFunc::Max, {Value()}), "Null");
}

TEST(Accumulators, CollectStreamableAggregatesOncePerCall) {
    P sum_a = P(call(AggFunc::Sum));
    P::Aggregate distinct = call(AggFunc::Sum);
    distinct.distinct = true;
    P item = P::binary(parser::BinOp::Add, sum_a, P(call(AggFunc::Mode)));
    P order = P::binary(parser::BinOp::Mul, P(distinct), sum_a);
    std::vector<P> out;
    // Both walks append to one list, so the plain SUM found in each is kept once. MODE and the
    // DISTINCT sum are passed over, which leaves SUM and COUNT(*) in order of first sight.
    collect_streamable_aggregates(item, out);
    collect_streamable_aggregates(order, out);
    collect_streamable_aggregates(P(call(AggFunc::Count, false)), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], sum_a);
    EXPECT_EQ(out[1], P(call(AggFunc::Count, false)));
}

}  // namespace
}  // namespace sql::executor
