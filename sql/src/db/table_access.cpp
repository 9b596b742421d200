// SqlDatabase's side of the executor's table access (exec/table_access.h) that has no file of
// its own: the committed walk of a table, the write paths' searches under the catalog lock and
// their checked row writes (one logged Batch), the log positions they compare, row locks, and
// the nested statement through the dispatcher.
#include <vector>

#include "sql/src/db/database.h"
#include "sql/src/db/dispatch.h"

namespace sql {

void SqlDatabase::count_index_scan() { index_scans.fetch_add(1, std::memory_order_relaxed); }

SqlResult<void> SqlDatabase::visit_committed(const std::string& table,
                                             const std::function<SqlResult<bool>(uint64_t, const Row&)>& visit) {
    std::shared_lock lock(mu);
    auto it = state.stores.find(table);
    if (it == state.stores.end()) return std::unexpected(SqlError::make(SqlErrorKind::NoSuchTable, table));
    auto cur = storage::open_row_cursor(it->second);
    RowItem item;
    while (true) {
        auto more = cur->next(item);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto go = visit(item.id, item.row());
        if (!go) return std::unexpected(go.error());
        if (!*go) return {};
    }
}

SqlResult<void> SqlDatabase::search_locked(const LockedSearch& search) {
    std::shared_lock lock(mu);
    return search(state, state.wal.next_lsn);
}

uint64_t SqlDatabase::next_lsn() {
    std::shared_lock lock(mu);
    return state.wal.next_lsn;
}

uint64_t SqlDatabase::written_lsn() { return sync->written_lsn.load(); }

SqlResult<void> SqlDatabase::write_checked(const CheckedWrite& body) {
    return commit_checked([&](DbState& st) -> SqlResult<std::optional<WalRecord>> {
        auto writes = body(st);
        if (!writes) return std::unexpected(writes.error());
        if (!*writes) return std::optional<WalRecord>();
        std::vector<WalRecord> records;
        records.reserve((*writes)->size());
        for (RowWrite& w : **writes)
            records.push_back(w.row ? WalRecord::insert(std::move(w.table), w.id, std::move(*w.row))
                                    : WalRecord::remove(std::move(w.table), w.id));
        return std::optional<WalRecord>(WalRecord::batch(std::move(records)));
    });
}

SqlResult<void> SqlDatabase::lock_rows(std::string_view table, std::span<const uint64_t> ids, uint64_t owner) {
    return row_locks.acquire(table, ids, owner, lock_timeout);
}

uint64_t SqlDatabase::row_lock_owner(std::string_view table, uint64_t id) { return row_locks.owner_of(table, id); }

SqlResult<QueryOutcome> SqlDatabase::run_statement(parser::Statement st, std::span<const Value> params) {
    return executor::execute_statement(*this, std::move(st), params);
}

}  // namespace sql
