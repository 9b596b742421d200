// Index creation (plain, unique, TTL), the per-document build steps, the index list and the
// ".idx" definitions file.
#include "doc/collection/btree_collection_indexes.h"

#include "base/settings.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <unordered_map>

#include "base/file.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/fts/fts_text_index.h"
#include "doc/index/geo.h"
#include "doc/index/index.h"
#include "doc/fts/mmap_text_index.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"
#include "doc/index/vector.h"

namespace tavri::btree_collection {

namespace {

// Number of ids handled under one hold of the write gate. A larger batch means fewer merges but
// makes writers wait longer each time.
constexpr size_t kBuildBatch = 4096;
constexpr size_t kTextFlushDocs = 200000;

// Atomic because it may be installed while other threads create TTL indexes; null means no expiry
// pass is run.
std::atomic<TtlExpirer> g_expirer{nullptr};

// A stored document's "_id": digits (optionally after '+') that fit in u64.
std::optional<uint64_t> id_of(const base::Document& doc) {
    const base::Document* id = doc.get("_id");
    if (!id || !id->is_number()) return std::nullopt;
    // Parsed from the number's text, so ids above 2^53 keep all their digits, which a trip through
    // a double could lose.
    return base::parse_u64(id->number_text());
}

// A disk-first store gets an index tied to its own file, named from the store and the field; any
// other store gets a paged one. The choice matters again after a build, when only disk-first
// indexes are merged into a file.
PagedFieldIndex new_field_index(const BtreeStorage& store, std::string_view field, bool unique) {
    if (store.is_disk_first())
        return PagedFieldIndex::make_new(std::string(field), unique,
                                         index_persist::index_file_path(store.dir().string(), store.name(), field,
                                                                        ".mfidx"));
    return PagedFieldIndex::make_paged(std::string(field), unique);
}

// Does not see an index still being built, since that one sits under its staging key. It takes
// field_lock itself, so the caller must not hold it.
bool published(const BtreeStorage& store, std::string_view field) {
    std::shared_lock l(store.indexes().field_lock);
    return store.indexes().field.count(std::string(field)) > 0;
}

}  // namespace

IndexAdminLocks& admin_locks(const BtreeStorage& store) {
    // Keyed by store address; entries live as long as the process (a few bytes per collection).
    static std::mutex mu;
    static std::unordered_map<const BtreeStorage*, std::unique_ptr<IndexAdminLocks>> table;
    std::lock_guard g(mu);
    auto& slot = table[&store];
    if (!slot) slot = std::make_unique<IndexAdminLocks>();
    // The reference stays valid after `mu` is released, because the locks are heap-allocated and
    // no entry is ever removed.
    return *slot;
}

void set_ttl_expirer(TtlExpirer fn) { g_expirer.store(fn); }

std::string staging_key(std::string_view field) {
    // The NUL is added by count because a literal starting with it would convert to an empty
    // string. For field "age" the key has 13 bytes: the NUL, nine for "building:" and three for
    // the path.
    std::string k(1, '\0');
    k += "building:";
    k += field;
    return k;
}

std::expected<void, EngineError> check_index_field(std::string_view field) {
    // Staging keys begin with NUL, so refusing it in field paths guarantees that no published
    // index can collide with one under construction.
    if (field.find('\0') != std::string_view::npos)
        return fail(EngineError::invalid_query("index field names may not contain NUL"));
    return {};
}

namespace {

// The key of a stored document's field, read in place from the binary form (the same key the
// decoded document gives); nothing when the field is absent or the payload does not decode.
std::optional<IndexValue> field_key_of(std::string_view payload, std::string_view field) {
    // Both JSON openings fail this test, as '[' with bit 0x20 set equals '{'. Text payloads and an
    // empty field path take the decoding route below.
    if (!payload.empty() && (payload[0] | 0x20) != '{' && !field.empty()) {
        // Nothing here means the field is absent or the document would not decode either.
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        return query::payload_key_at(bytes, field);
    }
    auto doc = doc_codec::decode(payload);
    if (!doc) return std::nullopt;
    const base::Document* v = query::lookup_path(*doc, field);
    if (!v) return std::nullopt;
    return IndexValue::from_json(*v);
}

}  // namespace

// Works in three phases, each locking anew: register an empty staged index, fill it batch by
// batch, then move it to its real key. The creation mutex spans all three, so two builds never
// share a staging key. The write gate is taken before field_lock in each phase, and another order
// elsewhere could deadlock.
std::expected<void, EngineError> create_index(BtreeStorage& store, std::string_view field) {
    if (auto c = check_index_field(field); !c) return c;
    auto& admin = admin_locks(store);
    std::lock_guard creation(admin.creation);
    if (published(store, field)) return {};
    IndexSets& sets = store.indexes();
    const std::string key = staging_key(field);
    {
        std::unique_lock gate(store.write_gate());
        std::unique_lock fl(sets.field_lock);
        PagedFieldIndex ix = new_field_index(store, field, false);
        ix.set_staging(true);
        sets.field.insert_or_assign(key, std::move(ix));
    }
    // Listed only after the staged index is registered. A document written after this listing
    // therefore finds the index already in the set; listing first would leave a gap where it is in
    // neither.
    std::vector<uint64_t> ids = store.all_ids();
    std::sort(ids.begin(), ids.end());
    // With 10000 ids the batches hold 4096, 4096 and 1808. Both locks are released between them,
    // which is when waiting writers get their turn.
    for (size_t at = 0; at < ids.size(); at += kBuildBatch) {
        std::unique_lock gate(store.write_gate());
        std::unique_lock fl(sets.field_lock);
        // Looked up again for each batch, because the map may have changed while the locks were
        // free. If the staged entry is gone, the build ends with index_not_found.
        auto it = sets.field.find(key);
        if (it == sets.field.end()) return fail(EngineError::index_not_found(std::string(field)));
        std::vector<std::pair<IndexValue, uint64_t>> pairs;
        pairs.reserve(kBuildBatch);
        for (size_t i = at; i < std::min(ids.size(), at + kBuildBatch); ++i) {
            auto payload = store.get_payload(ids[i]);
            // An id from the listing may have been deleted since; it is simply left out.
            if (!payload) continue;
            if (auto key = field_key_of(*payload, field)) pairs.emplace_back(std::move(*key), ids[i]);
        }
        // One merge per batch keeps the exclusive hold on writers short on large indexes.
        it->second.insert_many(std::move(pairs));
    }
    {
        std::unique_lock gate(store.write_gate());
        std::unique_lock fl(sets.field_lock);
        auto it = sets.field.find(key);
        if (it == sets.field.end()) return fail(EngineError::index_not_found(std::string(field)));
        // Moved out before the erase, which invalidates the iterator. The erase and the insert
        // under the final key happen under one exclusive hold, so no reader finds the index half
        // renamed.
        PagedFieldIndex ix = std::move(it->second);
        sets.field.erase(it);
        ix.set_staging(false);
        sets.field.insert_or_assign(std::string(field), std::move(ix));
    }
    if (store.is_disk_first()) {
        std::unique_lock fl(sets.field_lock);
        auto it = sets.field.find(std::string(field));
        // The index is already published and usable here, so the outcome of the file merge does
        // not change the result of the call.
        if (it != sets.field.end() && !it->second.is_paged()) (void)it->second.merge_into_file();
    }
    (void)save_index_definitions(store);
    return {};
}

std::expected<void, EngineError> index_payload_unique(std::string_view field, PagedFieldIndex& index,
                                                      std::string_view payload) {
    auto doc = doc_codec::decode(payload);
    if (!doc) {
        // A stored binary document that cannot be probed is skipped; JSON text that does not
        // parse ends the build.
        if (!payload.empty() && payload[0] != '{' && payload[0] != '[') return {};
        return fail(doc.error());
    }
    auto id = id_of(*doc);
    // A document without a usable id or without the field adds no key, so many documents may lack
    // the field without violating uniqueness.
    if (!id) return {};
    const base::Document* v = query::lookup_path(*doc, field);
    if (!v) return {};
    IndexValue key = IndexValue::from_json(*v);
    // Must precede the insert; afterwards the document's own key would already be in use.
    if (index.key_in_use(key, std::nullopt)) return fail(EngineError::unique_violation(std::string(field)));
    index.insert(std::move(key), *id);
    return {};
}

std::expected<void, EngineError> create_unique_index(BtreeStorage& store, std::string_view field) {
    if (auto c = check_index_field(field); !c) return c;
    auto& admin = admin_locks(store);
    std::lock_guard creation(admin.creation);
    if (published(store, field)) return {};
    // Held until the function returns, so no write can slip in a duplicate between the check of a
    // document and the publishing of the index. The published test is repeated because the wait
    // for the gate may have been long.
    std::unique_lock gate(store.write_gate());
    if (published(store, field)) return {};
    // Stays a local object until it is complete. An early return on a violation just destroys it,
    // and readers never see a partly filled unique index.
    PagedFieldIndex ix = new_field_index(store, field, true);
    std::vector<uint64_t> ids = store.all_ids();
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
        auto payload = store.read_payload(id);
        if (!payload || !*payload) continue;
        if (auto r = index_payload_unique(field, ix, **payload); !r) return r;
    }
    if (store.is_disk_first()) (void)ix.merge_into_file();
    {
        // Released at the end of this block, because save_index_definitions locks the same mutex
        // shared through describe_indexes.
        std::unique_lock fl(store.indexes().field_lock);
        store.indexes().field.insert_or_assign(std::string(field), std::move(ix));
    }
    (void)save_index_definitions(store);
    return {};
}

