// SqlTransaction: one open SQL transaction between BEGIN and COMMIT or ROLLBACK.
//
// Everything the transaction does stays in its private TransactionState until COMMIT: tables and
// indexes it created or dropped, its own version of every row it inserted, updated or deleted
// (the row overlay), the key values of its own rows, and the WAL records of its changes. Reads
// inside the transaction see the committed tables as they are at that moment with that state
// laid over them. Only row locks (taken by UPDATE, DELETE and SELECT ... FOR UPDATE under `id`),
// the claims on the new key values it inserts, and the row ids and AUTO_INCREMENT values drawn from committed tables are seen by others at
// once. COMMIT re-checks the transaction's keys against what others committed meanwhile and
// logs its writes as one batch with one durability wait.
//
// The entry point (SqlDatabase::execute_parsed) hands every statement of an open transaction to
// execute_statement and runs COMMIT, ROLLBACK and the savepoint statements through the
// functions below. The entry point keeps the transaction as the current transaction of one call
// or parks it between calls; dropping it discards its writes but does not release its row locks
// (SqlDatabase::roll_back does both).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/exec/expr/eval.h"
#include "sql/src/plan/statement.h"
#include "sql/src/value/statement_result.h"
#include "sql/src/exec/table_view.h"
#include "sql/src/value/types.h"
#include "sql/src/wal/wal_record.h"

namespace sql {

class SqlDatabase;

// Own versions of a table's rows: a row, or absent for a deletion mark.
using RowOverlay = std::map<uint64_t, std::optional<Row>>;
using VisibleRows = std::vector<std::pair<uint64_t, Row>>;

// The key values of the transaction's own rows in one PRIMARY KEY or UNIQUE key set.
struct UniqueKeyState {
    std::vector<size_t> key_columns;  // live-column positions
    std::map<IndexKey, uint64_t, IndexKeyLess> key_to_row;
    std::map<uint64_t, IndexKey> row_to_key;
    bool is_primary = false;
};

// The key sets of a table: the PRIMARY KEY first, then each UNIQUE column outside it.
std::vector<UniqueKeyState> unique_key_sets(const std::vector<Column>& columns);

struct TransactionState;
struct SavepointEntry {
    std::string name;
    std::shared_ptr<const TransactionState> snapshot;  // its own savepoint list is empty
};

struct TransactionState {
    uint64_t id = 0;
    std::map<std::string, Table> created_tables;
    std::set<std::string> dropped_tables;
    std::map<std::string, RowOverlay> row_overlay;
    std::map<std::string, uint64_t> next_row_ids;
    std::map<std::string, int64_t> next_auto_increments;
    std::map<std::string, IndexDef> created_indexes;
    std::set<std::string> dropped_indexes;
    std::map<std::string, std::vector<UniqueKeyState>> unique_keys;
    // The WAL records of the changes; the rows of committed tables in live-column order, spread
    // over the stored layout only at COMMIT.
    std::vector<WalRecord> writes;
    // The layout stamp (Table::layout) each committed table's rows were built against.
    std::map<std::string, uint64_t> write_layouts;
    // Rows this transaction inserted (as opposed to committed rows it rewrote); COMMIT requires
    // every other rewritten row to still exist.
    std::set<std::pair<std::string, uint64_t>> inserted_rows;
    std::vector<SavepointEntry> savepoints;
};

struct SqlTransaction : TransactionState, TransactionView {
    SqlDatabase* db = nullptr;
    // While a SELECT ... FOR UPDATE runs: the table it locked and the rows it holds; scans of
    // that table answer only those rows, so the query returns exactly the rows it locked.
    std::optional<std::pair<std::string, std::set<uint64_t>>> locked_only;
    // While a statement runs: the committed definitions it has read, so that its many lookups of
    // one table take the catalog mutex once. Emptied as each statement starts and ends, so every
    // statement still sees the definitions committed before it.
    bool in_statement = false;
    // BEGIN READ ONLY: every statement that writes is refused.
    bool read_only = false;
    std::map<std::string, std::optional<Table>> statement_defs;
    // Set by a front end when a statement failed inside the transaction: the transaction stays
    // open (its row locks held) but may only be rolled back, wholly or to a savepoint; a COMMIT
    // of it rolls it back. Not part of the state a savepoint restores.
    bool aborted = false;

