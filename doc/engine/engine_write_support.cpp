#include "doc/engine/engine_write_support.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/document_path.h"
#include "doc/engine/engine_index_maint.h"
#include "doc/storage/gsn.h"
#include "doc/index/index_value.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/vector.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/common/doc_codec.h"
#include "doc/engine/engine.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

namespace tavri::engine_write {

namespace {

struct UniqueKeyLess {
    bool operator()(const std::pair<std::string, IndexValue>& a, const std::pair<std::string, IndexValue>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return IndexValue::cmp(a.second, b.second) < 0;
    }
};

// Pages of ascending ids: 4096 first, then eight times more, capped at a quarter of the store.
template <class Visit>
void scan_ids(const BtreeStorage& store, Visit&& visit) {
    uint64_t n = store.live_count();
    uint64_t cap = std::max<uint64_t>(n / 4, 4096);
    uint64_t want = 4096;
    std::optional<uint64_t> lower, upper;
    bool first = true;
    for (;;) {
        auto [ids, max_seen] = store.id_page(lower, upper, static_cast<size_t>(want));
        if (first) {
            upper = max_seen;
            first = false;
        }
        for (uint64_t id : ids)
            if (!visit(id)) return;
        if (ids.size() < want) return;
        lower = ids.back();
        want = std::min(cap, want * 8);
    }
}

EngineResult<std::vector<std::pair<uint64_t, base::Document>>> matches_locked(BtreeStorage& store, const Filter& filter,
                                                                              std::optional<uint64_t> limit) {
    std::vector<std::pair<uint64_t, base::Document>> out;
    if (limit && *limit == 0) return out;
    IndexSets& ix = store.indexes();
    auto candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, filter, &store);
    auto consider = [&](uint64_t id) {
        SharedDocument doc = store.get_document(id);
        if (doc && filter.matches(*doc)) out.emplace_back(id, *doc);
        return !(limit && out.size() >= *limit);
    };
    if (candidates) {
        for (uint64_t id : *candidates)
            if (!consider(id)) break;
    } else {
        scan_ids(store, consider);
    }
    return out;
}

// A batch item of the document stored under `id` at `version`. With `keep`, the document gets
// both fields itself (it is kept: for an index, or for the caller); otherwise they are only
// encoded into the payload, which reads the same.
EngineResult<btree_storage::BatchItem> batch_item(base::Document& d, uint64_t id, uint64_t version, bool keep) {
    btree_storage::BatchItem item;
    item.id = id;
    if (keep) {
        d.as_object().reserve(d.as_object().size() + 2);  // room for the two system fields
        d.as_object().insert_or_assign("_id", base::Document::unsigned_integer(id));
        d.as_object().insert_or_assign("_version", base::Document::unsigned_integer(version));
        auto enc = doc_codec::encode(d);
        if (!enc) return std::unexpected(enc.error());
        item.payload = std::move(*enc);
    } else {
        auto enc = doc_codec::encode_with_id(d, id, version);
        if (!enc) return std::unexpected(enc.error());
        item.payload = std::move(*enc);
    }
    return item;
}

// Whether `d` may replace a document in place.
EngineResult<void> check_replacement(const base::Document& d) {
    if (!d.is_object()) return std::unexpected(EngineError::not_an_object());
    // The old document's schedule would outlive it and remove the new one at its time.
    if (d.get("_ttl"))
        return std::unexpected(EngineError::invalid_query("a document replaced in place carries no _ttl"));
    return {};
}

// The version a replacement keeps: the "_version" it carries, 1 when it has none.
uint64_t kept_version(const base::Document& d) {
    const base::Document* v = d.get("_version");
    return v && v->is_number() ? v->as_u64().value_or(1) : 1;
}

}  // namespace

EngineResult<std::optional<std::pair<uint64_t, base::Document>>> first_match_locked(BtreeStorage& store,
                                                                                    const Filter& filter) {
    auto m = matches_locked(store, filter, 1);
    if (!m) return std::unexpected(m.error());
    if (m->empty()) return std::optional<std::pair<uint64_t, base::Document>>();
    return std::optional<std::pair<uint64_t, base::Document>>(std::move(m->front()));
}

EngineResult<std::vector<std::pair<uint64_t, base::Document>>> matching_documents(BtreeStorage& store,
                                                                                  const Filter& filter,
                                                                                  std::optional<uint64_t> limit) {
    IndexSets& ix = store.indexes();
    std::shared_lock l1(ix.field_lock);
    std::shared_lock l2(ix.composite_lock);
    return matches_locked(store, filter, limit);
}

