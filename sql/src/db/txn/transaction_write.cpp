// Writes inside a transaction: INSERT, UPDATE and DELETE build their changes and record them in
// the row overlay, the own-key state and the transaction's WAL records; nothing reaches the
// table stores before COMMIT. Row ids and AUTO_INCREMENT values of committed tables are drawn
// from the committed counters at once, so concurrent transactions never share them.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"

namespace sql {

namespace executor {
// Declared by hand here, so the signature has to stay identical to the definition or the program
// no longer links.
SqlResult<QueryOutcome> project_rows(const std::vector<parser::SelectItem>& items, const Table& live,
                                     const InputColumns& cols, std::vector<Row> rows, std::span<const Value> params);
}

namespace {

using executor::InputColumns;

SqlError write_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

Table write_live_of(Table def) { return def.has_dropped_columns() ? def.without_dropped_columns() : std::move(def); }

// The order of the scope entries is the order of the cells in a live row, which is how bound
// expressions find their values. The binding is the alias when the statement gives one.
InputColumns scope_of(const Table& live, const std::string& binding) {
    InputColumns cols;
    for (const Column& c : live.columns) cols.push_back({binding, c.name, c.type});
    return cols;
}

// A row built or read under the same layout stamp as `live` but before or after an ADD COLUMN:
// a shorter one takes the added columns' defaults, as a row written before them reads; a longer
// one was read under a definition this statement has not seen and is refused.
SqlResult<void> fit_to_live(const std::string& table, const Table& live, Row& row) {
    if (row.size() > live.columns.size()) return std::unexpected(SqlError::layout_changed(table, "transaction was open"));
    // With four live columns and a row of three cells, the fourth cell becomes that column's
    // default, or NULL if it has none.
    for (size_t c = row.size(); c < live.columns.size(); ++c)
        row.push_back(live.columns[c].default_value ? *live.columns[c].default_value : Value());
    return {};
}

// A key with a NULL part takes no part in uniqueness, so key_holder, claim_new_keys and
// reindex_row all skip it. A position past the end of the row counts as NULL.
bool any_null(const UniqueKeyState& ks, const Row& row) {
    for (size_t p : ks.key_columns)
        if (p >= row.size() || row[p].is_null()) return true;
    return false;
}

}  // namespace

// Lists the primary key first, if there is one, then each other UNIQUE column in column order. The
// index into this list identifies a key in key_holder's answer, in key claims and in the ON
// CONFLICT arbiters, so all of them depend on this order. For columns a (PRIMARY KEY), b and c
// (UNIQUE), the sets are {0} and {2}.
std::vector<UniqueKeyState> unique_key_sets(const std::vector<Column>& columns) {
    std::vector<UniqueKeyState> out;
    UniqueKeyState pk;
    pk.is_primary = true;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].primary_key) pk.key_columns.push_back(i);
    if (!pk.key_columns.empty()) out.push_back(std::move(pk));
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].unique || columns[i].primary_key) continue;
        UniqueKeyState u;
        u.key_columns = {i};
        out.push_back(std::move(u));
    }
    return out;
}

