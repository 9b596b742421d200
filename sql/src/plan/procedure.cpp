// CREATE PROCEDURE with an SQL body.
#include "sql/src/plan/procedure.h"

#include <type_traits>

#include "base/ascii.h"
#include "sql/src/plan/expr.h"
#include "sql/src/syntax/display.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

std::unexpected<SqlError> procedure_unsupported(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, std::move(m)));
}

// ROLLBACK passes only with a savepoint name, so a body can undo part of its own work, while a
// plain ROLLBACK is refused. What this accepts must stay in step with ParamRewriter::statement: a
// statement kind admitted here that holds expressions needs a branch there, or its parameter names
// would reach the stored text unreplaced.
bool allowed_in_body(const sx::Statement& s) {
    if (s.as<sx::Query>() || s.as<sx::InsertStmt>() || s.as<sx::UpdateStmt>() || s.as<sx::DeleteStmt>() ||
        s.as<sx::CallStmt>() || s.as<sx::SavepointStmt>() || s.as<sx::ReleaseStmt>())
        return true;
    const auto* r = s.as<sx::RollbackStmt>();
    return r && r->savepoint;
}

// Replaces every bare (unquoted, unqualified) identifier naming a parameter by `$k` and notes
// any placeholder written in the body. Walks every expression of every statement the body may
// hold, nested queries included; names outside expressions (tables, INSERT columns, aliases)
// are not expressions and stay.
struct ParamRewriter {
    // Borrowed, not owned: the vector must be complete before the walk starts and must outlive the
    // rewriter. A parameter's position in it fixes its number, index 0 being $1.
    const std::vector<std::pair<std::string, SqlType>>& params;
    // Set only for placeholders that stood in the source. The ones made by expr() do not set it,
    // because expr() returns right after the replacement and does not visit the new literal.
    bool saw_placeholder = false;

    // Names match without regard to ASCII case, and the first hit wins. translate_create_procedure
    // refuses duplicates under the same comparison, so at most one entry can match.
    std::optional<size_t> param_index(const sx::Ident& id) const {
        // Quoting is the way to name a column that shares its name with a parameter: with a
        // parameter id, a body's id becomes $1 but "id" stays a column.
        if (id.quote) return std::nullopt;
        for (size_t i = 0; i < params.size(); ++i)
            if (base::iequals_ascii(id.value, params[i].first)) return i;
        return std::nullopt;
    }

    // Optional parts of a node are empty boxes, so callers pass them without testing first.
    void box(Box<sx::Expr>& x) {
        if (x) expr(*x);
    }
    void list(std::vector<sx::Expr>& xs) {
        for (auto& x : xs) expr(x);
    }
    void order(std::vector<sx::OrderByExpr>& xs) {
        for (auto& o : xs) expr(o.expr);
    }
    void window(sx::WindowSpec& w) {
        list(w.partition_by);
        order(w.order_by);
        // A frame bound holds an expression only when it has an offset, as in 3 PRECEDING; the end
        // bound may be absent altogether.
        if (w.frame) {
            box(w.frame->start.offset);
            if (w.frame->end) box(w.frame->end->offset);
        }
    }
    // Arguments come either as a subquery or as a list, and both are walked. An argument whose
    // kind is not Expr is skipped because its expr is not in use.
    void function(sx::Function& f) {
        if (f.args.subquery) query(*f.args.subquery);
        for (auto& a : f.args.args)
            if (a.arg.kind == sx::ArgExprKind::Expr) expr(a.arg.expr);
        order(f.args.order_by);
        box(f.args.limit);
        box(f.filter);
        // OVER w names a window and has no spec of its own here; the definition of w is walked
        // from the SELECT's named_windows in set_expr.
        if (f.over && f.over->spec) window(*f.over->spec);
        order(f.within_group);
    }

