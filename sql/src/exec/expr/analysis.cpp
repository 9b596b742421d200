// Expression analysis walkers and the grouping helpers over expressions.
#include "sql/src/exec/expr/analysis.h"

#include <algorithm>

#include "sql/src/value/cast.h"
#include "sql/src/value/ops.h"

namespace sql::executor {

namespace {

using P = PlanExpr;
using parser::BinOp;

// Visits the children of a node in walker order; subquery nodes are not entered.
template <class F>
bool any_child(const PlanExpr& e, F f) {
    // Stops at the first child for which f answers true, so f can be a search, or a full visit if
    // it answers false throughout (as in param_span). Leaves and subquery nodes end in the last
    // branch, so the tested expression of an InSubquery or CorrIn is not visited either;
    // refs_outer takes both apart before it comes here.
    return std::visit(
        [&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Binary>) {
                return f(*n.left) || f(*n.right);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                return f(*n.expr);
            } else if constexpr (std::is_same_v<T, P::Aggregate>) {
                return n.arg && f(*n.arg);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                for (const auto& a : n.args)
                    if (f(a)) return true;
                return false;
            } else if constexpr (std::is_same_v<T, P::In>) {
                if (f(*n.expr)) return true;
                for (const auto& a : n.list)
                    if (f(a)) return true;
                return false;
            } else if constexpr (std::is_same_v<T, P::Window>) {
                for (const auto& a : n.partition_by)
                    if (f(a)) return true;
                for (const auto& o : n.order_by)
                    if (f(o.expr)) return true;
                return n.func.arg && f(*n.func.arg);
            } else {
                return false;
            }
        },
        e.node);
}

// The node kinds that hold a query of their own. Subquery and InSubquery are refused by binding
// and evaluation; CorrScalar and CorrIn pass binding and carry the outer expressions their query
// depends on.
bool is_subquery_node(const PlanExpr& e) {
    return e.as<P::Subquery>() || e.as<P::InSubquery>() || e.as<P::CorrScalar>() || e.as<P::CorrIn>();
}

// Declared ahead because the walk is mutually recursive: refs_outer enters a nested query through
// references_outer_columns, and refs_outer_body comes back here for the expressions in it.
bool refs_outer(const PlanExpr& e, size_t base);

bool refs_outer_body(const parser::QueryBody& b, size_t base) {
    if (const auto* s = std::get_if<parser::QueryBody::SetOp>(&b.node))
        return refs_outer_body(*s->left, base) || refs_outer_body(*s->right, base);
    if (const auto* v = std::get_if<parser::QueryBody::Values>(&b.node)) {
        for (const auto& row : v->rows)
            for (const auto& x : row)
                if (refs_outer(x, base)) return true;
        return false;
    }
    // Set operations and VALUES have returned by now, so this must be a SELECT; std::get throws on
    // any other alternative. A clause left out of the walk below would let a query that reads an
    // outer slot pass as one that does not.
    const auto& sel = *std::get<parser::Box<parser::SelectStmt>>(b.node);
    for (const auto& it : sel.projection)
        if (it.kind == parser::SelectItem::Kind::Expr && refs_outer(it.expr, base)) return true;
    if (sel.filter && refs_outer(*sel.filter, base)) return true;
    for (const auto& j : sel.joins) {
        if (refs_outer(j.on, base)) return true;
        if (j.table.subquery && refs_outer_body(j.table.subquery->body, base)) return true;
    }
    if (sel.from && sel.from->subquery && refs_outer_body(sel.from->subquery->body, base)) return true;
    for (const auto& g : sel.group_by)
        if (refs_outer(g, base)) return true;
    if (sel.having && refs_outer(*sel.having, base)) return true;
    for (const auto& o : sel.order_by)
        if (refs_outer(o.expr, base)) return true;
    return false;
}

bool refs_outer(const PlanExpr& e, size_t base) {
    // With base 2, slot 1 does not count and slot 2 does.
    if (const auto* p = e.as<P::Param>()) return p->index >= base;
    if (const auto* s = e.as<P::Subquery>()) return s->query && references_outer_columns(*s->query, base);
    if (const auto* s = e.as<P::InSubquery>())
        return refs_outer(*s->expr, base) || (s->query && references_outer_columns(*s->query, base));
    // The outer expressions are read against the enclosing query's row and are not part of
    // c->query, so walking the query alone would miss a slot they use.
    if (const auto* c = e.as<P::CorrScalar>()) {
        for (const auto& o : c->outer)
            if (refs_outer(o, base)) return true;
        return c->query && references_outer_columns(*c->query, base);
    }
    if (const auto* c = e.as<P::CorrIn>()) {
        if (refs_outer(*c->expr, base)) return true;
        for (const auto& o : c->outer)
            if (refs_outer(o, base)) return true;
        return c->query && references_outer_columns(*c->query, base);
    }
    return any_child(e, [&](const PlanExpr& c) { return refs_outer(c, base); });
}

// Appends positions in walk order, duplicates included. When it answers false, out may already
// hold the positions of the parts walked before the failure, so the caller must drop it, as
// referenced_columns does.
bool collect_columns(const PlanExpr& e, const InputColumns& cols, std::vector<size_t>& out) {
    if (const auto* c = e.as<P::Column>()) {
        auto pos = resolve_column(cols, c->table, c->name);
        if (!pos) return false;
        out.push_back(*pos);
        return true;
    }
    if (const auto* c = e.as<P::Col>()) {
        out.push_back(c->pos);
        return true;
    }
    if (e.as<P::Literal>() || e.as<P::Param>()) return true;
    if (e.as<P::Aggregate>() || e.as<P::Window>() || is_subquery_node(e)) return false;
    // The two negations turn any_child into a test of all children: the callback answers true for
    // a child that failed, which ends the walk.
    return !any_child(e, [&](const PlanExpr& c) { return !collect_columns(c, cols, out); });
}

// The operator for swapped operands, not its logical negation: 5 < c becomes c > 5, not c >= 5.
// Symmetric operators such as Eq come back unchanged.
BinOp mirror(BinOp op) {
    switch (op) {
        case BinOp::Lt: return BinOp::Gt;
        case BinOp::Gt: return BinOp::Lt;
        case BinOp::Le: return BinOp::Ge;
        case BinOp::Ge: return BinOp::Le;
        default: return op;
    }
}

// Unlike is_constant_expr this accepts a Param, because the callers have the parameter values at
// hand. A call without arguments passes too, now() included, which is why fold_constant also asks
// contains_volatile.
bool over_constants(const PlanExpr& e) {
    if (e.as<P::Literal>() || e.as<P::Param>()) return true;
    if (const auto* b = e.as<P::Binary>()) return over_constants(*b->left) && over_constants(*b->right);
    if (const auto* u = e.as<P::Unary>()) return over_constants(*u->expr);
    if (const auto* f = e.as<P::Func>()) {
        for (const auto& a : f->args)
            if (!over_constants(a)) return false;
        return true;
    }
    return false;
}

std::optional<Value> constant_of(const PlanExpr& e, std::span<const Value> params) {
    if (const auto* l = e.as<P::Literal>()) return l->value;
    // A parameter whose index lies past params falls through to fold_constant, which takes only a
    // Binary or Func at the top and so answers nothing; the comparison is then not pushed.
    if (const auto* p = e.as<P::Param>(); p && p->index < params.size()) return params[p->index];
    // A bound over the parameters (`BETWEEN $1 AND $1 + 99`) is one constant for the whole scan.
    return fold_constant(e, params);
}

// All or nothing: true only when the whole tree was turned into predicates. On false, out may hold
// the leading conjuncts. For `a = 1 AND b + 1 = 2` the first is appended, then the second fails
// because neither side is a bare column; pushdown_predicates throws the vector away.
bool push(const PlanExpr& e, std::span<const Value> params, std::vector<PushedPredicate>& out) {
    const auto* b = e.as<P::Binary>();
    if (!b) return false;
    if (b->op == BinOp::And) return push(*b->left, params, out) && push(*b->right, params, out);
    if (!is_comparison(b->op)) return false;
    if (const auto* c = b->left->as<P::Col>()) {
        if (auto v = constant_of(*b->right, params)) {
            out.push_back({c->pos, b->op, std::move(*v)});
            return true;
        }
    }
    // The constant stands on the left here, so the operator is mirrored to keep the column first:
    // 10 >= c is stored as c <= 10.
    if (const auto* c = b->right->as<P::Col>()) {
        if (auto v = constant_of(*b->left, params)) {
            out.push_back({c->pos, mirror(b->op), std::move(*v)});
            return true;
        }
    }
    return false;
}

SqlError analysis_error(std::string m) { return SqlError::make(SqlErrorKind::Evaluation, std::move(m)); }

// An addition overflows only when both operands have the same sign, so the sign of a alone tells
// which limit was passed.
i128 sat_add(i128 a, i128 b) {
    i128 r;
    if (__builtin_add_overflow(a, b, &r)) return a < 0 ? kI128Min : kI128Max;
    return r;
}

// Mantissa 1234 at scale 2 gives 1234 / 100 = 12.34. Both parts are converted to double first, so
// a large mantissa is rounded.
double decimal_double(const Decimal& d) {
    return static_cast<double>(d.mantissa) / static_cast<double>(pow10_saturating(d.scale));
}

}  // namespace

