// Writes outside transactions: insert, bulk insert, update, find-and-modify and delete.
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_storage_batch.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_index_maint.h"
#include "doc/engine/engine_write_support.h"
#include "doc/storage/gsn.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"
#include "doc/collection/update.h"

namespace tavri {

namespace {

// The id of a stored document from its "_id" (unsigned decimal literal), else 0.
uint64_t id_of(const base::Document& doc) {
    const base::Document* id = doc.get("_id");
    if (!id || !id->is_number()) return 0;
    std::string_view t = id->number_text();
    // One leading plus is dropped, so "+7" reads as 7, while a lone "+" leaves nothing and gives
    // 0.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t n = 0;
    for (char c : t) {
        // The literal is read digit by digit, so a minus, a point or an exponent gives 0 even
        // where the value is whole: "1.0" and "1e3" both end here.
        if (c < '0' || c > '9') return 0;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently. With
        // n at 1844674407370955161, a digit 5 passes and reaches UINT64_MAX exactly; a digit 6
        // lowers the bound to 1844674407370955160 and gives 0.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

// One change event per deleted document, carrying the document when the delete kept it.
template <typename Publish>
void publish_delete_events(std::string_view name, btree_collection::DeleteResult& out, Publish&& publish) {
    // Ids and documents are paired by position, and the document list may be shorter, in which
    // case the event carries the id alone. Documents are moved out, but `deleted_ids` stays whole
    // because the callers count it afterwards.
    for (size_t i = 0; i < out.deleted_ids.size(); ++i) {
        ChangeEvent ev;
        ev.operation = ChangeOperation::Delete;
        ev.collection = std::string(name);
        ev.doc_id = out.deleted_ids[i];
        if (i < out.deleted_documents.size()) ev.document = std::move(out.deleted_documents[i]);
        publish(std::move(ev));
    }
}
}  // namespace

// Stores one document and returns its new id. The limit is checked before the commit lock is
// taken, and the event goes out after the store has accepted the document, so a refused insert
// publishes nothing.
std::expected<uint64_t, EngineError> Engine::insert_one(std::string_view name, base::Document doc) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    if (auto r = check_document_limit(name, 1); !r) return std::unexpected(r.error());
    std::optional<base::Document> copy;
    // The store takes the document by move below, so whatever the event needs has to be copied
    // first. Without subscribers that copy is saved.
    if (change_streams_.active_subscribers() != 0) copy = doc;
    // Held shared until return, publishing included: writers here can run side by side, while an
    // exclusive holder waits for them and keeps new ones out.
    std::shared_lock lock(commit_lock_);
    auto id = btree_collection::insert_one(**store, std::move(doc));
    if (!id) return std::unexpected(id.error());
    if (copy && copy->is_object()) {
        // The copy predates the id, so both system fields are filled in here: the event then shows
        // the assigned id and version 1.
        copy->as_object().insert_or_assign("_id", base::Document(*id));
        copy->as_object().insert_or_assign("_version", base::Document(1));
        ChangeEvent ev;
        ev.operation = ChangeOperation::Insert;
        ev.collection = std::string(name);
        ev.doc_id = *id;
        ev.document = std::move(*copy);
        publish_changes(std::move(ev));
    }
    return *id;
}

std::expected<std::vector<uint64_t>, EngineError> Engine::insert_many(std::string_view name,
                                                                      std::vector<base::Document> docs) {
    // An empty batch succeeds before the collection is looked up, so `name` is not checked in that
    // case.
    if (docs.empty()) return std::vector<uint64_t>{};
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    if (auto r = check_document_limit(name, docs.size()); !r) return std::unexpected(r.error());
    const bool watching = change_streams_.active_subscribers() != 0;
    std::shared_lock lock(commit_lock_);
    // `watching` is passed on as `want_documents`: `insert_batch` fills `documents` just when it
    // is set, so the same flag must guard the loop that reads them.
    auto ids = engine_write::insert_batch(store, std::move(docs), watching);
    if (!ids) return std::unexpected(ids.error());
    if (watching) {
        // These documents already carry "_id" and "_version", since `batch_item` writes both into
        // a document that is kept. Nothing has to be patched as in `insert_one`.
        for (auto& [id, doc] : ids->documents) {
            ChangeEvent ev;
            ev.operation = ChangeOperation::Insert;
            ev.collection = std::string(name);
            ev.doc_id = id;
            ev.document = std::move(doc);
            publish_changes(std::move(ev));
        }
    }
    // A member of a local object is copied by a plain return, hence the explicit move.
    return std::move(ids->ids);
}

// The result lists the ids of the new documents alone, as the caller already knows those of the
// replacements: three replacements and two new documents return two ids.
std::expected<std::vector<uint64_t>, EngineError> Engine::replace_many(
    std::string_view name, std::vector<std::pair<uint64_t, base::Document>> replacements,
    std::vector<base::Document> docs) {
    if (replacements.empty() && docs.empty()) return std::vector<uint64_t>{};
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    // Replacements take the place of present documents and do not raise the count, so just the new
    // ones are weighed against the limit.
    if (auto r = check_document_limit(name, docs.size()); !r) return std::unexpected(r.error());
    const bool watching = change_streams_.active_subscribers() != 0;
    std::shared_lock lock(commit_lock_);
    auto out = engine_write::replace_batch(store, std::move(replacements), std::move(docs), watching);
    if (!out) return std::unexpected(out.error());
    if (watching) {
        auto publish = [&](ChangeOperation op, std::pair<uint64_t, base::Document>& d) {
            ChangeEvent ev;
            ev.operation = op;
            ev.collection = std::string(name);
            ev.doc_id = d.first;
            ev.document = std::move(d.second);
            publish_changes(std::move(ev));
        };
        // Updates are published before inserts, the order in which `replace_batch` puts the items
        // into its append.
        for (auto& d : out->replaced) publish(ChangeOperation::Update, d);
        for (auto& d : out->documents) publish(ChangeOperation::Insert, d);
    }
    return std::move(out->ids);
}

std::expected<std::vector<uint64_t>, EngineError> Engine::store_many(
    std::string_view name, std::vector<std::pair<uint64_t, StoredDoc>> replacements, std::vector<StoredDoc> docs) {
    if (replacements.empty() && docs.empty()) return std::vector<uint64_t>{};
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    // An index to fill or a change stream to tell needs the documents: the forms are read back
    // (the very documents a read of them gives) and take replace_many's road.
    if (change_streams_.active_subscribers() != 0 || btree_storage::indexes_need_documents(store)) {
        // Turns either kind of `StoredDoc` into a document and uses up its argument. The id 0
        // given to a form is a placeholder: `batch_item` puts the real id in when the batch is
        // built.
        auto whole = [](StoredDoc& d) -> std::expected<base::Document, EngineError> {
            if (!d.form) return std::move(d.doc);
            return doc_codec::decode(doc_codec::number(std::move(*d.form), 0));
        };
        std::vector<std::pair<uint64_t, base::Document>> r;
        r.reserve(replacements.size());
        for (auto& [id, d] : replacements) {
            auto doc = whole(d);
            // A form that fails to decode ends the call before an id is taken or anything is
            // written.
            if (!doc) return std::unexpected(doc.error());
            r.emplace_back(id, std::move(*doc));
        }
        std::vector<base::Document> n;
        n.reserve(docs.size());
        for (auto& d : docs) {
            auto doc = whole(d);
            if (!doc) return std::unexpected(doc.error());
            n.push_back(std::move(*doc));
        }
        // The method called here checks the limit and takes `commit_lock_` itself, so this road
        // has to branch off before either is done below.
        return r.empty() ? insert_many(name, std::move(n)) : replace_many(name, std::move(r), std::move(n));
    }
    if (auto r = check_document_limit(name, docs.size()); !r) return std::unexpected(r.error());
    std::shared_lock lock(commit_lock_);
    // On this road `store_batch` hands back ids and no documents, which is enough because the test
    // above found no subscriber and no index that needs them.
    auto out = engine_write::store_batch(store, std::move(replacements), std::move(docs));
    if (!out) return std::unexpected(out.error());
    return std::move(out->ids);
}

std::expected<UpdateResult, EngineError> Engine::update(std::string_view name, const base::Document& filter,
                                                        const base::Document& update, bool multi, bool upsert,
                                                        const std::optional<base::Document>& array_filters) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    std::shared_lock lock(commit_lock_);
    const bool watching = change_streams_.active_subscribers() != 0;
    // The callee's flag has the opposite sense of `multi`, hence the negation. The array filters
    // go as a pointer into the caller's optional, null when there are none.
    auto out = btree_collection::update_many(**store, filter, update, !multi, upsert,
                                             array_filters ? &*array_filters : nullptr, watching);
    if (!out) return std::unexpected(out.error());
    if (watching) {
        // `new_documents` runs parallel to `written_ids`, but an entry may be absent or empty; the
        // event is then sent with the id and no document.
        for (size_t i = 0; i < out->written_ids.size(); ++i) {
            ChangeEvent ev;
            ev.operation = ChangeOperation::Update;
            ev.collection = std::string(name);
            ev.doc_id = out->written_ids[i];
            if (i < out->new_documents.size() && out->new_documents[i]) ev.document = *out->new_documents[i];
            publish_changes(std::move(ev));
        }
        // An upsert created a document, so it is announced as an insert, with its id taken from
        // `upserted_id`.
        if (out->upserted) {
            ChangeEvent ev;
            ev.operation = ChangeOperation::Insert;
            ev.collection = std::string(name);
            ev.doc_id = out->upserted_id;
            if (out->upserted_document) ev.document = *out->upserted_document;
            publish_changes(std::move(ev));
        }
    }
    UpdateResult r;
    // The two counts can differ: five matched documents of which three were written give `matched`
    // 5 and `modified` 3.
    r.matched = out->matched;
    r.modified = out->written_ids.size();
    if (out->upserted) r.upserted_id = out->upserted_id;
    return r;
}

std::expected<uint64_t, EngineError> Engine::delete_matching(std::string_view name, const base::Document& filter,
                                                             std::optional<uint64_t> limit) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    std::shared_lock lock(commit_lock_);
    const bool watching = change_streams_.active_subscribers() != 0;
    auto out = btree_collection::delete_by_query(**store, filter, limit, watching);
    if (!out) return std::unexpected(out.error());
    // The delete was asked to keep its documents under the same flag. Publishing moves them out of
    // `out` yet leaves the ids, so the count returned below still holds.
    if (watching) publish_delete_events(name, *out, [&](ChangeEvent ev) { publish_changes(std::move(ev)); });
    return out->deleted_ids.size();
}

