// UPDATE and DELETE outside a transaction. The target rows are found, the new rows computed and
// checked (keys, foreign keys of the new values, referenced parent keys, ON DELETE actions) and
// the change appended as one Batch, all under one hold of the catalog mutex, so no other writer
// can change a target row or a parent between the search and the write. Target rows and the
// child rows ON DELETE actions change are row-locked first, outside the mutex. A correlated
// subquery in WHERE or SET reads tables under that same mutex, so such a statement evaluates
// them over copies of the rows before the write, locks the rows that passed, and the write then
// finds each of them unchanged (or the round starts again).
#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "base/ascii.h"
#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/exec/write/locking.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/query/subquery.h"
#include "sql/src/exec/table_view.h"

namespace sql::executor {

SqlResult<QueryOutcome> project_rows(const std::vector<parser::SelectItem>& items, const Table& live,
                                     const InputColumns& cols, std::vector<Row> rows, std::span<const Value> params);

namespace {

SqlError update_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

bool update_is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

struct Target {
    Table live;
    InputColumns scope;
    std::optional<PlanExpr> where;
};

SqlResult<Target> target_of(TableAccess& db, const std::string& table, const std::optional<std::string>& alias,
                            const std::optional<PlanExpr>& filter, std::string_view what) {
    auto def = db.table_def(table);
    if (!def) return std::unexpected(update_err(SqlErrorKind::NoSuchTable, table));
    Target t;
    t.live = def->has_dropped_columns() ? def->without_dropped_columns() : std::move(*def);
    const std::string binding = alias ? *alias : table;
    for (const Column& c : t.live.columns) t.scope.push_back({binding, c.name, c.type});
    if (filter) {
        if (contains_subquery(*filter) && !contains_correlated_subquery(*filter))
            return std::unexpected(update_err(SqlErrorKind::Unsupported, "subqueries in " + std::string(what) + " WHERE"));
        auto b = bind_expr(*filter, t.scope);
        if (!b) return std::unexpected(b.error());
        t.where = std::move(*b);
    }
    return t;
}

// Locks the rows WHERE selects before the write reads them, so that rows another transaction
// holds (SELECT ... FOR UPDATE) are waited for, outside the catalog mutex.
SqlResult<void> lock_targets(TableAccess& db, const std::string& table, const Target& t,
                             std::span<const Value> params, std::optional<uint64_t> limit) {
    DmlTarget target;
    target.table = table;
    target.scope = t.scope;
    target.where = t.where;
    target.params = params;
    auto r = lock_matching_rows(db, target, limit);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The live rows of the store passing WHERE, in ascending row id, at most `limit`. A row that
// another owner locked since the locking search fails the statement rather than being changed
// under that lock.
SqlResult<std::vector<std::pair<uint64_t, Row>>> matching_rows(TableAccess& db, TableStore& store,
                                                               const Target& t, std::span<const Value> params,
                                                               std::optional<uint64_t> limit) {
    std::vector<std::pair<uint64_t, Row>> out;
    if (limit && *limit == 0) return out;
    auto keep = [&](uint64_t id, const Row& row) -> SqlResult<bool> {
        if (t.where) {
            auto v = eval_expr(*t.where, t.scope, row, params);
            if (!v) return std::unexpected(v.error());
            if (!update_is_true(*v)) return false;
        }
        const uint64_t holder = db.row_lock_owner(store.definition.name, id);
        if (holder != 0 && holder != statement_lock_owner())
            return std::unexpected(SqlError::lock_timeout(id, store.definition.name));
        return true;
    };
    // Key lookups answer WHERE id = ... without visiting the other rows.
    if (t.where) {
        auto keys = bound_equality_keys(*t.where, t.scope, params);
        if (!keys.empty()) {
            auto found = lookup_rows(store, keys);
            if (!found) return std::unexpected(found.error());
            if (*found) {
                for (auto& [id, row] : **found) {
                    auto k = keep(id, row);
                    if (!k) return std::unexpected(k.error());
                    if (!*k) continue;
                    out.emplace_back(id, std::move(row));
                    if (limit && out.size() >= *limit) break;
                }
                return out;
            }
        }
    }
    auto cur = storage::open_row_cursor(store);
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const Row& row = item.row();
        if (t.where) {
            auto v = eval_expr(*t.where, t.scope, row, params);
            if (!v) return std::unexpected(v.error());
            if (!update_is_true(*v)) continue;
        }
        const uint64_t holder = db.row_lock_owner(store.definition.name, item.id);
        if (holder != 0 && holder != statement_lock_owner())
            return std::unexpected(SqlError::lock_timeout(item.id, store.definition.name));
        out.emplace_back(item.id, row);
        if (limit && out.size() >= *limit) break;
    }
    return out;
}

// ---- statements with correlated subqueries ----

// How many times a statement re-evaluates when rows it evaluated changed before it locked them.
constexpr int kCorrelatedPasses = 10;

// The rows WHERE selects and (for UPDATE) their SET values, evaluated outside the catalog mutex.
struct Evaluated {
    std::vector<std::pair<uint64_t, Row>> rows;  // ascending row id
    std::vector<std::vector<Value>> values;      // per row, one value per SET item
};

bool has_correlated(const Target& t, const std::vector<std::pair<size_t, PlanExpr>>* sets) {
    if (t.where && contains_correlated_subquery(*t.where)) return true;
    if (sets)
        for (const auto& [pos, e] : *sets)
            if (contains_correlated_subquery(e)) return true;
    return false;
}

SqlResult<Value> eval_for_row(TableAccess& db, const PlanExpr& e, const InputColumns& scope, const Row& row,
                              std::span<const Value> params) {
    if (!contains_correlated_subquery(e)) return eval_expr(e, scope, row, params);
    JoinedRowSet set;
    MaterializedSource source;
    source.values = row;
    source.width = row.size();
    source.rows = 1;
    push_join_source(set, std::move(source));
    set.rows = {0};
    return eval_expr_correlated(subquery_runner(db), true, e, scope, set, set.rows, params);
}

// Copies the table's rows under the mutex, then evaluates WHERE and the SET items over each copy
// without it; at most `limit` rows pass, the first in row-id order.
SqlResult<Evaluated> evaluate_outside(TableAccess& db, const std::string& table, const Target& t,
                                      const std::vector<std::pair<size_t, PlanExpr>>* sets,
                                      std::span<const Value> params, std::optional<uint64_t> limit) {
    std::vector<std::pair<uint64_t, Row>> all;
    auto copied = db.visit_committed(table, [&](uint64_t id, const Row& row) -> SqlResult<bool> {
        all.emplace_back(id, row);
        return true;
    });
    if (!copied) return std::unexpected(copied.error());
    Evaluated out;
    if (limit && *limit == 0) return out;
    for (auto& [id, row] : all) {
        if (t.where) {
            auto v = eval_for_row(db, *t.where, t.scope, row, params);
            if (!v) return std::unexpected(v.error());
            if (!update_is_true(*v)) continue;
        }
        if (sets) {
            std::vector<Value> values;
            for (const auto& [pos, e] : *sets) {
                auto v = eval_for_row(db, e, t.scope, row, params);
                if (!v) return std::unexpected(v.error());
                values.push_back(std::move(*v));
            }
            out.values.push_back(std::move(values));
        }
        out.rows.emplace_back(id, std::move(row));
        if (limit && out.rows.size() >= *limit) break;
    }
    return out;
}

SqlResult<void> lock_evaluated(TableAccess& db, const std::string& table, const Evaluated& e) {
    std::vector<uint64_t> ids;
    for (const auto& [id, row] : e.rows) ids.push_back(id);
    if (ids.empty()) return {};
    std::sort(ids.begin(), ids.end());
    return db.lock_rows(table, ids, statement_lock_owner());
}

// Under the write's hold: the evaluated rows as they are now, or the id of one that changed or
// went since it was copied.
SqlResult<std::variant<std::vector<std::pair<uint64_t, Row>>, uint64_t>> still_current(const TableStore& store,
                                                                                     const Evaluated& e) {
    std::set<uint64_t> wanted;
    for (const auto& [id, row] : e.rows) wanted.insert(id);
    std::map<uint64_t, Row> found;
    auto cur = storage::open_row_cursor(store);
    RowItem item;
    while (found.size() < wanted.size()) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (wanted.contains(item.id)) found.emplace(item.id, item.row());
    }
    // In the order of the evaluated rows, which the SET values follow.
    std::vector<std::pair<uint64_t, Row>> out;
    for (const auto& [id, copy] : e.rows) {
        auto f = found.find(id);
        if (f == found.end() || f->second.size() != copy.size()) return id;
        for (size_t i = 0; i < copy.size(); ++i)
            if (!structurally_equal(f->second[i], copy[i])) return id;
        out.emplace_back(id, std::move(f->second));
    }
    return out;
}

struct Reference {
    std::string child;
    ForeignKey key;
};

// The foreign keys of every table that name `parent` (compared ASCII case-insensitively).
std::vector<Reference> referencing_keys(const CommittedTables& st, const std::string& parent) {
    std::vector<Reference> out;
    for (const auto& [name, t] : st.catalog.tables)
        for (const ForeignKey& fk : t.foreign_keys)
            if (base::iequals_ascii(fk.parent_table, parent)) out.push_back({name, fk});
    return out;
}

SqlResult<std::string> parent_column_of(const CommittedTables& st, const ForeignKey& fk) { return fk_parent_column_locked(st, fk); }

// The (row id, live row) pairs of `table` whose column equals `v` by the SQL value order: the
// children an action on a parent row reaches. Order equality (not the structural kind) so that a
// child holding DECIMAL 1.00 under a parent's 1.0 is never left behind; an index on the column
// answers without a scan.
SqlResult<std::vector<std::pair<uint64_t, Row>>> rows_with_value(CommittedTables& st, const std::string& table,
                                                                 const std::string& column, const Value& v) {
    std::vector<std::pair<uint64_t, Row>> out;
    auto it = st.stores.find(table);
    if (it == st.stores.end()) return std::unexpected(update_err(SqlErrorKind::NoSuchTable, table));
    TableStore& store = it->second;
    if (v.is_null()) return out;
    auto keyed = lookup_rows(store, {{column, v}});
    if (!keyed) return std::unexpected(keyed.error());
    if (*keyed) return std::move(**keyed);
    Table live = store.definition.without_dropped_columns();
    auto pos = live.live_column(column);
    if (!pos) return std::unexpected(update_err(SqlErrorKind::NoSuchColumn, column));
    auto cur = storage::open_row_cursor(store);
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const Row& row = item.row();
        if (*pos < row.size() && !row[*pos].is_null() && row[*pos].cmp(v) == 0) out.emplace_back(item.id, row);
    }
    return out;
}

