// Layer doc/storage: the stored form of documents: encryption, record file, collection
// log, sequence numbers, the collection store with its index sets, snapshots and WORM locks,
// document caches, the point-in-time archive and the backup file. May call doc/index (the store
// owns its index sets and has index_persist restore and save them), doc/fts, doc/common and base/.
//
// BtreeStorage: the store of one collection. Disk-first mode keeps payloads in the record file
// ("{name}.bdat") and only packed locations in memory; memory mode keeps the encoded payloads in
// memory and persists them as the "{name}.btree" snapshot. Every write is in the collection's log
// ("{name}.wal") before it reaches the store; open replays the log. Reads go through the
// process-wide document cache. Its index sets are doc/index's IndexSets (btree_storage_indexes.h).
//
// Callers: the engine (open, save, checkpoint, compaction), btree_collection (document writes and
// reads), the query and pipeline scans, archive export.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/storage/crypto.h"
#include "doc/storage/doc_bytes_cache.h"
#include "doc/storage/doc_cache.h"
#include "doc/common/engine_error.h"
#include "doc/index/id_space.h"
#include "doc/storage/gsn.h"
#include "doc/storage/read_snapshot.h"
#include "doc/storage/snapshot.h"
#include "doc/storage/storage.h"
#include "doc/storage/wal.h"

namespace tavri {

struct IndexSets;
namespace btree_storage {
class LocationMap;
class PayloadMap;
}  // namespace btree_storage

struct StorageOptions {
    bool disk_first = true;
    bool compress = false;
    bool auto_compact = true;
    uint64_t compact_min_bytes = 4194304;
    double compact_dead_ratio = 0.5;

    // The process-wide defaults for new collections, read once from the environment.
    static StorageOptions from_env();
    // Parses an options value (object with any key order, or array of up to five values). Keys
    // absent take true / 4194304 / 0.5. Json on a repeated key, too many values or a wrong type.
    static EngineResult<StorageOptions> from_json(const base::Document& v);
    static EngineResult<StorageOptions> parse(std::string_view json_text);
    // The ".bopts" text: pretty-printed object in field order, no trailing newline.
    std::string to_json_text() const;
    base::Document to_document() const;
    bool operator==(const StorageOptions&) const = default;
};

// A transaction commit's record bookkeeping: records written and records they supersede.
struct TxWriteContext {
    std::vector<uint64_t> written;
    std::vector<uint64_t> superseded;
};

class BtreeStorage final : public IdSpace {
public:
    enum class Mode : uint8_t { DiskFirst, Memory };

    // A memory-mode store without files (engines without a data directory).
    static std::shared_ptr<BtreeStorage> new_empty(std::string name);

    // Opens a collection's files in `dir`: options, documents, log replay (transactional entries
    // only when their id is in `committed`), durable save, empty log, indexes, locks, caches.
    static EngineResult<std::shared_ptr<BtreeStorage>> open(const std::string& name, const std::filesystem::path& dir,
                                                            SharedKey key, std::shared_ptr<GsnAllocator> sequencer,
                                                            std::optional<StorageOptions> options,
                                                            const std::set<uint64_t>& committed);

    // The stored documents of a collection (snapshot or record-file walk), no log, no indexes.
    // Disk-first: each id takes its last live record in the file; the older live records of an id
    // are marked dead (written at the record file's next sync or close).
    static EngineResult<std::shared_ptr<BtreeStorage>> load_documents(const std::string& name,
                                                                      const std::filesystem::path& dir, SharedKey key,
                                                                      const StorageOptions& options);
    // Replays the log file at `path` into the store (transactional entries only when committed)
    // with the effect of applying its entries in order, in two passes that each hold one entry at
    // a time, so the log's size never becomes memory. Only the last applicable entry of a
    // document is applied, and not at all when the store already holds that payload, so a replay
    // over what is already stored writes nothing new (a restart after a full disk needs no new
    // space). Refused, before anything is applied, when an entry cannot be opened with the key
    // (`keyed`) or a logged document does not decode. The number of applicable entries; the
    // transaction ids of every entry are added to `tx_ids`.
    static EngineResult<uint64_t> replay_log_into(DocWal& wal, const std::string& path, BtreeStorage& store,
                                                  const std::set<uint64_t>& committed, std::set<uint64_t>& tx_ids,
                                                  bool keyed);

    ~BtreeStorage();
    BtreeStorage(const BtreeStorage&) = delete;
    BtreeStorage& operator=(const BtreeStorage&) = delete;

    // ---- Document operations (the caller has logged the write first) ----