// Finds a row that already holds one of the new row's keys and returns its id with the index of
// the key set. Own rows are asked first, then the committed store. The excluded id lets an updated
// row keep its own key; a null list of sets means that all are checked.
std::optional<std::pair<uint64_t, size_t>> SqlTransaction::key_holder(const std::string& table,
                                                                       const std::vector<Column>& columns,
                                                                       const Row& row, std::optional<uint64_t> exclude,
                                                                       const std::vector<size_t>* sets_to_check) {
    auto sets = unique_key_sets(columns);
    if (sets.empty()) return std::nullopt;
    // The first check on a table creates its key state, and reindex_row does nothing for a table
    // without one. A write that adds a row must therefore run this check before it reindexes, or
    // the row would be missing from the key maps.
    auto& entry = unique_keys.try_emplace(table, std::move(sets)).first->second;
    const bool local = created_tables.contains(table);
    auto ov = row_overlay.find(table);
    const RowOverlay* own = ov == row_overlay.end() ? nullptr : &ov->second;
    // Committed UNIQUE columns sit at stored positions when the table has dropped slots.
    std::vector<size_t> live_positions;
    if (!local) {
        // If stored slot 1 of four was dropped, the live positions are {0, 2, 3}, so live column 1
        // is looked up in the unique index of stored column 2.
        if (auto def = db->table_def(table); def && def->has_dropped_columns()) live_positions = def->live_column_positions();
    }
    for (size_t k = 0; k < entry.size(); ++k) {
        if (sets_to_check && std::find(sets_to_check->begin(), sets_to_check->end(), k) == sets_to_check->end()) continue;
        const UniqueKeyState& ks = entry[k];
        if (any_null(ks, row)) continue;
        IndexKey key = IndexKey::from_row(ks.key_columns, row);
        // An exclusion without a value compares unequal to every id, so an insert treats any
        // holder as a conflict.
        if (auto it = ks.key_to_row.find(key); it != ks.key_to_row.end() && it->second != exclude)
            return std::pair{it->second, k};
        // A table created in this transaction has no committed side to ask.
        if (local) continue;
        std::shared_lock lock(db->mu);
        auto s = db->state.stores.find(table);
        if (s == db->state.stores.end()) continue;
        const TableStore& store = s->second;
        std::optional<uint64_t> holder;
        if (ks.is_primary) {
            // The primary key is looked up as a whole key, possibly of several columns, while the
            // other sets have exactly one column and are looked up by its value.
            holder = store.find_primary_key(key);
        } else {
            size_t c = ks.key_columns[0];
            if (!live_positions.empty() && c < live_positions.size()) c = live_positions[c];
            for (const UniqueIndex& ui : store.uniques)
                if (ui.column == c) holder = store.find_unique(ui, row[ks.key_columns[0]]);
        }
        // A committed row this transaction rewrote holds what its own version holds (above).
        if (holder && *holder != exclude && !(own && own->contains(*holder))) return std::pair{*holder, k};
    }
    return std::nullopt;
}

SqlResult<void> SqlTransaction::check_unique(const std::string& table, const std::vector<Column>& columns,
                                             const Row& row, std::optional<uint64_t> exclude) {
    auto holder = key_holder(table, columns, row, exclude, nullptr);
    if (!holder) return {};
    // The state is sure to exist here, because key_holder created it before it could report a
    // holder.
    const UniqueKeyState& ks = unique_keys.at(table)[holder->second];
    return std::unexpected(write_err(SqlErrorKind::DuplicateKey, std::string(ks.is_primary ? "PRIMARY KEY" : "UNIQUE") +
                                                                   " value " + render_key(ks.key_columns, row) +
                                                                   " already exists in " + table));
}

// Reserves the row's key values among open transactions. A new row has no id yet that others could
// lock, so two inserts of the same value meet on the rendered key instead. The claim may wait up
// to the lock timeout and then fails the statement.
SqlResult<void> SqlTransaction::claim_new_keys(const std::string& table, const std::vector<Column>& columns,
                                               const Row& row) {
    // Other transactions cannot insert into a table that is not committed yet, so there is nothing
    // to claim.
    if (created_tables.contains(table)) return {};
    const auto sets = unique_key_sets(columns);
    for (size_t k = 0; k < sets.size(); ++k) {
        if (any_null(sets[k], row)) continue;
        if (auto ok = db->row_locks.claim_key(table, k, render_key(sets[k].key_columns, row), id, db->lock_timeout); !ok)
            return ok;
    }
    return {};
}

// Keeps the two maps of each key set in step: key to row answers conflicts, and row to key finds
// the old key when a row changes. A null row means deletion and just removes the old key.
void SqlTransaction::reindex_row(const std::string& table, uint64_t id, const Row* row) {
    auto it = unique_keys.find(table);
    if (it == unique_keys.end()) return;
    for (UniqueKeyState& ks : it->second) {
        if (auto old = ks.row_to_key.find(id); old != ks.row_to_key.end()) {
            // The key is released only while it still points at this row; otherwise another row
            // has taken it over and its entry must stay.
            if (auto k = ks.key_to_row.find(old->second); k != ks.key_to_row.end() && k->second == id)
                ks.key_to_row.erase(k);
            ks.row_to_key.erase(old);
        }
        if (row && !any_null(ks, *row)) {
            IndexKey key = IndexKey::from_row(ks.key_columns, *row);
            // The key is copied into the first map before the second takes it by move; in the
            // other order the first map would store a moved-from key.
            ks.key_to_row.insert_or_assign(key, id);
            ks.row_to_key.insert_or_assign(id, std::move(key));
        }
    }
}

