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
    // The first record the store could not take, a replacement's or a new document's: the batch
    // fails, its new documents undone.
    std::optional<EngineError> unapplied;
    {
        std::shared_lock gate(store.write_gate());
        IndexSets& sets = store.indexes();
        IndexWriteLocks locks(sets);

        const bool any_index = indexes_need_documents(store);
        bool any_replacement = false;
        for (const auto& it : items)
            if (it.replaces) store.prefetch(it.id);
        for (const auto& it : items) {
            if (!it.replaces) continue;
            any_replacement = true;
            // Without the old document no index could let go of its entries.
            if (any_index)
                return std::unexpected(
                    EngineError::invalid_query("a document is replaced in place only in a collection without indexes"));
            if (!store.contains(it.id))
                return std::unexpected(
                    EngineError::invalid_query("document " + std::to_string(it.id) + " is not there to replace"));
        }

        // One log append for the whole batch; its flush is waited for once every lock is released,
        // and overlaps the work below. The payloads travel in the log entries and come back out
        // of them: no copy.
        std::vector<DocWalEntry> entries(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            entries[i].kind = items[i].replaces ? DocWalEntry::Kind::Update : DocWalEntry::Kind::Insert;
            entries[i].doc_id = items[i].id;
            entries[i].payload = std::move(items[i].payload);
        }
        auto logged = append_deferred(store.wal(), entries, store.lazy_sync());
        for (size_t i = 0; i < items.size(); ++i) items[i].payload = std::move(entries[i].payload);
        entries.clear();
        if (!logged) return std::unexpected(logged.error());
        durable = *logged;

        // New documents enter the document cache when they are read, not as they are written:
        // a stream of writes nobody reads back would otherwise fill it.
        const bool retain = any_index;

        // Replacements first: one not stored stays in the log, which the store keeps until an
        // open replays it (append_document and append_documents mark it). The records they
        // supersede are marked dead together. A disk-first store takes each part's records in one
        // group append, whose error stops the part where it happened; memory mode moves each
        // payload in, each replacement whatever became of the others.
        const bool grouped = store.is_disk_first();
        std::vector<uint64_t> group_ids;
        std::vector<std::string_view> group_payloads;
        auto store_group = [&](bool replacements, std::vector<uint64_t>& dead) -> size_t {
            group_ids.clear();
            group_payloads.clear();
            for (const auto& it : items) {
                if (it.replaces != replacements) continue;
                group_ids.push_back(it.id);
                group_payloads.push_back(it.payload);
            }
            auto made = store.append_documents(group_ids, group_payloads, dead);
            if (made.error && !unapplied) unapplied = std::move(made.error);
            return made.stored;
        };
        if (any_replacement) {
            std::vector<uint64_t> dead;
            if (grouped) {
                (void)store_group(true, dead);  // group_ids: every replacement's id
            } else {
                group_ids.clear();
                for (auto& it : items) {
                    if (!it.replaces) continue;
                    group_ids.push_back(it.id);
                    auto stored = store.append_document(it.id, std::move(it.payload), nullptr, &dead);
                    if (!stored && !unapplied) unapplied = std::move(stored.error());
                }
            }
            // The cached copies of every replaced document go, stored or not, a shard's lock at a
            // time rather than two locks per document.
            store.doc_bytes_cache().remove_many(group_ids);
            store.doc_cache().remove_many(group_ids);
            if (!dead.empty() && store.record_file()) store.record_file()->mark_dead_many(dead);
        }

        // Records of the new documents. A failed write (or a replacement's) is not answered with
        // success: the new documents already stored are taken out again and delete entries are
        // logged for all of them, so replay does not bring them back.
        size_t stored_new = 0;  // items before this place have their records
        if (!unapplied && grouped) {
            std::vector<uint64_t> dead;  // a new id supersedes nothing, but a record found there goes
            const size_t made = store_group(false, dead);
            if (!dead.empty() && store.record_file()) store.record_file()->mark_dead_many(dead);
            // Replacements come before, between or after the new documents: the place after the
            // last new document stored.
            for (size_t seen = 0; stored_new < items.size() && (seen < made || items[stored_new].replaces);
                 ++stored_new)
                if (!items[stored_new].replaces) ++seen;
        } else if (!unapplied) {
            for (; stored_new < items.size(); ++stored_new) {
                BatchItem& it = items[stored_new];
                if (it.replaces) continue;
                // The payload is needed again only to index an item that came without its document.
                const bool keep = any_index && !it.document;
                auto stored = store.append_document(it.id, keep ? it.payload : std::move(it.payload));
                if (!stored) {
                    unapplied = std::move(stored.error());
                    break;
                }
            }
        }
        if (unapplied) {
            std::vector<DocWalEntry> undo;
            for (size_t j = 0; j < items.size(); ++j) {
                if (items[j].replaces) continue;
                if (j < stored_new) store.remove_document(items[j].id);
                DocWalEntry e;
                e.kind = DocWalEntry::Kind::Delete;
                e.doc_id = items[j].id;
                undo.push_back(std::move(e));
            }
            if (!undo.empty())
                if (auto u = append_deferred(store.wal(), undo, store.lazy_sync())) durable.cover(*u);
            locks.unlock();
            gate.unlock();
            (void)durable.wait();
            return std::unexpected(std::move(*unapplied));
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
    auto flushed = durable.wait();
    if (!flushed) {
        // The failed flush cut the entries from the log: the store lets go of the new documents
        // too (a replacement stays until the collection is reopened, see the head).
        for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].replaces) btree_collection::forget_document(store, ids[i]);
        return std::unexpected(std::move(flushed.error()));
    }
    return ids;
}

}  // namespace tavri::btree_storage
