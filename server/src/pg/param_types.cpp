#include "server/src/pg/param_types.h"

#include "server/src/pg/types.h"

namespace tavri::pg {

namespace {

namespace p = sql::parser;
constexpr uint8_t kUnknown = 7;

struct Scoped {
    std::string scope_name;
    const sql::Table* table;
};
using Scope = std::vector<Scoped>;

uint8_t code_of(const sql::Value& v) {
    using K = sql::Value::Kind;
    switch (v.kind()) {
        case K::Int: return 0;
        case K::Double: return 1;
        case K::Text: return 2;
        case K::Bool: return 3;
        case K::Timestamp: return 4;
        case K::Bytes: return 5;
        case K::Decimal: return 6;
        case K::Null: break;
    }
    return kUnknown;
}

class Inference {
  public:
    explicit Inference(const TableLookup& lookup) : lookup_(lookup) {}
    std::vector<uint8_t> codes;

    void statement(const p::Statement& st) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, p::Insert>) {
                    const sql::Table* t = table(s.table);
                    Scope scope;
                    if (t) scope.push_back({s.table, t});
                    for (const auto& row : s.rows) {
                        for (size_t k = 0; k < row.size(); ++k) {
                            if (auto* prm = row[k].template as<p::PlanExpr::Param>()) {
                                uint8_t c = kUnknown;
                                if (t) {
                                    if (s.columns) {
                                        if (k < s.columns->size())
                                            if (auto pos = t->live_column((*s.columns)[k]))
                                                c = static_cast<uint8_t>(t->columns[*pos].type);
                                    } else if (k < t->columns.size()) {
                                        c = static_cast<uint8_t>(t->columns[k].type);
                                    }
                                }
                                assign(prm->index, c);
                            } else {
                                expr(row[k], scope);
                            }
                        }
                    }
                    if (s.returning) items(*s.returning, scope);
                } else if constexpr (std::is_same_v<T, p::Update>) {
                    const sql::Table* t = table(s.table);
                    Scope scope;
                    if (t) scope.push_back({s.alias.value_or(s.table), t});
                    for (const auto& [col, value] : s.assignments) {
                        if (auto* prm = value.template as<p::PlanExpr::Param>()) {
                            uint8_t c = kUnknown;
                            if (t)
                                if (auto pos = t->live_column(col)) c = static_cast<uint8_t>(t->columns[*pos].type);
                            assign(prm->index, c);
                        } else {
                            expr(value, scope);
                        }
                    }
                    if (s.filter) expr(*s.filter, scope);
                    if (s.returning) items(*s.returning, scope);
                } else if constexpr (std::is_same_v<T, p::Delete>) {
                    const sql::Table* t = table(s.table);
                    Scope scope;
                    if (t) scope.push_back({s.alias.value_or(s.table), t});
                    if (s.filter) expr(*s.filter, scope);
                    if (s.returning) items(*s.returning, scope);
                    if (s.limit) limit(*s.limit);
                } else if constexpr (std::is_same_v<T, p::Query>) {
                    query(s.query);
                } else if constexpr (std::is_same_v<T, p::Call>) {
                    for (const auto& a : s.args) expr(a, {});
                }
            },
            st);
    }

  private:
    const sql::Table* table(const std::string& name) {
        for (const auto& [n, t] : cache_)
            if (n == name) return t ? &*t : nullptr;
        auto t = lookup_(name);
        if (t) *t = t->without_dropped_columns();
        cache_.emplace_back(name, std::move(t));
        const auto& back = cache_.back().second;
        return back ? &*back : nullptr;
    }

    void touch(size_t index) {
        if (codes.size() <= index) codes.resize(index + 1, kUnknown);
    }
    void assign(size_t index, uint8_t code) {
        touch(index);
        if (codes[index] == kUnknown) codes[index] = code;
    }

    uint8_t static_type(const p::PlanExpr& e, const Scope& scope) {
        if (auto* c = e.as<p::PlanExpr::Column>()) {
            for (const auto& s : scope) {
                if (c->table && *c->table != s.scope_name && *c->table != s.table->name) continue;
                if (auto pos = s.table->live_column(c->name)) return static_cast<uint8_t>(s.table->columns[*pos].type);
            }
            return kUnknown;
        }
        if (auto* l = e.as<p::PlanExpr::Literal>()) return code_of(l->value);
        if (auto* f = e.as<p::PlanExpr::Func>()) {
            if (f->func.kind == p::ScalarKind::Cast) return static_cast<uint8_t>(f->func.cast_type);
            if (f->func.kind == p::ScalarKind::Collate && !f->args.empty()) return static_type(f->args[0], scope);
        }
        if (auto* u = e.as<p::PlanExpr::Unary>(); u && u->expr) return static_type(*u->expr, scope);
        return kUnknown;
    }

    void params_get(const p::PlanExpr& e, uint8_t code) {
        if (auto* prm = e.as<p::PlanExpr::Param>()) assign(prm->index, code);
    }

    void expr(const p::PlanExpr& e, const Scope& scope) {
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, p::PlanExpr::Param>) {
                    touch(n.index);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Binary>) {
                    if (n.left && n.right) {
                        params_get(*n.left, static_type(*n.right, scope));
                        params_get(*n.right, static_type(*n.left, scope));
                    }
                    if (n.left) expr(*n.left, scope);
                    if (n.right) expr(*n.right, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::In>) {
                    uint8_t c = n.expr ? static_type(*n.expr, scope) : kUnknown;
                    for (const auto& a : n.list)
                        if (c == kUnknown) c = static_type(a, scope);
                    if (n.expr) params_get(*n.expr, c);
                    for (const auto& a : n.list) params_get(a, c);
                    if (n.expr) expr(*n.expr, scope);
                    for (const auto& a : n.list) expr(a, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Func>) {
                    using K = p::ScalarKind;
                    K k = n.func.kind;
                    if (k == K::Coalesce || k == K::Least || k == K::Greatest || k == K::NullIf) {
                        uint8_t c = kUnknown;
                        for (const auto& a : n.args)
                            if (c == kUnknown) c = static_type(a, scope);
                        for (const auto& a : n.args) params_get(a, c);
                    } else if (k == K::Cast) {
                        for (const auto& a : n.args) params_get(a, static_cast<uint8_t>(n.func.cast_type));
                    } else if (k == K::Like) {
                        for (const auto& a : n.args) params_get(a, static_cast<uint8_t>(sql::SqlType::Text));
                    }
                    for (const auto& a : n.args) expr(a, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Unary> || std::is_same_v<T, p::PlanExpr::IsNull>) {
                    if (n.expr) expr(*n.expr, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Aggregate>) {
                    if (n.arg) expr(*n.arg, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::InSet>) {
                    if (n.expr) expr(*n.expr, scope);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Subquery> ||
                                     std::is_same_v<T, p::PlanExpr::CorrScalar>) {
                    if (n.query) query(*n.query);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::InSubquery> ||
                                     std::is_same_v<T, p::PlanExpr::CorrIn>) {
                    if (n.expr) expr(*n.expr, scope);
                    if (n.query) query(*n.query);
                } else if constexpr (std::is_same_v<T, p::PlanExpr::Window>) {
                    if (n.func.arg) expr(*n.func.arg, scope);
                    for (const auto& a : n.partition_by) expr(a, scope);
                    for (const auto& o : n.order_by) expr(o.expr, scope);
                }
            },
            e.node);
    }

    void items(const std::vector<p::SelectItem>& list, const Scope& scope) {
        for (const auto& it : list)
            if (it.kind == p::SelectItem::Kind::Expr) expr(it.expr, scope);
    }

    void limit(const p::LimitValue& l) {
        if (l.kind == p::LimitValue::Kind::Param) assign(l.value, static_cast<uint8_t>(sql::SqlType::Int));
    }

    void add_ref(const p::TableRef& r, Scope& scope) {
        if (r.subquery) {
            query(*r.subquery);
            return;
        }
        if (const sql::Table* t = table(r.name)) scope.push_back({r.alias.value_or(r.name), t});
    }

    void body(const p::QueryBody& b) {
        if (auto* s = std::get_if<p::Box<p::SelectStmt>>(&b.node)) {
            if (!*s) return;
            const auto& st = **s;
            Scope scope;
            if (st.from) add_ref(*st.from, scope);
            for (const auto& j : st.joins) add_ref(j.table, scope);
            for (const auto& j : st.joins) expr(j.on, scope);
            items(st.projection, scope);
            if (st.filter) expr(*st.filter, scope);
            for (const auto& g : st.group_by) expr(g, scope);
            if (st.having) expr(*st.having, scope);
            for (const auto& o : st.order_by) expr(o.expr, scope);
            if (st.limit) limit(*st.limit);
            if (st.offset) limit(*st.offset);
        } else if (auto* so = std::get_if<p::QueryBody::SetOp>(&b.node)) {
            if (so->left) body(*so->left);
            if (so->right) body(*so->right);
        } else if (auto* v = std::get_if<p::QueryBody::Values>(&b.node)) {
            for (const auto& row : v->rows)
                for (const auto& e : row) expr(e, {});
        }
    }

    void query(const p::SelectQuery& q) {
        body(q.body);
        for (const auto& o : q.order_by) expr(o.expr, {});
        if (q.limit) limit(*q.limit);
        if (q.offset) limit(*q.offset);
    }

    const TableLookup& lookup_;
    std::vector<std::pair<std::string, std::optional<sql::Table>>> cache_;
};

}  // namespace

std::vector<uint32_t> infer_parameter_types(const std::vector<p::Statement>& statements, const TableLookup& lookup,
                                            std::vector<uint32_t> declared) {
    Inference inf(lookup);
    for (const auto& st : statements) inf.statement(st);
    size_t n = std::max(declared.size(), inf.codes.size());
    std::vector<uint32_t> out(n, 0);
    for (size_t k = 0; k < n; ++k) {
        if (k < declared.size() && declared[k] != 0)
            out[k] = declared[k];
        else if (k < inf.codes.size())
            out[k] = pg_types::oid_for_code(inf.codes[k], 0);
    }
    return out;
}

}  // namespace tavri::pg
