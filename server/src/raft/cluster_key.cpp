/*
 * Reads the cluster's shared key from a file, refusing one that is not a regular file, is open to
 * group or others, or is too large or too short. Each refusal comes back as text starting with the
 * path.
 */
#include "server/src/raft/cluster_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file.h"

namespace raft {

std::expected<std::string, std::string> read_cluster_key(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
    // The checks and the read go through the one descriptor, so the file checked is the file read.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": not a regular file");
    // Modes 0600 and 0400 pass; 0640 is refused for its group read bit.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return std::unexpected(path + ": readable or writable by others (chmod 600 it)");
    // Checked before the read, which asks for the whole size at once.
    if (st.st_size > (1 << 20)) return std::unexpected(path + ": larger than 1 MiB");
    auto read = base::pread_exact(fd, 0, static_cast<size_t>(st.st_size));
    if (!read) return std::unexpected(path + ": " + read.error().text());
    std::string key = std::move(*read);
    // The order matters for "\r\n": the "\n" must go before the "\r" is last. The length is tested
    // afterwards, so 15 characters and a newline fail although the file has 16 bytes.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.size() < kMinClusterKeyBytes)
        return std::unexpected(path + ": shorter than " + std::to_string(kMinClusterKeyBytes) + " bytes");
    return key;
}

}  // namespace raft
