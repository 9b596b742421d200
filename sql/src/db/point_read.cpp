// The point read of SqlDatabase: a plain query of one stored table's columns whose WHERE sets the
// table's one-column integer PRIMARY KEY equal to a parameter or a constant (what a client's
// "fetch one row by its id" is) runs as one key lookup under one shared hold of the catalog lock,
// reading the definition in place, with no plan built, no definition copied and no scope bound.
// Any other shape, and any value that is not an integer, is left to the executor, whose answer
// this one equals (same names, types and rows; same rows-read count). Run from a translation, the
// statement's plan (what the definitions make of it) is kept per thread under the catalogs'
// change count, so a prepared read resolves its table and columns once.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "sql/src/db/database.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/scan/read_plan.h"
#include "sql/src/plan/statement_list.h"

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

// The statement's side of a point read, read from the statement alone: the table, the key column
// and where the key's value comes from.
struct PointStatement {
    const parser::SelectStmt* select = nullptr;
    const std::string* binding = nullptr;
    const P::Column* key_column = nullptr;
    const Value* literal = nullptr;      // the key written in the text, or
    std::optional<size_t> param;         // the parameter that gives it
};

std::optional<PointStatement> point_statement(const parser::SelectQuery& q) {
    const parser::SelectStmt* s = point_shape(q);
    if (!s) return std::nullopt;
    const parser::TableRef& from = *s->from;
    PointStatement out;
    out.select = s;
    out.binding = from.alias ? &*from.alias : &from.name;
    const auto* eq = s->filter->as<P::Binary>();
    if (!eq || eq->op != parser::BinOp::Eq || !eq->left || !eq->right) return std::nullopt;
    const P* key_side = eq->left.get();
    const P* value_side = eq->right.get();
    if (!from_column(*key_side, *out.binding)) std::swap(key_side, value_side);
    out.key_column = from_column(*key_side, *out.binding);
    if (!out.key_column) return std::nullopt;
    if (const auto* l = value_side->as<P::Literal>()) {
        out.literal = &l->value;
    } else if (const auto* p = value_side->as<P::Param>()) {
        out.param = p->index;
    } else {
        return std::nullopt;
    }
    return out;
}

// What a point read's statement resolves to under one state of the definitions: the store, the
// stored positions it reads with their result names and types, and the decode mask.
struct PointPlan {
    TableStore* store = nullptr;
    std::optional<Value> literal;
    std::optional<size_t> param;
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    std::vector<size_t> positions;
    std::vector<bool> mask;

    // The key of this run: an integer, or nothing (the executor answers).
    const Value* key(std::span<const Value> params) const {
        const Value* k = literal ? &*literal : param && *param < params.size() ? &params[*param] : nullptr;
        return k && k->kind() == Value::Kind::Int ? k : nullptr;
    }
};

// The plan of `st` over `tables` (the catalog lock held), or nothing when the definitions leave it
// to the executor.
bool resolve_point(const PointStatement& st, CommittedTables& tables, PointPlan& plan) {
    const parser::SelectStmt& s = *st.select;
    const std::string& name = s.from->name;
    auto def = tables.catalog.tables.find(name);
    auto stored = tables.stores.find(name);
    if (def == tables.catalog.tables.end() || stored == tables.stores.end()) return false;
    const Table& table = def->second;
    TableStore& store = stored->second;
    // Stored cells and live columns coincide: a position is both.
    if (table.has_dropped_columns() || store.remap || store.primary_key_positions.size() != 1) return false;
    const Column& pk = table.columns[store.primary_key_positions.front()];
    if (pk.name != st.key_column->name || pk.type != SqlType::Int) return false;
    plan.store = &store;
    if (st.literal) plan.literal = *st.literal;
    plan.param = st.param;
    auto add = [&](size_t pos, const std::string& column) {
        plan.names.push_back(column);
        plan.types.push_back(static_cast<uint8_t>(table.columns[pos].type));
        plan.positions.push_back(pos);
    };
    for (const parser::SelectItem& item : s.projection) {
        using K = parser::SelectItem::Kind;
        if (item.kind == K::Wildcard || (item.kind == K::QualifiedWildcard && item.qualifier == *st.binding)) {
            if (item.alias) return false;
            for (size_t i = 0; i < table.columns.size(); ++i) add(i, table.columns[i].name);
            continue;
        }
        if (item.kind != K::Expr) return false;
        const P::Column* c = from_column(item.expr, *st.binding);
        if (!c) return false;
        auto pos = table.live_column(c->name);
        if (!pos) return false;
        add(*pos, item.alias ? *item.alias : c->name);
    }
    plan.mask = projection_mask(store, plan.positions, store.primary_key_positions);
    return true;
}