EngineResult<void> check_unique_excluding(BtreeStorage& store, const base::Document& doc, uint64_t id) {
    return btree_collection::check_unique_constraints(store.indexes().field, doc, id);
}

void replace_in_vectors_and_composites(BtreeStorage& store, uint64_t id, const base::Document* before,
                                       const base::Document* after) {
    IndexSets& ix = store.indexes();
    for (auto& c : ix.composite) {
        if (!c) continue;
        if (before && after)
            c->update_document(id, *before, *after);
        else if (before)
            c->unindex_document(id, *before);
        else if (after)
            c->insert_document(id, *after);
    }
    for (auto& [path, v] : ix.vector) {
        if (!v) continue;
        v->remove(id);
        // A refused vector (wrong dimension) leaves the document out of that index.
        if (after) (void)v->add(id, *after);
    }
}

EngineResult<BatchResult> insert_batch(BtreeStorage& store, std::vector<base::Document> docs, bool want_documents) {
    std::vector<std::string> unique_paths;
    {
        std::shared_lock lock(store.indexes().field_lock);
        for (auto& [path, index] : store.indexes().field)
            if (index.unique() && !index.staging()) unique_paths.push_back(index.field_path());
    }
    for (const auto& d : docs)
        if (!d.is_object()) return std::unexpected(EngineError::not_an_object());
    if (!unique_paths.empty()) {
        std::set<std::pair<std::string, IndexValue>, UniqueKeyLess> seen;
        for (const auto& d : docs) {
            if (auto r = btree_collection::check_unique_locked(store, d); !r) return std::unexpected(r.error());
            for (const auto& path : unique_paths) {
                const base::Document* v = document::get_path(d, path);
                if (!v) continue;
                if (!seen.emplace(path, IndexValue::from_json(*v)).second)
                    return std::unexpected(EngineError::unique_violation(path));
            }
        }
    }
    // Ids for the whole batch, taken before any write; they are spent even when the batch fails.
    // (The store's counter hands them out one at a time, so concurrent inserts never share one.)
    const uint64_t n = docs.size();
    std::vector<uint64_t> reserved(n);
    for (auto& id : reserved) id = store.take_next_id();
    std::vector<btree_storage::BatchItem> items;
    items.reserve(n);
    BatchResult out;
    // Bulk inserts are scheduled for expiry as single inserts are, once the batch is stored.
    std::vector<std::pair<uint64_t, uint64_t>> expiries;
    // Without an index to fill, the documents are not kept past their encoding (the store
    // decodes a payload itself for an index made meanwhile).
    const bool keep_documents = btree_storage::indexes_need_documents(store);
    for (uint64_t i = 0; i < n; ++i) {
        base::Document& d = docs[i];
        uint64_t id = reserved[i];
        if (auto at = btree_collection::expiry_time(d)) expiries.emplace_back(id, *at);
        auto item = batch_item(d, id, 1, keep_documents || want_documents);
        if (!item) return std::unexpected(item.error());
        if (want_documents) out.documents.emplace_back(id, d);
        if (keep_documents) item->document = std::make_shared<const base::Document>(std::move(d));
        items.push_back(std::move(*item));
    }
    auto ids = btree_storage::append_batch(store, std::move(items));
    if (!ids) return std::unexpected(ids.error());
    for (auto& [id, at] : expiries) store.schedule_expiry(id, at);
    out.ids = std::move(*ids);
    return out;
}

