// Bucket and object operations of the blob store on top of the writer and the reader.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/file.h"
#include "doc/blob/blob_store.h"

namespace fs = std::filesystem;

namespace tavri {

namespace {
// The newline is joined on first so that the line goes out in one fwrite, and messages from
// several threads do not mix within a line.
void log_ops_error(const std::string& s) {
    auto l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}
}  // namespace

// The name is validated before it becomes part of a path. The directory is made before the bucket
// is registered, so a failed creation leaves no entry in the map.
EngineResult<void> BlobStore::create_bucket(const std::string& name) {
    if (auto r = validate_bucket_name(name); !r) return r;
    std::lock_guard ddl(bucket_ddl_mutex_);
    if (auto r = base::make_dirs((root_ / name).string(), 0700); !r) return std::unexpected(EngineError::io(r.error()));
    ensure_bucket(name);
    return {};
}

std::vector<std::string> BlobStore::list_buckets() const {
    std::shared_lock lock(buckets_lock_);
    std::vector<std::string> names;
    names.reserve(buckets_.size());
    for (const auto& [name, _] : buckets_) names.push_back(name);
    // Sorted here so that callers get a stable order, whatever order the map yields.
    std::sort(names.begin(), names.end());
    return names;
}

EngineResult<void> BlobStore::delete_bucket(const std::string& name) {
    // Held across map and directory so a create of the same name cannot slip between them and
    // be left registered without its directory.
    std::lock_guard ddl(bucket_ddl_mutex_);
    {
        std::unique_lock lock(buckets_lock_);
        auto it = buckets_.find(name);
        if (it == buckets_.end()) return std::unexpected(EngineError::bucket_not_found(name));
        {
            // Taken while buckets_lock_ is held, the same outer-to-inner order as in
            // list_objects(). Code that took the two the other way round could deadlock.
            std::shared_lock bl(it->second->lock);
            // Kept by name outside the map, because the erase below drops the entry that holds the
            // counter.
            retired_next_ids_[name] = it->second->next_id;
        }
        buckets_.erase(it);
    }
    const fs::path dir = root_ / name;
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) return {};
    // The removal worker may unlink a queued data file of this bucket while the walk stands on it;
    // that entry is gone either way, so the walk starts again over what is left.
    for (int attempt = 0;; ++attempt) {
        ec.clear();
        fs::remove_all(dir, ec);
        if (!ec) return {};
        // Only a vanished entry is worth another walk; any other error is returned at once. The
        // bound of 100 repeats keeps the loop from running forever.
        if (ec != std::errc::no_such_file_or_directory || attempt == 100)
            return std::unexpected(EngineError::io(base::IoError::from_errno(ec.value())));
    }
}

void BlobStore::set_fts_sink(std::function<bool(FtsJob)> sink) {
    std::lock_guard lock(sink_mutex_);
    fts_sink_ = std::move(sink);
}

// Returns false only when a sink is set and refuses the job. With no sink there is nothing to
// queue, which counts as success, so callers log nothing.
bool BlobStore::queue_fts(FtsJob job) {
    std::function<bool(FtsJob)> sink;
    {
        std::lock_guard lock(sink_mutex_);
        // Copied so that the call happens outside the mutex. A slow sink then does not block
        // set_fts_sink() or other writers, and one being replaced stays alive until its call
        // returns.
        sink = fts_sink_;
    }
    if (!sink) return true;
    return sink(std::move(job));
}

// The check and the count share one lock. Otherwise close_writes() could see a count of zero
// between them and return while a write was just starting.
EngineResult<BlobStore::WriteHold> BlobStore::hold_writes() {
    std::lock_guard lock(write_gate_mutex_);
    if (writes_closed_)
        return std::unexpected(EngineError::io(base::IoError::other("server is shutting down")));
    ++writes_in_flight_;
    return WriteHold(this);
}

BlobStore::WriteHold::~WriteHold() {
    // Returning a hold from hold_writes() moves it into the result. The emptied one must not touch
    // the count, or one write would be subtracted twice.
    if (!store_) return;
    std::lock_guard lock(store_->write_gate_mutex_);
    if (--store_->writes_in_flight_ == 0) store_->write_gate_cv_.notify_all();
}

// The flag is set before the wait, so no new holds arrive and the count can only fall. A thread
// that still has a WriteHold must not call this, since it would wait for itself.
void BlobStore::close_writes() {
    std::unique_lock lock(write_gate_mutex_);
    writes_closed_ = true;
    write_gate_cv_.wait(lock, [this] { return writes_in_flight_ == 0; });
}

