// Payload pipeline (zstd / LZ4 / sealing) and the record file.
#include "doc/storage/storage.h"

#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"

namespace tavri {

namespace {

EngineError io_errno(int e) { return EngineError::io(base::IoError::from_errno(e)); }
EngineError io_other(std::string m) { return EngineError::io(base::IoError::other(std::move(m))); }

struct ZstdContexts {
    ZSTD_CCtx* c = nullptr;
    ZSTD_DCtx* d = nullptr;
    ~ZstdContexts() {
        if (c) ZSTD_freeCCtx(c);
        if (d) ZSTD_freeDCtx(d);
    }
};

ZstdContexts& zstd_contexts() {
    thread_local ZstdContexts ctx;
    return ctx;
}

constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr uint8_t kLz4Magic[4] = {0x04, 0x22, 0x4D, 0x18};
constexpr uint64_t kMaxDecompressed = 1ull << 30;

bool starts_with(std::string_view b, const uint8_t (&m)[4]) { return b.size() >= 4 && std::memcmp(b.data(), m, 4) == 0; }

EngineResult<std::string> zstd_decompress(std::string_view in) {
    unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
    uint64_t cap;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
        cap = declared;
    else
        cap = std::max<uint64_t>(16ull * in.size(), 65536);
    if (cap > kMaxDecompressed) cap = kMaxDecompressed;
    auto& ctx = zstd_contexts();
    if (!ctx.d) ctx.d = ZSTD_createDCtx();
    if (!ctx.d) return fail(io_other("Allocation error : not enough memory"));
    std::string out(cap, '\0');
    size_t r = ZSTD_decompressDCtx(ctx.d, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(r)) return fail(io_other(ZSTD_getErrorName(r)));
    out.resize(r);
    return out;
}

EngineResult<std::string> lz4_decompress(std::string_view in) {
    LZ4F_dctx* d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) return fail(io_other("lz4 context"));
    std::string out;
    const char* src = in.data();
    size_t left = in.size();
    char buf[65536];
    size_t r = 1;
    while (left > 0 && r != 0) {
        size_t dst = sizeof buf, srcn = left;
        r = LZ4F_decompress(d, buf, &dst, src, &srcn, nullptr);
        if (LZ4F_isError(r)) {
            std::string m = LZ4F_getErrorName(r);
            LZ4F_freeDecompressionContext(d);
            return fail(io_other(m));
        }
        out.append(buf, dst);
        if (out.size() > kMaxDecompressed) {
            LZ4F_freeDecompressionContext(d);
            return fail(io_other("lz4 frame larger than 1 GiB"));
        }
        src += srcn;
        left -= srcn;
        if (srcn == 0 && dst == 0) break;
    }
    LZ4F_freeDecompressionContext(d);
    if (r != 0) return fail(io_other("ERROR_frameDecoding_incomplete"));
    return out;
}

// A record of more than this many bytes goes to the file at once when nothing is buffered.
constexpr size_t kWriteBuffer = 64 * 1024;

// Appends gather in the buffer until a sync writes them out (on the sync's thread, outside the
// append lock), up to kRecordAppendHold: more than a store under durable MSET load appends
// between two sync passes (about 60-80 MB at a pass a second). A store under steady overwrites
// replaces most of its records within that interval: a record superseded while buffered is
// marked dead in memory, so it reaches the file with its mark and costs no span write of marks
// later (those rewrote more bytes than the records themselves), and the writer thread makes no
// write-out system calls. The buffer keeps its room from one sync to the next while the store is
// written (no regrowth, no fresh pages), and gives it back at the first sync that finds it idle.

// Records written out start their writeback once this many bytes of them have gathered. A file
// that takes a steady stream of records otherwise holds every byte since its last sync as dirty
// pages, and that sync's flush then writes them all at once (tens of MiB, tens of milliseconds)
// while every other flush on the device, the collection's log's included, waits behind it.
constexpr uint64_t kWritebackStep = 2u << 20;

// While the device has no room for them, records wait in the buffer up to this many bytes (the
// collection's log holds them durably meanwhile); past it appends fail with the device's error.
constexpr size_t kHeldBuffer = 64u << 20;

// Dead marks at most this far apart share one write of the bytes between them (a page: they
// dirty the same pages either way), up to a write of this many bytes.
constexpr uint64_t kDeadMarkGap = 4096;
constexpr uint64_t kDeadMarkSpan = 256 * 1024;

// Sorts file offsets ascending and drops repeats. A sync pass of a store under steady overwrites
// sorts hundreds of thousands of dead marks, which a comparison sort spent a third of the pass
// on: large sets go through a radix sort of 11-bit digits, as many as the largest offset has.
void sort_distinct_offsets(std::vector<uint64_t>& v) {
    constexpr size_t kRadixFrom = 4096;
    if (v.size() < kRadixFrom) {
        std::sort(v.begin(), v.end());
    } else {
        constexpr unsigned kBits = 11;
        constexpr size_t kBuckets = size_t{1} << kBits;
        const uint64_t top = *std::max_element(v.begin(), v.end());
        std::vector<uint64_t> other(v.size());
        std::vector<size_t> count(kBuckets);
        for (unsigned shift = 0; shift < 64 && (top >> shift) != 0; shift += kBits) {
            std::fill(count.begin(), count.end(), 0);
            for (uint64_t x : v) ++count[(x >> shift) & (kBuckets - 1)];
            if (count[(v[0] >> shift) & (kBuckets - 1)] == v.size()) continue;  // one digit: in order already
            size_t at = 0;
            for (size_t& c : count) {
                const size_t n = c;
                c = at;
                at += n;
            }
            for (uint64_t x : v) other[count[(x >> shift) & (kBuckets - 1)]++] = x;
            v.swap(other);
        }
    }
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

int retry_ftruncate(int fd, off_t len) {
    int r;
    do r = ::ftruncate(fd, len);
    while (r != 0 && errno == EINTR);
    return r;
}

// Reads exactly `len` bytes at `off` into `out`: 0, an errno, or -1 when the file ends first.
int pread_full(int fd, char* out, size_t len, uint64_t off) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(off + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno ? errno : EIO;
        if (n == 0) return -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// Writes a then b at `off`, retrying partial and interrupted writes.
bool pwrite_two(int fd, std::string_view a, std::string_view b, off_t off) {
    iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    return base::pwritev_all(fd, v, 2, static_cast<uint64_t>(off));
}

}  // namespace

namespace storage {

EngineResult<std::string> encode_payload(bool compress, const EncryptionKey* key, std::string_view plain) {
    std::string compressed;
    std::string_view body = plain;
    if (compress && !plain.empty()) {
        auto& ctx = zstd_contexts();
        if (!ctx.c) ctx.c = ZSTD_createCCtx();
        if (ctx.c) {
            compressed.resize(ZSTD_compressBound(plain.size()));
            size_t r = ZSTD_compressCCtx(ctx.c, compressed.data(), compressed.size(), plain.data(), plain.size(), 3);
            if (!ZSTD_isError(r) && r < plain.size()) {
                compressed.resize(r);
                body = compressed;
            }
        }
    }
    if (key) return crypto::encrypt(*key, body);
    if (body.data() == compressed.data()) return compressed;
    return std::string(plain);
}

EngineResult<std::string> decompress_payload(std::string_view b) {
    if (b.size() <= 3) return std::string(b);
    if (starts_with(b, kLz4Magic)) return lz4_decompress(b);
    if (starts_with(b, kZstdMagic)) return zstd_decompress(b);
    return std::string(b);
}

EngineResult<std::string> decode_payload(const EncryptionKey* key, std::string_view stored) {
    if (key) {
        auto plain = crypto::decrypt(*key, stored);
        if (!plain) return plain;
        if (plain->size() <= 3 || (!starts_with(*plain, kLz4Magic) && !starts_with(*plain, kZstdMagic))) return plain;
        return decompress_payload(*plain);
    }
    return decompress_payload(stored);
}

}  // namespace storage

EngineResult<std::shared_ptr<RecordFile>> RecordFile::open(const std::string& path, SharedKey key, bool compress,
                                                           size_t append_hold) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        if (auto r = base::make_dirs(p.parent_path().string()); !r) return fail(EngineError::io(r.error()));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(io_errno(e));
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Walk the record headers to find the end of the last whole record.
    uint64_t pos = 0;
    {
        std::string buf(262144, '\0');
        uint64_t buf_start = 0, buf_len = 0;
        auto read_at = [&](uint64_t off, char* out, size_t n) -> bool {
            if (off < buf_start || off + n > buf_start + buf_len) {
                ssize_t r;
                do r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
                while (r < 0 && errno == EINTR);
                if (r < 0) return false;
                buf_start = off;
                buf_len = static_cast<uint64_t>(r);
                if (n > buf_len) return false;
            }
            std::memcpy(out, buf.data() + (off - buf_start), n);
            return true;
        };
        while (size >= pos + 5) {
            char h[5];
            if (!read_at(pos, h, 5)) {
                int e = errno ? errno : EIO;
                ::close(fd);
                return fail(io_errno(e));
            }
            uint32_t n;
            std::memcpy(&n, h + 1, 4);
            if (size < pos + 5 + n) break;
            pos += 5 + static_cast<uint64_t>(n);
        }
    }
    if (pos < size) {
        base::logf("[tavri] ", "{}: truncating torn tail at byte {} (file was {} bytes)", path, pos, size);
        if (retry_ftruncate(fd, static_cast<off_t>(pos)) != 0) {
            int e = errno;
            ::close(fd);
            return fail(io_errno(e));
        }
        if (auto r = base::full_sync(fd); !r) {
            ::close(fd);
            return fail(EngineError::io(r.error()));
        }
    }
    int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
        int e = errno;
        ::close(fd);
        return fail(io_errno(e));
    }
    auto rf = std::shared_ptr<RecordFile>(new RecordFile());
    rf->path_ = path;
    rf->write_fd_ = fd;
    rf->read_fd_ = rfd;
    rf->length_ = pos;
    rf->published_length_.store(pos);
    rf->writeback_from_ = pos;
    rf->key_ = std::move(key);
    rf->compress_ = compress;
    rf->append_hold_ = std::max(append_hold, kWriteBuffer);
    if (pos > 0) {
        if (auto m = base::MappedFile::open(path)) rf->map_ = std::move(*m);
    }
    return rf;
}

