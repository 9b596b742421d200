// Internals shared by the btree_collection_*.cpp files: sort values and records, the top-k heap,
// the near constraint of a find, the paged ascending id scan and the index maintenance of the
// write paths.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/collection/btree_collection.h"
#include "doc/index/geo.h"
#include "doc/index/index_value.h"
#include "doc/index/query.h"

namespace tavri {
class BtreeStorage;
struct IndexSets;
}

namespace tavri::btree_collection {

// ---- Numbers and clocks ----

// An unsigned decimal: optional '+', digits only, within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text);
// The version after `doc`'s: its "_version" plus one when that is an unsigned integer literal,
// else 1.
uint64_t next_version_of(const base::Document& doc);
// Wall clock in microseconds since 1970 (0 before).
uint64_t now_micros();

// ---- Writes ----

// The paths an update names, deciding which field and composite indexes a written document
// maintains: "_version" first, then the operators' paths (and $rename targets); `all` for a
// pipeline or any key without a path object.
struct TouchedPaths {
    bool all = false;
    std::vector<std::string> paths;
    // t == f, or one lies under the other.
    bool relates(std::string_view field) const;
};
TouchedPaths touched_paths(const base::Document& update);

// A new document into every secondary index. The caller holds the field-index lock exclusively;
// the other index locks are taken here one at a time.
void index_inserted(BtreeStorage& store, uint64_t id, const base::Document& doc);
// An updated document into the indexes it touched. The caller holds the field, composite, text
// and vector locks exclusively; the geo lock is taken here.
void index_updated(BtreeStorage& store, uint64_t id, const base::Document& prev, const base::Document& next,
                   const TouchedPaths& touched);

// Index paths that make a filter exact (non-staging field indexes).
std::unordered_set<std::string> indexed_paths(const FieldIndexTable& table);

// Composite and vector index maintenance (callers hold the index's lock exclusively).
void composite_insert(IndexSets& ix, uint64_t id, const base::Document& doc);
void composite_update(IndexSets& ix, uint64_t id, const base::Document& prev, const base::Document& next,
                      const TouchedPaths& touched);
void vector_add(IndexSets& ix, uint64_t id, const base::Document& doc);
void vector_replace(IndexSets& ix, uint64_t id, const base::Document& doc);

// ---- Reads ----

// The per-id step of the parallel scans: payload pre-test, then the cached or decoded document
// (a decoded miss enters the cache) and the filter when the pre-test could not decide. Nothing for
// a gone or undecodable document.
DocumentPtr fetch_matching(const BtreeStorage& store, const Filter& filter, uint64_t id);
// The same step on a payload the caller already holds.
DocumentPtr match_payload(const BtreeStorage& store, const Filter& filter, uint64_t id, std::string_view payload);

// The index-ordered or composite-ordered plan of a find with exactly one sort key, or nothing
// when neither applies. The caller holds the field-index lock shared.
std::optional<std::vector<DocumentPtr>> index_ordered_find(const BtreeStorage& store, const Filter& filter,
                                                           const FindOptions& opts);

// The document of a scan: the cached one, else the payload decoded without filling the cache.
std::expected<DocumentPtr, EngineError> scan_document(const BtreeStorage& store, uint64_t id,
                                                      std::string_view payload);

// The paged ascending scan: ids ascending in pages of 4096, then eight times the previous page,
// capped at max(4096, live/4), never above the largest id live at the start. `step` answers
// true to go on; its error ends the scan.
std::expected<void, EngineError> paged_scan(const BtreeStorage& store,
                                            const std::function<std::expected<bool, EngineError>(uint64_t)>& step);
// The same walk over the stored payloads (BtreeStorage::scan_payloads: no copies, no id pages),
// never above the largest id live at the start. `step` answers true to go on; its error ends it.
std::expected<void, EngineError> payload_scan(
    const BtreeStorage& store, const std::function<std::expected<bool, EngineError>(uint64_t, std::string_view)>& step);
// Runs visit(chunk, id, payload) over every live document in parallel on the data-parallel pool,
// in chunks of ascending ids (chunk i holds smaller ids than chunk i + 1). prepare(chunks) runs
// first, once; visit runs concurrently for different chunks, in id order within one.
void parallel_payload_scan(const BtreeStorage& store, const std::function<void(size_t chunks)>& prepare,
                           const std::function<void(size_t chunk, uint64_t id, std::string_view payload)>& visit);

// The value an RFC 6901 pointer built from a dotted path names ("a.b" is "/a/b"; numeric tokens
// index arrays; ~0 and ~1 unescape).
const base::Document* pointer_lookup(const base::Document& doc, std::string_view path);
// Sort value of the full sort: the pointer's value as an IndexValue, Null when missing.
IndexValue sort_value(const base::Document& doc, std::string_view path);
// Orders `docs` by `keys`, ties in input order. With `keep` below the count only the first `keep`
// are ordered and the rest dropped.
void sort_documents(const std::vector<SortKey>& keys, std::vector<DocumentPtr>& docs, size_t keep = SIZE_MAX);

// The first $near/$nearSphere predicate at the top level or inside And nodes.
struct NearConstraint {
    std::string path;
    GeoPoint point;
    std::optional<double> max_distance;
    std::optional<double> min_distance;
};
// Distance of the document's near field (objects only) from the near point; infinity without one.
double distance_of(const base::Document& doc, const NearConstraint& near);
// Stable ascending distance order.
void sort_by_distance(const NearConstraint& near, std::vector<DocumentPtr>& docs);

// One kept document of the top-k selection: per key (descending flag, value through objects only).
struct SortRecord {
    std::vector<std::pair<bool, IndexValue>> keys;
    uint64_t id = 0;
    bool first_descending = false;
    // The hash of the payload the record was made from (find_rows only; not part of the order).
    uint64_t payload_hash = 0;
};
SortRecord make_sort_record(const std::vector<SortKey>& keys, const base::Document& doc, uint64_t id);
// Record order: keys in turn (reversed when descending), then the id (larger first when the first
// key descends).
bool record_before(const SortRecord& a, const SortRecord& b);

// Bounded max-heap keeping the k best records.
class TopK {
public:
    explicit TopK(uint64_t k) : k_(k) {}
    void offer(SortRecord r);
    void merge(TopK&& other);
    // The kept records in ascending record order.
    std::vector<SortRecord> drain() &&;

private:
    uint64_t k_;
    std::vector<SortRecord> heap_;
};

}  // namespace tavri::btree_collection
