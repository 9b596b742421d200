// The aggregation pipeline of a grouped or aggregated SELECT and the window functions of a
// plain one, both over the joined rows the SELECT runner hands over after WHERE.
//
// run_aggregation_pipeline groups the tuples, folds every streamable aggregate of the statement
// once per group, filters groups by HAVING, evaluates the select items and the ORDER BY and
// DISTINCT ON keys per group, sorts stably and applies DISTINCT ON; DISTINCT, OFFSET and LIMIT
// are the runner's. compute_window gives one value per tuple for one window call (ROW_NUMBER,
// RANK, DENSE_RANK, or an aggregate over the partition or, with ORDER BY, running through each
// row's last peer); the projection reads the columns back as extra bind parameters
// (window_row_params). The same code serves committed data and open transactions: the
// difference is the subquery runner in RowsContext.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/src/executor_correlated.h"

namespace sql::executor {

// The joined rows of a statement and what evaluating over them needs.
struct RowsContext {
    const RunSubquery& run;
    const InputColumns& cols;
    const JoinedRowSet& set;
    std::span<const Value> params;
};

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

// One value per tuple of the context for a Window expression.
SqlResult<std::vector<Value>> compute_window(const RowsContext& ctx, const PlanExpr& call);
// The ORDER BY key values of one tuple.
SqlResult<std::vector<Value>> window_order_keys(const RowsContext& ctx, std::span<const parser::OrderItem> order,
                                                size_t tuple);
// `out` := the bind parameters, NULL up to `base` entries, then each window column's value at
// `tuple`. Untouched when there are no window columns.
void window_row_params(std::span<const Value> params, size_t base, std::span<const std::vector<Value>> columns,
                       size_t tuple, std::vector<Value>& out);
// The expressions' values over one tuple, in order; the first error stops.
SqlResult<std::vector<Value>> eval_row_exprs(const RowsContext& ctx, bool correlated, std::span<const PlanExpr> exprs,
                                             size_t tuple);

}  // namespace sql::executor
