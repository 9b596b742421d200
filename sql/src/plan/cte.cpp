// The CTE-reference walk over translated plans and the self-reference test of WITH RECURSIVE.
#include "sql/src/plan/cte.h"

#include <type_traits>
#include <variant>

namespace sql::parser {

namespace {

using P = PlanExpr;

// Hands the direct child expressions of a node to on_expr and its direct subqueries to on_query.
// It does not descend by itself; the callbacks recurse. Node types without a branch pass silently
// as leaves, so a new node type with children needs a branch here, or the resolving walk, the
// reference test and the size count will all miss what is below it.
template <class F>
void for_each_child(PlanExpr& e, F&& on_expr, auto&& on_query) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Binary>) {
                on_expr(*n.left);
                on_expr(*n.right);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                on_expr(*n.expr);
            } else if constexpr (std::is_same_v<T, P::Aggregate>) {
                if (n.arg) on_expr(*n.arg);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                for (auto& a : n.args) on_expr(a);
            } else if constexpr (std::is_same_v<T, P::In>) {
                on_expr(*n.expr);
                for (auto& a : n.list) on_expr(a);
            } else if constexpr (std::is_same_v<T, P::Subquery>) {
                on_query(*n.query);
            } else if constexpr (std::is_same_v<T, P::InSubquery>) {
                on_expr(*n.expr);
                on_query(*n.query);
            } else if constexpr (std::is_same_v<T, P::CorrScalar>) {
                on_query(*n.query);
                for (auto& a : n.outer) on_expr(a);
            } else if constexpr (std::is_same_v<T, P::CorrIn>) {
                on_expr(*n.expr);
                on_query(*n.query);
                for (auto& a : n.outer) on_expr(a);
            } else if constexpr (std::is_same_v<T, P::Window>) {
                for (auto& a : n.partition_by) on_expr(a);
                for (auto& o : n.order_by) on_expr(o.expr);
            }
        },
        e.node);
}

// Declared early because the functions recurse into each other: an expression may hold a query,
// whose tables and expressions are searched in turn.
bool expr_refs(const PlanExpr& e, std::string_view name);

// A derived table is searched inside only. The name it carries is its own label and not a
// reference to a CTE.
bool table_refs(const TableRef& t, std::string_view name) {
    if (t.subquery) return body_references_name(t.subquery->body, name);
    return t.name == name;
}

}  // namespace

// Rewrites the plan in place. The ORDER BY here belongs to the whole query, for instance to a
// UNION, and is separate from that of a single SELECT in the body.
void resolve_cte_refs(SelectQuery& q, const std::vector<CteBinding>& bindings) {
    if (bindings.empty()) return;
    resolve_cte_refs_in_query(q.body, bindings);
    for (auto& o : q.order_by) resolve_cte_refs_in_expr(o.expr, bindings);
}

// Covers the three forms of a body: both sides of a set operation, the rows of VALUES, or a SELECT
// with all its clauses. A new clause that can hold an expression must be added here, in
// body_references_name and in Counter::body.
void resolve_cte_refs_in_query(QueryBody& body, const std::vector<CteBinding>& bindings) {
    if (bindings.empty()) return;
    if (auto* s = std::get_if<QueryBody::SetOp>(&body.node)) {
        resolve_cte_refs_in_query(*s->left, bindings);
        resolve_cte_refs_in_query(*s->right, bindings);
        return;
    }
    if (auto* v = std::get_if<QueryBody::Values>(&body.node)) {
        // VALUES rows may hold subqueries; they see the CTEs as every other place does.
        for (auto& row : v->rows)
            for (auto& e : row) resolve_cte_refs_in_expr(e, bindings);
        return;
    }
    SelectStmt& s = *std::get<Box<SelectStmt>>(body.node);
    if (s.from) resolve_cte_ref(*s.from, bindings);
    for (auto& j : s.joins) {
        resolve_cte_ref(j.table, bindings);
        resolve_cte_refs_in_expr(j.on, bindings);
    }
    // Other kinds of item, such as a wildcard, have no expression to walk.
    for (auto& item : s.projection)
        if (item.kind == SelectItem::Kind::Expr) resolve_cte_refs_in_expr(item.expr, bindings);
    if (s.filter) resolve_cte_refs_in_expr(*s.filter, bindings);
    for (auto& g : s.group_by) resolve_cte_refs_in_expr(g, bindings);
    if (s.having) resolve_cte_refs_in_expr(*s.having, bindings);
    for (auto& o : s.order_by) resolve_cte_refs_in_expr(o.expr, bindings);
    for (auto& d : s.distinct_on) resolve_cte_refs_in_expr(d, bindings);
}

// The node itself needs no change, since CTE names occur only in table references; the walk goes
// down just to reach the subqueries.
void resolve_cte_refs_in_expr(PlanExpr& e, const std::vector<CteBinding>& bindings) {
    if (bindings.empty()) return;
    for_each_child(
        e, [&](PlanExpr& c) { resolve_cte_refs_in_expr(c, bindings); },
        [&](SelectQuery& q) { resolve_cte_refs(q, bindings); });
}

