/*
 * Carries the store's bytes to its files and turns errno values into IoError results. A FileWriter
 * owns one descriptor; write() collects records in a buffer, and flush() or an overflow sends them
 * through write_out(), which places them by offset at file_len_ and advances that length only when
 * all bytes are in. A failure inside write() stays pending until flush() reports it. flush() must
 * precede sync(), since bytes still in the buffer are not part of the file. One mutex-guarded
 * hook, shared by the whole process, can inject errors into writes and device flushes.
 */
#include "tsdb/src/persist_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tsdb::persist {

namespace {

std::mutex g_hook_mutex;
std::function<int(FaultOp, const std::string&)> g_hook;

base::IoError os_error(const std::string& path) {
    int e = errno;
    base::IoError err = base::IoError::from_errno(e);
    (void)path;
    return err;
}

}  // namespace

// A thread that copied the previous hook may still call it after this returns, so what that hook
// captures has to live on until such calls end.
void set_fault_hook(std::function<int(FaultOp, const std::string&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

int injected_fault(FaultOp op, const std::string& path) {
    // Called outside the mutex: a hook that holds one flush back must not stall the writes of
    // other threads at their own check.
    std::function<int(FaultOp, const std::string&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    return hook ? hook(op, path) : 0;
}

base::IoResult<void> device_flush(int fd, const std::string& path) {
    if (int e = injected_fault(FaultOp::Sync, path)) return std::unexpected(base::IoError::from_errno(e));
    return base::full_sync(fd);
}

base::IoResult<void> cut_file(const std::string& path, uint64_t len) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(base::IoError::from_errno(e));
    }
    ::close(fd);
    return {};
}

base::IoResult<FileWriter> FileWriter::open(const std::string& path, Mode mode, size_t buffer, FaultOp op) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (mode == Mode::Truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(os_error(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto err = os_error(path);
        ::close(fd);
        return std::unexpected(err);
    }
    FileWriter w;
    w.fd_ = fd;
    w.path_ = path;
    w.cap_ = buffer;
    w.op_ = op;
    w.file_len_ = static_cast<uint64_t>(st.st_size);
    // On failure w goes out of scope and its destructor closes the descriptor, so no explicit
    // close is needed.
    if (::lseek(fd, static_cast<off_t>(w.file_len_), SEEK_SET) < 0) return std::unexpected(os_error(path));
    w.buf_.reserve(buffer);
    return w;
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      buf_(std::move(o.buf_)),
      cap_(o.cap_),
      file_len_(o.file_len_),
      op_(o.op_),
      pending_(std::move(o.pending_)) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        buf_ = std::move(o.buf_);
        cap_ = o.cap_;
        file_len_ = o.file_len_;
        op_ = o.op_;
        pending_ = std::move(o.pending_);
    }
    return *this;
}

FileWriter::~FileWriter() { close(); }

// Does not flush: bytes still in buf_ do not reach the file, also when the destructor or a move
// assignment closes.
void FileWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

base::IoResult<void> FileWriter::write_out(std::string_view bytes) {
    if (int e = injected_fault(op_, path_)) {
        // An injected failure behaves like a short write: part of the bytes reach the file first.
        if (!bytes.empty()) {
            [[maybe_unused]] auto n = ::pwrite(fd_, bytes.data(), bytes.size() / 2, static_cast<off_t>(file_len_));
        }
        [[maybe_unused]] int r = ::ftruncate(fd_, static_cast<off_t>(file_len_));
        return std::unexpected(base::IoError::from_errno(e));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // A short write continues where it stopped: with 100 bytes and 60 written, the next call
        // sends 40 at offset file_len_ + 60.
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(file_len_ + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = os_error(path_);
            // Cut back what part of this write reached the file: the file ends on a whole record.
            [[maybe_unused]] int r = ::ftruncate(fd_, static_cast<off_t>(file_len_));
            return std::unexpected(err);
        }
        done += static_cast<size_t>(n);
    }
    file_len_ += done;
    return {};
}

void FileWriter::write(std::string_view bytes) {
    if (pending_) return;
    // With cap_ 8192 and 8000 bytes buffered, a 300-byte record first flushes the 8000 and is then
    // buffered itself; a record above 8192 bytes goes straight to write_out(). A record is thus
    // not split between two passes.
    if (buf_.size() + bytes.size() > cap_) {
        if (auto r = flush(); !r) {
            pending_ = r.error();
            return;
        }
        if (bytes.size() > cap_) {
            if (auto r = write_out(bytes); !r) pending_ = r.error();
            return;
        }
    }
    buf_.append(bytes);
}

base::IoResult<void> FileWriter::flush() {
    if (pending_) {
        auto err = std::move(*pending_);
        // Reporting clears the error, so the writer accepts records again; those passed to write()
        // while it was pending were dropped.
        pending_.reset();
        buf_.clear();
        return std::unexpected(err);
    }
    if (buf_.empty()) return {};
    auto r = write_out(buf_);
    buf_.clear();
    return r;
}

base::IoResult<void> FileWriter::sync() { return device_flush(fd_, path_); }

base::IoResult<void> FileWriter::truncate(uint64_t len) {
    buf_.clear();
    pending_.reset();
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return std::unexpected(os_error(path_));
    file_len_ = len;
    return {};
}

}  // namespace tsdb::persist
