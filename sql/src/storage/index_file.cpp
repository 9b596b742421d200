// Index files: the mapped reader and the external merge sort writer.
#include "sql/src/storage/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "sql/src/storage/ascending_search.h"
#include "sql/src/storage/cells.h"
#include "sql/src/storage/file_ops.h"

namespace sql {

using namespace fileio;

// IndexFileWriter::create builds its final path with this function too, so a finished file is
// found by open under the same three names.
std::string IndexFile::path(const std::string& dir, const std::string& table, const std::string& index) {
    return dir + "/" + table + "." + index + ".sidx";
}

SqlResult<std::optional<IndexFile>> IndexFile::open(const std::string& dir, const std::string& table,
                                                    const std::string& index) {
    // A missing file is a successful empty result, while other mapping failures are I/O errors and
    // a malformed header is reported as corruption. Key bytes and row-id slices are not examined
    // here; the accessors check those as they read.
    IndexFile f;
    f.path_ = path(dir, table, index);
    auto m = base::MappedFile::open(f.path_);
    if (!m) {
        if (m.error().code == ENOENT) return std::optional<IndexFile>();
        return std::unexpected(SqlError::io(m.error()));
    }
    f.map_ = std::make_shared<const base::MappedFile>(std::move(*m));
    const char* d = reinterpret_cast<const char*>(f.map_->data());
    uint64_t len = f.map_->size();
    std::string name = table + "." + index;
    // The length test comes first, so the magic and the fixed fields below, which end at byte 24,
    // are read inside the mapping.
    if (len < 24 || std::memcmp(d, "TASX", 4) != 0) return std::unexpected(SqlError::corrupt("bad .sidx magic for " + name));
    uint16_t version = get_u16(d + 4);
    if (version != 1) {
        return std::unexpected(SqlError::corrupt("unknown .sidx version " + std::to_string(version) + " for " + name));
    }
    f.k_ = get_u16(d + 6);
    f.n_ = get_u64(d + 8);
    uint64_t h = get_u64(d + 16);
    uint64_t table_bytes, heap_end;
    // N and H come from the file, so each step is checked for overflow: N = 2^60 would make 16 * N
    // wrap to 0 and pass a plain size test. With N = 3 and H = 27 the table takes 48 bytes, the
    // heap starts at 72 and the row ids start at 99.
    if (__builtin_mul_overflow(f.n_, uint64_t{16}, &table_bytes) ||
        __builtin_add_overflow(table_bytes, uint64_t{24}, &f.heap_off_) ||
        __builtin_add_overflow(f.heap_off_, h, &heap_end) || heap_end > len) {
        return std::unexpected(SqlError::corrupt("truncated .sidx entry table for " + name));
    }
    f.ids_off_ = heap_end;
    return std::optional<IndexFile>(std::move(f));
}

// The index is not checked: i must be below n_. Because open proved that the whole entry table
// lies in the mapping, such an i is enough to keep the 16-byte read in bounds.
IndexFile::Entry IndexFile::entry(uint64_t i) const {
    const char* p = reinterpret_cast<const char*>(map_->data()) + 24 + 16 * i;
    return Entry{get_u32(p), get_u32(p + 4), get_u32(p + 8), get_u32(p + 12)};
}

SqlResult<IndexKey> IndexFile::entry_key(uint64_t i) const {
    Entry e = entry(i);
    uint64_t start = heap_off_ + e.key_offset;
    // The start is tested first so that the subtraction cannot wrap below zero; comparing the
    // length with what remains also avoids an addition.
    if (start > map_->size() || e.key_len > map_->size() - start) {
        return std::unexpected(SqlError::corrupt("truncated .sidx key"));
    }
    std::string_view bytes(reinterpret_cast<const char*>(map_->data()) + start, e.key_len);
    auto vals = types::decode_values(bytes, k_);
    if (!vals) return std::unexpected(vals.error());
    return IndexKey(std::move(*vals));
}

// Returns n_ when every key is smaller than the probe. Take two-column keys (4,9), (5,1), (5,2),
// (6,0) and the probe (5): the search reads entry 2 and sets hi to 2, reads entry 1 and sets hi to
// 1, reads entry 0 and sets lo to 1, and returns 1, the first key beginning with 5.
SqlResult<uint64_t> IndexFile::lower_bound(std::span<const Value> probe) const {
    uint64_t lo = 0, hi = n_;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        // Compared cell by cell straight from the mapping: no key is built on the search path.
        Entry e = entry(mid);
        uint64_t start = heap_off_ + e.key_offset;
        if (start > map_->size() || e.key_len > map_->size() - start) {
            return std::unexpected(SqlError::corrupt("truncated .sidx key"));
        }
        std::string_view bytes(reinterpret_cast<const char*>(map_->data()) + start, e.key_len);
        size_t pos = 0;
        int c = 0;
        size_t j = 0;
        // Every stored cell is walked even after the order is known, because pos must reach the
        // end of the key for the trailing-bytes check below. Cells that can no longer change the
        // result are skipped rather than decoded.
        for (; j < k_; ++j) {
            if (c == 0 && j < probe.size()) {
                auto v = types::decode_cell(bytes, pos);
                if (!v) return std::unexpected(v.error());
                auto o = v->cmp(probe[j]);
                c = o < 0 ? -1 : o > 0 ? 1 : 0;
            } else {
                if (auto sk = types::skip_cell(bytes, pos); !sk) return std::unexpected(sk.error());
            }
        }
        if (pos != bytes.size()) {
            return std::unexpected(SqlError::corrupt("row had trailing bytes: consumed " + std::to_string(pos) + " of " +
                                                     std::to_string(bytes.size())));
        }
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            // All compared cells were equal and the probe is no longer than the key, so this entry
            // qualifies; the search keeps going left for an earlier one. An empty probe takes this
            // branch each time and ends at 0.
            hi = mid;
        } else if (k_ >= probe.size()) {
            // The stored key ran out while the probe still has values, so it is a proper prefix of
            // the probe and sorts before it.
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Copies the ids out of the mapping, so the result does not depend on the lifetime of this object.
// Both products are formed in 64 bits, where eight times a 32-bit field cannot overflow.
SqlResult<std::vector<uint64_t>> IndexFile::entry_row_ids(uint64_t i) const {
    Entry e = entry(i);
    uint64_t start = ids_off_ + 8 * static_cast<uint64_t>(e.first);
    uint64_t bytes = 8 * static_cast<uint64_t>(e.count);
    if (start > map_->size() || bytes > map_->size() - start) {
        return std::unexpected(SqlError::corrupt("truncated .sidx row ids"));
    }
    std::vector<uint64_t> out(e.count);
    const char* p = reinterpret_cast<const char*>(map_->data()) + start;
    for (uint32_t k = 0; k < e.count; ++k) out[k] = get_u64(p + 8 * k);
    return out;
}

// The view points into the mapping and is valid only while some copy of this IndexFile keeps map_
// alive.
SqlResult<std::string_view> IndexFile::entry_key_bytes(uint64_t i) const {
    Entry e = entry(i);
    uint64_t start = heap_off_ + e.key_offset;
    if (start > map_->size() || e.key_len > map_->size() - start) {
        return std::unexpected(SqlError::corrupt("truncated .sidx key"));
    }
    return std::string_view(reinterpret_cast<const char*>(map_->data()) + start, e.key_len);
}

// Only the first and last entries are read, so the result relies on entries lying in the heap in
// table order, as IndexFileWriter lays them down. An empty or out-of-range request yields an empty
// view, not an error.
SqlResult<std::string_view> IndexFile::heap_bytes(uint64_t from, uint64_t to) const {
    if (from >= to || to > n_) return std::string_view();
    Entry a = entry(from), b = entry(to - 1);
    uint64_t start = heap_off_ + a.key_offset;
    uint64_t stop = heap_off_ + static_cast<uint64_t>(b.key_offset) + b.key_len;
    // An end offset below the start offset would make the length wrap, so it is rejected along
    // with a range that runs past the heap into the row ids.
    if (b.key_offset < a.key_offset || stop > ids_off_) return std::unexpected(SqlError::corrupt("truncated .sidx key"));
    return std::string_view(reinterpret_cast<const char*>(map_->data()) + start, stop - start);
}

// The id counterpart of heap_bytes, resting on the same table-order layout. If entry from has
// first = 10 and entry to - 1 has first = 14 and count = 2, the view covers ids 10 to 15, which is
// 48 bytes.
SqlResult<std::string_view> IndexFile::id_bytes(uint64_t from, uint64_t to) const {
    if (from >= to || to > n_) return std::string_view();
    Entry a = entry(from), b = entry(to - 1);
    uint64_t start = ids_off_ + 8 * static_cast<uint64_t>(a.first);
    uint64_t stop = ids_off_ + 8 * (static_cast<uint64_t>(b.first) + b.count);
    if (b.first < a.first || stop > map_->size()) return std::unexpected(SqlError::corrupt("truncated .sidx row ids"));
    return std::string_view(reinterpret_cast<const char*>(map_->data()) + start, stop - start);
}

SqlResult<std::string_view> IndexFile::entry_id_bytes(uint64_t i) const {
    Entry e = entry(i);
    uint64_t start = ids_off_ + 8 * static_cast<uint64_t>(e.first);
    uint64_t bytes = 8 * static_cast<uint64_t>(e.count);
    if (start > map_->size() || bytes > map_->size() - start) {
        return std::unexpected(SqlError::corrupt("truncated .sidx row ids"));
    }
    return std::string_view(reinterpret_cast<const char*>(map_->data()) + start, bytes);
}

std::optional<std::optional<uint64_t>> IndexFile::find_int(int64_t key) const {
    // Each comparison the search makes is between two integers, which order as Value::cmp orders
    // them; the file is sorted in that order, so the position found is lower_bound's.
    const char* d = reinterpret_cast<const char*>(map_->data());
    // Set by key_at as soon as it meets a key that is not a lone INT cell. From then on the search
    // runs on meaningless values, which does no harm because its result is discarded.
    bool other = false;
    const uint64_t size = map_->size();
    auto key_at = [&](size_t i) -> int64_t {
        // Where entry i's key and first row id lie when every entry before it is one INT cell
        // with one row id (a primary key's file): fetched beside the entry, so that a probe's
        // three reads overlap instead of each waiting on the one before. The entry decides.
        const uint64_t key_guess = heap_off_ + 9 * static_cast<uint64_t>(i);
        const uint64_t id_guess = ids_off_ + 8 * static_cast<uint64_t>(i);
        if (key_guess < size) __builtin_prefetch(d + key_guess);
        if (id_guess < size) __builtin_prefetch(d + id_guess);
        const Entry e = entry(i);
        const uint64_t start = heap_off_ + e.key_offset;
        // An INT key is one tag byte followed by eight bytes of integer, hence 9. The bound is
        // ids_off_, the end of the heap, and start is compared with it before the subtraction so
        // that the difference cannot wrap.
        if (e.key_len != 9 || start > ids_off_ || ids_off_ - start < 9 ||
            static_cast<uint8_t>(d[start]) != types::cell_tag::kInt) {
            other = true;
            return 0;
        }
        return static_cast<int64_t>(base::load_native64(d + start + 1));
    };
    const size_t i = storage_search::ascending_lower_bound(static_cast<size_t>(n_), key, key_at);
    // The search may return n_, which has no entry, so the range test must come before key_at.
    // This call can itself set other, which is why other is tested only afterwards.
    const bool equal = i < n_ && key_at(i) == key;
    if (other) return std::nullopt;
    return equal ? std::optional<uint64_t>(i) : std::optional<uint64_t>();
}

SqlResult<std::optional<uint64_t>> IndexFile::find(std::span<const Value> key) const {
    if (k_ == 1 && key.size() == 1 && key[0].kind() == Value::Kind::Int) {
        // The outer optional says whether find_int could decide at all. A decided absence is
        // returned at once, and only an undecided search falls through to lower_bound.
        if (auto found = find_int(key[0].as_int())) return *found;
    }
    auto p = lower_bound(key);
    if (!p) return std::unexpected(p.error());
    if (*p == n_) return std::optional<uint64_t>();
    auto stored = entry_key(*p);
    if (!stored) return std::unexpected(stored.error());
    // lower_bound gives the first key not smaller than the probe, which need not be equal. With
    // keys 3 and 7 a probe of 5 lands on entry 1, and this comparison turns that into nothing; it
    // also rejects a longer key that merely begins with the probe.
    if (IndexKey::cmp_values(stored->values(), key) != 0) return std::optional<uint64_t>();
    return std::optional<uint64_t>(*p);
}

// An absent key gives an empty vector, so callers can tell it from a failure, which is carried as
// an error.
SqlResult<std::vector<uint64_t>> IndexFile::lookup(std::span<const Value> key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::vector<uint64_t>();
    return entry_row_ids(**found);
}

// ---- writer ----------------------------------------------------------------------------------

std::vector<IndexFileBuilder::Group> IndexFileBuilder::sort_and_group(
    std::vector<std::pair<IndexKey, uint64_t>>& entries) {
    // Ordering by key and then by row id puts equal keys side by side, so the loop below need only
    // look at the last group, and each group's ids come out ascending. A repeated (key, id) pair
    // stays repeated here; write() drops it after the merge.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        auto c = a.first.cmp(b.first);
        if (c != 0) return c < 0;
        return a.second < b.second;
    });
    std::vector<Group> groups;
    for (auto& [key, id] : entries) {
        if (!groups.empty() && groups.back().key.equals(key)) {
            groups.back().ids.push_back(id);
        } else {
            groups.push_back(Group{std::move(key), {id}});
        }
    }
    // The keys have been moved out, so the caller's buffer is emptied here and is ready to take
    // the next batch.
    entries.clear();
    return groups;
}

