// The row checks of the write paths, in the result form the statement layer propagates: the
// table store answers them (store.h), confirming every index candidate against the current row.
#include "sql/src/db/database.h"

namespace sql {

SqlResult<Row> prepare_row(const TableStore& store, Row row) { return store.prepare_row(std::move(row)); }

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
