// Column scopes and the name decisions of the query runner that need no evaluation: input
// columns grouped per FROM source, name lookup in a scope, the ORDER BY column of a set
// operation, whether a join order is connected by equalities, and the working rows of a
// recursive CTE as a query. Called by the SELECT runner, window evaluation and the
// recursive-CTE runner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/exec/expr/eval.h"
#include "sql/src/plan/plan.h"

namespace sql::executor {

struct ScopeSource {
    std::string name;  // the binding: alias, else table name
    std::vector<std::pair<std::string, SqlType>> columns;
};
using Scope = std::vector<ScopeSource>;

// Sources in the order of their first column, columns in input order; qualifiers byte-exact.
Scope group_columns_by_source(const InputColumns& cols);
// Whether a source (only those named `qualifier`, when given) has a column of exactly `name`.
bool find_named_column(const Scope& scope, const std::optional<std::string>& qualifier, const std::string& name);
Scope extend_scope(const Scope& first, const Scope& second);

// The output position an ORDER BY item of a set operation names: an unqualified output name
// or a 1-based position literal. NoSuchColumn for an unknown name; Unsupported otherwise.
SqlResult<size_t> resolve_setop_order_by(const PlanExpr& item, const std::vector<std::string>& names);

// Whether every join, in some order, links to the sources before it by an equality whose sides
// are qualified one by the join's binding and one by the bindings already known.
bool joins_connected(const std::string& from_name, const std::vector<parser::Join>& joins);

// The rows of one recursive-CTE iteration as a query: VALUES of literals, or, without rows, a
// query of `width` columns that yields nothing.
parser::SelectQuery rows_as_query(size_t width, const std::vector<std::vector<Value>>& rows);

}  // namespace sql::executor