    // Stores a new version. Memory mode returns the previous payload. Disk-first: an Io error when
    // the record cannot be appended (nothing changed; the caller reports it). With `dead_later`
    // (and no ctx), the record it supersedes is not marked dead here: its location goes there,
    // for the caller to mark with others at once (RecordFile::mark_dead_many).
    EngineResult<std::optional<std::string>> append_document(uint64_t id, std::string payload,
                                                             TxWriteContext* ctx = nullptr,
                                                             std::vector<uint64_t>* dead_later = nullptr);
    // What append_documents stored: the first `stored` of the group, and the error that stopped
    // the rest.
    struct GroupStored {
        size_t stored = 0;
        std::optional<EngineError> error;
    };
    // append_document of each (id, payload) in order, the records they supersede added to
    // `dead_later` (see append_document). Disk-first, the records go in one RecordFile group
    // append; memory mode copies each payload in. An error stops the group where it happened:
    // the writes not stored stay in the log, which the store keeps until an open replays it.
    GroupStored append_documents(std::span<const uint64_t> ids, std::span<const std::string_view> payloads,
                                 std::vector<uint64_t>& dead_later);
    // Removes a document; memory mode returns the removed payload. Absent ids change nothing.
    std::optional<std::string> remove_document(uint64_t id, TxWriteContext* ctx = nullptr);
    // Removes many documents at once, their records marked dead together; absent ids are skipped.
    // Returns the ids that were present.
    std::vector<uint64_t> remove_documents(const std::vector<uint64_t>& ids);
    // The plain stored payload (pipeline undone, not decoded); nothing when absent or unreadable.
    std::optional<std::string> get_payload(uint64_t id) const;
    // Like get_payload but a read failure is returned.
    EngineResult<std::optional<std::string>> read_payload(uint64_t id) const;
    // The decoded document through the document cache; nothing when absent or undecodable.
    SharedDocument get_document(uint64_t id) const;
    std::optional<base::Document> get_document_cloned(uint64_t id) const;
    // "_version" when an unsigned integer literal, else 0.
    uint64_t document_version(uint64_t id) const;
    bool contains(uint64_t id) const;
    // Starts loading what a look-up of the id reads (disk-first), so that the look-ups of a
    // batch's ids overlap their cache misses; changes nothing.
    void prefetch(uint64_t id) const;

    // Up to n smallest live ids in (lower, upper], ascending, and the largest live id seen.
    std::pair<std::vector<uint64_t>, uint64_t> id_page(std::optional<uint64_t> lower, std::optional<uint64_t> upper,
                                                       size_t n) const;
    // Every live id ascending.
    std::vector<uint64_t> all_ids() const;
    uint64_t live_count() const;
    // The id map as the candidate source of filters on "_id" (IdSpace).
    bool visit_ids(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t)>& visitor) const override;
    uint64_t live_ids() const override { return live_count(); }
    uint64_t id_ceiling() const override { return peek_next_id(); }
    uint64_t live_bytes() const { return live_bytes_.load(); }

    // Visits every readable document ascending by id with its plain payload; the first error a
    // step returns stops the walk.
    EngineResult<void> for_each_document(const std::function<EngineResult<void>(uint64_t, std::string_view)>& step) const;
    // Streams every live document's stored payload (pipeline undone, not decoded) ascending by
    // id, without sorting the ids first and without copying uncompressed, unsealed payloads: the
    // view points into the record file's mapping (disk-first) or the payload map (memory mode) and
    // is valid only during the call. step returns false to stop, an error to stop with it.
    // Unreadable records are skipped. Documents written during the scan may or may not be seen.
    // step may read this store; in memory mode it must not write to it (the payload's slot is
    // locked shared while step runs). Only ids in [from, upto] are visited.
    EngineResult<void> scan_payloads(const std::function<EngineResult<bool>(uint64_t id, std::string_view payload)>& step,
                                     uint64_t from = 0, uint64_t upto = UINT64_MAX) const;
    // Largest id whose record reads back (0 when none).
    uint64_t max_document_id() const;

    // ---- Persistence ----

