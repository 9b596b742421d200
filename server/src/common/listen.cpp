#include "server/src/common/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/src/common/core_settings.h"

namespace tavri::server {

namespace {

std::string sockaddr_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

std::expected<std::optional<uint16_t>, std::pair<std::string, std::string>> listener_port(const char* name,
                                                                                          bool empty_is_off) {
    auto text = startup::env_text(name);
    if (!text || *text == "0" || (empty_is_off && text->empty())) return std::optional<uint16_t>();
    if (*text == "auto") return std::optional<uint16_t>(0);
    auto port = startup::parse_unsigned(*text, 65535);
    if (!port) return std::unexpected(std::pair{std::string(name) + " must be a valid u16 or 'auto'", port.error()});
    if (*port == 0) return std::optional<uint16_t>();
    return std::optional<uint16_t>(static_cast<uint16_t>(*port));
}

std::expected<BoundListener, std::string> bind_address(const std::string& addr) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::string last = "no address resolved";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            last = std::strerror(errno);
            ::close(fd);
            continue;
        }
        ::freeaddrinfo(res);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return std::unexpected("TCP listener has a local addr: " + std::string(std::strerror(errno)));
        return BoundListener{fd, sockaddr_text(ss)};
    }
    ::freeaddrinfo(res);
    return std::unexpected(last);
}

std::expected<void, std::pair<std::string, std::string>> write_ready_file(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string content;
    for (const auto& [name, value] : entries) content += name + "=" + value + "\n";
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return std::unexpected(std::pair{std::string("failed to write TAVRI_READY_FILE"), std::string(std::strerror(errno))});
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    int err = errno;
    if (std::fclose(f) != 0 || !ok)
        return std::unexpected(std::pair{std::string("failed to write TAVRI_READY_FILE"), std::string(std::strerror(ok ? errno : err))});
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(std::pair{std::string("failed to publish TAVRI_READY_FILE"), std::string(std::strerror(errno))});
    return {};
}

}  // namespace tavri::server