    // ---- dispatch (transaction.cpp) ----
    SqlResult<StatementResult> execute_statement(parser::Statement st, std::span<const Value> params);
    // A read that preparing would not change (no FOR UPDATE, common table expressions,
    // subqueries or TEXT literals), run as execute_statement would run it, from the caller's
    // statement itself instead of a copy.
    SqlResult<StatementResult> run_plain_query(const parser::SelectQuery& q, std::span<const Value> params);
    std::optional<Table> table_def(const std::string& name);
    // Every table the transaction sees, in ascending name order.
    std::vector<Table> list_tables();
    SqlResult<StatementResult> run_show(const parser::ShowKind& what);

    // ---- reads (transaction_read.cpp) ----
    // All visible rows of a table in ascending row id (live columns).
    SqlResult<VisibleRows> scan_table(const std::string& table);
    // Refuses (SqlError::layout_changed, as COMMIT would) a read of a committed table whose own
    // rows were built for a layout the table no longer has: they would show in the old width.
    // Called after the committed side was read, so a change that lands during the read counts.
    SqlResult<void> check_own_rows_layout(const std::string& table);
    SqlResult<VisibleRows> rows_by_ids(const std::string& table, std::vector<uint64_t> ids);
    // Visible rows whose column holds a value structurally equal to `v`.
    SqlResult<VisibleRows> rows_with_value(const std::string& table, const std::string& column, const Value& v);
    // Rows through a committed index (PRIMARY KEY or secondary) with the own rows that may match
    // the keys (callers re-apply their filter); nothing when no index answers (the caller scans).
    SqlResult<std::optional<VisibleRows>> visible_rows(const std::string& table,
                                                       const std::vector<std::pair<std::string, Value>>& keys);

    std::optional<Table> view_table_def(const std::string& name) override { return table_def(name); }
    SqlResult<void> view_scan(const std::string& table, const std::vector<size_t>& positions,
                              const RowSink& sink) override;
    // visible_rows, except while a FOR UPDATE answer is read (only its locked rows count) and for
    // keys of another kind than their column (the committed key could miss an equal row).
    SqlResult<std::optional<VisibleRows>> view_rows_by_keys(
        const std::string& table, const std::vector<std::pair<std::string, Value>>& keys) override;
    // The committed scan serves the table as it is (see view_scan).
    bool reads_committed(const std::string& table) override;

