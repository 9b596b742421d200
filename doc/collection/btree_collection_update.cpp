// Update and upsert of one collection: search under shared locks, checks (write-once locks, the
// per-document step, unique keys, also within the call), then one log batch and the writes.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"
#include "doc/collection/update.h"
#include "doc/storage/wal.h"

namespace tavri::btree_collection {
namespace {

using base::Document;

// Updates of more documents than this run their per-document step on the pool and do not refresh
// the document cache.
constexpr size_t kSequentialLimit = 64;

// Keys that IndexValue::cmp calls equal share one place in the map, which is also the test
// update_many_staged makes between pending documents.
struct CmpLess {
    bool operator()(const IndexValue& a, const IndexValue& b) const { return IndexValue::cmp(a, b) < 0; }
};

// The update as the per-document step applies it: the update without $setOnInsert.
std::expected<Document, EngineError> effective_update(const Document& update) {
    // A pipeline is an array and passes through whole; the operator checks below concern object
    // updates.
    if (update.is_array()) return update;
    if (!update.is_object()) return std::unexpected(EngineError::invalid_query("update must be an object"));
    if (update.as_object().empty())
        return std::unexpected(EngineError::invalid_query("update must contain at least one operator"));
    if (!update.as_object().contains("$setOnInsert")) return update;
    Document copy = update;
    copy.as_object().erase("$setOnInsert");
    // An update holding nothing but $setOnInsert would end up empty, so it becomes an empty $set:
    // {"$setOnInsert": {"a": 1}} turns into {"$set": {}}. The caller's update is not altered,
    // because an upsert still builds its new document from it.
    if (copy.as_object().empty()) copy.as_object().insert_or_assign("$set", Document::object());
    return copy;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A payload in the stored layout (not JSON text) can be tested without decoding.
bool stored_layout(const std::string& payload) {
    // Setting bit 0x20 turns '[' (0x5B) into '{' (0x7B) and leaves '{' as it is, so one comparison
    // recognises both JSON objects and JSON arrays. An empty payload answers false and is left to
    // the decoder.
    return !payload.empty() && (static_cast<unsigned char>(payload[0]) | 0x20) != '{';
}

// The end of the lock is looked up again here, and 0 is reported when none is found.
EngineError worm_error(const BtreeStorage& store, uint64_t id, uint64_t now) {
    return EngineError::document_worm_locked(store.name(), id, store.worm_locks()->locked_until(id).value_or(0), now);
}

// Unique keys among the documents of one call: index field -> key -> holder.
class BatchKeys {
public:
    // Claims the document's unique keys for its id and fails when another id already holds one. If
    // documents 7 and 9 both end with the same key, 7 claims it first; the emplace for 9 is not
    // fresh, finds 7 as holder and is a violation. A document without the indexed path claims
    // nothing.
    std::expected<void, EngineError> add(const FieldIndexTable& table, const Document& doc, uint64_t id) {
        for (const auto& [key, index] : table) {
            if (!index.unique()) continue;
            const Document* v = document::get_path(doc, index.field_path());
            if (!v) continue;
            auto& held = keys_[index.field_path()];
            auto [it, fresh] = held.emplace(IndexValue::from_json(*v), id);
            if (!fresh && it->second != id) return std::unexpected(EngineError::unique_violation(index.field_path()));
        }
        return {};
    }

private:
    std::map<std::string, std::map<IndexValue, uint64_t, CmpLess>> keys_;
};

// Everything that can refuse the call on its content is decided before the log append, so such an
// error leaves log and store untouched. `durable` is an out parameter rather than part of the
// result because an error return after the append must still hand the caller something to wait
// for.
std::expected<UpdateOutcome, EngineError> update_locked(BtreeStorage& store, const Document& filter_doc,
                                                        const Document& update, bool just_one, bool upsert,
                                                        const Document* array_filters, bool want_documents,
                                                        WalDurability& durable) {
    // Held shared until return, except on the upsert path, which gives it up before inserting.
    std::shared_lock gate(store.write_gate());
    auto effective = effective_update(update);
    if (!effective) return std::unexpected(std::move(effective.error()));
    const bool is_pipeline = update.is_array();
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const Filter& filter = *compiled;
    auto& ix = store.indexes();

    // ---- Read phase ----
    std::vector<update::MatchRecord> matches;
    bool searched = false;
    std::shared_lock fields(ix.field_lock);
    // A single-document update first tries to stop at the first hit instead of collecting a whole
    // candidate set. An answer of 2 means this search did not settle the question and the next one
    // is tried; with another answer an empty result is final.
    if (just_one) {
        // When the indexed paths cover the filter, a candidate counts as a match without testing
        // its document.
        const bool exact = filter.index_eligible(indexed_paths(ix.field));
        uint8_t served = query::index_candidates(filter, ix.field, [&](uint64_t id) {
            // The payload is read before the document. If a writer gets in between, the payload is
            // the older of the two, the per-document step sees that it differs from the current
            // one, and the document read here is not used.
            auto payload = store.get_payload(id);
            if (!payload) return true;
            DocumentPtr doc = store.get_document(id);
            if (!doc) return true;
            if (exact || filter.matches(*doc)) matches.push_back({std::move(*payload), id, doc});
            // Returning false ends the walk, so it goes on just while nothing has matched.
            return matches.empty();
        }, &store);
        searched = served != 2;
    }
    if (!searched) {
        std::optional<IdSet> candidates;
        {
            std::shared_lock comp(ix.composite_lock);
            candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, filter, &store);
        }
        // An empty set is a valid answer, namely that nothing matches. No set at all means the
        // indexes cannot serve the filter, and the full scan follows.
        if (candidates) {
            const bool exact = filter.index_eligible(indexed_paths(ix.field));
            for (uint64_t id : *candidates) {
                auto payload = store.get_payload(id);
                if (!payload) continue;
                bool hit = exact;
                if (!hit) {
                    // The test on the raw bytes has three answers, and Undecided is the one that
                    // costs a decode. JSON text skips the byte test and starts as Undecided.
                    PayloadMatch pm = stored_layout(*payload) ? filter.matches_payload(bytes_of(*payload))
                                                              : PayloadMatch::Undecided;
                    if (pm == PayloadMatch::Undecided) {
                        auto decoded = doc_codec::decode(*payload);
                        if (!decoded) return std::unexpected(std::move(decoded.error()));
                        hit = filter.matches(*decoded);
                    } else {
                        hit = pm == PayloadMatch::Yes;
                    }
                }
                if (hit) {
                    // No document is kept even if one was decoded for the test; the per-document
                    // step decodes the payload when it needs to.
                    matches.push_back({std::move(*payload), id, nullptr});
                    if (just_one) break;
                }
            }
            searched = true;
        }
    }
    if (!searched) {
        // Full scan: writers are not blocked while it walks the store.
        fields.unlock();
        auto scanned = paged_scan(store, [&](uint64_t id) -> std::expected<bool, EngineError> {
            auto payload = store.get_payload(id);
            if (!payload) return true;
            auto doc = scan_document(store, id, *payload);
            if (!doc) return std::unexpected(std::move(doc.error()));
            if (!filter.matches(**doc)) return true;
            auto again = store.get_payload(id);
            if (!again) return true;
            matches.push_back({std::move(*again), id, std::move(*doc)});
            return !just_one;
        });
        if (!scanned) return std::unexpected(std::move(scanned.error()));
    }
    // The shared hold has to end before IndexWriteLocks is taken below. Documents can change in
    // that gap, so the per-document step reads each payload again and does not rely on the match
    // alone.
    if (fields.owns_lock()) fields.unlock();

    UpdateOutcome outcome;
    if (matches.empty()) {
        if (!upsert) return outcome;
        // The field lock is already released, so with the gate given up insert_one runs without
        // any lock held by this function. The seed is built from the caller's update, not the
        // effective one, which lacks $setOnInsert.
        gate.unlock();
        auto seed = update::build_upsert_document(filter_doc, update);
        if (!seed) return std::unexpected(std::move(seed.error()));
        auto id = insert_one(store, std::move(*seed));
        if (!id) return std::unexpected(std::move(id.error()));
        outcome.upserted = true;
        outcome.upserted_id = *id;
        if (want_documents) outcome.upserted_document = store.get_document(*id);
        return outcome;
    }

    // ---- Check phase ----
    if (WormLocks* worm = store.worm_locks()) {
        // One clock reading serves every match, so the documents of a call are judged at the same
        // moment. A single locked document refuses the whole update.
        const uint64_t now = now_micros();
        for (const auto& m : matches)
            if (worm->is_locked(m.doc_id, now)) return std::unexpected(worm_error(store, m.doc_id, now));
    }
    // Held to the end of the function: the step, the unique checks, the log append and the index
    // changes must see the same state, or another writer could take a key between its check and
    // its use.
    IndexWriteLocks locks(ix);

    update::UpdateContext ctx{&store, &filter, is_pipeline, &*effective, array_filters};
    std::vector<update::StepResult> results(matches.size());
    // With 64 matches the step runs here and stops at the first error; with 65 it runs on the
    // pool, where every match is processed and the first error in match order is reported
    // afterwards.
    if (matches.size() <= kSequentialLimit) {
        for (size_t i = 0; i < matches.size(); ++i) {
            results[i] = update::apply_to_matched(ctx, matches[i]);
            if (results[i].kind == update::StepResult::Kind::Error) return std::unexpected(std::move(*results[i].error));
        }
    } else {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, matches.size()), [&](const tbb::blocked_range<size_t>& r) {
            // Each task writes just the slots of its own range, and `results` already has its full
            // size, so the tasks need no lock among themselves.
            for (size_t i = r.begin(); i != r.end(); ++i) results[i] = update::apply_to_matched(ctx, matches[i]);
        });
        for (auto& r : results)
            if (r.kind == update::StepResult::Kind::Error) return std::unexpected(std::move(*r.error));
    }

