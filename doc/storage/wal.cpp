// Collection write-ahead log: framing, append, replay, rotation and segments.
#include "doc/storage/wal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/thread.h"

namespace tavri {

namespace {

// Appends of at least this many bytes start their writeback at once.
constexpr size_t kEarlyWriteback = 256 * 1024;

// The live file grows in zeroed steps ahead of its records: an append then writes into space the
// file already has, and its flush (fdatasync) writes data blocks only, with no change of size or
// allocation for the file system to commit to its journal. Only the flush after a growth does
// that. The step follows the log's length (a quarter of it), from 64 KiB to 256 KiB: a step is
// written under the log's mutex and goes to the device with the next flush, so a larger one
// stalls the appends behind it and that flush (4 MiB steps measured slower than none at all).
constexpr uint64_t kMinGrowStep = 64 * 1024;
constexpr uint64_t kMaxGrowStep = 256 * 1024;
constexpr size_t kZeroChunk = 64 * 1024;
char g_zero_chunk[kZeroChunk];  // never written: the source of the zeroed steps

// A log with this many bytes of records counts as busy: from here on the wal-ahead thread keeps
// between kAheadLowWater and kAheadBytes of zeroed, flushed space ahead of its records. It zeroes
// in kAheadChunk pieces, each under the log's mutex (as long as a writer's own step takes), and
// flushes them outside it: the flush that commits the new size to the file system's journal is
// its own, not a writer's. A closed or emptied log drops that space with the rest of its zeros.
// Each refill still costs one journal commit that a writer's flush running beside it waits for
// (milliseconds), so the refills are large and rare: 8 MiB at a time, not 2 (a log taking 60 MiB
// a second had thirty such stalls a second).
constexpr uint64_t kAheadFrom = 1 << 20;
constexpr uint64_t kAheadLowWater = 8 << 20;
constexpr uint64_t kAheadBytes = 16 << 20;
constexpr uint64_t kAheadChunk = 256 * 1024;
// A removed segment of at least kSpareFrom bytes (one growth step) is kept as the spare (see
// DocWal). It grows in zeros by 1/kSpareGrowth of its length, and, past kAheadFrom, by the low
// water mark at which the wal-ahead thread would grow the live file: a log up to a quarter longer
// than the last one (a checkpoint comes at the first sync pass past its threshold, so their
// lengths vary) never grows the live file.
constexpr uint64_t kSpareFrom = kMinGrowStep;
constexpr uint64_t kSpareGrowth = 4;
constexpr uint64_t kSpareRoom = 8;

uint64_t grow_step(uint64_t end) {
    uint64_t step = kMinGrowStep;
    while (step < kMaxGrowStep && step < end / 4) step *= 2;
    return step;
}

// Writes `len` zero bytes at `off`, in as few system calls as the vector limit allows.
bool write_zeros(int fd, uint64_t off, uint64_t len) {
    constexpr size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    while (len > 0) {
        size_t n = 0;
        uint64_t batch = 0;
        for (; n < kMaxIov && batch < len; ++n) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(kZeroChunk, len - batch));
            iov[n] = iovec{g_zero_chunk, piece};
            batch += piece;
        }
        if (!base::pwritev_all(fd, iov, static_cast<int>(n), off)) return false;
        off += batch;
        len -= batch;
    }
    return true;
}

EngineError wal_io_errno(int e) { return EngineError::io(base::IoError::from_errno(e)); }


int wal_retry_ftruncate(int fd, off_t len) {
    int r;
    do r = ::ftruncate(fd, len);
    while (r != 0 && errno == EINTR);
    return r;
}

bool pwrite_all(int fd, const char* p, size_t n, off_t off) {
    iovec v{const_cast<char*>(p), n};
    return base::pwritev_all(fd, &v, 1, static_cast<uint64_t>(off));
}

const char kMagic[4] = {'T', 'A', 'W', 'A'};
const char kHeader[kWalHeaderLen] = {'T', 'A', 'W', 'A', 1, 0, 0, 0};

// A version 2 header carries the file's epoch (u16 after the version), and every frame's CRC
// starts from the epoch's seed, the CRC-32 of the epoch as four bytes, rather than from 0. A
// reused file holds the frames of its last use after the header; they are cut back to their
// records, so all of one epoch, or all of version 1 (seed 0). CRC-32 continued over the same
// bytes from two different starting values never agrees, so none of those frames checks under
// the new seed: a replay ends after the new records as it ends at zeros.
uint32_t epoch_seed(uint16_t epoch) {
    const unsigned char b[4] = {static_cast<unsigned char>(epoch), static_cast<unsigned char>(epoch >> 8), 0, 0};
    return base::crc32(b, sizeof b);
}

// The epoch after one whose frames use `old_seed`: any other value whose seed differs.
uint16_t next_epoch(uint16_t epoch, uint32_t old_seed) {
    do ++epoch;
    while (epoch_seed(epoch) == old_seed || epoch_seed(epoch) == 0);
    return epoch;
}
constexpr uint8_t kMoreInAppend = 0x40;

void sync_parent(const std::string& path) {
    std::filesystem::path p(path);
    (void)base::sync_dir(p.has_parent_path() ? p.parent_path().string() : ".");
}

// The payload an entry carries (none for deletes), sealed with the key when one is given;
// `sealed` holds the encrypted copy.
EngineResult<std::string_view> entry_payload(const DocWalEntry& e, const EncryptionKey* key, std::string& sealed) {
    if (e.kind == DocWalEntry::Kind::Delete) return std::string_view();
    if (!key) return std::string_view(e.payload);
    auto s = crypto::encrypt(*key, e.payload);
    if (!s) return fail(s.error());
    sealed = std::move(*s);
    return std::string_view(sealed);
}

size_t entry_len(const std::optional<GsnStamp>& stamp, std::string_view payload) {
    return (stamp ? 33 : 17) + payload.size();
}