    // Memory mode: writes the snapshot (atomic replace). Disk-first: flushes the record file.
    // conditional: skip (Ok(false)) while a transaction commit is applying to the store.
    EngineResult<bool> save_btree_snapshot(bool conditional);
    // Writes the disk-first side index files; failures are dropped.
    void flush_index_files();
    // Writes the ".fidx" snapshot of the field indexes and, in memory mode, the ".cidx" one of the
    // composite indexes (btree_storage_indexes.cpp); failures are dropped.
    void persist_index_snapshots();
    // The sync pass's form: writes them when the last write is a second old or more. They only
    // spare a clean open the rebuild (a store written after them, or whose log replays, rebuilds
    // them), and each write rewrites whole files, which at a lazy sync's pace of milliseconds
    // would hold the store's writers off most of the time.
    void flush_index_files_when_due();
    // Rewrites the record file without dead records; (size before, size after), (0, 0) when
    // skipped for a commit in flight. Disk-first (btree_storage_compact.cpp): copies the live
    // records while the store is written, then holds the write gate and the maintenance lock
    // exclusively only to copy what changed since and swap the files, so it waits for every
    // writer under way and writers wait for that last step alone; the new file is flushed and
    // renamed into place after it. Safe across a kill at any step. A failure before the swap
    // leaves the store on its old file, the copy removed; after it, the store is on the new file
    // and a failed rename or flush of the directory is an error here and retried by every save,
    // which fails until it succeeds (no log is cut before the file is in place on the device).
    EngineResult<std::pair<uint64_t, uint64_t>> compact();
    // Tests only: called at each step of a disk-first compaction ("copied": the live records
    // copied, writers not held off yet; "synced": the store on the new file, flushed,
    // before the rename; "renamed": before the directory is flushed). An error fails the
    // step as its own failure would.
    void set_compact_hook_for_test(std::function<EngineResult<void>(std::string_view)> hook);
    bool should_compact() const;

    // ---- Log ----

    // Logs entries (durable unless lazy sync is on). Stores without a log accept and do nothing.
    EngineResult<void> log_entries(const std::vector<DocWalEntry>& entries);
    DocWal* wal() const { return wal_.get(); }
    bool has_wal() const { return wal_ != nullptr; }