    std::vector<update::StepResult*> writes;
    for (auto& r : results) {
        // A document the update leaves as it was counts as matched but is not written: one
        // unchanged and two changed documents give matched 3 and two writes.
        if (r.kind == update::StepResult::Kind::Unchanged || r.kind == update::StepResult::Kind::Changed)
            ++outcome.matched;
        if (r.kind == update::StepResult::Kind::Changed) writes.push_back(&r);
    }
    if (writes.empty()) return outcome;

    // The indexes still hold the old versions while the checks run, so they cannot show a clash
    // between two documents of this call. BatchKeys covers that case.
    if (PagedFieldIndex::any_unique(ix.field)) {
        BatchKeys batch;
        for (auto* w : writes) {
            auto ok = check_unique_constraints(ix.field, *w->new_document, w->doc_id);
            if (!ok) return std::unexpected(std::move(ok.error()));
            auto in_batch = batch.add(ix.field, *w->new_document, w->doc_id);
            if (!in_batch) return std::unexpected(std::move(in_batch.error()));
        }
    }

    // ---- Write phase ----
    std::vector<DocWalEntry> entries(writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        entries[i].kind = DocWalEntry::Kind::Update;
        entries[i].doc_id = writes[i]->doc_id;
        // Copied, not moved, because append_document needs the same payload after the log append.
        entries[i].payload = writes[i]->payload;
    }
    // The log comes before the store: if the append fails, no document has been touched yet.
    auto logged = append_deferred(store.wal(), entries, store.lazy_sync());
    if (!logged) return std::unexpected(std::move(logged.error()));
    durable = *logged;

