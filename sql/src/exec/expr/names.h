// Output names, result types and the small operand rules of the query runner: the name a select
// item gets without an alias, the static type of an expression over the input columns, the
// expansion of * and t.* into output columns, LIMIT and OFFSET operands as counts, derived-table
// alias lists and the column references a SELECT reads. The SELECT runner and the RETURNING
// lists of row-changing statements call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/exec/expr/eval.h"

namespace sql::executor {

// The column's name for a column reference, the function or aggregate name for calls, "?column?"
// otherwise (PostgreSQL's name for a column without one). Names are not made unique.
std::string default_column_name(const PlanExpr& e);

// The static type of `e` over `cols` (named references resolved as the binder does), or nothing
// when only a value can tell. Never fails.
std::optional<SqlType> infer_expr_type(const PlanExpr& e, const InputColumns& cols);

// The positions of a conditional function's result branches: every argument of COALESCE,
// GREATEST and LEAST, the THEN and ELSE values of CASE; empty for any other function.
std::vector<size_t> result_branches(const parser::ScalarFunc& f, size_t args);

// The type the result branches of a conditional function meet in over `cols`. A TEXT literal is a
// value of a type still unknown that takes the other branches' type (as a quoted literal does in
// PostgreSQL); NULL and branches whose type only a value can tell take no part. `clash` holds the
// first two types that do not meet; `common` is then the first branch's type.
struct BranchTypes {
    std::optional<SqlType> common;
    std::optional<std::pair<SqlType, SqlType>> clash;
    bool text_literals = false;  // a TEXT literal is among the branches
};
BranchTypes branch_types(const parser::ScalarFunc& f, const std::vector<PlanExpr>& args, const InputColumns& cols);

// Makes every value of a result column a value of the column's announced type where the two are
// numbers of different kinds: an INT in a DECIMAL or DOUBLE column, a DECIMAL in a DOUBLE column
// is converted; a column announced narrower than a number it holds (or announced with no type
// while holding numbers only) is announced as the widest kind among them and its values
// converted. Values of other kinds are left as they are.
void conform_result_types(std::vector<uint8_t>& types, std::vector<Row>& rows);
// The column type a value of its kind belongs to; nothing for NULL.
std::optional<SqlType> value_sql_type(const Value& v);

struct ProjectionItem {
    std::string name;
    PlanExpr expr;
};
// * and t.* replaced by the columns they stand for, every item with its output name;
// NoSuchTable with the qualifier for a t.* that matches no column.
SqlResult<std::vector<ProjectionItem>> expand_projection(const std::vector<parser::SelectItem>& items,
                                                         const InputColumns& cols);

// A LIMIT, OFFSET or DELETE LIMIT operand (`context` names the clause) as a count.
SqlResult<std::optional<uint64_t>> resolve_limit(const std::optional<parser::LimitValue>& operand,
                                                 std::span<const Value> params, std::string_view context);

// Renames a derived table's columns by its alias list; SchemaMismatch when the counts differ.
SqlResult<std::vector<std::string>> apply_column_aliases(std::vector<std::string> names,
                                                         const std::vector<std::string>& aliases,
                                                         const std::string& binding);

// Which columns a SELECT reads: `all` for a bare *, the bindings read whole, and every named
// (qualifier, column) reference.
struct UsedColumns {
    bool all = false;
    std::set<std::string> whole_sources;
    std::set<std::pair<std::optional<std::string>, std::string>> names;
};
UsedColumns collect_used_column_names(const parser::SelectStmt& s);
// Positions of the source's columns the statement uses, ascending.
std::vector<size_t> used_column_positions(const UsedColumns& used, const std::string& binding,
                                          const std::vector<std::string>& columns);

// INSERT's rows, shared by the auto-commit and the transaction paths. row_with_defaults spreads the
// values of a column list over a row of the table's live columns, the others taking their
// DEFAULT (or NULL). fill_auto_increment numbers the NULL cells of the AUTO_INCREMENT column in
// row order from one reservation of `reserve(count)` and answers the last value it gave, if any.
Row row_with_defaults(const Table& live, std::span<const size_t> positions, std::vector<Value> values);
SqlResult<std::optional<int64_t>> fill_auto_increment(const Table& live, std::vector<Row>& rows,
                                                      const std::function<SqlResult<int64_t>(uint64_t)>& reserve);

}  // namespace sql::executor
