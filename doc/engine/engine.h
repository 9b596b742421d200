// Layer doc/engine: the Engine and its commands, the database manager, transactions and commit
// log, the lock table, change streams, TTL, the pipeline runner and backup, import and restore.
// May call every layer below it: doc/collection, doc/pipeline, doc/wire, doc/storage, doc/index,
// doc/fts, doc/common and base/.
//
// Engine: the document engine of one database directory. It owns the loaded collections, the
// transaction table and commit log, the change-stream hub, the document lock table, the
// sequence-number allocator and the stop slots of the background threads, and it is the one
// command surface every front end (native handler, REST, WebSocket, ingestion, Raft apply,
// procedures, scheduler, alerts) uses to reach documents.
//
// Shared by reference counting (std::shared_ptr<Engine>); the shutdown pass runs when the last
// holder releases it, or directly through `shutdown()` (drop of a database, server stop).
//
// Lock order on the write paths, outermost first: a collection name's open lock, the
// collections map, `commit_lock`, each written collection's `index_build_lock` (ascending
// name order), the collection's index locks, then the record file / log mutexes.
//
// The implementation is split by topic: engine_open.cpp (open, in-memory, settings),
// engine_collections.cpp (registry), engine_write.cpp (insert/update/delete), engine_read.cpp
// (find/count/explain), engine_tx.cpp (transactions), engine_commit.cpp (apply_commit),
// engine_threads.cpp (background threads, shutdown, sync thread), engine_index.cpp (index,
// geo, vector commands), engine_text.cpp (text index and text search), engine_worm.cpp,
// ttl.cpp (TTL thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/common/doc_codec.h"
#include "doc/engine/change_stream.h"
#include "doc/engine/engine_config.h"
#include "doc/common/engine_error.h"
#include "doc/common/engine_stop.h"
#include "doc/engine/engine_transaction.h"
#include "doc/engine/lock_table.h"
#include "doc/engine/tx_log.h"

namespace tavri {

class BtreeStorage;
class GsnAllocator;
class TxIdLease;
class SnapshotVersions;
struct StorageOptions;
struct EncryptionKey;
struct SharedFtsIndex;
class ObjectIndexWorkers;
class BlobStore;
namespace btree_collection {
struct FindOptions;
}

// Receives the engine's verbose lines (the GELF sender when start-up configured one).
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void info(std::string_view line) = 0;
};

// Services of later subsystems (collection links, alert evaluator), installed
// process-wide by start-up once those subsystems exist. Every hook is optional; an empty hook
// means the subsystem is absent and the engine goes without it.
struct EngineServices {
    // Loads `_links.json` of the directory (an empty path: a table with no file, for in-memory
    // engines); its error ends the engine open.
    std::function<std::expected<std::shared_ptr<void>, EngineError>(const std::filesystem::path& dir)> load_links;
    // Body of "tavri-alerts": waits on the receiver with the interval, evaluates on each time-out.
    std::function<void(StopReceiver, std::chrono::seconds, std::shared_ptr<class Engine>)> run_alert_loop;
    // Runs a stored procedure (the definition as stored, the parameters); without it a call fails
    // with ProcedureError "procedure runner is not available in this build".
    std::function<std::expected<base::Document, EngineError>(class Engine&, const base::Document& procedure,
                                                             const base::Document& params)>
        call_procedure;
    // Compiles tavscript source into a procedure document, or the line-numbered error text;
    // without it every script fails with "tavscript is not available in this build".
    std::function<std::expected<base::Document, std::string>(std::string_view source)> compile_script;
};
// The process-wide hooks (set at start-up before any engine opens).
EngineServices& engine_services();

// Count report and TavWire answers of the read commands.
struct TavwireRun {
    uint64_t count = 0;
    std::string bytes;
};

struct UpdateResult {
    uint64_t matched = 0;
    uint64_t modified = 0;
    std::optional<uint64_t> upserted_id;
};

struct IndexInfo;

// A document with its id, as read_index_range gives it.
struct IndexedDocument {
    uint64_t id = 0;
    base::Document doc;
};