SqlResult<void> IndexFileBuilder::add(IndexKey key, uint64_t row_id) {
    buffer_.emplace_back(std::move(key), row_id);
    // Bounds the memory held: the entry that brings the buffer to 32,768 triggers the spill, and
    // the following add starts from an empty buffer.
    if (buffer_.size() >= kSpillEntries) return spill();
    return {};
}

// Writes the buffer as one sorted run. Each record is a u32 key length, the encoded key, a u32 id
// count and the ids as u64, which RunReader::next reads back in the same order. The number of runs
// so far gives the file its suffix, so the first is .run0.
SqlResult<void> IndexFileBuilder::spill() {
    std::vector<Group> groups = sort_and_group(buffer_);
    std::string path = dir_ + "/" + table_ + "." + index_ + ".run" + std::to_string(runs_.size());
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    runs_.push_back(path);
    BufferedWriter w(fd->get(), path);
    std::string rec;
    for (const Group& g : groups) {
        rec.clear();
        std::string key = types::encoded_cells(g.key.values());
        put_u32(rec, static_cast<uint32_t>(key.size()));
        rec += key;
        put_u32(rec, static_cast<uint32_t>(g.ids.size()));
        for (uint64_t id : g.ids) put_u64(rec, id);
        if (auto r = w.write(rec); !r) return r;
    }
    return w.flush();
}

