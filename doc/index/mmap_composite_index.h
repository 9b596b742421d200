// MmapCompositeIndex: a composite index of one collection, indexing every document under the
// tuple (CompositeKey) of its values for an ordered list of fields, with its ".mcidx" file
// (magic "TACX", version 1).
//
// A record without a file path is the in-memory form (an ordered map, saved by the ".cidx"
// snapshot); one with a path is file-backed: its entries live in the read-only mapped file and the
// insertions and removals since the last write beside it (pending, removal overlay); each write
// merges both into a new file. No lock of its own: the collection's composite lock guards it
// (shared for reads, exclusive for changes and writes). Nothing here fails except the file
// operations, whose errors callers drop.
//
// Callers: the collection's write paths, sorted finds (range_scan, walk_ascending), index
// creation, the collection open and the index-file flush.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "base/file.h"
#include "doc/index/index_value.h"

namespace tavri {

// One IndexValue per indexed field, ordered lexicographically (shorter prefix first).
using CompositeKey = std::vector<IndexValue>;

struct CompositeKeyLess {
    bool operator()(const CompositeKey& a, const CompositeKey& b) const;
};
bool composite_key_equal(const CompositeKey& a, const CompositeKey& b);

class MmapCompositeIndex {
public:
    // An in-memory index over `fields`.
    explicit MmapCompositeIndex(std::vector<std::string> fields);
    // A file-backed index that has no file yet; write() creates it at `path`.
    MmapCompositeIndex(std::vector<std::string> fields, std::string path);
    ~MmapCompositeIndex();

    // Maps and validates a file; the field names come from the file. Invalid data errors begin
    // with "mcidx: "; other errors are the operating system's.
    static std::expected<std::shared_ptr<MmapCompositeIndex>, std::string> open(const std::string& path);

    // The key of a document: per field the value at the path (objects only), Null when absent.
    static CompositeKey key_for_document(const std::vector<std::string>& fields, const base::Document& doc);

    const std::vector<std::string>& fields() const { return fields_; }
    const std::string& path() const { return path_; }
    bool file_backed() const { return !path_.empty(); }
    // Name of the index in listings: the field paths joined by "_".
    std::string name() const;

    void insert_document(uint64_t id, const base::Document& doc);
    void update_document(uint64_t id, const base::Document& old_doc, const base::Document& new_doc);
    void unindex_document(uint64_t id, const base::Document& doc);

    // Ids of keys starting with `prefix`, keys descending (an empty prefix visits nothing); within
    // a key ids ascend in the in-memory form and descend in the file-backed one. Stops at the
    // first false answer.
    void range_scan(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const;
    // Ids of keys starting with `prefix`, keys ascending, each key's ids ascending.
    void walk_ascending(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const;
    // Every id under a key starting with `prefix` (the selection of walk_ascending).
    std::set<uint64_t> prefix_ids(const CompositeKey& prefix) const;

    // Every live (key, ids) in ascending key order.
    std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> live_entries() const;
    // Replaces the content (snapshot load of the in-memory form).
    void load_entries(std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> entries);

    // ---- The mapped file, entry by entry (every read bounds-checked; damage reads as absent) ----

    // Entries in the mapped file; 0 without a mapping.
    uint64_t entry_count() const;
    // Key of entry i; nothing past the end, for a tag above 5 or a string outside the file or not
    // UTF-8.
    std::optional<CompositeKey> entry_key(uint64_t i) const;
    // Ids of entry i as stored (ascending), removals not applied; empty when they would reach
    // past the end of the file.
    std::vector<uint64_t> entry_ids(uint64_t i) const;
    // Takes out of `ids` every id removed under a key equal to `key` since the last write.
    void drop_deleted_ids(const CompositeKey& key, std::vector<uint64_t>& ids) const;
    // First entry whose key does not sort before `prefix` (binary search; stops at a key that
    // does not decode).
    uint64_t lower_bound(const CompositeKey& prefix) const;
    // Records an insertion / a removal of `id` under `key` (file-backed form).
    void insert(uint64_t id, const CompositeKey& key);
    void remove(uint64_t id, const CompositeKey& key);

    // Writes file + pending - removals into a fresh file (atomic replace, 0600) and maps it;
    // on failure the mapping, pending and removals stay as they were. No path: success at once.
    std::expected<void, std::string> write();

private:
    using Visit = std::function<bool(const CompositeKey&, std::vector<uint64_t>&)>;
    // The live entries (file merged with pending, removals dropped, empty postings skipped) in
    // ascending key order, from `prefix` on while keys start with it (all without a prefix).
    void for_each_entry(const CompositeKey* prefix, const Visit& visit) const;

    std::vector<std::string> fields_;
    std::string path_;
    // In-memory form: every entry. File-backed form: the insertions since the last write.
    std::map<CompositeKey, std::vector<uint64_t>, CompositeKeyLess> map_;
    // File-backed form: per id the keys it was removed under since the last write.
    std::unordered_map<uint64_t, std::vector<CompositeKey>> removals_;
    // The mapped file and the positions found when it was validated.
    std::optional<base::MappedFile> file_;
    uint64_t entries_start_ = 0, strings_start_ = 0, ids_start_ = 0, entry_count_ = 0;
};

}  // namespace tavri
