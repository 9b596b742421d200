// Compiled filters and key bounds.
#include "sql/src/exec/scan/filter.h"

#include "sql/src/value/ops.h"

namespace sql::executor {

namespace {

using P = PlanExpr;
using parser::BinOp;

// Swapping the operands flips the direction of an ordering: 5 < a is read as a > 5. Eq and Ne hold
// either way round.
BinOp mirrored(BinOp op) {
    switch (op) {
        case BinOp::Lt: return BinOp::Gt;
        case BinOp::Gt: return BinOp::Lt;
        case BinOp::Le: return BinOp::Ge;
        case BinOp::Ge: return BinOp::Le;
        default: return op;
    }
}

// Flattens nested ANDs left to right, an order the caller's first-equality and last-bound choices
// depend on. An OR is pushed whole and not descended into, since neither of its sides must hold
// alone. Conjuncts that are not binary are dropped, which can only leave the bounds wider.
void walk_and(const PlanExpr& e, std::vector<const P::Binary*>& out) {
    const auto* b = e.as<P::Binary>();
    if (!b) return;
    if (b->op == BinOp::And) {
        walk_and(*b->left, out);
        walk_and(*b->right, out);
        return;
    }
    out.push_back(b);
}

}  // namespace

SqlResult<bool> CompiledFilter::eval_comparisons(std::span<const PushedPredicate> predicates,
                                                 std::span<const Value> cells) {
    bool answer = true;
    for (const auto& p : predicates) {
        if (p.column >= cells.size())
            return std::unexpected(SqlError::make(SqlErrorKind::Evaluation,
                                                  "bound column " + std::to_string(p.column) + " out of range"));
        const Value& cell = cells[p.column];
        // A NULL on either side means the row cannot match, but the loop goes on, so a later
        // incomparable pair still raises its error. A comparison that is plainly false returns at
        // once, and predicates after it are not looked at.
        if (cell.is_null() || p.value.is_null()) {
            answer = false;
            continue;
        }
        CmpOutcome c = sql_compare(cell, p.value);
        if (c == CmpOutcome::Incomparable)
            return std::unexpected(SqlError::make(SqlErrorKind::Evaluation,
                                                  "cannot compare " + cell.debug() + " and " + p.value.debug()));
        if (!compare_result_to_bool(p.op, c).as_bool()) return false;
    }
    return answer;
}

// The result says whether to continue, not whether the row matched: a rejected row gives true.
// When predicates are set, WHERE is not consulted; with neither, every row matches. With limit 2,
// the second match is stored and then returns false.
SqlResult<bool> CompiledFilter::test(const PlanExpr* where, const InputColumns& cols, std::span<const Value> params,
                                     uint64_t row_id, std::span<const Value> cells) {
    ++examined;
    bool accept = true;
    if (predicates) {
        auto r = eval_comparisons(*predicates, cells);
        if (!r) return std::unexpected(r.error());
        accept = *r;
    } else if (where) {
        auto v = eval_expr(*where, cols, cells, params);
        if (!v) return std::unexpected(v.error());
        accept = v->kind() == Value::Kind::Bool && v->as_bool();
    }
    if (!accept) return true;
    matches.push_back(row_id);
    return matches.size() < limit;
}

// Yields nothing when the expression is not a constant, including a parameter index beyond those
// supplied. Negation recurses, so a negated parameter or a double negation works too, while
// negating a constant that is neither INT nor DOUBLE yields nothing.
std::optional<Value> constant_operand(const PlanExpr& e, std::span<const Value> params) {
    if (const auto* l = e.as<P::Literal>()) return l->value;
    if (e.as<P::Binary>() || e.as<P::Func>()) return fold_constant(e, params);
    if (const auto* p = e.as<P::Param>()) {
        if (p->index < params.size()) return params[p->index];
        return std::nullopt;
    }
    if (const auto* u = e.as<P::Unary>(); u && u->op == parser::UnaryOp::Neg) {
        auto c = constant_operand(*u->expr, params);
        if (!c) return std::nullopt;
        if (c->kind() == Value::Kind::Int)
            return Value::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(c->as_int())));
        if (c->kind() == Value::Kind::Double) return Value::real(-c->as_double());
    }
    return std::nullopt;
}