namespace {

// One spilled run, read back group by group through a 64 KiB buffer.
class RunReader {
  public:
    RunReader(UniqueFd fd, uint16_t k) : fd_(std::move(fd)), k_(k) {}
    // False at the end of the run.
    SqlResult<bool> next(IndexKey& key, std::vector<uint64_t>& ids) {
        char b4[4];
        auto got = read(b4, 4);
        if (!got) return std::unexpected(got.error());
        if (*got < 4) return false;
        std::string keybytes(get_u32(b4), '\0');
        // A record has begun by this point, so the remaining parts go through exact, which makes a
        // file ending inside them an error rather than the end of the run.
        if (auto r = exact(keybytes.data(), keybytes.size()); !r) return std::unexpected(r.error());
        auto vals = types::decode_values(keybytes, k_);
        if (!vals) return std::unexpected(vals.error());
        key = IndexKey(std::move(*vals));
        if (auto r = exact(b4, 4); !r) return std::unexpected(r.error());
        uint32_t c = get_u32(b4);
        ids.clear();
        for (uint32_t i = 0; i < c; ++i) {
            char b8[8];
            if (auto r = exact(b8, 8); !r) return std::unexpected(r.error());
            ids.push_back(get_u64(b8));
        }
        return true;
    }

  private:
    // Returns fewer than n bytes only at the end of the file. A request may span several refills:
    // with 3 bytes left in the buffer and n = 8, it copies 3, refills and copies up to 5 more.
    SqlResult<size_t> read(char* dst, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (pos_ == len_) {
                ssize_t r = ::read(fd_.get(), buf_.data(), buf_.size());
                if (r < 0) {
                    // A signal interrupted the call before any data arrived, so the same read is
                    // tried again.
                    if (errno == EINTR) continue;
                    return std::unexpected(SqlError::from_errno(errno));
                }
                if (r == 0) return done;
                pos_ = 0;
                len_ = static_cast<size_t>(r);
            }
            size_t take = std::min(n - done, len_ - pos_);
            std::memcpy(dst + done, buf_.data() + pos_, take);
            pos_ += take;
            done += take;
        }
        return done;
    }
    SqlResult<void> exact(char* dst, size_t n) {
        auto got = read(dst, n);
        if (!got) return std::unexpected(got.error());
        if (*got < n) return std::unexpected(SqlError::short_read());
        return {};
    }