// The first write to a committed table records its layout stamp, and later writes must find the
// same one. That keeps all own rows of a table under a single layout, which check_own_rows_layout
// relies on.
SqlResult<void> SqlTransaction::bind_layout(const std::string& table, const Table& def) {
    if (created_tables.contains(table)) return {};
    auto [at, fresh] = write_layouts.try_emplace(table, def.layout);
    if (!fresh && at->second != def.layout) return std::unexpected(SqlError::layout_changed(table, "transaction was open"));
    return {};
}

// Reads the definition again for each row, because a column may have been added since the
// statement built it. The row is filled up, converted and checked in place, and the definition it
// was fitted to is returned so that the key checks use the same columns.
SqlResult<Table> SqlTransaction::fit_row_now(const std::string& table, Row& row) {
    auto fresh = table_def(table);
    if (!fresh) return std::unexpected(write_err(SqlErrorKind::NoSuchTable, table));
    if (auto ok = bind_layout(table, *fresh); !ok) return std::unexpected(ok.error());
    Table now = write_live_of(std::move(*fresh));
    if (auto ok = fit_to_live(table, now, row); !ok) return std::unexpected(ok.error());
    const size_t n = std::min(row.size(), now.columns.size());
    // Conversion comes before the checks and before any key is built, so that keys are compared in
    // the column's type and not in the type the expression produced.
    Value::coerce_to_column(std::span<const Column>(now.columns.data(), n), std::span<Value>(row.data(), n));
    if (auto ok = now.check_row(row); !ok) return std::unexpected(ok.error());
    return now;
}

// Records a new version of a row. All checks come before the first change, so a refused row leaves
// the overlay, the key maps and the WAL records as they were. Foreign keys are not checked here:
// run_update and insert_on_conflict do that beforehand, and they also hold the row's lock.
SqlResult<void> SqlTransaction::update_row(const std::string& table, uint64_t id, Row row) {
    auto def = table_def(table);
    if (!def) return std::unexpected(write_err(SqlErrorKind::NoSuchTable, table));
    if (auto ok = bind_layout(table, *def); !ok) return std::unexpected(ok.error());
    Table live = write_live_of(std::move(*def));
    if (auto ok = fit_to_live(table, live, row); !ok) return std::unexpected(ok.error());
    const size_t n = std::min(row.size(), live.columns.size());
    Value::coerce_to_column(std::span<const Column>(live.columns.data(), n), std::span<Value>(row.data(), n));
    if (auto ok = live.check_row(row); !ok) return std::unexpected(ok.error());
    // The row's own id is excluded, otherwise an update that leaves the key unchanged would
    // conflict with itself.
    if (auto ok = check_unique(table, live.columns, row, id); !ok) return std::unexpected(ok.error());
    reindex_row(table, id, &row);
    // The overlay receives a copy because the WAL record below takes the row itself.
    row_overlay[table].insert_or_assign(id, row);
    // Live cells: COMMIT spreads them over the stored layout of that moment.
    writes.push_back(WalRecord::insert(table, id, std::move(row)));
    return {};
}

// Records deletions in the order given, which apply_on_delete arranges so that child rows precede
// their parents. Locks and references are the caller's concern.
SqlResult<void> SqlTransaction::delete_rows(const std::vector<std::pair<std::string, uint64_t>>& rows) {
    for (const auto& [table, id] : rows) {
        if (!table_def(table)) return std::unexpected(write_err(SqlErrorKind::NoSuchTable, table));
        reindex_row(table, id, nullptr);
        // The entry stays as a deletion mark rather than being erased: without it, reads would
        // show the committed row again.
        row_overlay[table].insert_or_assign(id, std::nullopt);
        writes.push_back(WalRecord::remove(table, id));
    }
    return {};
}

