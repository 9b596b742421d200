// The object store of one database: buckets of objects under `_blobs`, each object a data file
// and a JSON sidecar named by a per-bucket object id (keys live only inside sidecars). Open
// rebuilds the in-memory index from the sidecars, sets damaged ones aside and removes what
// interrupted writes left (temporary files, a data file without its sidecar, a sidecar without its
// data file); writes compress (zstd) and encipher (at-rest key) as configured and move both files
// into place by rename, with sync on both flushed first and the directory once after. Background threads remove deleted data files
// ("blob-gc") and flush the directories once a second ("blob-sync"); with TAVRI_BLOB_SYNC on,
// writers share their directory flushes (doc/blob/dir_flush.h).
//
// Held by the engine (one per database) and used by the native blob commands and, through the
// access layer's bucket handle (server/src/access/blob_bucket.h), by REST storage and S3. Lock order: `buckets` first, then one bucket's index; no file is
// read or written under a lock except the listing's sidecar fallback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "doc/blob/blob_spool.h"
#include "doc/blob/dir_flush.h"
#include "doc/blob/object_meta.h"
#include "doc/common/engine_error.h"
#include "doc/fts/fts_object_index.h"
#include "doc/storage/crypto.h"

namespace tavri {

struct BucketIndex {
    std::shared_mutex lock;
    // Per-key order of writes: every install and delete of a key holds its stripe from the check
    // of its condition through making the change visible, so a conditional write is atomic with
    // respect to every other write of the same key. Taken before `lock`, never two at once.
    std::array<std::mutex, 64> key_stripes;
    std::mutex& key_stripe(const std::string& key) { return key_stripes[std::hash<std::string>{}(key) % key_stripes.size()]; }
    std::unordered_map<std::string, uint64_t> keys;
    std::unordered_map<uint64_t, ObjectMeta> objects;
    uint64_t next_id = 0;

    // Key and id pairs with `prefix` (when given) that sort strictly after `start_after` (when
    // given), in map order. The caller holds `lock`.
    std::vector<std::pair<std::string, uint64_t>> matching_keys(const std::optional<std::string>& prefix,
                                                                const std::optional<std::string>& start_after) const;
};

class BlobStore {
public:
    // Opens (creating) `db_dir`/_blobs; with `key` every data file and sidecar is enciphered.
    static EngineResult<std::shared_ptr<BlobStore>> open(const std::filesystem::path& db_dir, SharedKey key);
    ~BlobStore();
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    static EngineResult<void> validate_bucket_name(std::string_view name);

    std::filesystem::path data_path(const std::string& bucket, uint64_t id) const;
    std::filesystem::path meta_path(const std::string& bucket, uint64_t id) const;
    const std::filesystem::path& root() const { return root_; }
    bool compress() const { return compress_; }
    bool sync() const { return sync_; }
    bool encrypted() const { return key_ != nullptr; }

    // Makes a directory change durable, sharing the flush with concurrent callers; only called
    // with sync on.
    EngineResult<void> sync_dir(const std::filesystem::path& dir);

    // Stores one object (creating its bucket) under a fresh id, so a reader never pairs one
    // write's record with another's bytes; the id it replaces is retired once the new one is in
    // place. `etag` overrides the MD5 tag, `created_at` the time of the write (a rewrite that
    // changes only the metadata keeps both).
    EngineResult<ObjectMeta> write_object(const std::string& bucket, const std::string& key, std::string_view data,
                                          const std::string& content_type, std::map<std::string, std::string> metadata,
                                          std::optional<std::string> etag = std::nullopt,
                                          std::optional<std::string> created_at = std::nullopt,
                                          WriteCondition* condition = nullptr,
                                          std::map<std::string, std::string> headers = {});
    // A spool to write an object of `bucket` into as its bytes arrive; a null one when this store
    // transforms what it keeps (compression, an at-rest key): such bytes go whole to write_object.
    EngineResult<std::unique_ptr<BlobSpool>> open_spool(const std::string& bucket);
    // Stores the spool's bytes as `key` under a fresh id, as write_object stores bytes it is given
    // (with sync on: the file flushed, then the sidecar, both renamed into place, then one flush of
    // the directory). `etag` is the caller's: it hashed the bytes as they came.
    // `headers` go into the record as given (either write).
    // With a `condition` (either write) that the key's version does not meet when the write would
    // take effect, nothing is stored: the answer is an InvalidQuery error and `condition->outcome`
    // says why.
    EngineResult<ObjectMeta> write_spooled(std::unique_ptr<BlobSpool> spool, const std::string& key,
                                           const std::string& content_type,
                                           std::map<std::string, std::string> metadata, std::string etag,
                                           WriteCondition* condition = nullptr,
                                           std::map<std::string, std::string> headers = {});
    // The open data file (the caller closes it) and record of an object kept on disk as it is (not
    // compressed, no at-rest key), so a reader can send it without holding it. Nothing when the
    // object is stored transformed: the caller reads it with read_object.
    EngineResult<std::optional<std::pair<int, ObjectMeta>>> open_object(const std::string& bucket,
                                                                        const std::string& key);
    // The object's bytes (deciphered, decompressed) and its record.
    EngineResult<std::pair<std::string, ObjectMeta>> read_object(const std::string& bucket, const std::string& key);
    // `length` bytes from `offset` of an object kept on disk as it is (not compressed, no at-rest
    // key) and its record, read from the file alone, so a ranged read does not hold the whole
    // object. Nothing when the object is stored transformed: the caller reads it whole.
    EngineResult<std::optional<std::pair<std::string, ObjectMeta>>> read_range(const std::string& bucket,
                                                                               const std::string& key,
                                                                               uint64_t offset, uint64_t length);

