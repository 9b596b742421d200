// Reads of one field index's key range with the documents' ids, for callers that walk a
// numbered series (a broker's queued messages) and later delete what they read by id.
#include <mutex>
#include <shared_mutex>

#include "doc/common/doc_codec.h"
#include "doc/engine/engine.h"
#include "doc/index/index_sets.h"
#include "doc/index/paged_field_index.h"
#include "doc/storage/btree_storage.h"

namespace tavri {

std::expected<std::vector<IndexedDocument>, EngineError> Engine::read_index_range(std::string_view name,
                                                                                  std::string_view field,
                                                                                  const base::Document& lowest,
                                                                                  const base::Document& highest,
                                                                                  uint64_t limit) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    const BtreeStorage& store = **store_r;
    std::vector<uint64_t> ids;
    {
        auto& sets = store.indexes();
        std::shared_lock l(sets.field_lock);
        auto it = sets.field.find(std::string(field));
        if (it == sets.field.end() || it->second.staging())
            return std::unexpected(EngineError::index_not_found(std::string(field)));
        if (limit == 0) return std::vector<IndexedDocument>{};
        it->second.visit_range(KeyBound::included(IndexValue::from_json(lowest)),
                               KeyBound::included(IndexValue::from_json(highest)), [&](uint64_t id) {
                                   ids.push_back(id);
                                   return ids.size() < limit;
                               });
    }
    // Read outside the index lock; one deleted since is passed over. Nothing enters the document
    // cache: such a series is read once.
    std::vector<IndexedDocument> out;
    out.reserve(ids.size());
    for (uint64_t id : ids) {
        auto payload = store.read_payload(id);
        if (!payload) return std::unexpected(payload.error());
        if (!*payload) continue;
        auto doc = doc_codec::decode(**payload);
        if (!doc) return std::unexpected(std::move(doc.error()));
        out.push_back(IndexedDocument{id, std::move(*doc)});
    }
    return out;
}

}  // namespace tavri
