// Table snapshot files (.rdat) of a checkpoint generation: "TASR", u16 version 1, two zero
// bytes, then one record per live row in ascending row-id order (u64 row id, u32 payload length,
// u32 CRC-32 of the payload, the row's cells). Disk-held table stores map a snapshot once
// (SnapshotFile) and decode rows from the mapping on demand through a sparse seek index (every
// 32nd record, and where each record of a group lies);
// memory-held stores read it once with load_snapshot_rows. The checkpoint writes it with
// SnapshotWriter.
//
// A generation may record each snapshot's length (snapshot_lengths.h): the file is then read up
// to that length only. Bytes past it were appended by a later checkpoint that shares the file
// and never became live (an append-only table's next snapshot is its file with new records).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "sql/src/value/error.h"
#include "sql/src/storage/file_ops.h"
#include "sql/src/value/types.h"

namespace sql {

class SnapshotFile {
  public:
    // Nothing when dir/T.rdat does not exist. Every record's header, length and CRC and the
    // row-id order are verified here; afterwards the mapping is trusted. With `length` the file
    // is read up to that many bytes (a shorter file is corrupt).
    static SqlResult<std::optional<SnapshotFile>> open(const std::string& dir, const std::string& table,
                                                       uint64_t column_count,
                                                       std::optional<uint64_t> length = std::nullopt);
    // This snapshot grown to `length` bytes: dir/T.rdat, which must be this snapshot's file
    // (the same inode) with records appended past its end. Only the appended records are
    // verified; the seek index of the rest is shared.
    SqlResult<SnapshotFile> extended(const std::string& dir, const std::string& table, uint64_t length) const;

    // Offset of the record holding `row_id`, if any.
    std::optional<uint64_t> seek_row(uint64_t row_id) const;
    // Offset of the first record whose row id is `row_id` or more; size() when there is none.
    uint64_t first_offset_from(uint64_t row_id) const;
    // The (row id, offset) of every 32nd record, in file order: where a walk can be cut into runs.
    const std::vector<std::pair<uint64_t, uint64_t>>& seek_points() const { return seek_->points; }
    uint64_t record_count() const { return record_count_; }
    // The largest row id held (ids ascend through the file); 0 when there are no records.
    uint64_t last_row_id() const { return last_row_id_; }
    uint64_t column_count() const { return column_count_; }
    uint64_t size() const { return len_; }
    const std::string& path() const { return path_; }
    // The file's identity when it was opened: a checkpoint appends only to the file it maps.
    uint64_t device() const { return dev_; }
    uint64_t inode() const { return ino_; }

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
    // The seek point a walk to `row_id` starts from (the last at or before it), or the count of
    // seek points when the id lies before the first record.
    size_t group_of(uint64_t row_id) const;

    static constexpr uint64_t kSeekEvery = 32;
    // Where each record of a seek point's group lies, as octets past the seek point's record
    // (slot k for its k-th record; slot 0, the seek point itself, holds kNoPlaces when a record
    // lies too far for the slot's width). 64 octets a group, 2 a record: a group of consecutive
    // row ids (the usual: ids drawn from a counter) finds a record without walking its group.
    using GroupPlaces = std::array<uint16_t, kSeekEvery>;
    static constexpr uint16_t kNoPlaces = UINT16_MAX;
    struct SeekIndex {
        std::vector<std::pair<uint64_t, uint64_t>> points;  // (row id, offset) of records 0, 32, 64, ...
        std::vector<GroupPlaces> places;                    // one per point
    };

    const char* data() const { return reinterpret_cast<const char*>(map_->data()); }
    // Walks the records in [from, len_) after `k` records ending at row id `prev`: framing,
    // order and CRCs checked, every 32nd record added to the seek points and every record placed.
    SqlResult<void> verify_from(uint64_t from, uint64_t k, uint64_t prev, SeekIndex& seek);
    // Shared by copies: a checkpoint reads the file it copied while the table moves on.
    std::shared_ptr<const base::MappedFile> map_;
    std::string path_;
    std::shared_ptr<const SeekIndex> seek_;
    uint64_t record_count_ = 0;
    uint64_t column_count_ = 0;
    uint64_t last_row_id_ = 0;
    uint64_t len_ = 0;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
};

namespace storage {

// The full row of the record at `off`; "snapshot row {id} failed to decode: {error}" on failure.
SqlResult<void> decode_snapshot_row(const SnapshotFile& snap, uint64_t off, Row& out);
// As decode_snapshot_row, building values only for the columns the mask selects (others NULL).
SqlResult<void> decode_snapshot_row_projected(const SnapshotFile& snap, uint64_t off, const std::vector<bool>& mask,
                                              Row& out);
// Every (row id, row) of dir/T.rdat in file order, read sequentially (up to `length` bytes when
// given); no file gives no rows.
SqlResult<std::vector<std::pair<uint64_t, Row>>> load_snapshot_rows(const std::string& dir, const std::string& table,
                                                                    uint64_t column_count,
                                                                    std::optional<uint64_t> length = std::nullopt);

}  // namespace storage

// Writes dir/T.rdat.tmp through a 64 KiB buffer; finish() flushes it to the device and renames
// it to T.rdat. Only a complete, flushed file ever gets the final name.
class SnapshotWriter {
  public:
    static SqlResult<SnapshotWriter> create(const std::string& dir, const std::string& table);
    // Appends records to the existing dir/T.rdat from byte `at` on (anything past it is cut
    // first); finish() flushes it to the device and renames nothing.
    static SqlResult<SnapshotWriter> append(const std::string& dir, const std::string& table, uint64_t at);
    // Rows must come in ascending row-id order, each with the table's full column count.
    SqlResult<void> write_row(uint64_t row_id, std::span<const Value> row);
    // Whole records copied from a verified snapshot of the same layout (the caller keeps the
    // row-id order).
    SqlResult<void> write_records(std::string_view records);
    SqlResult<void> finish();
    // Bytes of the file once finished: the header or the append's start, and every record.
    uint64_t length() const { return start_ + out_->written(); }

    SnapshotWriter(SnapshotWriter&&) noexcept = default;
    SnapshotWriter& operator=(SnapshotWriter&&) noexcept = default;

  private:
    SnapshotWriter() = default;
    std::string tmp_path_;
    std::string final_path_;
    fileio::UniqueFd fd_;
    std::unique_ptr<fileio::BufferedWriter> out_;
    std::string scratch_;
    uint64_t start_ = 0;
};

}  // namespace sql
