// Composite and vector index maintenance of the write paths.
#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/vector.h"

namespace tavri::btree_collection {

void composite_insert(IndexSets& ix, uint64_t id, const base::Document& doc) {
    for (auto& ci : ix.composite)
        if (ci) ci->insert_document(id, doc);
}

void composite_update(IndexSets& ix, uint64_t id, const base::Document& prev, const base::Document& next,
                      const TouchedPaths& touched) {
    for (auto& ci : ix.composite) {
        if (!ci || ci->fields().empty()) continue;
        bool relevant = touched.all;
        for (const auto& f : ci->fields()) relevant = relevant || touched.relates(f);
        if (relevant) ci->update_document(id, prev, next);
    }
}

// A vector of the wrong dimension is refused by the index; the write goes on without it.
void vector_add(IndexSets& ix, uint64_t id, const base::Document& doc) {
    for (auto& [field, vi] : ix.vector)
        if (vi) (void)vi->add(id, doc);
}

void vector_replace(IndexSets& ix, uint64_t id, const base::Document& doc) {
    for (auto& [field, vi] : ix.vector) {
        if (!vi) continue;
        vi->remove(id);
        (void)vi->add(id, doc);
    }
}

}  // namespace tavri::btree_collection