    UniqueFd fd_;
    uint16_t k_;
    std::vector<char> buf_ = std::vector<char>(64 * 1024);
    // The unread bytes are buf_[pos_, len_). Both start equal, so the first read fills the buffer.
    size_t pos_ = 0, len_ = 0;
};

}  // namespace

// create returns its local writer through this constructor, after which that local is destroyed. A
// moved-from string need not be empty, so the paths are cleared explicitly; otherwise the
// destructor would unlink files the new writer is using.
IndexFileWriter::IndexFileWriter(IndexFileWriter&& o) noexcept
    : name_(std::move(o.name_)),
      final_path_(std::move(o.final_path_)),
      tmp_path_(std::move(o.tmp_path_)),
      tbl_path_(std::move(o.tbl_path_)),
      key_path_(std::move(o.key_path_)),
      ids_path_(std::move(o.ids_path_)),
      k_(o.k_),
      tbl_fd_(std::move(o.tbl_fd_)),
      key_fd_(std::move(o.key_fd_)),
      ids_fd_(std::move(o.ids_fd_)),
      tbl_(std::move(o.tbl_)),
      keys_(std::move(o.keys_)),
      idw_(std::move(o.idw_)),
      heap_len_(o.heap_len_),
      id_total_(o.id_total_),
      entries_(o.entries_),
      finished_(o.finished_) {
    // The moved-from writer owns no files any more.
    for (std::string* p : {&o.tmp_path_, &o.tbl_path_, &o.key_path_, &o.ids_path_}) p->clear();
}

