#include "doc/engine/engine_persist.h"

#include <mutex>
#include <shared_mutex>

#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"

namespace tavri::engine_persist {

EngineResult<bool> checkpoint_wal(BtreeStorage& store, const std::function<bool()>& settle) {
    {
        std::unique_lock gate(store.write_gate());
        if (settle && !settle()) return false;
        if (store.inflight_commits().load() != 0) return false;
        if (DocWal* wal = store.wal()) {
            if (auto r = wal->rotate(); !r) return std::unexpected(r.error());
        }
    }
    auto saved = store.save_btree_snapshot(true);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return false;
    store.flush_index_files();
    if (DocWal* wal = store.wal(); wal && !wal->sequencer()) {
        if (auto r = wal->remove_rotated_segments(); !r) return std::unexpected(r.error());
    }
    return true;
}

void persist_all_indexes(Engine& engine) {
    // The handles are copied under the map's read lock; each collection writes its own
    // ".fidx"/".cidx" snapshots so that the next open loads them instead of rebuilding.
    for (auto& [name, store] : engine.loaded_collections()) store->persist_index_snapshots();
}

}  // namespace tavri::engine_persist
