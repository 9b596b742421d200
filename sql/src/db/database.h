// SqlDatabase: one open SQL database. Its directory holds MANIFEST (the current generation and
// the last LSN it holds), one gen.N directory per checkpoint generation (catalog.json, a .rdat
// snapshot per table, the .sidx index files, snapshot_lengths.json), sequences.json,
// wal/live.wal and LOCK, which the open engine holds locked (one engine per directory).
//
// SqlDatabase::open builds the catalog and the table stores from the current generation and
// replays the log, folding long replays into intermediate checkpoints. Every change is one
// WalRecord: Wal::append frames it and applies it here (apply_wal_record) with the catalog lock
// (`mu`, a CatalogLock) held exclusively; WalSync::sync_to then makes it durable outside it.
// Committed reads hold the same lock shared for their whole run, so reads run side by side and
// never beside a change. The checkpoint writes the next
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
#include <shared_mutex>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>

#include "sql/src/catalog/catalog.h"
#include "sql/src/catalog/catalog_lock.h"
#include "sql/src/exec/table_access.h"
#include "sql/src/storage/committed_tables.h"
#include "sql/src/storage/index_range.h"
#include "sql/src/db/txn/row_locks.h"
#include "sql/src/storage/rows.h"
#include "sql/src/value/statement_result.h"
#include "sql/src/storage/table_store.h"
#include "sql/src/wal/log.h"
#include "sql/src/wal/wal_record.h"

namespace zefra {
class ProcedureExtensions;
}  // namespace zefra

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

// The state the catalog lock guards: read under a shared hold, changed only under an exclusive
// one. A reader that must note something in a store (a lazy index build, the scan cache, the
// read counter) does so through the store's own latches and counters (store.h). The committed
// tables (catalog and stores) are the part the executor sees (CommittedTables).
struct DbState : CommittedTables {
    std::string root;
    Wal wal;
    uint64_t generation = 0;
    uint64_t checkpoint_bytes = 0;
    uint64_t wal_seq = 0;
    std::map<uint64_t, uint64_t> pinned;  // generation -> holders (running backups)
    bool disk_first = true;
};

// Defined by the statement layer (statement_list.h) and the transaction layer (transaction.h).
struct StatementList;
struct SqlTransaction;
struct StatementDescriptor;

// The parsed statements of one SQL text, shared read-only by the statement cache, prepared
// statements and running calls; freed with the last handle.
using PreparedSql = std::shared_ptr<const StatementList>;

// The transaction one call of execute works in, if any: BEGIN fills it, COMMIT and ROLLBACK
// empty it.
using CurrentTransaction = std::unique_ptr<SqlTransaction>;

// A statement stored by the native protocol's prepare, run by exec, forgotten by close_stmt or
// when its connection ends. `owner` is the preparing connection.
struct WireStatement {
    PreparedSql statements;
    bool read_only = true;
    uint64_t owner = 0;
    // The definitions its tables had when it was prepared or last found unchanged in effect
    // (schema_stamp), and what its first run answered: each result's kind, column names and
    // types. A run after the tables changed must answer the same shape.
    std::string schema;
    std::optional<std::string> shape;
    // The catalogs' change count read before `schema` was taken or last found current: while
    // the count is the same, no definition it reads changed and the stamp is not taken again.
    uint64_t schema_changes = 0;
};

// The executor reaches it through TableAccess (exec/table_access.h), which it implements over
// the committed state.
class SqlDatabase final : public TableAccess {
  public:
    static SqlResult<std::shared_ptr<SqlDatabase>> open(const std::string& root, const SqlOpenOptions& options);
    SqlDatabase();
    ~SqlDatabase() override;
    // The folder's LOCK file, held exclusively from open until every other member is gone.
    fileio::UniqueFd folder_lock;

    // ---- entry points (lib_entry.cpp) ----