struct CompactResult {
    uint64_t old_size = 0;
    uint64_t new_size = 0;
    uint64_t docs_kept = 0;
};

struct ArchiveStatus {
    uint64_t segment_count = 0;
    uint64_t total_records = 0;
    uint64_t min_gsn = 0;
    uint64_t max_gsn = 0;
    uint64_t min_wall_clock = 0;
    uint64_t max_wall_clock = 0;
};

enum class VectorMetric : uint8_t;  // doc/index/vector.h

using SharedStore = std::shared_ptr<BtreeStorage>;

// A document for Engine::store_many: given whole, or as its stored form made ahead of the write
// (doc_codec::encode_unnumbered with version 1), on the thread that built it, so that the writer
// only puts the id in. A form is of an object that carries no "_ttl" (its expiry is scheduled
// from the document) and no "_version" (a replacement keeps one, an insert does not).
struct StoredDoc {
    base::Document doc;  // when there is no form
    std::optional<doc_codec::Unnumbered> form;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    struct OpenOptions {
        std::shared_ptr<const EncryptionKey> encryption_key;
        bool verbose = false;
        std::shared_ptr<LogSink> log_sink;
    };

    // Opens (creating it) and recovers an on-disk database directory: legacy-file check, commit
    // log, sequence file when TAVRI_PITR is on, replay of collections with pending log data, then
    // clears the commit log. An error ends the open after a shutdown pass of what was built.
    static std::expected<std::shared_ptr<Engine>, EngineError> open(const std::filesystem::path& dir,
                                                                    OpenOptions options);
    static std::expected<std::shared_ptr<Engine>, EngineError> open(const std::filesystem::path& dir) {
        return open(dir, OpenOptions());
    }
    // An engine over a fresh private temporary directory (mkdtemp, 0700), removed when the
    // engine ends; collections live in memory only.
    static std::expected<std::shared_ptr<Engine>, EngineError> open_in_memory();

    // Runs the shutdown pass (once more, harmlessly, if already run).
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- identity and settings -------------------------------------------------------------
    const std::filesystem::path& data_dir() const { return data_dir_; }
    bool in_memory() const { return in_memory_; }
    // The collection-link table loaded at open (nothing when no loader was installed).
    const std::shared_ptr<void>& links() const { return links_; }
    bool verbose() const { return verbose_; }
    bool lazy_sync() const { return lazy_sync_.load(); }
    // Switches lazy log sync on for collections opened from now on and for the loaded ones.
    void set_lazy_sync(bool on);
    uint64_t max_collections() const { return max_collections_.load(); }
    // A count of the stores loaded, made or dropped: a store collection(name) handed out is the
    // one it hands out for that name while the count stays the same (read the count first).
    uint64_t collections_changes() const { return collections_changes_.load(std::memory_order_acquire); }
    uint64_t max_documents() const { return max_documents_.load(); }
    void set_max_collections(uint64_t n) { max_collections_.store(n); }
    void set_max_documents(uint64_t n) { max_documents_.store(n); }
    uint64_t tx_max_idle_ms() const { return tx_max_idle_ms_; }
    bool commit_sync_failed() const { return commit_sync_failed_.load(); }
    bool pitr_enabled() const { return gsn_allocator_ != nullptr; }
    // Writes a verbose line (stderr and the log sink) when verbose is on.
    void verbose_line(const std::string& line) const;

    // ---- collection registry ---------------------------------------------------------------
    // Gets or opens (creating on first use, under the collection limit) the collection.
    std::expected<SharedStore, EngineError> collection(std::string_view name);
    std::expected<void, EngineError> create_collection(std::string_view name);
    std::expected<void, EngineError> create_collection_with_options(std::string_view name, const StorageOptions& options);
    // Unloads the collection and deletes exactly its files (never those of `name.x`).
    std::expected<void, EngineError> drop_collection(std::string_view name);
    // Sorted names of the loaded collections and those found in the directory.
    std::vector<std::string> list_collection_names() const;
    std::expected<void, EngineError> check_collection_limit(std::string_view name) const;
    std::expected<void, EngineError> check_document_limit(std::string_view name, uint64_t n);
    std::shared_ptr<std::mutex> collection_open_lock(const std::string& name);
    // Copy of the loaded collections (name, store).
    std::vector<std::pair<std::string, SharedStore>> loaded_collections() const;
    // The document-cache capacity given to collections opened from now on; applied at once to
    // the cache through every loaded collection.
    void set_doc_cache_capacity(uint64_t total);

