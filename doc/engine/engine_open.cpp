// Engine construction: the on-disk open with recovery, the in-memory engine, and teardown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "doc/storage/btree_storage.h"
#include "doc/blob/blob_store.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_index.h"
#include "doc/engine/engine_io.h"
#include "doc/engine/engine_tx_seq.h"
#include "doc/fts/fts_object_index.h"
#include "doc/storage/gsn.h"
#include "doc/storage/read_snapshot.h"

namespace tavri {

namespace fs = std::filesystem;

EngineServices& engine_services() {
    static EngineServices services;
    return services;
}

void Engine::verbose_line(const std::string& line) const {
    if (!verbose_) return;
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    if (log_sink_) log_sink_->info(line);
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + names[i] + "\"";
    }
    return s + "]";
}

// Starts the object full-text workers over the engine's object store and lets the store queue
// its jobs there. Neither holds the other strongly, so dropping the engine frees both.
void start_object_index(std::shared_ptr<ObjectIndexWorkers>& workers,
                        const std::shared_ptr<SharedFtsIndex>& index, const std::shared_ptr<BlobStore>& store) {
    workers = ObjectIndexWorkers::start(index, std::make_shared<BlobObjectReader>(store));
    std::weak_ptr<ObjectIndexWorkers> weak = workers;
    store->set_fts_sink([weak](FtsJob job) {
        auto w = weak.lock();
        return w && w->queue(std::move(job));
    });
}

EngineResult<std::shared_ptr<SharedFtsIndex>> load_fts_index(const fs::path& dir) {
    auto index = FtsIndex::load(dir.string());
    if (!index) return std::unexpected(index.error());
    return std::make_shared<SharedFtsIndex>(std::move(*index));
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += names[i];
    }
    return s;
}

}  // namespace

std::expected<std::shared_ptr<Engine>, EngineError> Engine::open(const fs::path& dir, OpenOptions options) {
    engine_index::install_hooks();
    auto engine = std::shared_ptr<Engine>(new Engine());
    engine->data_dir_ = dir;
    engine->verbose_ = options.verbose;
    engine->log_sink_ = options.log_sink;
    engine->encryption_key_ = options.encryption_key;

    engine->verbose_line("[verbose] opening database at " + dir.string());
    if (auto r = base::make_dirs(dir.string(), 0700); !r) return std::unexpected(EngineError::io(r.error()));

    if (!engine_config::allow_legacy_dat()) {
        std::string list_error;
        auto offenders = legacy_dat_offenders(dir, &list_error);
        if (!list_error.empty()) return std::unexpected(engine_io::io_error_other(list_error));
        if (!offenders.empty()) {
            return std::unexpected(engine_io::io_error_other(
                "legacy .dat collection files detected without matching .btree: [" + joined_names(offenders) +
                "]. The current engine is BTree-only and cannot read this layout \xE2\x80\x94 opening the database "
                "would silently shadow the old data with empty collections. Migrate or delete the .dat files. Set "
                "TAVRI_ALLOW_LEGACY_DAT=1 to bypass (acknowledges data loss)."));
        }
    }

    auto blobs = BlobStore::open(dir, engine->encryption_key_);
    if (!blobs) return std::unexpected(blobs.error());
    engine->blob_store_ = std::move(*blobs);
    engine->verbose_line("[verbose] blob store opened");
    auto fts = load_fts_index(dir);
    if (!fts) return std::unexpected(fts.error());
    engine->fts_index_ = std::move(*fts);
    engine->verbose_line("[verbose] FTS index loaded");

    auto log = TxLog::open(dir);
    if (!log) return std::unexpected(log.error());
    engine->commit_log_ = std::move(*log);
    auto committed = engine->commit_log_->snapshot();
    if (!committed) return std::unexpected(committed.error());
    const std::set<uint64_t> open_time_set = *committed;
    if (!open_time_set.empty())
        engine->verbose_line("[verbose] tx commit log: " + std::to_string(open_time_set.size()) +
                             " committed transactions to recover");
    start_object_index(engine->fts_workers_, engine->fts_index_, engine->blob_store_);
    engine->verbose_line("[verbose] FTS worker threads started");

    if (engine_config::pitr_enabled()) {
        auto gsn = GsnAllocator::open((dir / "_gsn").string(), engine_config::wal_segment_bytes());
        if (!gsn) return std::unexpected(gsn.error());
        engine->gsn_allocator_ = std::move(*gsn);
        engine->verbose_line("[verbose] PITR enabled \xE2\x80\x94 archive sequencer open, next GSN " +
                             std::to_string(engine->gsn_allocator_->peek_next()));
    }

    auto pending = pending_wal_collections(dir);
    if (!pending.empty())
        engine->verbose_line("[verbose] recovering " + std::to_string(pending.size()) +
                             " collection(s) with pending WAL data: " + quoted_list(pending));

    engine->committed_tx_ids_ = std::make_shared<const std::set<uint64_t>>(open_time_set);
    engine->tx_max_idle_ms_ = engine_config::tx_max_idle_secs();
    engine->doc_cache_capacity_.store(DocCache::size_setting());
    engine->snapshot_versions_ = SnapshotVersions::create();

    if (auto& hook = engine_services().load_links) {
        auto links = hook(dir);
        if (!links) return std::unexpected(links.error());
        engine->links_ = *links;
    }

    if (engine->gsn_allocator_) {
        // Kept segments are replayed at every open: ids must not restart (see engine_tx_seq.h).
        auto lease = TxIdLease::open(dir);
        if (!lease) return std::unexpected(engine_io::io_error_invalid_data(lease.error()));
        engine->next_tx_id_.store(lease->first_id());
        engine->tx_id_lease_ = std::make_unique<TxIdLease>(std::move(*lease));
    }

    for (const auto& name : pending) {
        auto c = engine->collection(name);
        if (!c) {
            engine->shutdown();
            return std::unexpected(c.error());
        }
    }
    // With archiving on, the closed segments stay and are replayed again at the next open; the
    // ids of their committed transactions must stay listed or that replay would skip them and
    // let older entries win (and a lease keeps ids from restarting). Without archiving the
    // replay has emptied every log, except those of collections a full device kept from being
    // saved: the ids those still hold stay listed, and the others go.
    if (!engine->gsn_allocator_) {
        const std::set<uint64_t> logged = tx_ids_in_logs(engine->loaded_collections());
        bool trimmed = true;
        if (!open_time_set.empty()) {
            std::vector<uint64_t> done;
            for (uint64_t id : open_time_set)
                if (!logged.contains(id)) done.push_back(id);
            auto r = logged.empty() ? engine->commit_log_->clear() : engine->commit_log_->forget(std::move(done));
            if (!r) {
                trimmed = false;
                base::logf("[tavri] ", "{}: commit log not trimmed at open: {}", dir.string(), r.error().message());
            }
        }
        // Ids start again at every open here. While a kept log or the commit log still names
        // some, new transactions take ids above them: a new commit must never list an id whose
        // older, uncommitted entries a log still holds.
        if (!logged.empty() || !trimmed) {
            uint64_t top = logged.empty() ? 0 : *logged.rbegin();
            if (!trimmed && !open_time_set.empty()) top = std::max(top, *open_time_set.rbegin());
            engine->next_tx_id_.store(top + 1);
        }
    }
    engine->open_complete_ = true;
    return engine;
}

