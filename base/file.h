// Platform file layer: atomic whole-file replace, appends undone on failure, positioned reads,
// read-only maps and moving a damaged side file aside. Every storage component writes through here
// so that durability rules (full flush, directory flush, 0600 files, 0700 directories) live in one place.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// An OS-level failure: errno value (0 when the error is not from the OS) and context message.
struct IoError {
    int code = 0;
    std::string message;
    // "{strerror(code)} (os error {code})", or the message alone when code is 0.
    std::string text() const;
    // An error carrying `code` (e.g. errno) with its OS text as message.
    static IoError from_errno(int code);
    // An error with no OS code.
    static IoError other(std::string message) { return IoError{0, std::move(message)}; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// Writes the buffers of `iov` in order at `offset`, retrying interrupted and short writes; the
// array is used up (its entries advanced) as the bytes go out. False with errno set when a write
// fails (EIO for one that makes no progress).
bool pwritev_all(int fd, iovec* iov, int count, uint64_t offset);

// Flushes file data and metadata to the device (fsync, retried on EINTR).
IoResult<void> full_sync(int fd);
// Flushes file data and the metadata needed to read it back, its size among them (fdatasync,
// retried on EINTR); timestamps are left to the file system's own pace.
IoResult<void> data_sync(int fd);

// Starts writing a range of a file's dirty pages to the device without waiting for it (best
// effort): a full_sync that follows finds less to do.
void start_writeback(int fd, uint64_t offset, uint64_t len);
// Waits until a range whose writeback was started has reached the device (best effort; no
// device cache flush): a writer that waits for one part before it starts the next keeps at
// most one part of its file in the device's queue.
void await_writeback(int fd, uint64_t offset, uint64_t len);

// Flushes a directory's entries (so a rename or create in it survives a crash).
IoResult<void> sync_dir(const std::string& dir);

// Replaces `path` atomically: writes path+".tmp", flushes it, renames it over path and flushes the
// parent directory. On failure the old file is untouched and the .tmp is removed.
IoResult<void> atomic_write_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Moves `from` over `to` by an atomic rename and flushes the directory of `to`: the last steps of
// a replace whose new file the caller wrote and flushed itself. A failed directory flush is still
// reported (the rename may not survive a crash).
IoResult<void> rename_into_place(const std::string& from, const std::string& to);

// Gives the flushed file `from` the new name `to`, which must not exist (a file or link there is
// kept and the error's code is EEXIST), then drops the name `from` and flushes the directory of
// `to`: the last steps of writing a file that never lies half-written under its final name. On
// failure `from` is left for the caller to remove.
IoResult<void> link_into_place(const std::string& from, const std::string& to);

// Steps of atomic_write_file (and of rename_into_place: Rename, SyncDir) at which a test hook may
// inject a failure.
enum class AtomicWriteStep { Open, Write, Sync, Rename, SyncDir };

// Test hook: when set, it is called before each step; returning false makes that step fail (EIO).
// Pass nullptr to clear. Not for production use.
void set_atomic_write_fault_hook(std::function<bool(AtomicWriteStep)> hook);

// Reads the whole file.
IoResult<std::string> read_file(const std::string& path);

// Writes (creating or truncating) the whole file, non-atomically; flushes it when `sync` is true.
IoResult<void> write_file(const std::string& path, std::string_view bytes, bool sync = false,
                          unsigned mode = 0600);

// A file opened for appending. A failed or short append truncates the file back to its previous
// length so that no torn record remains.
class AppendFile {
  public:
    // Opens (creating with `mode` when absent) for appending.
    static IoResult<AppendFile> open(const std::string& path, unsigned mode = 0600);

    AppendFile() = default;
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Appends all bytes, or fails leaving the file at its previous length.
    IoResult<void> append(std::string_view bytes);
    // Flushes to the device.
    IoResult<void> sync();
    // Current length in bytes.
    uint64_t size() const { return size_; }
    // Truncates to `len` bytes (e.g. cutting a torn tail found on recovery).
    IoResult<void> truncate(uint64_t len);
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

// Reads exactly `len` bytes at `offset`; a short read (end of file) is an error (code 0).
IoResult<std::string> pread_exact(int fd, uint64_t offset, size_t len);

// A read-only map of a whole file. An empty file gives an empty view without mapping.
class MappedFile {
  public:
    static IoResult<MappedFile> open(const std::string& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view view() const { return {static_cast<const char*>(data_), size_}; }
    const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
    size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// Moves `path` aside under path+".corrupt" (or ".corrupt.1", ".corrupt.2", ... when that name is
// taken) so a component can start without it; never replaces an earlier copy. Gives the new name.
IoResult<std::string> move_aside_corrupt(const std::string& path);
// Writes `bytes` as a copy of damaged `path` under the first free name of move_aside_corrupt;
// `path` itself stays. Gives the name written.
IoResult<std::string> keep_corrupt_copy(const std::string& path, std::string_view bytes);

// Creates the directory and any missing parents with `mode`; an existing directory is fine.
IoResult<void> make_dirs(const std::string& path, unsigned mode = 0700);

bool file_exists(const std::string& path);
IoResult<uint64_t> file_size(const std::string& path);
// Removes a file; an absent file is not an error.
IoResult<void> remove_file(const std::string& path);
// Names of the entries of a directory (without "." and ".."), sorted.
IoResult<std::vector<std::string>> list_dir(const std::string& path);

}  // namespace base
