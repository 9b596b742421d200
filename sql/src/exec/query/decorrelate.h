// Two common shapes of correlated subquery turned into work done once, asked by the subquery
// preparation for every correlated scalar and IN subquery:
// - an aggregate over the rows matching one equality with the outer row, e.g.
//   (SELECT count(*) FROM orders o WHERE o.customer = c.id), gets a lazy map: the aggregate for
//   every key at once by one grouped query, read by key once the subquery has run often enough;
// - EXISTS (SELECT ... FROM t WHERE t.k = o.x AND <conditions without outer columns>) becomes
//   a membership test of o.x in the set of t.k values passing the other conditions, computed
//   by one query during preparation.
// Shapes that do not fit are declined and run row by row.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/query/correlated.h"

namespace sql::executor {

// Nothing for an empty list, the expression itself for one, else the left-deep AND in order.
std::optional<PlanExpr> and_chain(std::vector<PlanExpr> conjuncts);

// The lazy aggregate map of a prepared correlated scalar subquery whose one outer reference is
// slot `base`, or null when its shape does not fit. The map query's output columns are "__k"
// (key) and "__v" (value); it runs with a copy of `params`.
std::shared_ptr<parser::LazyCorrAgg> plan_agg_map(const parser::SelectQuery& subquery, size_t outer_count, size_t base,
                                                  std::span<const Value> params);

// For `tested` IN (prepared correlated subquery): the replacement expression (the key query
// has run), nothing when the shape does not fit, or the key query's error.
SqlResult<std::optional<PlanExpr>> plan_exists_set(TableAccess& db, const PlanExpr& tested,
                                                   const parser::SelectQuery& subquery,
                                                   const std::vector<PlanExpr>& outer, size_t base, bool negated,
                                                   std::span<const Value> params);

}  // namespace sql::executor