// Entry bytes: op (kind + 1, +128 with a stamp, +64 when more entries of the same append
// follow), tx id, doc id, [gsn, micros], payload.
void append_entry_bytes(std::string& out, const DocWalEntry& e, const std::optional<GsnStamp>& stamp,
                        std::string_view payload, bool more = false) {
    // The head is put together on the stack and appended in one go: one size check, not five.
    char head[33];
    head[0] = static_cast<char>(static_cast<uint8_t>(e.kind) + 1 + (stamp ? 128 : 0) + (more ? kMoreInAppend : 0));
    std::memcpy(head + 1, &e.tx_id, 8);
    std::memcpy(head + 9, &e.doc_id, 8);
    if (stamp) {
        std::memcpy(head + 17, &stamp->gsn, 8);
        std::memcpy(head + 25, &stamp->wall_micros, 8);
    }
    out.append(head, stamp ? 33 : 17);
    out.append(payload);
}

// One frame as replay reads it, its CRC started from `seed` (0 in version 1). `End` is where the
// records end without damage (the zeroed space the file was grown by, an entry too short or of an
// unknown operation); `Truncated` and `BadCrc` are a torn or damaged frame, or, in a reused file,
// the frames of its last use.
struct FrameRead {
    enum Status : uint8_t { Ok, End, Truncated, BadCrc } status = End;
    std::string_view entry;  // Ok: the entry bytes
    uint32_t stored_crc = 0, computed_crc = 0, len = 0;
};

FrameRead read_frame(std::string_view data, uint64_t o, uint32_t seed) {
    FrameRead f;
    if (data.size() < o + 8) return f;
    const uint32_t c = base::load_native32(data.data() + o);
    const uint32_t m = base::load_native32(data.data() + o + 4);
    f.len = m;
    if (data.size() < o + 8 + m) {
        f.status = FrameRead::Truncated;
        return f;
    }
    if (c == 0 && m == 0) return f;  // zeroed space: no CRC to check (in v2 it is not 0 here)
    std::string_view entry = data.substr(o + 8, m);
    f.stored_crc = c;
    f.computed_crc = base::crc32_update(seed, entry);
    if (f.computed_crc != c) {
        f.status = FrameRead::BadCrc;
        return f;
    }
    if (m < 17) return f;
    const uint8_t op = static_cast<uint8_t>(entry[0]);
    const uint8_t base_op = op & 0x3F;
    if (((op & 0x80) && m < 33) || base_op < 1 || base_op > 3 || (op & 0x3C) != 0) return f;
    f.status = FrameRead::Ok;
    f.entry = entry;
    return f;
}

// End of the last whole append of `data` from `start`: where a replay of it stops taking entries.
uint64_t whole_appends_end(std::string_view data, uint64_t start, uint32_t seed) {
    uint64_t o = start, whole = start;
    for (;;) {
        FrameRead f = read_frame(data, o, seed);
        if (f.status != FrameRead::Ok) return whole;
        o += 8 + f.entry.size();
        if (!(static_cast<uint8_t>(f.entry[0]) & kMoreInAppend)) whole = o;
    }
}

}  // namespace

EngineResult<std::string> DocWalEntry::encode(const DocWalEntry& e, const std::optional<GsnStamp>& stamp,
                                              const EncryptionKey* key) {
    std::string sealed;
    auto payload = entry_payload(e, key, sealed);
    if (!payload) return fail(payload.error());
    std::string out;
    out.reserve(entry_len(stamp, *payload));
    append_entry_bytes(out, e, stamp, *payload);
    return out;
}

std::string DocWal::frame_record(std::string_view entry) {
    std::string out;
    out.reserve(8 + entry.size());
    uint32_t crc = base::crc32(entry);
    uint32_t len = static_cast<uint32_t>(entry.size());
    out.append(reinterpret_cast<const char*>(&crc), 4);
    out.append(reinterpret_cast<const char*>(&len), 4);
    out.append(entry);
    return out;
}

// The wal-ahead thread and its queue of logs that asked for zeroed space. A log being closed
// leaves the queue, and waits while the thread is preparing its space.
class WalAhead {
public:
    static WalAhead* get(bool create) {
        static std::atomic<WalAhead*> instance{nullptr};
        static std::once_flag once;
        if (create) std::call_once(once, [] { instance.store(new WalAhead()); });  // lives to the end of the process
        return instance.load();
    }

    void ask(DocWal* wal) {
        {
            std::lock_guard l(mu_);
            queue_.push_back(wal);
        }
        cv_.notify_all();
    }

    void forget(DocWal* wal) {
        std::unique_lock l(mu_);
        std::erase(queue_, wal);
        cv_.wait(l, [&] { return current_ != wal; });
    }

    void wait_idle(const DocWal* wal) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return current_ != wal && std::find(queue_.begin(), queue_.end(), wal) == queue_.end(); });
    }