EngineResult<ObjectMeta> BlobStore::put_object(const std::string& bucket, const std::string& key,
                                               std::string_view data, const std::string& content_type,
                                               std::map<std::string, std::string> metadata) {
    // Lives until the function returns, so close_writes() waits for the queueing of the index job
    // as well as for the write.
    auto hold = hold_writes();
    if (!hold) return std::unexpected(hold.error());
    auto rec = write_object(bucket, key, data, content_type, std::move(metadata));
    if (!rec) return rec;
    // The object is already stored at this point, so a refused index job is logged and the put
    // still succeeds.
    if (!queue_fts(FtsJob{FtsJob::Kind::Index, content_type, bucket, key}))
        log_ops_error("[fts] failed to queue index job: sending on a closed channel");
    return rec;
}

EngineResult<ObjectMeta> BlobStore::head_object(const std::string& bucket, const std::string& key) {
    auto index = bucket_index(bucket);
    if (!index) return std::unexpected(index.error());
    uint64_t id;
    {
        // The scope ends the shared lock before the exclusive one is taken further down; a thread
        // that asked for both at once would block itself. It also keeps the sidecar read on a
        // cache miss outside the lock.
        std::shared_lock lock((*index)->lock);
        auto it = (*index)->keys.find(key);
        if (it == (*index)->keys.end()) return std::unexpected(EngineError::blob_not_found(bucket, key));
        id = it->second;
        if (auto o = (*index)->objects.find(id); o != (*index)->objects.end()) return o->second;
    }
    auto rec = load_sidecar(bucket, id);
    if (!rec) return rec;
    std::unique_lock lock((*index)->lock);
    (*index)->objects[id] = *rec;
    return rec;
}

EngineResult<std::vector<ObjectMeta>> BlobStore::list_objects(const std::string& bucket,
                                                              const std::optional<std::string>& prefix,
                                                              const std::optional<std::string>& start_after,
                                                              std::optional<uint64_t> limit) {
    std::shared_lock outer(buckets_lock_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return std::unexpected(EngineError::bucket_not_found(bucket));
    auto index = it->second;
    std::shared_lock lock(index->lock);
    auto matches = index->matching_keys(prefix, start_after);
    // Sorted before the cut, so a limit of 2 over three matches yields the two smallest keys, and
    // the last of them can serve as `start_after` for the next page.
    std::sort(matches.begin(), matches.end());
    // No limit means at most 1000 entries; a limit of 0 gives an empty list.
    const uint64_t n = std::min<uint64_t>(limit.value_or(1000), matches.size());
    std::vector<ObjectMeta> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t id = matches[i].second;
        if (auto o = index->objects.find(id); o != index->objects.end()) {
            out.push_back(o->second);
            continue;
        }
        // Not put into the cache, since only a shared lock is held here. One sidecar that cannot
        // be loaded fails the whole listing.
        auto rec = load_sidecar(bucket, id);
        if (!rec) return std::unexpected(rec.error());
        out.push_back(std::move(*rec));
    }
    return out;
}

EngineResult<void> BlobStore::delete_object(const std::string& bucket, const std::string& key,
                                            WriteCondition* condition) {
    auto hold = hold_writes();
    if (!hold) return std::unexpected(hold.error());
    auto index = bucket_index(bucket);
    if (!index) return std::unexpected(index.error());
    uint64_t id;
    {
        // Held over both the condition check and the erase, so no other holder of this key's
        // stripe can change the object between them. The index lock is taken inside it.
        std::lock_guard stripe((*index)->key_stripe(key));
        if (auto r = check_condition(bucket, key, condition); !r) return std::unexpected(r.error());
        std::unique_lock lock((*index)->lock);
        auto it = (*index)->keys.find(key);
        if (it == (*index)->keys.end()) return std::unexpected(EngineError::blob_not_found(bucket, key));
        // Copied out because the erase invalidates the iterator, and the file paths below are
        // built from the id.
        id = it->second;
        (*index)->keys.erase(it);
        (*index)->objects.erase(id);
    }
    std::error_code ec;
    // The sidecar goes before the data file is queued, so an interruption leaves data without a
    // sidecar and not a sidecar that points at missing data.
    fs::remove(meta_path(bucket, id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory && sync_)
        return std::unexpected(EngineError::io(base::IoError::from_errno(ec.value())));
    // Removing a file changes its directory, so it is the directory that must be flushed for the
    // deletion to survive a crash.
    if (sync_)
        if (auto r = sync_dir(root_ / bucket); !r) return r;
    (void)gc_tx_->send(data_path(bucket, id));
    if (!queue_fts(FtsJob{FtsJob::Kind::Remove, "", bucket, key}))
        log_ops_error("[fts] failed to queue remove job: sending on a closed channel");
    return {};
}

}  // namespace tavri
