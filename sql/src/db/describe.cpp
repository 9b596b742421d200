// Statement descriptors, the table names a statement mentions, the tables a read gate checks
// (views expanded), and the two database entry points built on them: prepare_described and
// show_tables.
#include "sql/src/db/describe.h"

#include <algorithm>
#include <set>

#include "sql/src/db/database.h"
#include "sql/src/plan/statement_list.h"

namespace sql {

namespace {

namespace p = parser;

using Names = std::vector<std::string>;

// Expressions can hold subqueries and queries hold expressions, so the walkers call each other and
// need this declaration ahead. They only append to `out`: a table mentioned twice is listed twice,
// and touched_tables removes the duplicates.
void walk_query(const p::SelectQuery& q, Names& out);

// An empty name is dropped, so the later lookups never see one.
void add_name(const std::string& name, Names& out) {
    if (!name.empty()) out.push_back(name);
}

void walk_expr(const p::PlanExpr& e, Names& out);

void walk_exprs(const std::vector<p::PlanExpr>& list, Names& out) {
    for (const auto& e : list) walk_expr(e, out);
}

void walk_order(const std::vector<p::OrderItem>& list, Names& out) {
    for (const auto& o : list) walk_expr(o.expr, out);
}

// Only items of kind Expr are walked. The tables behind any other kind of item are collected from
// the FROM clause by walk_body.
void walk_items(const std::vector<p::SelectItem>& list, Names& out) {
    for (const auto& it : list)
        if (it.kind == p::SelectItem::Kind::Expr) walk_expr(it.expr, out);
}

// Goes down through each child expression and collects names only where a query is nested. `a +
// (SELECT max(b) FROM u)` is a Binary whose right side leads through walk_query to `u`. Child
// pointers are tested because a node may lack one, and the last branch stops the build when a new
// node type is added without a decision here.
void walk_expr(const p::PlanExpr& e, Names& out) {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, p::PlanExpr::Binary>) {
                if (n.left) walk_expr(*n.left, out);
                if (n.right) walk_expr(*n.right, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::Unary> || std::is_same_v<T, p::PlanExpr::IsNull> ||
                                 std::is_same_v<T, p::PlanExpr::InSet>) {
                if (n.expr) walk_expr(*n.expr, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::Aggregate>) {
                if (n.arg) walk_expr(*n.arg, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::Func>) {
                walk_exprs(n.args, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::In>) {
                if (n.expr) walk_expr(*n.expr, out);
                walk_exprs(n.list, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::Subquery>) {
                if (n.query) walk_query(*n.query, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::CorrScalar>) {
                // The `outer` expressions are walked as well as the query, since each can hold a
                // subquery with tables of its own.
                walk_exprs(n.outer, out);
                if (n.query) walk_query(*n.query, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::InSubquery>) {
                if (n.expr) walk_expr(*n.expr, out);
                if (n.query) walk_query(*n.query, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::CorrIn>) {
                if (n.expr) walk_expr(*n.expr, out);
                walk_exprs(n.outer, out);
                if (n.query) walk_query(*n.query, out);
            } else if constexpr (std::is_same_v<T, p::PlanExpr::Window>) {
                if (n.func.arg) walk_expr(*n.func.arg, out);
                walk_exprs(n.partition_by, out);
                walk_order(n.order_by, out);
            } else {
                // Column, Col, Literal, Param: leaves without names of tables.
                static_assert(std::is_same_v<T, p::PlanExpr::Column> || std::is_same_v<T, p::PlanExpr::Col> ||
                                  std::is_same_v<T, p::PlanExpr::Literal> || std::is_same_v<T, p::PlanExpr::Param>,
                              "a new expression form must say which tables it reads");
            }
        },
        e.node);
}

// A derived table contributes the tables its query reads. Its own name is not collected, as it
// stands for no stored table.
void walk_ref(const p::TableRef& r, Names& out) {
    if (r.subquery) walk_query(*r.subquery, out);
    else add_name(r.name, out);
}

// Set operations recurse into both sides, so `SELECT a FROM t UNION SELECT b FROM u` gives `t`,
// then `u`. VALUES rows are walked because their expressions may contain subqueries.
void walk_body(const p::QueryBody& b, Names& out) {
    if (const auto* s = std::get_if<p::Box<p::SelectStmt>>(&b.node)) {
        if (!*s) return;
        const p::SelectStmt& st = **s;
        if (st.from) walk_ref(*st.from, out);
        for (const auto& j : st.joins) {
            walk_ref(j.table, out);
            walk_expr(j.on, out);
        }
        walk_items(st.projection, out);
        walk_exprs(st.distinct_on, out);
        if (st.filter) walk_expr(*st.filter, out);
        walk_exprs(st.group_by, out);
        if (st.having) walk_expr(*st.having, out);
        walk_order(st.order_by, out);
    } else if (const auto* so = std::get_if<p::QueryBody::SetOp>(&b.node)) {
        if (so->left) walk_body(*so->left, out);
        if (so->right) walk_body(*so->right, out);
    } else if (const auto* v = std::get_if<p::QueryBody::Values>(&b.node)) {
        for (const auto& row : v->rows) walk_exprs(row, out);
    }
}

// Names are not checked against `ctes`: a FROM that refers to a CTE adds the CTE's name just like
// a table's. touched_tables keeps such a name in its answer and expands it only if a view is
// called the same.
void walk_query(const p::SelectQuery& q, Names& out) {
    for (const auto& cte : q.ctes) {
        walk_body(cte.anchor, out);
        walk_body(cte.step, out);
    }
    walk_body(q.body, out);
    walk_order(q.order_by, out);
}

void walk_returning(const std::optional<std::vector<p::SelectItem>>& list, Names& out) {
    if (list) walk_items(*list, out);
}

}  // namespace

// The type of the statement alone decides the result; nothing is looked up in the catalog. Kind
// Tag carries its finished text, the other kinds an empty one. A type not listed, such as Show,
// becomes Other without a build error, unlike in walk_expr.
StatementDescriptor describe_statement(const parser::Statement& st) {
    using K = StatementDescriptor::Kind;
    return std::visit(
        [](const auto& s) -> StatementDescriptor {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, p::CreateTable>) return {K::Tag, "CREATE TABLE"};
            else if constexpr (std::is_same_v<T, p::DropTable>) return {K::Tag, "DROP TABLE"};
            else if constexpr (std::is_same_v<T, p::CreateIndex>) return {K::Tag, "CREATE INDEX"};
            else if constexpr (std::is_same_v<T, p::DropIndex>) return {K::Tag, "DROP INDEX"};
            else if constexpr (std::is_same_v<T, p::CreateView>) return {K::Tag, "CREATE VIEW"};
            else if constexpr (std::is_same_v<T, p::DropView>) return {K::Tag, "DROP VIEW"};
            else if constexpr (std::is_same_v<T, p::CreateProcedure>) return {K::Tag, "CREATE PROCEDURE"};
            else if constexpr (std::is_same_v<T, p::DropProcedure>) return {K::Tag, "DROP PROCEDURE"};
            else if constexpr (std::is_same_v<T, p::AlterTable>) return {K::Tag, "ALTER TABLE"};
            else if constexpr (std::is_same_v<T, p::Call>) return {K::Call, ""};
            else if constexpr (std::is_same_v<T, p::Insert>) return {K::Insert, ""};
            else if constexpr (std::is_same_v<T, p::Query>) return {K::Select, ""};
            else if constexpr (std::is_same_v<T, p::Update>) return {K::Update, ""};
            else if constexpr (std::is_same_v<T, p::Delete>) return {K::Delete, ""};
            else if constexpr (std::is_same_v<T, p::Begin>) return {K::Begin, ""};
            else if constexpr (std::is_same_v<T, p::Commit>) return {K::Commit, ""};
            else if constexpr (std::is_same_v<T, p::Rollback>) return {K::Rollback, ""};
            else if constexpr (std::is_same_v<T, p::Savepoint> || std::is_same_v<T, p::RollbackTo>)
                return {K::Savepoint, ""};
            else if constexpr (std::is_same_v<T, p::Release>) return {K::Release, ""};
            else return {K::Other, ""};
        },
        st);
}

// Returns false when the collected names do not bound what the statement may read. `out` is
// appended to, never cleared, so callers can gather several statements in one list, and names
// found before a false result stay in it.
bool referenced_tables(const parser::Statement& st, std::vector<std::string>& out) {
    return std::visit(
        [&](const auto& s) -> bool {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, p::CreateTable>) {
                add_name(s.table.name, out);
            } else if constexpr (std::is_same_v<T, p::DropTable>) {
                add_name(s.name, out);
            } else if constexpr (std::is_same_v<T, p::AlterTable> || std::is_same_v<T, p::CreateIndex>) {
                add_name(s.table, out);
            } else if constexpr (std::is_same_v<T, p::Insert>) {
                add_name(s.table, out);
                // Inserted values can read other tables: `INSERT INTO t VALUES ((SELECT max(a)
                // FROM u))` gives `t` and `u`.
                for (const auto& row : s.rows) walk_exprs(row, out);
                walk_returning(s.returning, out);
            } else if constexpr (std::is_same_v<T, p::Query>) {
                walk_query(s.query, out);
            } else if constexpr (std::is_same_v<T, p::Update>) {
                add_name(s.table, out);
                // The assigned column names are skipped; only the value expressions can mention
                // further tables.
                for (const auto& [_, value] : s.assignments) walk_expr(value, out);
                if (s.filter) walk_expr(*s.filter, out);
                walk_returning(s.returning, out);
            } else if constexpr (std::is_same_v<T, p::Delete>) {
                add_name(s.table, out);
                if (s.filter) walk_expr(*s.filter, out);
                walk_returning(s.returning, out);
            } else if constexpr (std::is_same_v<T, p::Show>) {
                // SHOW COLUMNS / DESCRIBE and SHOW INDEXES reveal one table's shape: a gate that
                // hides the table must hide its shape too. SHOW TABLES names no table.
                if (s.what.table) add_name(*s.what.table, out);
            } else if constexpr (std::is_same_v<T, p::Call>) {
                // The procedure's body runs statements of its own: nothing here bounds them.
                for (const auto& a : s.args) walk_expr(a, out);
                return false;
            } else if constexpr (std::is_same_v<T, p::DropIndex> || std::is_same_v<T, p::CreateView> ||
                                 std::is_same_v<T, p::DropView> || std::is_same_v<T, p::CreateProcedure> ||
                                 std::is_same_v<T, p::DropProcedure> || std::is_same_v<T, p::Begin> ||
                                 std::is_same_v<T, p::Commit> || std::is_same_v<T, p::Rollback> ||
                                 std::is_same_v<T, p::Savepoint> || std::is_same_v<T, p::RollbackTo> ||
                                 std::is_same_v<T, p::Release>) {
                // These read no table's rows.
            } else {
                // A statement form this walk does not know: unbounded.
                return false;
            }
            return true;
        },
        st);
}

SqlResult<TouchedTables> touched_tables(SqlDatabase& db, std::string_view sql) {
    auto prepared = db.prepare_cached(sql);
    if (!prepared) return std::unexpected(prepared.error());
    return touched_tables(db, *prepared);
}

// Works through a list of names, replacing recursion over views: each view's text is parsed and
// its names are added one level deeper. The answer holds the views themselves as well as what they
// read. The catalog lookups take the catalog lock on their own, and it is not re-entrant, so the
// caller must not hold it.
SqlResult<TouchedTables> touched_tables(SqlDatabase& db, const PreparedSql& prepared) {
    TouchedTables out;
    Names pending;
    for (const auto& st : prepared->statements)
        if (!referenced_tables(st, pending)) out.everything = true;
    // Each pending entry carries the depth of the view that named it.
    std::vector<std::pair<std::string, size_t>> work;
    for (auto& n : pending) work.emplace_back(std::move(n), 0);
    std::set<std::string> seen;
    while (!work.empty()) {
        auto [name, depth] = std::move(work.back());
        work.pop_back();
        // Each name is handled once, which also ends cycles: if view `a` reads `b` and `b` reads
        // `a`, the second `a` is skipped here.
        if (!seen.insert(name).second) continue;
        // A table has nothing to expand. It is asked for first, so a table wins over a view of the
        // same name.
        if (db.has_table(name)) continue;
        auto text = db.view_sql(name);
        // A name that is neither table nor view is no error here. It is already in `seen` and so
        // reaches the answer.
        if (!text) continue;
        // Only views get this far, so a table at the limit depth still passes. With a limit of 2,
        // a statement naming `v1` (depth 0), which reads `v2` (1), which reads `v3` (2), is
        // refused at `v3`.
        if (depth >= kMaxViewDepth)
            return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                                  "views nested more than " + std::to_string(kMaxViewDepth) + " deep: " + name));
        // A view whose text does not parse is an error, because skipping it would leave its tables
        // out of the answer.
        auto body = parser::parse_sql(*text);
        if (!body)
            return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                                  "view " + name + " cannot be expanded: " + body.error().message()));
        Names inner;
        for (const auto& st : *body)
            if (!referenced_tables(st, inner)) out.everything = true;
        for (auto& n : inner) work.emplace_back(std::move(n), depth + 1);
    }
    // The set yields the names in ascending order without duplicates, so the order of mention does
    // not affect schema_stamp.
    out.names.assign(seen.begin(), seen.end());
    return out;
}