// A field that already has a published index only gains the list entry, since create_index
// succeeds without change. If the entry exists already, the call returns before the expiry pass.
std::expected<void, EngineError> ensure_ttl_index(BtreeStorage& store, std::string_view field,
                                                  uint64_t expire_after_seconds) {
    if (auto c = check_index_field(field); !c) return c;
    auto& admin = admin_locks(store);
    auto has_entry = [&]() {
        const auto& ttl = store.indexes().ttl;
        return std::any_of(ttl.begin(), ttl.end(), [&](const auto& e) { return e.first == field; });
    };
    {
        // The shared hold ends before create_index runs, which may take long and itself locks the
        // TTL list when it saves the definitions.
        std::shared_lock l(admin.ttl);
        if (has_entry()) return {};
    }
    if (auto r = create_index(store, field); !r) return r;
    {
        // Checked again under the exclusive lock: two concurrent calls add one entry.
        std::unique_lock l(admin.ttl);
        if (has_entry()) return {};
        store.indexes().ttl.emplace_back(std::string(field), expire_after_seconds);
    }
    (void)save_index_definitions(store);
    if (auto expire = g_expirer.load()) expire(store);
    return {};
}

std::expected<void, EngineError> index_payload_text(TextIndex& index, std::string_view payload) {
    auto doc = doc_codec::decode(payload);
    if (!doc) return fail(doc.error());
    auto id = id_of(*doc);
    if (!id) return {};
    index.index_document(*id, *doc);
    // Checked after each document, so a long build writes out whenever 200000 are held in memory.
    // An index without a path is never written and stays resident.
    if (index.resident_doc_count() >= kTextFlushDocs && index.path()) (void)index.write_file();
    return {};
}

