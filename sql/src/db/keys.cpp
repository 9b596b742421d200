// The key questions of SqlDatabase by table name: equality lookups and the two questions of
// foreign-key enforcement, each under its own shared hold of the catalog lock over the locked
// forms of committed_tables.h.
#include "sql/src/db/database.h"

namespace sql {

SqlResult<bool> SqlDatabase::visit_rows_by_key(const std::string& table, const EqualityKeys& keys,
                                               const std::vector<size_t>* projection, const RowVisitor& visit) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    return visit_rows_by_key_locked(it->second, keys, projection, visit);
}

SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> SqlDatabase::collect_rows(const std::string& table,
                                                                                        const EqualityKeys& keys) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    return lookup_rows(it->second, keys);
}

SqlResult<std::string> SqlDatabase::fk_parent_column(const ForeignKey& fk) {
    if (!fk.parent_column.empty()) return fk.parent_column;
    std::shared_lock lock(mu);
    return fk_parent_column_locked(state, fk);
}

SqlResult<std::vector<std::pair<uint64_t, Row>>> SqlDatabase::rows_with_value(const std::string& table,
                                                                              const std::string& column,
                                                                              const Value& v) {
    std::shared_lock lock(mu);
    return rows_with_value_locked(state, table, column, v);
}

}  // namespace sql
