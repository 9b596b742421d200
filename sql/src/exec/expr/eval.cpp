// Binding and the row evaluator.
#include "sql/src/exec/expr/eval.h"

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/value/cast.h"
#include "sql/src/value/ops.h"

namespace sql::executor {

namespace {

using P = PlanExpr;
using parser::Box;
using parser::ValueSet;

std::unexpected<SqlError> eval_error(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, std::move(m)));
}

SqlResult<Box<PlanExpr>> bind_box(const Box<PlanExpr>& b, const InputColumns& cols) {
    // An empty box is a valid input, an aggregate or window call without an argument, and stays
    // empty; it must not be dereferenced.
    if (!b) return Box<PlanExpr>();
    auto r = bind_expr(*b, cols);
    if (!r) return std::unexpected(r.error());
    return Box<PlanExpr>(std::move(*r));
}

SqlResult<std::vector<PlanExpr>> bind_list(const std::vector<PlanExpr>& list, const InputColumns& cols) {
    std::vector<PlanExpr> out;
    out.reserve(list.size());
    for (const auto& e : list) {
        auto r = bind_expr(e, cols);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

std::string_view conditional_name(parser::ScalarKind k) {
    switch (k) {
        case parser::ScalarKind::Coalesce: return "COALESCE";
        case parser::ScalarKind::Least: return "LEAST";
        case parser::ScalarKind::Greatest: return "GREATEST";
        case parser::ScalarKind::NullIf: return "NULLIF";
        default: return "CASE";
    }
}

// The result branches of a conditional function (CASE, COALESCE, GREATEST, LEAST) brought to the
// one type they meet in, so that every value of the result has the type the result is announced
// with: a narrower number is cast to the wider (INT to DECIMAL, INT or DECIMAL to DOUBLE), a
// quoted literal and a parameter take the common type, and branches of types that do not meet
// (TEXT and INT) are refused as PostgreSQL refuses them.
SqlResult<void> unify_branches(const parser::ScalarFunc& f, std::vector<PlanExpr>& args, const InputColumns& cols) {
    const BranchTypes types = branch_types(f, args, cols);
    if (types.clash)
        return std::unexpected(SqlError::make(
            SqlErrorKind::SchemaMismatch, std::string(conditional_name(f.kind)) + " types " +
                                              std::string(sql_type_standard_name(types.clash->first)) + " and " +
                                              std::string(sql_type_standard_name(types.clash->second)) +
                                              " cannot be matched"));
    // The branches have no common type to bring them to, so they stay as they are.
    if (!types.common) return {};
    const SqlType to = *types.common;
    for (size_t i : result_branches(f, args.size())) {
        PlanExpr& b = args[i];
        if (const auto* l = b.as<P::Literal>()) {
            // A NULL literal fits any result type, and with TEXT as the common type no literal is
            // converted.
            if (l->value.is_null() || to == SqlType::Text) continue;
            // A quoted literal is converted once, at binding: in COALESCE(int_col, '7') it becomes
            // the integer 7. The price is that a malformed one such as 'x' fails the statement
            // even if no row would ever have chosen that branch.
            if (l->value.kind() == Value::Kind::Text) {
                auto v = cast_value(l->value, to);
                if (!v)
                    return eval_error("invalid input syntax for type " + std::string(sql_type_standard_name(to)) +
                                      ": " + quoted_name(l->value.as_text()));
                b = PlanExpr::literal(std::move(*v));
                continue;
            }
        }
        // A parameter's value is not known at binding, so its type is not inferred; it is wrapped
        // in a cast unless the target is TEXT. Other branches are wrapped only when their type is
        // known and differs from the common one.
        const bool param = b.as<P::Param>() != nullptr;
        auto t = param ? std::nullopt : infer_expr_type(b, cols);
        if (!param && (!t || *t == to)) continue;
        if (param && to == SqlType::Text) continue;
        parser::ScalarFunc cast;
        cast.kind = parser::ScalarKind::Cast;
        cast.cast_type = to;
        std::vector<PlanExpr> inner;
        // b refers to the element of args, which is emptied by this move and filled again by the
        // next statement with the cast around the old expression.
        inner.push_back(std::move(b));
        b = PlanExpr::func(cast, std::move(inner));
    }
    return {};
}

// Builds a new tree and leaves e untouched, so the same plan can be bound again. Children go
// through bind_expr rather than bind_node, so constant parts are folded from the bottom up: in `2
// * 3 + x` the product is already the literal 6 when the sum is built.
SqlResult<PlanExpr> bind_node(const PlanExpr& e, const InputColumns& cols) {
    if (const auto* c = e.as<P::Column>()) {
        auto pos = resolve_column(cols, c->table, c->name);
        if (!pos) return std::unexpected(pos.error());
        return PlanExpr(P::Col{*pos});
    }
    if (e.as<P::Col>() || e.as<P::Param>() || e.as<P::Literal>()) return e;
    if (const auto* b = e.as<P::Binary>()) {
        auto l = bind_expr(*b->left, cols);
        if (!l) return std::unexpected(l.error());
        auto r = bind_expr(*b->right, cols);
        if (!r) return std::unexpected(r.error());
        return PlanExpr::binary(b->op, std::move(*l), std::move(*r));
    }
    if (const auto* u = e.as<P::Unary>()) {
        auto x = bind_expr(*u->expr, cols);
        if (!x) return std::unexpected(x.error());
        return PlanExpr::unary(u->op, std::move(*x));
    }
    if (const auto* n = e.as<P::IsNull>()) {
        auto x = bind_expr(*n->expr, cols);
        if (!x) return std::unexpected(x.error());
        return PlanExpr(P::IsNull{std::move(*x), n->negated});
    }
    if (const auto* a = e.as<P::Aggregate>()) {
        auto x = bind_box(a->arg, cols);
        if (!x) return std::unexpected(x.error());
        return PlanExpr(P::Aggregate{a->func, std::move(*x), a->distinct});
    }
    if (const auto* f = e.as<P::Func>()) {
        auto args = bind_list(f->args, cols);
        if (!args) return std::unexpected(args.error());
        // Runs on the bound arguments, where names are positions and constant arguments have
        // already become literals that can be converted on the spot.
        if (auto u = unify_branches(f->func, *args, cols); !u) return std::unexpected(u.error());
        return PlanExpr::func(f->func, std::move(*args));
    }
    if (const auto* in = e.as<P::In>()) {
        auto x = bind_expr(*in->expr, cols);
        if (!x) return std::unexpected(x.error());
        auto list = bind_list(in->list, cols);
        if (!list) return std::unexpected(list.error());
        // The members are bound by now, so a folded one counts as a literal: `x IN (1, 1 + 1)`
        // gets a set of 1 and 2. An empty list stays an In node, whose evaluation has its own
        // answer for it. A single member that is not a literal keeps the whole list as In.
        bool all_literal = !list->empty();
        for (const auto& m : *list) all_literal = all_literal && m.as<P::Literal>();
        if (!all_literal) return PlanExpr(P::In{std::move(*x), std::move(*list), in->negated});
        auto set = std::make_shared<ValueSet>();
        bool has_null = false;
        for (const auto& m : *list) {
            const Value& v = m.as<P::Literal>()->value;
            // NULL is kept as a flag and not as a set member, because it never equals anything; it
            // only turns a miss into NULL.
            if (v.is_null()) has_null = true;
            else set->insert(v);
        }
        return PlanExpr(P::InSet{std::move(*x), std::move(set), has_null, in->negated});
    }
    if (const auto* s = e.as<P::InSet>()) {
        auto x = bind_expr(*s->expr, cols);
        if (!x) return std::unexpected(x.error());
        return PlanExpr(P::InSet{std::move(*x), s->set, s->has_null, s->negated});
    }
    if (e.as<P::Subquery>() || e.as<P::InSubquery>()) return eval_error("internal: unresolved subquery reached binding");
    if (const auto* c = e.as<P::CorrScalar>()) {
        // Only the outer expressions belong to the columns being bound here. The nested query has
        // its own columns and is passed on unchanged.
        auto outer = bind_list(c->outer, cols);
        if (!outer) return std::unexpected(outer.error());
        return PlanExpr(P::CorrScalar{c->query, std::move(*outer), c->base, c->agg_map, c->type});
    }
    if (const auto* c = e.as<P::CorrIn>()) {
        auto x = bind_expr(*c->expr, cols);
        if (!x) return std::unexpected(x.error());
        auto outer = bind_list(c->outer, cols);
        if (!outer) return std::unexpected(outer.error());
        return PlanExpr(P::CorrIn{std::move(*x), c->query, std::move(*outer), c->base, c->negated});
    }
    // All other node kinds have returned, so this must be a window call. A new kind without a
    // branch above would make std::get throw here.
    const auto& w = std::get<P::Window>(e.node);
    P::Window out;
    out.func.kind = w.func.kind;
    out.func.agg = w.func.agg;
    auto arg = bind_box(w.func.arg, cols);
    if (!arg) return std::unexpected(arg.error());
    out.func.arg = std::move(*arg);
    auto parts = bind_list(w.partition_by, cols);
    if (!parts) return std::unexpected(parts.error());
    out.partition_by = std::move(*parts);
    for (const auto& o : w.order_by) {
        auto x = bind_expr(o.expr, cols);
        if (!x) return std::unexpected(x.error());
        out.order_by.push_back(parser::OrderItem{std::move(*x), o.asc});
    }
    return PlanExpr(std::move(out));
}

// A value read in place: Col, Literal and Param nodes need no copy.
SqlResult<const Value*> direct(const PlanExpr& e, const EvalContext& ctx) {
    // There are three outcomes: an error, a pointer to the value, or a successful null pointer,
    // which means the node must go through eval. The pointer refers into the row, the plan or the
    // parameters and must not outlive them.
    if (const auto* c = e.as<P::Col>()) {
        const Value* v = ctx.column(c->pos);
        if (!v) return eval_error("bound column " + std::to_string(c->pos) + " out of range");
        return v;
    }
    if (const auto* l = e.as<P::Literal>()) return &l->value;
    if (const auto* p = e.as<P::Param>()) {
        // Indexes count from 0 and the message from 1: a missing index 0 is reported as $1.
        if (p->index >= ctx.params().size())
            return eval_error("missing bind parameter $" + std::to_string(p->index + 1));
        return &ctx.params()[p->index];
    }
    return static_cast<const Value*>(nullptr);
}

SqlResult<Value> eval_in_list(const Value& v, const std::vector<PlanExpr>& list, bool negated, const EvalContext& ctx) {
    // Nothing is in an empty list, not even NULL: IN is FALSE and NOT IN TRUE before the
    // tested value is looked at.
    if (list.empty()) return Value::boolean(negated);
    if (v.is_null()) return Value::null();
    bool null_seen = false;
    // A match ends the loop at once, even after a NULL, and later members are not evaluated. 2 IN
    // (1, NULL, 2) is TRUE, 3 IN (1, NULL) is NULL because the NULL might have been 3, and 3 NOT
    // IN (1, 2) is TRUE.
    for (const auto& m : list) {
        auto mv = eval(m, ctx);
        if (!mv) return std::unexpected(mv.error());
        if (mv->is_null()) {
            null_seen = true;
            continue;
        }
        if (sql_compare(v, *mv) == CmpOutcome::Equal) return Value::boolean(!negated);
    }
    if (null_seen) return Value::null();
    return Value::boolean(negated);
}

}  // namespace

const Value* JoinedRowContext::column(size_t i) const {
    static const Value kNull;
    // A position outside the map answers nullptr, which the evaluator turns into an error. That
    // differs from a source with no row for this result, which reads as NULL in all its columns.
    if (i >= map_.size()) return nullptr;
    const ColumnSource& cs = map_[i];
    uint32_t r = rows_[cs.source];
    if (r == kAbsentRow) return &kNull;
    const JoinedSource& s = sources_[cs.source];
    // Rows lie one after another in a flat array: row 2 of a source 3 wide, offset 1, is element 2
    // * 3 + 1 = 7. The cast widens the row number before the multiplication.
    return &s.values[static_cast<size_t>(r) * s.width + cs.offset];
}

SqlResult<size_t> resolve_column(const InputColumns& cols, const std::optional<std::string>& qualifier,
                                 const std::string& name) {
    std::optional<size_t> found;
    // The loop goes on after a match, because a second one must be reported as ambiguous instead
    // of the first being taken. Without a qualifier, the same name in two tables is such a case.
    for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].name != name) continue;
        if (qualifier && cols[i].qualifier != *qualifier) continue;
        if (found) return eval_error("ambiguous column " + name);
        found = i;
    }
    if (!found) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchColumn, name));
    return *found;
}