std::optional<Value> fold_constant(const PlanExpr& e, std::span<const Value> params) {
    // over_constants guarantees that no column is read, so an empty column list and an empty row
    // are enough for the evaluation below. With $1 = 1, `$1 + 99` folds to 100.
    if (!(e.as<P::Binary>() || e.as<P::Func>()) || !over_constants(e) || contains_volatile(e)) return std::nullopt;
    static const InputColumns kNone;
    auto v = eval_expr(e, kNone, {}, params);
    if (!v) return std::nullopt;
    return std::move(*v);
}

bool contains_volatile(const PlanExpr& e) {
    // A subquery counts as volatile, so no caller folds it early or takes it as row-local. The
    // test has to come before any_child, which does not enter such nodes.
    if (is_subquery_node(e)) return true;
    if (const auto* f = e.as<P::Func>();
        f && (f->func.kind == parser::ScalarKind::Now || f->func.kind == parser::ScalarKind::Random))
        return true;
    return any_child(e, contains_volatile);
}

bool contains_subquery(const PlanExpr& e) {
    if (is_subquery_node(e)) return true;
    return any_child(e, contains_subquery);
}

bool contains_correlated_subquery(const PlanExpr& e) {
    if (e.as<P::CorrScalar>() || e.as<P::CorrIn>()) return true;
    return any_child(e, contains_correlated_subquery);
}

