// Ordinary (non-recursive) CTEs have no node of their own in a plan: every FROM item naming one
// becomes a derived table over a copy of the CTE's query. This is that walk, and the test that
// tells a recursive CTE (its body names itself). The query translation resolves each CTE
// against the ones written before it and the finished query against all of them; the
// recursive-CTE runner resolves a query against the rows of each iteration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/plan/plan.h"

namespace sql::parser {

struct CteBinding {
    std::string name;
    std::vector<std::string> columns;  // declared column names, possibly none
    SelectQuery query;                 // already resolved against the CTEs written before it
};

// Names are compared byte for byte; the first binding of a name wins. None of these fail; an
// empty binding list leaves the plan unchanged. The query's own recursive `ctes` are not visited.
void resolve_cte_refs(SelectQuery& q, const std::vector<CteBinding>& bindings);
void resolve_cte_refs_in_query(QueryBody& body, const std::vector<CteBinding>& bindings);
void resolve_cte_refs_in_expr(PlanExpr& e, const std::vector<CteBinding>& bindings);
void resolve_cte_ref(TableRef& t, const std::vector<CteBinding>& bindings);

// Whether any FROM item of the body (subqueries followed into their bodies) names `name`.
bool body_references_name(const QueryBody& body, std::string_view name);
bool expr_references_name(const PlanExpr& e, std::string_view name);

// The number of nodes (expressions, select items, FROM items, bodies) of a query, counting
// stops once it passes `cap`: translation refuses plans that copies (of CTEs, of operands) blew up.
size_t query_plan_size(const SelectQuery& q, size_t cap);
// The same for one expression; BETWEEN and a simple CASE copy their operand, so translation
// checks the operand's size before each copy.
size_t expr_plan_size(const PlanExpr& e, size_t cap);
inline constexpr size_t kMaxPlanNodes = 500'000;

}  // namespace sql::parser
