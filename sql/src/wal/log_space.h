// Blocks kept ready ahead of the SQL log's end while the log is not preallocated
// (TAVRI_SQL_WAL_PREALLOC 0). A log that grows by appends gets its blocks from the file system
// at each flush, a few at a time and between other files' allocations, so its extent map soon
// outgrows the few extents an ext4 inode holds; from then on every flush also writes the map's
// own block and waits for it (one more device round trip per commit, and on a busy core one more
// wait for the core after it). Reserved ahead in long runs, the blocks a frame lands on are
// already the file's and the map stays in the inode.
//
// The log's length is untouched: the blocks lie past its end (fallocate with
// FALLOC_FL_KEEP_SIZE), read as nothing, and a truncation (reset, the cut of a torn tail) frees
// them. A reservation is only a placement hint: where the file system refuses it (or is memory,
// or nearly full), frames get their blocks as before. Wal calls this under the database mutex;
// a new segment, made outside it, reserves on its maker's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "sql/src/storage/file_ops.h"

namespace sql {

class LogSpace {
  public:
    // How far ahead of the tail to reserve, for a log that held `held` bytes before its last cut
    // (or holds now, whichever is more): as much again, at least kMinAhead and at most kMaxAhead.
    // A log cut at the checkpoint's threshold gets its next file in one run; a small database
    // keeps little space it does not use. The next request goes out once the tail is within
    // half of that of the reservation's end.
    static constexpr uint64_t kMinAhead = uint64_t{1} << 20;
    static constexpr uint64_t kMaxAhead = uint64_t{64} << 20;
    static uint64_t ahead(uint64_t held) { return held < kMinAhead ? kMinAhead : held > kMaxAhead ? kMaxAhead : held; }

    LogSpace() = default;
    LogSpace(const LogSpace&) = delete;
    LogSpace& operator=(const LogSpace&) = delete;
    // Stops the space thread; a reservation under way finishes first, one not yet started is
    // dropped.
    ~LogSpace();

    // A reservation takes at most this share of the free space left (1/kFreeShare).
    static constexpr uint64_t kFreeShare = 8;

    // Reserves [from, to) of `fd` on the caller's thread. False when the file system does not,
    // when it is memory (tmpfs), or when the range is more than 1/kFreeShare of its free space.
    static bool reserve_now(int fd, uint64_t from, uint64_t to);
    // Hands [from, to) of the file `fd` refers to to the space thread (started on first use) and
    // returns without waiting for it or for the disk. The descriptor is duplicated, so the caller
    // may close its own at once. A request the thread has not started yet is replaced.
    void reserve_ahead(int fd, uint64_t from, uint64_t to);
    // Drops the request not yet started (the file was just cut or replaced).
    void cancel();

  private:
    struct Request {
        fileio::UniqueFd fd;
        uint64_t from = 0;
        uint64_t to = 0;
    };
    void run();

    std::mutex mu_;
    std::condition_variable wake_;
    std::optional<Request> pending_;  // under mu_
    bool stop_ = false;               // under mu_
    std::thread thread_;
};

}  // namespace sql
