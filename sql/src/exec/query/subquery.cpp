/*
 * Replaces the subqueries in a statement's expressions, in place, with nodes that need no name
 * lookup in the enclosing query. A subquery that reads nothing from outside is run once and
 * becomes a literal or an IN list; a correlated one becomes a node holding the query, the outer
 * expressions and the number of their first parameter slot. For a whole query, recursive CTEs are
 * computed first and put in as rows, then each expression is walked with the scope of its SELECT's
 * sources. Preparing a subquery calls back into the same path with a higher slot base, so nesting
 * levels never share slot numbers.
 */
#include "sql/src/exec/query/subquery.h"

#include <algorithm>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/query/decorrelate.h"
#include "sql/src/exec/query/select.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/value/ops.h"
#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/exec/expr/scope.h"
#include "sql/src/plan/cte.h"
#include "sql/src/exec/cancel.h"
#include "sql/src/exec/memory.h"

namespace sql::executor {

namespace {

using parser::QueryBody;
using parser::SelectQuery;
using parser::SelectStmt;

SqlError subquery_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// One match is enough and ambiguity is not reported: callers only ask whether this level resolves
// the name. With a qualifier, sources of other names are passed over.
bool binds(const BindingScope& scope, const std::optional<std::string>& qualifier, const std::string& name) {
    for (const auto& b : scope) {
        if (qualifier && b.name != *qualifier) continue;
        for (const auto& [c, t] : b.columns)
            if (c == name) return true;
    }
    return false;
}

// The single column a reference names in the scope, for literal coercion.
std::optional<SqlType> infer_column_type_by_name(const BindingScope& scope, const PlanExpr& e) {
    const auto* c = e.as<PlanExpr::Column>();
    if (c == nullptr) return std::nullopt;
    std::optional<SqlType> found;
    int matches = 0;
    for (const auto& b : scope) {
        if (c->table && b.name != *c->table) continue;
        for (const auto& [name, t] : b.columns)
            if (name == c->name) {
                found = t;
                ++matches;
            }
    }
    // An unqualified id found in two joined tables counts two matches and yields no type, so the
    // literal beside it stays as written.
    if (matches != 1) return std::nullopt;
    // Text literals need no change against a text column, and Blob also marks derived columns
    // whose type is unknown, so neither leads to a coercion.
    if (*found == SqlType::Text || *found == SqlType::Blob) return std::nullopt;
    return found;
}

// Declared ahead because it and output_names call each other: a * needs the scope of its own FROM,
// which may hold another derived table.
BindingScope select_scope(TableAccess& db, const SelectStmt& s);

// The names a derived table's SELECT gives its columns: aliases and default names, a * or t.*
// standing for the columns of its own FROM sources (empty when one cannot be told).
std::vector<std::string> output_names(TableAccess& db, const SelectStmt& s) {
    std::vector<std::string> out;
    // Built at the first wildcard only, so a select list of plain expressions costs no catalog
    // lookups.
    std::optional<BindingScope> own;
    for (const auto& item : s.projection) {
        if (item.kind == parser::SelectItem::Kind::Expr) {
            out.push_back(item.alias ? *item.alias : default_column_name(item.expr));
            continue;
        }
        // The query's own nesting bounds the recursion.
        if (!own) own = select_scope(db, s);
        bool any = false;
        for (const auto& b : *own) {
            if (item.kind == parser::SelectItem::Kind::QualifiedWildcard && b.name != item.qualifier) continue;
            for (const auto& [c, _] : b.columns) out.push_back(c);
            any = true;
        }
        // A wildcard that matches no source voids the whole list, not just its own part: SELECT a,
        // x.* with x unknown gives no names rather than only a.
        if (!any) return {};
    }
    return out;
}

void add_scope_binding(TableAccess& db, const parser::TableRef& ref, BindingScope& scope) {
    // An alias hides the table's own name: after FROM orders o, the qualifier o binds and orders
    // does not.
    const std::string name = ref.alias ? *ref.alias : ref.name;
    ScopeBinding b{name, {}};
    if (ref.subquery) {
        // A derived table's columns: its alias list, else the names its SELECT gives.
        std::vector<std::string> names = ref.alias_columns;
        // Only a plain SELECT body can supply names here; a set operation or VALUES without an
        // alias list leaves the source with no columns.
        if (names.empty()) {
            if (const auto* s = std::get_if<parser::Box<SelectStmt>>(&ref.subquery->body.node); s && *s)
                names = output_names(db, **s);
        }
        for (auto& n : names) b.columns.emplace_back(std::move(n), SqlType::Text);
        // Derived columns carry no type for coercion.
        for (auto& c : b.columns) c.second = SqlType::Blob;
    } else if (auto def = db.table_def(ref.name)) {
        // Dropped columns are still listed in the definition, so they are skipped, or a reference
        // could resolve to a column that is gone.
        for (const Column& c : def->columns)
            if (!c.dropped) b.columns.emplace_back(c.name, c.type);
    } else {
        return;
    }
    // A source whose columns could not be told is left out of the scope, so it neither binds a
    // name nor counts as a wildcard match.
    if (!b.columns.empty()) scope.push_back(std::move(b));
}

// The FROM source comes first, then the joins in written order; output_names relies on this for
// the column order of a *.
BindingScope select_scope(TableAccess& db, const SelectStmt& s) {
    BindingScope scope;
    if (s.from) add_scope_binding(db, *s.from, scope);
    for (const auto& j : s.joins) add_scope_binding(db, j.table, scope);
    return scope;
}

// Rewrites the references of a subquery that only the enclosing scope resolves into slots
// base + k, k their place in `outer` (equal references share one).
struct OuterRewriter {
    TableAccess& db;
    // Just the one scope directly around the subquery. Names that neither it nor the subquery's
    // own levels bind stay as column references.
    const BindingScope& enclosing;
    size_t base;
    // Owned by the caller and filled as references are found. Position k belongs to slot base + k,
    // so entries must not be reordered or removed afterwards.
    std::vector<PlanExpr>& outer;