RecordFile::~RecordFile() {
    if (write_fd_ >= 0 && !retired_) {
        // The log still holds these records; replay restores them if they cannot be written.
        if (auto r = write_out_locked(); !r)
            base::logf("[tavri] ", "{}: buffered records not written: {}", path_, r.error().message());
        if (auto r = write_dead_marks_locked(); !r)
            base::logf("[tavri] ", "{}: dead marks not written: {}", path_, r.error().message());
    }
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
}

EngineResult<void> RecordFile::rename_over(const std::string& target) {
    std::lock_guard g(path_mutex_);
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(io_errno(errno));
    path_ = target;
    return {};
}

std::string RecordFile::path() const {
    std::lock_guard g(path_mutex_);
    return path_;
}

base::IoResult<base::MappedFile> RecordFile::map_file() const {
    std::lock_guard g(path_mutex_);
    return base::MappedFile::open(path_);
}

uint64_t RecordFile::logical_length() const {
    std::lock_guard g(append_mutex_);
    return length_;
}

EngineResult<uint64_t> RecordFile::append_record(std::string_view payload, uint8_t kind) {
    if (payload.size() >= (1ull << 24) || length_ >= kMaxRecordOffset)
        return fail(EngineError::io(base::IoError::other(
            "record exceeds packed offset-index limits (1 TiB file offset / 16 MiB document)")));
    const uint64_t at = length_;
    const size_t record = 5 + payload.size();
    // The buffer goes to the file before it would outgrow its size. When the device has no room
    // the records stay buffered (readers see them; the next write-out that succeeds, a sync
    // pass's, writes them all), up to the held bound; any other failure stores nothing.
    // While a sync writes the buffer it took, the file below the new records is not written yet:
    // they stay buffered (the sync's write ends soon, and its flush covers the held ones next).
    // Once a write found no room, the held bound applies: an append past it tries the device
    // again and fails when it still has no room.
    const size_t held_bound = hold_unbounded_ ? SIZE_MAX : kHeldBuffer;
    if (!pending_.empty() && writing_.empty() &&
        (pending_.size() + record > append_hold_ || (no_room_ && pending_.size() + record > held_bound)))
        if (auto r = write_out_locked(); !r && (!r.error().is_no_room() || pending_.size() + record > held_bound))
            return fail(r.error());
    char h[5];
    h[0] = static_cast<char>(kind);
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::memcpy(h + 1, &n, 4);
    if (record > kWriteBuffer && pending_.empty() && writing_.empty()) {
        // A large record goes to the file at once (the buffer is empty here). Written at the
        // logical end (positioned), so a stray byte past it never shifts records.
        if (pwrite_two(write_fd_, std::string_view(h, 5), payload, static_cast<off_t>(at))) {
            length_ = at + record;
            published_length_.store(length_, std::memory_order_release);
            return pack_location(at, payload.size());
        }
        int e = errno ? errno : EIO;
        (void)retry_ftruncate(write_fd_, static_cast<off_t>(at));
        if (!io_errno(e).is_no_room() || record > held_bound) return fail(io_errno(e));
    }
    {
        std::lock_guard p(pending_mutex_);
        if (pending_.capacity() < kWriteBuffer) pending_.reserve(std::max(kWriteBuffer, record));
        pending_.append(h, 5);
        pending_.append(payload);
    }
    length_ = at + record;
    return pack_location(at, payload.size());
}