EngineResult<BatchResult> replace_batch(BtreeStorage& store,
                                        std::vector<std::pair<uint64_t, base::Document>> replacements,
                                        std::vector<base::Document> docs, bool want_documents) {
    if (replacements.empty()) return insert_batch(store, std::move(docs), want_documents);
    for (const auto& [id, d] : replacements)
        if (auto r = check_replacement(d); !r) return std::unexpected(r.error());
    for (const auto& d : docs)
        if (!d.is_object()) return std::unexpected(EngineError::not_an_object());
    std::vector<btree_storage::BatchItem> items;
    items.reserve(replacements.size() + docs.size());
    BatchResult out;
    for (auto& [id, d] : replacements) {
        auto item = batch_item(d, id, kept_version(d), want_documents);
        if (!item) return std::unexpected(item.error());
        item->replaces = true;
        if (want_documents) out.replaced.emplace_back(id, std::move(d));
        items.push_back(std::move(*item));
    }
    // New documents take ids only once every replacement is encoded, as insert_batch's take theirs.
    std::vector<std::pair<uint64_t, uint64_t>> expiries;
    for (auto& d : docs) {
        const uint64_t id = store.take_next_id();
        if (auto at = btree_collection::expiry_time(d)) expiries.emplace_back(id, *at);
        auto item = batch_item(d, id, 1, want_documents);
        if (!item) return std::unexpected(item.error());
        if (want_documents) out.documents.emplace_back(id, std::move(d));
        items.push_back(std::move(*item));
    }
    auto ids = btree_storage::append_batch(store, std::move(items));
    if (!ids) return std::unexpected(ids.error());
    for (auto& [id, at] : expiries) store.schedule_expiry(id, at);
    out.ids.assign(ids->begin() + static_cast<std::ptrdiff_t>(replacements.size()), ids->end());
    return out;
}

EngineResult<BatchResult> store_batch(BtreeStorage& store, std::vector<std::pair<uint64_t, StoredDoc>> replacements,
                                      std::vector<StoredDoc> docs) {
    // A batch of thousands spans more than the core's cache: the replacements are walked once,
    // each checked where its item is built (nothing is written before append_batch, so a refusal
    // on the way leaves the store as it was), and each item is built in its place in `items`.
    std::vector<btree_storage::BatchItem> items;
    items.reserve(replacements.size() + docs.size());
    // A form is an object without "_ttl" or "_version" (see StoredDoc): only the documents given
    // whole need the checks.
    auto put = [&items](StoredDoc& d, uint64_t id, uint64_t version, bool replaces) -> EngineResult<void> {
        if (!d.form) {
            auto item = batch_item(d.doc, id, version, false);
            if (!item) return std::unexpected(item.error());
            item->replaces = replaces;
            items.push_back(std::move(*item));
            return {};
        }
        btree_storage::BatchItem& item = items.emplace_back();
        item.id = id;
        item.replaces = replaces;
        item.payload = doc_codec::number(std::move(*d.form), id);
        return {};
    };
    // A form was made on another thread, so its bytes are mostly in another core's cache: each is
    // fetched a few items ahead of the one that puts its id in, for writing (the id goes in
    // place), so that their misses overlap.
    constexpr size_t kAhead = 8;
    auto fetch = [](const StoredDoc& d) {
        if (!d.form || d.form->bytes.empty()) return;
        __builtin_prefetch(d.form->bytes.data(), 1);
        __builtin_prefetch(d.form->bytes.data() + d.form->bytes.size() - 1, 1);
    };
    for (size_t i = 0; i < kAhead && i < replacements.size(); ++i) fetch(replacements[i].second);
    for (size_t i = 0; i < kAhead && i < docs.size(); ++i) fetch(docs[i]);
    for (size_t i = 0; i < replacements.size(); ++i) {
        if (i + kAhead < replacements.size()) fetch(replacements[i + kAhead].second);
        auto& [id, d] = replacements[i];
        if (!d.form)
            if (auto r = check_replacement(d.doc); !r) return std::unexpected(r.error());
        if (auto r = put(d, id, d.form ? 1 : kept_version(d.doc), true); !r) return std::unexpected(r.error());
    }
    // The new documents are checked before the first takes an id, so a refused batch spends none.
    for (const auto& d : docs)
        if (!d.form && !d.doc.is_object()) return std::unexpected(EngineError::not_an_object());
    // New documents take ids only once every replacement is encoded, as replace_batch's take theirs.
    std::vector<std::pair<uint64_t, uint64_t>> expiries;
    for (size_t i = 0; i < docs.size(); ++i) {
        if (i + kAhead < docs.size()) fetch(docs[i + kAhead]);
        StoredDoc& d = docs[i];
        const uint64_t id = store.take_next_id();
        if (!d.form)
            if (auto at = btree_collection::expiry_time(d.doc)) expiries.emplace_back(id, *at);
        if (auto r = put(d, id, 1, false); !r) return std::unexpected(r.error());
    }
    auto ids = btree_storage::append_batch(store, std::move(items));
    if (!ids) return std::unexpected(ids.error());
    for (auto& [id, at] : expiries) store.schedule_expiry(id, at);
    BatchResult out;
    out.ids.assign(ids->begin() + static_cast<std::ptrdiff_t>(replacements.size()), ids->end());
    return out;
}

}  // namespace tavri::engine_write
