// GsnAllocator: hands out global sequence numbers for one database, leased in blocks of 10000
// whose mark is made durable in "_gsn" before any number under it is used, so numbers never
// repeat across restarts. Attached to every collection log while point-in-time archiving is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "doc/common/engine_error.h"

namespace tavri {

struct GsnStamp {
    uint64_t gsn = 0;
    uint64_t wall_micros = 0;
};

inline constexpr uint64_t kGsnLease = 10000;
inline constexpr uint64_t kDefaultWalSegmentBytes = 16ull * 1024 * 1024;

class GsnAllocator {
public:
    // Opens or creates the 8-byte lease file, sets next = L + 1 and makes next + 10000 durable.
    // A file of 1 to 7 bytes is refused. segment_bytes: the log rotation size.
    static EngineResult<std::shared_ptr<GsnAllocator>> open(const std::string& path, uint64_t segment_bytes);
    // TAVRI_WAL_SEGMENT_BYTES, default 16 MiB.
    static uint64_t segment_bytes_from_env();

    ~GsnAllocator();

    // The next stamp; Io when the lease extension cannot be made durable (that number is lost).
    EngineResult<GsnStamp> next();

    uint64_t segment_size() const { return segment_bytes_; }
    uint64_t peek_next() const { return next_.load(); }
    uint64_t lease_mark() const { return lease_.load(); }

    // Test hook: when set, lease writes fail with EIO.
    void set_fail_writes(bool fail) { fail_writes_ = fail; }

private:
    GsnAllocator() = default;
    EngineResult<void> write_lease(uint64_t mark);

    std::atomic<uint64_t> next_{1};
    std::atomic<uint64_t> lease_{0};
    std::mutex file_mutex_;
    int fd_ = -1;
    uint64_t segment_bytes_ = kDefaultWalSegmentBytes;
    std::atomic<bool> fail_writes_{false};
};

// Wall-clock microseconds since 1970 (0 before the epoch).
uint64_t wall_clock_micros();

}  // namespace tavri