std::expected<std::shared_ptr<Engine>, EngineError> Engine::open_in_memory() {
    engine_index::install_hooks();
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / ("tavri_mem_" + std::to_string(::getpid()) + "_XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp creates a fresh directory with mode 0700 and fails rather than reuse one.
    if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(engine_io::io_error_code(errno, ""));
    auto engine = std::shared_ptr<Engine>(new Engine());
    engine->data_dir_ = fs::path(buf.data());
    engine->in_memory_ = true;
    engine->remove_dir_at_end_ = true;

    auto blobs = BlobStore::open(engine->data_dir_, nullptr);
    if (!blobs) return std::unexpected(blobs.error());
    engine->blob_store_ = std::move(*blobs);
    auto fts = load_fts_index(engine->data_dir_);
    if (!fts) return std::unexpected(fts.error());
    engine->fts_index_ = std::move(*fts);
    auto log = TxLog::open(engine->data_dir_);
    if (!log) return std::unexpected(log.error());
    engine->commit_log_ = std::move(*log);
    start_object_index(engine->fts_workers_, engine->fts_index_, engine->blob_store_);
    engine->tx_max_idle_ms_ = engine_config::tx_max_idle_secs();
    engine->doc_cache_capacity_.store(DocCache::size_setting());
    engine->snapshot_versions_ = SnapshotVersions::create();
    // An in-memory database keeps its links in memory only: the table has no file.
    if (auto& hook = engine_services().load_links) {
        auto links = hook(fs::path());
        if (!links) return std::unexpected(links.error());
        engine->links_ = *links;
    }
    engine->open_complete_ = true;
    return engine;
}

Engine::~Engine() {
    shutdown();
    commit_log_.reset();
    {
        std::unique_lock lock(collections_mutex_);
        collections_.clear();
        collections_changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (remove_dir_at_end_ && !data_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(data_dir_, ec);
    }
}

}  // namespace tavri
