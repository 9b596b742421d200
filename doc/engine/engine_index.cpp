// Index commands: field, unique, composite, TTL, geo and vector indexes, listing, dropping,
// compaction, vector search, and the document walk shared by the engine-side builds.
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_indexes.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/engine/engine.h"
#include "doc/engine/engine_index.h"
#include "doc/index/geo.h"
#include "doc/index/index.h"
#include "doc/index/index_persist.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/engine/ttl.h"
#include "doc/index/vector.h"

namespace tavri {

namespace fs = std::filesystem;

namespace {

// Works on the number's text, so no precision is lost through a double. Only digits pass: "12"
// gives 12, while "-1", "1.0" and "1e3" give nothing, as does a value above UINT64_MAX.
std::optional<uint64_t> plain_u64(const base::Document& v) {
    if (!v.is_number()) return std::nullopt;
    std::string_view t = v.number_text();
    if (t.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// The separator goes between fields only, so a single field gives its bare name.
std::string joined(const std::vector<std::string>& fields) {
    std::string s;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) s += "_";
        s += fields[i];
    }
    return s;
}

// Matched by public name: ["a","b"] and ["a_b"] are both "a_b", and a collection holds one
// composite index of a name, so that replies, list_indexes and drop_index agree on what it is.
bool has_composite(IndexSets& ix, const std::string& name) {
    // Takes the composite lock itself, so a caller must not hold that lock already.
    std::shared_lock lock(ix.composite_lock);
    for (auto& c : ix.composite)
        if (c && joined(c->fields()) == name) return true;
    return false;
}

// A plain function, because install_hooks hands its address to the collection layer.
void run_ttl_pass(BtreeStorage& store) { ttl::expire_ttl_indexed(store); }

}  // namespace

namespace engine_index {

// On an error `visit` has already run for the earlier documents. The caller's index is then partly
// filled and must be thrown away, which the builds here do by publishing an index only after the
// walk succeeded.
EngineResult<void> index_build_scan(BtreeStorage& store,
                                    const std::function<void(uint64_t, const base::Document&)>& visit) {
    for (uint64_t id : store.all_ids()) {
        if (!store.contains(id)) continue;
        auto payload = store.read_payload(id);
        if (!payload || !*payload) continue;  // unreadable record: left out
        auto doc = doc_codec::decode(**payload);
        if (!doc) return std::unexpected(doc.error());
        if (!doc->is_object()) continue;
        const base::Document* idv = doc->get("_id");
        if (!idv || !plain_u64(*idv)) continue;
        // The index entry gets the number in the document's "_id", not the storage id that the
        // loop walks by.
        visit(*plain_u64(*idv), *doc);
    }
    return {};
}

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        btree_collection::set_ttl_expirer(&run_ttl_pass);
    });
}

// Works from the ".idx" definitions in the store's directory; a store without a directory, or
// definitions that do not load, leave everything as it is. Takes the write gate itself, once for
// each index it builds, so the caller must not hold it.
void reload_vector_indexes(BtreeStorage& store) {
    if (store.dir().empty()) return;
    auto defs = IndexMetadata::load((store.dir() / (store.name() + ".idx")).string());
    if (!defs) return;
    IndexSets& ix = store.indexes();
    for (const auto& d : *defs) {
        // A vector definition without a field or a dimension cannot be built and is passed over.
        // Only the first field is used.
        if (d.index_type != "vector" || d.fields.empty() || !d.dimension) continue;
        {
            std::shared_lock lock(ix.vector_lock);
            // Checked under a shared lock in its own block, so that the lock is released before
            // the long build and before the exclusive lock on the same mutex below.
            if (ix.vector.contains(d.fields[0])) continue;
        }
        auto index = std::make_shared<VectorIndex>(d.fields[0], *d.dimension,
                                                   vector::metric_from_name(d.metric.value_or("cosine")));
        std::unique_lock gate(store.write_gate());
        auto r = index_build_scan(store, [&](uint64_t id, const base::Document& doc) { (void)index->add(id, doc); });
        // A failed build drops this index only; the loop goes on with the next definition.
        if (!r) continue;
        std::unique_lock lock(ix.vector_lock);
        // emplace keeps an entry that appeared after the check above, and the index just built is
        // then discarded.
        ix.vector.emplace(d.fields[0], std::move(index));
    }
}

}  // namespace engine_index