// Whether the parent holds `v`, converted to the parent column's type as the parent stores it.
SqlResult<bool> parent_exists(CommittedTables& st, const ForeignKey& fk, const std::string& parent_column, const Value& v) {
    Value probe = v;
    if (auto def = st.catalog.tables.find(fk.parent_table); def != st.catalog.tables.end()) {
        if (auto p = def->second.live_column(parent_column))
            probe = Value::cast_or_keep(v, def->second.columns[*p].type);
    }
    auto rows = rows_with_value_locked(st, fk.parent_table, parent_column, probe);
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
}

SqlResult<std::vector<std::pair<size_t, PlanExpr>>> resolve_assignments(
    const std::vector<std::pair<std::string, PlanExpr>>& items, const Table& live, const InputColumns& scope) {
    std::vector<std::pair<size_t, PlanExpr>> out;
    for (const auto& [name, e] : items) {
        size_t p = 0;
        while (p < live.columns.size() && live.columns[p].name != name) ++p;
        if (p == live.columns.size()) return std::unexpected(update_err(SqlErrorKind::NoSuchColumn, name));
        if (contains_subquery(e) && !contains_correlated_subquery(e))
            return std::unexpected(update_err(SqlErrorKind::Unsupported, "subqueries in UPDATE SET"));
        auto b = bind_expr(e, scope);
        if (!b) return std::unexpected(b.error());
        out.emplace_back(p, std::move(*b));
    }
    return out;
}

