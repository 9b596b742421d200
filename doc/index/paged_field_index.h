// PagedFieldIndex: the single-field index of one collection field, with its maintenance, its
// range scans, visits and counts.
//
// Two forms, fixed at construction: the paged form (one sorted vector of key -> posting entries,
// for collections held in memory) and the map form (an ordered map over an optional memory-mapped
// ".mfidx" file whose stale pairs a removal overlay masks, for disk-first collections).
// A document whose field is absent is not indexed; a null field is indexed under Null.
// The index has no lock: callers hold the collection's field index lock (shared for reads,
// exclusive for changes). Nothing here reports an error.
//
// Callers: the collection's write paths, candidate selection (doc/index/query.h), explain, index builds,
// snapshots (doc/index/index_persist.h) and the mapped file (doc/index/mmap_field_index.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "doc/index/index_value.h"
#include "doc/index/query.h"

namespace tavri {

class MmapFieldIndex;

// The document ids under one key: Empty, Single or Set (two or more, ascending).
class IndexPosting {
public:
    IndexPosting() = default;
    explicit IndexPosting(uint64_t id) : ids_{id} {}

    bool empty() const { return ids_.empty(); }
    size_t size() const { return ids_.size(); }
    bool contains(uint64_t id) const;
    // Adds the id; true when the pair is new.
    bool add(uint64_t id);
    // Removes the id; true when it was present.
    bool remove(uint64_t id);
    const std::vector<uint64_t>& ids() const { return ids_; }

private:
    std::vector<uint64_t> ids_;  // ascending, distinct
};

// One end of a key range.
struct KeyBound {
    enum class Kind : uint8_t { Included, Excluded, Unbounded };
    Kind kind = Kind::Unbounded;
    IndexValue key;
    static KeyBound included(IndexValue k) { return {Kind::Included, std::move(k)}; }
    static KeyBound excluded(IndexValue k) { return {Kind::Excluded, std::move(k)}; }
    static KeyBound unbounded() { return {}; }
    // k satisfies this bound as a lower (resp. upper) bound.
    bool admits_as_lower(const IndexValue& k) const;
    bool admits_as_upper(const IndexValue& k) const;
};

class PagedFieldIndex {
public:
    enum class Form : uint8_t { Paged, Map };
    using Entry = std::pair<IndexValue, IndexPosting>;

    // An empty map-form index without a mapped file.
    static PagedFieldIndex make_new(std::string field_path, bool unique, std::string file_path);
    // An empty paged-form index.
    static PagedFieldIndex make_paged(std::string field_path, bool unique);
    // A paged-form index filled in bulk from (key, id) pairs (stable-sorted by key here).
    static PagedFieldIndex build_paged(std::string field_path, bool unique,
                                       std::vector<std::pair<IndexValue, uint64_t>> pairs);

    PagedFieldIndex();
    ~PagedFieldIndex();
    PagedFieldIndex(PagedFieldIndex&&) noexcept;
    PagedFieldIndex& operator=(PagedFieldIndex&&) noexcept;

    Form form() const { return form_; }
    bool is_paged() const { return form_ == Form::Paged; }
    const std::string& field_path() const { return field_path_; }
    bool unique() const { return unique_; }
    bool staging() const { return staging_; }
    void set_staging(bool s) { staging_ = s; }
    const std::string& file_path() const { return file_path_; }

    // ---- Maintenance ----
    void insert(IndexValue key, uint64_t id);
    // Inserts every pair, with the result of inserting them one by one; the paged form merges
    // them in one pass over its vector instead of shifting it once per new key.
    void insert_many(std::vector<std::pair<IndexValue, uint64_t>> pairs);
    // Looks the field up (objects only) and inserts it; nothing when absent. Both forms.
    void insert_document(uint64_t id, const base::Document& doc);
    // Removes the document's key; nothing when the field is absent.
    void remove_document(uint64_t id, const base::Document& doc);
    // Removes one (key, id) pair.
    void remove_key(const IndexValue& key, uint64_t id);
    // Paged form: drops entries whose posting is empty (large vectors keep them on removal).
    void sweep_empty_entries();

