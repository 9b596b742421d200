#include "server/src/raft/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace raft {

namespace {

base::IoError os_error(int code = errno) { return base::IoError::from_errno(code); }

base::IoResult<void> write_at(int fd, std::string_view bytes, uint64_t offset) {
    iovec v{const_cast<char*>(bytes.data()), bytes.size()};
    if (!base::pwritev_all(fd, &v, 1, offset)) return std::unexpected(os_error());
    return {};
}

base::IoResult<void> cut_at(int fd, uint64_t len) {
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(len));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(os_error());
    return base::full_sync(fd);
}

}  // namespace

size_t log_text_length(std::string_view bytes) {
    size_t z = bytes.find('\0');
    return z == std::string_view::npos ? bytes.size() : z;
}

base::IoResult<LogFile> LogFile::open(const std::string& path, std::optional<uint64_t> end) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error());
    LogFile f;
    f.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
    auto size = static_cast<uint64_t>(st.st_size);
    if (!end) {
        auto bytes = base::read_file(path);
        if (!bytes) return std::unexpected(bytes.error());
        end = log_text_length(*bytes);
    }
    if (*end > size) return std::unexpected(base::IoError::other("the log ends past the end of its file"));
    if (*end < size)
        if (auto cut = cut_at(fd, *end); !cut) return std::unexpected(cut.error());
    f.end_ = f.written_ = *end;
    return f;
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), end_(other.end_), written_(other.written_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        end_ = other.end_;
        written_ = other.written_;
    }
    return *this;
}

LogFile::~LogFile() { close(); }

void LogFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

base::IoResult<void> LogFile::append(std::string_view text) {
    if (fd_ < 0) return std::unexpected(os_error(EBADF));
    base::IoResult<void> r;
    if (end_ + text.size() <= written_) {
        // Over zero bytes already on the device: the flush moves these bytes alone.
        r = write_at(fd_, text, end_);
        if (r) r = base::data_sync(fd_);
    } else {
        // The file grows: the text and the next zero bytes ahead go out together, with the
        // file's new size and blocks.
        std::string grown;
        grown.reserve(text.size() + kAheadBytes);
        grown.append(text);
        grown.resize(text.size() + kAheadBytes, '\0');
        r = write_at(fd_, grown, end_);
        if (r) r = base::full_sync(fd_);
        if (r) written_ = end_ + grown.size();
    }
    if (!r) {
        // Nothing of a failed append may stay readable: the file is cut back to the log's end
        // (and grows again by the next append).
        if (cut_at(fd_, end_)) written_ = end_;
        return r;
    }
    end_ += text.size();
    return {};
}

}  // namespace raft
