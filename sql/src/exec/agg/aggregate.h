// The aggregate accumulators shared by the aggregation pipeline, the running aggregates of
// window calls and the SELECT runner's parallel grouped aggregation, and the walk that finds
// the aggregate calls a query computes in one pass.
//
// Every road computes the same answer: the fast accumulator keeps SUM and AVG totals exactly
// (INT, DOUBLE and DECIMAL apart, as sum_accumulate does) and refuses a non-numeric SUM or AVG
// argument with the same error, so a plan choice never changes a result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/src/exec/expr/analysis.h"

namespace sql::executor {

// The running total of SUM and AVG (see sum_accumulate).
using SumState = SumAcc;

// SUM's value of a total: NULL when nothing was added.
inline Value sum_result(const SumState& s) { return s.result(); }
// AVG's value of a total of `count` values: NULL for none; DOUBLE total / count for INT and
// DOUBLE totals; a DECIMAL total divided to the scale max(its scale, 6), rounded half away from
// zero (the total itself when the division yields nothing).
Value avg_result(const SumState& s, uint64_t count);

// One accumulator of the fast grouped aggregation, one per aggregate call and group.
struct AggregateState {
    enum Kind : uint8_t { CountStar = 0, Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };
    Kind kind = CountStar;
    uint64_t count = 0;         // CountStar, Count, Avg
    SumState total;             // Sum, Avg
    std::optional<Value> best;  // Min, Max

    // The state of an aggregate call; MODE never takes this road (the runner chooses it only
    // when no call is MODE), and DISTINCT calls are computed by the pipeline.
    static AggregateState for_call(const PlanExpr::Aggregate& call);
    // The value of a complete group.
    Value result() const;
};

// Adds one value (NULL is counted by COUNT(*) only). Fails only where the exact SUM fails: a
// SUM or AVG over a value that is not a number, or an INT SUM leaving the 64-bit range.
SqlResult<void> accumulate_stream_aggregate(AggregateState& state, const Value& v);

// Appends copies of the aggregate calls of `e` that the pipeline computes in one pass and that
// `out` does not hold yet (structural equality): not DISTINCT, not MODE, and no correlated
// subquery in the argument. Subqueries, window calls and aggregate arguments are not entered.
void collect_streamable_aggregates(const PlanExpr& e, std::vector<PlanExpr>& out);

}  // namespace sql::executor