IndexFileWriter::~IndexFileWriter() {
    for (const std::string& p : {tbl_path_, key_path_, ids_path_}) {
        if (!p.empty()) (void)::unlink(p.c_str());
    }
    // Until finish() has renamed it, the joined file is incomplete and is removed with the work
    // files. Unlink results are ignored because some of these files may not have been created.
    if (!finished_ && !tmp_path_.empty()) (void)::unlink(tmp_path_.c_str());
}

SqlResult<IndexFileWriter> IndexFileWriter::create(const std::string& dir, const std::string& table,
                                                   const std::string& index, uint16_t key_columns) {
    IndexFileWriter w;
    w.name_ = table + "." + index;
    w.k_ = key_columns;
    std::string stem = w.name_.substr(0, w.name_.rfind('.') + 1);
    w.final_path_ = IndexFile::path(dir, table, index);
    w.tmp_path_ = w.final_path_ + ".tmp";
    w.tbl_path_ = dir + "/" + stem + "tbl.tmp";
    w.key_path_ = dir + "/" + stem + "key.tmp";
    w.ids_path_ = dir + "/" + stem + "ids.tmp";
    for (auto [path, fd] : {std::pair{&w.tbl_path_, &w.tbl_fd_}, std::pair{&w.key_path_, &w.key_fd_},
                            std::pair{&w.ids_path_, &w.ids_fd_}}) {
        // Opened for reading as well as writing because finish() reads the work files back through
        // the same descriptors. All paths are set before this loop, so if one open fails the
        // destructor removes those already created.
        auto f = open_file(*path, O_RDWR | O_CREAT | O_TRUNC);
        if (!f) return std::unexpected(f.error());
        *fd = std::move(*f);
    }
    w.tbl_ = std::make_unique<BufferedWriter>(w.tbl_fd_.get(), w.tbl_path_);
    w.keys_ = std::make_unique<BufferedWriter>(w.key_fd_.get(), w.key_path_);
    w.idw_ = std::make_unique<BufferedWriter>(w.ids_fd_.get(), w.ids_path_);
    return w;
}

