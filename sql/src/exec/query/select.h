// Pieces of the SELECT runner shared with the query-body runner: view expansion with its
// nesting limit, DISTINCT over output rows, OFFSET and LIMIT, and the aggregate test.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/exec/executor.h"

namespace sql::executor {

// Views may expand views to this depth on one thread.
inline constexpr uint32_t kMaxViewDepth = 32;

// The rows of a view's body, run as a nested statement.
SqlResult<QueryOutcome> expand_view(TableAccess& db, const std::string& name, const std::string& sql);
// The first of every group of equal rows (SQL value order), in input order.
std::vector<Row> distinct_rows(std::vector<Row> rows);
SqlResult<std::vector<Row>> apply_offset_limit(std::vector<Row> rows, const std::optional<parser::LimitValue>& offset,
                                               const std::optional<parser::LimitValue>& limit,
                                               std::span<const Value> params);
// True when an aggregate call occurs anywhere in `e` outside subqueries.
bool expr_contains_aggregate(const PlanExpr& e);

}  // namespace sql::executor
