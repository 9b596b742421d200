// The aggregation pipeline of a grouped or aggregated SELECT over the joined rows the SELECT
// runner hands over after WHERE (window functions of a plain SELECT: executor_window.h).
//
// run_aggregation_pipeline groups the tuples, folds every streamable aggregate of the statement
// once per group, filters groups by HAVING, evaluates the select items and the ORDER BY and
// DISTINCT ON keys per group, sorts stably and applies DISTINCT ON; DISTINCT, OFFSET and LIMIT
// are the runner's. The same code serves committed data and open transactions: the difference
// is the subquery runner in RowsContext.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/src/exec/query/correlated.h"

namespace sql::executor {

// The joined rows of a statement and what evaluating over them needs.
struct RowsContext {
    const RunSubquery& run;
    const InputColumns& cols;
    const JoinedRowSet& set;
    std::span<const Value> params;
};

// The row positions of tuple t, one per source.
std::span<const uint32_t> tuple_of(const JoinedRowSet& set, size_t t);

// The cell a bound column expression reads for one tuple (NULL for a null-extended side), or
// nothing when the expression is not a column.
const Value* column_in_place(const RowsContext& ctx, const PlanExpr& e, size_t t);

// The bound parts of an aggregated SELECT besides its select items.
struct AggregationQuery {
    std::vector<PlanExpr> group_by;
    std::optional<PlanExpr> having;
    std::vector<parser::OrderItem> order_by;
    std::vector<PlanExpr> distinct_on;
};

// One result row per surviving group (the select items' values), in final order. Groups follow
// the first appearance of their keys; ORDER BY ties keep that order; a HAVING that is not BOOL
// true drops the group. Without GROUP BY there is one group, also over no rows.
SqlResult<std::vector<Row>> run_aggregation_pipeline(const RowsContext& ctx, const AggregationQuery& query,
                                                     std::span<const PlanExpr> select_items);

}  // namespace sql::executor