// Locks the child rows that the ON DELETE actions of the rows DELETE selects will delete
// (CASCADE, through every level) or rewrite (SET NULL), outside the catalog mutex: a child row
// another transaction holds is waited for instead of being changed under its lock. The walk is
// repeated while other writers commit, so the rows the statement then changes are locked.
// `evaluated`, when given, holds the target rows instead of WHERE.
SqlResult<void> lock_cascade_rows(TableAccess& db, const std::string& table, const Target& t,
                                  std::span<const Value> params, std::optional<uint64_t> limit,
                                  const Evaluated* evaluated) {
    constexpr int kPasses = 10;
    for (int pass = 0; pass < kPasses; ++pass) {
        std::map<std::string, std::vector<uint64_t>> reached;
        uint64_t start = 0;
        bool nothing_to_lock = false;
        auto walked = db.search_locked([&](CommittedTables& st, uint64_t next_lsn) -> SqlResult<void> {
            start = next_lsn;
            if (referencing_keys(st, table).empty()) return nothing_to_lock = true, SqlResult<void>();
            auto it = st.stores.find(table);
            if (it == st.stores.end()) return nothing_to_lock = true, SqlResult<void>();
            auto targets = evaluated ? SqlResult<std::vector<std::pair<uint64_t, Row>>>(evaluated->rows)
                                     : matching_rows(db, it->second, t, params, limit);
            if (!targets) return std::unexpected(targets.error());
            std::set<std::pair<std::string, uint64_t>> seen;
            std::vector<std::tuple<std::string, uint64_t, Row>> queue;
            for (auto& [id, row] : *targets) {
                seen.insert({table, id});
                queue.emplace_back(table, id, std::move(row));
            }
            for (size_t q = 0; q < queue.size(); ++q) {
                const auto [parent, pid, prow] = queue[q];
                auto def = st.catalog.tables.find(parent);
                if (def == st.catalog.tables.end()) continue;
                Table live = def->second.without_dropped_columns();
                for (const Reference& r : referencing_keys(st, parent)) {
                    if (r.key.on_delete == ForeignKeyAction::NoAction) continue;
                    auto pc = parent_column_of(st, r.key);
                    if (!pc) return std::unexpected(pc.error());
                    auto p = live.live_column(*pc);
                    if (!p || *p >= prow.size() || prow[*p].is_null()) continue;
                    auto children = rows_with_value(st, r.child, r.key.column, prow[*p]);
                    if (!children) return std::unexpected(children.error());
                    for (auto& [cid, crow] : *children) {
                        reached[r.child].push_back(cid);
                        if (r.key.on_delete == ForeignKeyAction::Cascade && seen.insert({r.child, cid}).second)
                            queue.emplace_back(r.child, cid, std::move(crow));
                    }
                }
            }
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
        if (nothing_to_lock) return {};
        for (auto& [child, ids] : reached) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            if (auto a = db.lock_rows(child, ids, statement_lock_owner()); !a)
                return std::unexpected(a.error());
        }
        if (db.next_lsn() == start) return {};
    }
    return {};
}

// One try of an UPDATE; refused with SqlError::layout_changed (nothing written) when the table's
// layout changed after its WHERE and SET were bound.
SqlResult<QueryOutcome> update_once(TableAccess& db, const parser::Update& s, std::span<const Value> params) {
    auto t = target_of(db, s.table, s.alias, s.filter, "UPDATE");
    if (!t) return std::unexpected(t.error());
    auto sets = resolve_assignments(s.assignments, t->live, t->scope);
    if (!sets) return std::unexpected(sets.error());
    const bool correlated = has_correlated(*t, &*sets);
    std::optional<Evaluated> evaluated;
    uint64_t count = 0;
    std::vector<Row> returned;
    std::optional<uint64_t> changed;  // a row evaluated outside the hold that changed before the write
    auto write = [&](CommittedTables& st) -> SqlResult<std::optional<RowWrites>> {
        auto it = st.stores.find(s.table);
        if (it == st.stores.end()) return std::unexpected(update_err(SqlErrorKind::NoSuchTable, s.table));
        const TableStore& store = it->second;
        if (store.definition.layout != t->live.layout)
            return std::unexpected(SqlError::layout_changed(s.table, "statement ran"));
        SqlResult<std::vector<std::pair<uint64_t, Row>>> targets;
        if (evaluated) {
            auto now = still_current(store, *evaluated);
            if (!now) return std::unexpected(now.error());
            if (const uint64_t* id = std::get_if<uint64_t>(&*now)) {
                changed = *id;
                return std::optional<RowWrites>();
            }
            targets = std::move(std::get<0>(*now));
        } else {
            targets = matching_rows(db, it->second, *t, params, std::nullopt);
        }
        if (!targets) return std::unexpected(targets.error());
        if (targets->empty()) return std::optional<RowWrites>();
        const auto refs = referencing_keys(st, s.table);
        std::set<uint64_t> rewritten;
        for (const auto& [id, row] : *targets) rewritten.insert(id);
        std::map<IndexKey, uint64_t, IndexKeyLess> new_keys;
        std::vector<std::map<Value, uint64_t, ValueLess>> new_uniques(store.uniques.size());
        RowWrites records;
        for (size_t n = 0; n < targets->size(); ++n) {
            auto& [id, old] = (*targets)[n];
            Row row = old;
            for (size_t k = 0; k < sets->size(); ++k) {
                const auto& [pos, e] = (*sets)[k];
                if (evaluated) {
                    row[pos] = evaluated->values[n][k];
                    continue;
                }
                auto v = eval_expr(e, t->scope, old, params);
                if (!v) return std::unexpected(v.error());
                row[pos] = std::move(*v);
            }
            if (s.returning) returned.push_back(row);
            // Foreign keys of the new values.
            for (const ForeignKey& fk : t->live.foreign_keys) {
                auto p = t->live.live_column(fk.column);
                if (!p || row[*p].is_null()) continue;
                auto pc = parent_column_of(st, fk);
                if (!pc) return std::unexpected(pc.error());
                auto ok = parent_exists(st, fk, *pc, row[*p]);
                if (!ok) return std::unexpected(ok.error());
                if (!*ok)
                    return std::unexpected(update_err(SqlErrorKind::ForeignKey, s.table + "." + fk.column + " = " +
                                                                             row[*p].debug() + " has no matching row in " +
                                                                             fk.parent_table + "." + *pc));
            }
            // A referenced parent value may not change while child rows hold it.
            for (const Reference& r : refs) {
                auto pc = parent_column_of(st, r.key);
                if (!pc) return std::unexpected(pc.error());
                auto p = t->live.live_column(*pc);
                if (!p || old[*p].is_null() || old[*p].cmp(row[*p]) == 0) continue;
                auto children = rows_with_value(st, r.child, r.key.column, old[*p]);
                if (!children) return std::unexpected(children.error());
                if (!children->empty())
                    return std::unexpected(update_err(SqlErrorKind::ForeignKey, "cannot change " + s.table + "." + *pc +
                                                                             " from " + old[*p].debug() +
                                                                             " — row(s) in " + r.child + " reference it"));
            }
            auto prepared = prepare_row(store, std::move(row));
            if (!prepared) return std::unexpected(prepared.error());
            // Keys: a committed holder conflicts unless this statement rewrites it; two new rows
            // may not share one.
            if (!store.primary_key_positions.empty()) {
                IndexKey key = IndexKey::from_row(store.primary_key_positions, *prepared);
                auto holder = find_primary_key(store, key);
                if (!holder) return std::unexpected(holder.error());
                auto [at, fresh] = new_keys.emplace(key, id);
                if ((*holder && *holder != id && !rewritten.contains(**holder)) || !fresh)
                    return std::unexpected(update_err(SqlErrorKind::DuplicateKey,
                                               "PRIMARY KEY value " + render_key(store.primary_key_positions, *prepared) +
                                                   " already exists in " + s.table));
            }
            for (size_t u = 0; u < store.uniques.size(); ++u) {
                const size_t c = store.uniques[u].column;
                if (c >= prepared->size() || (*prepared)[c].is_null()) continue;
                auto holder = find_unique(store, store.uniques[u], (*prepared)[c]);
                if (!holder) return std::unexpected(holder.error());
                auto [at, fresh] = new_uniques[u].emplace((*prepared)[c], id);
                if ((*holder && *holder != id && !rewritten.contains(**holder)) || !fresh)
                    return std::unexpected(update_err(SqlErrorKind::DuplicateKey,
                                               "UNIQUE value " + (*prepared)[c].debug() + " already exists in " +
                                                   s.table + "." + store.definition.columns[c].name));
            }
            records.push_back(RowWrite::store(s.table, id, std::move(*prepared)));
        }
        count = records.size();
        return std::optional<RowWrites>(std::move(records));
    };
    for (int pass = 0;; ++pass) {
        if (correlated) {
            auto e = evaluate_outside(db, s.table, *t, &*sets, params, std::nullopt);
            if (!e) return std::unexpected(e.error());
            if (auto l = lock_evaluated(db, s.table, *e); !l) return std::unexpected(l.error());
            evaluated = std::move(*e);
        } else if (auto l = lock_targets(db, s.table, *t, params, std::nullopt); !l) {
            return std::unexpected(l.error());
        }
        changed.reset();
        returned.clear();
        if (auto done = db.write_checked(write); !done) return std::unexpected(done.error());
        if (!changed) break;
        if (pass + 1 == kCorrelatedPasses) return std::unexpected(SqlError::lock_timeout(*changed, s.table));
    }
    if (!s.returning) return QueryOutcome::affected(count);
    return project_rows(*s.returning, t->live, t->scope, std::move(returned), params);
}

// One try of a DELETE, refused like update_once when the layout changed under its WHERE.
SqlResult<QueryOutcome> delete_once(TableAccess& db, const parser::Delete& s, std::span<const Value> params) {
    auto limit = resolve_limit(s.limit, params, "DELETE LIMIT");
    if (!limit) return std::unexpected(limit.error());
    auto t = target_of(db, s.table, s.alias, s.filter, "DELETE");
    if (!t) return std::unexpected(t.error());
    const bool correlated = has_correlated(*t, nullptr);
    std::optional<Evaluated> evaluated;
    uint64_t count = 0;
    std::vector<Row> returned;
    std::optional<uint64_t> changed;  // a row evaluated outside the hold that changed before the write
    auto write = [&](CommittedTables& st) -> SqlResult<std::optional<RowWrites>> {
        auto it = st.stores.find(s.table);
        if (it == st.stores.end()) return std::unexpected(update_err(SqlErrorKind::NoSuchTable, s.table));
        if (it->second.definition.layout != t->live.layout)
            return std::unexpected(SqlError::layout_changed(s.table, "statement ran"));
        SqlResult<std::vector<std::pair<uint64_t, Row>>> targets;
        if (evaluated) {
            auto now = still_current(it->second, *evaluated);
            if (!now) return std::unexpected(now.error());
            if (const uint64_t* id = std::get_if<uint64_t>(&*now)) {
                changed = *id;
                return std::optional<RowWrites>();
            }
            targets = std::move(std::get<0>(*now));
        } else {
            targets = matching_rows(db, it->second, *t, params, *limit);
        }
        if (!targets) return std::unexpected(targets.error());
        if (targets->empty()) return std::optional<RowWrites>();
        count = targets->size();
        // The deletion list grows by cascades; SET NULL rewrites child rows. Each row is handled
        // once, in the order it joined the list.
        RowWrites records;
        std::set<std::pair<std::string, uint64_t>> deleted;
        std::map<std::pair<std::string, uint64_t>, Row> nulled;
        std::vector<std::tuple<std::string, uint64_t, Row>> queue;
        for (auto& [id, row] : *targets) {
            if (s.returning) returned.push_back(row);
            queue.emplace_back(s.table, id, std::move(row));
        }
        for (size_t q = 0; q < queue.size(); ++q) {
            auto [table, id, row] = queue[q];
            if (!deleted.insert({table, id}).second) continue;
            nulled.erase({table, id});
            auto def = st.catalog.tables.find(table);
            if (def == st.catalog.tables.end()) continue;
            Table live = def->second.without_dropped_columns();
            for (const Reference& r : referencing_keys(st, table)) {
                auto pc = parent_column_of(st, r.key);
                if (!pc) return std::unexpected(pc.error());
                auto p = live.live_column(*pc);
                if (!p || row[*p].is_null()) continue;
                auto children = rows_with_value(st, r.child, r.key.column, row[*p]);
                if (!children) return std::unexpected(children.error());
                std::erase_if(*children, [&](const auto& c) { return deleted.contains({r.child, c.first}); });
                if (children->empty()) continue;
                // A child row that another transaction locked after the cascade walk is not
                // changed under its lock.
                if (r.key.on_delete != ForeignKeyAction::NoAction)
                    for (const auto& [cid, crow] : *children) {
                        const uint64_t holder = db.row_lock_owner(r.child, cid);
                        if (holder != 0 && holder != statement_lock_owner())
                            return std::unexpected(SqlError::lock_timeout(cid, r.child));
                    }
                switch (r.key.on_delete) {
                    case ForeignKeyAction::NoAction:
                        return std::unexpected(update_err(SqlErrorKind::ForeignKey,
                                                   std::to_string(children->size()) + " row(s) in " + r.child +
                                                       " still reference " + table + "." + *pc + " = " +
                                                       row[*p].debug()));
                    case ForeignKeyAction::Cascade:
                        for (auto& [cid, crow] : *children) queue.emplace_back(r.child, cid, std::move(crow));
                        break;
                    case ForeignKeyAction::SetNull: {
                        auto cdef = st.catalog.tables.find(r.child);
                        if (cdef == st.catalog.tables.end()) break;
                        Table clive = cdef->second.without_dropped_columns();
                        auto cp = clive.live_column(r.key.column);
                        if (!cp) break;
                        for (auto& [cid, crow] : *children) {
                            auto& slot = nulled[{r.child, cid}];
                            if (slot.empty()) slot = std::move(crow);
                            slot[*cp] = Value();
                        }
                        break;
                    }
                }
            }
        }
        for (const auto& [key, row] : nulled) {
            auto cs = st.stores.find(key.first);
            if (cs == st.stores.end()) continue;
            auto prepared = prepare_row(cs->second, row);
            if (!prepared) return std::unexpected(prepared.error());
            records.push_back(RowWrite::store(key.first, key.second, std::move(*prepared)));
        }
        for (const auto& [table, id, row] : queue)
            if (deleted.contains({table, id})) {
                records.push_back(RowWrite::remove(table, id));
                deleted.erase({table, id});
            }
        return std::optional<RowWrites>(std::move(records));
    };
    for (int pass = 0;; ++pass) {
        if (correlated) {
            auto e = evaluate_outside(db, s.table, *t, nullptr, params, *limit);
            if (!e) return std::unexpected(e.error());
            if (auto l = lock_evaluated(db, s.table, *e); !l) return std::unexpected(l.error());
            evaluated = std::move(*e);
        } else if (auto l = lock_targets(db, s.table, *t, params, *limit); !l) {
            return std::unexpected(l.error());
        }
        if (auto l = lock_cascade_rows(db, s.table, *t, params, *limit, evaluated ? &*evaluated : nullptr); !l)
            return std::unexpected(l.error());
        changed.reset();
        returned.clear();
        count = 0;
        if (auto done = db.write_checked(write); !done) return std::unexpected(done.error());
        if (!changed) break;
        if (pass + 1 == kCorrelatedPasses) return std::unexpected(SqlError::lock_timeout(*changed, s.table));
    }
    if (!s.returning) return QueryOutcome::affected(count);
    return project_rows(*s.returning, t->live, t->scope, std::move(returned), params);
}

}  // namespace

// A layout change between binding and writing sends the statement round again, bound to the new
// definition: it then runs as if after the change.
SqlResult<QueryOutcome> run_update(TableAccess& db, parser::Update s, std::span<const Value> params) {
    for (int attempt = 1;; ++attempt) {
        auto r = update_once(db, s, params);
        if (r || !r.error().is_layout_changed() || attempt == kLayoutAttempts) return r;
    }
}

SqlResult<QueryOutcome> run_delete(TableAccess& db, parser::Delete s, std::span<const Value> params) {
    for (int attempt = 1;; ++attempt) {
        auto r = delete_once(db, s, params);
        if (r || !r.error().is_layout_changed() || attempt == kLayoutAttempts) return r;
    }
}

}  // namespace sql::executor