void resolve_cte_ref(TableRef& t, const std::vector<CteBinding>& bindings) {
    // A reference that already has a subquery is a derived table or was resolved before. Its name
    // is then only a label, so it is never matched against the bindings.
    if (t.subquery) {
        resolve_cte_refs(*t.subquery, bindings);
        return;
    }
    for (const CteBinding& b : bindings) {
        if (b.name != t.name) continue;
        // The table keeps the name the rest of the query uses for it. With a binding c, FROM c AS
        // x gets the query of c and the name and alias x; plain FROM c keeps c for both.
        std::string effective = t.alias ? *t.alias : t.name;
        t.subquery = b.query;
        t.name = effective;
        t.alias = std::move(effective);
        if (!b.columns.empty()) t.alias_columns = b.columns;
        // The first binding of that name wins. Going on would compare later bindings with the new
        // name, and one called x could replace the query just set.
        return;
    }
}

// Reads the same clauses of a body as resolve_cte_refs_in_query but changes nothing, and stops at
// the first reference found.
bool body_references_name(const QueryBody& body, std::string_view name) {
    if (const auto* s = std::get_if<QueryBody::SetOp>(&body.node))
        return body_references_name(*s->left, name) || body_references_name(*s->right, name);
    if (const auto* v = std::get_if<QueryBody::Values>(&body.node)) {
        for (const auto& row : v->rows)
            for (const auto& e : row)
                if (expr_refs(e, name)) return true;
        return false;
    }
    const SelectStmt& s = *std::get<Box<SelectStmt>>(body.node);
    if (s.from && table_refs(*s.from, name)) return true;
    for (const auto& j : s.joins)
        if (table_refs(j.table, name) || expr_refs(j.on, name)) return true;
    for (const auto& item : s.projection)
        if (item.kind == SelectItem::Kind::Expr && expr_refs(item.expr, name)) return true;
    if (s.filter && expr_refs(*s.filter, name)) return true;
    for (const auto& g : s.group_by)
        if (expr_refs(g, name)) return true;
    if (s.having && expr_refs(*s.having, name)) return true;
    for (const auto& o : s.order_by)
        if (expr_refs(o.expr, name)) return true;
    // DISTINCT ON too, so that both walks cover the same places.
    for (const auto& d : s.distinct_on)
        if (expr_refs(d, name)) return true;
    return false;
}

namespace {

// The cast is needed because for_each_child takes a mutable node for the sake of the resolving
// walk; the callbacks here only read. Once found is set, the remaining children are visited but no
// longer searched.
bool expr_refs(const PlanExpr& e, std::string_view name) {
    bool found = false;
    for_each_child(
        const_cast<PlanExpr&>(e), [&](PlanExpr& c) { found = found || expr_refs(c, name); },
        [&](SelectQuery& q) { found = found || body_references_name(q.body, name); });
    return found;
}

// Adds up the nodes of a plan and gives up once the count has passed cap, so a huge plan is not
// walked to its end. The count only grows, so a result up to cap is exact, while a larger one only
// says that the plan is bigger than cap. It can exceed cap by more than one, because tables and
// projection items are counted without a test.
struct Counter {
    size_t cap;
    size_t n = 0;
    bool full() const { return n > cap; }

    void expr(const PlanExpr& e) {
        if (full()) return;
        ++n;
        for_each_child(
            const_cast<PlanExpr&>(e), [&](PlanExpr& c) { expr(c); }, [&](SelectQuery& q) { query(q); });
        // The argument of the window function is counted here, since for_each_child passes on only
        // the partition and order expressions of a window.
        if (const auto* w = e.as<P::Window>(); w && w->func.arg) expr(*w->func.arg);
    }
    void table(const TableRef& t) {
        ++n;
        if (t.subquery) query(*t.subquery);
    }
    void body(const QueryBody& b) {
        if (full()) return;
        ++n;
        if (const auto* s = std::get_if<QueryBody::SetOp>(&b.node)) {
            body(*s->left);
            body(*s->right);
            return;
        }
        if (const auto* v = std::get_if<QueryBody::Values>(&b.node)) {
            for (const auto& row : v->rows)
                for (const auto& e : row) expr(e);
            return;
        }
        const SelectStmt& s = *std::get<Box<SelectStmt>>(b.node);
        for (const auto& d : s.distinct_on) expr(d);
        if (s.from) table(*s.from);
        for (const auto& j : s.joins) {
            table(j.table);
            expr(j.on);
        }
        for (const auto& item : s.projection) {
            // The item counts apart from its expression. SELECT a FROM t comes to 4: the body, the
            // table, the item and the column expression.
            ++n;
            if (item.kind == SelectItem::Kind::Expr) expr(item.expr);
        }
        if (s.filter) expr(*s.filter);
        for (const auto& g : s.group_by) expr(g);
        if (s.having) expr(*s.having);
        for (const auto& o : s.order_by) expr(o.expr);
    }
    // The query adds nothing for itself, only its parts. For each entry in ctes both the anchor
    // and the step are counted.
    void query(const SelectQuery& q) {
        if (full()) return;
        body(q.body);
        for (const auto& o : q.order_by) expr(o.expr);
        for (const auto& c : q.ctes) {
            body(c.anchor);
            body(c.step);
        }
    }
};

}  // namespace

bool expr_references_name(const PlanExpr& e, std::string_view name) { return expr_refs(e, name); }

// With cap 100, a result of 100 or less is the true size and anything above means too large, so
// callers should compare the result with cap and not use it as a size beyond that.
size_t expr_plan_size(const PlanExpr& e, size_t cap) {
    Counter c{cap};
    c.expr(e);
    return c.n;
}

size_t query_plan_size(const SelectQuery& q, size_t cap) {
    Counter c{cap};
    c.query(q);
    return c.n;
}

}  // namespace sql::parser
