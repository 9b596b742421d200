// POSIX implementation of the file layer. fsync stands in for a full device flush on Linux.
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace base {

// Reads, writes, syncs, maps and renames files through POSIX calls, turning a failed call's errno
// into an IoError carried by an IoResult. Durable replacement runs in a fixed order: write a
// temporary beside the target, sync it, rename it, then sync the directory. Fd, AppendFile and
// MappedFile each own one descriptor or mapping and release it on destruction. The shared state is
// a fault hook behind a mutex; atomic_write_file and rename_into_place ask it before each of their
// steps, and a refusal fails the step with EIO.
std::string IoError::text() const {
    if (code == 0) return message;
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }

namespace {

// The default argument is evaluated at the call site, so a bare os_error() must directly follow
// the failed call, before anything else can change errno.
std::unexpected<IoError> os_error(int code = errno) { return std::unexpected(IoError::from_errno(code)); }

std::mutex g_hook_mu;
std::function<bool(AtomicWriteStep)> g_hook;

bool step_allowed(AtomicWriteStep step) {
    // The hook runs with this lock held. It must not set a new hook or start an atomic write
    // itself, because std::mutex is not recursive and the thread would deadlock.
    std::lock_guard lock(g_hook_mu);
    return !g_hook || g_hook(step);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // A copy would close the same descriptor twice, and by the second time the number might belong
    // to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Writes everything, retrying on EINTR and short writes.
IoResult<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        // No progress on a non-empty write would loop forever, so it counts as an I/O error.
        if (n == 0) return os_error(EIO);
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result can always be opened as
// a directory.
std::string parent_dir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Uses up the caller's iovec array: bases and lengths are changed in place, so it cannot be reused
// afterwards. On false, errno holds the reason and part of the data may already be written.
bool pwritev_all(int fd, iovec* iov, int count, uint64_t offset) {
    for (;;) {
        // With empty entries skipped, a call always asks for at least one byte, so a result of 0
        // below really means no progress.
        while (count > 0 && iov->iov_len == 0) {
            ++iov;
            --count;
        }
        if (count == 0) return true;
        // The kernel refuses more than IOV_MAX entries in one call; the outer loop sends the rest.
        ssize_t w = ::pwritev(fd, iov, std::min(count, IOV_MAX), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        offset += static_cast<uint64_t>(w);
        // Steps over what was written. With entries of 4 and 6 bytes and w = 7, the first is
        // finished and the second advances by 3 with 3 left, where the next call resumes at offset
        // + 7.
        for (size_t left = static_cast<size_t>(w); left > 0;) {
            const size_t take = std::min(left, iov->iov_len);
            iov->iov_base = static_cast<char*>(iov->iov_base) + take;
            iov->iov_len -= take;
            left -= take;
            if (iov->iov_len == 0) {
                ++iov;
                --count;
            }
        }
    }
}

void set_atomic_write_fault_hook(std::function<bool(AtomicWriteStep)> hook) {
    std::lock_guard lock(g_hook_mu);
    g_hook = std::move(hook);
}

IoResult<void> full_sync(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return {};
        if (errno != EINTR) return os_error();
    }
}

IoResult<void> data_sync(int fd) {
    for (;;) {
        if (::fdatasync(fd) == 0) return {};
        if (errno != EINTR) return os_error();
    }
}

// A hint to start writing dirty pages early, so its result is ignored. It makes nothing durable.
void start_writeback(int fd, uint64_t offset, uint64_t len) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

// Waits for the range's pages to be written, yet flushes neither file metadata nor the drive's
// cache, so data_sync or full_sync is still needed for durability.
void await_writeback(int fd, uint64_t offset, uint64_t len) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

// A rename or a new link is a change to the directory, so syncing the file alone does not make its
// name survive a crash.
IoResult<void> sync_dir(const std::string& dir) {
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error();
    Fd guard(fd);
    return full_sync(fd);
}

IoResult<void> atomic_write_file(const std::string& path, std::string_view bytes, unsigned mode) {
    // Placed beside the target because rename works only within one file system. The name is
    // fixed, so writes to the same path must not overlap.
    const std::string tmp = path + ".tmp";
    // The code is passed by value, so the unlink here cannot overwrite the errno being reported.
    auto fail = [&](int code) -> IoResult<void> {
        ::unlink(tmp.c_str());
        return os_error(code);
    };
    if (!step_allowed(AtomicWriteStep::Open)) return fail(EIO);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return os_error();
    // O_CREAT honours the umask; files of ours are exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!step_allowed(AtomicWriteStep::Write)) return fail(EIO);
    if (auto r = write_all(fd.get(), bytes); !r) return fail(r.error().code);
    if (!step_allowed(AtomicWriteStep::Sync)) return fail(EIO);
    // Must come before the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (auto r = full_sync(fd.get()); !r) return fail(r.error().code);
    fd.reset();
    if (!step_allowed(AtomicWriteStep::Rename)) return fail(EIO);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    // The new file is in place; a failed directory flush is still reported so the caller knows the
    // rename may not survive a crash.
    if (!step_allowed(AtomicWriteStep::SyncDir)) return os_error(EIO);
    return sync_dir(parent_dir(path));
}

// Does not sync the contents of from; the caller must have done so for the result to survive a
// crash.
IoResult<void> rename_into_place(const std::string& from, const std::string& to) {
    if (!step_allowed(AtomicWriteStep::Rename)) return os_error(EIO);
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
    if (!step_allowed(AtomicWriteStep::SyncDir)) return os_error(EIO);
    return sync_dir(parent_dir(to));
}

IoResult<void> link_into_place(const std::string& from, const std::string& to) {
    // Unlike rename, link fails with EEXIST when to already exists, so an existing file is not
    // replaced.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error();
    ::unlink(from.c_str());
    return sync_dir(parent_dir(to));
}

IoResult<std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error();
    std::string out;
    // The size is just a hint for the reservation. Reading goes on to end of file, so a file that
    // grows meanwhile, or reports size 0, is still read.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Truncates the target itself, so a failure midway leaves it partly written; atomic_write_file
// keeps the old contents until the rename. With sync the data is flushed, but not the directory
// entry.
IoResult<void> write_file(const std::string& path, std::string_view bytes, bool sync, unsigned mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return os_error();
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (sync) return full_sync(fd.get());
    return {};
}

// ---- AppendFile ----

IoResult<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
    // O_APPEND puts each write at the current end of file, so appending after truncate needs no
    // seek.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return os_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    AppendFile f;
    f.fd_ = fd;
    f.size_ = static_cast<uint64_t>(st.st_size);
    f.path_ = path;
    return f;
}

// The source is left with descriptor -1, so its destructor closes nothing and its append, sync and
// truncate return EBADF.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoResult<void> AppendFile::append(std::string_view bytes) {
    if (fd_ < 0) return os_error(EBADF);
    auto r = write_all(fd_, bytes);
    if (!r) {
        // Undo the torn part so the file ends on a whole record. Should that fail too, track the
        // real length so size() never hides the torn tail.
        int rc;
        do rc = ::ftruncate(fd_, static_cast<off_t>(size_));
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            struct stat st {};
            if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
        }
        return r;
    }
    // Counts bytes handed to the system; they are durable only after sync().
    size_ += bytes.size();
    return {};
}

