// INSERT, UPDATE and DELETE translation.
//
// Clauses that would change which rows are written are refused rather than passed over: the
// ORDER BY, LIMIT, OFFSET, FETCH or WITH of an INSERT's VALUES, and DELETE ... USING or a
// table list before FROM. ON CONFLICT is planned as PostgreSQL reads it; the other conflict
// clauses (OR IGNORE, REPLACE INTO, ON DUPLICATE KEY UPDATE) are refused by name.
#include "sql/src/plan/dml.h"

#include "sql/src/plan/expr.h"
#include "sql/src/plan/query.h"
#include "sql/src/syntax/debug.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

std::unexpected<SqlError> dml_unsupported(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, std::move(m)));
}

// The result has two layers: the outer one carries a translation error, the inner one says whether
// the clause was written at all. A null box is therefore a success holding nothing, and it leaves
// the counter untouched.
SqlResult<std::optional<PlanExpr>> optional_expr(const Box<sx::Expr>& e, uint64_t& ph) {
    if (!e) return std::optional<PlanExpr>();
    auto x = translate_expr(*e, ph);
    if (!x) return std::unexpected(x.error());
    return std::optional<PlanExpr>(std::move(*x));
}

// What a DO UPDATE expression may hold: the columns of the two rows (an unqualified name that
// both have is ambiguous, as in PostgreSQL), constants, parameters, operators and functions. The
// refused row's name is a keyword, read in any case: EXCLUDED.v is excluded.v.
SqlResult<void> check_conflict_expr(PlanExpr& e) {
    using P = PlanExpr;
    if (auto* c = e.as<P::Column>()) {
        // The length is compared first, so the lowercased copy is made only for names that could
        // match. Only ASCII letters are folded. The folded name is written back into the plan,
        // which is why the expression is taken by non-const reference: EXCLUDED.v leaves here as
        // excluded.v, and later steps can compare the name exactly.
        if (c->table && c->table->size() == kExcluded.size()) {
            std::string lower = *c->table;
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (lower == kExcluded) c->table = std::move(lower);
        }
        return {};
    }
    if (e.as<P::Literal>() || e.as<P::Param>()) return {};
    // Each branch has to visit all its operands, since the renaming above happens at the columns,
    // however deep they sit. In SET v = t.v + EXCLUDED.v the right side of the addition is the
    // part that gets rewritten.
    if (auto* b = e.as<P::Binary>()) {
        if (auto r = check_conflict_expr(*b->left); !r) return r;
        return check_conflict_expr(*b->right);
    }
    if (auto* u = e.as<P::Unary>()) return check_conflict_expr(*u->expr);
    if (auto* n = e.as<P::IsNull>()) return check_conflict_expr(*n->expr);
    if (auto* f = e.as<P::Func>()) {
        for (auto& a : f->args)
            if (auto r = check_conflict_expr(a); !r) return r;
        return {};
    }
    if (auto* in = e.as<P::In>()) {
        if (auto r = check_conflict_expr(*in->expr); !r) return r;
        for (auto& a : in->list)
            if (auto r = check_conflict_expr(a); !r) return r;
        return {};
    }
    // The accepted kinds are a closed list, and whatever reaches this point is refused. A new kind
    // of PlanExpr needs its own branch above, with its operands visited, before DO UPDATE can hold
    // it.
    if (e.as<P::Aggregate>() || e.as<P::Window>())
        return dml_unsupported("aggregate or window functions in ON CONFLICT DO UPDATE");
    return dml_unsupported("subqueries in ON CONFLICT DO UPDATE");
}