// Builds a text to be compared for equality, one line per name. A table `t` with a required `id`
// and a nullable `name` gives `t(id INT not null,name TEXT,)`, if type_name answers INT and TEXT.
std::string schema_stamp(SqlDatabase& db, const PreparedSql& prepared) {
    auto touched = touched_tables(db, prepared);
    // A failure becomes a stamp of its own, marked with `!`, so the caller gets a comparable text
    // in this case too.
    if (!touched) return "!" + touched.error().message();
    std::string out = touched->everything ? "*" : "";
    for (const auto& name : touched->names) {
        out += name;
        if (auto t = db.table_def(name)) {
            out += "(";
            for (const auto& c : t->columns) {
                // Dropped slots are left out, so adding a column and dropping it again brings back
                // the earlier stamp.
                if (c.dropped) continue;
                out += c.name;
                out += ' ';
                out += c.type_name();
                out += c.nullable ? "," : " not null,";
            }
            out += ")";
        } else if (auto v = db.view_sql(name)) {
            // The view's text is enough here: the tables it reads are in `names` too and get their
            // own lines.
            out += "=" + *v + ";";
        } else {
            // A missing name is recorded, so creating a table or view under it later changes the
            // stamp.
            out += "?";
        }
        out += '\n';
    }
    return out;
}

// Parses through the statement cache and runs nothing. A text without statements gives an empty
// list.
SqlResult<std::vector<StatementDescriptor>> SqlDatabase::prepare_described(std::string_view sql) {
    auto prepared = prepare_cached(sql);
    if (!prepared) return std::unexpected(prepared.error());
    std::vector<StatementDescriptor> out;
    out.reserve((*prepared)->statements.size());
    for (const auto& st : (*prepared)->statements) out.push_back(describe_statement(st));
    return out;
}

// The empty `slot` makes execute run outside any open transaction.
SqlResult<std::vector<StatementResult>> SqlDatabase::show_tables() {
    std::optional<uint64_t> slot;
    auto r = execute("SHOW TABLES", {}, slot);
    // No caller receives this key, so a transaction left under it could not be ended by anyone
    // else and would stay parked.
    if (slot) abort_transaction(*slot);
    return r;
}

}  // namespace sql