// Appends one record to each of the three streams. A first key of 9 bytes with two ids gets the
// record 0, 9, 0, 2, and the next key then starts at heap offset 9 and id index 2. Keys must
// arrive in ascending order: nothing here checks it, and lower_bound depends on it.
SqlResult<void> IndexFileWriter::add(std::string_view key_bytes, std::span<const uint64_t> ids) {
    // Offsets and counts are 32-bit fields: refuse a file they cannot describe.
    if (heap_len_ > UINT32_MAX || key_bytes.size() > UINT32_MAX || id_total_ + ids.size() > UINT32_MAX) {
        return std::unexpected(
            SqlError::make(SqlErrorKind::SchemaMismatch, "index " + name_ + " is too large for an index file"));
    }
    char rec[16];
    auto put32 = [](char* p, uint32_t v) {
        // Stores the lowest byte first: 300 becomes the bytes 44, 1, 0, 0.
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
    };
    put32(rec, static_cast<uint32_t>(heap_len_));
    put32(rec + 4, static_cast<uint32_t>(key_bytes.size()));
    put32(rec + 8, static_cast<uint32_t>(id_total_));
    put32(rec + 12, static_cast<uint32_t>(ids.size()));
    if (auto r = tbl_->write(std::string_view(rec, 16)); !r) return r;
    if (auto r = keys_->write(key_bytes); !r) return r;
    id_bytes_.clear();
    for (uint64_t id : ids) put_u64(id_bytes_, id);
    if (auto r = idw_->write(id_bytes_); !r) return r;
    // The totals advance only after all three writes succeed, since they are the offsets the next
    // record will carry.
    heap_len_ += key_bytes.size();
    id_total_ += ids.size();
    ++entries_;
    return {};
}

