// The key checks of a row write: a user-order row brought into the stored layout, the live
// holder of a PRIMARY KEY or UNIQUE value, and the duplicate refusals with their messages.
// Every index answer is a candidate, confirmed against the current row, so stale in-memory
// entries and stale index-file entries never refuse a row. Also the two questions of foreign-key
// enforcement: the parent column a key references and the rows holding a value.
#include <cmath>

#include "sql/src/storage/committed_tables.h"
#include "sql/src/storage/table_store.h"

namespace sql {

// Stricter than numeric comparison: values of different kinds are never equal, and decimals must
// agree in scale too, so 1.0 (mantissa 10, scale 1) differs from 1.00 (mantissa 100, scale 2). Two
// NULLs are equal here, and a NaN equals nothing, itself included.
bool structurally_equal(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null: return true;
        case Value::Kind::Double: return a.as_double() == b.as_double();
        case Value::Kind::Decimal:
            return a.as_decimal().mantissa == b.as_decimal().mantissa && a.as_decimal().scale == b.as_decimal().scale;
        default: return a.same_as(b);
    }
}

// Key text for the duplicate messages: a single column is shown bare, several as "(a, b)". A
// position past the end of a short row is shown as a default Value instead of being read.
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

SqlResult<Row> TableStore::prepare_row(Row row) const {
    const bool dropped = definition.has_dropped_columns();
    Table live_copy;
    // The copy is made only when columns were dropped; it is declared outside the branch because
    // the reference below must outlive it.
    if (dropped) live_copy = definition.without_dropped_columns();
    const Table& live = dropped ? live_copy : definition;
    // Coercion comes before the check, so check_row() judges the values in the form in which they
    // will be stored.
    Value::coerce_to_column(live.columns, row);
    if (auto ok = live.check_row(row); !ok) return std::unexpected(ok.error());
    if (!remap) return row;
    // Spreads the live cells over the stored layout. With columns a, b (dropped) and c, the live
    // positions are 0 and 2, so the row (1, 7) becomes (1, default Value, 7). Without remap the
    // row is returned as it is.
    Row stored(definition.columns.size());
    const std::vector<size_t> positions = definition.live_column_positions();
    for (size_t i = 0; i < positions.size() && i < row.size(); ++i) stored[positions[i]] = std::move(row[i]);
    return stored;
}

// Confirms an index candidate by building the key again from the current row. The sizes are
// compared first, so a key with fewer or more parts cannot match.
bool TableStore::row_has_key(uint64_t id, const IndexKey& key) const {
    auto row = get_row(id);
    if (!row || !*row) return false;
    IndexKey have = IndexKey::from_row(primary_key_positions, **row);
    return have.size() == key.size() && have.equals(key);
}

bool TableStore::row_holds_value(uint64_t id, size_t column, const Value& v) const {
    auto row = get_row(id);
    if (!row || !*row) return false;
    return column < (*row)->size() && structurally_equal((**row)[column], v);
}

std::optional<uint64_t> TableStore::find_primary_key(const IndexKey& key) const {
    // A stale in-memory id does not end the search: when its row no longer has the key, the index
    // file is still asked.
    if (auto id = pk.find(key); id && row_has_key(*id, key)) return id;
    if (pk_file) {
        auto ids = pk_file->lookup(key.values());
        if (ids) {
            // The file may give several ids for one key, left by rows since changed or deleted, so
            // the loop goes on until one is confirmed.
            for (uint64_t id : *ids) {
                if (row_has_key(id, key)) return id;
            }
        }
    }
    return std::nullopt;
}

// Works as find_primary_key() does, but the in-memory side can also give several candidates, each
// confirmed against its row.
std::optional<uint64_t> TableStore::find_unique(const UniqueColumnIndex& index, const Value& v) const {
    for (uint64_t id : index.values.holders(v)) {
        if (row_holds_value(id, index.column, v)) return id;
    }
    if (index.file) {
        auto ids = index.file->lookup(std::span<const Value>(&v, 1));
        if (ids) {
            for (uint64_t id : *ids) {
                if (row_holds_value(id, index.column, v)) return id;
            }
        }
    }
    return std::nullopt;
}

