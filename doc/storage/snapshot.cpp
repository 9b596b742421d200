// Write-once locks: the ".worm" record file and its map.
#include "doc/storage/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/log.h"

namespace tavri {

namespace {
// Keeps each document's lock deadline in a map backed by an append-only file of fixed-length
// records. Opening replays the file in order to rebuild the map, and queries then read only the
// map. A lock or release first appends and syncs its record and changes the map only on success,
// so an error leaves the map as it was. Changes hold the map mutex throughout and take the file
// mutex inside it.
EngineError snapshot_io_errno(int e) { return EngineError::io(base::IoError::from_errno(e)); }
}  // namespace

EngineResult<std::unique_ptr<WormLocks>> WormLocks::open(const std::string& base_path) {
    std::string path = base_path + ".worm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(snapshot_io_errno(errno));
    // From here the object owns the descriptor, so the error returns below close it through the
    // destructor.
    auto w = std::unique_ptr<WormLocks>(new WormLocks());
    w->path_ = path;
    w->fd_ = fd;
    uint64_t off = 0;
    char rec[kRecordLen];
    for (;;) {
        ssize_t r;
        do r = ::pread(fd, rec, kRecordLen, static_cast<off_t>(off));
        while (r < 0 && errno == EINTR);
        if (r < 0) return fail(snapshot_io_errno(errno));
        if (static_cast<size_t>(r) < kRecordLen) break;
        uint8_t op = static_cast<uint8_t>(rec[0]);
        if (op != 1 && op != 2) break;
        uint64_t id, until;
        // The fields sit unaligned after the op byte, so they are copied out, in the host's byte
        // order.
        std::memcpy(&id, rec + 1, 8);
        std::memcpy(&until, rec + 9, 8);
        // The last record for an id wins: a lock until 500 followed by a release leaves 0.
        w->locks_[id] = op == 1 ? until : 0;
        off += kRecordLen;
    }
    // Cut whatever follows the last whole record (a torn append, or an unknown record), so that
    // records appended from now on stay on the 17-byte grid and are read back at the next open.
    struct stat st {};
    // A 40-byte file with two good records gives off = 34: the 6 bytes left are cut, too few for a
    // copy.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > off) {
        // Whole records past the cut (after an unknown record) are kept in a copy for inspection.
        if (static_cast<uint64_t>(st.st_size) - off >= kRecordLen)
            if (auto all = base::read_file(path)) (void)base::keep_corrupt_copy(path, *all);
        base::logf("[tavri] ", "{}: truncating damaged tail at byte {} (file was {} bytes)", path, off,
                   static_cast<uint64_t>(st.st_size));
        int t;
        do t = ::ftruncate(fd, static_cast<off_t>(off));
        while (t != 0 && errno == EINTR);
        if (t != 0) return fail(snapshot_io_errno(errno));
        if (auto s = base::full_sync(fd); !s) return fail(EngineError::io(s.error()));
    }
    return w;
}

WormLocks::~WormLocks() {
    if (fd_ >= 0) ::close(fd_);
}

bool WormLocks::is_locked(uint64_t doc_id, uint64_t now_micros) const {
    std::lock_guard g(map_mutex_);
    auto it = locks_.find(doc_id);
    if (it == locks_.end()) return false;
    if (it->second == kForever) return true;
    if (it->second == 0) return false;
    // The end is exclusive: with a deadline of 500, 499 is locked and 500 is not.
    return now_micros < it->second;
}

std::optional<uint64_t> WormLocks::locked_until(uint64_t doc_id) const {
    std::lock_guard g(map_mutex_);
    auto it = locks_.find(doc_id);
    if (it == locks_.end() || it->second == 0) return std::nullopt;
    // The clock is not consulted, so a deadline already passed is still returned.
    return it->second;
}

EngineResult<void> WormLocks::append_record(uint8_t op, uint64_t doc_id, uint64_t until) {
    std::lock_guard g(file_mutex_);
    char rec[kRecordLen];
    rec[0] = static_cast<char>(op);
    std::memcpy(rec + 1, &doc_id, 8);
    std::memcpy(rec + 9, &until, 8);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(snapshot_io_errno(errno));
    off_t end = st.st_size;
    ssize_t w;
    do w = ::pwrite(fd_, rec, kRecordLen, end);
    while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(kRecordLen)) {
        // Saved before the truncation below can overwrite errno; a short write sets none, hence
        // EIO.
        int e = w < 0 ? errno : EIO;
        (void)::ftruncate(fd_, end);
        return fail(snapshot_io_errno(e));
    }
    if (auto s = base::full_sync(fd_); !s) return fail(EngineError::io(s.error()));
    return {};
}

EngineResult<void> WormLocks::lock(uint64_t doc_id, uint64_t until_micros) {
    // Held across the write and sync, so map updates follow file order; queries wait meanwhile.
    std::lock_guard g(map_mutex_);
    if (auto r = append_record(1, doc_id, until_micros); !r) return r;
    locks_[doc_id] = until_micros;
    return {};
}

EngineResult<void> WormLocks::release(uint64_t doc_id) {
    std::lock_guard g(map_mutex_);
    if (auto r = append_record(2, doc_id, 0); !r) return r;
    locks_[doc_id] = 0;
    return {};
}

std::unordered_map<uint64_t, uint64_t> WormLocks::entries() const {
    std::lock_guard g(map_mutex_);
    return locks_;
}

}  // namespace tavri