EngineResult<void> RecordFile::write_out_locked() {
    if (pending_.empty()) return {};
    // Only a sync writes outside the append lock, and it holds the mark lock meanwhile, which
    // every other caller of this holds or (an append) checks for through writing_.
    const uint64_t at = published_length_.load(std::memory_order_relaxed);
    if (!pwrite_two(write_fd_, pending_, std::string_view(), static_cast<off_t>(at))) {
        int e = errno ? errno : EIO;
        (void)retry_ftruncate(write_fd_, static_cast<off_t>(at));
        no_room_ = io_errno(e).is_no_room();
        return fail(io_errno(e));
    }
    no_room_ = false;
    const uint64_t end = at + pending_.size();
    {
        // Readers copy from the buffer meanwhile; it changes only under its own lock.
        std::lock_guard p(pending_mutex_);
        published_length_.store(end, std::memory_order_release);
        pending_.clear();
    }
    note_written(at, end);
    return {};
}

void RecordFile::note_written(uint64_t at, uint64_t end) {
    if (writeback_from_ > at) writeback_from_ = at;  // the file was cut back
    if (end - writeback_from_ >= kWritebackStep) {
        base::start_writeback(write_fd_, writeback_from_, end - writeback_from_);
        writeback_from_ = end;
    }
}