    // Runs the statements of `sql` with the bind parameters ($1 first). `slot` carries the
    // caller's transaction key in and out: on return it holds a key exactly when a transaction
    // is open. Any error ends an open transaction (its writes discarded, its locks released).
    SqlResult<std::vector<QueryOutcome>> execute(std::string_view sql, std::span<const Value> params,
                                                 std::optional<uint64_t>& slot);
    // The same for a text already translated (by prepare_cached) into `prepared`: a caller that
    // keeps the translation of a long text, which the cache does not hold, runs it without
    // translating it again. `sql` must be the text `prepared` came from.
    SqlResult<std::vector<QueryOutcome>> execute_prepared(std::string_view sql, const PreparedSql& prepared,
                                                          std::span<const Value> params, std::optional<uint64_t>& slot);
    // Parses without running; true when every statement only reads (SHOW, SELECT without FOR
    // UPDATE; no statement at all counts as reading).
    SqlResult<bool> parse_sql(std::string_view sql);
    // Runs parsed statements (each copied before it runs) in `current`, which BEGIN may fill and
    // COMMIT or ROLLBACK empty. The first error ends the loop.
    SqlResult<std::vector<QueryOutcome>> execute_parsed(const PreparedSql& statements, std::span<const Value> params,
                                                        CurrentTransaction& current);
    // A plain query of one stored table's columns whose WHERE sets its one-column integer
    // PRIMARY KEY equal to a parameter or constant, with an integer value: answered by one key
    // lookup under one shared hold of the lock, as the executor would answer it, with no plan
    // built (point_read.cpp). Nothing for any other query, which the executor runs. Reads the
    // committed state: for statements outside a transaction.
    std::optional<SqlResult<QueryOutcome>> point_read(const parser::SelectQuery& q, std::span<const Value> params);
    // The same for statement `index` of `statements` (of any kind: nothing for one that is not
    // such a query): what the definitions make of the statement (its table, positions, result
    // names and types) is kept for this thread and resolved again only once a definition of any
    // database changed since (Catalog::change_count), so a prepared point read run over and over
    // resolves nothing per run.
    std::optional<SqlResult<QueryOutcome>> point_read_prepared(const PreparedSql& statements, size_t index,
                                                               std::span<const Value> params);
    // The parsed statements of a text through the statement cache (texts up to 4096 bytes, at
    // most 512 entries; the whole cache is emptied when full).
    SqlResult<PreparedSql> prepare_cached(std::string_view sql);
    // A sequence statement (the normalised text of sequence_statement_text).
    SqlResult<QueryOutcome> run_sequence_statement(std::string_view text);
    static constexpr size_t kCacheMaxText = 4096;
    static constexpr size_t kCacheMaxEntries = 512;

    // ---- statement metadata (lib_describe.cpp) ----
    // One descriptor per statement of the text, in order, or its parse error.
    SqlResult<std::vector<StatementDescriptor>> prepare_described(std::string_view sql);
    // The results of "SHOW TABLES", run outside any transaction.
    SqlResult<std::vector<StatementResult>> show_tables();

    // ---- open transactions (lib_transactions.cpp) ----
    SqlResult<CurrentTransaction> checkout_transaction(uint64_t key);
    // Puts an open transaction back under `key` (a fresh key from the counter when none).
    uint64_t park_transaction(CurrentTransaction tx, std::optional<uint64_t> key);
    void sweep_expired_transactions();
    void abort_transaction(uint64_t key);
    void record_expired(uint64_t key);
    // Ends a transaction without applying it: its row locks released, its writes dropped.
    void roll_back(CurrentTransaction tx);
    CurrentTransaction begin_transaction();

    // ---- native prepared statements (lib_entry.cpp) ----
    // Stores the parsed text under a new id (1, 2, ... per database) for `owner`. A connection
    // holds at most kMaxWireStatements at once.
    SqlResult<uint64_t> prepare_statement(std::string_view sql, uint64_t owner);
    // True when the owner held the id and it is now gone.
    bool close_statement(uint64_t id, uint64_t owner);
    // The owner's statement, or nothing.
    std::optional<WireStatement> wire_statement(uint64_t id, uint64_t owner);
    // Forgets every statement of a connection that ended.
    void close_statements_of(uint64_t owner);
    // Before a run of the owner's statement: true when the tables it reads changed since it was
    // prepared (or last found unchanged in effect). A statement that writes and answered rows
    // before is refused then, before it writes anything ("cached plan must not change result
    // type", as a PostgreSQL client is told): the client prepares it again.
    SqlResult<bool> wire_schema_changed(uint64_t id, uint64_t owner);
    // After a run: the first run's shape is kept; a run after a change (`changed`) that answers
    // another shape is refused the same way, and one that answers the same goes on under the
    // tables' new definitions.
    SqlResult<void> settle_wire_statement(uint64_t id, uint64_t owner, const std::vector<QueryOutcome>& results,
                                          bool changed);
    static constexpr size_t kMaxWireStatements = 1024;