    const TouchedPaths touched = touched_paths(update);
    // This counts writes, not matches: 100 matches of which 10 change run on the pool but still
    // refresh the cache.
    const bool refresh_cache = writes.size() <= kSequentialLimit;
    std::optional<EngineError> store_failure;
    for (auto* w : writes) {
        auto stored = store.append_document(w->doc_id, w->payload);
        if (!stored) {
            // Log the version the store still holds so a replay agrees with what it serves, and
            // report the failure once every other document is written.
            if (auto prev = doc_codec::encode(*w->previous_document)) {
                std::vector<DocWalEntry> undo(1);
                undo[0].kind = DocWalEntry::Kind::Update;
                undo[0].doc_id = w->doc_id;
                undo[0].payload = std::move(*prev);
                // The undo record joins the same wait, so the caller's answer covers it too.
                if (auto back = append_deferred(store.wal(), undo, store.lazy_sync())) durable.cover(*back);
            }
            // The first failure is the one reported. Skipping the rest of the loop body leaves the
            // indexes and caches as they were for this document and keeps it out of written_ids.
            if (!store_failure) store_failure = std::move(stored.error());
            continue;
        }
        // Runs after the store has taken the record, so index entries do not move to a version
        // that was not stored.
        index_updated(store, w->doc_id, *w->previous_document, *w->new_document, touched);
        store.doc_bytes_cache().remove(w->doc_id);
        if (refresh_cache)
            store.doc_cache().insert(w->doc_id, w->new_document);
        else
            store.doc_cache().remove(w->doc_id);
        outcome.written_ids.push_back(w->doc_id);
        if (want_documents) outcome.new_documents.push_back(w->new_document);
    }
    if (!outcome.written_ids.empty()) store.set_changed(true);
    // The documents that were written stay written; the error replaces the outcome that would have
    // listed them.
    if (store_failure) return std::unexpected(std::move(*store_failure));
    return outcome;
}

}  // namespace