void RecordFile::restore_writing_locked() {
    const uint64_t at = published_length_.load(std::memory_order_relaxed);
    std::lock_guard p(pending_mutex_);
    writing_.append(pending_);
    pending_.swap(writing_);
    writing_.clear();
    // Marks made while the records were being written waited for the file; they are buffered
    // again, so the marks go into the buffer (a mark past the file's end would be lost under the
    // record written over it later).
    std::erase_if(dead_marks_, [&](uint64_t off) {
        if (off < at || off - at >= pending_.size()) return false;
        pending_[off - at] = static_cast<char>(kRecordDead);
        return true;
    });
}

EngineResult<void> RecordFile::write_out() {
    std::lock_guard w(marks_mutex_);
    return write_buffer_and_marks();
}

void RecordFile::mark_dead_many(const std::vector<uint64_t>& locations) {
    std::lock_guard g(append_mutex_);
    // A record a sync is writing meanwhile is marked at the next sync: its bytes are being read.
    const uint64_t base = pending_from();
    std::lock_guard p(pending_mutex_);
    for (uint64_t loc : locations) {
        const uint64_t off = location_offset(loc);
        if (off >= base && off - base < pending_.size())
            pending_[off - base] = static_cast<char>(kRecordDead);
        else
            dead_marks_.push_back(off);
    }
}

EngineResult<void> RecordFile::write_dead_marks_locked() {
    if (dead_marks_.empty()) return {};
    sort_distinct_offsets(dead_marks_);
    return write_marks(dead_marks_, published_length_.load(std::memory_order_relaxed));
}

