/*
 * Decodes log and block-file records from a bounded byte range of a file. Bytes flow from fill's
 * buffer through read into the typed decoders, so the end of the range and an I/O error both
 * surface as false from whichever decoder hit them. The position counts consumed bytes, not
 * buffered ones, which lets a caller note it after a complete record and cut the file there.
 */
#include "tsdb/src/persist_reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "tsdb/src/persist.h"

namespace tsdb::persist {

bool RecordReader::fill() {
    if (file_pos_ >= limit_) return false;
    // Read-ahead stops at the limit as well: with a limit of 10000 the first call asks for 8192
    // bytes and, if it got them, the second for 1808.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf_, limit_ - file_pos_));
    for (;;) {
        ssize_t n = ::pread(fd_, buf_, want, static_cast<off_t>(file_pos_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = base::IoError::from_errno(errno);
            return false;
        }
        if (n == 0) {
            limit_ = file_pos_;  // the file is shorter than the range
            return false;
        }
        buf_len_ = static_cast<size_t>(n);
        buf_at_ = 0;
        file_pos_ += static_cast<uint64_t>(n);
        return true;
    }
}

// A failed read may already have filled part of `dst` and moved the position, so a position is a
// record boundary only after the whole record was read.
bool RecordReader::read(void* dst, size_t n) {
    char* out = static_cast<char*>(dst);
    while (n > 0) {
        if (buf_at_ == buf_len_ && !fill()) return false;
        size_t k = std::min(n, buf_len_ - buf_at_);
        std::memcpy(out, buf_ + buf_at_, k);
        buf_at_ += k;
        pos_ += k;
        out += k;
        n -= k;
    }
    return true;
}

bool RecordReader::read_u16(uint16_t& v) {
    unsigned char b[2];
    if (!read(b, 2)) return false;
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool RecordReader::read_u32(uint32_t& v) {
    unsigned char b[4];
    if (!read(b, 4)) return false;
    v = 0;
    // Little-endian, highest byte folded in first: bytes 01 02 00 00 give 0x201, or 513.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return true;
}

bool RecordReader::read_u64(uint64_t& v) {
    unsigned char b[8];
    if (!read(b, 8)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return true;
}

bool RecordReader::read_i64(int64_t& v) {
    uint64_t u = 0;
    if (!read_u64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
}

bool RecordReader::read_f64(double& v) {
    uint64_t u = 0;
    if (!read_u64(u)) return false;
    v = std::bit_cast<double>(u);
    return true;
}

bool RecordReader::read_string(uint64_t n, std::string& out) {
    // A forged length larger than what is left ends the range here: nothing is reserved for it.
    if (n > remaining()) {
        // All three positions move to the end together, so remaining() becomes 0 and later reads
        // fail without touching the file. No I/O error is set: the caller sees a cut record.
        pos_ = limit_;
        buf_at_ = buf_len_;
        file_pos_ = limit_;
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return read(out.data(), static_cast<size_t>(n));
}

bool RecordReader::read_series_key(SeriesKey& key) {
    uint16_t len = 0;
    std::string raw;
    if (!read_u16(len) || !read_string(len, raw)) return false;
    key.measurement = lossy_utf8(raw);
    uint16_t tags = 0;
    if (!read_u16(tags)) return false;
    key.tags.clear();
    for (uint16_t i = 0; i < tags; ++i) {
        std::string k;
        std::string v;
        if (!read_u16(len) || !read_string(len, k)) return false;
        if (!read_u16(len) || !read_string(len, v)) return false;
        key.tags.emplace_back(lossy_utf8(k), lossy_utf8(v));
    }
    if (!read_u16(len) || !read_string(len, raw)) return false;
    key.field = lossy_utf8(raw);
    // Keys are written sorted; a damaged file must still give a key the maps can find again.
    std::sort(key.tags.begin(), key.tags.end());
    return true;
}

}  // namespace tsdb::persist