// Returns the first value of a reserved run of the given length.
SqlResult<int64_t> SqlTransaction::reserve_auto_increment(const std::string& table, uint64_t count) {
    if (!created_tables.contains(table)) {
        if (auto first = db->reserve_auto_increment(table, count)) return *first;
    }
    // The counter private to this transaction starts at 1: a request for 3 values returns 1 and
    // leaves 4 as the start of the next run.
    auto& next = next_auto_increments.try_emplace(table, 1).first->second;
    const int64_t first = next;
    next += static_cast<int64_t>(count);
    return first;
}

SqlResult<uint64_t> SqlTransaction::take_row_id(const std::string& table) {
    if (!created_tables.contains(table)) {
        // Every other change of a store's next id (an applied insert, a checkpoint) holds the
        // catalog mutex exclusively, so the shared hold keeps them out and a mutex of its own
        // orders the transactions taking ids: an INSERT in a transaction no longer stops every
        // reader of the database for a counter step.
        static std::mutex ids_mu;
        std::shared_lock lock(db->mu);
        if (auto s = db->state.stores.find(table); s != db->state.stores.end()) {
            std::lock_guard ids(ids_mu);
            return s->second.next_row_id++;
        }
    }
    // Ids for a table created here come from a private counter that starts at 1, since no other
    // transaction can draw from it.
    auto& next = next_row_ids.try_emplace(table, 1).first->second;
    return next++;
}

// Works in two stages. First the VALUES expressions are evaluated and AUTO_INCREMENT cells and
// foreign keys are dealt with for all rows. Then each row is fitted, checked for duplicates and
// recorded, so a later row is also checked against the earlier rows of the same statement.
SqlResult<StatementResult> SqlTransaction::run_insert(parser::Insert s, std::span<const Value> params) {
    auto def = table_def(s.table);
    if (!def) return std::unexpected(write_err(SqlErrorKind::NoSuchTable, s.table));
    // The statement is bound to this layout: rows it reads or builds later under another one
    // are refused rather than written through positions that no longer fit.
    if (auto ok = bind_layout(s.table, *def); !ok) return std::unexpected(ok.error());
    const Table live = write_live_of(std::move(*def));
    std::vector<size_t> positions;
    if (s.columns) {
        // Positions follow the statement's column list: for a table (a, b, c), INSERT (c, a) gives
        // {2, 0}, and the first value of each row goes to c.
        for (const std::string& name : *s.columns) {
            size_t p = 0;
            while (p < live.columns.size() && live.columns[p].name != name) ++p;
            if (p == live.columns.size()) return std::unexpected(write_err(SqlErrorKind::NoSuchColumn, name));
            positions.push_back(p);
        }
    }
    // VALUES expressions are bound to an empty scope, as there is no row whose columns they could
    // name.
    static const InputColumns kNoColumns;
    std::vector<Row> rows;
    rows.reserve(s.rows.size());
    for (const auto& exprs : s.rows) {
        Row values;
        values.reserve(exprs.size());
        for (const parser::PlanExpr& e : exprs) {
            if (executor::contains_subquery(e))
                return std::unexpected(write_err(SqlErrorKind::Unsupported, "subqueries in INSERT VALUES"));
            auto bound = executor::bind_expr(e, kNoColumns);
            if (!bound) return std::unexpected(bound.error());
            auto v = executor::eval_expr(*bound, kNoColumns, {}, params);
            if (!v) return std::unexpected(v.error());
            values.push_back(std::move(*v));
        }
        if (!s.columns) {
            rows.push_back(std::move(values));
            continue;
        }
        if (values.size() != positions.size())
            return std::unexpected(write_err(SqlErrorKind::SchemaMismatch, "INSERT has " + std::to_string(positions.size()) +
                                                                         " columns but " + std::to_string(values.size()) +
                                                                         " values"));
        rows.push_back(executor::row_with_defaults(live, positions, std::move(values)));
    }

    // The callback takes a run of values from the table's counter, so the numbers are already
    // drawn if a later check refuses the statement.
    auto numbered = executor::fill_auto_increment(live, rows, [&](uint64_t k) { return reserve_auto_increment(s.table, k); });
    if (!numbered) return std::unexpected(numbered.error());
    const std::optional<int64_t> last_id = *numbered;
    // The hand-over comes before the foreign key checks, because with ON CONFLICT a proposed row
    // may be skipped or replaced by an updated one, and only the row really written has to satisfy
    // them.
    if (s.on_conflict) return insert_on_conflict(s, live, std::move(rows), last_id, params);
    if (!live.foreign_keys.empty()) {
        for (const Row& r : rows)
            if (auto ok = check_foreign_keys(live, r); !ok) return std::unexpected(ok.error());
    }
    std::vector<Row> returned;
    if (s.returning) returned = rows;
    uint64_t count = 0;
    for (Row& row : rows) {
        auto fitted = fit_row_now(s.table, row);
        if (!fitted) return std::unexpected(fitted.error());
        const Table& now = *fitted;
        // This first check refuses a known duplicate without waiting for another transaction. It
        // also creates the key state that reindex_row needs further down.
        if (auto ok = check_unique(s.table, now.columns, row, std::nullopt); !ok) return std::unexpected(ok.error());
        // A transaction inserting the same key value is waited for; its commit makes this a
        // duplicate after all, its rollback leaves the value free.
        if (auto ok = claim_new_keys(s.table, now.columns, row); !ok) return std::unexpected(ok.error());
        if (auto ok = check_unique(s.table, now.columns, row, std::nullopt); !ok) return std::unexpected(ok.error());
        // The id is drawn after the checks, so a refused row does not use one up.
        auto id = take_row_id(s.table);
        if (!id) return std::unexpected(id.error());
        reindex_row(s.table, *id, &row);
        Row cells = row;
        row_overlay[s.table].insert_or_assign(*id, std::move(row));
        inserted_rows.emplace(s.table, *id);
        writes.push_back(WalRecord::insert(s.table, *id, std::move(cells)));
        ++count;
    }
    if (!s.returning) return StatementResult::affected(count, last_id);
    return executor::project_rows(*s.returning, live, scope_of(live, s.table), std::move(returned), params);
}

