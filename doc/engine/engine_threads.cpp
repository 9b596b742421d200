// Background threads of an engine (sync, archiver starters), the sync thread's passes and the
// shutdown pass.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/thread.h"
#include "doc/blob/blob_store.h"
#include "doc/storage/archive.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_io.h"
#include "doc/engine/engine_persist.h"
#include "doc/fts/fts_object_index.h"

namespace tavri {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void spawn_failed(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A log no larger than this is never checkpointed for its size relative to the store.
constexpr uint64_t kRelativeCheckpointFloor = 1u << 20;

// A log holding entries of at least this many transactions is emptied even while its store is
// being written: the commit log keeps their ids until then.
constexpr size_t kTxIdsBeforeCheckpoint = 16384;

// The log holds transactional entries whose ids the commit log keeps for as long as a replay
// could meet them: emptying the log is what lets it forget them (with archiving on the segments
// stay anyway, and so do the ids).
bool holds_tx_entries(BtreeStorage& store) {
    DocWal* wal = store.wal();
    return wal && !wal->sequencer() && wal->has_tx_entries();
}

// Whether the save step of a written store empties the log (checkpoint) instead of saving in
// place:
// - the log reached the configured size;
// - the log outgrew twice the store's live data (from 1 MiB on): such a log mostly holds versions
//   the store has replaced; it wastes the disk, and on a full disk it is what fills it;
// - the log holds entries of many transactions (their ids fill the commit log).
// A store that is written all the time is saved in place otherwise: a checkpoint creates, renames
// and removes files, and each of those costs the file system a journal commit that every other
// flush on the device then waits behind. A store whose log holds transactional entries is
// checkpointed at the first pass that finds it unwritten (see save_collection).
// A configured size of 0 turns both size rules off.
bool checkpoint_due(BtreeStorage& store) {
    DocWal* wal = store.wal();
    if (!wal) return false;
    if (!wal->sequencer() && wal->tx_id_count() >= kTxIdsBeforeCheckpoint) return true;
    const uint64_t threshold = engine_config::wal_checkpoint_bytes();
    if (threshold == 0) return false;
    const uint64_t len = wal->file_len();
    return len >= threshold || (len >= kRelativeCheckpointFloor && len / 2 >= store.live_bytes());
}

// Save step of one collection; false when the pass must count as incomplete. `settle` makes the
// deferred commits durable (they count as in flight until then, and a store with commits in
// flight is not saved); the checkpoint runs it with the store's writers held off, so that a
// steady stream of deferred commits does not keep the store from ever being saved.
bool save_collection(BtreeStorage& store, const std::function<bool()>& settle = {}) {
    if (!store.changed()) {
        // Saved already, but its log still holds transactions: empty it now that it is quiet.
        if (!holds_tx_entries(store) || (store.has_wal() && store.wal()->failed())) return true;
        auto r = engine_persist::checkpoint_wal(store, settle);
        return r && *r;
    }
    // A log whose flush failed holds writes answered as errors that are still applied in memory:
    // saving now would make them durable. The store stays unsaved until it is reopened.
    if (store.has_wal() && store.wal()->failed()) return false;
    // A store due for compaction is compacted before it is saved: the records it buffered since
    // the last pass are mostly superseded by then (under steady overwrites nearly all), and the
    // compaction copies the live ones straight from the buffer into the new file, which it
    // flushes and puts in place itself. Saved first, the whole buffer would be written to a file
    // about to be removed.
    if (store.should_compact()) (void)store.compact();
    store.set_changed(false);
    const bool checkpoint = checkpoint_due(store);
    if (settle && !checkpoint && !settle()) {
        store.set_changed(true);
        return false;
    }
    if (!checkpoint && store.inflight_commits().load() != 0) {
        store.set_changed(true);
        return false;
    }
    if (checkpoint) {
        auto r = engine_persist::checkpoint_wal(store, settle);
        if (!r || !*r) {
            store.set_changed(true);
            return false;
        }
    } else {
        auto saved = store.save_btree_snapshot(true);
        if (!saved || !*saved) {
            store.set_changed(true);
            return false;
        }
        store.flush_index_files_when_due();
    }
    // Still due: the compaction above was skipped (a commit in flight, settled by the save) or
    // failed. Either road: a store under steady overwrites takes the checkpoint one at nearly
    // every pass, and its record file would grow without end if only the other compacted it.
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
    auto stores = loaded_collections();
    // A failed flush leaves the deferred writes in memory only: no save may make them durable.
    auto settle = [this] { return deferred_count_.load() == 0 || flush_deferred_commits().has_value(); };
    for (auto& [name, store] : stores)
        if (!save_collection(*store, settle)) complete = false;
    // With archiving on, kept segments are replayed at every open: their committed ids stay.
    if (!complete || ids.empty() || gsn_allocator_) return;
    // A saved store does not mean an emptied log: ids whose entries a log still holds stay listed,
    // or the next open would skip those entries and replay older ones over the saved state.
    std::set<uint64_t> logged = tx_ids_in_logs(stores);
    std::erase_if(ids, [&](uint64_t id) { return logged.contains(id); });
    if (!ids.empty()) (void)commit_log_->forget(std::move(ids));
}

std::set<uint64_t> Engine::tx_ids_in_logs(const std::vector<std::pair<std::string, SharedStore>>& stores) {
    std::set<uint64_t> out;
    for (auto& [name, store] : stores)
        if (DocWal* wal = store->wal()) out.merge(wal->logged_tx_ids());
    return out;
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
    // Object writes under way finish and later ones are refused before the index workers drain,
    // so none is stored with its index job refused by closed workers.
    if (blob_store_) blob_store_->close_writes();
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
    // The ids this pass may drop from the commit log: those of commits applied before the saves
    // below. Requests may still run meanwhile; a commit that lands later keeps its id listed.
    std::optional<std::set<uint64_t>> committed_before;
    (void)flush_deferred_commits();  // a failure sets commit_sync_failed_, which skips the saves
    {
        std::unique_lock lock(commit_lock_);
        wait_for_commit_handovers();
        if (auto snap = commit_log_->snapshot(); snap) committed_before = std::move(*snap);
    }
    if (!commit_sync_failed_.load()) {
        bool ok = true;
        {
            std::shared_lock lock(collections_mutex_);
            for (auto& [name, store] : collections_) {
                if (store->has_wal() && store->wal()->failed()) {
                    ok = false;  // see save_collection: never save over a failed flush
                    continue;
                }
                if (shutdown_save_hook_) shutdown_save_hook_(name);
                // Requests may still write during the pass. A write between the save and the
                // truncation below would be acknowledged, in no snapshot and in no log: writers
                // wait until this store is saved and its log settled.
                std::unique_lock gate(store->write_gate());
                // A commit whose writes reached the store after the commit log was read above is
                // not decided yet: saved now, a memory store would keep writes of a transaction
                // that is never recorded (the process may end first), with their log entries
                // dropped below, while its other collections replay without them. It holds no
                // gate, so it ends while this one is held; a failed one leaves nothing to save.
                // A deferred one made since the flush above stays in flight until made durable.
                if (deferred_count_.load() != 0) (void)flush_deferred_commits();
                store->wait_for_inflight_commits();
                if (commit_sync_failed_.load()) {
                    ok = false;
                    break;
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
                    // With archiving the segments stay and every open replays them: a live log
                    // dropped beside them would let their older entries win over the writes it
                    // held (requests write during the pass, after the rotation above), so a
                    // deleted document would come back. The live log joins the segments instead.
                    if (!(wal->sequencer() ? wal->rotate() : wal->truncate())) ok = false;
                } else if (!wal->sync()) {
                    ok = false;
                }
            }
        }
        // Archiving keeps segments that later opens replay: their ids stay listed. So do the ids
        // whose entries a kept log still holds (lazy sync off): the next open replays them.
        if (ok && !gsn_allocator_ && open_complete_ && committed_before) {
            std::set<uint64_t> logged = tx_ids_in_logs(loaded_collections());
            std::vector<uint64_t> done;
            for (uint64_t id : *committed_before)
                if (!logged.contains(id)) done.push_back(id);
            if (!done.empty()) (void)commit_log_->forget(std::move(done));
        }
    }
    engine_persist::persist_all_indexes(*this);
}

}  // namespace tavri
