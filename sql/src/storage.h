// Table snapshot files (.rdat) of a checkpoint generation: "TASR", u16 version 1, two zero
// bytes, then one record per live row in ascending row-id order (u64 row id, u32 payload length,
// u32 CRC-32 of the payload, the row's cells). Disk-held table stores map a snapshot once
// (SnapshotFile) and decode rows from the mapping on demand through a sparse seek index;
// memory-held stores read it once with load_snapshot_rows. The checkpoint writes it with
// SnapshotWriter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "sql/src/error.h"
#include "sql/src/file_ops.h"
#include "sql/src/types.h"

namespace sql {

class SnapshotFile {
  public:
    // Nothing when dir/T.rdat does not exist. Every record's header, length and CRC and the
    // row-id order are verified here; afterwards the mapping is trusted.
    static SqlResult<std::optional<SnapshotFile>> open(const std::string& dir, const std::string& table,
                                                       uint64_t column_count);

    // Offset of the record holding `row_id`, if any.
    std::optional<uint64_t> seek_row(uint64_t row_id) const;
    // Offset of the first record whose row id is `row_id` or more; size() when there is none.
    uint64_t first_offset_from(uint64_t row_id) const;
    // The (row id, offset) of every 32nd record, in file order: where a walk can be cut into runs.
    const std::vector<std::pair<uint64_t, uint64_t>>& seek_points() const { return *seek_; }
    uint64_t record_count() const { return record_count_; }
    // The largest row id held (ids ascend through the file); 0 when there are no records.
    uint64_t last_row_id() const { return last_row_id_; }
    uint64_t column_count() const { return column_count_; }
    uint64_t size() const { return map_->size(); }
    const std::string& path() const { return path_; }

    // Record access by offset (offsets come from the walk or seek_row).
    static constexpr uint64_t kFirstRecord = 8;
    uint64_t row_id_at(uint64_t off) const { return fileio::get_u64(data() + off); }
    std::string_view payload_at(uint64_t off) const {
        return std::string_view(data() + off + 16, fileio::get_u32(data() + off + 8));
    }
    uint64_t next_offset(uint64_t off) const { return off + 16 + fileio::get_u32(data() + off + 8); }
    // The file's bytes in [from, to): whole records when both are record offsets (or the size).
    std::string_view bytes(uint64_t from, uint64_t to) const { return std::string_view(data() + from, to - from); }

  private:
    const char* data() const { return reinterpret_cast<const char*>(map_->data()); }
    // Shared by copies: a checkpoint reads the file it copied while the table moves on.
    std::shared_ptr<const base::MappedFile> map_;
    std::string path_;
    std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> seek_;  // (row id, offset) of records 0, 32, 64, ...
    uint64_t record_count_ = 0;
    uint64_t column_count_ = 0;
    uint64_t last_row_id_ = 0;
};

namespace storage {

// The full row of the record at `off`; "snapshot row {id} failed to decode: {error}" on failure.
SqlResult<void> decode_snapshot_row(const SnapshotFile& snap, uint64_t off, Row& out);
// As decode_snapshot_row, building values only for the columns the mask selects (others NULL).
SqlResult<void> decode_snapshot_row_projected(const SnapshotFile& snap, uint64_t off, const std::vector<bool>& mask,
                                              Row& out);
// Every (row id, row) of dir/T.rdat in file order, read sequentially; no file gives no rows.
SqlResult<std::vector<std::pair<uint64_t, Row>>> load_snapshot_rows(const std::string& dir, const std::string& table,
                                                                    uint64_t column_count);

}  // namespace storage

// Writes dir/T.rdat.tmp through a 64 KiB buffer; finish() flushes it to the device and renames
// it to T.rdat. Only a complete, flushed file ever gets the final name.
class SnapshotWriter {
  public:
    static SqlResult<SnapshotWriter> create(const std::string& dir, const std::string& table);
    // Rows must come in ascending row-id order, each with the table's full column count.
    SqlResult<void> write_row(uint64_t row_id, std::span<const Value> row);
    // Whole records copied from a verified snapshot of the same layout (the caller keeps the
    // row-id order).
    SqlResult<void> write_records(std::string_view records);
    SqlResult<void> finish();

    SnapshotWriter(SnapshotWriter&&) noexcept = default;
    SnapshotWriter& operator=(SnapshotWriter&&) noexcept = default;

  private:
    SnapshotWriter() = default;
    std::string tmp_path_;
    std::string final_path_;
    fileio::UniqueFd fd_;
    std::unique_ptr<fileio::BufferedWriter> out_;
    std::string scratch_;
};

}  // namespace sql