private:
    WalAhead() {
        base::spawn_named("wal-ahead", [this] { run(); }).detach();
    }

    [[noreturn]] void run() {
        for (;;) {
            DocWal* wal;
            {
                std::unique_lock l(mu_);
                if (current_) {
                    current_ = nullptr;
                    cv_.notify_all();
                }
                cv_.wait(l, [&] { return !queue_.empty(); });
                wal = current_ = queue_.front();
                queue_.erase(queue_.begin());
            }
            wal->prepare_ahead();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<DocWal*> queue_;  // guarded by mu_
    DocWal* current_ = nullptr;    // guarded by mu_: the log whose space is being prepared
};

void DocWal::prepare_spare() {
    const std::string spare = spare_path(path_);
    {
        std::lock_guard g(mutex_);
        if (spare_ != Spare::Preparing || closing_) return;
    }
    // A new epoch in a version 2 header over the old one: the frames after it, those of the
    // file's last use, no longer check (see epoch_seed). The header goes to the device before the
    // spare is marked ready, so a rotation that renames it into place never exposes them. The
    // file grows in zeros first (kSpareGrowth).
    bool ok = false;
    int err = 0;
    int fd = ::open(spare.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        const uint64_t len = static_cast<uint64_t>(st.st_size);
        const uint64_t want = len + len / kSpareGrowth + (len >= kAheadFrom ? kAheadLowWater : 0);
        const uint64_t grown = (want + kZeroChunk - 1) / kZeroChunk * kZeroChunk;
        if (!write_zeros(fd, len, grown - len)) {
            err = errno ? errno : EIO;
            ::close(fd);
            fd = -1;
        } else {
            base::await_writeback(fd, len, grown - len);
        }
    }
    if (fd >= 0) {
        auto h = base::pread_exact(fd, 0, kWalHeaderLen);
        if (h && std::memcmp(h->data(), kMagic, 4) == 0) {
            uint16_t v, epoch;
            std::memcpy(&v, h->data() + 4, 2);
            std::memcpy(&epoch, h->data() + 6, 2);
            const uint32_t old_seed = v == 2 ? epoch_seed(epoch) : 0;
            if (v == 1 || v == 2) {
                const uint16_t next = next_epoch(v == 2 ? epoch : 0, old_seed);
                char head[kWalHeaderLen];
                std::memcpy(head, kMagic, 4);
                std::memcpy(head + 4, &kWalVersion, 2);
                std::memcpy(head + 6, &next, 2);
                ok = pwrite_all(fd, head, kWalHeaderLen, 0) && base::data_sync(fd).has_value();
                if (!ok) err = errno ? errno : EIO;
            }
        }
        ::close(fd);
    } else {
        err = errno;
    }
    std::lock_guard g(mutex_);
    if (ok && !closing_ && spare_ == Spare::Preparing) {
        spare_ = Spare::Ready;
        return;
    }
    spare_ = Spare::None;
    (void)::unlink(spare.c_str());
    if (err != 0)
        base::logf("[wal] ", "{}: the spare for the next rotation could not be prepared: {}", path_,
                   base::IoError::from_errno(err).text());
}

void DocWal::prepare_ahead() {
    prepare_spare();
    uint64_t generation = 0, target = 0, start = 0;
    {
        std::lock_guard g(mutex_);
        ahead_asked_ = false;
        if (failure_ || known_end_ < static_cast<int64_t>(kAheadFrom) || alloc_end_ < known_end_) return;
        generation = file_generation_;
        target = (static_cast<uint64_t>(known_end_) + kAheadBytes + kZeroChunk - 1) / kZeroChunk * kZeroChunk;
        start = static_cast<uint64_t>(alloc_end_);
    }
    for (;;) {
        // Writers append between the pieces; the records stay behind alloc_end_, the zeros after it.
        std::lock_guard g(mutex_);
        if (failure_ || closing_ || generation != file_generation_ || known_end_ < 0 || alloc_end_ < known_end_)
            return;
        const uint64_t from = static_cast<uint64_t>(alloc_end_);
        if (from >= target) break;
        const uint64_t len = std::min<uint64_t>(kAheadChunk, target - from);
        if (!write_zeros(fd_, from, len)) {
            const int e = errno ? errno : EIO;
            const int64_t known = known_end_;
            known_end_ = alloc_end_ = -1;
            if (wal_retry_ftruncate(fd_, static_cast<off_t>(from)) == 0) {
                known_end_ = known;
                alloc_end_ = static_cast<int64_t>(from);
            }
            base::logf("[wal] ", "{}: space ahead of the records could not be zeroed: {}", path_,
                       base::IoError::from_errno(e).text());
            return;
        }
        alloc_end_ = static_cast<int64_t>(from + len);
    }
    int fd;
    {
        std::lock_guard g(mutex_);
        if (failure_ || closing_ || generation != file_generation_) return;
        fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) return;  // the space stays; the next writer's flush commits it
    // The zeros go to the device before the flush that commits the new size: that commit is one
    // every writer's flush of this log waits for, and in ordered mode it would otherwise write
    // the whole step first (milliseconds behind each growth instead of a journal write).
    if (target > start) base::await_writeback(fd, start, target - start);
    auto r = base::data_sync(fd);
    ::close(fd);
    if (!r) {
        // The failure was reported on the open file the writers' flushes share: a later flush
        // could succeed without the pages it lost, so the log fails as for a writer's flush.
        std::lock_guard g(mutex_);
        fail_locked(EngineError::io(r.error()));
    }
}

std::string DocWal::segment_path(const std::string& live_path, uint64_t n) { return live_path + "." + std::to_string(n); }

std::string DocWal::spare_path(const std::string& live_path) { return live_path + ".spare"; }

EngineResult<std::unique_ptr<DocWal>> DocWal::open(const std::string& path, SharedKey key) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        if (auto r = base::make_dirs(p.parent_path().string()); !r) return fail(EngineError::io(r.error()));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(wal_io_errno(errno));
    // A spare left by a crash is in an unknown state: it goes (it is never read).
    (void)::unlink(spare_path(path).c_str());
    auto wal = std::unique_ptr<DocWal>(new DocWal());
    wal->path_ = path;
    wal->fd_ = fd;
    wal->key_ = std::move(key);
    uint64_t next = 0;
    for (auto& [n, _] : list_segments(path)) next = std::max(next, n + 1);
    wal->next_segment_.store(next);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(wal_io_errno(errno));
    wal->durable_end_ = static_cast<uint64_t>(st.st_size);  // what is there was replayed from the device
    if (st.st_size == 0) {
        wal->header_state_ = HeaderState::Empty;
    } else if (st.st_size >= 8) {
        auto h = base::pread_exact(fd, 0, 8);
        if (!h) return fail(EngineError::io(h.error()));
        if (std::memcmp(h->data(), kMagic, 4) == 0) {
            uint16_t v;
            std::memcpy(&v, h->data() + 4, 2);
            if (v != 1 && v != kWalVersion)
                return fail(EngineError::io(base::IoError::other(
                    "unsupported WAL format version " + std::to_string(v) + " at " + path +
                    "; this binary understands versions 1 and " + std::to_string(kWalVersion))));
            wal->header_state_ = HeaderState::Present;
            if (v == 2) {
                uint16_t epoch;
                std::memcpy(&epoch, h->data() + 6, 2);
                wal->seed_ = epoch_seed(epoch);
            }
        } else {
            wal->header_state_ = HeaderState::Headerless;
        }
    } else {
        wal->header_state_ = HeaderState::Headerless;
    }
    return wal;
}

