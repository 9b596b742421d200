// Background threads of an engine (sync, archiver starters), the sync thread's passes and the
// shutdown pass.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/thread.h"
#include "src/storage/archive.h"
#include "src/storage/btree_storage.h"
#include "src/engine/engine.h"
#include "src/engine/engine_io.h"
#include "src/engine/engine_persist.h"
#include "src/fts/fts_object_index.h"

namespace tavri {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void spawn_failed(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Save step of one collection; false when the pass must count as incomplete.
bool save_collection(BtreeStorage& store) {
    if (!store.changed()) return true;
    // A log whose flush failed holds writes answered as errors that are still applied in memory:
    // saving now would make them durable. The store stays unsaved until it is reopened.
    if (store.has_wal() && store.wal()->failed()) return false;
    store.set_changed(false);
    if (store.inflight_commits().load() != 0) {
        store.set_changed(true);
        return false;
    }
    uint64_t threshold = engine_config::wal_checkpoint_bytes();
    uint64_t wal_len = store.has_wal() ? store.wal()->file_len() : 0;
    if (threshold != 0 && wal_len >= threshold) {
        auto r = engine_persist::checkpoint_wal(store);
        if (!r || !*r) {
            store.set_changed(true);
            return false;
        }
        return true;
    }
    auto saved = store.save_btree_snapshot(true);
    if (!saved || !*saved) {
        store.set_changed(true);
        return false;
    }
    store.flush_index_files();
    if (store.should_compact()) (void)store.compact();
    return true;
}

}  // namespace

void Engine::wait_for_commit_handovers() {
    uint64_t target = commit_sequence_.load();
    std::unique_lock lock(commit_turn_mutex_);
    commit_turn_cv_.wait(lock, [&] { return commit_turn_ >= target; });
}

void Engine::start_background_threads(const std::shared_ptr<Engine>& engine, std::chrono::milliseconds sync_interval) {
    {
        auto [tx, rx] = make_stop_channel();
        try {
            std::thread t = base::spawn_named("tavri-sync", [rx = rx, sync_interval, engine]() mutable {
                Engine::run_sync_thread(std::move(rx), sync_interval, std::move(engine));
            });
            t.detach();
        } catch (const std::system_error&) {
            spawn_failed("failed to spawn sync thread");
        }
        engine->sync_stop_.install(std::move(tx));
    }
    if (!engine->gsn_allocator_) return;
    std::string archive = archive::archive_dir(engine->data_dir_.string());
    auto interval = std::chrono::seconds(engine_config::archive_interval_secs());
    uint64_t retention = engine_config::archive_retention_hours();
    auto [tx, rx] = make_stop_channel();
    try {
        // The thread holds the engine so that it is not released while a pass runs.
        std::thread t = base::spawn_named("tavri-archiver", [rx = rx, archive, interval, retention, engine]() mutable {
            archive::run_archiver_loop(std::move(rx), engine->data_dir_.string(), archive, engine->encryption_key_,
                                       interval, retention);
        });
        t.detach();
    } catch (const std::system_error&) {
        spawn_failed("failed to spawn archiver thread");
    }
    engine->archiver_stop_.install(std::move(tx));
}

void Engine::sync_pass() {
    std::vector<uint64_t> ids;
    {
        std::unique_lock lock(commit_lock_);
        wait_for_commit_handovers();
        if (auto snap = commit_log_->snapshot(); snap) ids.assign(snap->begin(), snap->end());
    }
    bool complete = true;
    for (auto& [name, store] : loaded_collections())
        if (!save_collection(*store)) complete = false;
    // With archiving on, kept segments are replayed at every open: their committed ids stay.
    if (complete && !ids.empty() && !gsn_allocator_) (void)commit_log_->forget(std::move(ids));
}

void Engine::run_sync_thread(StopReceiver stop, std::chrono::milliseconds period, std::shared_ptr<Engine> engine) {
    uint64_t pms = std::max<uint64_t>(static_cast<uint64_t>(period.count()), 1);
    uint64_t every = std::max<uint64_t>(10000 / pms, 1);
    uint64_t passes = 0;
    for (;;) {
        if (stop.wait_for(period)) break;
        if (engine->commit_sync_failed()) continue;
        engine->sync_pass();
        if (++passes % every == 0) engine_persist::persist_all_indexes(*engine);
    }
    for (auto& [name, store] : engine->loaded_collections()) (void)save_collection(*store);
    engine_persist::persist_all_indexes(*engine);
}

void Engine::shutdown() {
    std::lock_guard guard(shutdown_mutex_);
    scheduler_stop_.stop();
    sync_stop_.stop();
    alerts_stop_.stop();
    ttl_stop_.stop();
    archiver_stop_.stop();
    // Drains the queued object jobs and writes what they left pending (once; later calls do nothing).
    if (fts_workers_)
        if (auto r = fts_workers_->shutdown(); !r)
            std::fprintf(stderr, "[fts] shutdown flush failed: %s\n", r.error().message().c_str());
    if (!commit_log_) return;  // an open that failed before the commit log existed

    if (gsn_allocator_) {
        std::string archive = archive::archive_dir(data_dir_.string());
        {
            std::shared_lock lock(collections_mutex_);
            for (auto& [name, store] : collections_)
                if (store->has_wal()) (void)store->wal()->rotate();
        }
        if (auto r = archive::run_archive_pass(data_dir_.string(), archive, encryption_key_); !r)
            std::fprintf(stderr, "[archiver] shutdown pass failed: %s\n", r.error().message().c_str());
    }
    wait_for_commit_handovers();
    if (!commit_sync_failed_.load()) {
        bool ok = true;
        {
            std::shared_lock lock(collections_mutex_);
            for (auto& [name, store] : collections_) {
                if (store->has_wal() && store->wal()->failed()) {
                    ok = false;  // see save_collection: never save over a failed flush
                    continue;
                }
                auto saved = store->save_btree_snapshot(false);
                if (!saved) {
                    ok = false;
                    continue;
                }
                store->flush_index_files();
                store->set_changed(false);
                DocWal* wal = store->wal();
                if (wal && !wal->sequencer()) {
                    if (!wal->remove_rotated_segments()) {
                        ok = false;
                        continue;
                    }
                }
                if (!wal) continue;
                if (store->lazy_sync()) {
                    if (!wal->truncate()) ok = false;
                } else if (!wal->sync()) {
                    ok = false;
                }
            }
        }
        // Archiving keeps segments that later opens replay: their ids stay listed.
        if (ok && !gsn_allocator_ && open_complete_) (void)commit_log_->clear();
    }
    engine_persist::persist_all_indexes(*this);
}

}  // namespace tavri