// Copies a range without decoding any key: heap and id bytes go over as two blocks and only the
// table records are rewritten. The end of the range must not exceed the file's entry count,
// because the loop reads entries directly.
SqlResult<void> IndexFileWriter::add_entries(const IndexFile& file, uint64_t from, uint64_t to) {
    if (from >= to) return {};
    auto heap = file.heap_bytes(from, to);
    if (!heap) return std::unexpected(heap.error());
    auto ids = file.id_bytes(from, to);
    if (!ids) return std::unexpected(ids.error());
    const uint64_t count = ids->size() / 8;
    // Tested before anything is written. The heap may end at exactly 2^32, since records store
    // where a key starts and not where the heap ends.
    if (heap_len_ + heap->size() > uint64_t{UINT32_MAX} + 1 || id_total_ + count > UINT32_MAX) {
        return std::unexpected(
            SqlError::make(SqlErrorKind::SchemaMismatch, "index " + name_ + " is too large for an index file"));
    }
    // The entries move by the difference of where their heap and id ranges start.
    const IndexFile::Entry first = file.entry(from);
    std::string table;
    table.reserve(16 * std::min<uint64_t>(to - from, 4096));
    for (uint64_t e = from; e < to; ++e) {
        IndexFile::Entry x = file.entry(e);
        // If the range starts at key offset 90 and this writer already holds 18 heap bytes, a key
        // at offset 99 moves to 18 + 9 = 27. The id index below is shifted the same way.
        put_u32(table, static_cast<uint32_t>(heap_len_ + (x.key_offset - first.key_offset)));
        put_u32(table, x.key_len);
        put_u32(table, static_cast<uint32_t>(id_total_ + (x.first - first.first)));
        put_u32(table, x.count);
        // Records go out in blocks of 4096, or 64 KiB, so a long range does not build its whole
        // table in memory.
        if (table.size() >= 16 * 4096) {
            if (auto r = tbl_->write(table); !r) return r;
            table.clear();
        }
    }
    if (auto r = tbl_->write(table); !r) return r;
    if (auto r = keys_->write(*heap); !r) return r;
    if (auto r = idw_->write(*ids); !r) return r;
    heap_len_ += heap->size();
    id_total_ += count;
    entries_ += to - from;
    return {};
}

SqlResult<void> IndexFileWriter::finish() {
    // Buffered bytes must reach the work files first, because the loop below reads those files by
    // descriptor and would miss anything still held in a writer.
    for (BufferedWriter* w : {tbl_.get(), keys_.get(), idw_.get()}) {
        if (auto r = w->flush(); !r) return r;
    }
    auto out_fd = open_file(tmp_path_, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out_fd) return std::unexpected(out_fd.error());
    BufferedWriter out(out_fd->get(), tmp_path_, BufferedWriter::WriteBehind::On);
    std::string header = "TASX";
    put_u16(header, 1);
    put_u16(header, k_);
    put_u64(header, entries_);
    put_u64(header, heap_len_);
    if (auto r = out.write(header); !r) return r;
    std::vector<char> buf(64 * 1024);
    // The order is fixed by the format: open computes the heap and id positions from the table and
    // heap lengths, so the table comes first, then the heap, then the ids. Writing left each
    // descriptor at its end, hence the rewind.
    for (int fd : {tbl_fd_.get(), key_fd_.get(), ids_fd_.get()}) {
        if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(SqlError::from_errno(errno));
        while (true) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(SqlError::from_errno(errno));
            }
            if (n == 0) break;
            if (auto r = out.write(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return r;
        }
    }
    if (auto r = out.flush(); !r) return r;
    // The data is synced before the rename so that the final name does not come to refer to
    // contents that have not reached the device.
    if (auto r = sync_fd(out_fd->get()); !r) return r;
    out_fd->reset();
    if (auto r = rename_path(tmp_path_, final_path_); !r) return r;
    // Set only after the rename, so that any earlier failure leaves the destructor to remove the
    // temporary file.
    finished_ = true;
    return {};
}

