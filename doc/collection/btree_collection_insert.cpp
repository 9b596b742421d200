// Insert of one document, with its unique-index check, log entry, store append, index entries,
// expiry registration and cache entry.
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_restore.h"
#include "doc/collection/btree_collection_delete.h"
#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/index/paged_field_index.h"
#include "doc/storage/wal.h"

namespace tavri::btree_collection {
namespace {

// Seconds of a `_ttl` number: u64 text directly, otherwise a finite float truncated toward zero
// and clamped to [0, u64 max].
std::optional<uint64_t> ttl_seconds(const base::Document& ttl) {
    if (auto u = parse_u64(ttl.number_text())) return *u;
    auto f = ttl.as_f64();
    if (!f || std::isinf(*f) || std::isnan(*f)) return std::nullopt;
    double v = std::trunc(*f);
    if (v <= 0) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

uint64_t insert_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t insert_sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

void register_expiry(BtreeStorage& store, uint64_t id, const base::Document& doc) {
    if (auto at = expiry_time(doc)) store.schedule_expiry(id, *at);
}

}  // namespace

// An expiry far in the future saturates rather than wrapping to "now".
std::optional<uint64_t> expiry_time(const base::Document& doc) {
    // Most documents have no "_ttl": the clock is read only for those that do.
    const base::Document* ttl = doc.is_object() ? doc.get("_ttl") : nullptr;
    if (!ttl || !ttl->is_number()) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return expiry_time_at(doc, ms < 0 ? 0 : static_cast<uint64_t>(ms));
}

std::optional<uint64_t> expiry_time_at(const base::Document& doc, uint64_t now_ms) {
    const base::Document* ttl = doc.is_object() ? doc.get("_ttl") : nullptr;
    if (!ttl || !ttl->is_number()) return std::nullopt;
    auto secs = ttl_seconds(*ttl);
    if (!secs) return std::nullopt;
    return insert_sat_add(now_ms, insert_sat_mul(*secs, 1000));
}

namespace {

std::vector<DocWalEntry> one_entry(DocWalEntry::Kind kind, uint64_t id, std::string payload) {
    std::vector<DocWalEntry> batch(1);
    batch[0].kind = kind;
    batch[0].doc_id = id;
    batch[0].tx_id = 0;
    batch[0].payload = std::move(payload);
    return batch;
}

}  // namespace

std::expected<void, EngineError> check_unique_locked(const BtreeStorage& store, const base::Document& doc) {
    std::shared_lock lk(store.indexes().field_lock);
    return check_unique_constraints(store.indexes().field, doc, std::nullopt);
}

// The write's log entries are appended under the locks and flushed after every lock is released,
// so concurrent writers share one device flush; the answer still waits for it. Until the flush
// returns a concurrent reader may already see the document (as with lazy sync).
namespace {

// Logs, stores, indexes and caches a document whose "_id" (`id`) and "_version" are set.
std::expected<uint64_t, EngineError> insert_prepared(BtreeStorage& store, base::Document doc, uint64_t id);

}  // namespace

std::expected<uint64_t, EngineError> insert_one(BtreeStorage& store, base::Document doc) {
    if (!doc.is_object()) return std::unexpected(EngineError::not_an_object());
    const uint64_t id = store.take_next_id();
    // Client values of the system fields are replaced; an existing key keeps its place.
    doc.as_object().reserve(doc.as_object().size() + 2);
    doc.as_object().insert_or_assign("_id", base::Document::unsigned_integer(id));
    doc.as_object().insert_or_assign("_version", base::Document::integer(1));
    return insert_prepared(store, std::move(doc), id);
}

std::expected<uint64_t, EngineError> insert_stored(BtreeStorage& store, base::Document doc) {
    if (!doc.is_object()) return std::unexpected(EngineError::not_an_object());
    const base::Document* given = doc.get("_id");
    std::optional<uint64_t> id = given && given->is_integer_literal() ? given->as_u64() : std::nullopt;
    if (!id || *id == 0 || *id == UINT64_MAX)
        return std::unexpected(EngineError::invalid_query("a stored document needs a positive integer _id"));
    if (store.contains(*id))
        return std::unexpected(EngineError::invalid_query("document " + std::to_string(*id) + " already exists"));
    if (!doc.get("_version")) doc.as_object().insert_or_assign("_version", base::Document::integer(1));
    store.raise_next_id(*id + 1);
    return insert_prepared(store, std::move(doc), *id);
}

namespace {

std::expected<uint64_t, EngineError> insert_prepared(BtreeStorage& store, base::Document doc, uint64_t id) {
    auto payload = doc_codec::encode(doc);
    if (!payload) return std::unexpected(std::move(payload.error()));

    WalDurability durable;
    // A refused document: its insert entry is followed by a delete, and the answer waits until
    // both are on the device so that a replay cannot bring the document back.
    auto refuse = [&](EngineError e) -> std::expected<uint64_t, EngineError> {
        if (auto undo = append_deferred(store.wal(), one_entry(DocWalEntry::Kind::Delete, id, {}), store.lazy_sync()))
            durable.cover(*undo);
        (void)durable.wait();
        return std::unexpected(std::move(e));
    };
    std::optional<EngineError> refused;
    {
        auto& ix = store.indexes();
        std::shared_lock gate(store.write_gate());
        bool any_unique = false;
        {
            std::shared_lock lk(ix.field_lock);
            any_unique = PagedFieldIndex::any_unique(ix.field);
        }
        std::unique_lock fields(ix.field_lock, std::defer_lock);
        // The payload travels in the log entry and comes back out of it for the store: no copy.
        auto log_insert = [&]() -> std::expected<void, EngineError> {
            auto batch = one_entry(DocWalEntry::Kind::Insert, id, std::move(*payload));
            auto logged = append_deferred(store.wal(), batch, store.lazy_sync());
            *payload = std::move(batch[0].payload);
            if (!logged) return std::unexpected(std::move(logged.error()));
            durable = *logged;
            return {};
        };
        if (!any_unique) {
            // Without unique indexes the log appends of concurrent inserts overlap.
            auto logged = log_insert();
            if (!logged) return std::unexpected(std::move(logged.error()));
            fields.lock();
            if (PagedFieldIndex::any_unique(ix.field)) {
                // A unique index appeared meanwhile: a refused document must not come back on replay.
                if (auto ok = check_unique_constraints(ix.field, doc, std::nullopt); !ok) refused = std::move(ok.error());
            }
        } else {
            fields.lock();
            auto ok = check_unique_constraints(ix.field, doc, std::nullopt);
            if (!ok) return std::unexpected(std::move(ok.error()));
            auto logged = log_insert();
            if (!logged) return std::unexpected(std::move(logged.error()));
        }
        if (!refused) {
            auto stored = store.append_document(id, std::move(*payload));
            // The store could not take the document: report it, with a delete logged after it.
            if (!stored) refused = std::move(stored.error());
        }
        if (!refused) {
            // Indexed as a read of the stored payload answers. The document enters the cache
            // when it is first read: writes nobody reads back would otherwise fill it.
            doc_codec::to_stored_form(doc);
            auto shared = std::make_shared<const base::Document>(std::move(doc));
            index_inserted(store, id, *shared);
            register_expiry(store, id, *shared);
            store.set_changed(true);
        }
    }
    if (refused) return refuse(std::move(*refused));
    if (auto r = durable.wait(); !r) {
        // The failed flush cut the entry from the log: the store lets go of the document too.
        forget_document(store, id);
        return std::unexpected(std::move(r.error()));
    }
    return id;
}

}  // namespace

}  // namespace tavri::btree_collection