// The new versions are logged under the locks and flushed after they are released, so concurrent
// writers share one device flush; the answer (a failure included) still waits for it. A
// concurrent reader may see a new version before the flush returns (as with lazy sync).
std::expected<UpdateOutcome, EngineError> update_many(BtreeStorage& store, const Document& filter_doc,
                                                      const Document& update, bool just_one, bool upsert,
                                                      const Document* array_filters, bool want_documents) {
    WalDurability durable;
    auto out = update_locked(store, filter_doc, update, just_one, upsert, array_filters, want_documents, durable);
    // The wait comes before looking at `out`, since a failed update may already have log records.
    // A flush error takes precedence over the update's own result.
    if (auto r = durable.wait(); !r) return std::unexpected(r.error());
    return out;
}

// Prepares the writes of a transaction without touching log or store: results go to the returned
// list and into `pending`, whose versions take the place of the stored ones. An error drops the
// list, but versions already put into `pending` remain there.
std::expected<std::vector<StagedWrite>, EngineError> update_many_staged(BtreeStorage& store, const Document& filter_doc,
                                                                        const Document& update, uint64_t tx_id,
                                                                        PendingMap& pending,
                                                                        std::optional<uint64_t> now_at) {
    auto effective = effective_update(update);
    if (!effective) return std::unexpected(std::move(effective.error()));
    auto compiled = Filter::compile(filter_doc);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const Filter& filter = *compiled;
    const uint64_t now = now_at ? *now_at : now_micros();
    auto& ix = store.indexes();

    std::vector<StagedWrite> out;
    // Ids met through the store. The last pass takes the pending documents not listed here, so no
    // document is updated twice; a second $inc, for example, would add twice.
    std::unordered_set<uint64_t> seen;
    // The caller holds the field-index lock shared.
    auto process = [&](uint64_t id, Document doc) -> std::expected<void, EngineError> {
        // The filter is always tested, even on index candidates, because the indexes know the
        // stored version while `doc` may be the pending one.
        if (!filter.matches(doc)) return {};
        if (WormLocks* worm = store.worm_locks(); worm && worm->is_locked(id, now))
            return std::unexpected(worm_error(store, id, now));
        // apply_update changes `doc` in place, so the old version is copied first for the id check
        // and the staged write.
        Document previous = doc;
        auto applied = update::apply_update(doc, *effective);
        if (!applied) return std::unexpected(std::move(applied.error()));
        if (auto same_id = update::check_id_unchanged(previous, doc); !same_id) return same_id;
        if (doc.is_object())
            doc.as_object().insert_or_assign("_version", Document::unsigned_integer(next_version_of(doc)));
        auto ok = check_unique_constraints(ix.field, doc, id);
        if (!ok) return ok;
        // The store's indexes do not know the other documents of this commit: compare with them.
        for (const auto& [key, index] : ix.field) {
            if (!index.unique()) continue;
            const Document* v = document::get_path(doc, index.field_path());
            if (!v) continue;
            const IndexValue mine = IndexValue::from_json(*v);
            for (const auto& [other_id, other] : pending) {
                // A document's own earlier pending version is no rival for its key.
                if (other_id == id) continue;
                const Document* w = document::get_path(other, index.field_path());
                if (w && IndexValue::cmp(mine, IndexValue::from_json(*w)) == 0)
                    return std::unexpected(EngineError::unique_violation(index.field_path()));
            }
        }
        // Entered at once so that the next document of this call is compared with it: if two
        // documents set the same unique key, the second finds the first here and fails.
        pending.insert_or_assign(id, doc);
        auto payload = doc_codec::encode(doc);
        if (!payload) return std::unexpected(std::move(payload.error()));
        StagedWrite w;
        w.op = 1;
        w.doc_id = id;
        w.tx_id = tx_id;
        // The copy has to precede the move on the next line.
        w.wal_payload = *payload;
        w.payload = std::move(*payload);
        w.document = std::move(doc);
        w.previous = std::move(previous);
        out.push_back(std::move(w));
        return {};
    };

    std::optional<IdSet> candidates;
    {
        std::shared_lock fields(ix.field_lock);
        std::shared_lock comp(ix.composite_lock);
        candidates = query::candidate_ids(ix.field, ix.geo, ix.geo_lock, filter, &store);
        if (candidates) {
            for (uint64_t id : *candidates) {
                seen.insert(id);
                auto doc = store.get_document_cloned(id);
                if (!doc) continue;
                // Updates within a transaction build on each other: with n stored as 1 and pending
                // as 2, adding 1 gives 3.
                if (auto it = pending.find(id); it != pending.end()) doc = it->second;
                auto r = process(id, std::move(*doc));
                if (!r) return std::unexpected(std::move(r.error()));
            }
        }
    }
    if (!candidates) {
        // The scan runs without index locks and collects documents unfiltered, since a pending
        // version may match where the stored one does not. The locks are taken afterwards for
        // processing.
        std::vector<std::pair<uint64_t, Document>> collected;
        auto scanned = paged_scan(store, [&](uint64_t id) -> std::expected<bool, EngineError> {
            auto payload = store.get_payload(id);
            if (!payload) return true;
            auto doc = scan_document(store, id, *payload);
            if (!doc) return std::unexpected(std::move(doc.error()));
            collected.emplace_back(id, **doc);
            return true;
        });
        if (!scanned) return std::unexpected(std::move(scanned.error()));
        std::shared_lock fields(ix.field_lock);
        std::shared_lock comp(ix.composite_lock);
        for (auto& [id, doc] : collected) {
            seen.insert(id);
            if (auto it = pending.find(id); it != pending.end()) doc = it->second;
            auto r = process(id, std::move(doc));
            if (!r) return std::unexpected(std::move(r.error()));
        }
    }
    // Documents the search did not reach, such as one whose pending version matches though its
    // stored one is no index candidate. They are copied out first because process writes to
    // `pending`.
    std::vector<std::pair<uint64_t, Document>> pending_only;
    for (const auto& [id, doc] : pending)
        if (!seen.count(id)) pending_only.emplace_back(id, doc);
    if (!pending_only.empty()) {
        std::shared_lock fields(ix.field_lock);
        for (auto& [id, doc] : pending_only) {
            auto r = process(id, std::move(doc));
            if (!r) return std::unexpected(std::move(r.error()));
        }
    }
    return out;
}

// Stages a delete, not a copy: a matching document is kept as `previous` and the write is flagged
// is_delete, with no payload set.
void clone_if_matching(const Filter& filter, uint64_t tx_id, uint64_t doc_id, const Document& doc,
                       std::vector<StagedWrite>& out) {
    if (!filter.matches(doc)) return;
    StagedWrite w;
    w.op = 2;
    w.doc_id = doc_id;
    w.tx_id = tx_id;
    w.previous = doc;
    w.is_delete = true;
    out.push_back(std::move(w));
}

}  // namespace tavri::btree_collection