EngineResult<void> RecordFile::write_marks(std::vector<uint64_t>& marks, uint64_t end) {
    const char dead = static_cast<char>(kRecordDead);
    std::string span;
    size_t done = 0;
    while (done < marks.size()) {
        // Marks close together go out as one write of the bytes between them, read back first:
        // those bytes are written records below `end`, which only a mark writer changes (under
        // the mark lock), so the write repeats them byte for byte but for the kind bytes it
        // marks, and a torn one leaves each mark made or not. A write per mark made a sync pass
        // of a busy store a few hundred thousand system calls long.
        const uint64_t first = marks[done];
        size_t last = done;
        while (last + 1 < marks.size() && marks[last + 1] - marks[last] <= kDeadMarkGap &&
               marks[last + 1] - first < kDeadMarkSpan && marks[last + 1] < end)
            ++last;
        bool written;
        if (last == done || first >= end) {
            written = pwrite_two(write_fd_, std::string_view(&dead, 1), std::string_view(), static_cast<off_t>(first));
        } else {
            const uint64_t len = marks[last] - first + 1;
            // One buffer for every span of the pass: it only grows.
            if (span.size() < len) span.resize(len);
            if (int e = pread_full(read_fd_, span.data(), len, first); e != 0) {
                marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(done));
                return fail(e > 0 ? io_errno(e) : io_other("dead marks: the record file is shorter than its records"));
            }
            for (size_t i = done; i <= last; ++i) span[marks[i] - first] = dead;
            written = pwrite_two(write_fd_, std::string_view(span.data(), len), std::string_view(),
                                 static_cast<off_t>(first));
        }
        if (!written) {
            int e = errno ? errno : EIO;
            marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(done));
            return fail(io_errno(e));
        }
        done = last + 1;
    }
    std::vector<uint64_t>().swap(marks);
    return {};
}

std::optional<std::string> RecordFile::read_buffered(uint64_t location) const {
    const uint64_t off = location_offset(location), n = location_len(location);
    std::lock_guard p(pending_mutex_);
    const uint64_t base = published_length_.load(std::memory_order_relaxed);
    // Records never straddle the end of the file or the two buffers: each starts at a record
    // boundary.
    if (off < base) return std::nullopt;
    if (off - base < writing_.size()) {
        if (off - base + 5 + n > writing_.size()) return std::nullopt;
        return writing_.substr(off - base + 5, n);
    }
    const uint64_t from = base + writing_.size();
    if (off - from + 5 + n > pending_.size()) return std::nullopt;
    return pending_.substr(off - from + 5, n);
}

EngineResult<uint64_t> RecordFile::append_document(std::string_view encoded) {
    if (!compress_ && !key_) {  // stored as is: no copy
        std::lock_guard g(append_mutex_);
        return append_record(encoded, kRecordLive);
    }
    auto stored = storage::encode_payload(compress_, key_.get(), encoded);
    if (!stored) return fail(stored.error());
    std::lock_guard g(append_mutex_);
    return append_record(*stored, kRecordLive);
}

EngineResult<void> RecordFile::append_documents(std::span<const std::string_view> encoded,
                                                std::vector<uint64_t>& locations) {
    // The pipeline runs before the lock is taken; a payload it refuses ends the group there.
    std::vector<std::string> piped;
    std::vector<std::string_view> piped_views;
    std::span<const std::string_view> payloads = encoded;
    std::optional<EngineError> refused;
    if (compress_ || key_) {
        piped.reserve(encoded.size());
        for (std::string_view e : encoded) {
            auto stored = storage::encode_payload(compress_, key_.get(), e);
            if (!stored) {
                refused = std::move(stored.error());
                break;
            }
            piped.push_back(std::move(*stored));
        }
        piped_views.assign(piped.begin(), piped.end());
        payloads = piped_views;
    }
    locations.reserve(locations.size() + payloads.size());
    std::lock_guard g(append_mutex_);
    size_t i = 0;
    while (i < payloads.size()) {
        // The run of records that fits in the buffer as it stands is copied in under one hold of
        // the buffer lock. Whatever does not fit (a write-out first, a large record, a limit)
        // takes append_record's road, one record, and the next run starts after it.
        size_t j = i;
        uint64_t run = 0;
        const size_t buffered = pending_.size();
        // As append_record: a large record with nothing buffered before it goes to the file.
        auto direct = [&](size_t record) { return record > kWriteBuffer && buffered + run == 0 && writing_.empty(); };
        while (j < payloads.size() && payloads[j].size() <= kMaxRecordPayload && length_ + run < kMaxRecordOffset &&
               buffered + run + 5 + payloads[j].size() <= append_hold_ && !direct(5 + payloads[j].size())) {
            run += 5 + payloads[j].size();
            ++j;
        }
        if (j == i) {
            auto loc = append_record(payloads[i], kRecordLive);
            if (!loc) return fail(loc.error());
            locations.push_back(*loc);
            ++i;
            continue;
        }
        std::lock_guard p(pending_mutex_);
        if (pending_.capacity() < kWriteBuffer) pending_.reserve(kWriteBuffer);
        for (; i < j; ++i) {
            char h[5];
            h[0] = static_cast<char>(kRecordLive);
            const uint32_t n = static_cast<uint32_t>(payloads[i].size());
            std::memcpy(h + 1, &n, 4);
            pending_.append(h, 5);
            pending_.append(payloads[i]);
            locations.push_back(pack_location(length_, n));
            length_ += 5 + static_cast<uint64_t>(n);
        }
    }
    if (refused) return fail(std::move(*refused));
    return {};
}