    EngineResult<void> create_bucket(const std::string& name);
    std::vector<std::string> list_buckets() const;
    bool has_bucket(const std::string& name) const { return bucket_index(name).has_value(); }
    // Removes the bucket with everything in it.
    EngineResult<void> delete_bucket(const std::string& name);

    // Object operations. put and delete also queue the full-text job through the sink the
    // engine installs; a job that cannot be queued is logged and the operation still succeeds.
    EngineResult<ObjectMeta> put_object(const std::string& bucket, const std::string& key, std::string_view data,
                                        const std::string& content_type, std::map<std::string, std::string> metadata);
    EngineResult<std::pair<std::string, ObjectMeta>> get_object(const std::string& bucket, const std::string& key) {
        return read_object(bucket, key);
    }
    EngineResult<ObjectMeta> head_object(const std::string& bucket, const std::string& key);
    // With a `condition` the key's version does not meet, nothing is removed (InvalidQuery, and
    // `condition->outcome` says why).
    EngineResult<void> delete_object(const std::string& bucket, const std::string& key,
                                     WriteCondition* condition = nullptr);
    // Matching records sorted by key in byte order; at most `limit` (1000 when not given).
    EngineResult<std::vector<ObjectMeta>> list_objects(const std::string& bucket, const std::optional<std::string>& prefix,
                                                       const std::optional<std::string>& start_after,
                                                       std::optional<uint64_t> limit);

    // Where put and delete send their full-text jobs; false means an attached indexer did not take
    // the job. A store with no indexer attached (opened on its own, without an engine) has nothing
    // to queue, and queue_fts answers true.
    void set_fts_sink(std::function<bool(FtsJob)> sink);
    bool queue_fts(FtsJob job);

    // Writes that change what the full-text index must hold (put and delete, and the S3 front
    // end's store) run under a shared hold of the write gate, from the write through queueing
    // its job. close_writes waits for the holds under way and refuses later ones with "server
    // is shutting down": the engine closes the gate before its index workers stop, so no write
    // lands after their last flush with its job dropped.
    class WriteHold {
    public:
        explicit WriteHold(BlobStore* store) : store_(store) {}
        WriteHold(WriteHold&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
        WriteHold& operator=(WriteHold&&) = delete;
        ~WriteHold();

    private:
        BlobStore* store_;
    };
    EngineResult<WriteHold> hold_writes();
    void close_writes();

private:
    BlobStore() = default;
    EngineResult<std::shared_ptr<BucketIndex>> bucket_index(const std::string& name) const;
    std::shared_ptr<BucketIndex> ensure_bucket(const std::string& name);
    EngineResult<ObjectMeta> load_sidecar(const std::string& bucket, uint64_t id) const;
    // The id and record of `key` (a record not yet cached is read from its sidecar and cached).
    EngineResult<std::pair<uint64_t, ObjectMeta>> locate(const std::string& bucket, const std::string& key);
    EngineResult<std::string> seal(std::string_view plain) const;
    // Moves a written data file and sidecar into place under a fresh id and makes it the key's
    // visible version (or retires it when a newer write won).
    EngineResult<ObjectMeta> install(const std::string& bucket, BucketIndex& index, const std::filesystem::path& data_tmp,
                                     const std::filesystem::path& meta_tmp, ObjectMeta rec, WriteCondition* condition);
    // Checks `condition` (none: met) against the key's visible version; the caller holds the
    // key's stripe. An error other than a failed condition is the lookup's.
    EngineResult<void> check_condition(const std::string& bucket, const std::string& key, WriteCondition* condition);
    // Removes a superseded object: its sidecar now, its data file on "blob-gc".
    void retire(const std::string& bucket, uint64_t id);
    void start_threads();

    std::filesystem::path root_;
    mutable std::shared_mutex buckets_lock_;
    std::unordered_map<std::string, std::shared_ptr<BucketIndex>> buckets_;
    // next_id of deleted buckets: a recreated bucket goes on from there, so a data-file path still
    // queued for "blob-gc" never names a new object of the new bucket.
    std::unordered_map<std::string, uint64_t> retired_next_ids_;
    // Orders a bucket's directory creation against its removal.
    std::mutex bucket_ddl_mutex_;
    SharedKey key_;
    bool compress_ = false;
    bool sync_ = false;

    std::shared_ptr<base::Channel<std::filesystem::path>> gc_tx_;
    blob::DirFlusher dir_flusher_;
    std::thread gc_thread_, sync_thread_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;

    std::mutex sink_mutex_;
    std::function<bool(FtsJob)> fts_sink_;

    // A closing gate lets no new hold in, so a stream of writes cannot keep it open.
    std::mutex write_gate_mutex_;
    std::condition_variable write_gate_cv_;
    uint64_t writes_in_flight_ = 0;  // under write_gate_mutex_
    bool writes_closed_ = false;     // under write_gate_mutex_
};

namespace blob {
// Writes (creating or truncating, owner-only like every file under the data root) the whole file; flushes it with `sync`.
base::IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool sync);
}  // namespace blob

// The full-text workers' view of a store: an object's whole content, or an error when gone.
class BlobObjectReader final : public ObjectReader {
public:
    explicit BlobObjectReader(std::weak_ptr<BlobStore> store) : store_(std::move(store)) {}
    std::expected<std::string, EngineError> read_object(const std::string& bucket, const std::string& key) override;

private:
    std::weak_ptr<BlobStore> store_;
};

}  // namespace tavri