SqlResult<OnConflict> translate_on_conflict(const sx::OnInsert& on, uint64_t& ph) {
    if (on.on_constraint) return dml_unsupported("INSERT ... ON CONFLICT ON CONSTRAINT (name the key's columns instead)");
    OnConflict out;
    // The target is left unset when no columns are named, and the DO UPDATE test below relies on
    // that.
    if (!on.conflict_target.empty()) {
        std::vector<std::string> cols;
        for (const auto& c : on.conflict_target) cols.push_back(c.value);
        out.target = std::move(cols);
    }
    // DO NOTHING is complete at this point and may stand without a target, in which case it covers
    // a conflict on any key, as in PostgreSQL.
    if (on.action == sx::OnConflictAction::DoNothing) return out;
    // A Parse error and not Unsupported, because PostgreSQL rejects this statement too; the
    // message is worded as PostgreSQL words it. DO UPDATE has to know which key's conflict it
    // handles.
    if (!out.target)
        return std::unexpected(SqlError::make(
            SqlErrorKind::Parse, "ON CONFLICT DO UPDATE requires inference specification or constraint name"));
    out.update = true;
    auto set = translate_assignments(on.assignments, ph);
    if (!set) return std::unexpected(set.error());
    // Bound by reference so that the rewriting of EXCLUDED lands in the assignments themselves,
    // which are moved into the result only afterwards.
    for (auto& [name, e] : *set)
        if (auto r = check_conflict_expr(e); !r) return std::unexpected(r.error());
    out.assignments = std::move(*set);
    auto filter = optional_expr(on.selection, ph);
    if (!filter) return std::unexpected(filter.error());
    if (*filter)
        if (auto r = check_conflict_expr(**filter); !r) return std::unexpected(r.error());
    out.filter = std::move(*filter);
    return out;
}

}  // namespace

SqlResult<std::optional<std::vector<SelectItem>>> translate_returning(
    const std::optional<std::vector<syntax::SelectItem>>& items, uint64_t& ph) {
    // No RETURNING clause gives an empty optional, not an empty list, so the two stay distinct in
    // the plan.
    if (!items) return std::optional<std::vector<SelectItem>>();
    std::vector<SelectItem> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        auto i = translate_select_item(item, ph);
        if (!i) return std::unexpected(i.error());
        out.push_back(std::move(*i));
    }
    return std::optional<std::vector<SelectItem>>(std::move(out));
}

// Shared by UPDATE and DELETE. It reuses the translation of a FROM item, then turns away what can
// be read from but not written to: joins and derived tables. The pair is the table's name and its
// alias, if one was given.
SqlResult<std::pair<std::string, std::optional<std::string>>> translate_target_table(const syntax::TableWithJoins& t) {
    if (!t.joins.empty()) return dml_unsupported("JOIN not allowed here");
    // A separate counter, so that translating the target cannot disturb the numbering of the
    // statement's own parameters. A derived table, which might contain some, is refused just
    // below.
    uint64_t own = 0;
    auto ref = translate_table_factor(t.relation, own);
    if (!ref) return std::unexpected(ref.error());
    if (ref->subquery) return dml_unsupported("subquery not allowed here");
    return std::pair{std::move(ref->name), std::move(ref->alias)};
}

SqlResult<std::vector<std::pair<std::string, PlanExpr>>> translate_assignments(
    const std::vector<syntax::Assignment>& set, uint64_t& ph) {
    std::vector<std::pair<std::string, PlanExpr>> out;
    out.reserve(set.size());
    for (const sx::Assignment& a : set) {
        // Each assignment must name exactly one column, so SET (a, b) = (1, 2) is refused while
        // SET a = 1, b = 2 yields two pairs in written order.
        if (a.tuple || a.targets.size() != 1) return dml_unsupported("tuple assignment");
        auto column = object_name_last(a.targets[0]);
        if (!column) return std::unexpected(column.error());
        auto value = translate_expr(a.value, ph);
        if (!value) return std::unexpected(value.error());
        out.emplace_back(std::move(*column), std::move(*value));
    }
    return out;
}