std::expected<void, EngineError> index_payload_geo(GeoIndex& index, std::string_view field, std::string_view payload) {
    auto doc = doc_codec::decode(payload);
    if (!doc) return fail(doc.error());
    auto id = id_of(*doc);
    if (!id) return {};
    // A document lacking the field still reaches insert, with a null value, unlike in the unique
    // build, which returns first.
    index.insert(*id, query::lookup_path(*doc, field));
    return {};
}

// Holds all six locks together, so the list describes one moment. The caller must hold none of
// them, and code that takes several should keep this order.
std::vector<IndexInfo> describe_indexes(const BtreeStorage& store) {
    IndexSets& sets = store.indexes();
    std::vector<IndexInfo> out;
    std::shared_lock fl(sets.field_lock);
    std::shared_lock cl(sets.composite_lock);
    std::shared_lock tl(sets.text_lock);
    std::shared_lock vl(sets.vector_lock);
    std::shared_lock gl(sets.geo_lock);
    std::shared_lock ttl(admin_locks(store).ttl);
    for (const auto& [key, ix] : sets.field) {
        // A half-built index is left out, so it reaches neither the caller nor the definitions
        // file written from this list.
        if (ix.staging()) continue;
        out.push_back(IndexInfo{ix.field_path(), ix.unique() ? "unique" : "field", {ix.field_path()}, ix.unique(),
                                std::nullopt, std::nullopt, std::nullopt});
    }
    for (const auto& c : sets.composite)
        out.push_back(IndexInfo{c->name(), "composite", c->fields(), false, std::nullopt, std::nullopt, std::nullopt});
    if (sets.text)
        out.push_back(IndexInfo{"_text", "text", sets.text->fields(), false, std::nullopt, std::nullopt, std::nullopt});
    // Names are derived from the path: a vector index on "emb" is listed as "_vec_emb", a geo
    // index on "loc" as "_geo_loc", and a TTL entry on "seen" as "seen_ttl".
    for (const auto& [path, v] : sets.vector)
        out.push_back(IndexInfo{"_vec_" + path, "vector", {path}, false, v->dimension,
                                std::string(vector::metric_name(v->metric)), std::nullopt});
    for (const auto& [path, g] : sets.geo)
        out.push_back(IndexInfo{"_geo_" + path, "geo", {path}, false, std::nullopt, std::nullopt, std::nullopt});
    for (const auto& [path, secs] : sets.ttl)
        out.push_back(IndexInfo{path + "_ttl", "ttl", {path}, false, std::nullopt, std::nullopt, secs});
    return out;
}

std::expected<void, EngineError> save_index_definitions(const BtreeStorage& store) {
    if (store.dir().empty()) return {};
    IndexMetadata meta;
    meta.indexes = describe_indexes(store);
    std::string path = (store.dir() / (store.name() + ".idx")).string();
    // Atomic replace: a torn write must not lose every index definition (unique ones included).
    static std::mutex save_mu;
    // One mutex for all stores, so only one definitions file is written at a time in the process.
    // It is taken after describe_indexes has released its locks, so a slow disk does not block
    // index users.
    std::lock_guard g(save_mu);
    if (auto w = base::atomic_write_file(path, meta.to_json_text(), 0600); !w) return fail(EngineError::io(w.error()));
    return {};
}

}  // namespace tavri::btree_collection
