// Seam between the store open and the index module: the loader and flusher it installs.
#include "doc/storage/btree_storage_indexes.h"

#include <atomic>

namespace tavri::btree_storage {

namespace {
std::atomic<IndexLoader> g_loader{nullptr};
std::atomic<IndexFlusher> g_flusher{nullptr};
}  // namespace

void set_index_loader(IndexLoader loader) { g_loader.store(loader); }
void set_index_flusher(IndexFlusher flusher) { g_flusher.store(flusher); }

EngineResult<void> load_indexes(BtreeStorage& store, const IndexLoadContext& ctx) {
    if (auto l = g_loader.load()) return l(store, ctx);
    return {};
}

void flush_indexes(BtreeStorage& store) {
    if (auto f = g_flusher.load()) f(store);
}

}  // namespace tavri::btree_storage