    // ---- writes outside transactions -------------------------------------------------------
    std::expected<uint64_t, EngineError> insert_one(std::string_view collection, base::Document doc);
    std::expected<std::vector<uint64_t>, EngineError> insert_many(std::string_view collection,
                                                                  std::vector<base::Document> docs);
    // Replaces present documents whole by id, in place (the id stays; the document keeps the
    // "_version" it carries, 1 when it has none), and inserts new ones as insert_many does, all
    // in one log append: a restart finds all of them or none. For a collection without indexes
    // whose documents carry no "_ttl" (the key mirror's); refused before anything is written
    // otherwise, or when an id is absent. The new documents' ids, in order. On an error no new
    // document stays; a replacement whose flush failed stays until the collection is reopened.
    std::expected<std::vector<uint64_t>, EngineError> replace_many(
        std::string_view collection, std::vector<std::pair<uint64_t, base::Document>> replacements,
        std::vector<base::Document> docs);
    // replace_many of documents given whole or as stored forms, stored as replace_many stores
    // them: the same bytes under the same ids and versions, the same checks, events and errors.
    std::expected<std::vector<uint64_t>, EngineError> store_many(
        std::string_view collection, std::vector<std::pair<uint64_t, StoredDoc>> replacements,
        std::vector<StoredDoc> docs);
    std::expected<UpdateResult, EngineError> update(std::string_view collection, const base::Document& filter,
                                                    const base::Document& update, bool multi, bool upsert,
                                                    const std::optional<base::Document>& array_filters);
    std::expected<std::optional<base::Document>, EngineError> find_and_modify(std::string_view collection,
                                                                              const base::Document& filter,
                                                                              const base::Document& update);
    std::expected<uint64_t, EngineError> delete_matching(std::string_view collection, const base::Document& filter,
                                                         std::optional<uint64_t> limit);
    // Deletes the documents of these ids (absent ones skipped) in one logged step; how many went.
    std::expected<uint64_t, EngineError> delete_ids(std::string_view collection, const std::vector<uint64_t>& ids);

    // ---- reads -----------------------------------------------------------------------------
    std::expected<std::vector<std::shared_ptr<const base::Document>>, EngineError> find(
        std::string_view collection, const base::Document& filter, const btree_collection::FindOptions& options);
    std::expected<std::vector<base::Document>, EngineError> find_json(std::string_view collection,
                                                                      const base::Document& filter,
                                                                      const btree_collection::FindOptions& options);
    std::expected<std::optional<base::Document>, EngineError> find_one(std::string_view collection,
                                                                       const base::Document& filter);
    // TavWire answers straight from storage; nothing (decline) when this road cannot answer.
    // Every returned document matches the filter (candidates are checked again).
    std::expected<std::optional<std::vector<std::string>>, EngineError> find_tavwire_fast(
        std::string_view collection, const base::Document& filter, const btree_collection::FindOptions& options);
    std::expected<std::optional<TavwireRun>, EngineError> find_tavwire_scan(
        std::string_view collection, const base::Document& filter, const btree_collection::FindOptions& options);
    std::expected<uint64_t, EngineError> count(std::string_view collection, const base::Document& filter);
    // The documents whose `field` lies in [lowest, highest] by the collection's index on it, in
    // the index's order (ids ascending within a value), at most `limit`, each with its id. One
    // walk of the index's range, without a filter or a candidate set, and without filling the
    // document cache. IndexNotFound when the field has no index.
    std::expected<std::vector<IndexedDocument>, EngineError> read_index_range(std::string_view collection,
                                                                              std::string_view field,
                                                                              const base::Document& lowest,
                                                                              const base::Document& highest,
                                                                              uint64_t limit);
    std::expected<base::Document, EngineError> count_planned(std::string_view collection, const base::Document& filter);
    std::expected<base::Document, EngineError> explain(std::string_view collection, const base::Document& filter,
                                                       const btree_collection::FindOptions& options);
    std::expected<base::Document, EngineError> explain_aggregate(std::string_view collection,
                                                                 const base::Document& pipeline);
    // Runs an aggregation pipeline over a read snapshot (defined with the pipeline module).
    std::expected<std::vector<base::Document>, EngineError> aggregate(std::string_view collection,
                                                                      const base::Document& pipeline);
    // Reads as of a pinned snapshot sequence (the caller holds its read on the pin): the live
    // documents matching now, found through the indexes and each replaced by its state at the pin,
    // then the documents changed since the pin whose state then matches. A collection that does
    // not exist reads as empty and is not created.
    std::expected<std::vector<base::Document>, EngineError> find_matching(uint64_t snapshot_seq,
                                                                          std::string_view collection,
                                                                          const base::Document& filter);
    // The number of documents find_matching gives for the same arguments.
    std::expected<uint64_t, EngineError> count_in_snapshot(uint64_t snapshot_seq, std::string_view collection,
                                                           const base::Document& filter);