    // `own` holds the scopes from the subquery's top down to the current SELECT. It is asked
    // first, so an inner column shadows an outer one of the same name.
    void expr(PlanExpr& e, const std::vector<BindingScope>& own) {
        if (auto* c = e.as<PlanExpr::Column>()) {
            for (const auto& s : own)
                if (binds(s, c->table, c->name)) return;
            if (!binds(enclosing, c->table, c->name)) return;
            // With base 2, the references o.id, o.qty, o.id become slots 2, 3, 2, and `outer`
            // holds two entries.
            size_t k = 0;
            while (k < outer.size() && !(outer[k] == e)) ++k;
            if (k == outer.size()) outer.push_back(e);
            // The reference must be saved in `outer` before this assignment, which destroys the
            // column node that c points to.
            e = PlanExpr(PlanExpr::Param{base + k});
            return;
        }
        std::visit(
            [&](auto& n) {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                    if (n.left) expr(*n.left, own);
                    if (n.right) expr(*n.right, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::Unary> || std::is_same_v<N, PlanExpr::IsNull> ||
                                     std::is_same_v<N, PlanExpr::InSet>) {
                    if (n.expr) expr(*n.expr, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                    if (n.arg) expr(*n.arg, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                    for (auto& a : n.args) expr(a, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                    if (n.expr) expr(*n.expr, own);
                    for (auto& a : n.list) expr(a, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::Subquery>) {
                    // Nested subqueries are entered with the current scopes, so a reference two
                    // levels down to the enclosing query gets its slot in this same pass.
                    if (n.query) query(*n.query, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::InSubquery>) {
                    if (n.expr) expr(*n.expr, own);
                    if (n.query) query(*n.query, own);
                } else if constexpr (std::is_same_v<N, PlanExpr::Window>) {
                    for (auto& a : n.partition_by) expr(a, own);
                    for (auto& o : n.order_by) expr(o.expr, own);
                    if (n.func.arg) expr(*n.func.arg, own);
                }
            },
            e.node);
    }
    // Takes `own` by value: the scope pushed here must not leak into a sibling, such as the other
    // arm of a UNION.
    void select(SelectStmt& s, std::vector<BindingScope> own) {
        own.push_back(select_scope(db, s));
        for (auto& item : s.projection) {
            if (item.kind != parser::SelectItem::Kind::Expr) continue;
            // A slot has no name, so a bare column's name is fixed as the alias before the column
            // may be replaced; otherwise the output column would lose it.
            if (!item.alias) {
                if (const auto* c = item.expr.as<PlanExpr::Column>()) item.alias = c->name;
            }
            expr(item.expr, own);
        }
        if (s.filter) expr(*s.filter, own);
        for (auto& j : s.joins) {
            expr(j.on, own);
            if (j.table.subquery) query(*j.table.subquery, own);
        }
        if (s.from && s.from->subquery) query(*s.from->subquery, own);
        for (auto& g : s.group_by) expr(g, own);
        if (s.having) expr(*s.having, own);
        for (auto& o : s.order_by) expr(o.expr, own);
        for (auto& d : s.distinct_on) expr(d, own);
    }
    void body(QueryBody& b, const std::vector<BindingScope>& own) {
        if (auto* s = std::get_if<parser::Box<SelectStmt>>(&b.node)) {
            if (*s) select(**s, own);
        } else if (auto* op = std::get_if<QueryBody::SetOp>(&b.node)) {
            if (op->left) body(*op->left, own);
            if (op->right) body(*op->right, own);
        } else {
            for (auto& row : std::get<QueryBody::Values>(b.node).rows)
                for (auto& e : row) expr(e, own);
        }
    }
    void query(SelectQuery& q, const std::vector<BindingScope>& own) {
        body(q.body, own);
        for (auto& o : q.order_by) expr(o.expr, own);
    }
};

// The query is taken by value, so whatever running it does to the tree stays off the caller's. The
// types travel with the rows because an empty result has no values to tell them from.
SqlResult<SubqueryRows> run_subquery(TableAccess& db, SelectQuery q, std::span<const Value> params) {
    auto r = run_query(db, q, params);
    if (!r) return std::unexpected(r.error());
    return SubqueryRows{std::move(r->columns), std::move(r->rows), std::move(r->types)};
}

// The type of a scalar subquery's one column as its select list gives it over the stored tables
// it reads (outer references are parameters by now and take the other operand's type), or
// nothing when only its values can tell.
std::optional<SqlType> scalar_subquery_type(TableAccess& db, const SelectQuery& q) {
    // A set operation or VALUES body gives no type here.
    const auto* boxed = std::get_if<parser::Box<SelectStmt>>(&q.body.node);
    if (!boxed || !*boxed) return std::nullopt;
    const SelectStmt& s = **boxed;
    if (s.projection.size() != 1 || s.projection[0].kind != parser::SelectItem::Kind::Expr) return std::nullopt;
    InputColumns cols;
    // Answers false for a derived table or an unknown name. One such source makes the whole type
    // unknown, as a column might come from it.
    auto add = [&](const parser::TableRef& ref) {
        if (ref.subquery) return false;
        auto def = db.table_def(ref.name);
        if (!def) return false;
        const std::string binding = ref.alias ? *ref.alias : ref.name;
        for (const Column& c : def->columns)
            if (!c.dropped) cols.push_back({binding, c.name, c.type});
        return true;
    };
    if (s.from && !add(*s.from)) return std::nullopt;
    for (const auto& j : s.joins)
        if (!add(j.table)) return std::nullopt;
    return infer_expr_type(s.projection[0].expr, cols);
}

// Touches text literals only: in id = '5' the '5' is converted to the type of id, while numbers,
// NULL and non-literal expressions pass through unchanged.
SqlResult<void> coerce(PlanExpr& literal, std::optional<SqlType> type) {
    if (!type) return {};
    const auto* l = literal.as<PlanExpr::Literal>();
    if (l == nullptr || l->value.kind() != Value::Kind::Text) return {};
    return coerce_literal(literal, *type);
}

// Each arm of a set operation gets the same base. Slot numbers may repeat between siblings because
// every correlated node carries its own base and outer list.
SqlResult<void> prepare_body_subqueries(TableAccess& db, QueryBody& b, std::span<const Value> params,
                                        size_t base) {
    if (auto* s = std::get_if<parser::Box<SelectStmt>>(&b.node)) {
        if (!*s) return {};
        SelectStmt& sel = **s;
        // Taken once, before any expression changes, and used both to find outer references and to
        // coerce literals beside columns.
        BindingScope scope = select_scope(db, sel);
        auto each = [&](PlanExpr& e) { return prepare_subqueries(db, e, params, &scope, base); };
        for (auto& item : sel.projection) {
            if (item.kind != parser::SelectItem::Kind::Expr) continue;
            // A scalar subquery's column is named by the subquery's own column, as PostgreSQL
            // names it, before the subquery becomes its value.
            if (const auto* sq = item.expr.as<PlanExpr::Subquery>(); sq && !item.alias && sq->query)
                if (const auto* inner = std::get_if<parser::Box<SelectStmt>>(&sq->query->body.node); inner && *inner) {
                    auto names = output_names(db, **inner);
                    // No name or several names leave the item without an alias.
                    if (names.size() == 1) item.alias = names[0];
                }
            if (auto r = each(item.expr); !r) return r;
        }
        if (sel.filter)
            if (auto r = each(*sel.filter); !r) return r;
        for (auto& j : sel.joins)
            if (auto r = each(j.on); !r) return r;
        for (auto& g : sel.group_by)
            if (auto r = each(g); !r) return r;
        if (sel.having)
            if (auto r = each(*sel.having); !r) return r;
        for (auto& o : sel.order_by)
            if (auto r = each(o.expr); !r) return r;
        return {};
    }
    if (auto* op = std::get_if<QueryBody::SetOp>(&b.node)) {
        if (op->left)
            if (auto r = prepare_body_subqueries(db, *op->left, params, base); !r) return r;
        if (op->right) return prepare_body_subqueries(db, *op->right, params, base);
        return {};
    }
    // VALUES rows have no FROM, so they pass a null scope: their subqueries get no slots from this
    // level and no literal is coerced.
    for (auto& row : std::get<QueryBody::Values>(b.node).rows)
        for (auto& e : row)
            if (auto r = prepare_subqueries(db, e, params, nullptr, base); !r) return r;
    return {};
}

}  // namespace

// Changes q in place. The returned expressions are in terms of the enclosing scope; the caller
// must supply the value of entry k in slot base + k whenever q runs.
std::vector<PlanExpr> collect_outer_references(TableAccess& db, SelectQuery& q, const BindingScope& enclosing,
                                               size_t base) {
    std::vector<PlanExpr> outer;
    OuterRewriter{db, enclosing, base, outer}.query(q, {});
    return outer;
}

// The returned function keeps a reference to db, so it must not outlive it.
RunSubquery subquery_runner(TableAccess& db) {
    return [&db](SelectQuery q, std::span<const Value> params) { return run_subquery(db, std::move(q), params); };
}

namespace {

// Tested before each run, so exactly 1,000,000 runs are allowed. A UNION ALL step that adds one
// row a run meets this bound before the row bound.
constexpr uint64_t kMaxCteIterations = 1'000'000;
// Tested after a whole run's rows are accepted, so the count can pass it for a moment; the memory
// tally bounds the rows in between.
constexpr uint64_t kMaxCteRows = 10'000'000;

// Makes two rows duplicates exactly when cmp_values gives 0, which is what UNION uses to drop a
// row.
struct SubqueryRowLess {
    bool operator()(const Row& a, const Row& b) const { return IndexKey::cmp_values(a, b) < 0; }
};

// Works on a copy of the body, since resolving the CTE names rewrites it and the caller may need
// the body again for the next run.
SqlResult<QueryOutcome> run_cte_arm(TableAccess& db, std::span<const Value> params, const QueryBody& body,
                                    const std::vector<parser::CteBinding>& bindings) {
    parser::Query q;
    q.query.body = body;
    parser::resolve_cte_refs_in_query(q.query.body, bindings);
    return db.run_statement(parser::Statement(std::move(q)), params);
}

// Computes each recursive CTE by semi-naive iteration and puts its rows into the query's
// references to it.
SqlResult<void> run_recursive_ctes(TableAccess& db, SelectQuery& q, std::span<const Value> params) {
    // Grows by one per CTE, so each CTE sees those listed before it and none after.
    std::vector<parser::CteBinding> bindings;
    for (const parser::RecursiveCte& cte : q.ctes) {
        auto anchor = run_cte_arm(db, params, cte.anchor, bindings);
        if (!anchor) return std::unexpected(anchor.error());
        // The width comes from the column list, not from a row, so it also holds when the anchor
        // returns nothing.
        const size_t w = anchor->columns.size();
        if (!cte.columns.empty() && cte.columns.size() != w)
            return std::unexpected(subquery_err(SqlErrorKind::SchemaMismatch,
                                       "recursive CTE " + cte.name + " declares " + std::to_string(cte.columns.size()) +
                                           " columns but its anchor produces " + std::to_string(w)));
        std::vector<std::string> names = cte.columns.empty() ? anchor->columns : cte.columns;
        std::set<Row, SubqueryRowLess> seen;
        std::vector<Row> result, working;
        // The result and the rows seen, against the statement's memory bound.
        MemoryTally held;
        // Puts one row into both the result and the next working set, or drops it if UNION has
        // seen it. A kept row is moved from, so the caller must not read it afterwards.
        auto accept = [&](Row& r, std::vector<Row>& into) -> SqlResult<void> {
            if (!cte.union_all && !seen.insert(r).second) return {};
            const uint64_t bytes = MemoryTally::row_bytes(r);
            // UNION keeps a further copy in `seen`, so a row of 100 bytes is charged as 200; under
            // UNION ALL it is charged as 100.
            if (auto m = held.add(cte.union_all ? bytes : 2 * bytes); !m) return m;
            result.push_back(r);
            into.push_back(std::move(r));
            return {};
        };
        // Done while the rows are still whole: accept moves them out and counts those it keeps in
        // `held`.
        uncharge_rows(*anchor);
        for (Row& r : anchor->rows)
            if (auto a = accept(r, working); !a) return a;
        if (result.size() > kMaxCteRows)
            return std::unexpected(subquery_err(SqlErrorKind::Evaluation, "recursive CTE " + cte.name + " exceeded " +
                                                                     std::to_string(kMaxCteRows) + " rows"));
        // The recursive term sees the CTEs before it as they are now for every run: they are
        // put into it once, and each run only puts in the working rows.
        const QueryBody step = [&] {
            QueryBody b = cte.step;
            parser::resolve_cte_refs_in_query(b, bindings);
            return b;
        }();
        // A term that only filters and projects the working rows is planned once and run over
        // each run's rows; any other is run as a statement over them.
        std::optional<RowsSelect> planned = RowsSelect::plan(step, cte.name, names);
        std::vector<parser::CteBinding> self(1);
        self[0].name = cte.name;
        self[0].columns = names;
        uint64_t runs = 0;
        // Each run reads only the rows the last one added. From anchor 1 with step n + 1 where n <
        // 3, the working rows go {1}, {2}, {3}, then none: three runs, result 1, 2, 3. Under UNION
        // a cycle also ends, as repeated rows are dropped; under UNION ALL it goes on to a limit.
        while (!working.empty()) {
            if (auto c = poll_cancel(); !c) return c;
            if (runs >= kMaxCteIterations)
                return std::unexpected(subquery_err(SqlErrorKind::Evaluation,
                                           "recursive CTE " + cte.name + " exceeded " +
                                               std::to_string(kMaxCteIterations) +
                                               " iterations — check its termination condition"));
            SqlResult<QueryOutcome> step_rows = [&] {
                // The planned form needs at least one row, which the loop condition guarantees.
                if (planned) return planned->run(db, working, params);
                self[0].query = rows_as_query(w, working);
                return run_cte_arm(db, params, step, self);
            }();
            ++runs;
            if (!step_rows) return std::unexpected(step_rows.error());
            // Checked on every run, even one without rows, and before any row is accepted, so
            // every row in the result has w columns.
            if (step_rows->columns.size() != w)
                return std::unexpected(subquery_err(SqlErrorKind::SchemaMismatch,
                                           "recursive CTE " + cte.name + ": arms have " + std::to_string(w) + " and " +
                                               std::to_string(step_rows->columns.size()) + " columns"));
            std::vector<Row> next;
            uncharge_rows(*step_rows);
            for (Row& r : step_rows->rows)
                if (auto a = accept(r, next); !a) return a;
            if (result.size() > kMaxCteRows)
                return std::unexpected(subquery_err(SqlErrorKind::Evaluation, "recursive CTE " + cte.name + " exceeded " +
                                                                         std::to_string(kMaxCteRows) + " rows"));
            working = std::move(next);
        }
        // Must come before the result is emptied below. Later CTEs and the main query read these
        // rows through the binding.
        bindings.push_back({cte.name, names, rows_as_query(w, result)});
        // The rows now live in the statement's plan, until the statement ends; the set of rows
        // seen and the working rows go here.
        held.clear();
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity.
        std::vector<Row>().swap(working);
        std::set<Row, SubqueryRowLess>().swap(seen);
        // Counted afresh, once per row for both kinds of union, because the duplicate set and the
        // working rows are gone.
        for (const Row& r : result)
            if (auto m = held.add_row(r); !m) return m;
        std::vector<Row>().swap(result);
        // `held` ends with this pass of the loop, but the bound rows live on, so their charge has
        // to outlast it.
        held.keep_for_statement();
    }
    // With the list empty, preparing the same query again does not compute the CTEs a second time.
    q.ctes.clear();
    parser::resolve_cte_refs_in_query(q.body, bindings);
    for (auto& o : q.order_by) parser::resolve_cte_refs_in_expr(o.expr, bindings);
    return {};
}

}  // namespace

// CTEs go first: a subquery in the body may read one, and it may be run during the walk, when that
// name must already stand for rows. `base` is the first slot free for outer references.
SqlResult<void> prepare_query(TableAccess& db, SelectQuery& q, std::span<const Value> params, size_t base) {
    if (!q.ctes.empty())
        if (auto r = run_recursive_ctes(db, q, params); !r) return r;
    return prepare_body_subqueries(db, q.body, params, base);
}

// Goes through a TableRef so that aliases and dropped columns follow the same rules as in a
// SELECT. An unknown table gives an empty scope.
BindingScope table_scope(TableAccess& db, const std::string& table, const std::optional<std::string>& alias) {
    BindingScope scope;
    parser::TableRef ref;
    ref.name = table;
    ref.alias = alias;
    add_scope_binding(db, ref, scope);
    return scope;
}

// Rewrites e in place. A null scope means no outer references are collected and no literals
// coerced. After an error e may be partly rewritten, so it should not be used.
SqlResult<void> prepare_subqueries(TableAccess& db, PlanExpr& e, std::span<const Value> params,
                                   const BindingScope* scope, size_t base) {
    auto walk = [&](PlanExpr& x) { return prepare_subqueries(db, x, params, scope, base); };
    // The subquery's outer references become slots; then it is prepared itself and judged.
    auto correlate = [&](SelectQuery& q, std::vector<PlanExpr>& outer) -> SqlResult<bool> {
        if (scope) OuterRewriter{db, *scope, base, outer}.query(q, {});
        // The nested query numbers its slots after this one's: with base 2 and two outer
        // references, slots 2 and 3 are taken and nested subqueries start at 4.
        if (auto r = prepare_query(db, q, params, base + outer.size()); !r) return std::unexpected(r.error());
        // `outer` alone is not enough. A reference to a query further out was already made a slot
        // by that level's pass, so this level collects nothing although the subquery still depends
        // on an outer row.
        return !outer.empty() || references_outer_columns(q, params.size());
    };
    if (auto* s = e.as<PlanExpr::Subquery>()) {
        std::vector<PlanExpr> outer;
        auto correlated = correlate(*s->query, outer);
        if (!correlated) return std::unexpected(correlated.error());
        if (*correlated) {
            // An aggregate over one equality with the outer row may be answered from one grouped query.
            std::shared_ptr<parser::LazyCorrAgg> map;
            // With the switch off the map stays null; the node carries the query either way. This
            // and the type lookup must read the query before it is moved into the node.
            if (read_roads().decorrelate) map = plan_agg_map(*s->query, outer.size(), base, params);
            auto type = scalar_subquery_type(db, *s->query);
            // The new node is built in full before it replaces e. Once assigned, s points into a
            // destroyed node and must not be used.
            e = PlanExpr(PlanExpr::CorrScalar{std::move(s->query), std::move(outer), base, std::move(map), type});
            return {};
        }
        auto rows = run_subquery(db, *s->query, params);
        if (!rows) return std::unexpected(rows.error());
        // The column count is checked before the row count, so a subquery of the wrong shape fails
        // even when it returns no rows.
        if (rows->columns.size() != 1)
            return std::unexpected(subquery_err(SqlErrorKind::Unsupported, "scalar subquery must return exactly one column"));
        if (rows->rows.size() > 1)
            return std::unexpected(subquery_err(SqlErrorKind::Evaluation, "scalar subquery returned more than one row"));
        // No row at all gives NULL, the same as one row holding NULL.
        Value v = rows->rows.empty() ? Value() : rows->rows[0][0];
        if (v.is_null() && !rows->types.empty() && rows->types[0] < kNoTypeCode) {
            // No value, but a type: the NULL keeps it, as a column of the subquery's type.
            parser::ScalarFunc cast;
            cast.kind = parser::ScalarKind::Cast;
            cast.cast_type = static_cast<SqlType>(rows->types[0]);
            // Becomes CAST(NULL AS type), so code that infers types from the expression still
            // finds the column's type.
            e = PlanExpr::func(cast, {PlanExpr::literal(Value())});
            return {};
        }
        e = PlanExpr::literal(std::move(v));
        return {};
    }
    if (auto* s = e.as<PlanExpr::InSubquery>()) {
        // The left side may hold subqueries of its own, and it is prepared before it is moved into
        // whichever node replaces this one.
        if (auto r = walk(*s->expr); !r) return r;
        std::vector<PlanExpr> outer;
        auto correlated = correlate(*s->query, outer);
        if (!correlated) return std::unexpected(correlated.error());
        if (*correlated) {
            // EXISTS over one equality with the outer row: a membership test in one key query's values.
            if (read_roads().decorrelate) {
                // Three outcomes: an error, a replacement expression, or nothing, in which case
                // the general per-row node below is used.
                auto set = plan_exists_set(db, *s->expr, *s->query, outer, base, s->negated, params);
                if (!set) return std::unexpected(set.error());
                if (*set) {
                    e = std::move(**set);
                    return {};
                }
            }
            e = PlanExpr(PlanExpr::CorrIn{std::move(s->expr), std::move(s->query), std::move(outer), base, s->negated});
            return {};
        }
        auto rows = run_subquery(db, *s->query, params);
        if (!rows) return std::unexpected(rows.error());
        if (rows->columns.size() != 1)
            return std::unexpected(subquery_err(SqlErrorKind::Unsupported, "IN subquery must return exactly one column"));
        std::vector<PlanExpr> list;
        list.reserve(rows->rows.size());
        // Duplicates and NULLs are kept. A NULL in the list matters: in SQL, x NOT IN (1, NULL) is
        // never true. An empty result leaves an empty list.
        for (auto& r : rows->rows) list.push_back(PlanExpr::literal(std::move(r[0])));
        e = PlanExpr(PlanExpr::In{std::move(s->expr), std::move(list), s->negated});
        return {};
    }
    SqlResult<void> result;
    // Node kinds without a branch, such as literals, slots and subqueries already made correlated
    // nodes, stay as they are.
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            auto go = [&](PlanExpr& x) {
                // After the first error the remaining children are skipped, so the error returned
                // is the first one met.
                if (result) result = walk(x);
            };
            if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                go(*n.left);
                go(*n.right);
                // Runs after both sides are walked, so a scalar subquery that has just become a
                // text literal is coerced too. The left column's type is tried first; if it gives
                // none, '5' = id is handled the other way round.
                if (result && scope && is_comparison(n.op)) {
                    if (auto t = infer_column_type_by_name(*scope, *n.left))
                        result = coerce(*n.right, t);
                    else
                        result = coerce(*n.left, infer_column_type_by_name(*scope, *n.right));
                }
            } else if constexpr (std::is_same_v<N, PlanExpr::Unary> || std::is_same_v<N, PlanExpr::IsNull> ||
                                 std::is_same_v<N, PlanExpr::InSet>) {
                if (n.expr) go(*n.expr);
            } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                if (n.arg) go(*n.arg);
            } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                for (auto& a : n.args) go(a);
            } else if constexpr (std::is_same_v<N, PlanExpr::Window>) {
                for (auto& a : n.partition_by) go(a);
                for (auto& o : n.order_by) go(o.expr);
                if (n.func.arg) go(*n.func.arg);
            } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                go(*n.expr);
                for (auto& a : n.list) go(a);
                if (result && scope) {
                    // The tested column's type applies to every list element, so in id IN ('1',
                    // '2') both literals are converted; without a type each coerce call does
                    // nothing.
                    auto t = infer_column_type_by_name(*scope, *n.expr);
                    for (auto& a : n.list)
                        if (result) result = coerce(a, t);
                }
            }
        },
        e.node);
    return result;
}

}  // namespace sql::executor