DocWal::~DocWal() {
    {
        std::lock_guard g(mutex_);
        closing_ = true;
    }
    if (WalAhead* ahead = WalAhead::get(false)) ahead->forget(this);
    if (spare_ != Spare::None) (void)::unlink(spare_path(path_).c_str());
    if (fd_ < 0) return;
    // A closed log is exactly its records: the zeroed space it was grown by goes. (A crash leaves
    // it; the reader stops at it, and the next append after an open cuts it.)
    if (known_end_ >= 0 && alloc_end_ > known_end_) (void)wal_retry_ftruncate(fd_, static_cast<off_t>(known_end_));
    ::close(fd_);
}

void DocWal::attach_sequencer(std::shared_ptr<GsnAllocator> seq) {
    std::lock_guard g(mutex_);
    sequencer_ = std::move(seq);
}

uint64_t DocWal::file_len() const {
    std::lock_guard g(mutex_);
    if (known_end_ >= 0) return static_cast<uint64_t>(known_end_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

EngineResult<uint64_t> DocWal::data_end_locked() {
    if (known_end_ >= 0 && alloc_end_ >= known_end_) return static_cast<uint64_t>(known_end_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(wal_io_errno(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t end = size;
    const uint64_t start = header_state_ == HeaderState::Present ? kWalHeaderLen : 0;
    if (header_state_ != HeaderState::Empty && size > start) {
        // Records end where a replay stops taking them: after the last whole append, before any
        // zeroed space, torn append or damage a crash left. Appends go there, so that a replay
        // reaches them; what followed could not be replayed and is cut.
        auto data = base::pread_exact(fd_, 0, static_cast<size_t>(size));
        if (!data) return fail(EngineError::io(data.error()));
        end = whole_appends_end(*data, start, seed_);
        if (end < size) {
            if (wal_retry_ftruncate(fd_, static_cast<off_t>(end)) != 0) return fail(wal_io_errno(errno));
            if (data->find_first_not_of('\0', end) != std::string::npos)
                base::logf("[wal] ", "{}: {} bytes after the last whole append cut before appending", path_, size - end);
            if (end == 0) header_state_ = HeaderState::Empty;
        }
    }
    durable_end_ = std::min(durable_end_, end);
    known_end_ = alloc_end_ = static_cast<int64_t>(end);
    return end;
}

EngineResult<void> DocWal::ensure_header() {
    if (header_state_ != HeaderState::Empty) return {};
    known_end_ = alloc_end_ = -1;
    if (!pwrite_all(fd_, kHeader, kWalHeaderLen, 0)) return fail(wal_io_errno(errno));
    header_state_ = HeaderState::Present;
    seed_ = 0;
    // An empty log's file is empty: the header is all it holds now.
    known_end_ = alloc_end_ = kWalHeaderLen;
    return {};
}

EngineResult<void> DocWal::append_bytes(std::string_view bytes) {
    auto at = data_end_locked();
    if (!at) return fail(at.error());
    const off_t end = static_cast<off_t>(*at);
    const uint64_t new_end = *at + bytes.size();
    const uint64_t alloc = static_cast<uint64_t>(alloc_end_);
    if (new_end > alloc) {
        // The zeroed step first, then the records into it: a failed growth writes no record.
        const uint64_t step = grow_step(new_end);
        const uint64_t grown = (new_end + step - 1) / step * step;
        if (!write_zeros(fd_, alloc, grown - alloc)) {
            int e = errno ? errno : EIO;
            known_end_ = alloc_end_ = -1;
            if (wal_retry_ftruncate(fd_, static_cast<off_t>(alloc)) == 0) {
                known_end_ = end;
                alloc_end_ = static_cast<int64_t>(alloc);
            }
            return fail(wal_io_errno(e));
        }
        alloc_end_ = static_cast<int64_t>(grown);
    }
    if (!pwrite_all(fd_, bytes.data(), bytes.size(), end)) {
        int e = errno ? errno : EIO;
        known_end_ = alloc_end_ = -1;
        if (wal_retry_ftruncate(fd_, end) == 0) known_end_ = alloc_end_ = end;
        return fail(wal_io_errno(e));
    }
    known_end_ = static_cast<int64_t>(new_end);
    // A large append goes to the device at once, so that its flush overlaps the writer's work.
    if (bytes.size() >= kEarlyWriteback) base::start_writeback(fd_, static_cast<uint64_t>(end), bytes.size());
    if (!ahead_asked_ && new_end >= kAheadFrom && static_cast<uint64_t>(alloc_end_) < new_end + kAheadLowWater) {
        ahead_asked_ = true;
        WalAhead::get(true)->ask(this);
    }
    return {};
}

namespace {

// Appends the frame of one entry (CRC-32, length, entry bytes as DocWalEntry::encode lays them
// out) to `buf` without building the entry on its own first. The CRC is left for seal_frames.
EngineResult<void> append_frame(std::string& buf, const DocWalEntry& e, const std::optional<GsnStamp>& stamp,
                                const EncryptionKey* key, bool more) {
    std::string sealed;
    auto payload = entry_payload(e, key, sealed);
    if (!payload) return fail(payload.error());
    const size_t len = entry_len(stamp, *payload);
    const uint32_t n = static_cast<uint32_t>(len);
    buf.append(4, '\0');
    buf.append(reinterpret_cast<const char*>(&n), 4);
    append_entry_bytes(buf, e, stamp, *payload, more);
    return {};
}

// Puts each frame's CRC (started from `seed`) in front of its entry, once every frame of the
// append is built. Read straight after its bytes were stored, an entry's first 16-byte load
// waits for the small stores that wrote it to drain (they cannot be forwarded to a wider
// load); a pass after the whole batch finds them in the cache.
void seal_frames(std::string& buf, uint32_t seed) {
    for (size_t at = 0; at + 8 <= buf.size();) {
        const uint32_t len = base::load_native32(buf.data() + at + 4);
        const uint32_t crc = base::crc32_update(seed, buf.data() + at + 8, len);
        std::memcpy(buf.data() + at, &crc, 4);
        at += 8 + len;
    }
}

}  // namespace

EngineResult<uint64_t> DocWal::append_unsynced(const std::vector<DocWalEntry>& entries) {
    std::lock_guard g(mutex_);
    if (failure_) return fail(*failure_);
    if (entries.empty()) return write_seq_.load();
    return append_locked(entries);
}

EngineResult<void> DocWal::append(const std::vector<DocWalEntry>& entries, bool durable) {
    if (entries.empty()) return {};
    auto seq = append_unsynced(entries);
    if (!seq) return fail(seq.error());
    if (!durable) return {};
    return sync_to(*seq);
}

namespace {
thread_local WalSyncDeferral* t_deferral = nullptr;
}  // namespace

EngineResult<void> WalDurability::wait() const {
    if (!wal) return {};
    if (t_deferral) {
        t_deferral->add(wal, seq);
        return {};
    }
    return wal->sync_to(seq);
}

WalSyncDeferral::WalSyncDeferral() : outer_(t_deferral) { t_deferral = this; }

WalSyncDeferral::~WalSyncDeferral() {
    t_deferral = outer_;
    if (outer_) {
        for (auto& [w, s] : waits_) outer_->add(w, s);
        return;
    }
    (void)wait();
}

WalSyncDeferral* WalSyncDeferral::current() { return t_deferral; }

void WalSyncDeferral::add(DocWal* wal, uint64_t seq) {
    for (auto& [w, s] : waits_)
        if (w == wal) {
            s = std::max(s, seq);
            return;
        }
    waits_.emplace_back(wal, seq);
}

EngineResult<void> WalSyncDeferral::wait() {
    auto waits = std::move(waits_);
    waits_.clear();
    EngineResult<void> out;
    for (auto& [w, s] : waits)
        if (auto r = w->sync_to(s); !r && out) out = std::unexpected(r.error());
    return out;
}

EngineResult<WalDurability> append_deferred(DocWal* wal, const std::vector<DocWalEntry>& entries, bool lazy) {
    if (!wal || entries.empty()) return WalDurability{};
    auto seq = wal->append_unsynced(entries);
    if (!seq) return fail(seq.error());
    if (lazy) return WalDurability{};
    return WalDurability{wal, *seq};
}

EngineResult<uint64_t> DocWal::append_locked(const std::vector<DocWalEntry>& entries) {
    // Frames are built before anything is written, so a failed stamp or seal writes nothing. The
    // buffer is kept between appends (up to a bound), so appends do not touch fresh memory.
    constexpr size_t kKeptFrames = 4u << 20;
    size_t total = 0;
    for (const auto& e : entries) total += 8 + 33 + e.payload.size() + (key_ ? 64 : 0);
    std::string& buf = frames_;
    buf.clear();
    if (buf.capacity() > kKeptFrames && total <= kKeptFrames) buf = std::string();
    buf.reserve(total);
    // Every entry but the last is marked as followed by more of its append, so replay takes an
    // append (a batch of documents, say) whole or not at all: a write cut short by a crash can
    // end at a frame boundary inside it.
    // The frames' CRCs start from the seed of the header they follow: an empty file gets a
    // version 1 header (seed 0) below, whatever the file before it was.
    const uint32_t seed = header_state_ == HeaderState::Empty ? 0 : seed_;
    // Whether an entry belongs to a transaction, noted while its frame is built: a batch of
    // thousands is not walked again for it once its frames have pushed it out of the cache.
    bool any_tx = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        any_tx |= entries[i].tx_id != 0;
        std::optional<GsnStamp> stamp;
        if (sequencer_) {
            auto s = sequencer_->next();
            if (!s) return fail(s.error());
            stamp = *s;
        }
        if (auto r = append_frame(buf, entries[i], stamp, key_.get(), i + 1 < entries.size()); !r)
            return fail(r.error());
    }
    seal_frames(buf, seed);
    bool wrote_header = header_state_ == HeaderState::Empty;
    if (auto r = ensure_header(); !r) return fail(r.error());
    if (auto r = append_bytes(buf); !r) {
        if (wrote_header) {
            known_end_ = alloc_end_ = -1;
            if (wal_retry_ftruncate(fd_, 0) == 0) known_end_ = alloc_end_ = 0;
            header_state_ = HeaderState::Empty;
        }
        return fail(r.error());
    }
    const uint64_t seq = write_seq_.fetch_add(1) + 1;
    if (any_tx)
        for (const auto& e : entries)
            if (e.tx_id != 0) live_tx_ids_.insert(e.tx_id);
    if (sequencer_) {
        if (current_end_locked() >= sequencer_->segment_size()) {
            // A failed rotation flush fails the log (and cuts these entries back): an error then.
            // Otherwise the entries are in the file, and the next append tries the rotation again.
            if (auto r = rotate_locked(); !r) {
                if (failure_) return fail(*failure_);
                base::logf("[wal] ", "rotation of {} failed: {}", path_, r.error().message());
            }
        }
    }
    return seq;
}

uint64_t DocWal::current_end_locked() {
    if (known_end_ >= 0) return static_cast<uint64_t>(known_end_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool DocWal::spare_ready() const {
    std::lock_guard g(mutex_);
    return spare_ == Spare::Ready;
}

void DocWal::wait_for_space_ahead() const {
    if (WalAhead* ahead = WalAhead::get(false)) ahead->wait_idle(this);
}

void DocWal::set_flush_hook(std::function<bool()> hook) {
    std::lock_guard g(mutex_);
    flush_hook_ = std::move(hook);
}

base::IoResult<void> DocWal::device_flush(int fd, const std::function<bool()>& hook) {
    flushes_.fetch_add(1, std::memory_order_relaxed);
    if (hook && !hook()) return std::unexpected(base::IoError::from_errno(EIO));
    return base::data_sync(fd);
}

void DocWal::fail_locked(const EngineError& e) {
    if (failure_) return;
    failure_ = e;
    failed_.store(true);
    // Nothing past the durable end was acknowledged as durable: cut it so that a replay after
    // the failure cannot bring back a write its writer was told had failed.
    if (current_end_locked() > durable_end_ || alloc_end_ > static_cast<int64_t>(durable_end_)) {
        known_end_ = alloc_end_ = -1;
        if (wal_retry_ftruncate(fd_, static_cast<off_t>(durable_end_)) == 0) {
            known_end_ = alloc_end_ = static_cast<int64_t>(durable_end_);
            if (durable_end_ == 0 && header_state_ == HeaderState::Present) header_state_ = HeaderState::Empty;
            (void)base::full_sync(fd_);
        }
    }
    base::logf("[wal] ", "flush of {} failed: {}; the log refuses writes until it is reopened", path_, e.message());
}

EngineResult<void> DocWal::flush_appended() {
    int fd;
    uint64_t target, end, generation;
    std::function<bool()> hook;
    {
        std::lock_guard g(mutex_);
        if (failure_) return fail(*failure_);
        target = write_seq_.load();
        end = current_end_locked();
        generation = file_generation_;
        hook = flush_hook_;
        fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            // No descriptor to spare: flush under the mutex instead.
            if (auto r = device_flush(fd_, hook); !r) {
                fail_locked(EngineError::io(r.error()));
                return fail(*failure_);
            }
            durable_end_ = std::max(durable_end_, end);
            uint64_t cur = synced_seq_.load();
            while (cur < target && !synced_seq_.compare_exchange_weak(cur, target)) {
            }
            return {};
        }
    }
    // Every append up to `target` is in the file now (or in a segment a rotation has flushed).
    auto r = device_flush(fd, hook);
    ::close(fd);
    std::lock_guard g(mutex_);
    if (!r) {
        fail_locked(EngineError::io(r.error()));
        return fail(*failure_);
    }
    if (failure_) return fail(*failure_);
    if (generation == file_generation_) durable_end_ = std::max(durable_end_, end);
    uint64_t cur = synced_seq_.load();
    while (cur < target && !synced_seq_.compare_exchange_weak(cur, target)) {
    }
    return {};
}

namespace {
constexpr uint32_t kWaiting = 0, kWoken = 1, kLead = 2;
}  // namespace

EngineResult<void> DocWal::sync_to(uint64_t seq, bool* led) {
    if (led) *led = false;
    if (synced_seq_.load() >= seq) return {};
    auto failure = [&]() -> EngineResult<void> {
        std::lock_guard g(mutex_);
        return fail(*failure_);
    };
    std::shared_ptr<FlushWaiter> me;
    {
        std::lock_guard turn(flush_mutex_);
        if (synced_seq_.load() >= seq) return {};
        if (failed_.load()) return failure();
        if (flushing_) {
            me = std::make_shared<FlushWaiter>();
            me->seq = seq;
            waiters_.push_back(me);
        } else {
            flushing_ = true;
        }
    }
    if (me) {
        uint32_t st;
        while ((st = me->state.load(std::memory_order_acquire)) == kWaiting) me->state.wait(kWaiting, std::memory_order_acquire);
        if (st != kLead) {
            if (synced_seq_.load() >= seq) return {};
            return failure();
        }
    }
    // This writer runs the flush: it covers every append so far, its own among them.
    if (led) *led = true;
    auto r = flush_appended();
    finish_flush();
    return r;
}

void DocWal::finish_flush() {
    std::vector<std::shared_ptr<FlushWaiter>> wake;
    std::shared_ptr<FlushWaiter> next;
    {
        std::lock_guard turn(flush_mutex_);
        const uint64_t synced = synced_seq_.load();
        const bool failed = failed_.load();
        size_t kept = 0;
        for (auto& w : waiters_) {
            if (failed || w->seq <= synced) wake.push_back(std::move(w));
            else waiters_[kept++] = std::move(w);
        }
        waiters_.resize(kept);
        if (!waiters_.empty()) {
            // The flush stays claimed, on behalf of the oldest writer still waiting.
            next = std::move(waiters_.front());
            waiters_.erase(waiters_.begin());
        } else {
            flushing_ = false;
        }
    }
    if (next) {
        next->state.store(kLead, std::memory_order_release);
        next->state.notify_one();
    }
    for (auto& w : wake) {
        w->state.store(kWoken, std::memory_order_release);
        w->state.notify_one();
    }
}

EngineResult<void> DocWal::sync() { return sync_to(write_seq_.load()); }

namespace {

// The span [0, end) of a log file read a piece at a time, so that a replay holds one piece (or one
// frame larger than it) rather than the whole file.
class LogWindow {
  public:
    LogWindow(int fd, uint64_t end) : fd_(fd), end_(end) {}
    // Makes the bytes [from, min(to, end)) present in the window.
    EngineResult<void> cover(uint64_t from, uint64_t to) {
        to = std::min(to, end_);
        if (from >= start_ && to <= start_ + buf_.size()) return {};
        if (from >= start_ && from <= start_ + buf_.size()) {
            buf_.erase(0, from - start_);
        } else {
            buf_.clear();
        }
        start_ = from;
        const uint64_t have = start_ + buf_.size();
        const uint64_t upto = std::max(to, std::min(end_, from + kPiece));
        if (upto <= have) return {};
        auto more = base::pread_exact(fd_, have, static_cast<size_t>(upto - have));
        if (!more) return fail(EngineError::io(more.error()));
        buf_ += *more;
        return {};
    }
    // The present bytes up to `to` (clamped to the file), and the offset of `at` among them.
    std::string_view upto(uint64_t to) const {
        to = std::min(to, end_);
        return std::string_view(buf_).substr(0, to > start_ ? std::min<uint64_t>(to - start_, buf_.size()) : 0);
    }
    uint64_t relative(uint64_t at) const { return at - start_; }

  private:
    static constexpr uint64_t kPiece = 4 << 20;
    int fd_;
    uint64_t end_;
    uint64_t start_ = 0;
    std::string buf_;
};

}  // namespace

EngineResult<std::vector<DocWalEntry>> DocWal::replay(uint64_t limit) {
    std::vector<DocWalEntry> out;
    auto r = replay_each(limit, [&](DocWalEntry&& e) -> EngineResult<void> {
        out.push_back(std::move(e));
        return {};
    });
    if (!r) return fail(r.error());
    return out;
}

EngineResult<uint64_t> DocWal::replay_each(uint64_t limit,
                                           const std::function<EngineResult<void>(DocWalEntry&&)>& visit) {
    std::lock_guard g(mutex_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(wal_io_errno(errno));
    uint64_t e = std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size));
    uint64_t o = header_state_ == HeaderState::Present ? std::min<uint64_t>(e, 8) : 0;
    stopped_on_key_ = false;
    LogWindow window(fd_, e);
    // The entries of the append being read: they reach the visitor once the append is whole.
    std::vector<DocWalEntry> pending;
    uint64_t given = 0;
    for (;;) {
        if (auto c = window.cover(o, o + 8); !c) return fail(c.error());
        uint64_t need = 8;
        if (e - o >= 8) {
            std::string_view head = window.upto(o + 8).substr(window.relative(o));
            need += base::load_native32(head.data() + 4);
            if (auto c = window.cover(o, o + need); !c) return fail(c.error());
        }
        FrameRead f = read_frame(window.upto(o + need), window.relative(o), seed_);
        if (f.status == FrameRead::Truncated) {
            base::logf("[wal] ", "truncated payload at offset {} (need {} bytes, file has {}), stopping replay", o, f.len,
                       e - o - 8);
            break;
        }
        if (f.status == FrameRead::BadCrc) {
            base::logf("[wal] ", "CRC mismatch at offset {}: stored={:#010x} computed={:#010x}, stopping replay ({} entries recovered)",
                       o, f.stored_crc, f.computed_crc, given + pending.size());
            break;
        }
        if (f.status != FrameRead::Ok) break;
        std::string_view entry = f.entry;
        const uint32_t m = static_cast<uint32_t>(entry.size());
        uint8_t op = static_cast<uint8_t>(entry[0]);
        bool stamped = op & 0x80;
        bool more = op & kMoreInAppend;
        uint8_t base_op = op & 0x3F;
        DocWalEntry ent;
        ent.kind = static_cast<DocWalEntry::Kind>(base_op - 1);
        ent.tx_id = base::load_native64(entry.data() + 1);
        ent.doc_id = base::load_native64(entry.data() + 9);
        size_t pos = 17;
        if (stamped) {
            ent.gsn = base::load_native64(entry.data() + 17);
            ent.wall_micros = base::load_native64(entry.data() + 25);
            pos = 33;
        }
        if (ent.kind != DocWalEntry::Kind::Delete) {
            std::string_view payload = entry.substr(pos);
            if (key_) {
                auto p = crypto::decrypt(*key_, payload);
                if (!p) {
                    stopped_on_key_ = true;
                    break;
                }
                ent.payload = std::move(*p);
            } else {
                ent.payload.assign(payload);
            }
        }
        pending.push_back(std::move(ent));
        o += 8 + m;
        if (!more) {
            for (auto& p : pending) {
                if (auto r = visit(std::move(p)); !r) return fail(r.error());
                ++given;
            }
            pending.clear();
        }
    }
    if (!pending.empty()) {
        base::logf("[wal] ", "the last append of {} ends early ({} of its entries present), dropping it", path_,
                   pending.size());
    }
    return given;
}

EngineResult<void> DocWal::rotate() {
    std::lock_guard g(mutex_);
    return rotate_locked();
}

EngineResult<void> DocWal::rotate_locked() {
    if (failure_) return fail(*failure_);
    const uint64_t target = write_seq_.load();
    // A segment is exactly its records: the zeroed space (or in a reused file, the frames of its
    // last use) goes before the flush that closes it, so that a segment reused in its turn holds
    // frames of one epoch only.
    if (auto end = data_end_locked(); !end) return fail(end.error());
    if (alloc_end_ > known_end_) {
        if (wal_retry_ftruncate(fd_, static_cast<off_t>(known_end_)) != 0) return fail(wal_io_errno(errno));
        alloc_end_ = known_end_;
    }
    if (auto r = device_flush(fd_, flush_hook_); !r) {
        fail_locked(EngineError::io(r.error()));
        return fail(*failure_);
    }
    uint64_t cur = synced_seq_.load();
    while (cur < target && !synced_seq_.compare_exchange_weak(cur, target)) {
    }
    durable_end_ = std::max(durable_end_, current_end_locked());
    uint64_t n = next_segment_.fetch_add(1);
    std::string seg = segment_path(path_, n);
    if (::rename(path_.c_str(), seg.c_str()) != 0) return fail(wal_io_errno(errno));
    // The spare, when ready, becomes the live file: its new header is on the device already. The
    // segment's new name is on the device before the spare takes the live name, so that no
    // crash can leave the live name on the spare with the segment's records under no name.
    bool from_spare = false;
    uint32_t spare_seed = 0;
    if (spare_ == Spare::Ready) {
        spare_ = Spare::None;
        const std::filesystem::path p(path_);
        const std::string spare = spare_path(path_);
        from_spare = base::sync_dir(p.has_parent_path() ? p.parent_path().string() : ".").has_value() &&
                     ::rename(spare.c_str(), path_.c_str()) == 0;
        if (!from_spare) (void)::unlink(spare.c_str());
    }
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    if (from_spare && fd >= 0) {
        std::optional<std::string> h;
        if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kWalHeaderLen))
            if (auto r = base::pread_exact(fd, 0, kWalHeaderLen)) h = std::move(*r);
        uint16_t v = 0, epoch = 0;
        if (h && std::memcmp(h->data(), kMagic, 4) == 0) {
            std::memcpy(&v, h->data() + 4, 2);
            std::memcpy(&epoch, h->data() + 6, 2);
        }
        if (v == kWalVersion) spare_seed = epoch_seed(epoch);
        else from_spare = false;
    }
    if (!from_spare && fd >= 0 && ::lseek(fd, 0, SEEK_END) != 0) {
        // Not what was prepared: start from an empty file instead.
        if (wal_retry_ftruncate(fd, 0) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // Keep writing to the live file rather than to a segment no open replays.
        int e = errno;
        (void)::rename(seg.c_str(), path_.c_str());
        return fail(wal_io_errno(e));
    }
    ::close(fd_);
    fd_ = fd;
    segment_tx_ids_.merge(live_tx_ids_);
    live_tx_ids_.clear();
    if (from_spare) {
        // Appends go over the last use's frames, in place: no growth until they pass its end.
        header_state_ = HeaderState::Present;
        seed_ = spare_seed;
        known_end_ = durable_end_ = kWalHeaderLen;
        alloc_end_ = static_cast<int64_t>(st.st_size);
    } else {
        header_state_ = HeaderState::Empty;
        known_end_ = alloc_end_ = 0;
        durable_end_ = 0;
    }
    ++file_generation_;
    sync_parent(path_);
    return {};
}

EngineResult<void> DocWal::truncate() {
    std::lock_guard g(mutex_);
    if (failure_) return fail(*failure_);
    known_end_ = alloc_end_ = -1;
    const uint64_t target = write_seq_.load();
    if (wal_retry_ftruncate(fd_, 0) != 0) return fail(wal_io_errno(errno));
    known_end_ = alloc_end_ = 0;
    live_tx_ids_.clear();
    ++file_generation_;
    durable_end_ = 0;
    header_state_ = HeaderState::Empty;
    if (auto r = device_flush(fd_, flush_hook_); !r) {
        fail_locked(EngineError::io(r.error()));
        return fail(*failure_);
    }
    uint64_t cur = synced_seq_.load();
    while (cur < target && !synced_seq_.compare_exchange_weak(cur, target)) {
    }
    return {};
}

std::vector<std::pair<uint64_t, std::string>> DocWal::list_segments(const std::string& live_path) {
    std::vector<std::pair<uint64_t, std::string>> out;
    if (!base::file_exists(segment_path(live_path, 0)) && !base::file_exists(segment_path(live_path, 1))) return out;
    std::filesystem::path p(live_path);
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    std::string prefix = p.filename().string() + ".";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* ent = ::readdir(d)) {
        std::string_view name(ent->d_name);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        auto n = base::parse_u64(name.substr(prefix.size()));
        if (!n) continue;
        out.emplace_back(*n, (p.has_parent_path() ? (p.parent_path() / std::string(name)).string() : std::string(name)));
    }
    ::closedir(d);
    return out;
}

EngineResult<void> DocWal::remove_rotated_segments() {
    std::lock_guard g(mutex_);
    auto segs = list_segments(path_);
    // The newest segment, when long enough to matter, is kept as the spare for the next rotation.
    // A spare holds its segment's space (and more) past the removal that would have freed it: on
    // a device with less than kSpareRoom times that free, the segment goes like the others.
    std::string keep;
    if (spare_ == Spare::None && !closing_ && !failure_ && !segs.empty()) {
        const auto& newest = *std::max_element(segs.begin(), segs.end());
        auto len = base::file_size(newest.second);
        struct statvfs fs {};
        if (len && *len >= kSpareFrom && ::statvfs(newest.second.c_str(), &fs) == 0 &&
            static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= kSpareRoom * *len)
            keep = newest.second;
    }
    bool asked = false;
    for (auto& [n, seg] : segs) {
        if (seg == keep && ::rename(seg.c_str(), spare_path(path_).c_str()) == 0) {
            spare_ = Spare::Preparing;
            asked = true;
            continue;
        }
        if (n != 0) {
            if (::unlink(seg.c_str()) != 0 && errno != ENOENT) return fail(wal_io_errno(errno));
        } else {
            int fd = ::open(seg.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return fail(wal_io_errno(errno));
            ::close(fd);
        }
    }
    if (!segs.empty()) {
        std::string s0 = segment_path(path_, 0);
        if (!base::file_exists(s0)) {
            int fd = ::open(s0.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return fail(wal_io_errno(errno));
            ::close(fd);
        }
        sync_parent(path_);
    }
    segment_tx_ids_.clear();
    if (asked) WalAhead::get(true)->ask(this);
    return {};
}

std::set<uint64_t> DocWal::logged_tx_ids() const {
    std::lock_guard g(mutex_);
    std::set<uint64_t> out = live_tx_ids_;
    out.insert(segment_tx_ids_.begin(), segment_tx_ids_.end());
    return out;
}

size_t DocWal::tx_id_count() const {
    std::lock_guard g(mutex_);
    // Rotation moves the live ids into the segments' set, so the two never share an id.
    return live_tx_ids_.size() + segment_tx_ids_.size();
}

void DocWal::note_kept_tx_ids(std::set<uint64_t> live, std::set<uint64_t> segments) {
    std::lock_guard g(mutex_);
    live_tx_ids_.merge(live);
    segment_tx_ids_.merge(segments);
}

bool DocWal::has_tx_entries() const {
    std::lock_guard g(mutex_);
    return !live_tx_ids_.empty() || !segment_tx_ids_.empty();
}

}  // namespace tavri
