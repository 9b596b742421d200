// Global sequence number allocator with a durable lease mark in "_gsn".
#include "doc/storage/gsn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/settings.h"

namespace tavri {

// Gives 0 when the clock cannot be read, so next() still returns a stamp, with wall time 0.
uint64_t wall_clock_micros() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

// The environment is read on the first call only; later changes to it have no effect in this
// process.
uint64_t GsnAllocator::segment_bytes_from_env() {
    static const uint64_t v = base::env_u64_or("TAVRI_WAL_SEGMENT_BYTES", kDefaultWalSegmentBytes);
    return v;
}

EngineResult<std::shared_ptr<GsnAllocator>> GsnAllocator::open(const std::string& path, uint64_t segment_bytes) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(EngineError::io(base::IoError::from_errno(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(EngineError::io(base::IoError::from_errno(e)));
    }
    uint64_t mark = 0;
    if (st.st_size > 0) {
        if (st.st_size < 8) {
            ::close(fd);
            return fail(EngineError::io(base::IoError::other("invalid _gsn file " + path + ": " +
                                                             std::to_string(st.st_size) + " bytes, expected 8")));
        }
        auto r = base::pread_exact(fd, 0, 8);
        if (!r) {
            ::close(fd);
            return fail(EngineError::io(r.error()));
        }
        std::memcpy(&mark, r->data(), 8);
    }
    auto a = std::shared_ptr<GsnAllocator>(new GsnAllocator());
    // From here the destructor closes the descriptor, so a failed lease write below needs no
    // close.
    a->fd_ = fd;
    a->segment_bytes_ = segment_bytes;
    // Starting past the old mark skips what was left of the previous lease. A new file has mark 0,
    // so next_ is 1 and the lease 10001; reopening it then starts at 10002, however few numbers
    // were used.
    a->next_.store(mark + 1);
    uint64_t lease = mark + 1 + kGsnLease;
    if (auto w = a->write_lease(lease); !w) return fail(w.error());
    a->lease_.store(lease);
    return a;
}

GsnAllocator::~GsnAllocator() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves lease_ alone: callers raise it only after the sync here has succeeded.
EngineResult<void> GsnAllocator::write_lease(uint64_t mark) {
    if (fail_writes_.load()) return fail(EngineError::io(base::IoError::from_errno(EIO)));
    char b[8];
    std::memcpy(b, &mark, 8);
    ssize_t w;
    do w = ::pwrite(fd_, b, 8, 0);
    while (w < 0 && errno == EINTR);
    // A short write sets no errno, so it is reported as EIO.
    if (w != 8) return fail(EngineError::io(base::IoError::from_errno(w < 0 ? errno : EIO)));
    if (auto r = base::full_sync(fd_); !r) return fail(EngineError::io(r.error()));
    return {};
}

EngineResult<GsnStamp> GsnAllocator::next() {
    uint64_t g = next_.fetch_add(1);
    while (g >= lease_.load()) {
        std::lock_guard lock(file_mutex_);
        // next_ is already past g, so b is above g, and finding or setting lease_ at b or higher
        // ends the loop. With one caller and g = 10001, next_ is 10002 and b is 20002.
        uint64_t b = next_.load() + kGsnLease;
        if (lease_.load() >= b) continue;
        if (auto r = write_lease(b); !r) return fail(r.error());
        lease_.store(b);
    }
    return GsnStamp{g, wall_clock_micros()};
}

}  // namespace tavri