// The read itself, under the hold `lock` of the catalog lock (released before the answer is built).
SqlResult<QueryOutcome> read_point(const PointPlan& plan, const Value& key, std::shared_lock<CatalogLock>& lock) {
    TableStore& store = *plan.store;
    // A record decoded from the snapshot lands here: the room stays with the thread from one read
    // to the next, the values do not.
    thread_local Row t_scratch;
    Row& scratch = t_scratch;
    std::vector<Row> rows;
    auto found = store.find_row_by_primary_key(IndexKey(key), &plan.mask, scratch);
    if (!found) {
        scratch.clear();
        return std::unexpected(found.error());
    }
    if (*found) {
        const Row& row = *(*found)->second;
        store.rows_read.add(1);
        Row& out = rows.emplace_back();
        out.reserve(plan.positions.size());
        for (size_t pos : plan.positions) out.push_back(row[pos]);
    }
    scratch.clear();
    lock.unlock();
    auto out = QueryOutcome::make_rows(plan.names, plan.types, std::move(rows));
    executor::conform_result_types(out.types, out.rows);
    return out;
}

bool roads_open() { return executor::read_roads().point_read && executor::read_roads().key_lookup; }

// The plans this thread used last, each for one statement of one translation on one database
// under the definitions as they stood at a count of catalog changes. The translation is named by
// its owner (a weak handle keeps that identity from being reused while the entry lives), so an
// entry never answers for another statement. A changed count resolves the statement again.
struct CachedPoint {
    std::weak_ptr<const StatementList> owner;
    size_t index = 0;
    const SqlDatabase* db = nullptr;
    uint64_t changes = 0;
    PointPlan plan;
};
constexpr size_t kCachedPoints = 8;
thread_local std::vector<CachedPoint> t_points;
thread_local size_t t_next_point = 0;

CachedPoint* cached_point(const SqlDatabase* db, const PreparedSql& statements, size_t index) {
    for (CachedPoint& c : t_points)
        if (c.db == db && c.index == index && !c.owner.owner_before(statements) && !statements.owner_before(c.owner))
            return &c;
    return nullptr;
}

}  // namespace

std::optional<SqlResult<QueryOutcome>> SqlDatabase::point_read(const parser::SelectQuery& q,
                                                               std::span<const Value> params) {
    if (!roads_open()) return std::nullopt;
    auto st = point_statement(q);
    if (!st) return std::nullopt;
    PointPlan plan;
    plan.literal = st->literal ? std::optional<Value>(*st->literal) : std::nullopt;
    plan.param = st->param;
    const Value* key = plan.key(params);
    if (!key) return std::nullopt;
    std::shared_lock lock(mu);
    if (!resolve_point(*st, state, plan)) return std::nullopt;
    return read_point(plan, *plan.key(params), lock);
}

std::optional<SqlResult<QueryOutcome>> SqlDatabase::point_read_prepared(const PreparedSql& statements, size_t index,
                                                                        std::span<const Value> params) {
    if (!roads_open() || !statements || index >= statements->statements.size()) return std::nullopt;
    CachedPoint* slot = cached_point(this, statements, index);
    if (slot) {
        const Value* key = slot->plan.key(params);
        if (!key) return std::nullopt;
        std::shared_lock lock(mu);
        // Read under the lock: a definition changes only under its exclusive hold, so an equal
        // count means every definition the plan was resolved from still stands.
        if (Catalog::change_count() == slot->changes) return read_point(slot->plan, *key, lock);
    }
    // The point read's shape implies what the executor's plain road asks (no FOR UPDATE, no
    // common table expression, nothing for preparing: columns, an integer and a parameter).
    const auto* q = std::get_if<parser::Query>(&statements->statements[index]);
    auto st = q ? point_statement(q->query) : std::nullopt;
    if (!st) return std::nullopt;
    PointPlan plan;
    plan.literal = st->literal ? std::optional<Value>(*st->literal) : std::nullopt;
    plan.param = st->param;
    if (!plan.key(params)) return std::nullopt;
    std::shared_lock lock(mu);
    const uint64_t changes = Catalog::change_count();
    if (!resolve_point(*st, state, plan)) {
        // A plan the definitions no longer give is forgotten.
        if (slot) *slot = CachedPoint{};
        return std::nullopt;
    }
    if (!slot) {
        if (t_points.size() < kCachedPoints) {
            slot = &t_points.emplace_back();
        } else {
            slot = &t_points[t_next_point];
            t_next_point = (t_next_point + 1) % kCachedPoints;
        }
        slot->owner = statements;
        slot->index = index;
        slot->db = this;
    }
    slot->changes = changes;
    slot->plan = std::move(plan);
    return read_point(slot->plan, *slot->plan.key(params), lock);
}

}  // namespace sql
