// POSIX file operations with SqlError results and an injectable failure hook.
#include "sql/src/storage/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace sql::fileio {

namespace {

// Hook calls are serialised; a hook may itself cause file operations on its thread (a test that
// writes at a chosen step of a checkpoint), which re-enter.
std::recursive_mutex g_hook_mu;
std::function<bool(FileOp, const std::string&)> g_hook;

// True means the operation must fail: the hook answers true to let it go ahead, so its answer is
// inverted, and with no hook set nothing fails. The lock is held while the hook runs, so another
// thread cannot replace the hook in the middle of a call.
bool injected(FileOp op, const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(g_hook_mu);
    return g_hook && !g_hook(op, path);
}

SqlError eio() { return SqlError::from_errno(EIO); }

}  // namespace

void set_fault_hook(std::function<bool(FileOp, const std::string&)> hook) {
    std::lock_guard<std::recursive_mutex> lock(g_hook_mu);
    g_hook = std::move(hook);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    // The result of close is dropped, so a caller that must know its bytes reached the device
    // calls sync_fd first, as atomic_replace does.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

SqlResult<UniqueFd> open_file(const std::string& path, int flags) {
    if (injected(FileOp::Open, path)) return std::unexpected(eio());
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SqlError::from_errno(errno));
    return UniqueFd(fd);
}

// The hook is asked once per call, before the first byte, so an injected failure leaves nothing of
// this buffer in the file; a real error may come after part of it was written.
SqlResult<void> write_all(int fd, std::string_view bytes, const std::string& path) {
    if (injected(FileOp::Write, path)) return std::unexpected(eio());
    size_t done = 0;
    while (done < bytes.size()) {
        // A short write goes on from where it stopped: if 60 of 100 bytes are taken, done is 60
        // and the next call asks for the other 40.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SqlError::from_errno(errno));
        }
        // Without this a write that takes nothing would repeat forever, as done would not grow.
        if (n == 0) return std::unexpected(SqlError::io("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

SqlResult<void> pwrite_all(int fd, std::string_view bytes, uint64_t offset) {
    if (injected(FileOp::Write, {})) return std::unexpected(eio());
    size_t done = 0;
    while (done < bytes.size()) {
        // Takes its place from offset + done and leaves the descriptor's own position alone, so it
        // does not disturb where a later write_all continues.
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SqlError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(SqlError::io("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

SqlResult<void> sync_fd(int fd, bool data_only) {
    if (injected(FileOp::Flush, {})) return std::unexpected(eio());
    while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
        if (errno != EINTR) return std::unexpected(SqlError::from_errno(errno));
    }
    return {};
}

SqlResult<void> truncate_fd(int fd, uint64_t len) {
    if (injected(FileOp::Truncate, {})) return std::unexpected(eio());
    while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return std::unexpected(SqlError::from_errno(errno));
    }
    return {};
}

SqlResult<void> rename_path(const std::string& from, const std::string& to) {
    if (injected(FileOp::Rename, to)) return std::unexpected(eio());
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(SqlError::from_errno(errno));
    return {};
}

SqlResult<void> link_path(const std::string& from, const std::string& to) {
    if (injected(FileOp::Link, to)) return std::unexpected(eio());
    // link does not replace an existing name but fails with EEXIST, which is why write_appended
    // unlinks the target first.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(SqlError::from_errno(errno));
    return {};
}

SqlResult<void> unlink_path(const std::string& path) {
    if (injected(FileOp::Unlink, path)) return std::unexpected(eio());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SqlError::from_errno(errno));
    return {};
}

SqlResult<void> make_dirs(const std::string& path) {
    if (injected(FileOp::Mkdir, path)) return std::unexpected(eio());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(SqlError::from_errno(ec.value()));
    // create_directories uses 0777 less the umask; these directories are private.
    ::chmod(path.c_str(), 0700);
    return {};
}

SqlResult<void> sync_dir(const std::string& dir) {
    if (injected(FileOp::Flush, dir)) return std::unexpected(eio());
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SqlError::from_errno(errno));
    UniqueFd guard(fd);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(SqlError::from_errno(errno));
    }
    return {};
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

SqlResult<void> atomic_replace(const std::string& dir, const std::string& name, std::string_view bytes) {
    std::string final_path = dir + "/" + name;
    std::string tmp = final_path + ".tmp";
    auto fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), bytes, tmp); !w) return w;
    if (auto s = sync_fd(fd->get()); !s) return s;
    fd->reset();
    if (auto r = rename_path(tmp, final_path); !r) return r;
    return sync_dir(dir);
}

void start_writeback(int fd, uint64_t offset, uint64_t len) {
#if defined(__linux__)
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)len;
#endif
}

void BufferedWriter::write_behind() {
    // written_ also counts bytes still in the buffer, so they are taken off. With 1000-byte writes
    // each flush carries 65000 bytes, and the 65th brings the file to 4225000, the first total
    // past the 4194304 of kWriteBehind; that whole range is then handed over.
    const uint64_t on_file = written_ - buf_.size();
    if (behind_ && on_file - handed_ >= kWriteBehind) {
        // handed_ counts from where this writer began, so start_ turns it into a file offset when
        // appending.
        start_writeback(fd_, start_ + handed_, on_file - handed_);
        handed_ = on_file;
    }
}

SqlResult<void> BufferedWriter::write(std::string_view bytes) {
    // A write that fills the buffer exactly still fits: 60000 bytes held plus 5536 stay in memory,
    // one more byte flushes first.
    if (buf_.size() + bytes.size() > kSize) {
        if (auto f = flush(); !f) return f;
        // Large blocks skip the copy into the buffer. The flush above has already emptied it, so
        // the bytes keep their order in the file.
        if (bytes.size() >= kSize) {
            written_ += bytes.size();
            auto w = write_all(fd_, bytes, path_);
            if (w) write_behind();
            return w;
        }
    }
    buf_.append(bytes);
    written_ += bytes.size();
    return {};
}

SqlResult<void> BufferedWriter::flush() {
    if (buf_.empty()) return {};
    auto w = write_all(fd_, buf_, path_);
    buf_.clear();
    if (w) write_behind();
    return w;
}

}  // namespace sql::fileio
