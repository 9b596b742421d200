// Fuzzes the HTTP request reader: any byte stream gives requests or nothing, never a crash, and
// a body never exceeds the cap the caller chose for its path.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/src/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::http;
    if (size > 60000) return 0;  // stays within one socket buffer, so the write never blocks
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    (void)!::write(sv[0], data, size);
    ::shutdown(sv[0], SHUT_WR);
    ConnectionReader reader(sv[1]);
    BodyCap cap = [](std::string_view, std::string_view path) -> uint64_t { return path == "/small" ? 16 : kMaxBodyBytes; };
    while (auto req = read_request(reader, sv[0], cap)) {
        if (req->path == "/small" && req->body.size() > 16) std::abort();
    }
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
