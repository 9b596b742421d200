// The client side of the native protocol shared by the load generators: loopback connections,
// one length-framed request/reply exchange and request frames in JSON or TavWire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/document.h"
#include "base/json.h"
#include "server/src/native/tavwire.h"

namespace bench_native {

inline int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool read_all(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One request/reply exchange; true when the reply says ok. `reply` stays empty when the
// connection failed, so callers can tell a refused request from a dead connection.
inline bool call(int fd, const std::string& frame, std::string& reply) {
    reply.clear();
    if (!write_all(fd, frame.data(), frame.size())) return false;
    unsigned char len[4];
    if (!read_all(fd, reinterpret_cast<char*>(len), 4)) return false;
    uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (uint32_t(len[3]) << 24);
    reply.resize(n);
    if (!read_all(fd, reply.data(), n)) {
        reply.clear();
        return false;
    }
    if (n >= 2 && static_cast<unsigned char>(reply[0]) == 0xdb) return reply[1] == 0;
    return reply.rfind("{\"ok\":true", 0) == 0;
}

enum class Format { Json, TavWire };

inline std::string frame_of(const base::Document& req, Format f) {
    std::string body;
    if (f == Format::Json) {
        base::write_json(req, body);
    } else {
        body.push_back(static_cast<char>(0xdb));
        tavri::server::tavwire::encode_value(body, req);
    }
    std::string out(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out + body;
}

}  // namespace bench_native
