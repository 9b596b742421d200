// Snapshot files: the mapped reader with its seek index, the streaming load and the writer.
#include "sql/src/storage/snapshot_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/crc32.h"
#include "sql/src/storage/ascending_search.h"
#include "sql/src/storage/cells.h"

namespace sql {

using namespace fileio;

namespace {

std::string snapshot_path(const std::string& dir, const std::string& table) { return dir + "/" + table + ".rdat"; }

// Drops this process's mapping of the pages holding bytes [from, to) of a read-only file
// mapping. The pages stay in the page cache and a later read maps each one it needs again; the
// verification walk reads every record once, and without this the whole file (a checkpoint's
// appended records nobody reads afterwards, a snapshot of which point reads need a few pages)
// would stay resident in the server's own memory. Advice only: a refusal changes nothing.
void unmap_read_pages(const base::MappedFile& map, uint64_t from, uint64_t to) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t lo = from / page * page;
    const uint64_t hi = std::min<uint64_t>((to + page - 1) / page * page, (map.size() + page - 1) / page * page);
    if (hi <= lo) return;
    (void)::madvise(const_cast<uint8_t*>(map.data()) + lo, hi - lo, MADV_DONTNEED);
}
}  // namespace

SqlResult<std::optional<SnapshotFile>> SnapshotFile::open(const std::string& dir, const std::string& table,
                                                          uint64_t column_count, std::optional<uint64_t> length) {
    SnapshotFile s;
    s.path_ = snapshot_path(dir, table);
    struct stat st {};
    if (::stat(s.path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<SnapshotFile>();
        return std::unexpected(SqlError::from_errno(errno));
    }
    auto m = base::MappedFile::open(s.path_);
    if (!m) {
        if (m.error().code == ENOENT) return std::optional<SnapshotFile>();
        return std::unexpected(SqlError::io(m.error()));
    }
    s.map_ = std::make_shared<const base::MappedFile>(std::move(*m));
    s.column_count_ = column_count;
    s.dev_ = static_cast<uint64_t>(st.st_dev);
    s.ino_ = static_cast<uint64_t>(st.st_ino);
    s.len_ = s.map_->size();
    if (length) {
        if (*length > s.len_) {
            return std::unexpected(SqlError::corrupt(table + " snapshot holds " + std::to_string(s.len_) +
                                                     " bytes, its generation records " + std::to_string(*length)));
        }
        s.len_ = *length;
    }
    const char* d = s.data();
    if (s.len_ <= 7 || std::memcmp(d, "TASR", 4) != 0) {
        return std::unexpected(SqlError::corrupt("bad .rdat magic for " + table));
    }
    uint16_t version = get_u16(d + 4);
    if (version != 1) {
        return std::unexpected(
            SqlError::corrupt("unknown .rdat version " + std::to_string(version) + " for " + table));
    }
    SeekIndex seek;
    auto verified = s.verify_from(kFirstRecord, 0, 0, seek);
    unmap_read_pages(*s.map_, 0, s.len_);
    if (!verified) return std::unexpected(verified.error());
    s.seek_ = std::make_shared<const SeekIndex>(std::move(seek));
    return std::optional<SnapshotFile>(std::move(s));
}

SqlResult<SnapshotFile> SnapshotFile::extended(const std::string& dir, const std::string& table,
                                               uint64_t length) const {
    SnapshotFile s;
    s.path_ = snapshot_path(dir, table);
    struct stat st {};
    if (::stat(s.path_.c_str(), &st) != 0) return std::unexpected(SqlError::from_errno(errno));
    if (static_cast<uint64_t>(st.st_dev) != dev_ || static_cast<uint64_t>(st.st_ino) != ino_) {
        return std::unexpected(SqlError::corrupt(s.path_ + " is not the file of the snapshot it extends"));
    }
    auto m = base::MappedFile::open(s.path_);
    if (!m) return std::unexpected(SqlError::io(m.error()));
    s.map_ = std::make_shared<const base::MappedFile>(std::move(*m));
    if (length < len_ || length > s.map_->size()) {
        return std::unexpected(SqlError::corrupt(table + " snapshot holds " + std::to_string(s.map_->size()) +
                                                 " bytes, not the " + std::to_string(length) + " written"));
    }
    s.column_count_ = column_count_;
    s.dev_ = dev_;
    s.ino_ = ino_;
    s.len_ = length;
    SeekIndex seek = *seek_;
    auto verified = s.verify_from(len_, record_count_, last_row_id_, seek);
    unmap_read_pages(*s.map_, len_, s.len_);
    if (!verified) return std::unexpected(verified.error());
    s.seek_ = std::make_shared<const SeekIndex>(std::move(seek));
    return s;
}

SqlResult<void> SnapshotFile::verify_from(uint64_t from, uint64_t k, uint64_t prev, SeekIndex& index) {
    std::vector<std::pair<uint64_t, uint64_t>>& seek = index.points;
    std::string table = path_.substr(path_.rfind('/') + 1);
    table.resize(table.size() - std::string_view(".rdat").size());
    const uint64_t len = len_;
    const char* d = data();
    // One walk checks the framing and the row-id order and builds the seek index; the CRCs of
    // the records the walk passed are then checked in blocks side by side. The first failure in
    // file order is reported either way: a CRC mismatch before the first framing or order fault,
    // else that fault (a record out of order still has its CRC checked first, as it is
    // complete).
    std::optional<SqlError> framing;
    uint64_t r = from;
    uint64_t checked_end = from;  // CRCs are checked for the records before this offset
    const size_t first_block = seek.size();
    std::vector<uint64_t> starts;  // where each block of CRC checks begins
    if (from < len && k % kSeekEvery != 0) starts.push_back(from);
    while (r < len) {
        if (len - r < 16) {
            framing = SqlError::corrupt("truncated record header in " + table + " snapshot");
            break;
        }
        uint64_t id = get_u64(d + r);
        uint64_t n = get_u32(d + r + 8);
        if (len - r - 16 < n) {
            framing = SqlError::corrupt("truncated payload in " + table + " snapshot");
            break;
        }
        if (k > 0 && id <= prev) {
            framing = SqlError::corrupt(table + " snapshot is not in ascending row_id order (row " + std::to_string(id) +
                                        " follows " + std::to_string(prev) + ")");
            checked_end = r + 16 + n;
            break;
        }
        if (k % kSeekEvery == 0) {
            seek.emplace_back(id, r);
            index.places.emplace_back().fill(0);
        } else {
            GroupPlaces& places = index.places[k / kSeekEvery];
            const uint64_t past = r - seek[k / kSeekEvery].second;
            if (past > UINT16_MAX) {
                places[0] = kNoPlaces;
            } else {
                places[k % kSeekEvery] = static_cast<uint16_t>(past);
            }
        }
        prev = id;
        ++k;
        r += 16 + n;
        checked_end = r;
    }
    for (size_t b = first_block; b < seek.size(); ++b) starts.push_back(seek[b].second);
    if (starts.empty() && from < checked_end) starts.push_back(from);
    const size_t blocks = starts.size();
    std::vector<uint64_t> bad(blocks, UINT64_MAX);  // per block, the offset of its first CRC mismatch
    auto check_block = [&](size_t b) {
        uint64_t off = starts[b];
        const uint64_t to = b + 1 < blocks ? starts[b + 1] : checked_end;
        while (off < to) {
            const uint32_t n = get_u32(d + off + 8);
            if (base::crc32(d + off + 16, n) != get_u32(d + off + 12)) {
                bad[b] = off;
                return;
            }
            off += 16 + static_cast<uint64_t>(n);
        }
    };
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 256), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t b = range.begin(); b < range.end(); ++b) check_block(b);
    });
    for (size_t b = 0; b < blocks; ++b) {
        if (bad[b] == UINT64_MAX) continue;
        return std::unexpected(SqlError::corrupt("crc mismatch in " + table + " snapshot (row " +
                                                 std::to_string(get_u64(d + bad[b])) + ")"));
    }
    if (framing) return std::unexpected(std::move(*framing));
    record_count_ = k;
    last_row_id_ = k > 0 ? prev : 0;
    return {};
}

