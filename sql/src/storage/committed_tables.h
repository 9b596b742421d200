// The committed tables of one database (their definitions and stores) as they are read and
// checked under a hold of the database's catalog lock, and the questions the read and write
// paths ask of them there: equality lookups through a key, the key checks of a row write and the
// two questions of foreign-key enforcement. Every function here expects the caller to hold the
// catalog lock (shared for reads, exclusive for a checked write) and takes no lock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/storage/rows.h"
#include "sql/src/storage/table_store.h"

namespace sql {

// The definitions and stores of every committed table; the database's state holds them with the
// log and the checkpoint bookkeeping.
struct CommittedTables {
    Catalog catalog;
    std::map<std::string, TableStore> stores;
};

// Equality conditions column = value, in WHERE order; for a name given twice the first counts.
using EqualityKeys = std::vector<std::pair<std::string, Value>>;

// lookup_rows: the rows holding every (column, value) equality through a key, in ascending row
// id, live cells; nothing when no key answers (the caller scans).
SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> lookup_rows(TableStore& store,
                                                                            const EqualityKeys& keys);
// The same visited: through the primary key (when each of its columns is keyed; at most one row)
// or else the named index with the most keyed columns. False when no key answers. With a
// projection (stored positions) snapshot rows are decoded only in those cells.
SqlResult<bool> visit_rows_by_key_locked(TableStore& store, const EqualityKeys& keys,
                                         const std::vector<size_t>* projection, const RowVisitor& visit);
// The decode mask of a projection: the store's slots, the projected positions and the index's
// positions set.
std::vector<bool> projection_mask(const TableStore& store, const std::vector<size_t>& projection,
                                  std::span<const size_t> index_positions);
// Visits the rows of `ids` (ascending, distinct: an index's candidates) that `holds` admits, in
// id order, until the visitor stops. An index entry may name a row that is gone or now holds
// another value, so every row is re-checked first. With a projection (stored positions) rows are
// decoded only in those cells and the index's; the visitor sees live cells.
SqlResult<void> visit_candidate_rows(TableStore& store, const std::vector<uint64_t>& ids,
                                     const std::vector<size_t>* projection, std::span<const size_t> index_positions,
                                     const std::function<bool(const Row&)>& holds, const RowVisitor& visit);

// The parent column of a foreign key (the named one, else the parent's single PRIMARY KEY
// column) and the rows of a table whose column holds a value (through a key when one answers).
SqlResult<std::string> fk_parent_column_locked(const CommittedTables& state, const ForeignKey& fk);
SqlResult<std::vector<std::pair<uint64_t, Row>>> rows_with_value_locked(CommittedTables& state,
                                                                        const std::string& table,
                                                                        const std::string& column, const Value& v);

// ---- key checks of the write paths, in the result form the statement layer propagates ----

// A row in live-column order converted to the column types, validated, and spread over the
// stored layout (NULL in dropped slots).
SqlResult<Row> prepare_row(const TableStore& store, Row row);
// The live row holding the PRIMARY KEY `key` (order equality), or nothing.
SqlResult<std::optional<uint64_t>> find_primary_key(const TableStore& store, const IndexKey& key);
// The live row holding `v` in the UNIQUE column (same kind and payload), or nothing; every
// order-equal holder is considered (DECIMAL 1.0 and 1.00 share one index entry).
SqlResult<std::optional<uint64_t>> find_unique(const TableStore& store, const UniqueIndex& index, const Value& v);
// DuplicateKey when a committed row other than `exclude` holds the row's PRIMARY KEY or one of
// its non-NULL UNIQUE values (PRIMARY KEY first).
SqlResult<void> check_unique(const TableStore& store, const Row& row, std::optional<uint64_t> exclude);

namespace storage {
// A cursor of the live slots (RemappedRows) when the store has dropped slots, else PaddedRows.
std::unique_ptr<RowCursor> open_row_cursor(const TableStore& store);
}  // namespace storage

}  // namespace sql