    // ---- Reads: range scans, visits and counts ----
    IdSet range_ids(const KeyBound& lower, const KeyBound& upper) const;
    IdSet key_ids(const IndexValue& key) const;
    IdSet ids_in(const std::vector<IndexValue>& keys) const;
    bool visit_eq(const IndexValue& key, const IdVisitor& visitor) const;
    bool visit_range(const KeyBound& lower, const KeyBound& upper, const IdVisitor& visitor) const;
    bool visit_gt(const IndexValue& v, const IdVisitor& visitor) const;
    bool visit_gte(const IndexValue& v, const IdVisitor& visitor) const;
    bool visit_lt(const IndexValue& v, const IdVisitor& visitor) const;
    bool visit_lte(const IndexValue& v, const IdVisitor& visitor) const;
    bool visit_in(const std::vector<IndexValue>& keys, const IdVisitor& visitor) const;
    uint64_t count_key(const IndexValue& key) const;
    uint64_t count_range(const KeyBound& lower, const KeyBound& upper) const;
    uint64_t count_in(const std::vector<IndexValue>& keys) const;
    // The id is indexed under the key.
    bool contains(const IndexValue& key, uint64_t id) const;
    // Some document other than `exclude` is indexed under the key.
    bool key_in_use(const IndexValue& key, std::optional<uint64_t> exclude) const;
    // Upper bound of the ids under the key (map form: memory plus file count).
    uint64_t approx_key_count(const IndexValue& key) const;
    // Number of distinct keys holding at least one id.
    uint64_t key_count() const;
    // Number of (key, id) pairs.
    uint64_t pair_count() const;

    // Walks keys in ascending (or descending) order, each key's ids ascending (descending walk:
    // ids descending); stops when the visitor answers false. Returns false when stopped.
    bool walk_ascending(const IdVisitor& visitor) const;
    bool walk_descending(const IdVisitor& visitor) const;

    // All live (key, posting) pairs in ascending key order (snapshots, file writes, tests).
    std::vector<Entry> live_entries() const;

    // Paged form: the sorted entries (empty postings possible).
    const std::vector<Entry>& entries() const { return entries_; }

    // ---- Map form over a mapped file ----
    // Adopts an opened file (pair_count from the file); map and overlay start empty.
    void attach_file(std::unique_ptr<MmapFieldIndex> file);
    const MmapFieldIndex* file() const { return file_.get(); }
    // Writes file + map - overlay into a fresh file (atomic replace) and re-maps it; on any
    // failure the index is unchanged (still answering from its old file, map and overlay).
    std::expected<void, std::string> merge_into_file();

    // Some index of the table enforces unique values.
    static bool any_unique(const FieldIndexTable& table);

private:
    friend class MmapFieldIndex;

    // Visits the live pairs of the range in key order (paged: entries; map: file merged with map).
    bool for_each_in_range(const KeyBound& lower, const KeyBound& upper,
                           const std::function<bool(const IndexValue&, const std::vector<uint64_t>&)>& fn) const;
    // File ids of the key with the removal overlay applied.
    std::vector<uint64_t> file_ids(const IndexValue& key) const;
    bool overlay_masks(uint64_t id, const IndexValue& key) const;

    Form form_ = Form::Paged;
    std::string field_path_;
    bool unique_ = false;
    bool staging_ = false;
    std::vector<Entry> entries_;                                  // paged form
    std::map<IndexValue, IndexPosting, IndexKeyLess> map_;         // map form
    std::unique_ptr<MmapFieldIndex> file_;                         // map form
    std::string file_path_;                                       // map form
    std::unordered_map<uint64_t, std::vector<IndexValue>> removal_overlay_;
    uint64_t pair_count_ = 0;
};

namespace query {
// Folds the children of an $and into one range on one index: all Gt/Gte/Lt/Lte on one path.
struct CombinedRange {
    KeyBound lower;
    const PagedFieldIndex* index = nullptr;
    KeyBound upper;
};
std::optional<CombinedRange> combined_range(const std::vector<Filter>& children, const FieldIndexTable& table);
}  // namespace query

}  // namespace tavri