// Settles each proposed row in one of three ways: it is inserted, it updates the row it conflicts
// with, or it is dropped. Expressions are bound once up front, then every row looks for a holder,
// claims its keys if there is none, and looks again.
SqlResult<StatementResult> SqlTransaction::insert_on_conflict(const parser::Insert& s, const Table& live,
                                                              std::vector<Row> rows, std::optional<int64_t> last_id,
                                                              std::span<const Value> params) {
    const parser::OnConflict& on = *s.on_conflict;
    // The keys whose conflicts the clause takes: the one whose columns are the target's (in any
    // order), or every key when no target is named.
    std::vector<size_t> arbiters;
    {
        const auto sets = unique_key_sets(live.columns);
        for (size_t k = 0; k < sets.size(); ++k) {
            if (on.target) {
                // Comparing sets ignores the order: for PRIMARY KEY (a, b) the target (b, a)
                // matches, while (a) alone does not.
                std::set<std::string> key, want(on.target->begin(), on.target->end());
                for (size_t p : sets[k].key_columns) key.insert(live.columns[p].name);
                if (key != want) continue;
            }
            arbiters.push_back(k);
        }
        if (on.target && arbiters.empty()) {
            // A misspelled column is reported as such before the more general message that no key
            // matches the target.
            for (const std::string& c : *on.target)
                if (!live.live_column(c)) return std::unexpected(write_err(SqlErrorKind::NoSuchColumn, c));
            return std::unexpected(write_err(
                SqlErrorKind::Evaluation, "there is no unique or exclusion constraint matching the ON CONFLICT specification"));
        }
    }
    // DO UPDATE reads the table's row, then the refused one as `excluded`.
    InputColumns both = scope_of(live, s.table);
    // The excluded columns follow the table's own, so in a table of three columns the second
    // excluded column sits at position 4. The joined row built for evaluation below has to keep
    // this order.
    for (const Column& c : live.columns) both.push_back({std::string(parser::kExcluded), c.name, c.type});
    std::vector<std::pair<size_t, parser::PlanExpr>> sets;
    for (const auto& [name, e] : on.assignments) {
        auto p = live.live_column(name);
        if (!p) return std::unexpected(write_err(SqlErrorKind::NoSuchColumn, name));
        auto b = executor::bind_expr(e, both);
        if (!b) return std::unexpected(b.error());
        sets.emplace_back(*p, std::move(*b));
    }
    std::optional<parser::PlanExpr> where;
    if (on.filter) {
        auto b = executor::bind_expr(*on.filter, both);
        if (!b) return std::unexpected(b.error());
        where = std::move(*b);
    }
    const auto refs = on.update ? referencing_foreign_keys(s.table) : decltype(referencing_foreign_keys(s.table)){};
    // Rows this statement inserted or updated: a second change of one is refused, as PostgreSQL
    // refuses it, since which of the two proposals wins would depend on their order.
    std::set<uint64_t> touched, locked;
    std::vector<Row> returned;
    uint64_t count = 0;
    for (Row& row : rows) {
        auto fitted = fit_row_now(s.table, row);
        if (!fitted) return std::unexpected(fitted.error());
        const Table& now = *fitted;
        bool settled = false;
        // The holder may go (deleted by a transaction that committed while this one waited for
        // its lock): then the key is free and the row is inserted after all.
        bool claimed = false;
        // Leaving the loop unsettled means that no conflict remains and the row is inserted below.
        // Leaving it settled means that the row has been dealt with, by an update or by being
        // skipped.
        while (!settled) {
            // Only the arbiter keys are asked here. A conflict on another key is not taken by the
            // clause and fails in check_unique before the insert.
            auto holder = key_holder(s.table, now.columns, row, std::nullopt, &arbiters);
            if (!holder && !claimed) {
                // As PostgreSQL does, a transaction inserting the same key value is waited for:
                // once it commits the row it inserted is the conflict, once it rolls back the
                // value is free.
                if (auto ok = claim_new_keys(s.table, now.columns, row); !ok) return std::unexpected(ok.error());
                claimed = true;
                // The look is repeated because claiming may have waited for a transaction that has
                // since committed this very key.
                holder = key_holder(s.table, now.columns, row, std::nullopt, &arbiters);
            }
            if (!holder) break;
            settled = true;
            // DO NOTHING ends here: the conflict is settled without a change, and the row is
            // neither counted nor returned.
            if (!on.update) break;
            const uint64_t id = holder->first;
            if (touched.contains(id))
                return std::unexpected(write_err(SqlErrorKind::Evaluation,
                                                 "ON CONFLICT DO UPDATE command cannot affect row a second time"));
            if (auto ok = lock_rows(s.table, {id}, locked); !ok) return std::unexpected(ok.error());
            // Read after the lock is held, so that the update starts from the current version and
            // not from one that another writer replaced during the wait.
            auto current = rows_by_ids(s.table, {id});
            if (!current) return std::unexpected(current.error());
            if (current->empty()) {
                settled = false;
                continue;
            }
            const Row& old = current->front().second;
            Row both_rows = old;
            both_rows.insert(both_rows.end(), row.begin(), row.end());
            if (where) {
                auto keep = executor::eval_expr(*where, both, both_rows, params);
                if (!keep) return std::unexpected(keep.error());
                // The filter has to be true; false and NULL both leave the existing row unchanged.
                // The proposed row is not inserted either.
                if (!(keep->kind() == Value::Kind::Bool && keep->as_bool())) break;
            }
            Row updated = old;
            // Each assignment reads the old row, not the partly updated one, so SET a = b, b = a
            // turns (1, 2) into (2, 1).
            for (const auto& [pos, e] : sets) {
                auto v = executor::eval_expr(e, both, both_rows, params);
                if (!v) return std::unexpected(v.error());
                updated[pos] = std::move(*v);
            }
            // These checks have to precede update_row, which verifies uniqueness but not
            // references in either direction.
            if (!now.foreign_keys.empty())
                if (auto ok = check_foreign_keys(now, updated); !ok) return std::unexpected(ok.error());
            if (!refs.empty())
                if (auto ok = check_parent_update(refs, now, old, updated); !ok) return std::unexpected(ok.error());
            if (s.returning) returned.push_back(updated);
            if (auto ok = update_row(s.table, id, std::move(updated)); !ok) return std::unexpected(ok.error());
            touched.insert(id);
            ++count;
        }
        if (settled) continue;
        if (!now.foreign_keys.empty())
            if (auto ok = check_foreign_keys(now, row); !ok) return std::unexpected(ok.error());
        // Covers the keys outside the arbiters: with ON CONFLICT (id), a duplicate in another
        // UNIQUE column still ends in an error.
        if (auto ok = check_unique(s.table, now.columns, row, std::nullopt); !ok) return std::unexpected(ok.error());
        auto id = take_row_id(s.table);
        if (!id) return std::unexpected(id.error());
        reindex_row(s.table, *id, &row);
        if (s.returning) returned.push_back(row);
        Row cells = row;
        row_overlay[s.table].insert_or_assign(*id, std::move(row));
        inserted_rows.emplace(s.table, *id);
        writes.push_back(WalRecord::insert(s.table, *id, std::move(cells)));
        // Inserted rows count as touched too: with DO UPDATE, a second proposal with the same key
        // in this statement finds the new row as its holder and is refused.
        touched.insert(*id);
        ++count;
    }
    if (!s.returning) return StatementResult::affected(count, last_id);
    return executor::project_rows(*s.returning, live, scope_of(live, s.table), std::move(returned), params);
}

