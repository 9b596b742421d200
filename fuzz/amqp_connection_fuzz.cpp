// Feeds arbitrary bytes to one AMQP connection over a socket pair, after the protocol header and
// a well-formed handshake, so the frame reader, method arguments and content assembly are reached.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "server/src/amqp/amqp_wire.h"
#include "server/src/amqp/broker.h"

namespace {

std::string handshake() {
    using namespace tavri::amqp_wire;
    std::string out(kProtocolHeader);
    std::string start_ok = begin_method(10, 11);
    // An empty table of client properties: a length of zero and no entries.
    put_u32(start_ok, 0);
    put_short_string(start_ok, "PLAIN");
    // The length is passed explicitly because the PLAIN response contains zero bytes, and a plain
    // literal would end at the first one.
    put_long_string(start_ok, std::string("\0u\0p", 4));
    put_short_string(start_ok, "en_US");
    write_frame(out, 1, 0, start_ok);
    std::string tune_ok = begin_method(10, 31);
    put_u16(tune_ok, 0);
    // The frame size limit, 4096 bytes, between a channel limit and a heartbeat of 0.
    put_u32(tune_ok, 4096);
    put_u16(tune_ok, 0);
    write_frame(out, 1, 0, tune_ok);
    std::string open = begin_method(10, 40);
    put_short_string(open, "/");
    put_octet(open, 0);
    put_octet(open, 0);
    write_frame(out, 1, 0, open);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string prefix = handshake();
    std::string input = prefix + std::string(reinterpret_cast<const char*>(data), size);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // The client side needs its own thread because serve_connection occupies this one.
    std::thread peer([&] {
        size_t off = 0;
        while (off < input.size()) {
            // MSG_NOSIGNAL turns a connection closed early by the server into an error, not a
            // SIGPIPE that would end the process.
            ssize_t n = ::send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
        char buf[4096];
        // Discards the replies until the server's end closes, so its writes do not stall on a full
        // socket buffer.
        while (::recv(sv[1], buf, sizeof buf, 0) > 0) {
        }
        ::close(sv[1]);
    });
    tavri::amqp::serve_connection(sv[0], tavri::amqp::ConnectionOptions{});
    // The thread uses `input` and `sv` by reference, so it has to finish before they go out of
    // scope.
    peer.join();
    (void)tavri::amqp_wire::parse_content_header(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
