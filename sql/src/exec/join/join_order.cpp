// Driving-table swap and greedy join order.
#include "sql/src/exec/join/join_order.h"

#include <algorithm>
#include <optional>

#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/table_access.h"

namespace sql::executor {

namespace {

using parser::JoinKind;

// The column references of `e`; false when it holds a node whose columns cannot be read off the
// tree (a subquery, a window, an already bound position).
bool collect_join_columns(const PlanExpr& e, std::vector<const PlanExpr::Column*>& out) {
    bool ok = true;
    auto sub = [&](const PlanExpr* x) {
        if (x && ok) ok = collect_join_columns(*x, out);
    };
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlanExpr::Column>) {
                out.push_back(&n);
            } else if constexpr (std::is_same_v<N, PlanExpr::Literal> || std::is_same_v<N, PlanExpr::Param>) {
            } else if constexpr (std::is_same_v<N, PlanExpr::Binary>) {
                sub(n.left.get());
                sub(n.right.get());
            } else if constexpr (std::is_same_v<N, PlanExpr::Unary> || std::is_same_v<N, PlanExpr::IsNull> ||
                                 std::is_same_v<N, PlanExpr::InSet>) {
                sub(n.expr.get());
            } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
                sub(n.arg.get());
            } else if constexpr (std::is_same_v<N, PlanExpr::Func>) {
                for (const auto& a : n.args) sub(&a);
            } else if constexpr (std::is_same_v<N, PlanExpr::In>) {
                sub(n.expr.get());
                for (const auto& a : n.list) sub(&a);
            } else {
                ok = false;
            }
        },
        e.node);
    return ok;
}

// Whether every column of `e` is qualified by a name accepted by `in` (at least one column).
template <class Pred>
bool side_reads_only(const PlanExpr& e, Pred in) {
    std::vector<const PlanExpr::Column*> refs;
    if (!collect_join_columns(e, refs) || refs.empty()) return false;
    for (const auto* c : refs)
        if (!c->table || !in(*c->table)) return false;
    return true;
}

void conjuncts_of(const PlanExpr& e, std::vector<const PlanExpr*>& out) {
    if (const auto* b = e.as<PlanExpr::Binary>(); b && b->op == parser::BinOp::And) {
        conjuncts_of(*b->left, out);
        conjuncts_of(*b->right, out);
        return;
    }
    out.push_back(&e);
}

bool plain_inner(const parser::Join& j) {
    return j.kind == JoinKind::Inner && !j.table.subquery && !j.table.lateral;
}

// Binding names compared byte for byte: with two sources of one name the columns could not be
// regrouped in written order, so such statements keep it.
bool bindings_unique(const parser::SelectStmt& s) {
    std::vector<std::string> names = written_bindings(s);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

std::optional<uint64_t> row_count_of(TableAccess& db, const parser::TableRef& ref) {
    if (ref.subquery) return std::nullopt;
    auto n = db.row_count(ref.name);
    if (!n) return std::nullopt;
    return *n;
}

}  // namespace

std::string binding_name(const parser::TableRef& ref) { return ref.alias ? *ref.alias : ref.name; }

bool where_has_equality_key(const PlanExpr& where, const std::string& binding, std::span<const Value> params) {
    std::vector<const PlanExpr*> conjuncts;
    conjuncts_of(where, conjuncts);
    for (const PlanExpr* c : conjuncts) {
        const auto* b = c->as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) continue;
        auto keyed = [&](const PlanExpr& column, const PlanExpr& constant) {
            const auto* col = column.as<PlanExpr::Column>();
            if (col == nullptr || (col->table && *col->table != binding)) return false;
            return constant_operand(constant, params).has_value();
        };
        if (keyed(*b->left, *b->right) || keyed(*b->right, *b->left)) return true;
    }
    return false;
}

