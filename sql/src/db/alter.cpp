// ALTER TABLE: one column operation validated under the catalog mutex, logged as one AlterTable
// record (whose application changes catalog and store), then a checkpoint after a rename or a
// type change that rewrites values.
#include <cstdio>

#include "sql/src/value/cast.h"
#include "sql/src/db/database.h"

namespace sql {

namespace {

SqlError alter_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// Whether the column takes part in a foreign key: as the child column of the table's own keys,
// or as the parent column another table's key names.
bool in_foreign_key(const Catalog& catalog, const Table& t, const std::string& column) {
    for (const ForeignKey& fk : t.foreign_keys)
        if (fk.column == column) return true;
    for (const auto& [name, other] : catalog.tables)
        for (const ForeignKey& fk : other.foreign_keys)
            if (fk.parent_table == t.name && fk.parent_column == column) return true;
    return false;
}

SqlResult<bool> validate(const DbState& st, const Table& t, const AlterOp& op) {
    const std::string& table = t.name;
    switch (op.kind) {
        case AlterOp::Kind::AddColumn: {
            const Column& c = op.column;
            if (t.live_column(c.name))
                return std::unexpected(alter_err(SqlErrorKind::SchemaMismatch, "column " + c.name + " already exists in " + table));
            if (c.primary_key || c.auto_increment)
                return std::unexpected(alter_err(SqlErrorKind::Unsupported, "adding a PRIMARY KEY / AUTO_INCREMENT column"));
            auto s = st.stores.find(table);
            if (s != st.stores.end() && s->second.live_rows() > 0 && !c.nullable && !c.default_value)
                return std::unexpected(alter_err(SqlErrorKind::SchemaMismatch, "cannot add NOT NULL column " + c.name +
                                                                             " without a DEFAULT to a non-empty table"));
            if (auto ok = c.check_default(); !ok) return std::unexpected(ok.error());
            // Every existing row takes the DEFAULT: two of them would already break UNIQUE.
            if (c.unique && c.default_value && !c.default_value->is_null() && s != st.stores.end() &&
                s->second.live_rows() > 1)
                return std::unexpected(alter_err(SqlErrorKind::DuplicateKey,
                                                 "cannot add UNIQUE column " + c.name + " to " + table +
                                                     ": every existing row would hold its DEFAULT " +
                                                     c.default_value->debug()));
            return false;
        }
        case AlterOp::Kind::DropColumn: {
            auto p = t.live_column(op.name);
            if (!p) return std::unexpected(alter_err(SqlErrorKind::NoSuchColumn, op.name));
            if (t.columns[*p].primary_key)
                return std::unexpected(alter_err(SqlErrorKind::Unsupported, "dropping the PRIMARY KEY column"));
            for (const auto& [name, idx] : st.catalog.indexes) {
                if (idx.table != table) continue;
                for (const std::string& c : idx.columns)
                    if (c == op.name)
                        return std::unexpected(alter_err(SqlErrorKind::SchemaMismatch, "index " + name + " depends on column " +
                                                                                     op.name + " (drop the index first)"));
            }
            // A dropped key column would leave the key naming nothing, and so unenforced.
            if (in_foreign_key(st.catalog, t, op.name))
                return std::unexpected(alter_err(SqlErrorKind::Unsupported, "dropping FOREIGN KEY column " + op.name +
                                                                          " (drop the foreign key first)"));
            return false;
        }
        case AlterOp::Kind::RenameColumn: {
            if (!t.live_column(op.name)) return std::unexpected(alter_err(SqlErrorKind::NoSuchColumn, op.name));
            if (t.live_column(op.new_name))
                return std::unexpected(
                    alter_err(SqlErrorKind::SchemaMismatch, "column " + op.new_name + " already exists in " + table));
            return true;
        }
        case AlterOp::Kind::AlterColumnType: {
            auto p = t.live_column(op.name);
            if (!p) return std::unexpected(alter_err(SqlErrorKind::NoSuchColumn, op.name));
            const Column& before = t.columns[*p];
            Column after = before;
            after.type = op.ty;
            after.max_len = op.max_len;
            after.int_width = op.int_width;
            if (Column::keeps_values_on_type_change(before, after)) return false;
            const std::string change = before.type_name() + " to " + after.type_name() + " is not a widening";
            if (before.primary_key || before.auto_increment || before.unique)
                return std::unexpected(alter_err(SqlErrorKind::Unsupported,
                                           "changing the type of a PRIMARY KEY / AUTO_INCREMENT / UNIQUE column (" +
                                               change + ")"));
            if (in_foreign_key(st.catalog, t, op.name))
                return std::unexpected(
                    alter_err(SqlErrorKind::Unsupported, "changing the type of a FOREIGN KEY column (" + change + ")"));
            Table probe;
            probe.name = table;
            Column c = after;
            c.nullable = true;
            probe.columns.push_back(c);
            auto check = [&](const Value& v) -> SqlResult<void> {
                if (v.is_null()) return {};
                auto cast = executor::cast_value(v, op.ty);
                if (!cast) return std::unexpected(cast.error());
                Row one{std::move(*cast)};
                return probe.check_row(one);
            };
            if (before.default_value)
                if (auto r = check(*before.default_value); !r) return std::unexpected(r.error());
            auto s = st.stores.find(table);
            if (s != st.stores.end()) {
                auto cur = storage::open_row_cursor(s->second);
                const auto live = t.live_column_positions();
                size_t slot = 0;
                while (slot < live.size() && live[slot] != *p) ++slot;
                RowItem item;
                while (true) {
                    auto more = cur->next(item);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    if (slot < item.row().size())
                        if (auto r = check(item.row()[slot]); !r) return std::unexpected(r.error());
                }
            }
            return true;
        }
    }
    return false;
}

}  // namespace

SqlResult<void> SqlDatabase::alter_table(const std::string& table, const AlterOp& op) {
    bool needs_checkpoint = false;
    auto done = commit_checked([&](DbState& st) -> SqlResult<std::optional<WalRecord>> {
        auto it = st.catalog.tables.find(table);
        if (it == st.catalog.tables.end()) return std::unexpected(alter_err(SqlErrorKind::NoSuchTable, table));
        auto v = validate(st, it->second, op);
        if (!v) return std::unexpected(v.error());
        needs_checkpoint = *v;
        return std::optional<WalRecord>(WalRecord::alter_table(table, op));
    });
    if (!done) return done;
    if (!needs_checkpoint) return {};
    // The change is applied and durable in the log once the flush above returned, so it survives
    // a restart whatever the checkpoint does: a failed checkpoint is not this statement's failure
    // (answering one would tell the client that an applied change was not made). The log keeps
    // everything, and a later checkpoint writes the new layout.
    if (auto c = checkpoint_now(); !c)
        std::fprintf(stderr, "[tavri-sql] checkpoint after ALTER TABLE %s failed (the change is applied and logged): %s\n",
                     table.c_str(), c.error().message().c_str());
    return {};
}

}  // namespace sql