bool contains_window_call(const PlanExpr& e) {
    if (e.as<P::Window>()) return true;
    return any_child(e, contains_window_call);
}

size_t param_span(const PlanExpr& e) {
    if (const auto* p = e.as<P::Param>()) return p->index + 1;
    // The outer values occupy slots from base upwards: base 2 with two outer expressions means
    // slots 2 and 3, a span of 4.
    if (const auto* c = e.as<P::CorrScalar>()) return c->base + c->outer.size();
    if (const auto* c = e.as<P::CorrIn>()) return std::max(c->base + c->outer.size(), param_span(*c->expr));
    size_t span = 0;
    // The callback answers false each time so that all children are visited; a true would end the
    // walk and leave the maximum too low.
    any_child(e, [&](const PlanExpr& c) {
        span = std::max(span, param_span(c));
        return false;
    });
    return span;
}

std::optional<std::vector<size_t>> referenced_columns(const PlanExpr& e, const InputColumns& cols) {
    std::vector<size_t> out;
    if (!collect_columns(e, cols, out)) return std::nullopt;
    // std::unique drops only neighbouring duplicates, so the sort must come first: 3, 1, 3 becomes
    // 1, 3.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool references_outer_columns(const parser::SelectQuery& q, size_t base) {
    if (refs_outer_body(q.body, base)) return true;
    for (const auto& o : q.order_by)
        if (refs_outer(o.expr, base)) return true;
    return false;
}

void extract_window_calls(PlanExpr& e, std::vector<PlanExpr>& calls, size_t base) {
    // With base 4 and calls empty, the first call becomes Param 4, a different one Param 5, and a
    // repeat of the first Param 4 again. Passing the same vector for several expressions keeps the
    // slots shared among them, so entries must not be reordered or removed in between. A window
    // call's own arguments are not entered; they travel with the copy in calls.
    if (e.as<P::Window>()) {
        size_t idx = calls.size();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == e) {
                idx = i;
                break;
            }
        if (idx == calls.size()) calls.push_back(e);
        e = PlanExpr(P::Param{base + idx});
        return;
    }
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Binary>) {
                extract_window_calls(*n.left, calls, base);
                extract_window_calls(*n.right, calls, base);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                extract_window_calls(*n.expr, calls, base);
            } else if constexpr (std::is_same_v<T, P::Aggregate>) {
                if (n.arg) extract_window_calls(*n.arg, calls, base);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                for (auto& a : n.args) extract_window_calls(a, calls, base);
            } else if constexpr (std::is_same_v<T, P::In>) {
                extract_window_calls(*n.expr, calls, base);
                for (auto& a : n.list) extract_window_calls(a, calls, base);
            }
        },
        e.node);
}

SqlResult<void> coerce_literal(PlanExpr& e, SqlType type) {
    auto* l = e.as<P::Literal>();
    if (!l || l->value.kind() != Value::Kind::Text) return {};
    // NULL and numeric literals are not of kind Text and have returned above. The value is
    // replaced only after the cast succeeded, so a failure leaves the literal as it was.
    auto v = cast_value(l->value, type);
    if (!v) return std::unexpected(v.error());
    l->value = std::move(*v);
    return {};
}

bool expr_is_row_local(const PlanExpr& e, size_t available_slots) {
    // With two slots available, slot 1 (span 2) is accepted and slot 2 (span 3) is refused.
    // Uncorrelated subquery nodes are refused through contains_volatile.
    return !contains_correlated_subquery(e) && !contains_window_call(e) && param_span(e) <= available_slots &&
           !contains_volatile(e);
}