bool join_clause_ready(const parser::Join& clause, std::span<const std::string> placed) {
    const std::string own = binding_name(clause.table);
    auto is_placed = [&](const std::string& q) { return std::find(placed.begin(), placed.end(), q) != placed.end(); };
    std::vector<const PlanExpr::Column*> refs;
    if (!collect_join_columns(clause.on, refs)) return false;
    for (const auto* c : refs)
        if (!c->table || (*c->table != own && !is_placed(*c->table))) return false;
    std::vector<const PlanExpr*> conjuncts;
    conjuncts_of(clause.on, conjuncts);
    auto mine = [&](const std::string& q) { return q == own; };
    auto earlier = [&](const std::string& q) { return q != own && is_placed(q); };
    for (const PlanExpr* c : conjuncts) {
        const auto* b = c->as<PlanExpr::Binary>();
        if (b == nullptr || b->op != parser::BinOp::Eq) continue;
        if ((side_reads_only(*b->left, mine) && side_reads_only(*b->right, earlier)) ||
            (side_reads_only(*b->right, mine) && side_reads_only(*b->left, earlier)))
            return true;
    }
    return false;
}

bool joins_orderable(const std::string& start, std::span<const parser::Join> clauses) {
    std::vector<std::string> placed{start};
    std::vector<const parser::Join*> rest;
    for (const auto& j : clauses) rest.push_back(&j);
    while (!rest.empty()) {
        auto it = std::find_if(rest.begin(), rest.end(), [&](const parser::Join* j) { return join_clause_ready(*j, placed); });
        if (it == rest.end()) return false;
        placed.push_back(binding_name((*it)->table));
        rest.erase(it);
    }
    return true;
}

std::vector<std::string> written_bindings(const parser::SelectStmt& s) {
    std::vector<std::string> out;
    if (s.from) out.push_back(binding_name(*s.from));
    for (const auto& j : s.joins) out.push_back(binding_name(j.table));
    return out;
}

bool swap_driving_table(TableAccess& db, parser::SelectStmt& s, std::span<const Value> params) {
    if (!s.from || s.from->subquery || s.joins.empty() || !s.filter) return false;
    if (!std::all_of(s.joins.begin(), s.joins.end(), plain_inner) || !bindings_unique(s)) return false;
    auto from_rows = row_count_of(db, *s.from);
    if (!from_rows) return false;
    if (where_has_equality_key(*s.filter, binding_name(*s.from), params)) return false;
    std::optional<size_t> winner;
    uint64_t best = 0;
    for (size_t i = 0; i < s.joins.size(); ++i) {
        if (!where_has_equality_key(*s.filter, binding_name(s.joins[i].table), params)) continue;
        auto n = row_count_of(db, s.joins[i].table);
        if (!n) continue;
        if (!winner || *n < best) {
            winner = i;
            best = *n;
        }
    }
    if (!winner || best >= *from_rows) return false;
    std::swap(*s.from, s.joins[*winner].table);
    if (joins_orderable(binding_name(*s.from), s.joins)) return true;
    std::swap(*s.from, s.joins[*winner].table);
    return false;
}

bool order_joins(TableAccess& db, parser::SelectStmt& s) {
    if (!s.from || s.joins.size() < 2) return false;
    if (!std::all_of(s.joins.begin(), s.joins.end(), [](const parser::Join& j) {
            return j.kind == JoinKind::Inner && !j.table.lateral;
        }))
        return false;
    if (!bindings_unique(s)) return false;
    std::vector<uint64_t> counts;
    for (const auto& j : s.joins) {
        auto n = row_count_of(db, j.table);
        if (!n) return false;
        counts.push_back(*n);
    }
    std::vector<std::string> placed{binding_name(*s.from)};
    std::vector<size_t> rest(s.joins.size());
    for (size_t i = 0; i < rest.size(); ++i) rest[i] = i;
    std::vector<size_t> order;
    while (!rest.empty()) {
        auto take = rest.end();
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            if (!join_clause_ready(s.joins[*it], placed)) continue;
            if (take == rest.end() || counts[*it] < counts[*take]) take = it;
        }
        if (take == rest.end()) take = rest.begin();
        placed.push_back(binding_name(s.joins[*take].table));
        order.push_back(*take);
        rest.erase(take);
    }
    if (std::is_sorted(order.begin(), order.end())) return false;
    std::vector<parser::Join> placed_joins;
    placed_joins.reserve(order.size());
    for (size_t i : order) placed_joins.push_back(std::move(s.joins[i]));
    s.joins = std::move(placed_joins);
    return true;
}

InputColumns columns_in_written_order(const InputColumns& cols, const std::vector<std::string>& written) {
    InputColumns out;
    out.reserve(cols.size());
    for (const auto& b : written)
        for (const auto& c : cols)
            if (c.qualifier == b) out.push_back(c);
    return out;
}

}  // namespace sql::executor
