// MmapCompositeIndex: a composite index of one collection, indexing every document under the
// tuple (CompositeKey) of its values for an ordered list of fields, with its ".mcidx" file
// (magic "TACX", version 1).
//
// A record without a file path is the in-memory form (saved by the ".cidx" snapshot); one with a
// path is file-backed: its entries live in the file and the changes since the last write beside it.
// No lock of its own: the collection's composite lock guards it. Nothing here fails except the
// file operations, whose errors callers drop.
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
#include <string>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "src/index_value.h"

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

    // Opens and validates a file; the field names come from the file. Invalid data errors name
    // the file kind (".mcidx").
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

    // Ids of keys starting with `prefix`, keys descending (an empty prefix visits nothing).
    // Stops at the first false answer.
    void range_scan(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const;
    // Ids of keys starting with `prefix`, keys ascending, each key's ids ascending.
    void walk_ascending(const CompositeKey& prefix, const std::function<bool(uint64_t)>& visitor) const;

    // Every live (key, ids) in ascending key order.
    std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> live_entries() const;
    // Replaces the content (snapshot load).
    void load_entries(std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> entries);

    // Writes file + pending - removals into a fresh file (atomic replace, 0600) and adopts it;
    // on failure nothing changes. No path: success at once.
    std::expected<void, std::string> write();

private:
    std::vector<std::string> fields_;
    std::string path_;
    // Live entries; the file is read whole at open and rewritten whole at each write.
    std::map<CompositeKey, std::vector<uint64_t>, CompositeKeyLess> map_;
    bool dirty_ = false;
};

}  // namespace tavri
