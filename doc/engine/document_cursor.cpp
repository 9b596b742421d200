#include "doc/engine/document_cursor.h"

#include <mutex>
#include <shared_mutex>

#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/storage/read_snapshot.h"

namespace tavri {

using btree_collection::DocumentPtr;
using btree_collection::FoundRow;

std::expected<std::unique_ptr<DocumentCursor>, EngineError> DocumentCursor::open(
    Engine& engine, std::string_view collection, const base::Document& filter,
    const btree_collection::FindOptions& options, const btree_collection::RowTest* keep, bool hold) {
    auto store = engine.collection(collection);
    if (!store) return std::unexpected(store.error());
    for (int attempt = 0;; ++attempt) {
        auto c = open_once(engine, *store, collection, filter, options, keep, hold);
        // A held read whose rows changed between the scan and their read-back scans again.
        if (c || !hold || attempt == 2 || c.error().kind() != EngineError::Kind::SnapshotExpired) return c;
    }
}

std::expected<std::unique_ptr<DocumentCursor>, EngineError> DocumentCursor::open_once(
    Engine& engine, const std::shared_ptr<BtreeStorage>& store, std::string_view collection,
    const base::Document& filter, const btree_collection::FindOptions& options, const btree_collection::RowTest* keep,
    bool hold) {
    std::unique_ptr<DocumentCursor> c(new DocumentCursor());
    c->engine_ = engine.shared_from_this();
    c->store_ = store;
    c->collection_ = std::string(collection);
    if (hold && !keep) {
        auto docs = btree_collection::find(*store, filter, options);
        if (!docs) return std::unexpected(docs.error());
        for (auto& d : *docs)
            if (d) c->rows_.push_back(FoundRow{0, 0, std::move(d)});
    } else {
        // With `hold` and a test, the rows are held when the plan reads from the cache and are
        // otherwise read back below, before anyone else sees the cursor.
        auto rows = btree_collection::find_rows(*store, filter, options, keep);
        if (!rows) return std::unexpected(rows.error());
        c->rows_ = std::move(*rows);
        if (hold)
            for (auto& row : c->rows_)
                if (!row.doc) {
                    auto doc = c->next_of(row);
                    if (!doc) return std::unexpected(doc.error());
                    row.doc = std::move(*doc);
                }
    }
    return c;
}

DocumentCursor::~DocumentCursor() {
    if (pin_ && snapshots_) snapshot::release_read_snapshot(*snapshots_, *pin_);
}

std::optional<std::string> DocumentCursor::pinned_payload(const FoundRow& row) const {
    if (!pin_ || !snapshots_ || !snapshots_->is_pinned(*pin_)) return std::nullopt;
    auto v = snapshot::version_as_of(*snapshots_, collection_, row.id, *pin_);
    if (!v || !v->payload || btree_collection::payload_hash(*v->payload) != row.payload_hash) return std::nullopt;
    return *v->payload;
}

std::optional<std::string> DocumentCursor::found_payload(const FoundRow& row) const {
    if (auto live = store_->get_payload(row.id); live && btree_collection::payload_hash(*live) == row.payload_hash)
        return live;
    if (!pin_) return std::nullopt;
    if (auto kept = pinned_payload(row)) return kept;
    // A writer stores the new payload before it records the prior one: once the writers in
    // flight are through, a change made after the pin is recorded.
    { std::unique_lock barrier(engine_->commit_lock()); }
    return pinned_payload(row);
}

std::expected<DocumentPtr, EngineError> DocumentCursor::next_of(const FoundRow& row) const {
    if (row.doc) return row.doc;
    auto payload = found_payload(row);
    if (!payload) return std::unexpected(EngineError::snapshot_expired(row.id));
    auto doc = doc_codec::decode(*payload);
    if (!doc) return std::unexpected(doc.error());
    return std::make_shared<const base::Document>(std::move(*doc));
}

std::expected<DocumentPtr, EngineError> DocumentCursor::next() {
    if (next_ >= rows_.size()) return DocumentPtr();
    FoundRow& row = rows_[next_++];
    auto doc = next_of(row);
    // The row is let go once given: an answer being written gives back what lies behind it.
    row = FoundRow{};
    return doc;
}

bool DocumentCursor::keep_as_found() {
    if (pin_) return true;
    bool reads_later = false;
    for (size_t i = next_; i < rows_.size() && !reads_later; ++i) reads_later = !rows_[i].doc;
    if (!reads_later) return true;
    snapshots_ = engine_->snapshot_versions();
    if (!snapshots_) return false;
    {
        std::unique_lock lock(engine_->commit_lock());
        pin_ = snapshot::pin_read_snapshot(*snapshots_);
    }
    for (size_t i = next_; i < rows_.size(); ++i)
        if (!rows_[i].doc && !found_payload(rows_[i])) return false;
    return true;
}

}  // namespace tavri
