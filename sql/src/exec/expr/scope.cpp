// Column scopes, set-operation ORDER BY, join connectivity and recursive-CTE working rows.
#include "sql/src/exec/expr/scope.h"

#include <set>

namespace sql::executor {

namespace {

using P = PlanExpr;

// The qualifiers of every column reference; false when some reference has none.
bool qualifiers(const PlanExpr& e, std::set<std::string>& out) {
    if (const auto* c = e.as<P::Column>()) {
        if (!c->table) return false;
        out.insert(*c->table);
        return true;
    }
    bool ok = true;
    // The recursive call stands before `&& ok`, so references are still collected after an
    // unqualified one has turned `ok` false.
    auto visit = [&](const PlanExpr& x) { ok = qualifiers(x, out) && ok; };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Binary>) {
                visit(*n.left);
                visit(*n.right);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                visit(*n.expr);
            } else if constexpr (std::is_same_v<T, P::Aggregate>) {
                if (n.arg) visit(*n.arg);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                for (const auto& a : n.args) visit(a);
            } else if constexpr (std::is_same_v<T, P::In>) {
                visit(*n.expr);
                for (const auto& a : n.list) visit(a);
            } else if constexpr (std::is_same_v<T, P::InSubquery> || std::is_same_v<T, P::CorrIn>) {
                // Just the operand outside the subquery is walked; the references inside the
                // subquery are not collected. A node kind without a branch here adds no qualifier
                // and leaves `ok` true.
                visit(*n.expr);
            } else if constexpr (std::is_same_v<T, P::Window>) {
                for (const auto& a : n.partition_by) visit(a);
                for (const auto& o : n.order_by) visit(o.expr);
            }
        },
        e.node);
    return ok;
}

// A side links when it has references, all qualified, all by names in `allowed`.
bool side_within(const PlanExpr& e, const std::set<std::string>& allowed) {
    std::set<std::string> q;
    // A side without references, such as the 5 in a.x = 5, leaves `q` empty and does not link: a
    // constant ties no two sources together.
    if (!qualifiers(e, q) || q.empty()) return false;
    for (const auto& n : q)
        if (!allowed.contains(n)) return false;
    return true;
}

// Descends through AND alone. An equality under OR or NOT does not count, because the condition
// can hold without it. Either operand order is accepted, so b.x = a.x links as well as a.x = b.x.
bool has_linking_equality(const PlanExpr& e, const std::set<std::string>& self, const std::set<std::string>& known) {
    const auto* b = e.as<P::Binary>();
    if (!b) return false;
    if (b->op == parser::BinOp::And)
        return has_linking_equality(*b->left, self, known) || has_linking_equality(*b->right, self, known);
    if (b->op != parser::BinOp::Eq) return false;
    return (side_within(*b->left, self) && side_within(*b->right, known)) ||
           (side_within(*b->left, known) && side_within(*b->right, self));
}

bool links(const parser::Join& j, const std::string& binding, const std::set<std::string>& known) {
    std::set<std::string> q;
    // The whole condition has to be readable at this point: one reference to a source not joined
    // yet postpones the join, even if another conjunct already links it.
    if (!qualifiers(j.on, q)) return false;
    for (const auto& n : q)
        if (n != binding && !known.contains(n)) return false;
    return has_linking_equality(j.on, {binding}, known);
}

}  // namespace

Scope group_columns_by_source(const InputColumns& cols) {
    Scope out;
    for (const auto& c : cols) {
        // `s` points into `out`, which grows just when no source was found. The pointer is taken
        // again after that push_back and dropped at the end of the iteration, so a reallocation
        // cannot leave it dangling.
        ScopeSource* s = nullptr;
        for (auto& existing : out)
            if (existing.name == c.qualifier) {
                s = &existing;
                break;
            }
        if (!s) {
            out.push_back(ScopeSource{c.qualifier, {}});
            s = &out.back();
        }
        s->columns.emplace_back(c.name, c.type);
    }
    return out;
}