EngineResult<std::string> RecordFile::read_stored(uint64_t location) const {
    uint64_t n = location_len(location);
    uint64_t o = location_offset(location) + 5;
    if (o + n > written_length())
        if (auto b = read_buffered(location)) return std::move(*b);
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::shared_lock g(map_mutex_);
            if (map_.size() > 0 && o + n <= map_.size()) return std::string(map_.view().substr(o, n));
        }
        if (attempt == 0) remap_if_grown(o + n);
    }
    if (n == 0) return std::string();
    auto r = base::pread_exact(read_fd_, o, n);
    if (!r) {
        if (r.error().code == 0) return fail(io_other("failed to fill whole buffer"));
        return fail(EngineError::io(r.error()));
    }
    return std::move(*r);
}

EngineResult<std::string> RecordFile::read_raw(uint64_t location) const { return read_stored(location); }

namespace {

void append_live_header(std::string& out, uint64_t len) {
    char h[5];
    h[0] = static_cast<char>(kRecordLive);
    const uint32_t n = static_cast<uint32_t>(len);
    std::memcpy(h + 1, &n, 4);
    out.append(h, 5);
}

// A compaction's live records lie scattered over the file and its buffers (under steady
// overwrites one in ten records is live), each a cache miss of its own: the copy starts loading
// the records this many places ahead, so that their misses overlap.
constexpr size_t kGatherAhead = 16;

// Starts loading a record's bytes (its first and last line) from `base`, which holds offsets
// from `from` on for `size` bytes; nothing when the record is not there.
void prefetch_record(const char* base, uint64_t from, uint64_t size, uint64_t location) {
    const uint64_t off = location_offset(location);
    if (off < from || off - from >= size) return;
    const char* at = base + (off - from);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 4 + location_len(location));
}

}  // namespace

EngineResult<void> RecordFile::gather_records(std::span<const uint64_t> locations, std::string& out) const {
    size_t i = 0;
    while (i < locations.size()) {
        const size_t start = i;
        {
            // The run in the mapping (written records only: the mapping may reach past them).
            const uint64_t written = written_length();
            std::shared_lock g(map_mutex_);
            const uint64_t mapped = std::min<uint64_t>(map_.size(), written);
            const char* mem = map_.view().data();
            for (; i < locations.size(); ++i) {
                if (i + kGatherAhead < locations.size()) prefetch_record(mem, 0, mapped, locations[i + kGatherAhead]);
                const uint64_t o = location_offset(locations[i]) + 5, n = location_len(locations[i]);
                if (o + n > mapped) break;
                append_live_header(out, n);
                out.append(map_.view().substr(o, n));
            }
        }
        if (i < locations.size()) {
            // The run still buffered, as read_buffered finds it.
            std::lock_guard p(pending_mutex_);
            const uint64_t base = published_length_.load(std::memory_order_relaxed);
            const uint64_t from = base + writing_.size();
            for (; i < locations.size(); ++i) {
                if (i + kGatherAhead < locations.size()) {
                    const uint64_t ahead = locations[i + kGatherAhead];
                    prefetch_record(writing_.data(), base, writing_.size(), ahead);
                    prefetch_record(pending_.data(), from, pending_.size(), ahead);
                }
                const uint64_t off = location_offset(locations[i]), n = location_len(locations[i]);
                if (off < base) break;
                if (off - base < writing_.size()) {
                    if (off - base + 5 + n > writing_.size()) break;
                    append_live_header(out, n);
                    out.append(writing_, off - base + 5, n);
                } else {
                    if (off - from + 5 + n > pending_.size()) break;
                    append_live_header(out, n);
                    out.append(pending_, off - from + 5, n);
                }
            }
        }
        if (i == start) {
            // Written but past the mapping (or written out meanwhile): the reading road.
            auto r = read_stored(locations[i]);
            if (!r) return fail(r.error());
            append_live_header(out, r->size());
            out.append(*r);
            ++i;
        }
    }
    return {};
}