// A column reference by name needs a binding, and its qualifier, if it has one, must equal that
// binding. A reference by position ignores the binding and indexes columns directly, so columns
// must be listed in the same order as the positions the expression uses.
std::optional<std::string> bound_column_name(const PlanExpr& e, const std::optional<std::string>& binding,
                                             const std::vector<Column>& columns) {
    if (const auto* c = e.as<P::Column>()) {
        if (!binding) return std::nullopt;
        if (c->table && *c->table != *binding) return std::nullopt;
        for (const auto& col : columns)
            if (col.name == c->name) return c->name;
        return std::nullopt;
    }
    if (const auto* c = e.as<P::Col>()) {
        if (c->pos < columns.size()) return columns[c->pos].name;
    }
    return std::nullopt;
}

// Gathers bounds from the top-level conjuncts only. For a > 3 AND a <= 9 AND b = 7 it returns a
// from 3 exclusive to 9 inclusive, then b from 7 to 7 inclusive. Whatever is skipped here merely
// widens the candidates, because the filter runs on each row afterwards.
std::vector<ColumnBound> extract_column_bounds(const PlanExpr& where, const std::optional<std::string>& binding,
                                               std::span<const Value> params, const Table& table) {
    std::vector<const P::Binary*> conjuncts;
    walk_and(where, conjuncts);
    std::optional<ColumnBound> range;
    std::optional<std::pair<std::string, Value>> equality;
    for (const P::Binary* b : conjuncts) {
        if (!is_comparison(b->op)) continue;
        std::optional<std::string> col;
        std::optional<Value> val;
        BinOp op = b->op;
        auto l = bound_column_name(*b->left, binding, table.columns);
        auto r = constant_operand(*b->right, params);
        if (l && r) {
            col = std::move(l);
            val = std::move(r);
        } else {
            // Column and constant may stand the other way round, so the second try swaps the sides
            // and mirrors the operator. A comparison of two columns fails both tries and is
            // skipped.
            auto l2 = bound_column_name(*b->right, binding, table.columns);
            auto r2 = constant_operand(*b->left, params);
            if (!l2 || !r2) continue;
            col = std::move(l2);
            val = std::move(r2);
            op = mirrored(op);
        }
        if (op == BinOp::Eq) {
            // The first equality is kept and later ones, on whatever column, add no bound.
            if (!equality) equality.emplace(*col, std::move(*val));
            continue;
        }
        if (op == BinOp::Ne) continue;
        bool upper = op == BinOp::Lt || op == BinOp::Le;
        KeyBound kb{(op == BinOp::Le || op == BinOp::Ge) ? KeyBound::Kind::Inclusive : KeyBound::Kind::Exclusive,
                    std::move(*val)};
        // The first ordering comparison fixes the range's column; those on other columns are
        // ignored. On the same column a later bound replaces an earlier one on that side without
        // comparing them: a > 8 AND a > 3 leaves 3, which is looser but still covers every
        // matching row.
        if (!range) {
            range = ColumnBound{};
            range->column = *col;
            (upper ? range->upper : range->lower) = std::move(kb);
        } else if (range->column == *col) {
            (upper ? range->upper : range->lower) = std::move(kb);
        }
    }
    std::vector<ColumnBound> out;
    if (range) out.push_back(*range);
    // An equality on the range's own column is left out, so callers never get two bounds for one
    // column. The range comes first, and callers that try bounds in order probe it before the
    // equality.
    if (equality && (!range || range->column != equality->first)) {
        ColumnBound eq;
        eq.column = equality->first;
        eq.lower = KeyBound{KeyBound::Kind::Inclusive, equality->second};
        eq.upper = KeyBound{KeyBound::Kind::Inclusive, equality->second};
        out.push_back(std::move(eq));
    }
    return out;
}

}  // namespace sql::executor