    // Entry point for one expression, which it may replace in place. Identifiers and literals end
    // the descent here; other node types go through node(), which comes back to this method for
    // their children.
    void expr(sx::Expr& e) {
        if (auto* id = e.as<sx::Identifier>()) {
            if (auto k = param_index(id->ident)) {
                sx::Value v;
                v.kind = sx::ValueKind::Placeholder;
                // Placeholders count from 1. With parameters (a, b), the identifier B matches
                // index 1 and becomes $2.
                v.text = "$" + std::to_string(*k + 1);
                // The assignment destroys the node that id points into, so id must not be read
                // after it. k is a copied index and v was built beforehand, so neither depends on
                // the old node.
                e = sx::Expr(sx::Literal{std::move(v)});
            }
            return;
        }
        if (auto* l = e.as<sx::Literal>()) {
            // The literal is left alone and only noted, since a written $1 could not be told apart
            // from one produced by the rewrite. The caller refuses the whole body afterwards.
            if (l->value.kind == sx::ValueKind::Placeholder) saw_placeholder = true;
            return;
        }
        // The lambda hands over the alternative as a mutable reference. An alternative stored as a
        // Box picks the Box overload of node(), which is the more specialised one, and that
        // unwraps it.
        std::visit([&](auto& n) { node(n); }, e.node);
    }

    template <class T>
    void node(Box<T>& b) {
        if (b) node(*b);
    }
    // The branch is chosen at compile time from the node's type. A type that matches none compiles
    // to nothing and raises no error, so a new expression type with child expressions needs its
    // own branch, or parameters inside it would keep their names.
    template <class T>
    void node(T& n) {
        using N = std::decay_t<T>;
        if constexpr (std::is_same_v<N, sx::Nested> || std::is_same_v<N, sx::IsExpr> ||
                      std::is_same_v<N, sx::UnaryOp> || std::is_same_v<N, sx::Cast> ||
                      std::is_same_v<N, sx::Extract> || std::is_same_v<N, sx::CeilFloor> ||
                      std::is_same_v<N, sx::Collate> || std::is_same_v<N, sx::CompositeAccess> ||
                      std::is_same_v<N, sx::Convert> || std::is_same_v<N, sx::Prior> ||
                      std::is_same_v<N, sx::OuterJoinMarker>) {
            box(n.expr);
        } else if constexpr (std::is_same_v<N, sx::IsDistinctFrom> || std::is_same_v<N, sx::BinaryOp> ||
                             std::is_same_v<N, sx::AnyAllOp>) {
            box(n.left);
            box(n.right);
        } else if constexpr (std::is_same_v<N, sx::InList>) {
            box(n.expr);
            list(n.list);
        } else if constexpr (std::is_same_v<N, sx::InSubquery>) {
            box(n.expr);
            if (n.subquery) query(*n.subquery);
        } else if constexpr (std::is_same_v<N, sx::Between>) {
            box(n.expr);
            box(n.low);
            box(n.high);
        } else if constexpr (std::is_same_v<N, sx::Like>) {
            box(n.expr);
            box(n.pattern);
        } else if constexpr (std::is_same_v<N, sx::AtTimeZone>) {
            box(n.timestamp);
            box(n.time_zone);
        } else if constexpr (std::is_same_v<N, sx::Position>) {
            box(n.expr);
            box(n.in);
        } else if constexpr (std::is_same_v<N, sx::Substring>) {
            box(n.expr);
            box(n.from);
            box(n.for_);
        } else if constexpr (std::is_same_v<N, sx::Trim>) {
            box(n.expr);
            box(n.what);
            list(n.characters);
        } else if constexpr (std::is_same_v<N, sx::FunctionCall>) {
            function(n.func);
        } else if constexpr (std::is_same_v<N, sx::Case>) {
            box(n.operand);
            for (auto& w : n.conditions) {
                expr(w.condition);
                expr(w.result);
            }
            box(n.else_result);
        } else if constexpr (std::is_same_v<N, sx::Exists>) {
            if (n.subquery) query(*n.subquery);
        } else if constexpr (std::is_same_v<N, sx::Subquery>) {
            if (n.query) query(*n.query);
        } else if constexpr (std::is_same_v<N, sx::Interval>) {
            box(n.value);
        } else if constexpr (std::is_same_v<N, sx::Tuple>) {
            list(n.items);
        } else if constexpr (std::is_same_v<N, sx::Grouping>) {
            // Each grouping set is itself a list of expressions, hence the two levels.
            for (auto& set : n.sets) list(set);
        } else if constexpr (std::is_same_v<N, sx::Subscript>) {
            box(n.expr);
            box(n.index);
            box(n.upper);
        } else if constexpr (std::is_same_v<N, sx::Array>) {
            list(n.elem);
        } else if constexpr (std::is_same_v<N, sx::Struct>) {
            // Field names are not expressions; only the values are walked.
            for (auto& f : n.fields) box(f.value);
        } else if constexpr (std::is_same_v<N, sx::Map>) {
            for (auto& m : n.entries) {
                box(m.key);
                box(m.value);
            }
        } else if constexpr (std::is_same_v<N, sx::InUnnest>) {
            box(n.expr);
            box(n.array_expr);
        } else if constexpr (std::is_same_v<N, sx::Overlay>) {
            box(n.expr);
            box(n.what);
            box(n.from);
            box(n.for_);
        } else if constexpr (std::is_same_v<N, sx::MemberOf>) {
            box(n.value);
            box(n.array);
        } else if constexpr (std::is_same_v<N, sx::Lambda>) {
            box(n.body);
        }
        // Identifiers, literals, typed strings and the text-only forms hold no expression.
    }