EngineResult<void> RecordFile::append_copies(const RecordFile& src, std::span<const uint64_t> locations,
                                             std::vector<uint64_t>& out, std::string& scratch) {
    scratch.clear();
    if (auto r = src.gather_records(locations, scratch); !r) return r;
    std::lock_guard g(append_mutex_);
    if (length_ + scratch.size() >= kMaxRecordOffset)
        return fail(EngineError::io(base::IoError::other("record exceeds packed offset-index limits (1 TiB file offset)")));
    if (!pending_.empty() && writing_.empty() && pending_.size() + scratch.size() > append_hold_)
        if (auto r = write_out_locked(); !r) return fail(r.error());
    {
        std::lock_guard p(pending_mutex_);
        pending_.append(scratch);
    }
    out.reserve(out.size() + locations.size());
    for (uint64_t loc : locations) {
        out.push_back(pack_location(length_, location_len(loc)));
        length_ += 5 + location_len(loc);
    }
    return {};
}

void RecordFile::take_spare_buffer(RecordFile& from) {
    if (&from == this) return;
    std::scoped_lock g(append_mutex_, from.append_mutex_);
    std::scoped_lock p(pending_mutex_, from.pending_mutex_);
    if (!writing_.empty() || !from.writing_.empty() || from.writing_.capacity() <= writing_.capacity()) return;
    writing_.swap(from.writing_);
}

void RecordFile::take_buffered_room(RecordFile& from) {
    if (&from == this) return;
    std::scoped_lock g(append_mutex_, from.append_mutex_);
    std::scoped_lock p(pending_mutex_, from.pending_mutex_);
    if (!writing_.empty() || !from.writing_.empty() || from.pending_.capacity() <= writing_.capacity()) return;
    writing_.swap(from.pending_);
    writing_.clear();  // the room stays
}

EngineResult<std::string> RecordFile::read(uint64_t location) const {
    uint64_t n = location_len(location);
    uint64_t o = location_offset(location) + 5;
    if (o + n > written_length())
        if (auto b = read_buffered(location)) return storage::decode_payload(key_.get(), *b);
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::shared_lock g(map_mutex_);
            if (map_.size() > 0 && o + n <= map_.size())
                return storage::decode_payload(key_.get(), map_.view().substr(o, n));
        }
        if (attempt == 0) remap_if_grown(o + n);
    }
    auto raw = read_stored(location);
    if (!raw) return raw;
    return storage::decode_payload(key_.get(), *raw);
}

EngineResult<void> RecordFile::set_kind(uint64_t location, uint8_t kind) {
    // Sets the byte where the record is buffered; false once it is not.
    auto set_buffered = [&] {
        std::lock_guard g(append_mutex_);
        const uint64_t base = pending_from();
        if (location_offset(location) < base || location_offset(location) - base >= pending_.size()) return false;
        std::lock_guard p(pending_mutex_);
        pending_[location_offset(location) - base] = static_cast<char>(kind);
        return true;
    };
    if (set_buffered()) return {};
    // A written record stays written (the file is never cut back below its written records), so
    // the byte is written under the mark lock alone: a sync pass's span write, which repeats the
    // bytes it read back, never runs beside it and so never puts the old kind back. A record a
    // sync is writing out is in the file once this lock is had: the sync holds it until then.
    std::lock_guard w(marks_mutex_);
    // A sync that was writing the record out may have failed and buffered it again.
    if (set_buffered()) return {};
    char b = static_cast<char>(kind);
    ssize_t w_;
    do w_ = ::pwrite(write_fd_, &b, 1, static_cast<off_t>(location_offset(location)));
    while (w_ < 0 && errno == EINTR);
    if (w_ != 1) return fail(io_errno(w_ < 0 ? errno : EIO));
    return {};
}

