// Read-only analysis of plan expressions for the query runner (volatility, subqueries, window
// calls, parameter slots, referenced columns), the lifting of window calls into parameter
// slots, the folding of TEXT literals towards a compared column's type, and the small pieces
// of grouping that work on expressions: scan pushdown of simple comparisons, the row-locality
// test, aggregate substitution and the SUM accumulator.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/src/exec/expr/eval.h"

namespace sql::executor {

bool contains_volatile(const PlanExpr& e);
bool contains_subquery(const PlanExpr& e);
bool contains_correlated_subquery(const PlanExpr& e);
bool contains_window_call(const PlanExpr& e);
// One more than the highest parameter slot read (0 when none).
size_t param_span(const PlanExpr& e);
// The sorted, distinct input positions read; nothing when the expression holds an aggregate, a
// subquery or a window call, or a name that does not resolve.
std::optional<std::vector<size_t>> referenced_columns(const PlanExpr& e, const InputColumns& cols);
// Whether the query reads a parameter slot at or above `base` anywhere, nested queries included.
bool references_outer_columns(const parser::SelectQuery& q, size_t base);
// Replaces each window call by Param(base + its index in `calls`), equal calls sharing a slot.
void extract_window_calls(PlanExpr& e, std::vector<PlanExpr>& calls, size_t base);
// Converts a TEXT literal in place to `type` with CAST; other nodes are left alone.
SqlResult<void> coerce_literal(PlanExpr& e, SqlType type);

// A WHERE conjunct is evaluated inside the scan only when this holds.
bool expr_is_row_local(const PlanExpr& e, size_t available_slots);

struct PushedPredicate {
    size_t column = 0;
    parser::BinOp op = parser::BinOp::Eq;
    Value value;
};
// The value of an operator or function call over literals and parameters only (`$1 + 99`),
// evaluated once; nothing when it reads anything else, is volatile (now(), random(), a subquery)
// or its evaluation fails (the row test then raises the error as it would have).
std::optional<Value> fold_constant(const PlanExpr& e, std::span<const Value> params);
// The whole bound WHERE as an AND-chain of comparisons of a column with a literal, a parameter or
// an expression fold_constant folds, or nothing.
std::optional<std::vector<PushedPredicate>> pushdown_predicates(const PlanExpr& where, std::span<const Value> params);

// Replaces every Aggregate node equal to an item's expression by a Literal of its value,
// looking through Binary, Unary, IsNull, Func arguments, In and InSet operands.
void substitute_aggregate_values(PlanExpr& e, std::span<const std::pair<PlanExpr, Value>> items);

// A running SUM: nothing yet, an integer, a floating or a decimal sum.
struct SumAcc {
    std::variant<std::monostate, int64_t, double, Decimal> sum;
    Value result() const;
};
// Adds one non-NULL value. An INT sum that leaves the 64-bit range is an evaluation error rather
// than a wrapped total; a non-numeric value fails with "SUM over non-numeric value <value>".
SqlResult<void> sum_accumulate(SumAcc& acc, const Value& v);

}  // namespace sql::executor
