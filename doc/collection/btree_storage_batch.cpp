// Batch append over BtreeStorage's public interface.
#include "doc/collection/btree_storage_batch.h"

#include <mutex>
#include <shared_mutex>

#include "doc/collection/btree_collection_delete.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/fts/fts_text_index.h"
#include "doc/index/geo.h"
#include "doc/index/index.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"
#include "doc/index/vector.h"
#include "doc/storage/wal.h"

namespace tavri::btree_storage {

bool indexes_need_documents(BtreeStorage& store) {
    IndexSets& sets = store.indexes();
    std::shared_lock gl(sets.geo_lock);
    return !sets.field.empty() || !sets.composite.empty() || sets.text || !sets.vector.empty() || !sets.geo.empty();
}

std::expected<std::vector<uint64_t>, EngineError> append_batch(BtreeStorage& store, std::vector<BatchItem> items) {
    std::vector<uint64_t> ids;
    if (items.empty()) return ids;
    WalDurability durable;
    {
        std::shared_lock gate(store.write_gate());
        IndexSets& sets = store.indexes();
        IndexWriteLocks locks(sets);

        // One log append for the whole batch; its flush is waited for once every lock is released,
        // and overlaps the work below. The payloads travel in the log entries and come back out
        // of them: no copy.
        std::vector<DocWalEntry> entries(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            entries[i].kind = DocWalEntry::Kind::Insert;
            entries[i].doc_id = items[i].id;
            entries[i].payload = std::move(items[i].payload);
        }
        auto logged = append_deferred(store.wal(), entries, store.lazy_sync());
        for (size_t i = 0; i < items.size(); ++i) items[i].payload = std::move(entries[i].payload);
        entries.clear();
        if (!logged) return std::unexpected(logged.error());
        durable = *logged;

        const bool any_index = indexes_need_documents(store);
        // New documents enter the document cache when they are read, not as they are written:
        // a stream of writes nobody reads back would otherwise fill it.
        const bool retain = any_index;

        // Records. A failed write is not answered with success: the documents already stored are
        // taken out again and delete entries are logged, so replay does not bring the batch back.
        for (size_t i = 0; i < items.size(); ++i) {
            // The payload is needed again only to index an item that came without its document.
            const bool keep = any_index && !items[i].document;
            auto stored = store.append_document(items[i].id, keep ? items[i].payload : std::move(items[i].payload));
            if (!stored) {
                std::vector<DocWalEntry> undo;
                for (size_t j = 0; j < items.size(); ++j) {
                    if (j < i) store.remove_document(items[j].id);
                    DocWalEntry e;
                    e.kind = DocWalEntry::Kind::Delete;
                    e.doc_id = items[j].id;
                    undo.push_back(std::move(e));
                }
                if (auto u = append_deferred(store.wal(), undo, store.lazy_sync())) durable.cover(*u);
                locks.unlock();
                gate.unlock();
                (void)durable.wait();
                return std::unexpected(stored.error());
            }
        }

        ids.reserve(items.size());
        for (auto& it : items) {
            ids.push_back(it.id);
            if (!retain) continue;
            // An item may come without its document; every index must still see it.
            if (!it.document && any_index) {
                auto decoded = doc_codec::decode(it.payload);
                if (decoded) it.document = std::make_shared<const base::Document>(std::move(*decoded));
            }
            if (!it.document) continue;
            const base::Document& doc = *it.document;
            for (auto& [key, ix] : sets.field) ix.insert_document(it.id, doc);
            for (auto& comp : sets.composite) comp->insert_document(it.id, doc);
            if (sets.text) sets.text->index_document(it.id, doc);
            for (auto& [path, v] : sets.vector) (void)v->add(it.id, doc);
            {
                std::unique_lock gl(sets.geo_lock);
                for (auto& [path, g] : sets.geo) g.insert(it.id, query::lookup_path(doc, path));
            }
        }
        store.set_changed(true);
    }
    if (auto r = durable.wait(); !r) {
        // The failed flush cut the entries from the log: the store lets go of the documents too.
        for (uint64_t id : ids) btree_collection::forget_document(store, id);
        return std::unexpected(std::move(r.error()));
    }
    return ids;
}

}  // namespace tavri::btree_storage