void RecordFile::remap_if_grown(uint64_t end) const {
    const uint64_t len = published_length_.load(std::memory_order_acquire);
    {
        std::shared_lock g(map_mutex_);
        const uint64_t mapped = map_.size();
        // Grown by at least 1 MiB and an eighth: remaps stay rare while the file grows.
        if (mapped >= end || len < end || len - mapped < std::max<uint64_t>(1u << 20, mapped / 8)) return;
    }
    auto m = map_file();
    if (!m) return;
    std::unique_lock g(map_mutex_);
    if (m->size() > map_.size()) map_ = std::move(*m);
}

EngineResult<void> RecordFile::mark_dead(uint64_t location) { return set_kind(location, kRecordDead); }

EngineResult<void> RecordFile::write_buffer_and_marks() {
    std::vector<uint64_t> marks;
    uint64_t at, end;
    {
        std::lock_guard g(append_mutex_);
        at = published_length_.load(std::memory_order_relaxed);
        {
            // The buffer is taken whole; appends start a new one behind it. Readers find a record
            // in either until it is in the file.
            std::lock_guard p(pending_mutex_);
            writing_.swap(pending_);
        }
        end = at + writing_.size();
        // A mark past the written records (none is made there; kept as the locked write had it)
        // goes out here, before any later record can be written over its offset.
        auto past = std::partition(dead_marks_.begin(), dead_marks_.end(), [&](uint64_t off) { return off < at; });
        marks.assign(dead_marks_.begin(), past);
        dead_marks_.erase(dead_marks_.begin(), past);
        if (auto r = write_dead_marks_locked(); !r) {
            dead_marks_.insert(dead_marks_.end(), marks.begin(), marks.end());
            restore_writing_locked();
            return r;
        }
    }
    // The taken records go to the file outside the append lock: appends go on meanwhile (past
    // `end`, into the new buffer), so the writer never waits for this copy into the page cache.
    if (!writing_.empty()) {
        if (!pwrite_two(write_fd_, writing_, std::string_view(), static_cast<off_t>(at))) {
            const int e = errno ? errno : EIO;
            std::lock_guard g(append_mutex_);
            (void)retry_ftruncate(write_fd_, static_cast<off_t>(at));
            no_room_ = io_errno(e).is_no_room();
            dead_marks_.insert(dead_marks_.end(), marks.begin(), marks.end());
            restore_writing_locked();
            return fail(io_errno(e));
        }
    }
    {
        std::lock_guard g(append_mutex_);
        if (at != end) no_room_ = false;
        {
            std::lock_guard p(pending_mutex_);
            published_length_.store(end, std::memory_order_release);
            if (writing_.empty() && pending_.empty()) {
                // An idle store keeps no buffer: the next append allocates it again.
                std::string().swap(pending_);
                std::string().swap(writing_);
            } else {
                writing_.clear();  // its room serves the next sync's swap
            }
        }
        note_written(at, end);
    }
    // The marks taken above all lie in records below `at`, written out already: appends go on
    // meanwhile (they only write past `end`), and a mark made meanwhile waits in dead_marks_ for
    // the next sync. A sync's flush follows these writes, so it covers them.
    sort_distinct_offsets(marks);
    if (auto r = write_marks(marks, end); !r) {
        std::lock_guard g(append_mutex_);
        dead_marks_.insert(dead_marks_.end(), marks.begin(), marks.end());
        return r;
    }
    return {};
}

EngineResult<void> RecordFile::sync() {
    // The mark lock is held for the whole write of the records and the marks: a second sync (or
    // write_out) waits for this one's to be in the file before it takes its own, so whichever
    // sync returns has flushed every record appended and every mark made before it began.
    std::unique_lock marks_guard(marks_mutex_);
    if (auto r = write_buffer_and_marks(); !r) return r;
    marks_guard.unlock();
    // The flush runs outside the append mutex: it covers every record written out above, and
    // appends meanwhile go on instead of waiting for the device (a save's flush can take tens of
    // milliseconds). The descriptor lives as long as this file.
    if (auto r = base::full_sync(write_fd_); !r) return fail(EngineError::io(r.error()));
    struct stat st {};
    if (::fstat(read_fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > map_.size()) {
        if (auto m = map_file()) {
            std::unique_lock g(map_mutex_);
            map_ = std::move(*m);
        }
    }
    return {};
}

}  // namespace tavri