IoResult<void> AppendFile::sync() {
    if (fd_ < 0) return os_error(EBADF);
    return full_sync(fd_);
}

IoResult<void> AppendFile::truncate(uint64_t len) {
    if (fd_ < 0) return os_error(EBADF);
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return os_error();
    // Updated only on success, since append cuts back to size_ when a write fails. A len beyond
    // the end extends the file with zero bytes.
    size_ = len;
    return {};
}

// pread leaves the file position alone, so several threads can read through one descriptor.
// Reaching end of file before len bytes is an error, not a shorter result.
IoResult<std::string> pread_exact(int fd, uint64_t offset, size_t len) {
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0)
            return std::unexpected(IoError::other("short read: wanted " + std::to_string(len) +
                                                  " bytes at offset " + std::to_string(offset) + ", got " +
                                                  std::to_string(got)));
        got += static_cast<size_t>(n);
    }
    return out;
}

// ---- MappedFile ----

IoResult<MappedFile> MappedFile::open(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error();
    MappedFile m;
    // mmap refuses a length of 0, so an empty file succeeds with null data and size 0. Otherwise
    // the mapping outlives the descriptor, which Fd closes on return.
    if (st.st_size == 0) return m;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return os_error();
    m.data_ = p;
    m.size_ = static_cast<size_t>(st.st_size);
    return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The old mapping is released before the new one is taken over, so pointers into it become
        // invalid.
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

// ---- paths ----

namespace {

// Links `from` under the first free name path+".corrupt", ".corrupt.1", ... link() refuses an
// existing name, so an older copy (perhaps the only one of some data) is never replaced and the
// name is taken without a race.
IoResult<std::string> link_corrupt_name(const std::string& from, const std::string& path) {
    for (unsigned n = 0;; ++n) {
        std::string target = path + ".corrupt" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::link(from.c_str(), target.c_str()) == 0) return target;
        // Only a taken name leads to the next number; any other failure, such as a missing source,
        // ends the loop.
        if (errno != EEXIST) return os_error();
    }
}

}  // namespace

IoResult<std::string> move_aside_corrupt(const std::string& path) {
    // Linking before unlinking means the data has at least one name at every moment, even if the
    // process stops in between.
    auto target = link_corrupt_name(path, path);
    if (!target) return target;
    if (::unlink(path.c_str()) != 0) return os_error();
    if (auto r = sync_dir(parent_dir(path)); !r) return std::unexpected(r.error());
    return target;
}

IoResult<std::string> keep_corrupt_copy(const std::string& path, std::string_view bytes) {
    // The copy is written and synced under a temporary name first, so the final .corrupt name
    // never shows partial contents. The file at path is not touched.
    const std::string tmp = path + ".corrupt.tmp";
    if (auto w = atomic_write_file(tmp, bytes); !w) return std::unexpected(w.error());
    auto target = link_corrupt_name(tmp, path);
    (void)::unlink(tmp.c_str());
    // The copy already exists under its name, so a failed directory flush does not turn the result
    // into an error.
    if (target) (void)sync_dir(parent_dir(path));
    return target;
}

IoResult<void> make_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) return std::unexpected(IoError::other("empty directory path"));
    size_t pos = 0;
    for (;;) {
        // Starting at pos + 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b".
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return os_error();
        if (pos == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error();
    // EEXIST is also what mkdir reports for a regular file of that name, so the final path is
    // checked to be a directory.
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    return {};
}

// Any stat failure counts as absent, including a dangling symbolic link or a directory that may
// not be searched.
bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

IoResult<uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error();
    return static_cast<uint64_t>(st.st_size);
}

IoResult<void> remove_file(const std::string& path) {
    // A file that is already gone counts as removed, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error();
    return {};
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return os_error();
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return os_error(err);
    // readdir gives no particular order; sorting makes the result repeatable, by byte value, so
    // "10" comes before "9".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace base
