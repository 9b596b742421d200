// TableAccess: the one door through which the executor reaches the tables of a database. The
// statement runners read (definitions, row counts, key lookups, index ranges, whole-table scans)
// and write (rows, AUTO_INCREMENT values, checked row changes, row locks) only through it, and
// run nested statements (a view's body, a derived table, a CTE arm) through run_statement.
// SqlDatabase implements it over the committed state; reads inside a transaction pass through
// the transaction's view on top of it (table_view.h).
//
// The calls are per table or per batch of rows: the visitors get whole rows or runs of rows,
// never one call per cell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/plan/statement.h"
#include "sql/src/storage/committed_tables.h"
#include "sql/src/storage/index_range.h"
#include "sql/src/storage/rows.h"
#include "sql/src/storage/table_store.h"
#include "sql/src/value/statement_result.h"

namespace sql {

using QueryOutcome = StatementResult;

// One row write of a checked change: the row stored under its id (a new row, or the new version
// of an existing one) or, without a row, the row removed.
struct RowWrite {
    std::string table;
    uint64_t id = 0;
    std::optional<Row> row;
    static RowWrite store(std::string table, uint64_t id, Row row) { return {std::move(table), id, std::move(row)}; }
    static RowWrite remove(std::string table, uint64_t id) { return {std::move(table), id, std::nullopt}; }
};
// The row writes of one change, logged and applied as one batch in this order.
using RowWrites = std::vector<RowWrite>;

class TableAccess {
  public:
    virtual ~TableAccess() = default;

    // ---- definitions; copies taken under a shared hold of the catalog lock ----
    virtual std::optional<Table> table_def(const std::string& name) = 0;
    virtual std::optional<std::string> view_sql(const std::string& name) = 0;
    // The kept row count of a table (no row is read); NoSuchTable for an unknown name.
    virtual SqlResult<uint64_t> row_count(const std::string& table) = 0;

    // ---- reads; each holds the catalog lock shared for its run and calls the visitor with it
    // held (a visitor must not re-enter the database), except the parallel scans (below) ----

    // The rows holding every (column, value) equality through the primary key (when each of
    // its columns is keyed; at most one row) or else the named index with the most keyed
    // columns, in ascending row id, live cells. False when no key answers (the caller scans).
    // With a projection (stored positions) snapshot rows are decoded only in those cells.
    virtual SqlResult<bool> visit_rows_by_key(const std::string& table, const EqualityKeys& keys,
                                              const std::vector<size_t>* projection, const RowVisitor& visit) = 0;
    // visit_rows_by_key collecting copies: the rows (possibly none) when a key answered,
    // nothing when none could.
    virtual SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> collect_rows(
        const std::string& table, const EqualityKeys& keys) = 0;
    // The rows whose `column` lies within the bounds, through the narrowest named index led by
    // that column (or, when there is none, the PRIMARY KEY if the column leads it), in ascending
    // row id (live layout). False (nothing delivered) when no index serves or, unless
    // `exhaustive`, the candidates exceed the range candidate limit. With a projection (stored
    // positions) cells outside it and the index's columns may come as NULL.
    virtual SqlResult<bool> index_range_rows(const std::string& table, const std::string& column,
                                             const RangeBound& lower, const RangeBound& upper,
                                             const std::vector<size_t>* projection, bool exhaustive,
                                             const RowVisitor& visit) = 0;
    // Counts one read of the SELECT runner (filtered, top-k) that an index range answered.
    virtual void count_index_scan() = 0;
    // Every committed row of the table in ascending row id, as stored (not remapped to the live
    // columns). The walk stops when the visitor answers false.
    virtual SqlResult<void> visit_committed(const std::string& table,
                                            const std::function<SqlResult<bool>(uint64_t, const Row&)>& visit) = 0;