size_t SnapshotFile::group_of(uint64_t row_id) const {
    // Seek points ascend strictly in row id (verified on open); ids drawn from a counter make
    // them dense, where the interpolating search answers in one probe.
    const auto& seek = seek_->points;
    const size_t n = seek.size();
    const size_t i = storage_search::ascending_lower_bound(n, row_id, [&](size_t j) { return seek[j].first; });
    if (i < n && seek[i].first == row_id) return i;
    return i == 0 ? n : i - 1;
}

uint64_t SnapshotFile::first_offset_from(uint64_t row_id) const {
    const auto& seek = seek_->points;
    if (seek.empty()) return len_;
    const size_t g = group_of(row_id);
    if (g == seek.size()) return seek.front().second;
    uint64_t off = seek[g].second;
    const uint64_t end = len_;
    while (off < end && row_id_at(off) < row_id) off = next_offset(off);
    return off;
}

std::optional<uint64_t> SnapshotFile::seek_row(uint64_t row_id) const {
    const auto& seek = seek_->points;
    const size_t g = group_of(row_id);
    if (g == seek.size()) return std::nullopt;
    uint64_t off = seek[g].second;
    const uint64_t first = seek[g].first;
    const bool last_group = g + 1 == seek.size();
    const uint64_t end = last_group ? len_ : seek[g + 1].second;
    // Strictly ascending ids spanning no more ids than the group holds records are consecutive:
    // `row_id` is then the group's record at its distance from the first, or none.
    const uint64_t records = last_group ? record_count_ - g * kSeekEvery : kSeekEvery;
    const uint64_t span = last_group ? last_row_id_ - first + 1 : seek[g + 1].first - first;
    const GroupPlaces& places = seek_->places[g];
    if (span == records && places[0] != kNoPlaces) {
        const uint64_t k = row_id - first;
        if (k >= records) return std::nullopt;
        return k == 0 ? off : off + places[k];
    }
    while (off < end) {
        uint64_t id = row_id_at(off);
        if (id == row_id) return off;
        if (id > row_id) return std::nullopt;
        off = next_offset(off);
    }
    return std::nullopt;
}