    // ---- catalog accessors (lib_catalog.cpp) ----
    // Copies taken under a shared hold of the catalog lock.
    std::optional<Table> table_def(const std::string& name) override;
    // Whether a table of that name exists, without copying its definition.
    bool has_table(const std::string& name);
    std::optional<std::string> view_sql(const std::string& name) override;
    std::optional<ProcedureDef> procedure_def(const std::string& name);
    std::vector<Table> list_tables();

    // ---- procedure extension host ----
    // The methods procedures reach beyond SQL (db.rec_*, db.vector_search): installed by the
    // server when it opens the engine, replacing any earlier one; none until then. The handle is
    // taken under a reader lock and used after it is released.
    std::shared_ptr<zefra::ProcedureExtensions> procedure_extensions() const {
        std::shared_lock lock(extensions_mu_);
        return extensions_;
    }
    void set_procedure_extensions(std::shared_ptr<zefra::ProcedureExtensions> host) {
        std::unique_lock lock(extensions_mu_);
        extensions_ = std::move(host);
    }
    mutable std::shared_mutex extensions_mu_;
    std::shared_ptr<zefra::ProcedureExtensions> extensions_;

    // ---- committed reads (lib_scan.cpp, lib_lookup.cpp); each holds the catalog lock shared for
    // its whole run and calls visitors with it held (a visitor must not re-enter the database:
    // the lock is not re-entrant, not even for a second shared hold).

    // Every committed row (row id, live cells) in ascending row id; NoSuchTable for a missing table.
    SqlResult<std::vector<std::pair<uint64_t, Row>>> all_rows(const std::string& table);
    // The rows holding every (column, value) equality through the primary key (when each of
    // its columns is keyed; at most one row) or else the named index with the most keyed
    // columns, in ascending row id, live cells. False when no key answers (the caller scans).
    // With a projection (stored positions) snapshot rows are decoded only in those cells.
    SqlResult<bool> visit_rows_by_key(const std::string& table, const EqualityKeys& keys,
                                      const std::vector<size_t>* projection, const RowVisitor& visit) override;
    // visit_rows_by_key collecting copies: the rows (possibly none) when a key answered,
    // nothing when none could.
    SqlResult<std::optional<std::vector<std::pair<uint64_t, Row>>>> collect_rows(const std::string& table,
                                                                                const EqualityKeys& keys) override;
    // Rows the reads of the table handed out so far (scans, lookups, range probes).
    SqlResult<uint64_t> rows_read(const std::string& table);

    // ---- foreign-key questions (lib_key_check.cpp); each takes the mutex itself ----
    // The parent column a foreign key references: the named one (no lookup), else the parent's
    // single PRIMARY KEY column; NoSuchTable, or Unsupported for no or a composite PRIMARY KEY.
    SqlResult<std::string> fk_parent_column(const ForeignKey& fk);
    // The rows whose column holds `v`: through a key when one answers, else by a scan keeping
    // the cells structurally equal to `v`. NoSuchTable / NoSuchColumn for unknown names.
    SqlResult<std::vector<std::pair<uint64_t, Row>>> rows_with_value(const std::string& table,
                                                                    const std::string& column, const Value& v);

