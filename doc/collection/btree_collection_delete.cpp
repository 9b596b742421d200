// Delete by query.
#include "doc/collection/btree_collection_delete.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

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

namespace tavri::btree_collection {

namespace {

struct Candidate {
    uint64_t id;
    std::shared_ptr<const base::Document> doc;
};

constexpr uint64_t kFirstPage = 4096;
constexpr size_t kSweepAfter = 100;

uint64_t now_micros_since_epoch() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

std::unordered_set<std::string> published_paths(const FieldIndexTable& table) {
    std::unordered_set<std::string> out;
    for (const auto& [key, ix] : table)
        if (!ix.staging()) out.insert(key);
    return out;
}

// Takes one document out of the store, its caches and every index; the caller holds the index
// locks (field, composite, text, vector) exclusively. `known` is the version the caller collected.
void unlink_locked(BtreeStorage& store, IndexSets& sets, uint64_t id, const base::Document* known,
                   std::optional<base::Document>& current, bool any_field) {
    // The version the indexes hold now: a concurrent update may have replaced the candidate
    // between collection and these locks, and its keys must go as well.
    if (any_field) current = store.get_document_cloned(id);
    store.remove_document(id);
    store.doc_bytes_cache().remove(id);
    store.doc_cache().remove(id);
    auto unindex = [&](const base::Document& doc) {
        for (auto& [key, ix] : sets.field) ix.remove_document(id, doc);
        for (auto& comp : sets.composite) comp->unindex_document(id, doc);
    };
    if (known) unindex(*known);
    if (current && (!known || !(*current == *known))) unindex(*current);
    if (sets.text) sets.text->remove_document(id);
    for (auto& [path, v] : sets.vector) v->remove(id);
    std::unique_lock gl(sets.geo_lock);
    for (auto& [path, g] : sets.geo) g.remove(id);
}

// Refuses the whole deletion when one candidate is under a write-once lock; else logs one
// delete entry per candidate in one append, to be flushed once the locks are released.
std::expected<void, EngineError> refuse_locked_then_log(BtreeStorage& store, const std::vector<Candidate>& cands,
                                                        WalDurability& durable) {
    if (WormLocks* worm = store.worm_locks()) {
        uint64_t now = now_micros_since_epoch();
        for (const auto& c : cands)
            if (worm->is_locked(c.id, now)) {
                auto until = worm->locked_until(c.id);
                return std::unexpected(EngineError::document_worm_locked(store.name(), c.id, until ? *until : 0, now));
            }
    }

    std::vector<DocWalEntry> entries;
    entries.reserve(cands.size());
    for (const auto& c : cands) {
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Delete;
        e.doc_id = c.id;
        entries.push_back(std::move(e));
    }
    auto logged = append_deferred(store.wal(), entries, store.lazy_sync());
    if (!logged) return std::unexpected(logged.error());
    durable = *logged;
    return {};
}

// Takes each candidate out of the store and its indexes (under the index write locks), with
// its document when asked for; one already gone (a concurrent delete) is skipped.
void unlink_each(BtreeStorage& store, IndexSets& sets, std::vector<Candidate>& cands, bool any_field,
                 bool return_documents, DeleteResult& result) {
    for (auto& c : cands) {
        // A concurrent delete may have taken it since it was collected: not deleted here.
        if (!store.contains(c.id)) continue;
        std::optional<base::Document> current;
        unlink_locked(store, sets, c.id, c.doc.get(), current, any_field);
        result.deleted_ids.push_back(c.id);
        if (return_documents) {
            if (c.doc) result.deleted_documents.push_back(*c.doc);
            else result.deleted_documents.push_back(current ? std::move(*current) : base::Document());
        }
    }
    if (result.deleted_ids.size() > kSweepAfter)
        for (auto& [key, ix] : sets.field) ix.sweep_empty_entries();
}

std::expected<DeleteResult, EngineError> delete_locked(BtreeStorage& store, const base::Document& filter_doc,
                                                       std::optional<uint64_t> limit, bool return_documents,
                                                       WalDurability& durable) {
    std::shared_lock gate(store.write_gate());
    DeleteResult result;
    if (limit && *limit == 0) return result;
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(compiled.error());
    const Filter& filter = *compiled;
    IndexSets& sets = store.indexes();

    bool need_documents = return_documents;
    {
        std::shared_lock l(sets.field_lock);
        need_documents = need_documents || !sets.field.empty();
    }
    {
        std::shared_lock l(sets.composite_lock);
        need_documents = need_documents || !sets.composite.empty();
    }

    std::vector<Candidate> cands;
    std::unordered_set<uint64_t> seen;
    auto full = [&]() { return limit && cands.size() >= *limit; };
    auto take = [&](uint64_t id, std::shared_ptr<const base::Document> doc) {
        if (!seen.insert(id).second) return;
        cands.push_back({id, need_documents ? std::move(doc) : nullptr});
    };

    bool scanned = false;
    {
        std::shared_lock fl(sets.field_lock);
        if (limit) {
            bool eligible = filter.index_eligible(published_paths(sets.field));
            uint8_t outcome = query::index_candidates(filter, sets.field, [&](uint64_t id) {
                auto doc = store.get_document(id);
                if (!doc) return true;
                if ((eligible || filter.matches(*doc)) && store.contains(id)) take(id, doc);
                return !full();
            }, &store);
            scanned = outcome != 2;
        }
        if (!scanned) {
            std::optional<IdSet> set;
            {
                std::shared_lock cl(sets.composite_lock);
                set = query::candidate_ids(sets.field, sets.geo, sets.geo_lock, filter, &store);
            }
            if (set) {
                scanned = true;
                for (uint64_t id : *set) {
                    if (full()) break;
                    if (!store.contains(id)) continue;
                    auto doc = store.get_document_cloned(id);
                    if (!doc) continue;
                    if (!filter.matches(*doc)) continue;
                    take(id, std::make_shared<const base::Document>(std::move(*doc)));
                }
            }
        }
    }
    if (!scanned) {
        uint64_t cap = std::max<uint64_t>(kFirstPage, store.live_count() / 4);
        uint64_t page = kFirstPage;
        std::optional<uint64_t> after;
        std::optional<uint64_t> bound;
        while (!full()) {
            auto [ids, largest] = store.id_page(after, bound, page);
            if (!bound) bound = largest;
            for (uint64_t id : ids) {
                if (full()) break;
                auto payload = store.get_payload(id);
                if (!payload) continue;
                std::shared_ptr<const base::Document> doc = store.cached_document(id);
                if (!doc) {
                    auto d = doc_codec::decode(*payload);
                    if (!d) return std::unexpected(d.error());
                    doc = std::make_shared<const base::Document>(std::move(*d));
                }
                if (filter.matches(*doc)) take(id, doc);
            }
            if (ids.size() < page) break;
            after = ids.back();
            page = std::min(cap, page * 8);
        }
    }
    if (cands.empty()) return result;

    if (auto logged = refuse_locked_then_log(store, cands, durable); !logged) return std::unexpected(logged.error());

    IndexWriteLocks locks(sets);
    bool any_field = !sets.field.empty() || !sets.composite.empty();
    unlink_each(store, sets, cands, any_field, return_documents, result);
    store.set_changed(true);
    return result;
}

std::expected<DeleteResult, EngineError> delete_ids_locked(BtreeStorage& store, const std::vector<uint64_t>& ids,
                                                           bool return_documents, WalDurability& durable) {
    std::shared_lock gate(store.write_gate());
    DeleteResult result;
    IndexSets& sets = store.indexes();
    bool any_field = false;
    {
        std::shared_lock l(sets.field_lock);
        any_field = !sets.field.empty();
    }
    {
        std::shared_lock l(sets.composite_lock);
        any_field = any_field || !sets.composite.empty();
    }
    const bool need_documents = return_documents || any_field;

    std::vector<Candidate> cands;
    cands.reserve(ids.size());
    {
        // A repeated id counts once. Callers rarely repeat one: a sorted copy tells, and only then
        // does a set of the ids seen (a node per id) keep the order of `ids`.
        std::vector<uint64_t> sorted(ids);
        std::sort(sorted.begin(), sorted.end());
        const bool repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
        std::unordered_set<uint64_t> seen;
        if (repeats) seen.reserve(ids.size());
        for (uint64_t id : ids) {
            if (!store.contains(id) || (repeats && !seen.insert(id).second)) continue;
            std::shared_ptr<const base::Document> doc;
            if (need_documents) {
                doc = store.get_document(id);
                if (!doc) continue;
            }
            cands.push_back({id, std::move(doc)});
        }
    }
    if (cands.empty()) return result;

    if (auto logged = refuse_locked_then_log(store, cands, durable); !logged) return std::unexpected(logged.error());

    IndexWriteLocks locks(sets);
    any_field = !sets.field.empty() || !sets.composite.empty();
    if (need_documents || any_field) {
        unlink_each(store, sets, cands, any_field, return_documents, result);
    } else {
        // No index reads a field of these documents: the store drops them all at once, and the
        // indexes by id (text, vector, geo) take each id.
        std::vector<uint64_t> present;
        present.reserve(cands.size());
        for (const auto& c : cands) present.push_back(c.id);
        result.deleted_ids = store.remove_documents(present);
        for (uint64_t id : result.deleted_ids) {
            store.doc_bytes_cache().remove(id);
            store.doc_cache().remove(id);
            if (sets.text) sets.text->remove_document(id);
            for (auto& [path, v] : sets.vector) v->remove(id);
        }
        std::unique_lock gl(sets.geo_lock);
        for (auto& [path, g] : sets.geo)
            for (uint64_t id : result.deleted_ids) g.remove(id);
    }
    store.set_changed(true);
    return result;
}

}  // namespace

std::expected<DeleteResult, EngineError> delete_by_ids(BtreeStorage& store, const std::vector<uint64_t>& ids,
                                                       bool return_documents) {
    WalDurability durable;
    auto out = delete_ids_locked(store, ids, return_documents, durable);
    if (!out) return out;
    if (auto r = durable.wait(); !r) return std::unexpected(r.error());
    return out;
}

// Deletions are logged under the locks and flushed after they are released, so concurrent writers
// share one device flush; the answer still waits for it. A concurrent reader may miss a deleted
// document before the flush returns (as with lazy sync).
std::expected<DeleteResult, EngineError> delete_by_query(BtreeStorage& store, const base::Document& filter,
                                                         std::optional<uint64_t> limit, bool return_documents) {
    WalDurability durable;
    auto out = delete_locked(store, filter, limit, return_documents, durable);
    if (!out) return out;
    if (auto r = durable.wait(); !r) return std::unexpected(r.error());
    return out;
}

void forget_document(BtreeStorage& store, uint64_t id) {
    std::shared_lock gate(store.write_gate());
    IndexSets& sets = store.indexes();
    IndexWriteLocks locks(sets);
    if (!store.contains(id)) return;
    std::optional<base::Document> current;
    unlink_locked(store, sets, id, nullptr, current, true);
}

std::expected<std::vector<uint64_t>, EngineError> delete_matching(BtreeStorage& store, const base::Document& filter) {
    auto r = delete_by_query(store, filter, std::nullopt, false);
    if (!r) return std::unexpected(r.error());
    return std::move(r->deleted_ids);
}

}  // namespace tavri::btree_collection
