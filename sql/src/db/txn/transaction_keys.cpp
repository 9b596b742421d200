// Foreign keys inside a transaction, checked against the rows the transaction sees: a child row
// needs a parent holding its value, a referenced parent value may not change while child rows
// hold it, and deleting a parent applies each referencing key's ON DELETE action.
#include <algorithm>

#include "base/ascii.h"
#include "sql/src/db/database.h"
#include "sql/src/db/txn/transaction.h"

namespace sql {

namespace {

SqlError keys_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

Table live_of(Table def) { return def.has_dropped_columns() ? def.without_dropped_columns() : std::move(def); }

// The last LSN written: every commit raises it inside its append, before its rows are applied,
// so a change tells a commit landed. Read without the catalog mutex, which every statement of a
// busy database would otherwise queue for several times over.
uint64_t keys_wal_position(SqlDatabase& db) { return db.sync->written_lsn.load(); }

constexpr int kChildLockPasses = 10;

}  // namespace

SqlResult<VisibleRows> SqlTransaction::lock_rows_with_value(const std::string& table, const std::string& column,
                                                            const Value& v) {
    // Read, lock what was read, and read again while other writers committed in between: the
    // rows answered are locked and current, so nobody changes them before this transaction ends.
    for (int pass = 0;; ++pass) {
        const uint64_t start = keys_wal_position(*db);
        auto rows = rows_with_value(table, column, v);
        if (!rows) return rows;
        std::vector<uint64_t> ids;
        ids.reserve(rows->size());
        for (const auto& [rid, row] : *rows) ids.push_back(rid);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (auto ok = db->row_locks.acquire(table, ids, id, db->lock_timeout); !ok) return std::unexpected(ok.error());
        if (keys_wal_position(*db) == start) return rows;
        if (pass + 1 >= kChildLockPasses) {
            // The table kept changing: answer only rows that are locked now (COMMIT refuses to
            // leave a child without its parent).
            auto last = rows_with_value(table, column, v);
            if (!last) return last;
            std::erase_if(*last, [&](const auto& r) { return db->row_locks.owner_of(table, r.first) != id; });
            return last;
        }
    }
}

std::vector<std::pair<Table, ForeignKey>> SqlTransaction::referencing_foreign_keys(const std::string& parent) {
    std::vector<std::pair<Table, ForeignKey>> out;
    for (Table& t : list_tables()) {
        Table live = live_of(std::move(t));
        for (const ForeignKey& fk : live.foreign_keys)
            if (base::iequals_ascii(fk.parent_table, parent)) out.emplace_back(live, fk);
    }
    return out;
}

SqlResult<std::string> SqlTransaction::fk_parent_column(const ForeignKey& fk) {
    if (!fk.parent_column.empty()) return fk.parent_column;
    auto def = table_def(fk.parent_table);
    if (!def) return std::unexpected(keys_err(SqlErrorKind::NoSuchTable, fk.parent_table));
    Table live = live_of(std::move(*def));
    auto pk = live.primary_key_positions();
    if (pk.empty())
        return std::unexpected(
            keys_err(SqlErrorKind::Unsupported, "FOREIGN KEY references " + fk.parent_table + " which has no PRIMARY KEY"));
    if (pk.size() > 1)
        return std::unexpected(keys_err(SqlErrorKind::Unsupported,
                                   "FOREIGN KEY references " + fk.parent_table +
                                       " whose PRIMARY KEY is composite (name the parent column explicitly)"));
    return live.columns[pk[0]].name;
}

SqlResult<void> SqlTransaction::check_foreign_keys(const Table& def, const Row& row) {
    for (const ForeignKey& fk : def.foreign_keys) {
        auto p = def.live_column(fk.column);
        if (!p || *p >= row.size() || row[*p].is_null()) continue;
        auto pc = fk_parent_column(fk);
        if (!pc) return std::unexpected(pc.error());
        // The parent cell as stored: convert the child's value to the parent column's type first.
        Value v = row[*p];
        if (auto parent = table_def(fk.parent_table)) {
            Table pl = live_of(std::move(*parent));
            if (auto q = pl.live_column(*pc)) v = Value::cast_or_keep(v, pl.columns[*q].type);
        }
        auto parents = rows_with_value(fk.parent_table, *pc, v);
        if (!parents) return std::unexpected(parents.error());
        if (parents->empty())
            return std::unexpected(keys_err(SqlErrorKind::ForeignKey, def.name + "." + fk.column + " = " + row[*p].debug() +
                                                                     " has no matching row in " + fk.parent_table + "." +
                                                                     *pc));
    }
    return {};
}

SqlResult<void> SqlTransaction::check_parent_update(const std::vector<std::pair<Table, ForeignKey>>& refs,
                                                    const Table& parent, const Row& old_row, const Row& new_row) {
    for (const auto& [child, key] : refs) {
        auto pc = fk_parent_column(key);
        if (!pc) return std::unexpected(pc.error());
        auto p = parent.live_column(*pc);
        if (!p) return std::unexpected(keys_err(SqlErrorKind::NoSuchColumn, *pc));
        if (*p >= old_row.size() || old_row[*p].is_null()) continue;
        if (*p < new_row.size() && structurally_equal(old_row[*p], new_row[*p])) continue;
        auto held = rows_with_value(child.name, key.column, old_row[*p]);
        if (!held) return std::unexpected(held.error());
        if (held->empty()) continue;
        return std::unexpected(keys_err(SqlErrorKind::ForeignKey, "cannot change " + parent.name + "." + *pc + " from " +
                                                                 old_row[*p].debug() + " — row(s) in " + child.name +
                                                                 " reference it"));
    }
    return {};
}

SqlResult<void> SqlTransaction::apply_on_delete(const Table& parent, uint64_t id, const Row& row,
                                                std::vector<std::pair<std::string, uint64_t>>& deletes) {
    (void)id;
    for (const auto& [child, key] : referencing_foreign_keys(parent.name)) {
        auto pc = fk_parent_column(key);
        if (!pc) return std::unexpected(pc.error());
        auto p = parent.live_column(*pc);
        if (!p) return std::unexpected(keys_err(SqlErrorKind::NoSuchColumn, *pc));
        if (*p >= row.size() || row[*p].is_null()) continue;
        // Rows a cascade deletes or SET NULL rewrites are locked first, so no other writer
        // changes them between this statement and COMMIT.
        const bool changes_children =
            key.on_delete == ForeignKeyAction::Cascade || key.on_delete == ForeignKeyAction::SetNull;
        auto children = changes_children ? lock_rows_with_value(child.name, key.column, row[*p])
                                         : rows_with_value(child.name, key.column, row[*p]);
        if (!children) return std::unexpected(children.error());
        if (children->empty()) continue;
        switch (key.on_delete) {
            case ForeignKeyAction::Cascade:
                for (const auto& [cid, crow] : *children) {
                    // Rows listed for deletion stay visible until the statement ends: a cycle of
                    // references stops at a row already listed.
                    const std::pair<std::string, uint64_t> entry{child.name, cid};
                    if (std::find(deletes.begin(), deletes.end(), entry) != deletes.end()) continue;
                    deletes.push_back(entry);
                    auto nested = apply_on_delete(child, cid, crow, deletes);
                    if (!nested) return std::unexpected(nested.error());
                    // Grandchildren go before their parent row.
                    auto at = std::find(deletes.begin(), deletes.end(), entry);
                    std::rotate(at, at + 1, deletes.end());
                }
                break;
            case ForeignKeyAction::SetNull: {
                auto c = child.live_column(key.column);
                if (!c) return std::unexpected(keys_err(SqlErrorKind::NoSuchColumn, key.column));
                for (auto& [cid, crow] : *children) {
                    Row changed = crow;
                    changed[*c] = Value();
                    if (auto ok = update_row(child.name, cid, std::move(changed)); !ok) return std::unexpected(ok.error());
                }
                break;
            }
            default:
                return std::unexpected(keys_err(SqlErrorKind::ForeignKey,
                                           std::to_string(children->size()) + " row(s) in " + child.name +
                                               " still reference " + parent.name + "." + *pc + " = " +
                                               row[*p].debug()));
        }
    }
    return {};
}

}  // namespace sql