// Like the unique and TTL variants below, resolves the collection name to its store and leaves the
// build to the collection layer.
std::expected<void, EngineError> Engine::create_index(std::string_view name, std::string_view field) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::create_index(**store, field);
}

std::expected<void, EngineError> Engine::create_unique_index(std::string_view name, std::string_view field) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::create_unique_index(**store, field);
}

std::expected<void, EngineError> Engine::create_ttl_index(std::string_view name, std::string_view field,
                                                          uint64_t expire_after_seconds) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::ensure_ttl_index(**store, field, expire_after_seconds);
}

// Returns the public name, fields joined by "_", both for a new index and for one that already
// exists, so repeating the command succeeds. The index is filled privately under the write gate
// and enters the shared list only when complete, so searches never meet a half-built one.
std::expected<std::string, EngineError> Engine::create_composite_index(std::string_view name,
                                                                       const std::vector<std::string>& fields) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();
    for (const auto& f : fields)
        if (auto c = btree_collection::check_index_field(f); !c) return std::unexpected(c.error());
    std::string index_name = joined(fields);
    // A cheap test first, which spares a repeated command the wait for the write gate.
    if (has_composite(ix, index_name)) return index_name;
    std::unique_lock gate(store.write_gate());
    // Tested again, since another caller may have built the same index while this one waited for
    // the gate. Without it the list could hold two indexes of one name.
    if (has_composite(ix, index_name)) return index_name;
    std::shared_ptr<MmapCompositeIndex> index;
    // Only a disk-first store with a directory gets a file; otherwise the index has no path and
    // the write below is skipped.
    if (store.is_disk_first() && !store.dir().empty()) {
        index = std::make_shared<MmapCompositeIndex>(
            fields, index_persist::index_file_path(store.dir().string(), store.name(), composite_file_stem(fields),
                                                   ".mcidx"));
    } else {
        index = std::make_shared<MmapCompositeIndex>(fields);
    }
    auto r = engine_index::index_build_scan(store,
                                            [&](uint64_t id, const base::Document& doc) { index->insert_document(id, doc); });
    if (!r) return std::unexpected(r.error());
    if (!index->path().empty()) (void)index->write();
    {
        // Held just for the insertion, so readers of the list are not blocked during the scan.
        std::unique_lock lock(ix.composite_lock);
        ix.composite.push_back(index);
    }
    (void)btree_collection::save_index_definitions(store);
    return index_name;
}

std::expected<std::vector<IndexInfo>, EngineError> Engine::list_indexes(std::string_view name) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    return btree_collection::describe_indexes(**store);
}