// A k-way merge of the spilled runs and whatever is still in the buffer, which is sorted in memory
// without being spilled. With no entries at all the merge loop does not run and the file holds
// just its 24-byte header.
SqlResult<void> IndexFileBuilder::write() {
    std::vector<Group> mem = sort_and_group(buffer_);
    auto cleanup_runs = [&] {
        for (const std::string& p : runs_) (void)::unlink(p.c_str());
    };
    auto writer = IndexFileWriter::create(dir_, table_, index_, k_);
    if (!writer) return std::unexpected(writer.error());

    // One input of the merge together with its current group. live is false once the input is
    // exhausted, and key and ids mean nothing then.
    struct Source {
        std::unique_ptr<RunReader> run;  // null for the in-memory groups
        size_t mem_pos = 0;
        bool live = false;
        IndexKey key;
        std::vector<uint64_t> ids;
    };
    std::vector<Source> sources;
    for (const std::string& p : runs_) {
        auto fd = open_file(p, O_RDONLY);
        if (!fd) return std::unexpected(fd.error());
        Source s;
        s.run = std::make_unique<RunReader>(std::move(*fd), k_);
        sources.push_back(std::move(s));
    }
    // The in-memory groups go last, after the runs, which gives them the highest position and so
    // the lowest precedence among equal keys.
    sources.emplace_back();
    // Loads the next group of a source, from its run or by moving it out of mem, and records in
    // live whether there was one.
    auto advance = [&](Source& s) -> SqlResult<void> {
        if (s.run) {
            auto more = s.run->next(s.key, s.ids);
            if (!more) return std::unexpected(more.error());
            s.live = *more;
        } else {
            s.live = s.mem_pos < mem.size();
            if (s.live) {
                s.key = std::move(mem[s.mem_pos].key);
                s.ids = std::move(mem[s.mem_pos].ids);
                ++s.mem_pos;
            }
        }
        return {};
    };
    for (Source& s : sources) {
        if (auto r = advance(s); !r) return r;
    }

    std::vector<uint64_t> ids;
    // A min-heap of live sources by (current key, source position): among equal keys the
    // earliest source (spilled runs in spill order, then the buffer) comes first and gives the
    // entry its key.
    auto after = [&](size_t a, size_t b) {
        auto c = sources[a].key.cmp(sources[b].key);
        if (c != 0) return c > 0;
        return a > b;
    };
    std::vector<size_t> heap;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].live) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), after);
    IndexKey key;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        size_t first = heap.back();
        heap.pop_back();
        // The source has already left the heap, so moving its key out cannot disturb later heap
        // comparisons.
        key = std::move(sources[first].key);
        ids.assign(sources[first].ids.begin(), sources[first].ids.end());
        std::vector<size_t> advanced = {first};
        // A source holds each key in at most one group, so taking one group from every source
        // whose key matches collects all the ids for that key.
        while (!heap.empty() && sources[heap.front()].key.equals(key)) {
            std::pop_heap(heap.begin(), heap.end(), after);
            size_t same = heap.back();
            heap.pop_back();
            ids.insert(ids.end(), sources[same].ids.begin(), sources[same].ids.end());
            advanced.push_back(same);
        }
        // Sources advance only after the whole key is gathered, since advancing replaces their key
        // and ids. A source that has run out is not pushed back, which is what ends the loop.
        for (size_t i : advanced) {
            if (auto r = advance(sources[i]); !r) return r;
            if (sources[i].live) {
                heap.push_back(i);
                std::push_heap(heap.begin(), heap.end(), after);
            }
        }
        // Ids are ascending within each source but not across them. For one key, {1, 9} from a run
        // and {3, 9} from the buffer join as 1, 9, 3, 9 and are written as 1, 3, 9.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (auto r = writer->add(types::encoded_cells(key.values()), ids); !r) {
            cleanup_runs();
            return r;
        }
    }
    if (auto r = writer->finish(); !r) return r;
    // The runs are removed only once the finished file is in place under its final name.
    cleanup_runs();
    runs_.clear();
    return {};
}

}  // namespace sql
