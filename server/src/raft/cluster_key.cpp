#include "server/src/raft/cluster_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace raft {

std::expected<std::string, std::string> read_cluster_key(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(path + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(path + ": not a regular file");
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        return std::unexpected(path + ": readable or writable by others (chmod 600 it)");
    }
    std::string key;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected(path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        key.append(buf, static_cast<size_t>(n));
        if (key.size() > (1u << 20)) {
            ::close(fd);
            return std::unexpected(path + ": larger than 1 MiB");
        }
    }
    ::close(fd);
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.size() < kMinClusterKeyBytes)
        return std::unexpected(path + ": shorter than " + std::to_string(kMinClusterKeyBytes) + " bytes");
    return key;
}

}  // namespace raft