    // ---- transactions ----------------------------------------------------------------------
    uint64_t begin_transaction();
    // Makes the commit of `tx_id` judge write-once locks at `now_micros` (µs since 1970) instead
    // of at the node's clock, so that replicas applying one replicated write decide alike.
    std::expected<void, EngineError> set_transaction_clock(uint64_t tx_id, uint64_t now_micros);
    std::expected<uint64_t, EngineError> tx_insert(uint64_t tx_id, std::string_view collection, base::Document doc);
    std::expected<std::vector<base::Document>, EngineError> tx_find(uint64_t tx_id, std::string_view collection,
                                                                    const base::Document& filter);
    std::expected<void, EngineError> tx_update(uint64_t tx_id, std::string_view collection,
                                               const base::Document& query, const base::Document& update);
    // Buffers an update of at most the first match (update_one inside a transaction).
    std::expected<void, EngineError> tx_update_one(uint64_t tx_id, std::string_view collection,
                                                   const base::Document& query, const base::Document& update);
    std::expected<void, EngineError> tx_delete(uint64_t tx_id, std::string_view collection,
                                               const base::Document& query);
    // Buffers a delete of at most one document (delete_one inside a transaction).
    std::expected<void, EngineError> tx_delete_one(uint64_t tx_id, std::string_view collection,
                                                   const base::Document& query);
    std::expected<std::vector<base::Document>, EngineError> tx_find_for_update(uint64_t tx_id,
                                                                               std::string_view collection,
                                                                               const base::Document& filter,
                                                                               std::chrono::milliseconds lock_timeout);
    // How a commit reaches the device. Flushed: the collection logs and the commit log are on
    // the device before the call returns. Deferred: the commit is applied and visible, its log
    // entries written but not flushed, and its id not yet in the commit log; it becomes durable
    // at the next flush_deferred_commits (or at a save or shutdown, which make it durable first).
    // A crash before that loses the whole commit, never a part of it. For callers that keep the
    // writes durable elsewhere and can replay them (a replicated log).
    enum class CommitDurability { Flushed, Deferred };
    // apply_commit, then releases the id's document locks whatever the result.
    std::expected<void, EngineError> commit_transaction(uint64_t tx_id,
                                                        CommitDurability durability = CommitDurability::Flushed);
    std::expected<void, EngineError> apply_commit(uint64_t tx_id,
                                                  CommitDurability durability = CommitDurability::Flushed);
    // Makes every deferred commit durable: flushes the collection logs they wrote, then records
    // their ids in the commit log. On failure the commits stay applied in memory only and no later
    // save makes them durable (as with a failed flushed commit).
    std::expected<void, EngineError> flush_deferred_commits();
    // Deferred commits not yet durable.
    size_t deferred_commits() const { return deferred_count_.load(); }
    // Rollback; always succeeds.
    std::expected<void, EngineError> take_transaction(uint64_t tx_id);
    std::expected<std::vector<TransactionWrite>, EngineError> take_transaction_writes(uint64_t tx_id);
    void expire_transaction(uint64_t tx_id);
    void sweep_idle_transactions();
    void record_expired_transaction(uint64_t tx_id);
    bool transaction_open(uint64_t tx_id);
    DocLockTable& doc_locks() { return doc_locks_; }

