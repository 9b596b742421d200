// Log and block-file record encodings, file names, and log replay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "base/byte_order.h"
#include "base/utf8.h"
#include "tsdb/src/persist.h"
#include "tsdb/src/persist_io.h"
#include "tsdb/src/persist_reader.h"

namespace tsdb::persist {

namespace {

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_str16(std::string& out, const std::string& s) {
    put_u16(out, static_cast<uint16_t>(s.size()));
    out.append(s);
}

void put_f64(std::string& out, double v) { base::append_le64(out, std::bit_cast<uint64_t>(v)); }
void put_i64(std::string& out, int64_t v) { base::append_le64(out, static_cast<uint64_t>(v)); }

}  // namespace

// Sequence 0 is left out of the name: (3,0) gives wal.3.log and (3,2) gives wal.3.2.log.
// watermark_name follows the same scheme, so a log and its watermarks are found from one pair.
std::string log_name(uint64_t generation, uint64_t seq) {
    if (seq == 0) return "wal." + std::to_string(generation) + ".log";
    return "wal." + std::to_string(generation) + "." + std::to_string(seq) + ".log";
}

std::string watermark_name(uint64_t generation, uint64_t seq) {
    if (seq == 0) return "rollup_wm." + std::to_string(generation) + ".json";
    return "rollup_wm." + std::to_string(generation) + "." + std::to_string(seq) + ".json";
}

std::string blocks_name(uint64_t generation) { return "blocks." + std::to_string(generation) + ".tsb"; }

// Lengths and the tag count come before the data, so a reader needs no separators. Measurement
// "cpu", no tags and field "v" take 5 + 2 + 3 = 10 bytes.
void encode_series_key(std::string& out, const SeriesKey& key) {
    put_str16(out, key.measurement);
    put_u16(out, static_cast<uint16_t>(key.tags.size()));
    for (const auto& [k, v] : key.tags) {
        put_str16(out, k);
        put_str16(out, v);
    }
    put_str16(out, key.field);
}

// After the key the size is fixed: one kind byte and two 8-byte values, so a 10-byte key makes a
// 27-byte record.
void encode_numeric_record(std::string& out, const SeriesKey& key, uint8_t kind, int64_t ts, double v) {
    encode_series_key(out, key);
    out.push_back(static_cast<char>(kind));
    put_i64(out, ts);
    put_f64(out, v);
}

void encode_string_record(std::string& out, const SeriesKey& key, int64_t ts, const std::string& s) {
    encode_series_key(out, key);
    out.push_back(3);
    put_i64(out, ts);
    base::append_le32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

void encode_block_record(std::string& out, const SeriesKey& key, uint8_t kind, const Block& b) {
    encode_series_key(out, key);
    // The high bit sets block records apart from the kind 3 string records in the same file: kind
    // 1 is stored as 0x81.
    out.push_back(static_cast<char>(kind | 0x80));
    put_i64(out, b.min_ts);
    put_i64(out, b.max_ts);
    base::append_le32(out, b.count);
    base::append_le32(out, static_cast<uint32_t>(b.data->size()));
    put_f64(out, b.summary.sum);
    put_f64(out, b.summary.min);
    put_f64(out, b.summary.max);
    put_i64(out, b.summary.first_ts);
    put_f64(out, b.summary.first_value);
    put_i64(out, b.summary.last_ts);
    put_f64(out, b.summary.last_value);
    out.append(*b.data);
}

void encode_string_series_record(std::string& out, const SeriesKey& key,
                                 const std::vector<std::pair<int64_t, std::string>>& points, size_t from,
                                 size_t to) {
    encode_series_key(out, key);
    // Kind 3 again, but a point count follows here where encode_string_record puts a timestamp.
    // The kind byte cannot tell the two layouts apart, so they have to stay in separate files.
    out.push_back(3);
    base::append_le32(out, static_cast<uint32_t>(to - from));
    for (size_t i = from; i < to; ++i) {
        put_i64(out, points[i].first);
        base::append_le32(out, static_cast<uint32_t>(points[i].second.size()));
        out.append(points[i].second);
    }
}

std::string lossy_utf8(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len != 0 && i + len <= bytes.size() && base::is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            base::append_utf8(out, U'\uFFFD');
            // Advancing by one byte gives each bad byte its own U+FFFD: a 3-byte sequence cut
            // after two bytes becomes two of them, and a valid character right after a bad byte is
            // still kept.
            ++i;
        }
    }
    return out;
}

// Applies each record to the store as it is read and returns the length of the log's whole
// records; a missing log counts as 0 bytes. On a read error the store already holds the records
// that came before it.
base::IoResult<uint64_t> replay_log(Store& store, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        // Anything but absence is an error: reading the log as empty would lose its points.
        return std::unexpected(base::IoError::from_errno(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(base::IoError::from_errno(e));
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    RecordReader r(fd, size);
    uint64_t good = 0;
    for (;;) {
        SeriesKey key;
        uint8_t kind = 0;
        int64_t ts = 0;
        if (!r.read_series_key(key) || !r.read_u8(kind) || !r.read_i64(ts)) break;
        if (kind == 3) {
            uint32_t n = 0;
            std::string s;
            if (!r.read_u32(n) || !r.read_string(n, s)) break;
            store.strings[std::move(key)].points.emplace_back(ts, lossy_utf8(s));
        } else {
            double v = 0;
            if (!r.read_f64(v)) break;
            auto& series = store.numeric[std::move(key)];
            // Kinds other than 1, 2 and 3 load as 0, and the last record read sets the kind of the
            // series.
            series.kind = kind == 1 ? 1 : kind == 2 ? 2 : 0;
            series.buffer.push_back({ts, v});
            if (series.buffer.size() >= 1024) store.seal(series);
        }
        // Moves only past a complete record: with 27-byte records, a 70-byte file ends with good
        // at 54 and the last 16 bytes are cut.
        good = r.position();
    }
    ::close(fd);
    // Checked before cutting: after a read error the bytes past good may be intact records, and
    // cutting would destroy them.
    if (r.error()) return std::unexpected(*r.error());
    if (good < size) {
        if (auto cut = cut_file(path, good); !cut) return std::unexpected(cut.error());
    }
    return good;
}

}  // namespace tsdb::persist