// Tries the index families in a fixed order: field, composite, text, vector, geo, TTL. `removed`
// stops the search at the first match, so one call drops one index. For example, with a field
// index on "seen_ttl" and a TTL index on "seen", the name "seen_ttl" drops the field index first
// and needs a second call for the TTL one.
std::expected<void, EngineError> Engine::drop_index(std::string_view name, std::string_view index_name_view) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();
    std::string index_name(index_name_view);
    bool removed = false;
    {
        std::unique_lock lock(ix.field_lock);
        auto it = ix.field.find(index_name);
        // An index still in staging counts as absent here, so a build in progress is not pulled
        // away.
        if (it != ix.field.end() && !it->second.staging()) {
            ix.field.erase(it);
            removed = true;
        }
    }
    if (!removed) {
        std::unique_lock lock(ix.composite_lock);
        for (auto it = ix.composite.begin(); it != ix.composite.end(); ++it) {
            if (*it && joined((*it)->fields()) == index_name) {
                // Copied before the erase, because `it` can no longer be read afterwards.
                std::string file = (*it)->path();
                ix.composite.erase(it);
                removed = true;
                if (!file.empty()) {
                    std::error_code ec;
                    fs::remove(file, ec);
                }
                // The erase invalidated `it`, so the loop must end here and not advance.
                break;
            }
        }
    }
    if (!removed && index_name == "_text") {
        std::unique_lock lock(ix.text_lock);
        // A store without a directory has no file (and must not remove one from the working
        // directory).
        if (!store.dir().empty()) {
            std::error_code ec;
            fs::remove(store.dir() / (store.name() + ".mtidx"), ec);
        }
        if (ix.text) {
            ix.text.reset();
            removed = true;
        }
    }
    // The length test refuses the bare prefix: "_vec_" names no field, while "_vec_emb" gives
    // "emb".
    if (!removed && index_name.size() > 5 && index_name.starts_with("_vec_")) {
        std::unique_lock lock(ix.vector_lock);
        removed = ix.vector.erase(index_name.substr(5)) > 0;
    }
    if (!removed && index_name.size() > 5 && index_name.starts_with("_geo_")) {
        std::string field = index_name.substr(5);
        std::unique_lock lock(ix.geo_lock);
        if (ix.geo.erase(field) > 0) {
            removed = true;
            // The file name as creation made it: the field path escaped for the file system.
            if (!store.dir().empty()) {
                std::error_code ec;
                fs::remove(index_persist::index_file_path(store.dir().string(), store.name(), field, ".geoidx"), ec);
            }
        }
    }
    // The field is what stands before the suffix: "seen_ttl" has 8 characters, and the first 4
    // give "seen".
    if (!removed && index_name.size() > 4 && index_name.ends_with("_ttl")) {
        std::string field = index_name.substr(0, index_name.size() - 4);
        // The TTL list's own lock, as index creation and the TTL pass use; never taken under a
        // field-index write lock.
        std::unique_lock lock(btree_collection::admin_locks(store).ttl);
        for (auto it = ix.ttl.begin(); it != ix.ttl.end(); ++it) {
            if (it->first == field) {
                ix.ttl.erase(it);
                removed = true;
                break;
            }
        }
    }
    // Definitions are saved only after a removal. That save matters most for vector indexes, which
    // reload_vector_indexes would otherwise build again from the old list.
    if (!removed) return std::unexpected(EngineError::index_not_found(index_name));
    (void)btree_collection::save_index_definitions(store);
    return {};
}

// Index files are flushed only after the store's own compaction succeeded. The document count in
// the reply is read last, after both steps.
std::expected<CompactResult, EngineError> Engine::compact(std::string_view name) {
    auto store = collection(name);
    if (!store) return std::unexpected(store.error());
    auto sizes = (*store)->compact();
    if (!sizes) return std::unexpected(sizes.error());
    (*store)->flush_index_files();
    return CompactResult{sizes->first, sizes->second, (*store)->live_count()};
}

// Same course as the composite build: test, take the gate, test again, scan, publish. An existing
// geo index on the field is a success and stays untouched.
std::expected<void, EngineError> Engine::create_geo_index(std::string_view name, std::string_view field_view) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();
    if (auto c = btree_collection::check_index_field(field_view); !c) return std::unexpected(c.error());
    std::string field(field_view);
    auto exists = [&] {
        std::shared_lock lock(ix.geo_lock);
        return ix.geo.contains(field);
    };
    if (exists()) return {};
    std::unique_lock gate(store.write_gate());
    if (exists()) return {};
    bool file_backed = store.is_disk_first() && !store.dir().empty();
    GeoIndex index = file_backed ? GeoIndex::with_path(index_persist::index_file_path(store.dir().string(), store.name(),
                                                                                       field, ".geoidx"))
                                 : GeoIndex::make_new();
    // get_path may find nothing in a document; its result goes to the index as it is, without a
    // test here.
    auto r = engine_index::index_build_scan(
        store, [&](uint64_t id, const base::Document& doc) { index.insert(id, document::get_path(doc, field)); });
    if (!r) return std::unexpected(r.error());
    // Written while the index is still local, before it is moved into the shared map. The result
    // is ignored, so a failed write does not fail the command.
    if (file_backed) (void)index.write_file();
    {
        std::unique_lock lock(ix.geo_lock);
        ix.geo.insert_or_assign(field, std::move(index));
    }
    (void)btree_collection::save_index_definitions(store);
    return {};
}