SqlResult<Statement> translate_insert(const syntax::InsertStmt& s, uint64_t& ph) {
    if (s.table_function) return dml_unsupported("INSERT INTO TABLE FUNCTION");
    // Conflict clauses would turn a refused row into a skipped or changed one: refused by name
    // rather than run as the plain INSERT.
    if (s.on && s.on->duplicate_key) return dml_unsupported("INSERT ... ON DUPLICATE KEY UPDATE");
    if (s.or_) return dml_unsupported("INSERT OR " + *s.or_);
    if (s.replace_into) return dml_unsupported("REPLACE INTO");
    if (s.ignore) return dml_unsupported("INSERT IGNORE");
    if (s.alias) return dml_unsupported("an alias of the INSERT target (INSERT INTO t AS a)");
    auto table = object_name_last(s.table);
    if (!table) return std::unexpected(table.error());
    Insert out;
    out.table = std::move(*table);
    // Without a column list the field stays unset, which keeps INSERT INTO t VALUES apart from an
    // INSERT that names its columns.
    if (!s.columns.empty()) {
        std::vector<std::string> cols;
        cols.reserve(s.columns.size());
        for (const auto& c : s.columns) cols.push_back(c.value);
        out.columns = std::move(cols);
    }
    auto returning = translate_returning(s.returning, ph);
    if (!returning) return std::unexpected(returning.error());
    out.returning = std::move(*returning);
    if (s.on) {
        auto on = translate_on_conflict(*s.on, ph);
        if (!on) return std::unexpected(on.error());
        out.on_conflict = std::move(*on);
    }
    if (!s.source) return dml_unsupported("INSERT without VALUES");
    const sx::Query& q = *s.source;
    // The syntax tree holds VALUES as one possible body of a full query, so that query can also
    // bring ORDER BY, LIMIT or WITH along. Each has to be ruled out by hand: VALUES (1), (2) LIMIT
    // 1 means one row, and reading just the rows would write two.
    const auto* values = q.body->as<sx::Values>();
    if (!values) return dml_unsupported("INSERT ... SELECT");
    if (!q.order_by.empty() || q.order_by_all || q.limit || q.offset || q.fetch || !q.limit_by.empty())
        return dml_unsupported("ORDER BY / LIMIT / OFFSET on INSERT ... VALUES");
    if (q.with) return dml_unsupported("WITH on INSERT ... VALUES");
    out.rows.reserve(values->rows.size());
    for (const auto& row : values->rows) {
        auto r = translate_expr_list(row, ph);
        if (!r) return std::unexpected(r.error());
        out.rows.push_back(std::move(*r));
    }
    return out;
}

SqlResult<Statement> translate_update(const syntax::UpdateStmt& s, uint64_t& ph) {
    if (!s.from.empty()) return dml_unsupported("UPDATE ... FROM");
    auto target = translate_target_table(s.table);
    if (!target) return std::unexpected(target.error());
    Update out;
    out.table = std::move(target->first);
    out.alias = std::move(target->second);
    // SET, WHERE and RETURNING are translated in the order they are written, all with the same
    // counter. Keep that order when adding a clause.
    auto set = translate_assignments(s.assignments, ph);
    if (!set) return std::unexpected(set.error());
    out.assignments = std::move(*set);
    auto filter = optional_expr(s.selection, ph);
    if (!filter) return std::unexpected(filter.error());
    out.filter = std::move(*filter);
    auto returning = translate_returning(s.returning, ph);
    if (!returning) return std::unexpected(returning.error());
    out.returning = std::move(*returning);
    return out;
}

SqlResult<Statement> translate_delete(const syntax::DeleteStmt& s, uint64_t& ph) {
    if (s.from.size() != 1) return dml_unsupported("DELETE from multiple tables");
    // Rows of the USING tables, or a different table named before FROM, would decide what
    // is deleted; the plan has no place for either.
    if (!s.using_.empty()) return dml_unsupported("DELETE ... USING");
    auto target = translate_target_table(s.from[0]);
    if (!target) return std::unexpected(target.error());
    for (const auto& t : s.tables) {
        auto n = object_name_last(t);
        if (!n) return std::unexpected(n.error());
        // Allows the form that repeats the target before FROM, by name or by alias. DELETE a FROM
        // t AS a matches the alias and passes; DELETE b FROM t AS a matches neither and is
        // refused.
        if (*n != target->first && (!target->second || *n != *target->second))
            return dml_unsupported("DELETE " + *n + " FROM another table");
    }
    Delete out;
    // The name and alias are moved out here, so the comparison above has to come first.
    out.table = std::move(target->first);
    out.alias = std::move(target->second);
    auto filter = optional_expr(s.selection, ph);
    if (!filter) return std::unexpected(filter.error());
    out.filter = std::move(*filter);
    auto returning = translate_returning(s.returning, ph);
    if (!returning) return std::unexpected(returning.error());
    out.returning = std::move(*returning);
    // Refused even without a LIMIT. With one, the order would decide which rows go, and Delete is
    // given no order to follow.
    if (!s.order_by.empty()) return dml_unsupported("DELETE ... ORDER BY");
    if (s.limit) {
        auto l = translate_limit(*s.limit, ph);
        if (!l) return std::unexpected(l.error());
        out.limit = *l;
    }
    return out;
}

}  // namespace sql::parser
