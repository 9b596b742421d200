// SqlDatabase: one open SQL database. Its directory holds MANIFEST (the current generation and
// the last LSN it holds), one gen.N directory per checkpoint generation (catalog.json, a .rdat
// snapshot per table, the .sidx index files), sequences.json and wal/live.wal.
//
// SqlDatabase::open builds the catalog and the table stores from the current generation and
// replays the log, folding long replays into intermediate checkpoints. Every change is one
// WalRecord: Wal::append frames it and applies it here (apply_wal_record) under the database
// mutex; WalSync::sync_to then makes it durable outside the mutex. The checkpoint writes the next
// generation, switches MANIFEST, installs the new files and empties the log. The server's SQL
// bridge opens databases; the executor, transactions and front ends use the scans.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "sql/src/catalog.h"
#include "sql/src/lib_range.h"
#include "sql/src/row_locks.h"
#include "sql/src/rows.h"
#include "sql/src/statement_result.h"
#include "sql/src/store.h"
#include "sql/src/wal.h"
#include "sql/src/wal_record.h"

namespace sql {

namespace parser {
struct ShowKind;
}

struct SqlOpenOptions {
    std::optional<uint64_t> replay_fold_ops;  // absent: default_fold_limit; 0: never
    uint64_t checkpoint_bytes = 64ull << 20;  // 0: never
    uint64_t lock_timeout_ms = 5000;
    bool disk_first = true;
};

struct Manifest {
    uint16_t version = 1;
    uint64_t generation = 0;
    uint64_t wal_seq = 0;
    std::string to_json() const;
    static SqlResult<Manifest> from_json(std::string_view text);
};

// The state the database mutex guards.
struct DbState {
    std::string root;
    Wal wal;
    uint64_t generation = 0;
    Catalog catalog;
    std::map<std::string, TableStore> stores;
    uint64_t checkpoint_bytes = 0;
    uint64_t wal_seq = 0;
    std::map<uint64_t, uint64_t> pinned;  // generation -> holders (running backups)
    bool disk_first = true;
};

// Filled by the transaction and statement layers.
struct Transaction;
struct PreparedStatements;

class SqlDatabase {
  public:
    static SqlResult<std::shared_ptr<SqlDatabase>> open(const std::string& root, const SqlOpenOptions& options);

    RowLocks row_locks;
    struct {
        std::mutex mu;
        std::map<uint64_t, std::shared_ptr<Transaction>> map;
    } transactions;
    struct {
        std::mutex mu;
        std::unordered_map<std::string, std::shared_ptr<PreparedStatements>> map;
    } statement_cache;
    struct {
        std::mutex mu;
        std::unordered_map<uint64_t, std::pair<std::shared_ptr<PreparedStatements>, bool>> map;
    } handles;
    std::mutex mu;
    DbState state;
    std::atomic<uint64_t> next_transaction_id{1};
    uint64_t transaction_idle_limit_ms = 0;
    struct {
        std::mutex mu;
        std::set<uint64_t> ids;
    } expired_transactions;
    std::atomic<uint64_t> next_handle{1};
    std::unique_ptr<WalSync> sync;
    std::chrono::nanoseconds lock_timeout{0};

    // Appends one record under the mutex and waits for it to be durable: the usual road of a
    // change. Returns its LSN.
    SqlResult<uint64_t> append_durable(const WalRecord& record);

    // Refuses (DuplicateKey) a list of row writes about to be logged as one batch when it would
    // break a PRIMARY KEY or UNIQUE constraint against the committed rows or within itself.
    // Called with the database mutex held; changes nothing.
    static SqlResult<void> recheck_unique(const std::map<std::string, TableStore>& stores,
                                          std::span<const WalRecord> records);

    static void apply_wal_record(Catalog& catalog, std::map<std::string, TableStore>& stores, const WalRecord& record,
                                 bool disk_first);
    // The next generation: every table's snapshot and index files and catalog.json, MANIFEST,
    // the new files installed, the previous generation removed and (unless `keep_wal` or a
    // generation is pinned) the log emptied. Called with the database mutex held.
    static SqlResult<void> checkpoint(DbState& state, WalSync& sync, bool keep_wal, uint64_t covered_lsn);
    SqlResult<void> checkpoint_now();
    // ---- catalog lists (lib_catalog_lists.cpp) ----
    // Each takes the database mutex once and answers a copy, in ascending name order.
    // The kept row count of a table (no row is read); NoSuchTable for an unknown name.
    SqlResult<uint64_t> row_count(const std::string& table);
    std::vector<std::pair<std::string, std::string>> list_views();
    std::vector<std::pair<std::string, ProcedureDef>> list_procedures();
    std::vector<IndexDef> list_indexes();
    // Remembers a transaction rolled back for idleness (the 1024 newest ids are kept).
    void record_expired_transaction(uint64_t id);
    // SHOW TABLES, VIEWS, PROCEDURES, INDEXES [FROM t] and DESCRIBE t outside a transaction.
    SqlResult<StatementResult> run_show(const parser::ShowKind& what);

    // Writes a consistent copy of the database (the pinned generation and the log prefix of one
    // instant) to a new archive file at `path` (0600, created exclusively, flushed) and answers
    // its size. Writes that land meanwhile are not in it.
    SqlResult<uint64_t> backup(const std::string& path);
    static SqlResult<void> write_manifest(const std::string& root, uint64_t generation, uint64_t wal_seq);
    static void remove_old_generations(const std::string& root, uint64_t previous,
                                       const std::map<uint64_t, uint64_t>& pinned);
    uint64_t default_fold_limit();

    // Whole-table scan in row-id order with the live slots of each row; the visitor answers
    // true to go on. Repeated scans of an unchanged memory-held table of 1024 rows or more are
    // served from a flat copy.
    // The rows whose `column` lies within the bounds, through the narrowest named index led by
    // that column, delivered in ascending row id (live layout) under the database mutex. False
    // (nothing delivered) when no index serves or, unless `exhaustive`, the candidates exceed
    // range_candidate_limit; NoSuchTable for a missing table; visitor errors unchanged. Rows
    // may carry every cell even when a projection is given.
    SqlResult<bool> index_range_rows(const std::string& table, const std::string& column, const RangeBound& lower,
                                     const RangeBound& upper, const std::vector<size_t>* projection,
                                     bool exhaustive, const RowVisitor& visit);

    using ChunkVisitor = std::function<SqlResult<bool>(std::span<const Value> row)>;
    SqlResult<void> scan_table_chunks(const std::string& table, const std::vector<size_t>& positions,
                                      const ChunkVisitor& visit);
    // Scan of a disk-held table as borrowed cell views; false (nothing scanned) when the table is
    // memory-held, has a DECIMAL or no live column, or has dropped slots.
    using CellConsumer = std::function<SqlResult<bool>(std::span<const CellRef> row)>;
    SqlResult<bool> scan_table_cells(const std::string& table, const std::vector<size_t>& positions,
                                     const CellConsumer& consume);
};

namespace storage {
// A cursor of the live slots (RemappedRows) when the store has dropped slots, else PaddedRows.
std::unique_ptr<RowCursor> open_row_cursor(const TableStore& store);
}  // namespace storage

}  // namespace sql