namespace storage {

namespace {
SqlError decode_failure(uint64_t row, const SqlError& e) {
    return SqlError::corrupt("snapshot row " + std::to_string(row) + " failed to decode: " + e.message());
}
}  // namespace

SqlResult<void> decode_snapshot_row(const SnapshotFile& snap, uint64_t off, Row& out) {
    auto r = types::decode_cells(snap.payload_at(off), snap.column_count(), out);
    if (!r) return std::unexpected(decode_failure(snap.row_id_at(off), r.error()));
    return {};
}

SqlResult<void> decode_snapshot_row_projected(const SnapshotFile& snap, uint64_t off, const std::vector<bool>& mask,
                                              Row& out) {
    auto r = types::decode_cells_projected(snap.payload_at(off), snap.column_count(), mask, out);
    if (!r) return std::unexpected(decode_failure(snap.row_id_at(off), r.error()));
    return {};
}

SqlResult<std::vector<std::pair<uint64_t, Row>>> load_snapshot_rows(const std::string& dir, const std::string& table,
                                                                    uint64_t column_count,
                                                                    std::optional<uint64_t> length) {
    std::vector<std::pair<uint64_t, Row>> out;
    int raw = ::open(snapshot_path(dir, table).c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return out;
        return std::unexpected(SqlError::from_errno(errno));
    }
    UniqueFd fd(raw);
    char buf[8192];
    size_t pos = 0, len = 0;
    // Bytes left to read: the recorded length, else the whole file.
    uint64_t left = length.value_or(UINT64_MAX);
    // Reads n bytes; returns how many were read before the end of the file.
    auto read = [&](char* dst, size_t n) -> SqlResult<size_t> {
        size_t done = 0;
        while (done < n) {
            if (pos == len) {
                if (left == 0) return done;
                ssize_t r = ::read(fd.get(), buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)));
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(SqlError::from_errno(errno));
                }
                if (r == 0) {
                    if (length && left > 0) {
                        return std::unexpected(SqlError::corrupt(table + " snapshot is shorter than its generation records"));
                    }
                    return done;
                }
                left -= static_cast<uint64_t>(r);
                pos = 0;
                len = static_cast<size_t>(r);
            }
            size_t take = std::min(n - done, len - pos);
            std::memcpy(dst + done, buf + pos, take);
            pos += take;
            done += take;
        }
        return done;
    };
    char header[8];
    auto h = read(header, 8);
    if (!h) return std::unexpected(h.error());
    if (*h < 8) return std::unexpected(SqlError::short_read());
    if (std::memcmp(header, "TASR", 4) != 0) return std::unexpected(SqlError::corrupt("bad .rdat magic for " + table));
    uint16_t version = get_u16(header + 4);
    if (version != 1) {
        return std::unexpected(
            SqlError::corrupt("unknown .rdat version " + std::to_string(version) + " for " + table));
    }
    std::string payload;
    while (true) {
        char rh[16];
        auto got = read(rh, 16);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        // A file that ends inside a record header was cut: its last rows are gone.
        if (*got < 16) return std::unexpected(SqlError::corrupt("truncated record header in " + table + " snapshot"));
        uint64_t id = get_u64(rh);
        uint32_t n = get_u32(rh + 8);
        uint32_t crc = get_u32(rh + 12);
        // Read the payload in pieces so that a damaged length allocates no more than the file holds.
        payload.clear();
        while (payload.size() < n) {
            char piece[8192];
            size_t want = std::min<size_t>(sizeof piece, n - payload.size());
            auto p = read(piece, want);
            if (!p) return std::unexpected(p.error());
            if (*p < want) return std::unexpected(SqlError::short_read());
            payload.append(piece, want);
        }
        if (base::crc32(payload) != crc) {
            return std::unexpected(
                SqlError::corrupt("crc mismatch in " + table + " snapshot (row " + std::to_string(id) + ")"));
        }
        auto row = types::decode_values(payload, column_count);
        if (!row) return std::unexpected(row.error());
        out.emplace_back(id, std::move(*row));
    }
    return out;
}

}  // namespace storage