    void table_factor(sx::TableFactor& f) {
        // The fields are tested one by one instead of switching on the factor's kind, so a derived
        // table, a table function's arguments and a parenthesised join are covered by the same
        // code.
        if (f.subquery) query(*f.subquery);
        if (f.more) {
            if (f.more->args)
                for (auto& a : *f.more->args)
                    if (a.arg.kind == sx::ArgExprKind::Expr) expr(a.arg.expr);
            list(f.more->exprs);
            if (f.more->nested) tables(*f.more->nested);
        }
    }
    void tables(sx::TableWithJoins& t) {
        table_factor(t.relation);
        for (auto& j : t.joins) {
            // The joined item is walked as well as its ON condition, because it may be a derived
            // table that mentions parameters.
            table_factor(j.relation);
            box(j.constraint.on);
        }
    }
    void items(std::vector<sx::SelectItem>& xs) {
        for (auto& i : xs)
            if (i.kind == sx::SelectItemKind::Expr || i.kind == sx::SelectItemKind::ExprWildcard) expr(i.expr);
    }
    // Handles one query body and recurses through parentheses and both arms of a set operation, so
    // a parameter in the last arm of a long UNION chain is reached too.
    void set_expr(sx::SetExpr& b) {
        if (auto* s = b.as<sx::Select>()) {
            list(s->distinct_on);
            if (s->top) box(s->top->quantity);
            items(s->projection);
            for (auto& t : s->from) tables(t);
            box(s->selection);
            list(s->group_by.exprs);
            box(s->having);
            for (auto& w : s->named_windows) window(w.spec);
            box(s->qualify);
        } else if (auto* p = b.as<sx::ParenQuery>()) {
            if (p->query) query(*p->query);
        } else if (auto* o = b.as<sx::SetOperation>()) {
            if (o->left) set_expr(*o->left);
            if (o->right) set_expr(*o->right);
        } else if (auto* v = b.as<sx::Values>()) {
            for (auto& row : v->rows) list(row);
        } else if (auto* d = b.as<sx::DmlBody>()) {
            // A data-changing statement can stand as a query body, which leads back to
            // statement(). The walk is therefore mutually recursive: statement, query, set_expr,
            // statement.
            if (d->statement) statement(*d->statement);
        }
    }
    void query(sx::Query& q) {
        // CTE bodies come first, then the main body, then the clauses attached to the whole query.
        // The order does not affect the result, since numbers come from the parameter list and not
        // from the order of visits.
        if (q.with)
            for (auto& c : q.with->ctes)
                if (c.query) query(*c.query);
        if (q.body) set_expr(*q.body);
        order(q.order_by);
        box(q.limit);
        list(q.limit_by);
        box(q.offset);
        if (q.fetch) box(q.fetch->quantity);
    }
    void assignments(std::vector<sx::Assignment>& xs) {
        for (auto& a : xs) expr(a.value);
    }
    // Dispatches on the statement kinds that allowed_in_body admits. SAVEPOINT, RELEASE and
    // ROLLBACK TO match no branch and pass through unchanged, as they carry a savepoint name and
    // no expression.
    void statement(sx::Statement& s) {
        if (auto* q = s.as<sx::Query>()) {
            query(*q);
        } else if (auto* i = s.as<sx::InsertStmt>()) {
            // The rows of INSERT ... VALUES arrive here as a query: with parameter a, VALUES (a,
            // 1) goes through query and set_expr to list and becomes VALUES ($1, 1).
            if (i->source) query(*i->source);
            assignments(i->set);
            if (i->on) {
                assignments(i->on->assignments);
                box(i->on->selection);
            }
            if (i->returning) items(*i->returning);
        } else if (auto* u = s.as<sx::UpdateStmt>()) {
            tables(u->table);
            assignments(u->assignments);
            for (auto& t : u->from) tables(t);
            box(u->selection);
            if (u->returning) items(*u->returning);
        } else if (auto* d = s.as<sx::DeleteStmt>()) {
            for (auto& t : d->from) tables(t);
            for (auto& t : d->using_) tables(t);
            box(d->selection);
            if (d->returning) items(*d->returning);
            order(d->order_by);
            box(d->limit);
        } else if (auto* c = s.as<sx::CallStmt>()) {
            // The arguments of a nested CALL are ordinary function arguments, so CALL q(a) is
            // stored as CALL q($1).
            function(c->func);
        }
    }
};

}  // namespace

