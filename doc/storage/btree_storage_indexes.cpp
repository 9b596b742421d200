// The store's index sets restored at open and written with its files, through index_persist.
#include "doc/storage/btree_storage_indexes.h"

#include "doc/index/index_persist.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"

namespace tavri {

namespace btree_storage {

// Hands over a document walk rather than the documents, so decoding happens only if the callee
// runs it. The lambda borrows the store by reference and must not outlive it.
EngineResult<void> load_indexes(BtreeStorage& store, const IndexLoadContext& ctx) {
    auto documents = [&store](const std::function<void(base::Document)>& visit) {
        (void)store.for_each_document([&](uint64_t, std::string_view payload) -> EngineResult<void> {
            // A payload that does not decode is skipped and the walk continues.
            if (auto d = doc_codec::decode(payload)) visit(std::move(*d));
            return {};
        });
    };
    return index_persist::load_indexes(store.indexes(), ctx, documents);
}

void flush_indexes(BtreeStorage& store) {
    if (store.is_disk_first()) index_persist::flush_index_files(store.indexes());
}

}  // namespace btree_storage

// Passes the live count and next id as they stand now, the same two counters that open puts into
// IndexLoadContext.
void BtreeStorage::persist_index_snapshots() {
    index_persist::persist_collection_indexes(indexes(), dir(), name(), is_disk_first(), live_count(),
                                              peek_next_id());
}

}  // namespace tavri