    // ---- writes (transaction_write.cpp) ----
    SqlResult<StatementResult> run_insert(parser::Insert s, std::span<const Value> params);
    // The rows of an INSERT ... ON CONFLICT, built and numbered: each inserted, skipped or turned
    // into an update of the row holding its key.
    SqlResult<StatementResult> insert_on_conflict(const parser::Insert& s, const Table& live, std::vector<Row> rows,
                                                  std::optional<int64_t> last_id, std::span<const Value> params);
    SqlResult<StatementResult> run_update(parser::Update s, std::span<const Value> params);
    SqlResult<StatementResult> run_delete(parser::Delete s, std::span<const Value> params);
    SqlResult<void> check_unique(const std::string& table, const std::vector<Column>& columns, const Row& row,
                                 std::optional<uint64_t> exclude);
    // The visible row (other than `exclude`) holding one of `row`'s keys, with the index of that
    // key in unique_key_sets(columns); only the listed key sets when `sets_to_check` is given.
    std::optional<std::pair<uint64_t, size_t>> key_holder(const std::string& table, const std::vector<Column>& columns,
                                                          const Row& row, std::optional<uint64_t> exclude,
                                                          const std::vector<size_t>* sets_to_check);
    void reindex_row(const std::string& table, uint64_t id, const Row* row);
    // Claims every key value of a row about to be inserted into a committed table for this
    // transaction (RowLocks::claim_key), waiting while another open transaction inserts the same
    // value. Called once no visible row holds the row's keys; the caller checks again after it,
    // since the one waited for may have committed the value.
    SqlResult<void> claim_new_keys(const std::string& table, const std::vector<Column>& columns, const Row& row);
    // Binds the transaction's rows of a committed table to the layout stamp of `def`; a later
    // write that finds another stamp is refused (the rows already built no longer fit).
    SqlResult<void> bind_layout(const std::string& table, const Table& def);
    // The table as it is now (its layout bound) and `row` fitted, coerced and checked against it:
    // each row of an INSERT is fitted to the definition of the moment it is written.
    SqlResult<Table> fit_row_now(const std::string& table, Row& row);
    SqlResult<void> update_row(const std::string& table, uint64_t id, Row row);
    SqlResult<void> delete_rows(const std::vector<std::pair<std::string, uint64_t>>& rows);
    SqlResult<int64_t> reserve_auto_increment(const std::string& table, uint64_t count);
    SqlResult<uint64_t> take_row_id(const std::string& table);

    // ---- foreign keys (transaction_keys.cpp) ----
    std::vector<std::pair<Table, ForeignKey>> referencing_foreign_keys(const std::string& parent);
    SqlResult<std::string> fk_parent_column(const ForeignKey& fk);
    SqlResult<void> check_foreign_keys(const Table& def, const Row& row);
    SqlResult<void> check_parent_update(const std::vector<std::pair<Table, ForeignKey>>& refs, const Table& parent,
                                        const Row& old_row, const Row& new_row);
    SqlResult<void> apply_on_delete(const Table& parent, uint64_t id, const Row& row,
                                    std::vector<std::pair<std::string, uint64_t>>& deletes);
    // rows_with_value with every answered row locked for this transaction (ON DELETE actions).
    SqlResult<VisibleRows> lock_rows_with_value(const std::string& table, const std::string& column, const Value& v);

    // ---- locks and commit (transaction_commit.cpp) ----
    // Locks the rows of `table` passing the bound WHERE (re-evaluating while others commit) and
    // answers the ids of the last evaluation; `locked` gains every id locked.
    SqlResult<std::vector<uint64_t>> lock_matching_rows(const std::string& table, const std::vector<Column>& columns,
                                                        const std::string& binding, const parser::PlanExpr* where,
                                                        std::span<const Value> params, std::optional<uint64_t> limit,
                                                        std::set<uint64_t>& locked);
    SqlResult<void> lock_rows(const std::string& table, const std::vector<uint64_t>& ids, std::set<uint64_t>& locked);
    SqlResult<std::vector<uint64_t>> select_row_ids(const std::string& table, const std::vector<Column>& columns,
                                                    const std::string& binding, const parser::PlanExpr* where,
                                                    std::span<const Value> params, std::optional<uint64_t> limit);
    SqlResult<StatementResult> run_query(const parser::SelectQuery& q, std::span<const Value> params);
    // A bound expression over one visible row of `scope`; with `correlated` set its correlated
    // subqueries are answered for that row first, inside this transaction.
    SqlResult<Value> eval_for_row(const parser::PlanExpr& e, bool correlated, const executor::InputColumns& scope,
                                  const Row& row, std::span<const Value> params);
};

namespace transaction {
// Consumes the transaction: re-checks, logs its writes as one batch, waits for durability and
// releases its row locks on every path.
SqlResult<void> commit(std::unique_ptr<SqlTransaction> tx);
void savepoint(SqlTransaction& tx, const std::string& name);
SqlResult<void> rollback_to_savepoint(SqlTransaction& tx, const std::string& name);
SqlResult<void> release_savepoint(SqlTransaction& tx, const std::string& name);
}  // namespace transaction

}  // namespace sql