// Works in a fixed order: header and parameters, then the check of the body's statements, then the
// rewrite, then the rendering to text. The rewrite needs the finished parameter list, and the
// rendering needs the rewritten tree.
SqlResult<Statement> translate_create_procedure(const syntax::CreateProcedureStmt& s) {
    // A LANGUAGE clause is refused whatever it names; without one the body is taken as SQL.
    if (s.language)
        return procedure_unsupported("procedure LANGUAGE " + sx::to_sql(*s.language) + " (only SQL bodies are supported)");
    auto name = object_name_last(s.name);
    if (!name) return std::unexpected(name.error());
    CreateProcedure out;
    out.name = std::move(*name);
    out.or_alter = s.or_alter;
    out.def.language = ProcedureLanguage::Sql;
    if (s.params) {
        for (const sx::ProcedureParam& p : *s.params) {
            // Writing a mode is refused even when it is IN; a parameter is declared by name and
            // type alone.
            if (p.mode != sx::ArgMode::None) return procedure_unsupported("IN/OUT/INOUT parameter modes");
            // Uses the comparison of param_index, so a and A clash. Were both accepted, the second
            // could not be referenced, because the lookup stops at the first match.
            for (const auto& earlier : out.def.params)
                if (base::iequals_ascii(earlier.first, p.name.value))
                    return std::unexpected(
                        SqlError::make(SqlErrorKind::Parse, "duplicate procedure parameter " + quoted_name(p.name.value)));
            auto ty = translate_data_type(p.data_type);
            if (!ty) return std::unexpected(ty.error());
            // The order of insertion is the numbering: the k-th declared parameter is the one the
            // body calls $k.
            out.def.params.emplace_back(p.name.value, ty->type);
        }
    }
    if (s.body.empty()) return procedure_unsupported("procedure body has no statements");
    // Runs on the untouched statements, so the error text shows the body as written, with
    // parameter names instead of $k.
    for (const sx::Statement& st : s.body)
        if (!allowed_in_body(st))
            return procedure_unsupported("statement in procedure body: " + sx::to_sql(st) +
                               " (bodies are DML/SELECT, CALL, savepoints)");
    // The rewriter edits nodes in place and s is const, so it works on a copy.
    std::vector<sx::Statement> body = s.body;
    ParamRewriter rewrite{out.def.params};
    for (sx::Statement& st : body) rewrite.statement(st);
    // Tested once after the whole body has been walked. For a parameter a, SELECT a passes and is
    // stored as SELECT $1, while SELECT $1 written by hand is refused.
    if (rewrite.saw_placeholder) return procedure_unsupported("placeholders in a procedure body (reference parameters by name)");
    for (const std::string& text : statements_to_sql(body)) {
        // The separator goes between statements only: two statements give "first; second" with
        // nothing after the last.
        if (!out.def.body.empty()) out.def.body += "; ";
        out.def.body += text;
    }
    return out;
}

}  // namespace sql::parser