// The row must be in the stored layout, as prepare_row() returns it, because key positions index
// into it directly. `exclude` names a row whose own values do not count as duplicates: with
// exclude 7, a key held by row 7 passes and one held by row 8 is refused. With no exclude, any
// holder refuses the row.
SqlResult<void> TableStore::check_unique(const Row& row, std::optional<uint64_t> exclude) const {
    if (!primary_key_positions.empty()) {
        IndexKey key = IndexKey::from_row(primary_key_positions, row);
        auto holder = find_primary_key(key);
        if (holder && holder != exclude) {
            return std::unexpected(SqlError::make(SqlErrorKind::DuplicateKey,
                                                  "PRIMARY KEY value " + render_key(primary_key_positions, row) +
                                                      " already exists in " + definition.name));
        }
    }
    for (const UniqueColumnIndex& ui : uniques) {
        // NULL is never a duplicate, so many rows may hold it in a UNIQUE column.
        if (ui.column >= row.size() || row[ui.column].is_null()) continue;
        auto holder = find_unique(ui, row[ui.column]);
        if (holder && holder != exclude) {
            return std::unexpected(SqlError::make(SqlErrorKind::DuplicateKey,
                                                  "UNIQUE value " + row[ui.column].debug() + " already exists in " +
                                                      definition.name + "." + definition.columns[ui.column].name));
        }
    }
    return {};
}

SqlResult<std::string> fk_parent_column_locked(const CommittedTables& state, const ForeignKey& fk) {
    // A column named in the constraint is returned without consulting the catalog; the errors
    // below arise only when it has to be derived from the parent's primary key.
    if (!fk.parent_column.empty()) return fk.parent_column;
    auto it = state.catalog.tables.find(fk.parent_table);
    if (it == state.catalog.tables.end())
        return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, fk.parent_table));
    const Table& parent = it->second;
    auto pk = parent.primary_key_positions();
    if (pk.empty())
        return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                              "FOREIGN KEY references " + fk.parent_table + " which has no PRIMARY KEY"));
    if (pk.size() > 1)
        return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                              "FOREIGN KEY references " + fk.parent_table +
                                                  " whose PRIMARY KEY is composite (name the parent column explicitly)"));
    return parent.columns[pk[0]].name;
}

SqlResult<std::vector<std::pair<uint64_t, Row>>> rows_with_value_locked(CommittedTables& state,
                                                                        const std::string& table,
                                                                        const std::string& column, const Value& v) {
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    TableStore& store = it->second;
    auto keyed = lookup_rows(store, {{column, v}});
    if (!keyed) return std::unexpected(keyed.error());
    // An engaged answer is final even when it holds no rows; only an empty optional, meaning that
    // no index serves the column, leads to the scan below.
    if (*keyed) return std::move(**keyed);
    auto pos = store.definition.live_column(column);
    if (!pos) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchColumn, column));
    // Rows come in the live layout: the column's place among the live columns.
    size_t live_pos = 0;
    // With columns a, b (dropped) and c, column c has position 2 but live position 1.
    for (size_t k = 0; k < *pos; ++k)
        if (!store.definition.columns[k].dropped) ++live_pos;
    std::vector<std::pair<uint64_t, Row>> out;
    auto cur = storage::open_row_cursor(store);
    RowItem item;
    uint64_t seen = 0;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        ++seen;
        const Row& row = item.row();
        // The row is copied out because `item` is reused by the next step of the cursor.
        if (live_pos < row.size() && structurally_equal(row[live_pos], v)) out.emplace_back(item.id, row);
    }
    store.rows_read.add(seen);
    return out;
}

SqlResult<Row> prepare_row(const TableStore& store, Row row) { return store.prepare_row(std::move(row)); }

// The member's optional is wrapped as a success, so an empty one means that no row holds the key
// and is not an error.
SqlResult<std::optional<uint64_t>> find_primary_key(const TableStore& store, const IndexKey& key) {
    return store.find_primary_key(key);
}

SqlResult<std::optional<uint64_t>> find_unique(const TableStore& store, const UniqueIndex& index, const Value& v) {
    return store.find_unique(index, v);
}

SqlResult<void> check_unique(const TableStore& store, const Row& row, std::optional<uint64_t> exclude) {
    return store.check_unique(row, exclude);
}

}  // namespace sql