// A field has one vector index. Asking again succeeds and keeps the first one, even when the
// dimension or metric differs, so changing either needs a drop_index before.
std::expected<void, EngineError> Engine::create_vector_index(std::string_view name, std::string_view field_view,
                                                             uint64_t dimension, VectorMetric metric) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();
    if (auto c = btree_collection::check_index_field(field_view); !c) return std::unexpected(c.error());
    std::string field(field_view);
    auto exists = [&] {
        std::shared_lock lock(ix.vector_lock);
        return ix.vector.contains(field);
    };
    if (exists()) return {};
    std::unique_lock gate(store.write_gate());
    if (exists()) return {};
    auto index = std::make_shared<VectorIndex>(field, dimension, metric);
    // The result of add is ignored: a document the index does not take does not end the build.
    // Only an error of the walk does.
    auto r = engine_index::index_build_scan(store, [&](uint64_t id, const base::Document& doc) { (void)index->add(id, doc); });
    if (!r) return std::unexpected(r.error());
    {
        std::unique_lock lock(ix.vector_lock);
        ix.vector.emplace(field, std::move(index));
    }
    // Saved so that the index is rebuilt when the collection is opened again.
    (void)btree_collection::save_index_definitions(store);
    return {};
}

// Hits keep the order in which the index returns them. Each object in the reply gains
// "_similarity", where higher is nearer, and "_distance", the index's raw value.
std::expected<std::vector<base::Document>, EngineError> Engine::vector_search(std::string_view name,
                                                                              std::string_view field_view,
                                                                              const std::vector<float>& query,
                                                                              uint64_t k,
                                                                              std::optional<uint64_t> ef_search) {
    auto store_r = collection(name);
    if (!store_r) return std::unexpected(store_r.error());
    BtreeStorage& store = **store_r;
    IndexSets& ix = store.indexes();
    std::string field(field_view);
    // Held to the end of the call, because `index` refers into the map and drop_index erases
    // entries under the exclusive lock.
    std::shared_lock lock(ix.vector_lock);
    auto it = ix.vector.find(field);
    if (it == ix.vector.end() || !it->second)
        return std::unexpected(EngineError::invalid_query("no vector index on field '" + field +
                                                          "'; create one with create_vector_index"));
    const VectorIndex& index = *it->second;
    if (query.size() != index.dimension)
        return std::unexpected(EngineError::invalid_query("query vector dimension mismatch: expected " +
                                                          std::to_string(index.dimension) + ", got " +
                                                          std::to_string(query.size())));
    std::vector<base::Document> out;
    // Comes after the checks, so a missing index or a wrong dimension is an error even when k is
    // 0.
    if (index.vectors.empty() || k == 0) return out;
    auto hits = index.search(query, k, ef_search);
    for (auto& [d, id] : hits) {
        float score;
        switch (index.metric) {
            // Maps distance 0 to 1 and falls towards 0: a distance of 3 gives 0.25.
            case VectorMetric::Euclidean: score = 1.0f / (1.0f + d); break;
            // Distance is the negated dot product: the score grows with the product, so the
            // nearest hit scores highest, as under the other metrics.
            case VectorMetric::DotProduct: score = 1.0f / (1.0f + std::exp(d)); break;
            // Linear: distance 0 gives 1, 0.5 gives 0.75 and 2 gives 0.
            default: score = 1.0f - d / 2.0f; break;
        }
        auto doc = store.get_document_cloned(id);
        // A hit whose document cannot be fetched is left out, so the reply can hold fewer
        // documents than the index found.
        if (!doc) continue;
        if (doc->is_object()) {
            // A stored field with the same name is replaced in the reply.
            doc->as_object().insert_or_assign("_similarity", base::Document::floating(static_cast<double>(score)));
            doc->as_object().insert_or_assign("_distance", base::Document::floating(static_cast<double>(d)));
        }
        out.push_back(std::move(*doc));
    }
    return out;
}

}  // namespace tavri