    // ---- writes (lib_insert.cpp) ----
    // Stores one INSERT's rows (each in live-column order, complete) with key checks, consecutive
    // row ids and one logged Batch, then waits for durability. Returns the row count.
    // Foreign keys are checked here too, under the same hold of the catalog mutex, so no parent
    // row can go between the check and the append.
    // With `layout`, the stamp of the definition the rows were built from: a table whose stamp
    // changed since (a column dropped, a type change, the table replaced) refuses the rows with
    // SqlError::layout_changed and nothing written.
    SqlResult<uint64_t> insert_rows(const std::string& table, std::vector<Row> rows,
                                    std::optional<uint64_t> layout = std::nullopt) override;
    // One ALTER TABLE operation: validated, logged and applied; a rename or a value-rewriting
    // type change is followed by a checkpoint, whose failure is printed rather than answered
    // (the change is applied and durable in the log by then).
    SqlResult<void> alter_table(const std::string& table, const AlterOp& op);
    // The INSERT of literal and parameter values: its one hold of the catalog lock.
    SqlResult<uint64_t> insert_built(const std::string& table, const InsertBuilder& build) override;
    // Hands out `count` AUTO_INCREMENT values of the table in memory; returns the first.
    SqlResult<int64_t> reserve_auto_increment(const std::string& table, uint64_t count) override;
    // Appends one record under the held catalog mutex; the caller then calls commit_durable.
    // The write of a change that needs checks under the mutex: `body` runs with the state locked
    // and returns the record to append (or nothing to append, or an error).
    SqlResult<void> commit_checked(const std::function<SqlResult<std::optional<WalRecord>>(DbState&)>& body);
    // commit_checked for the executor: the row writes become one logged Batch.
    SqlResult<void> write_checked(const CheckedWrite& body) override;
    // When the log has outgrown the threshold, wakes the database's checkpoint thread (started
    // the first time), which checkpoints beside the writers; the caller does not wait. A failure
    // is printed and tried again after a later request (the log keeps everything).
    void auto_checkpoint();

    RowLocks row_locks;
    struct OpenTransaction {
        std::unique_ptr<SqlTransaction> tx;
        std::chrono::steady_clock::time_point last_used;
    };
    struct {
        std::mutex mu;
        std::map<uint64_t, OpenTransaction> map;
        // map.size(), stored under mu whenever it changes: the sweep before every statement
        // reads it without the latch or the clock while nothing is parked.
        std::atomic<size_t> parked{0};
    } open_transactions;
    struct {
        std::mutex mu;
        std::unordered_map<std::string, PreparedSql> map;
    } statement_cache;
    struct {
        std::mutex mu;
        std::map<uint64_t, WireStatement> map;
    } wire_statements;
    std::atomic<uint64_t> next_wire_statement_id{1};
    // The catalog lock over `state`: shared for reads, exclusive for every change.
    CatalogLock mu;
    DbState state;
    std::atomic<uint64_t> next_transaction_id{1};
    uint64_t idle_limit_ms = 0;
    struct {
        std::mutex mu;
        std::set<uint64_t> ids;
    } expired_transactions;
    // Tables a database may hold (0: no limit); set by front ends before they run SQL.
    std::atomic<uint64_t> table_limit{0};
    // Reads of the SELECT runner (filtered, top-k) an index range answered.
    std::atomic<uint64_t> index_scans{0};
    std::unique_ptr<WalSync> sync;
    std::chrono::nanoseconds lock_timeout{0};
    // The thread of the automatic checkpoints (lib_insert.cpp); stopped first when the database
    // goes.
    struct CheckpointThread;
    std::mutex checkpoint_thread_mu;
    std::shared_ptr<CheckpointThread> checkpoint_thread;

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
    // The same for a record that is no longer needed: its rows are moved into the stores.
    static void apply_wal_record(Catalog& catalog, std::map<std::string, TableStore>& stores, WalRecord&& record,
                                 bool disk_first);
    // The next generation: every table's snapshot and index files and catalog.json, MANIFEST,
    // the new files installed, the previous generation removed and (unless `keep_wal` or a
    // generation is pinned) the log emptied. Called with the database mutex held.
    static SqlResult<void> checkpoint(DbState& state, WalSync& sync, bool keep_wal, uint64_t covered_lsn);
    // A checkpoint now (auto_checkpoint's when due), taking the catalog lock itself. A disk-held
    // database without pinned generations or dropped columns holds the lock exclusively only to
    // freeze its tables' overlays and switch the log, and again to install the new files;
    // otherwise the whole checkpoint runs under one exclusive hold.
    SqlResult<void> checkpoint_now();
    SqlResult<void> checkpoint_beside_writers(bool only_when_due);
    // Serialises checkpoints (and the start of a backup); taken before the catalog lock.
    std::mutex checkpoint_mu;
    // ---- catalog lists (lib_catalog_lists.cpp) ----
    // Each takes the database mutex once and answers a copy, in ascending name order.
    // The kept row count of a table (no row is read); NoSuchTable for an unknown name.
    SqlResult<uint64_t> row_count(const std::string& table) override;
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