    // Whole-table scan in row-id order with the live slots of each row; the visitor answers
    // true to go on.
    using ChunkVisitor = std::function<SqlResult<bool>(std::span<const Value> row)>;
    virtual SqlResult<void> scan_table_chunks(const std::string& table, const std::vector<size_t>& positions,
                                              const ChunkVisitor& visit) = 0;
    // Whole-table scan cut into runs of consecutive rows (row-id order, live slots) visited in
    // parallel on the worker pool, for a table of at least kParallelScanRows rows that can be
    // read so; otherwise false and nothing is visited, and the caller scans sequentially. The
    // rows are pinned under a shared hold and read after it is released: the scan sees the
    // table as it was when pinned. With `positions` (the live slots the visitor reads) other
    // cells may come as NULL. `prepare(chunks)` runs first, on this thread; then
    // `visit(chunk, rows)` one or more times per chunk, concurrently across chunks, with the
    // chunk's rows in row-id order (`width` values each); a chunk's calls follow one another on
    // one thread. The error of the lowest failing chunk is returned.
    static constexpr uint64_t kParallelScanRows = 65536;
    using ParallelChunkVisitor = std::function<SqlResult<void>(size_t chunk, std::span<const Value> rows, size_t width)>;
    virtual SqlResult<bool> scan_table_parallel(const std::string& table, const std::vector<size_t>* positions,
                                                const std::function<void(size_t chunks)>& prepare,
                                                const ParallelChunkVisitor& visit) = 0;
    // The parallel scan as encoded rows (the cell codec's form, `width` cells each, every cell
    // present), for a disk-held table without dropped slots; false, nothing visited, otherwise.
    using RecordChunkVisitor =
        std::function<SqlResult<void>(size_t chunk, std::span<const std::string_view> records, size_t width)>;
    virtual SqlResult<bool> scan_table_parallel_records(const std::string& table,
                                                        const std::function<void(size_t chunks)>& prepare,
                                                        const RecordChunkVisitor& visit) = 0;
    // Scan of a disk-held table as borrowed cell views; false (nothing scanned) when the table
    // cannot be read so.
    using CellConsumer = std::function<SqlResult<bool>(std::span<const CellRef> row)>;
    virtual SqlResult<bool> scan_table_cells(const std::string& table, const std::vector<size_t>& positions,
                                             const CellConsumer& consume) = 0;

    // ---- searches under the catalog lock: the write paths' own reads ----

    // Runs `search` with the catalog lock held shared over the committed tables, which it may
    // only read (the stores count their reads themselves); `next_lsn` is the log position the
    // next change will take. The search must not re-enter the database.
    using LockedSearch = std::function<SqlResult<void>(CommittedTables& tables, uint64_t next_lsn)>;
    virtual SqlResult<void> search_locked(const LockedSearch& search) = 0;
    // The log position the next change will take, read under a shared hold: equal to an earlier
    // answer exactly when nothing was written in between.
    virtual uint64_t next_lsn() = 0;
    // The last log position written to the log file (changes as writes land, without a lock).
    virtual uint64_t written_lsn() = 0;

    // ---- writes ----

    // Stores one INSERT's rows (each in live-column order, complete) with key and foreign-key
    // checks, consecutive row ids and one logged batch, then waits for durability. Returns the
    // row count. With `layout` (the stamp of the definition the rows were built from), a table
    // whose layout changed since refuses them with SqlError::layout_changed, nothing written.
    virtual SqlResult<uint64_t> insert_rows(const std::string& table, std::vector<Row> rows,
                                            std::optional<uint64_t> layout = std::nullopt) = 0;
    // The rows of an INSERT made from the table's definition of this moment (`live`, dropped
    // columns left out) in live-column order, AUTO_INCREMENT values drawn by `reserve(count)`
    // (the first of `count`). It runs with the catalog lock held exclusively and must not
    // re-enter the database.
    using InsertBuilder = std::function<SqlResult<std::vector<Row>>(
        const Table& live, const std::function<SqlResult<int64_t>(uint64_t)>& reserve)>;
    // Builds an INSERT's rows and stores them as insert_rows does, with the definition read, the
    // checks, the log append and the apply under one exclusive hold of the catalog lock, then
    // waits for durability. Returns the row count.
    virtual SqlResult<uint64_t> insert_built(const std::string& table, const InsertBuilder& build) = 0;
    // Hands out `count` AUTO_INCREMENT values of the table; returns the first.
    virtual SqlResult<int64_t> reserve_auto_increment(const std::string& table, uint64_t count) = 0;
    // A change that needs checks under the lock: `body` runs with the catalog lock held
    // exclusively and answers the row writes to log and apply as one batch (nothing: no change),
    // or an error (nothing written). Returns once the change is durable.
    using CheckedWrite = std::function<SqlResult<std::optional<RowWrites>>(CommittedTables& tables)>;
    virtual SqlResult<void> write_checked(const CheckedWrite& body) = 0;

    // ---- row locks of UPDATE, DELETE and SELECT ... FOR UPDATE ----

    // Makes `owner` own every listed row of `table` (ids ascending, no repeats), waiting for rows
    // owned by others up to the database's lock timeout; LockTimeout names the row that stayed
    // locked.
    virtual SqlResult<void> lock_rows(std::string_view table, std::span<const uint64_t> ids, uint64_t owner) = 0;
    // The owner of one row, 0 when it is free.
    virtual uint64_t row_lock_owner(std::string_view table, uint64_t id) = 0;

    // ---- nested statements ----

    // Runs one statement outside any transaction on this thread (a view's body, a derived table,
    // a CTE arm, a LATERAL subquery); the caller holds no catalog lock.
    virtual SqlResult<QueryOutcome> run_statement(parser::Statement st, std::span<const Value> params) = 0;
};

// The lock owner of the autocommit statement running on this thread (0 when none); row locks
// taken outside a transaction are held under it until the statement ends. The database's entry
// point sets it around each autocommit statement.
uint64_t& statement_lock_owner();

}  // namespace sql