// A Param is not constant here, since binding has no parameter values; over_constants is the test
// that admits them. A call without arguments passes, so bind_expr asks contains_volatile as well.
bool is_constant_expr(const PlanExpr& e) {
    if (e.as<P::Literal>()) return true;
    if (const auto* b = e.as<P::Binary>()) return is_constant_expr(*b->left) && is_constant_expr(*b->right);
    if (const auto* u = e.as<P::Unary>()) return is_constant_expr(*u->expr);
    if (const auto* n = e.as<P::IsNull>()) return is_constant_expr(*n->expr);
    if (const auto* f = e.as<P::Func>()) {
        for (const auto& a : f->args)
            if (!is_constant_expr(a)) return false;
        return true;
    }
    if (const auto* in = e.as<P::In>()) {
        if (!is_constant_expr(*in->expr)) return false;
        for (const auto& a : in->list)
            if (!is_constant_expr(a)) return false;
        return true;
    }
    return false;
}

SqlResult<PlanExpr> bind_expr(const PlanExpr& e, const InputColumns& cols) {
    auto r = bind_node(e, cols);
    if (!r) return r;
    // Without the volatility test, now() or random() would be computed once at binding and
    // repeated for every row.
    if (r->as<P::Literal>() || !is_constant_expr(*r) || contains_volatile(*r)) return r;
    static const InputColumns kNone;
    // The empty row and parameter list suffice because is_constant_expr admits neither columns nor
    // parameters.
    OwnedRowContext ctx(kNone, {}, {});
    if (auto v = eval(*r, ctx)) return PlanExpr::literal(std::move(*v));
    return r;  // the error is raised if and when the node is evaluated
}