    // ---- change streams --------------------------------------------------------------------
    void publish_changes(ChangeEvent event) { change_streams_.publish(std::move(event)); }
    std::expected<ChangeSubscription, WatchError> watch_changes(std::optional<std::string> collection,
                                                                std::optional<uint64_t> resume_after) {
        return change_streams_.watch(std::move(collection), resume_after);
    }
    void unwatch_changes(uint64_t subscriber_id) { change_streams_.unwatch(subscriber_id); }
    ChangeStreamHub& change_streams() { return change_streams_; }

    // ---- index commands --------------------------------------------------------------------
    std::expected<void, EngineError> create_index(std::string_view collection, std::string_view field);
    std::expected<void, EngineError> create_unique_index(std::string_view collection, std::string_view field);
    std::expected<std::string, EngineError> create_composite_index(std::string_view collection,
                                                                   const std::vector<std::string>& fields);
    std::expected<void, EngineError> create_ttl_index(std::string_view collection, std::string_view field,
                                                      uint64_t expire_after_seconds);
    std::expected<std::vector<IndexInfo>, EngineError> list_indexes(std::string_view collection);
    std::expected<void, EngineError> drop_index(std::string_view collection, std::string_view name);
    std::expected<CompactResult, EngineError> compact(std::string_view collection);
    std::expected<void, EngineError> create_geo_index(std::string_view collection, std::string_view field);
    std::expected<void, EngineError> create_vector_index(std::string_view collection, std::string_view field,
                                                         uint64_t dimension, VectorMetric metric);
    std::expected<std::vector<base::Document>, EngineError> vector_search(std::string_view collection,
                                                                          std::string_view field,
                                                                          const std::vector<float>& query, uint64_t k,
                                                                          std::optional<uint64_t> ef_search);

    // ---- text index ------------------------------------------------------------------------
    // Builds the collection's one text index over `fields` from its stored documents (file
    // "<name>.mtidx" beside a collection with a directory) and records it with the index
    // definitions; an existing text index is kept as it is and the call succeeds.
    std::expected<void, EngineError> create_text_index(std::string_view collection,
                                                       const std::vector<std::string>& fields);
    // BM25 hits, best first, each object given "_score"; InvalidQuery without a text index.
    std::expected<std::vector<base::Document>, EngineError> text_search(std::string_view collection,
                                                                        std::string_view query, uint64_t limit);
    // As text_search, adding "_highlights" (field path to snippets) where a field yields any.
    std::expected<std::vector<base::Document>, EngineError> text_search_highlighted(std::string_view collection,
                                                                                    std::string_view query,
                                                                                    uint64_t limit,
                                                                                    uint64_t snippet_chars,
                                                                                    uint64_t max_snippets);

    // Objects of the blob store ranked by their extracted text (the object index, BM25),
    // optionally within one bucket: {"bucket", "key", "score"} per hit, best first. Never fails.
    std::vector<base::Document> search_objects(const std::optional<std::string>& bucket, std::string_view query,
                                               uint64_t limit) const;
    // As search_objects, adding "highlights" (snippets of the object's text) where any are found;
    // objects are read after the index lock is released.
    std::vector<base::Document> search_objects_highlighted(const std::optional<std::string>& bucket,
                                                           std::string_view query, uint64_t limit,
                                                           uint64_t snippet_chars, uint64_t max_snippets) const;

