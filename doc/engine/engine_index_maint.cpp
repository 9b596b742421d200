/*
 * Compares the old and new version of a document under each field index's path, so that an index
 * is touched only when its value appeared, changed or vanished. Text and geo entries are rewritten
 * or removed without such a comparison.
 */
#include "doc/engine/engine_index_maint.h"

#include <mutex>
#include <shared_mutex>

#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/document_path.h"
#include "doc/index/paged_field_index.h"

namespace tavri::engine_index {

void replace_in_indexes(BtreeStorage& store, uint64_t id, const base::Document* before, const base::Document* after) {
    IndexSets& ix = store.indexes();
    for (auto& [path, index] : ix.field) {
        const base::Document* old_v = before ? document::get_path(*before, index.field_path()) : nullptr;
        const base::Document* new_v = after ? document::get_path(*after, index.field_path()) : nullptr;
        if (old_v == nullptr && new_v == nullptr) continue;
        if (old_v && new_v && *old_v == *new_v) continue;
        // Old entries go out before new ones come in; the reverse order could remove what was just
        // inserted under the same id.
        if (before) index.remove_document(id, *before);
        if (after) index.insert_document(id, *after);
    }
    if (ix.text) {
        if (after)
            ix.text->index_document(id, *after);
        else
            ix.text->remove_document(id);
    }
}

void replace_in_geo(BtreeStorage& store, uint64_t id, const base::Document* after) {
    IndexSets& ix = store.indexes();
    // Taken here, so the caller must not hold it already.
    std::unique_lock lock(ix.geo_lock);
    for (auto& [path, index] : ix.geo) {
        if (after)
            index.insert(id, document::get_path(*after, path));
        else
            index.remove(id);
    }
}

}  // namespace tavri::engine_index