    // The rows whose `column` lies within the bounds, through the narrowest named index led by
    // that column (or, when there is none, the PRIMARY KEY if the column leads it), delivered in
    // ascending row id (live layout) under a shared hold of the catalog lock. False
    // (nothing delivered) when no index serves or, unless `exhaustive`, the candidates exceed
    // range_candidate_limit; NoSuchTable for a missing table; visitor errors unchanged. With a
    // projection (stored positions) cells outside it and the index's columns may come as NULL.
    SqlResult<bool> index_range_rows(const std::string& table, const std::string& column, const RangeBound& lower,
                                     const RangeBound& upper, const std::vector<size_t>* projection,
                                     bool exhaustive, const RowVisitor& visit) override;

    // Whole-table scan in row-id order with the live slots of each row; the visitor answers
    // true to go on. Repeated scans of an unchanged memory-held table of 1024 rows or more are
    // served from a flat copy.
    SqlResult<void> scan_table_chunks(const std::string& table, const std::vector<size_t>& positions,
                                      const ChunkVisitor& visit) override;
    // Whole-table scan cut into runs of consecutive rows (row-id order, live slots) that are
    // visited in parallel on the worker pool. The table's rows are pinned under a shared hold of
    // the catalog mutex (the flat copy, or the snapshot with the overlay's read cells copied) and
    // the runs read them after it is released: the scan sees the table as it was when pinned,
    // and writers do not wait for it (an overlay of more than 65536 entries is read in place
    // under the hold instead of copied). Served from the flat
    // copy of a memory-held table (scan_table_chunks' cache, built here on the same terms) or,
    // for a disk-held table without dropped slots, from its snapshot and overlay decoded run by
    // run on the workers, when the table has at least kParallelScanRows rows; otherwise false
    // and nothing is visited, and the caller scans sequentially. With `positions` (the live
    // slots the visitor reads) a disk-held table's other cells may come as NULL.
    // `prepare(chunks)` runs first, on this thread; then `visit(chunk, rows)` one or more times
    // per chunk, concurrently across chunks, with the chunk's rows in row-id order (`width`
    // values each); a chunk's calls follow one another on one thread. After every chunk has
    // finished, the error of the lowest failing chunk is returned; chunks after a failed one may
    // be skipped.
    // (kParallelScanRows and the visitor types are TableAccess's.)
    SqlResult<bool> scan_table_parallel(const std::string& table, const std::vector<size_t>* positions,
                                        const std::function<void(size_t chunks)>& prepare,
                                        const ParallelChunkVisitor& visit) override;
    // The parallel scan of a disk-held table without dropped slots and with at least
    // kParallelScanRows rows, as encoded rows (the cell codec's form, `width` cells each, every
    // cell present): snapshot records straight from the mapping, overlay rows encoded for the
    // batch. False, with nothing visited, for any other table or a snapshot of another width.
    // Chunks, batches, threads and errors as scan_table_parallel.
    SqlResult<bool> scan_table_parallel_records(const std::string& table,
                                                const std::function<void(size_t chunks)>& prepare,
                                                const RecordChunkVisitor& visit) override;
    // Scan of a disk-held table as borrowed cell views; false (nothing scanned) when the table is
    // memory-held, has a DECIMAL or no live column, or has dropped slots.
    SqlResult<bool> scan_table_cells(const std::string& table, const std::vector<size_t>& positions,
                                     const CellConsumer& consume) override;

    // ---- the rest of the executor's table access (table_access.cpp) ----
    void count_index_scan() override;
    SqlResult<void> visit_committed(const std::string& table,
                                    const std::function<SqlResult<bool>(uint64_t, const Row&)>& visit) override;
    SqlResult<void> search_locked(const LockedSearch& search) override;
    uint64_t next_lsn() override;
    uint64_t written_lsn() override;
    SqlResult<void> lock_rows(std::string_view table, std::span<const uint64_t> ids, uint64_t owner) override;
    uint64_t row_lock_owner(std::string_view table, uint64_t id) override;
    SqlResult<QueryOutcome> run_statement(parser::Statement st, std::span<const Value> params) override;
};

// The normalised text (trimmed, trailing ';' removed) when `sql` is a sequence statement:
// CREATE SEQUENCE, DROP SEQUENCE or SELECT NEXT VALUE FOR.
std::optional<std::string> sequence_statement_text(std::string_view sql);

}  // namespace sql