    // ---- write-once locks ------------------------------------------------------------------
    std::expected<void, EngineError> worm_lock(std::string_view collection, uint64_t doc_id, uint64_t locked_until);
    // Refuses to lift a lock that has not expired yet (at this node's clock, or at `now_micros`:
    // a replicated release is judged at the leader's reading so every replica decides alike).
    std::expected<void, EngineError> worm_release(std::string_view collection, uint64_t doc_id);
    std::expected<void, EngineError> worm_release(std::string_view collection, uint64_t doc_id, uint64_t now_micros);
    std::expected<uint64_t, EngineError> worm_status(std::string_view collection, uint64_t doc_id);

    // ---- archive ---------------------------------------------------------------------------
    static std::expected<ArchiveStatus, EngineError> archive_status(const std::filesystem::path& dir);

    // ---- background threads and shutdown ---------------------------------------------------
    // Starts "tavri-sync" (and "tavri-archiver" when point-in-time archiving is on).
    static void start_background_threads(const std::shared_ptr<Engine>& engine, std::chrono::milliseconds sync_interval);
    // Body of "tavri-ttl".
    static void ttl_loop(StopReceiver stop, std::chrono::milliseconds period, std::shared_ptr<Engine> engine);
    // Body of "tavri-sync".
    static void run_sync_thread(StopReceiver stop, std::chrono::milliseconds period, std::shared_ptr<Engine> engine);
    // One periodic pass of the sync thread (exposed for tests).
    void sync_pass();
    // Transaction ids whose entries the logs of `stores` still hold (the commit log keeps them).
    static std::set<uint64_t> tx_ids_in_logs(const std::vector<std::pair<std::string, SharedStore>>& stores);
    // Final save, commit-log clear and index persistence; stops the threads (does not wait).
    void shutdown();
    // Test hook: called with each collection's name before the shutdown pass saves it.
    void set_shutdown_save_hook(std::function<void(const std::string&)> hook) { shutdown_save_hook_ = std::move(hook); }
    // Blocks until every commit that took a hand-over ticket before the call has handed over.
    void wait_for_commit_handovers();
    // Collection-log flushes made by transaction commits so far (benchmarks: commits per flush).
    uint64_t commit_wal_flushes() const { return commit_wal_flushes_.load(); }

    StopSlot& scheduler_stop() { return scheduler_stop_; }
    StopSlot& sync_stop() { return sync_stop_; }
    StopSlot& archiver_stop() { return archiver_stop_; }
    StopSlot& ttl_stop() { return ttl_stop_; }
    StopSlot& alerts_stop() { return alerts_stop_; }

    std::shared_mutex& commit_lock() { return commit_lock_; }
    TxLog& commit_log() { return *commit_log_; }
    const std::set<uint64_t>& committed_tx_ids() const { return *committed_tx_ids_; }
    std::shared_ptr<SnapshotVersions> snapshot_versions() const { return snapshot_versions_; }
    std::shared_ptr<GsnAllocator> gsn_allocator() const { return gsn_allocator_; }
    // The object full-text index of `_fts` and its workers (the object store queues jobs
    // there; object searches read the index under its lock). Set for every opened engine.
    std::shared_ptr<SharedFtsIndex> fts_index() const { return fts_index_; }
    std::shared_ptr<ObjectIndexWorkers> fts_workers() const { return fts_workers_; }
    // The database's object store (`_blobs`), opened with the at-rest key; set for every opened
    // engine. Its put and delete queue their full-text jobs on fts_workers().
    std::shared_ptr<BlobStore> blob_store() const { return blob_store_; }

private:
    Engine() = default;
    void run_shutdown_pass();
    std::expected<SharedStore, EngineError> open_store(const std::string& name, const StorageOptions* options);
    std::expected<SharedStore, EngineError> lookup_loaded(const std::string& name) const;
    // The store a text search reads; a missing collection answers "no text index".
    std::expected<SharedStore, EngineError> text_search_store(std::string_view name);
    struct StagedCommit;
    // Steps 3-7 of every buffered operation: look the id up, idle check, record reads and write.
    std::expected<void, EngineError> record_in_transaction(uint64_t tx_id, const std::string& collection,
                                                           const std::vector<TransactionRead>& reads,
                                                           std::optional<TransactionWrite> write);
    std::expected<void, EngineError> buffer_filtered_write(uint64_t tx_id, std::string_view collection,
                                                           const base::Document& query, TransactionWrite write);
    uint64_t take_tx_id();
    EngineError tx_not_open_error(uint64_t tx_id);
    bool idle_expired(const Transaction& tx) const;