SqlResult<Value> in_list_test(const Value& v, const std::vector<PlanExpr>& list, bool negated,
                              const EvalContext& ctx) {
    return eval_in_list(v, list, negated, ctx);
}

SqlResult<Value> EvalContext::eval_node(const PlanExpr& e) const {
    return eval_error("internal: no group evaluator for " + parser::debug(e));
}

SqlResult<Value> eval(const PlanExpr& e, const EvalContext& ctx) {
    // Asked at every level of the recursion, before the node kind is looked at, so a grouped
    // context can answer whole expressions itself, aggregates included.
    if (ctx.evaluates_groups()) [[unlikely]]
        return ctx.eval_node(e);
    // The numbers are the positions of the alternatives in the node variant and must follow its
    // order. When a kind is moved or inserted there, these cases have to change too, or the
    // std::get calls throw.
    switch (e.node.index()) {
        case 0: {  // Column
            const auto& c = std::get<P::Column>(e.node);
            auto pos = resolve_column(ctx.columns(), c.table, c.name);
            if (!pos) return std::unexpected(pos.error());
            const Value* v = ctx.column(*pos);
            if (!v) return eval_error("column " + c.name + " out of range");
            return *v;
        }
        case 1:
        case 2:
        case 3: {
            auto v = direct(e, ctx);
            if (!v) return std::unexpected(v.error());
            // direct always gives a pointer for these kinds; the first star opens the result and
            // the second reads the value.
            return **v;
        }
        case 4: {
            const auto& b = std::get<P::Binary>(e.node);
            if (b.op == BinOp::And || b.op == BinOp::Or) {
                auto l = eval(*b.left, ctx);
                if (!l) return l;
                bool is_or = b.op == BinOp::Or;
                // FALSE AND x and TRUE OR x are settled by the left side, so the right one is not
                // evaluated and cannot raise an error. A NULL on the left does not settle it: NULL
                // AND FALSE is FALSE, hence the evaluation of the right side.
                if (l->kind() == Value::Kind::Bool && l->as_bool() == is_or) return Value::boolean(is_or);
                auto r = eval(*b.right, ctx);
                if (!r) return r;
                return and_or_3vl(*l, *r, is_or);
            }
            if (is_comparison(b.op)) {
                auto l = direct(*b.left, ctx);
                // The short way for comparisons needs both sides readable in place. If either is a
                // compound expression, control falls through to the general path below. An error
                // on the right is not returned here; it comes up again when the general path reads
                // that side.
                auto r = l && *l ? direct(*b.right, ctx) : SqlResult<const Value*>(nullptr);
                if (!l) return std::unexpected(l.error());
                if (*l && r && *r) {
                    if ((*l)->is_null() || (*r)->is_null()) return Value::null();
                    CmpOutcome c = sql_compare(**l, **r);
                    if (c == CmpOutcome::Incomparable)
                        return eval_error("cannot compare " + (*l)->debug() + " and " + (*r)->debug());
                    return compare_result_to_bool(b.op, c);
                }
            }
            // Columns, literals and parameters are read in place, not copied.
            auto ld = direct(*b.left, ctx);
            if (!ld) return std::unexpected(ld.error());
            // Storage for computed operands. It is declared outside the branches because lp and rp
            // may point to it until the operator has run.
            Value lv, rv;
            const Value* lp = *ld;
            if (!lp) {
                auto x = eval(*b.left, ctx);
                if (!x) return x;
                lv = std::move(*x);
                lp = &lv;
            }
            auto rd = direct(*b.right, ctx);
            if (!rd) return std::unexpected(rd.error());
            const Value* rp = *rd;
            if (!rp) {
                auto x = eval(*b.right, ctx);
                if (!x) return x;
                rv = std::move(*x);
                rp = &rv;
            }
            auto v = eval_binary_op(b.op, *lp, *rp);
            // Limits how far repeated text operations can grow a value; a result of exactly
            // kMaxTextResult bytes still passes.
            if (v && v->kind() == Value::Kind::Text && v->as_text().size() > kMaxTextResult)
                return eval_error("text result longer than " + std::to_string(kMaxTextResult) + " bytes");
            return v;
        }
        case 5: {
            const auto& u = std::get<P::Unary>(e.node);
            auto x = eval(*u.expr, ctx);
            if (!x) return x;
            return eval_unary_op(u.op, std::move(*x));
        }
        case 6: {
            const auto& n = std::get<P::IsNull>(e.node);
            auto d = direct(*n.expr, ctx);
            if (!d) return std::unexpected(d.error());
            // The inequality covers both forms: for a NULL value, IS NULL gives true != false,
            // which is TRUE, and IS NOT NULL gives true != true, which is FALSE.
            if (*d) return Value::boolean((*d)->is_null() != n.negated);
            auto x = eval(*n.expr, ctx);
            if (!x) return x;
            return Value::boolean(x->is_null() != n.negated);
        }
        case 7: return eval_error("aggregate function used outside an aggregated query");
        case 8: {
            const auto& f = std::get<P::Func>(e.node);
            // The arguments are handed over unevaluated along with the context, which leaves the
            // function to decide which of them to compute.
            return eval_scalar_func(f.func, f.args, ctx);
        }
        case 9: {
            const auto& in = std::get<P::In>(e.node);
            auto x = eval(*in.expr, ctx);
            if (!x) return x;
            return eval_in_list(*x, in.list, in.negated, ctx);
        }
        case 10: {
            const auto& s = std::get<P::InSet>(e.node);
            auto x = eval(*s.expr, ctx);
            if (!x) return x;
            // Follows the same rules as eval_in_list, with a lookup in place of the loop: a NULL
            // operand gives NULL unless the set is empty, a hit wins over a NULL member, and a
            // miss with a NULL member is NULL. So 5 NOT IN (1, NULL) is NULL, not TRUE.
            if (x->is_null()) return in_set_empty(s) ? Value::boolean(s.negated) : Value::null();
            if (s.set && s.set->contains(*x)) return Value::boolean(!s.negated);
            if (s.has_null) return Value::null();
            return Value::boolean(s.negated);
        }
        case 11:
        case 12: return eval_error("internal: unresolved subquery reached evaluation");
        case 13:
        case 14: return eval_error("internal: correlated subquery reached direct evaluation");
        // What remains is a window call. extract_window_calls replaces such calls by parameter
        // slots, so one that arrives here was not lifted out first.
        default:
            return std::unexpected(
                SqlError::make(SqlErrorKind::Unsupported, "window function only allowed in the SELECT list"));
    }
}

SqlResult<Value> eval_expr(const PlanExpr& e, const InputColumns& cols, std::span<const Value> row,
                           std::span<const Value> params) {
    // Also takes unbound expressions, whose names are then searched for in cols at each
    // evaluation. For many rows, binding once with bind_expr avoids that search.
    OwnedRowContext ctx(cols, row, params);
    return eval(e, ctx);
}

}  // namespace sql::executor
