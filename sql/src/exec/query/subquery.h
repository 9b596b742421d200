// Subqueries of a statement, prepared once before it runs: an uncorrelated one is run there and
// replaced by its value (scalar) or an IN list of its values; a correlated one has its outer
// column references turned into parameter slots after the bind parameters and stays in the plan
// as a correlated node, answered per row by the evaluator through the query runner. Also the
// coercion of TEXT literals compared with typed columns. Called by the statement dispatcher.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/query/correlated.h"

namespace sql::executor {

// One FROM source visible to expressions: binding name and columns.
struct ScopeBinding {
    std::string name;
    std::vector<std::pair<std::string, SqlType>> columns;
};
using BindingScope = std::vector<ScopeBinding>;

// The query runner as correlated evaluation reaches it.
RunSubquery subquery_runner(TableAccess& db);

// Runs the query's subqueries that read nothing of an enclosing query and marks the others.
SqlResult<void> prepare_query(TableAccess& db, parser::SelectQuery& q, std::span<const Value> params, size_t base);
// One expression; `scope` is the enclosing FROM scope (none: no outer references, no coercion).
SqlResult<void> prepare_subqueries(TableAccess& db, PlanExpr& e, std::span<const Value> params,
                                   const BindingScope* scope, size_t base);
// Rewrites the references of `q` that only `enclosing` resolves into parameter slots base + k
// and returns those references in slot order.
std::vector<PlanExpr> collect_outer_references(TableAccess& db, parser::SelectQuery& q, const BindingScope& enclosing,
                                               size_t base);

// The scope of an UPDATE or DELETE target (empty when the table does not exist).
BindingScope table_scope(TableAccess& db, const std::string& table, const std::optional<std::string>& alias);

}  // namespace sql::executor
