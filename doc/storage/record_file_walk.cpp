/*
 * Walks a file of records from the start up to a given end and hands each one to a callback. A
 * record is a kind byte, a four-byte length and that many payload bytes, served from a buffer that
 * is refilled as the walk moves on. An incomplete last record ends the walk without error, while
 * read and callback errors are returned.
 */
#include "doc/storage/record_file_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace tavri {

namespace {

// Large enough that a walk is a few hundred reads per hundred MiB; a longer record is read alone.
constexpr size_t kWalkBuffer = 1u << 20;

// Closes the descriptor on every return path of the walk.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

EngineResult<void> walk_records(
    const std::string& path, uint64_t end,
    const std::function<EngineResult<void>(uint64_t offset, uint8_t kind, std::string_view stored)>& step) {
    if (end == 0) return {};
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(EngineError::io(base::IoError::from_errno(errno)));
    (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string buf;
    uint64_t buf_at = 0;  // file offset of buf[0]
    // Makes [o, o + n) present in buf; false at the end of the file.
    auto cover = [&](uint64_t o, uint64_t n) -> EngineResult<bool> {
        if (o + n > end) return false;
        if (o >= buf_at && o + n <= buf_at + buf.size()) return true;
        // Reads ahead up to 1 MiB, or the whole of a longer record, but never past end.
        const uint64_t want = std::min<uint64_t>(end - o, std::max<uint64_t>(n, kWalkBuffer));
        buf.resize(static_cast<size_t>(want));
        size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(f.fd, buf.data() + got, want - got, static_cast<off_t>(o + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(EngineError::io(base::IoError::from_errno(errno)));
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        buf.resize(got);
        // The buffer now starts at o, so pointers taken earlier are stale; the walk recomputes
        // them after each call.
        buf_at = o;
        return got >= n;
    };
    uint64_t o = 0;
    for (;;) {
        auto head = cover(o, 5);
        if (!head) return fail(head.error());
        if (!*head) return {};
        const char* h = buf.data() + (o - buf_at);
        const uint8_t kind = static_cast<uint8_t>(h[0]);
        uint32_t len;
        // Copied out because h + 1 may be unaligned and the next cover may replace the buffer.
        std::memcpy(&len, h + 1, 4);
        auto whole = cover(o, 5 + static_cast<uint64_t>(len));
        if (!whole) return fail(whole.error());
        if (!*whole) return {};
        // The view points into buf and is valid only during the call.
        if (auto r = step(o, kind, std::string_view(buf.data() + (o - buf_at) + 5, len)); !r) return r;
        // A 7-byte payload at offset 0 puts the next record at 12.
        o += 5 + static_cast<uint64_t>(len);
    }
}

}  // namespace tavri