std::expected<uint64_t, EngineError> Engine::delete_ids(std::string_view name, const std::vector<uint64_t>& ids) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    std::shared_lock lock(commit_lock_);
    const bool watching = change_streams_.active_subscribers() != 0;
    auto out = btree_collection::delete_by_ids(**store, ids, watching);
    if (!out) return std::unexpected(out.error());
    if (watching) publish_delete_events(name, *out, [&](ChangeEvent ev) { publish_changes(std::move(ev)); });
    // Counts what was deleted, which need not equal the number of ids passed in.
    return out->deleted_ids.size();
}

// Finds the first match, changes a copy, checks it, logs it, stores it and then brings indexes and
// caches up to date. The index locks span the search and the write, so the document matched is the
// one replaced. Each check that can refuse the change comes before the log entry.
std::expected<std::optional<base::Document>, EngineError> Engine::find_and_modify(std::string_view name,
                                                                                  const base::Document& filter,
                                                                                  const base::Document& update_doc) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    std::shared_lock lock(commit_lock_);
    std::shared_lock gate(store.write_gate());
    if (!update_doc.is_object()) return std::unexpected(EngineError::invalid_query("update must be an object"));
    if (update_doc.as_object().empty())
        return std::unexpected(EngineError::invalid_query("update must contain at least one operator"));
    base::Document upd = update_doc;
    // This method never inserts, so the operator has no effect here and is dropped. If it stood
    // alone, an empty "$set" takes its place: {"$setOnInsert": {"a": 1}} becomes {"$set": {}}, and
    // a matching document is still rewritten with a new version.
    if (upd.as_object().erase("$setOnInsert") && upd.as_object().empty())
        upd.as_object().insert_or_assign("$set", base::Document::object());
    auto filter_c = Filter::compile(filter);
    if (!filter_c) return std::unexpected(filter_c.error());

    IndexSets& ix = store.indexes();
    // Taken before the search because `first_match_locked` expects the caller to hold the field
    // and composite locks; `matching_documents` would lock them itself.
    IndexWriteLocks locks(ix);

    auto target = engine_write::first_match_locked(store, *filter_c);
    if (!target) return std::unexpected(target.error());
    // No match is a success with an empty optional, not an error.
    if (!*target) return std::optional<base::Document>();
    auto& [id, old_doc] = **target;

    if (WormLocks* worm = store.worm_locks()) {
        // The clock is read once, so the test and the error report the same moment.
        uint64_t now = wall_clock_micros();
        if (worm->is_locked(id, now))
            return std::unexpected(EngineError::document_worm_locked(name.data() ? std::string(name) : std::string(),
                                                                     id, worm->locked_until(id).value_or(0), now));
    }
    // The old document must survive unchanged: the id check compares against it, and the indexes
    // need its values to find the entries to remove.
    base::Document new_doc = old_doc;
    if (auto r = update::apply_update(new_doc, upd); !r) return std::unexpected(r.error());
    if (auto r = update::check_id_unchanged(old_doc, new_doc); !r) return std::unexpected(r.error());
    uint64_t version = 1;
    // Read after the update has been applied, so a "_version" set by the update itself is the one
    // counted on. A 7 becomes 8; a missing or unsuitable value gives 1.
    if (const base::Document* v = new_doc.get("_version"); v && v->as_u64()) version = *v->as_u64() + 1;
    if (new_doc.is_object()) new_doc.as_object().insert_or_assign("_version", base::Document(version));
    auto encoded = doc_codec::encode(new_doc);
    if (!encoded) return std::unexpected(encoded.error());
    // The document's own id is excluded, otherwise an update that leaves a unique key alone would
    // collide with the stored copy of itself.
    if (auto r = engine_write::check_unique_excluding(store, new_doc, id); !r) return std::unexpected(r.error());

    DocWalEntry entry;
    entry.kind = DocWalEntry::Kind::Update;
    entry.doc_id = id;
    // Copied rather than moved, since `append_document` consumes the same bytes after the log has
    // taken them.
    entry.payload = *encoded;
    // The log comes first: if it refuses the entry, the store, indexes and caches are still
    // untouched.
    if (auto r = store.log_entries({entry}); !r) return std::unexpected(r.error());
    if (auto r = store.append_document(id, std::move(*encoded)); !r) return std::unexpected(r.error());
    // Runs while `locks` is held, and gets both documents so that old keys can give way to new
    // ones.
    engine_index::replace_in_indexes(store, id, &old_doc, &new_doc);
    engine_write::replace_in_vectors_and_composites(store, id, &old_doc, &new_doc);
    locks.unlock();
    engine_index::replace_in_geo(store, id, &new_doc);
    // Cached bytes still encode the previous version, so they are dropped, and the decoded cache
    // receives the new document. Skipping either could let a later read see the old content.
    store.doc_bytes_cache().remove(id);
    store.doc_cache().insert(id, std::make_shared<const base::Document>(new_doc));
    store.set_changed(true);
    // Released before publishing, so that subscribers' work does not hold the store's gate;
    // `commit_lock_` stays held until return.
    gate.unlock();
    // The new document is at hand anyway, so subscribers can be counted this late; the other
    // writes must know beforehand whether to keep documents.
    if (change_streams_.active_subscribers() != 0) {
        ChangeEvent ev;
        ev.operation = ChangeOperation::Update;
        ev.collection = std::string(name);
        ev.doc_id = id_of(new_doc);
        ev.document = new_doc;
        publish_changes(std::move(ev));
    }
    // The caller gets the document as it stands after the update, with its raised version.
    return std::optional<base::Document>(std::move(new_doc));
}

}  // namespace tavri
