// Secondary index files (.sidx) of a checkpoint generation: every distinct key of one index of
// one table with the ascending row ids carrying it, sorted by the IndexKey order, probed by binary
// search straight from a read-only mapping. Layout: "TASX", u16 version 1, u16 key columns K,
// u64 entries N, u64 key heap length H; N entries (u32 key offset, u32 key length, u32 first
// row-id index, u32 row-id count); the key heap (cells); the u64 row-id array.
//
// IndexFileBuilder is the checkpoint's writer: an external merge sort that buffers 32,768
// entries, spills sorted runs and merges them into the final file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "sql/src/value/error.h"
#include "sql/src/storage/file_ops.h"
#include "sql/src/value/types.h"

namespace sql {

class IndexFile {
  public:
    struct Entry {
        uint32_t key_offset;
        uint32_t key_len;
        uint32_t first;
        uint32_t count;
    };

    static std::string path(const std::string& dir, const std::string& table, const std::string& index);
    // Nothing when the file does not exist; the header and the entry table's extent are checked.
    static SqlResult<std::optional<IndexFile>> open(const std::string& dir, const std::string& table,
                                                    const std::string& index);

    uint64_t entry_count() const { return n_; }
    uint16_t key_columns() const { return k_; }
    Entry entry(uint64_t i) const;
    SqlResult<IndexKey> entry_key(uint64_t i) const;
    // The first entry whose key is not smaller than the probe (a stored key that begins with the
    // probe's values counts as not smaller).
    SqlResult<uint64_t> lower_bound(std::span<const Value> probe) const;
    // The entry whose key equals `key`, or nothing. A one-value INT probe of a file whose keys are
    // INT cells is searched by interpolation over the stored integers: keys drawn from a counter
    // answer in about one probe, where bisection reads ~log2(n) entries and their keys, two cache
    // misses each on a large file. Any other probe, or a probed cell of another kind, is searched
    // as lower_bound does; both answer the same.
    SqlResult<std::optional<uint64_t>> find(std::span<const Value> key) const;
    // The row ids of the entry whose key equals `key`, ascending; empty when there is none.
    SqlResult<std::vector<uint64_t>> lookup(std::span<const Value> key) const;
    // The row ids of entry i; CorruptStorage when its slice lies outside the file.
    SqlResult<std::vector<uint64_t>> entry_row_ids(uint64_t i) const;
    // Entry i's key cells exactly as stored, and its row ids as stored (8 octets each).
    SqlResult<std::string_view> entry_key_bytes(uint64_t i) const;
    SqlResult<std::string_view> entry_id_bytes(uint64_t i) const;
    // The key heap's bytes of entries [from, to) and their row ids' bytes, each one contiguous
    // range of the file.
    SqlResult<std::string_view> heap_bytes(uint64_t from, uint64_t to) const;
    SqlResult<std::string_view> id_bytes(uint64_t from, uint64_t to) const;
    const std::string& file_path() const { return path_; }
    // Finishes a builder's file (IndexFileBuilder::write), consuming the builder.
    static SqlResult<void> write(class IndexFileBuilder&& builder);

  private:
    // find's search of an INT probe; nothing when a cell it read is not an INT cell (or lies
    // outside the heap), so that the general search decides (and names any damage).
    std::optional<std::optional<uint64_t>> find_int(int64_t key) const;

    // Shared by copies: a checkpoint reads the file it copied while the table moves on.
    std::shared_ptr<const base::MappedFile> map_;
    std::string path_;
    uint64_t n_ = 0;
    uint16_t k_ = 0;
    uint64_t heap_off_ = 0;
    uint64_t ids_off_ = 0;
};

// Writes one index file entry by entry in ascending key order: the entry table, key heap and
// row-id list go to three work files beside it, which finish() joins behind the header into
// T.I.sidx.tmp, flushes to the device and renames to T.I.sidx. The work files are removed when
// the writer goes away.
class IndexFileWriter {
  public:
    static SqlResult<IndexFileWriter> create(const std::string& dir, const std::string& table,
                                             const std::string& index, uint16_t key_columns);
    // One entry: the key's cells as encoded and its ascending row ids (at least one).
    SqlResult<void> add(std::string_view key_bytes, std::span<const uint64_t> ids);
    // Entries [from, to) of `file` as they are (their keys must follow the entries added so far).
    SqlResult<void> add_entries(const IndexFile& file, uint64_t from, uint64_t to);
    SqlResult<void> finish();
    uint64_t entries() const { return entries_; }

    IndexFileWriter(IndexFileWriter&& o) noexcept;
    IndexFileWriter& operator=(IndexFileWriter&&) = delete;
    ~IndexFileWriter();

  private:
    IndexFileWriter() = default;
    std::string name_, final_path_, tmp_path_, tbl_path_, key_path_, ids_path_;
    uint16_t k_ = 0;
    fileio::UniqueFd tbl_fd_, key_fd_, ids_fd_;
    std::unique_ptr<fileio::BufferedWriter> tbl_, keys_, idw_;
    uint64_t heap_len_ = 0, id_total_ = 0, entries_ = 0;
    bool finished_ = false;
    std::string id_bytes_;
};

class IndexFileBuilder {
  public:
    static constexpr size_t kSpillEntries = 32768;

    IndexFileBuilder(std::string dir, std::string table, std::string index, uint16_t key_columns)
        : dir_(std::move(dir)), table_(std::move(table)), index_(std::move(index)), k_(key_columns) {}

    SqlResult<void> add(IndexKey key, uint64_t row_id);
    // Merges the buffer and every run into dir/T.I.sidx (through T.I.sidx.tmp, flushed to the
    // device before the rename) and removes the work files.
    SqlResult<void> write();
    const std::string& index_name() const { return index_; }
    size_t runs() const { return runs_.size(); }

  private:
    struct Group {
        IndexKey key;
        std::vector<uint64_t> ids;
    };
    static std::vector<Group> sort_and_group(std::vector<std::pair<IndexKey, uint64_t>>& entries);
    SqlResult<void> spill();

    std::string dir_, table_, index_;
    uint16_t k_;
    std::vector<std::pair<IndexKey, uint64_t>> buffer_;
    std::vector<std::string> runs_;
};

inline SqlResult<void> IndexFile::write(IndexFileBuilder&& builder) {
    IndexFileBuilder b = std::move(builder);
    return b.write();
}

}  // namespace sql
