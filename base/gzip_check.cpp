/*
 * Reads the file in 64 KiB pieces and inflates each into a buffer that is overwritten again and
 * again, since zlib's verdict is the result and the data is not kept. The first piece decides
 * whether the file is gzip at all, `ended` marks that its one allowed member is complete, and two
 * holder structs release the descriptor and zlib's state on whichever return is taken.
 */
#include "base/gzip_check.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace base {

namespace {

struct GzipInflater {
    z_stream z{};
    // Set once inflateInit2 has succeeded, so the destructor does not end a stream that was not
    // set up.
    bool live = false;
    ~GzipInflater() {
        if (live) inflateEnd(&z);
    }
};

struct GzipInput {
    int fd;
    ~GzipInput() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<void, std::string> check_gzip_file(const std::string& path) {
    GzipInput in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
    std::vector<unsigned char> buf(1 << 16), out(1 << 16);
    GzipInflater inf;
    bool started = false;
    bool ended = false;  // the member's trailer has checked out
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        if (ended) return std::unexpected("bytes after the end of the compressed stream");
        if (!started) {
            // Not gzip at all: the archive reader judges the file.
            if (n < 2 || buf[0] != 0x1f || buf[1] != 0x8b) return {};
            // 15 is the largest window; the added 16 makes zlib expect a gzip wrapper and check
            // its trailer before it gives Z_STREAM_END.
            if (inflateInit2(&inf.z, 15 + 16) != Z_OK) return std::unexpected("gzip init failed");
            inf.live = true;
            started = true;
        }
        inf.z.next_in = buf.data();
        inf.z.avail_in = static_cast<uInt>(n);
        while (inf.z.avail_in > 0) {
            // Catches extra bytes in the same piece as the trailer; the test after the read
            // catches those in a later piece.
            if (ended) return std::unexpected("bytes after the end of the compressed stream");
            inf.z.next_out = out.data();
            inf.z.avail_out = static_cast<uInt>(out.size());
            int r = inflate(&inf.z, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended = true;
                continue;
            }
            if (r != Z_OK && r != Z_BUF_ERROR)
                return std::unexpected(inf.z.msg ? std::string(inf.z.msg) : "compressed data error");
        }
    }
    if (started && !ended) return std::unexpected("the compressed stream ends early");
    return {};
}

}  // namespace base