SqlResult<SnapshotWriter> SnapshotWriter::create(const std::string& dir, const std::string& table) {
    SnapshotWriter w;
    w.final_path_ = snapshot_path(dir, table);
    w.tmp_path_ = w.final_path_ + ".tmp";
    auto fd = open_file(w.tmp_path_, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    w.fd_ = std::move(*fd);
    w.out_ = std::make_unique<BufferedWriter>(w.fd_.get(), w.tmp_path_, BufferedWriter::WriteBehind::On);
    std::string header = "TASR";
    put_u16(header, 1);
    put_u16(header, 0);
    if (auto r = w.out_->write(header); !r) return std::unexpected(r.error());
    return w;
}

SqlResult<SnapshotWriter> SnapshotWriter::append(const std::string& dir, const std::string& table, uint64_t at) {
    SnapshotWriter w;
    w.final_path_ = snapshot_path(dir, table);
    auto fd = open_file(w.final_path_, O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    w.fd_ = std::move(*fd);
    // What lies past `at` is the tail of an append that never became part of a live generation.
    if (auto t = truncate_fd(w.fd_.get(), at); !t) return std::unexpected(t.error());
    if (::lseek(w.fd_.get(), static_cast<off_t>(at), SEEK_SET) < 0) return std::unexpected(SqlError::from_errno(errno));
    w.out_ = std::make_unique<BufferedWriter>(w.fd_.get(), w.final_path_, BufferedWriter::WriteBehind::On, at);
    w.start_ = at;
    return w;
}

SqlResult<void> SnapshotWriter::write_row(uint64_t row_id, std::span<const Value> row) {
    if (auto c = types::check_encodable(row); !c) return c;
    scratch_.clear();
    types::encode_cells(row, scratch_);
    if (scratch_.size() > UINT32_MAX) {
        return std::unexpected(SqlError::make(SqlErrorKind::SchemaMismatch,
                                              "row " + std::to_string(row_id) + " of " +
                                                  std::to_string(scratch_.size()) + " bytes exceeds the 4 GiB row limit"));
    }
    std::string head;
    put_u64(head, row_id);
    put_u32(head, static_cast<uint32_t>(scratch_.size()));
    put_u32(head, base::crc32(scratch_));
    if (auto r = out_->write(head); !r) return r;
    return out_->write(scratch_);
}

SqlResult<void> SnapshotWriter::write_records(std::string_view records) { return out_->write(records); }

SqlResult<void> SnapshotWriter::finish() {
    if (auto r = out_->flush(); !r) return r;
    if (auto r = sync_fd(fd_.get()); !r) return r;
    if (!tmp_path_.empty()) {
        if (auto r = rename_path(tmp_path_, final_path_); !r) return r;
    }
    fd_.reset();
    return {};
}

}  // namespace sql