    std::filesystem::path data_dir_;
    bool verbose_ = false;
    bool in_memory_ = false;
    bool remove_dir_at_end_ = false;
    // Set once open has recovered every pending collection; until then the commit log is never
    // cleared (a collection that failed to open still needs its committed ids).
    bool open_complete_ = false;
    std::atomic<bool> lazy_sync_{false};
    std::atomic<bool> commit_sync_failed_{false};
    std::shared_ptr<LogSink> log_sink_;
    std::shared_ptr<const EncryptionKey> encryption_key_;
    std::unique_ptr<TxLog> commit_log_;
    std::shared_ptr<const std::set<uint64_t>> committed_tx_ids_ = std::make_shared<std::set<uint64_t>>();
    std::shared_ptr<BlobStore> blob_store_;
    std::shared_ptr<void> links_;
    std::shared_ptr<SnapshotVersions> snapshot_versions_;
    std::shared_ptr<GsnAllocator> gsn_allocator_;
    std::shared_ptr<SharedFtsIndex> fts_index_;
    std::shared_ptr<ObjectIndexWorkers> fts_workers_;

    mutable std::shared_mutex collections_mutex_;
    std::unordered_map<std::string, SharedStore> collections_;
    // Moved under collections_mutex_ held alone, each time collections_ gains or loses a store.
    std::atomic<uint64_t> collections_changes_{0};
    std::mutex open_locks_mutex_;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> collection_open_locks_;

    std::atomic<uint64_t> next_tx_id_{1};
    // With point-in-time archiving, ids continue across restarts (see engine_tx_seq.h).
    std::unique_ptr<TxIdLease> tx_id_lease_;
    TransactionTable transactions_;
    uint64_t tx_max_idle_ms_ = 300000;
    ExpiredTransactionIds expired_tx_ids_;
    ChangeStreamHub change_streams_;
    std::atomic<uint64_t> doc_cache_capacity_{32768};
    std::atomic<uint64_t> max_collections_{0};
    std::atomic<uint64_t> max_documents_{0};
    std::shared_mutex commit_lock_;
    DocLockTable doc_locks_;
    std::atomic<uint64_t> commit_sequence_{0};
    std::mutex commit_turn_mutex_;
    std::condition_variable commit_turn_cv_;
    uint64_t commit_turn_ = 0;
    // Makes a store's log durable up to `target` through the log's shared flush (engine_commit.cpp).
    std::expected<void, EngineError> flush_commit_entries(const SharedStore& store, uint64_t target);
    std::atomic<uint64_t> commit_wal_flushes_{0};
    // Deferred commits in commit order, each with the log positions it must see flushed and the
    // record bookkeeping finalised once it is durable. Each one counts as in flight in the
    // stores it wrote until then, so no save makes its writes durable before its id is.
    struct DeferredCommit {
        uint64_t tx_id = 0;
        std::vector<std::pair<SharedStore, uint64_t>> flush_targets;
        std::vector<std::pair<SharedStore, std::vector<uint64_t>>> written, superseded;
    };
    // Guards the queue alone, so that a deferred commit never waits for a flush under way.
    std::mutex deferred_mutex_;
    std::vector<DeferredCommit> deferred_;
    // Held through each flush_deferred_commits, so that two flushes never record the same commits
    // twice or out of order; taken before deferred_mutex_.
    std::mutex deferred_flush_mutex_;
    // Queued and being flushed: not yet durable.
    std::atomic<size_t> deferred_count_{0};

    StopSlot scheduler_stop_, sync_stop_, archiver_stop_, ttl_stop_, alerts_stop_;
    std::once_flag shutdown_once_;
    std::mutex shutdown_mutex_;
    std::function<void(const std::string&)> shutdown_save_hook_;
};

}  // namespace tavri
