// Window functions of a plain (non-aggregated) SELECT over the joined tuples the SELECT runner
// hands over after WHERE. compute_window gives one value per tuple for one window call
// (ROW_NUMBER, RANK, DENSE_RANK, or an aggregate over the partition or, with ORDER BY, running
// through each tuple's last peer); the projection reads the columns back as extra bind
// parameters (window_row_params). Partitions are lists of tuple indexes and are sorted as index
// permutations over their ORDER BY keys, read once per tuple; no row is copied. Partitions of
// large inputs are computed side by side on the data-parallel pool, each filling only its own
// tuples' cells, and the first failing partition in partition order decides the error, so the
// answer never depends on scheduling. The same code serves committed data and open
// transactions: the difference is the subquery runner in RowsContext.
#pragma once

#include <span>
#include <vector>

#include "sql/src/exec/agg/group_pipeline.h"

namespace sql::executor {

// One value per tuple of the context for a Window expression; any other expression stops the
// process (the projection hands over window calls only). No partial column on error.
SqlResult<std::vector<Value>> compute_window(const RowsContext& ctx, const PlanExpr& call);
// The ORDER BY key values of one tuple; the first error stops.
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
