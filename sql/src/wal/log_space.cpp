// The space thread: reservations past the log's end, one at a time, the latest request first.
#include "sql/src/wal/log_space.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread.h"

namespace sql {

LogSpace::~LogSpace() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        pending_.reset();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool LogSpace::reserve_now(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return true;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    // Memory has no block map to spare, and reserved pages there are memory held.
    if (fs.f_type == TMPFS_MAGIC) return false;
    // Never the last of the free space: what the checkpoint or other files need comes first.
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (free_bytes / kFreeShare < to - from) return false;
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void LogSpace::reserve_ahead(int fd, uint64_t from, uint64_t to) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return;  // a hint: the frames get their blocks as they land
    {
        std::lock_guard lock(mu_);
        if (stop_) {
            ::close(dup);
            return;
        }
        pending_ = Request{fileio::UniqueFd(dup), from, to};
        if (!thread_.joinable()) {
            thread_ = base::spawn_named("tavri-sql-space", [this] {
                base::run_guarded("[tavri-sql] log space thread", [this] { run(); });
            });
        }
    }
    wake_.notify_one();
}

void LogSpace::cancel() {
    std::lock_guard lock(mu_);
    pending_.reset();
}

void LogSpace::run() {
    std::unique_lock lock(mu_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
        if (stop_) return;
        Request r = std::move(*pending_);
        pending_.reset();
        lock.unlock();
        (void)reserve_now(r.fd.get(), r.from, r.to);
        r.fd.reset();
        lock.lock();
    }
}

}  // namespace sql