// Finds and locks the matching rows, reads them again under the lock, and computes and checks all
// new versions before the first one is recorded. Correlated subqueries and reference checks
// therefore see the rows as they were before this statement's own changes.
SqlResult<StatementResult> SqlTransaction::run_update(parser::Update s, std::span<const Value> params) {
    auto def = table_def(s.table);
    if (!def) return std::unexpected(write_err(SqlErrorKind::NoSuchTable, s.table));
    // The statement is bound to this layout: rows it reads or builds later under another one
    // are refused rather than written through positions that no longer fit.
    if (auto ok = bind_layout(s.table, *def); !ok) return std::unexpected(ok.error());
    const Table live = write_live_of(std::move(*def));
    const std::string binding = s.alias ? *s.alias : s.table;
    const InputColumns scope = scope_of(live, binding);
    std::vector<std::pair<size_t, parser::PlanExpr>> sets;
    for (const auto& [name, e] : s.assignments) {
        size_t p = 0;
        while (p < live.columns.size() && live.columns[p].name != name) ++p;
        if (p == live.columns.size()) return std::unexpected(write_err(SqlErrorKind::NoSuchColumn, name));
        auto b = executor::bind_expr(e, scope);
        if (!b) return std::unexpected(b.error());
        sets.emplace_back(p, std::move(*b));
    }
    // Correlated subqueries (the preparation pass answered the others) are answered per row.
    std::vector<bool> correlated;
    // These flags run parallel to the assignments and are computed once, so the row loop need not
    // search each expression again.
    for (const auto& [pos, e] : sets) correlated.push_back(executor::contains_correlated_subquery(e));
    std::optional<parser::PlanExpr> where;
    if (s.filter) {
        auto b = executor::bind_expr(*s.filter, scope);
        if (!b) return std::unexpected(b.error());
        where = std::move(*b);
    }
    std::set<uint64_t> locked;
    auto ids = lock_matching_rows(s.table, live.columns, binding, where ? &*where : nullptr, params, std::nullopt, locked);
    if (!ids) return std::unexpected(ids.error());
    // Every id must be locked before rows_by_ids runs; otherwise a concurrent commit could change
    // a row between the read and this update.
    if (auto ok = lock_rows(s.table, *ids, locked); !ok) return std::unexpected(ok.error());
    auto current = rows_by_ids(s.table, *ids);
    if (!current) return std::unexpected(current.error());
    const auto refs = referencing_foreign_keys(s.table);
    std::vector<std::pair<uint64_t, Row>> updates;
    std::vector<Row> returned;
    for (const auto& [id, old] : *current) {
        Row row = old;
        for (size_t k = 0; k < sets.size(); ++k) {
            // Evaluated against the old row, so the order of the assignments does not affect their
            // values.
            auto v = eval_for_row(sets[k].second, correlated[k], scope, old, params);
            if (!v) return std::unexpected(v.error());
            row[sets[k].first] = std::move(*v);
        }
        if (s.returning) returned.push_back(row);
        if (!live.foreign_keys.empty())
            if (auto ok = check_foreign_keys(live, row); !ok) return std::unexpected(ok.error());
        if (!refs.empty())
            if (auto ok = check_parent_update(refs, live, old, row); !ok) return std::unexpected(ok.error());
        updates.emplace_back(id, std::move(row));
    }
    const uint64_t count = updates.size();
    // Uniqueness is checked as each row is applied, so a row is compared with the versions this
    // loop has already recorded.
    for (auto& [id, row] : updates)
        if (auto ok = update_row(s.table, id, std::move(row)); !ok) return std::unexpected(ok.error());
    if (!s.returning) return StatementResult::affected(count);
    return executor::project_rows(*s.returning, live, scope, std::move(returned), params);
}

