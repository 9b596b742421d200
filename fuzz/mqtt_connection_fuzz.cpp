// Feeds arbitrary bytes to one MQTT connection over a socket pair: the CONNECT reader, every
// packet reader and the session operations they reach.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "server/src/mqtt/broker.h"
#include "server/src/mqtt/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tavri::tavmem::PubSubHub hub;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::thread peer([&] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
        char buf[4096];
        while (::recv(sv[1], buf, sizeof buf, 0) > 0) {
        }
        ::close(sv[1]);
    });
    tavri::mqtt::ConnectionOptions opts;
    opts.connect_timeout = std::chrono::milliseconds(200);
    opts.packet_timeout = std::chrono::milliseconds(200);
    tavri::mqtt::serve_connection(sv[0], hub, opts);  // closes sv[0]
    peer.join();
    // The byte-level helpers on their own.
    size_t pos = 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (tavri::mqtt::read_string(in, pos)) {
    }
    (void)tavri::mqtt::filter_to_regex(tavri::mqtt::lossy_utf8(in.substr(0, 512)));
    return 0;
}
