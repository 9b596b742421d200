// Sequential reader of the log and block-file records: an 8 KiB buffered reader over a file
// descriptor bounded to a byte range, with the series-key and fixed-width field decoders. A read
// that runs past the range reports the end, never reads further; a length field is checked
// against the bytes left before anything is reserved. Used by log replay and block-file load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "tsdb/src/model.h"

namespace tsdb::persist {

class RecordReader {
  public:
    RecordReader(int fd, uint64_t limit) : fd_(fd), limit_(limit) {}

    // False at the end of the range (a record cut there) or on an I/O error (see error()).
    bool read(void* dst, size_t n);
    bool read_u8(uint8_t& v) { return read(&v, 1); }
    bool read_u16(uint16_t& v);
    bool read_u32(uint32_t& v);
    bool read_u64(uint64_t& v);
    bool read_i64(int64_t& v);
    bool read_f64(double& v);
    // `n` bytes as a string; false when fewer than `n` bytes are left in the range.
    bool read_string(uint64_t n, std::string& out);
    bool read_series_key(SeriesKey& key);

    uint64_t position() const { return pos_; }
    uint64_t remaining() const { return limit_ - pos_; }
    const std::optional<base::IoError>& error() const { return error_; }

  private:
    bool fill();

    int fd_;
    uint64_t limit_;
    uint64_t pos_ = 0;       // bytes consumed
    uint64_t file_pos_ = 0;  // bytes read from the file
    char buf_[8192];
    size_t buf_len_ = 0;
    size_t buf_at_ = 0;
    std::optional<base::IoError> error_;
};

}  // namespace tsdb::persist
