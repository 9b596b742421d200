// The point read of SqlDatabase: a plain query of one stored table's columns whose WHERE sets the
// table's one-column integer PRIMARY KEY equal to a parameter or a constant (what a client's
// "fetch one row by its id" is) runs as one key lookup under one shared hold of the catalog lock,
// reading the definition in place, with no plan built, no definition copied and no scope bound.
// Any other shape, and any value that is not an integer, is left to the executor, whose answer
// this one equals (same names, types and rows; same rows-read count).
#include <variant>

#include "sql/src/db/database.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/scan/read_plan.h"

namespace sql {

namespace {

using P = parser::PlanExpr;

// The column `e` names when it is a column of the FROM table (unqualified or by its binding).
const P::Column* from_column(const P& e, const std::string& binding) {
    const auto* c = e.as<P::Column>();
    if (!c || (c->table && *c->table != binding)) return nullptr;
    return c;
}

// The statement when it has the point read's shape, before any definition is looked at.
const parser::SelectStmt* point_shape(const parser::SelectQuery& q) {
    if (!q.ctes.empty() || !q.order_by.empty() || q.limit || q.offset || q.for_update) return nullptr;
    const auto* boxed = std::get_if<parser::Box<parser::SelectStmt>>(&q.body.node);
    if (!boxed || !*boxed) return nullptr;
    const parser::SelectStmt& s = **boxed;
    if (s.distinct || !s.distinct_on.empty() || !s.from || !s.joins.empty() || !s.filter || !s.group_by.empty() ||
        s.having || !s.order_by.empty() || s.limit || s.offset || s.projection.empty())
        return nullptr;
    const parser::TableRef& from = *s.from;
    if (from.subquery || from.lateral || !from.alias_columns.empty() || from.name.empty()) return nullptr;
    return &s;
}

}  // namespace

std::optional<SqlResult<QueryOutcome>> SqlDatabase::point_read(const parser::SelectQuery& q,
                                                               std::span<const Value> params) {
    if (!executor::read_roads().point_read || !executor::read_roads().key_lookup) return std::nullopt;
    const parser::SelectStmt* s = point_shape(q);
    if (!s) return std::nullopt;
    const parser::TableRef& from = *s->from;
    const std::string& binding = from.alias ? *from.alias : from.name;
    const auto* eq = s->filter->as<P::Binary>();
    if (!eq || eq->op != parser::BinOp::Eq || !eq->left || !eq->right) return std::nullopt;
    const P* key_side = eq->left.get();
    const P* value_side = eq->right.get();
    if (!from_column(*key_side, binding)) std::swap(key_side, value_side);
    const P::Column* key_column = from_column(*key_side, binding);
    if (!key_column) return std::nullopt;
    const Value* key = nullptr;
    if (const auto* l = value_side->as<P::Literal>()) {
        key = &l->value;
    } else if (const auto* p = value_side->as<P::Param>()) {
        if (p->index < params.size()) key = &params[p->index];
    }
    if (!key || key->kind() != Value::Kind::Int) return std::nullopt;

    std::shared_lock lock(mu);
    auto def = state.catalog.tables.find(from.name);
    auto stored = state.stores.find(from.name);
    if (def == state.catalog.tables.end() || stored == state.stores.end()) return std::nullopt;
    const Table& table = def->second;
    TableStore& store = stored->second;
    // Stored cells and live columns coincide: a position is both.
    if (table.has_dropped_columns() || store.remap || store.primary_key_positions.size() != 1) return std::nullopt;
    const Column& pk = table.columns[store.primary_key_positions.front()];
    if (pk.name != key_column->name || pk.type != SqlType::Int) return std::nullopt;

    std::vector<std::string> names;
    std::vector<uint8_t> types;
    std::vector<size_t> positions;
    auto add = [&](size_t pos, const std::string& name) {
        names.push_back(name);
        types.push_back(static_cast<uint8_t>(table.columns[pos].type));
        positions.push_back(pos);
    };
    for (const parser::SelectItem& item : s->projection) {
        using K = parser::SelectItem::Kind;
        if (item.kind == K::Wildcard || (item.kind == K::QualifiedWildcard && item.qualifier == binding)) {
            if (item.alias) return std::nullopt;
            for (size_t i = 0; i < table.columns.size(); ++i) add(i, table.columns[i].name);
            continue;
        }
        if (item.kind != K::Expr) return std::nullopt;
        const P::Column* c = from_column(item.expr, binding);
        if (!c) return std::nullopt;
        auto pos = table.live_column(c->name);
        if (!pos) return std::nullopt;
        add(*pos, item.alias ? *item.alias : c->name);
    }

    const EqualityKeys keys{{pk.name, *key}};
    std::vector<Row> rows;
    auto answered = visit_rows_by_key_locked(store, keys, &positions, [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
        Row& out = rows.emplace_back();
        out.reserve(positions.size());
        for (size_t pos : positions) out.push_back(row[pos]);
        return ScanStep::Continue;
    });
    lock.unlock();
    if (!answered) return SqlResult<QueryOutcome>(std::unexpected(answered.error()));
    if (!*answered) return std::nullopt;
    auto out = QueryOutcome::make_rows(std::move(names), std::move(types), std::move(rows));
    executor::conform_result_types(out.types, out.rows);
    return SqlResult<QueryOutcome>(std::move(out));
}

}  // namespace sql
