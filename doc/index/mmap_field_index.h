// MmapFieldIndex: the read-only mapped ".mfidx" file (magic "TAFI", version 2) of a field index
// of a disk-first collection, read in place with every access bounds-checked, and its writer.
//
// Layout (little-endian, unaligned): magic, u32 version 2, u32 flags (bit 0 unique), u16 L, the
// field path, u64 N entries, u64 T ids, N 25-byte entries in ascending key order (u8 tag, u64 value,
// u32 text length, u64 posting offset, u32 id count), the string table, then the postings.
// Whatever lies outside the mapping reads as absent.
//
// Callers: PagedFieldIndex (map form) and the collection open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "doc/index/index_value.h"
#include "doc/index/paged_field_index.h"

namespace tavri {

struct FidxHeader {
    uint64_t entries_start = 0;
    uint64_t strings_start = 0;
    uint64_t postings_start = 0;
    uint64_t entry_count = 0;
    uint64_t total_ids = 0;
};

class MmapFieldIndex {
public:
    // Opens and validates a file: a map-form index over it (unique and field path from the file,
    // pair count = sum of the entries' id counts). Errors are invalid-data messages naming the
    // file kind ("fidx v2 ...").
    static std::expected<PagedFieldIndex, std::string> open_file(const std::string& path);
    // Maps a file this process has just written (light header check).
    static std::expected<std::unique_ptr<MmapFieldIndex>, std::string> map_written(const std::string& path);
    // Writes a complete file from (key, posting) pairs in ascending key order, distinct keys:
    // temporary file, full flush, rename, directory flush. Mode 0600.
    static std::expected<void, std::string> write(const std::string& target, const std::string& field_path,
                                                  bool unique, const std::vector<PagedFieldIndex::Entry>& pairs);

    uint64_t entry_count() const { return header_.entry_count; }
    // The key of entry i, or nothing when it lies outside the mapping or does not decode.
    std::optional<IndexValue> entry_key(uint64_t i) const;
    // The ids of entry i (empty when the posting lies outside the mapping).
    std::vector<uint64_t> entry_ids(uint64_t i) const;
    // Stored id count of entry i (0 when outside).
    uint64_t entry_count_of(uint64_t i) const;
    // The posting of entry i holds the id (bisection in place).
    bool posting_contains(uint64_t i, uint64_t id) const;
    // First position whose key's run is not below (at_end: is above) the run of `key`.
    uint64_t group_bound(const IndexValue& key, bool at_end) const;
    // Position of an entry equal to the key (under IndexValue::cmp), if any.
    std::optional<uint64_t> search_key(const IndexValue& key) const;
    bool unique() const { return unique_; }
    const std::string& field_path() const { return field_path_; }

private:
    base::MappedFile map_;
    FidxHeader header_;
    bool unique_ = false;
    std::string field_path_;
};

// Ascending (key, posting) pairs of a field index (the map form merges file and memory, removals
// applied; never an empty posting). The caller holds the field index lock shared while iterating.
class IndexEntryIter {
public:
    explicit IndexEntryIter(const PagedFieldIndex& index) : items_(index.live_entries()) {}
    std::optional<PagedFieldIndex::Entry> next() {
        if (pos_ >= items_.size()) return std::nullopt;
        return std::move(items_[pos_++]);
    }

private:
    std::vector<PagedFieldIndex::Entry> items_;
    size_t pos_ = 0;
};

}  // namespace tavri