std::optional<std::vector<PushedPredicate>> pushdown_predicates(const PlanExpr& where, std::span<const Value> params) {
    std::vector<PushedPredicate> out;
    if (!push(where, params, out)) return std::nullopt;
    return out;
}

void substitute_aggregate_values(PlanExpr& e, std::span<const std::pair<PlanExpr, Value>> items) {
    // An aggregate is matched as a whole and its argument is not entered. One without an equal
    // item stays in place, and the plain row evaluator answers it with an error.
    if (e.as<P::Aggregate>()) {
        for (const auto& [expr, value] : items)
            if (expr == e) {
                e = PlanExpr::literal(value);
                return;
            }
        return;
    }
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Binary>) {
                substitute_aggregate_values(*n.left, items);
                substitute_aggregate_values(*n.right, items);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                substitute_aggregate_values(*n.expr, items);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                for (auto& a : n.args) substitute_aggregate_values(a, items);
            } else if constexpr (std::is_same_v<T, P::In>) {
                substitute_aggregate_values(*n.expr, items);
                for (auto& a : n.list) substitute_aggregate_values(a, items);
            }
        },
        e.node);
}

Value SumAcc::result() const {
    if (const auto* i = std::get_if<int64_t>(&sum)) return Value::integer(*i);
    if (const auto* d = std::get_if<double>(&sum)) return Value::real(*d);
    if (const auto* m = std::get_if<Decimal>(&sum)) return Value::decimal(*m);
    // No value was added: the SUM of no rows is NULL, not 0.
    return Value::null();
}

// The type of the sum only widens, from integer to decimal to double, and a narrower value is
// converted to the type already held. Adding 2, then decimal 0.5, then double 1.0 gives integer 2,
// decimal 2.5, double 3.5. NULL has no case of its own and would end in the error of the default
// branch, so the caller must leave NULLs out.
SqlResult<void> sum_accumulate(SumAcc& acc, const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Int:
        case K::Timestamp: {
            int64_t x = v.as_int();
            if (std::holds_alternative<std::monostate>(acc.sum)) {
                acc.sum = x;
            } else if (auto* i = std::get_if<int64_t>(&acc.sum)) {
                // The builtin stores the wrapped result even when it reports overflow, so acc
                // holds no usable total after this error and the caller must give up the sum.
                if (__builtin_add_overflow(*i, x, i))
                    return std::unexpected(analysis_error("bigint out of range"));
            } else if (auto* d = std::get_if<double>(&acc.sum)) {
                *d += static_cast<double>(x);
            } else {
                Decimal& m = std::get<Decimal>(acc.sum);
                // The integer is brought to the sum's scale first: 1.25 is held as 125 at scale 2,
                // so adding 5 is 125 + 500 = 625, read as 6.25. Decimal sums stop at the 128-bit
                // limits instead of failing as integer sums do.
                m.mantissa = sat_add(m.mantissa, scale_up_saturating(x, m.scale));
            }
            return {};
        }
        case K::Double: {
            double x = v.as_double();
            if (auto* i = std::get_if<int64_t>(&acc.sum)) acc.sum = static_cast<double>(*i) + x;
            else if (auto* m = std::get_if<Decimal>(&acc.sum)) acc.sum = decimal_double(*m) + x;
            else if (auto* d = std::get_if<double>(&acc.sum)) *d += x;
            else acc.sum = x;
            return {};
        }
        case K::Decimal: {
            const Decimal& x = v.as_decimal();
            if (std::holds_alternative<std::monostate>(acc.sum)) {
                acc.sum = x;
            } else if (auto* i = std::get_if<int64_t>(&acc.sum)) {
                acc.sum = Decimal{sat_add(scale_up_saturating(*i, x.scale), x.mantissa), x.scale};
            } else if (auto* d = std::get_if<double>(&acc.sum)) {
                *d += decimal_double(x);
            } else {
                Decimal& m = std::get<Decimal>(acc.sum);
                // Both sides move to the larger scale, so no digits are lost: 1.5 (15 at scale 1)
                // plus 0.125 (125 at scale 3) is 1500 + 125 = 1625 at scale 3. The scale of the
                // sum therefore never shrinks.
                uint32_t s = std::max(m.scale, x.scale);
                m = Decimal{sat_add(scale_up_saturating(m.mantissa, s - m.scale), scale_up_saturating(x.mantissa, s - x.scale)), s};
            }
            return {};
        }
        default: return std::unexpected(analysis_error("SUM over non-numeric value " + v.debug()));
    }
}

}  // namespace sql::executor
