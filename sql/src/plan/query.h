// Query translation: a parsed query (SELECT, VALUES, set operation, WITH ...) to a SelectQuery,
// with its FROM item and joins, select list, ORDER BY, LIMIT and OFFSET, and the refusals of
// every form the runner cannot carry out. Called by the statement translator, by the DML
// translators (target tables, RETURNING lists) and by expression translation for subqueries.
// Pure functions of the syntax tree and the caller's placeholder counter.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/src/value/error.h"
#include "sql/src/plan/plan.h"
#include "sql/src/syntax/ast.h"

namespace sql::parser {

SqlResult<SelectQuery> translate_query(const syntax::Query& q, uint64_t& placeholders);

// The items of an ORDER BY; "ORDER BY ALL" is refused by the caller that sees the flag.
SqlResult<std::vector<OrderItem>> translate_order_by(const std::vector<syntax::OrderByExpr>& items,
                                                     uint64_t& placeholders);

// A LIMIT, OFFSET or DELETE ... LIMIT value: an unsigned 64-bit number literal or a placeholder.
SqlResult<LimitValue> translate_limit(const syntax::Expr& e, uint64_t& placeholders);

// One SELECT without its query's ORDER BY, LIMIT and OFFSET (the query translation fills them).
SqlResult<SelectStmt> translate_select(const syntax::Select& s, uint64_t& placeholders);

SqlResult<TableRef> translate_table_factor(const syntax::TableFactor& f, uint64_t& placeholders);

SqlResult<SelectItem> translate_select_item(const syntax::SelectItem& item, uint64_t& placeholders);

// The body of a query whose body is a set operation or VALUES (and, recursively, its branches).
SqlResult<QueryBody> translate_query_body(const syntax::SetExpr& body, uint64_t& placeholders);

// EXISTS reads no column of its subquery: each SELECT of the body selects the literal 1, and a
// grouped SELECT is wrapped in a derived table "__exists" so its groups, not its rows, count.
void rewrite_exists_query(QueryBody& body);

}  // namespace sql::parser
