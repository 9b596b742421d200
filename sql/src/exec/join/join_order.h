// The order in which the SELECT runner joins its sources. Before anything is read, an inner join
// whose WHERE keys a joined table smaller than the FROM table may drive from that table instead
// (the two table references change places), and a chain of two or more inner joins is placed
// greedily: at each step the smallest table whose ON condition can be evaluated against the
// tables already placed. Both decide from the stores' row counts alone and never read rows. The
// runner inside a transaction keeps the written order. A bare * still lists the sources in the
// written order (columns_in_written_order). Called by the SELECT runner.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/exec/expr/eval.h"

namespace sql {
class TableAccess;
}

namespace sql::executor {

// The binding name of a FROM item: its alias, else its name.
std::string binding_name(const parser::TableRef& ref);

// Whether WHERE's top-level AND chain holds a column = constant conjunct for the binding (a
// qualified column of that binding, or an unqualified one).
bool where_has_equality_key(const PlanExpr& where, const std::string& binding, std::span<const Value> params);

// Whether the clause can be evaluated once the bindings in `placed` are joined: every column of
// ON is qualified by the clause's own binding or a placed one, and some AND-conjunct X = Y
// compares an expression of the clause's binding alone with one of placed bindings alone.
bool join_clause_ready(const parser::Join& clause, std::span<const std::string> placed);
// Whether, starting from `start`, some clause not yet placed is always ready until all are.
bool joins_orderable(const std::string& start, std::span<const parser::Join> clauses);

// The bindings in written order: the FROM item, then each clause.
std::vector<std::string> written_bindings(const parser::SelectStmt& s);

// Exchanges the FROM table with the smallest keyed inner-joined table when that is strictly
// smaller; true when it did.
bool swap_driving_table(TableAccess& db, parser::SelectStmt& s, std::span<const Value> params);
// Places two or more inner, non-LATERAL clauses greedily by row count; true when the order
// changed.
bool order_joins(TableAccess& db, parser::SelectStmt& s);

// For a chain of inner, non-LATERAL joins: the equalities between a column of one source and a
// column of another, in WHERE (its columns qualified or, when every source is a stored table,
// named by a column only one of them has, both of one type family) and in the ON conditions,
// each attached to the ON condition of the clause at which both of its sources are joined, so
// every join matches on them instead of building a product first. WHERE keeps its terms (it is
// applied in full afterwards). With `reorder` the clauses are placed greedily as order_joins
// does, but against these equalities wherever they were written, so a source that is linked to
// the placed ones through any of them comes before one that is not. `written` are the bindings
// in the order the statement wrote them. Nothing when there is no such equality (the statement
// is left as it is); else whether the order changed.
std::optional<bool> place_join_equalities(TableAccess& db, parser::SelectStmt& s, std::span<const std::string> written,
                                          bool reorder);

// `cols` (grouped by qualifier, in executed order) regrouped in the order of `written`.
InputColumns columns_in_written_order(const InputColumns& cols, const std::vector<std::string>& written);

}  // namespace sql::executor
