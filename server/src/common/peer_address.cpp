#include "server/src/common/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavri::server {

std::string_view peer_host(std::string_view peer) {
    size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos || (peer.find(']') != std::string_view::npos && colon < peer.find(']')))
        return peer;
    return peer.substr(0, colon);
}

std::string peer_text(int fd, bool* loopback) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (loopback) *loopback = false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        if (loopback) *loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        if (loopback) {
            const auto& a = in6->sin6_addr;
            *loopback = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
        }
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "";
}

int accept_client(int listen_fd, std::string_view tag, bool loopback_only, std::string_view why,
                  const std::function<void(const std::string&)>& log) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) continue;
            log(std::string(tag) + " accept error: " + std::strerror(err));
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (loopback_only) {
            bool loopback = false;
            std::string peer = peer_text(fd, &loopback);
            if (!loopback) {
                log(std::string(tag) + " refused connection from " + peer + ": " + std::string(why));
                ::close(fd);
                continue;
            }
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
}

}  // namespace tavri::server