// The first hit ends the search, so a name that several sources share gives true as well;
// ambiguity is not reported here.
bool find_named_column(const Scope& scope, const std::optional<std::string>& qualifier, const std::string& name) {
    for (const auto& s : scope) {
        if (qualifier && s.name != *qualifier) continue;
        for (const auto& c : s.columns)
            if (c.first == name) return true;
    }
    return false;
}

// Sources are appended, not merged: a name present in both scopes appears twice, with the entry of
// `first` ahead.
Scope extend_scope(const Scope& first, const Scope& second) {
    Scope out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

SqlResult<size_t> resolve_setop_order_by(const PlanExpr& item, const std::vector<std::string>& names) {
    if (const auto* c = item.as<P::Column>(); c && !c->table) {
        // The first of several equal names wins: with names a, b, a the item a gives 0. A
        // qualified column skips this block and ends as Unsupported.
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == c->name) return i;
        return std::unexpected(SqlError::make(SqlErrorKind::NoSuchColumn, c->name));
    }
    if (const auto* l = item.as<P::Literal>(); l && l->value.kind() == Value::Kind::Int) {
        int64_t p = l->value.as_int();
        // With three names, position 2 gives index 1, while 0, 4 or a negative literal falls
        // through to the error. Testing p >= 1 first keeps a negative number from turning into a
        // huge unsigned one.
        if (p >= 1 && static_cast<uint64_t>(p) <= names.size()) return static_cast<size_t>(p - 1);
    }
    return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                          "set-operation ORDER BY must be an output column name or 1-based position"));
}

// Takes the first pending join that links, then starts over with the larger `known`. A join that
// links once keeps linking as names are added, so taking the first is enough and no backtracking
// is needed. FROM a JOIN b ON b.x = c.x JOIN c ON c.y = a.y succeeds: c goes in first, then b.
// Without joins the result is true.
bool joins_connected(const std::string& from_name, const std::vector<parser::Join>& joins) {
    std::set<std::string> known{from_name};
    std::vector<const parser::Join*> pending;
    for (const auto& j : joins) pending.push_back(&j);
    while (!pending.empty()) {
        bool progressed = false;
        for (size_t i = 0; i < pending.size(); ++i) {
            const parser::Join& j = *pending[i];
            const std::string& binding = j.table.alias ? *j.table.alias : j.table.name;
            if (!links(j, binding, known)) continue;
            known.insert(binding);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            progressed = true;
            break;
        }
        // A full pass without a link means that no later pass could find one either, since `known`
        // did not change.
        if (!progressed) return false;
    }
    return true;
}

parser::SelectQuery rows_as_query(size_t width, const std::vector<std::vector<Value>>& rows) {
    parser::SelectQuery q;
    // `width` is not consulted here; the rows bring their own.
    if (!rows.empty()) {
        parser::QueryBody::Values v;
        v.rows.reserve(rows.size());
        for (const auto& r : rows) {
            std::vector<PlanExpr> out;
            out.reserve(r.size());
            for (const auto& x : r) out.push_back(P::literal(x));
            v.rows.push_back(std::move(out));
        }
        q.body.node = std::move(v);
        return q;
    }
    parser::QueryBody::Values nulls;
    // VALUES needs a row to have columns at all, so one row of `width` NULLs supplies the column
    // count.
    nulls.rows.emplace_back(width, P::literal(Value::null()));
    parser::SelectQuery inner;
    inner.body.node = std::move(nulls);
    parser::SelectStmt s;
    parser::TableRef from;
    from.name = "__empty";
    from.alias = "__empty";
    from.subquery = std::move(inner);
    s.from = std::move(from);
    parser::SelectItem star;
    star.kind = parser::SelectItem::Kind::Wildcard;
    s.projection.push_back(std::move(star));
    // The constant false filter removes that single NULL row, so the query keeps its columns and
    // yields no rows.
    s.filter = P::literal(Value::boolean(false));
    q.body.node = parser::Box<parser::SelectStmt>(std::move(s));
    return q;
}

}  // namespace sql::executor
