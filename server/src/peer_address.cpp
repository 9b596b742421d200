/*
 * Asks the kernel for the peer of a connected socket and formats it by address family, judging
 * loopback from the binary address rather than its text.
 */
#include "server/src/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tavri::server {

std::string peer_text(int fd, bool* loopback) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Cleared first, so a failed lookup or another address family reads as not local.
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

}  // namespace tavri::server