// Builds the full list of rows to remove, including those reached by cascades, and hands it to
// delete_rows in one go. The count covers the rows the statement matched itself, not the child
// rows a cascade adds.
SqlResult<StatementResult> SqlTransaction::run_delete(parser::Delete s, std::span<const Value> params) {
    auto limit = executor::resolve_limit(s.limit, params, "DELETE LIMIT");
    if (!limit) return std::unexpected(limit.error());
    auto def = table_def(s.table);
    if (!def) return std::unexpected(write_err(SqlErrorKind::NoSuchTable, s.table));
    // The statement is bound to this layout: rows it reads or builds later under another one
    // are refused rather than written through positions that no longer fit.
    if (auto ok = bind_layout(s.table, *def); !ok) return std::unexpected(ok.error());
    const Table live = write_live_of(std::move(*def));
    const std::string binding = s.alias ? *s.alias : s.table;
    const InputColumns scope = scope_of(live, binding);
    std::optional<parser::PlanExpr> where;
    if (s.filter) {
        auto b = executor::bind_expr(*s.filter, scope);
        if (!b) return std::unexpected(b.error());
        where = std::move(*b);
    }
    const auto refs = referencing_foreign_keys(s.table);
    std::set<uint64_t> locked;
    // The limit goes into the matching step, so that no more rows than requested are selected for
    // deletion.
    auto ids = lock_matching_rows(s.table, live.columns, binding, where ? &*where : nullptr, params, *limit, locked);
    if (!ids) return std::unexpected(ids.error());
    if (auto ok = lock_rows(s.table, *ids, locked); !ok) return std::unexpected(ok.error());
    std::vector<std::pair<std::string, uint64_t>> deletes;
    std::vector<Row> returned;
    uint64_t count = 0;
    // Row contents are needed just for reference actions and RETURNING; otherwise the ids are
    // enough and the read is saved.
    if (!refs.empty() || s.returning) {
        auto current = rows_by_ids(s.table, *ids);
        if (!current) return std::unexpected(current.error());
        for (const auto& [id, row] : *current) {
            if (!refs.empty())
                if (auto ok = apply_on_delete(live, id, row, deletes); !ok) return std::unexpected(ok.error());
            // A cascade over a cycle of references may have listed this row already.
            const std::pair<std::string, uint64_t> self{s.table, id};
            if (std::find(deletes.begin(), deletes.end(), self) == deletes.end()) deletes.push_back(self);
            ++count;
            if (s.returning) returned.push_back(row);
        }
    } else {
        for (uint64_t id : *ids) deletes.emplace_back(s.table, id);
        count = ids->size();
    }
    if (auto ok = delete_rows(deletes); !ok) return std::unexpected(ok.error());
    if (!s.returning) return StatementResult::affected(count);
    return executor::project_rows(*s.returning, live, scope, std::move(returned), params);
}

}  // namespace sql