    // ---- Attributes ----
    Mode mode() const { return mode_; }
    bool is_disk_first() const { return mode_ == Mode::DiskFirst; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& dir() const { return dir_; }
    const StorageOptions& options() const { return options_; }
    const SharedKey& key() const { return key_; }
    const std::shared_ptr<RecordFile>& record_file() const { return record_file_; }

    // Id counter: next "_id" (first 1, never reused: persisted across reopen by the open's scan
    // and the ".nextid" mark).
    uint64_t take_next_id() { return next_id_.fetch_add(1); }
    uint64_t peek_next_id() const { return next_id_.load(); }
    void raise_next_id(uint64_t at_least);
    // Sets the counter, also below its value: for a writer that alone inserts into the collection
    // and knows the counter it must hold (the replicated apply, from its markers).
    void set_next_id(uint64_t next) { next_id_.store(next); }

    bool lazy_sync() const { return lazy_sync_.load(); }
    void set_lazy_sync(bool on) { lazy_sync_.store(on); }
    bool changed() const { return changed_.load(); }
    void set_changed(bool on) { changed_.store(on); }

    // Write gate: shared by every document write, exclusive for checkpoints, compactions and index
    // builds.
    std::shared_mutex& write_gate() const { return write_gate_; }
    // Disk-first maintenance lock: shared by reads and writes, exclusive for compaction.
    std::shared_mutex& maintenance_lock() const { return maintenance_; }

    // Transaction commit bookkeeping for the conditional save. A commit counts as in flight from
    // the moment its writes reach the store until it is recorded in the commit log or has failed:
    // meanwhile the store shows writes that may never be committed, and no save may capture them.
    std::atomic<uint64_t>& inflight_commits() { return inflight_commits_; }
    std::atomic<uint64_t>& commit_generation() { return commit_generation_; }
    // Ends one in-flight commit and wakes wait_for_inflight_commits.
    void end_inflight_commit() {
        inflight_commits_.fetch_sub(1);
        inflight_commits_.notify_all();
    }
    // Returns once no commit is in flight. The caller holds the write gate exclusively, so no new
    // commit can reach the store before it releases it; a commit in flight holds no gate.
    void wait_for_inflight_commits() {
        for (uint64_t n = inflight_commits_.load(); n != 0; n = inflight_commits_.load()) inflight_commits_.wait(n);
    }

    // Read-snapshot registry (the first one given is kept).
    void set_snapshot_versions(std::shared_ptr<SnapshotVersions> reg);
    const std::shared_ptr<SnapshotVersions>& snapshot_versions() const { return snapshot_versions_; }

    const DocCache& doc_cache() const { return doc_cache_; }
    const DocBytesCache& doc_bytes_cache() const { return doc_bytes_cache_; }
    // The document cache's entry, counting the lookup as a hit or a miss of this store. Every
    // read path that consults the cache goes through here.
    SharedDocument cached_document(uint64_t id) const;
    uint64_t cache_hits() const { return cache_hits_.load(); }
    uint64_t cache_misses() const { return cache_misses_.load(); }

    WormLocks* worm_locks() const { return worm_.get(); }

    IndexSets& indexes() const { return *indexes_; }

    // TTL expiry map: expiry time (ms) -> ids.
    std::mutex& expiry_mutex() const { return expiry_mutex_; }
    std::map<uint64_t, std::vector<uint64_t>>& expiry_map() const { return expiry_; }
    // Schedules a new document's expiry (ms since 1970); a store with a directory also queues
    // the entry for its schedule file and hands it to the expiry writer at once, so that the time
    // survives a restart, also one right after a crash.
    void schedule_expiry(uint64_t id, uint64_t at_ms) const {
        {
            std::lock_guard lk(expiry_mutex_);
            expiry_[at_ms].push_back(id);
            if (dir_.empty()) return;
            expiry_unsaved_.emplace_back(id, at_ms);
        }
        if (auto w = expiry_writer()) w(*this);
    }
    // The queued (id, expiry) entries, taken out (the caller holds expiry_mutex).
    std::vector<std::pair<uint64_t, uint64_t>>& unsaved_expiries() const { return expiry_unsaved_; }
    // Held by whoever writes the schedule file, so that appends and rewrites never interleave.
    std::mutex& expiry_file_mutex() const { return expiry_file_mutex_; }
    // What writes the queued entries to the schedule file (the TTL module installs it); called
    // outside the schedule's lock by every schedule_expiry of a store with a directory.
    using ExpiryWriter = void (*)(const BtreeStorage&);
    static void set_expiry_writer(ExpiryWriter writer);
    static ExpiryWriter expiry_writer();

    // Number of log entries the open applied (0: index files were trusted).
    uint64_t replayed_at_open() const { return replayed_at_open_; }
    // True after a record append failed: saves refuse, so the log that holds the write is kept.
    bool has_unapplied_writes() const { return unapplied_writes_.load(); }

private:
    BtreeStorage();
    void record_prior(uint64_t id, std::optional<std::string_view> prior) const;
    EngineResult<bool> save_memory_snapshot(bool conditional);
    // Live ids >= from ascending; f(id) returns false to stop (defined in btree_storage.cpp).
    template <typename F>
    bool scan_ids_from(uint64_t from, F&& f) const;

    Mode mode_ = Mode::Memory;
    std::string name_;
    std::filesystem::path dir_;
    StorageOptions options_;
    SharedKey key_;

    // Id maps (btree_storage_idmap.h): paged by id, one per mode.
    std::unique_ptr<btree_storage::LocationMap> locations_;
    std::unique_ptr<btree_storage::PayloadMap> payloads_;
    std::atomic<uint64_t> count_{0};

    mutable std::shared_mutex maintenance_;
    std::shared_ptr<RecordFile> record_file_;
    std::atomic<uint64_t> live_bytes_{0};
    std::shared_ptr<SnapshotVersions> snapshot_versions_;
    std::unique_ptr<DocWal> wal_;
    DocCache doc_cache_;
    DocBytesCache doc_bytes_cache_;
    mutable std::atomic<uint64_t> cache_hits_{0}, cache_misses_{0};
    std::unique_ptr<IndexSets> indexes_;
    std::unique_ptr<WormLocks> worm_;
    std::atomic<uint64_t> next_id_{1};
    std::atomic<bool> lazy_sync_{false};
    std::atomic<int64_t> index_files_written_ns_{INT64_MIN};  // steady clock, by flush_index_files
    mutable std::shared_mutex write_gate_;
    std::atomic<bool> changed_{false};
    mutable std::mutex expiry_mutex_;
    mutable std::map<uint64_t, std::vector<uint64_t>> expiry_;
    mutable std::vector<std::pair<uint64_t, uint64_t>> expiry_unsaved_;
    mutable std::mutex expiry_file_mutex_;
    std::mutex snapshot_mutex_;
    std::atomic<uint64_t> inflight_commits_{0}, commit_generation_{0};
    uint64_t replayed_at_open_ = 0;
    // A record append failed after its log entry was written: the log must not be dropped.
    std::atomic<bool> unapplied_writes_{false};
    std::mutex unapplied_mutex_;
    std::set<uint64_t> unapplied_ids_;  // ids whose last logged write is not in the store
    void mark_unapplied(uint64_t id, bool failed);
    uint64_t next_id_mark_ = 0;  // the id counter last made durable in ".nextid"
    std::mutex compact_mutex_;  // one compaction at a time
    // A compaction's file is the store's but not yet renamed into place (rename_due_), or
    // renamed and the directory not known flushed (dir_sync_due_). Set under the exclusive
    // maintenance lock or the snapshot mutex, cleared under the snapshot mutex.
    std::atomic<bool> rename_due_{false};
    std::atomic<bool> dir_sync_due_{false};
    // With snapshot_mutex_ held: puts a compaction's file in place, flushed, with its directory.
    EngineResult<void> finish_compaction_rename();
    std::function<EngineResult<void>(std::string_view)> compact_hook_;
    // The load moved a damaged snapshot aside: open saves what it read at once, so that no later
    // open finds the collection without a snapshot.
    bool snapshot_moved_aside_ = false;

    friend struct BtreeStorageAccess;
};

}  // namespace tavri
