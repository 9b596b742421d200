// The row checks of the write paths: preparing a row for its stored layout and refusing
// PRIMARY KEY and UNIQUE conflicts with committed rows.
#include "sql/src/lib.h"

namespace sql {

// Takes a row with one cell per live column and returns one with a cell per column of the
// definition, dropped ones included. Without dropped columns the two layouts are the same and the
// coerced row is returned as it is. A row that fails its check comes back as the error.
SqlResult<Row> prepare_row(const TableStore& store, Row row) {
    const Table& def = store.definition;
    if (!def.has_dropped_columns()) {
        // Coercion comes before the check, so check_row judges the values that will be stored and
        // not those the caller passed.
        Value::coerce_to_column(def.columns, row);
        if (auto c = def.check_row(row); !c) return std::unexpected(c.error());
        return row;
    }
    Table live = def.without_dropped_columns();
    Value::coerce_to_column(live.columns, row);
    if (auto c = live.check_row(row); !c) return std::unexpected(c.error());
    // Cells of dropped columns keep the default Value. With columns a, b, c and b dropped, the
    // positions are 0 and 2, so the row (1, 2) is stored as 1, default, 2.
    Row stored(def.columns.size());
    auto positions = def.live_column_positions();
    for (size_t i = 0; i < positions.size() && i < row.size(); ++i) stored[positions[i]] = std::move(row[i]);
    return stored;
}

SqlResult<std::optional<uint64_t>> find_primary_key(const TableStore& store, const IndexKey& key) {
    return store.find_by_primary_key(key);
}

// The in-memory map and the index file only propose row ids. Each candidate counts only when its
// current row still has the value in the indexed column, so an entry left behind by a changed or
// deleted row is no conflict.
SqlResult<std::optional<uint64_t>> find_unique(const TableStore& store, const UniqueIndex& index, const Value& v) {
    auto holds = [&](uint64_t id) -> bool {
        auto row = store.get_row(id);
        return row && *row && index.column < (*row)->size() && (**row)[index.column].same_as(v);
    };
    if (auto it = index.values.find(v); it != index.values.end() && holds(it->second))
        return std::optional<uint64_t>(it->second);
    if (index.file) {
        // An unreadable index file contributes no candidates.
        if (auto ids = index.file->lookup(std::span<const Value>(&v, 1))) {
            for (uint64_t id : *ids)
                if (holds(id)) return std::optional<uint64_t>(id);
        }
    }
    return std::optional<uint64_t>();
}

std::string render_key(std::span<const size_t> positions, std::span<const Value> row) {
    auto cell = [&](size_t p) { return p < row.size() ? row[p].debug() : Value().debug(); };
    if (positions.size() == 1) return cell(positions[0]);
    std::string out = "(";
    for (size_t i = 0; i < positions.size(); ++i) {
        if (i) out += ", ";
        out += cell(positions[i]);
    }
    return out + ")";
}

// The row must be in stored layout, because the key positions and the unique columns index the
// full definition. The primary key is tested first, so a row that breaks both constraints reports
// the primary key.
SqlResult<void> check_unique(const TableStore& store, const Row& row, std::optional<uint64_t> exclude) {
    const std::string& table = store.definition.name;
    if (!store.primary_key_positions.empty()) {
        IndexKey key = IndexKey::from_row(store.primary_key_positions, row);
        auto holder = find_primary_key(store, key);
        if (!holder) return std::unexpected(holder.error());
        // An update passes the id of its own row as exclude, so keeping its key is no conflict.
        // With exclude empty, a found id always differs from it and every holder is a conflict.
        if (*holder && *holder != exclude) {
            return std::unexpected(SqlError::make(SqlErrorKind::DuplicateKey,
                                                  "PRIMARY KEY value " + render_key(store.primary_key_positions, row) +
                                                      " already exists in " + table));
        }
    }
    for (const UniqueIndex& ui : store.uniques) {
        // NULL never conflicts under UNIQUE, so many rows may hold it in the same column.
        if (ui.column >= row.size() || row[ui.column].is_null()) continue;
        auto holder = find_unique(store, ui, row[ui.column]);
        if (!holder) return std::unexpected(holder.error());
        if (*holder && *holder != exclude) {
            return std::unexpected(SqlError::make(SqlErrorKind::DuplicateKey,
                                                  "UNIQUE value " + row[ui.column].debug() + " already exists in " +
                                                      table + "." + store.definition.columns[ui.column].name));
        }
    }
    return {};
}

}  // namespace sql
