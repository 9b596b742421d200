/*
 * Syncs a directory through a short-lived descriptor and lets concurrent callers naming the same
 * directory share that work. Each caller takes a ticket under the mutex, then either runs the
 * flush with the mutex released or sleeps until a finished flush covers its ticket.
 */
#include "doc/blob/dir_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"

namespace tavri::blob {

std::optional<std::string> flush_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::IoError::from_errno(errno).text();
    auto r = base::full_sync(fd);
    ::close(fd);
    if (!r) return r.error().text();
    return std::nullopt;
}

std::optional<std::string> DirFlusher::flush(const std::filesystem::path& dir) {
    std::unique_lock lock(mu_);
    // This reference outlives the unlocked stretch below: map nodes do not move, and the user
    // count keeps the entry from being erased.
    Entry& e = entries_[dir];
    ++e.users;
    const uint64_t ticket = ++e.requested;
    std::optional<std::string> out;
    for (;;) {
        if (e.covered >= ticket) {
            out = e.outcome;
            break;
        }
        if (!e.running) {
            // Every request numbered so far was made before this flush begins: it covers them.
            e.running = true;
            // Example: ticket 1 is flushing when 2 and 3 arrive. It ends with covered at 1, so one
            // waiter flushes with covers at 3 and the other returns that outcome.
            const uint64_t covers = e.requested;
            lock.unlock();
            out = flush_directory(dir);
            lock.lock();
            e.running = false;
            e.covered = covers;
            e.outcome = out;
            done_.notify_all();
            break;
        }
        done_.wait(lock);
    }
    if (--e.users == 0) entries_.erase(dir);
    return out;
}

}  // namespace tavri::blob
