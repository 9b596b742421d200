// The file operations of the SQL storage layer: whole writes, device flushes, truncation,
// renames, links and removals that report failures as SqlError, a 64 KiB buffered writer (which
// can hand what it wrote to the device as it goes), an owned descriptor, and a test hook that
// makes chosen operations fail. Files are created 0600 and directories 0700. Used by the log,
// the snapshot and index writers, the catalog files and the checkpoint.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "sql/src/value/error.h"

namespace sql::fileio {

enum class FileOp : uint8_t { Write, Flush, Rename, Truncate, Unlink, Link, Mkdir, Open };

// Test hook: called before each operation with the path it concerns (empty for descriptor-only
// operations); returning false makes it fail with EIO. nullptr clears it.
void set_fault_hook(std::function<bool(FileOp, const std::string& path)> hook);

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Opens with flags (O_CLOEXEC added) and mode 0600 for new files.
SqlResult<UniqueFd> open_file(const std::string& path, int flags);
// Writes every byte at the descriptor's position, retrying interrupted and short writes.
SqlResult<void> write_all(int fd, std::string_view bytes, const std::string& path = {});
SqlResult<void> pwrite_all(int fd, std::string_view bytes, uint64_t offset);
// fsync (the full flush), or fdatasync when `data_only`; retried on EINTR.
SqlResult<void> sync_fd(int fd, bool data_only = false);
SqlResult<void> truncate_fd(int fd, uint64_t len);
SqlResult<void> rename_path(const std::string& from, const std::string& to);
SqlResult<void> link_path(const std::string& from, const std::string& to);
// Removes a file; a missing one is not an error.
SqlResult<void> unlink_path(const std::string& path);
SqlResult<void> make_dirs(const std::string& path);
// Flushes a directory's entries so that renames and creations in it survive a crash.
SqlResult<void> sync_dir(const std::string& dir);
// Removes a directory tree; failures are ignored.
void remove_tree(const std::string& path);
// path.tmp written and flushed, renamed over path, directory flushed.
SqlResult<void> atomic_replace(const std::string& dir, const std::string& name, std::string_view bytes);

// Asks the kernel to start writing a range of the file to the device now, without waiting for
// it (a hint: it reports nothing, and the file's flush still decides durability).
void start_writeback(int fd, uint64_t offset, uint64_t len);

// Writes through a 64 KiB buffer; the first failure sticks and is returned by flush().
// With write-behind, every kWriteBehind bytes that reach the file are handed to the device as they
// are written (start_writeback), so a large file's final flush does not send all of it at once
// and stall the log flushes of commits running beside it. Files that are removed soon after
// (work files) leave it off. `at` is the file offset where this writer starts.
class BufferedWriter {
  public:
    enum class WriteBehind : uint8_t { Off, On };
    explicit BufferedWriter(int fd, std::string path = {}, WriteBehind behind = WriteBehind::Off, uint64_t at = 0)
        : fd_(fd), path_(std::move(path)), behind_(behind == WriteBehind::On), start_(at) {
        buf_.reserve(kSize);
    }
    static constexpr size_t kSize = 64 * 1024;
    static constexpr uint64_t kWriteBehind = 4 << 20;
    SqlResult<void> write(std::string_view bytes);
    SqlResult<void> flush();
    uint64_t written() const { return written_; }

  private:
    // After a write reached the file: hands what has reached it since the last hint, once that is
    // kWriteBehind bytes or more.
    void write_behind();

    int fd_;
    std::string path_;
    std::string buf_;
    uint64_t written_ = 0;  // bytes taken; those not in buf_ are in the file
    bool behind_;
    uint64_t start_;
    uint64_t handed_ = 0;  // bytes in the file already handed to start_writeback
};

// Little-endian field helpers.
inline void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline uint16_t get_u16(const char* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
// Little-endian fields; on a little-endian host one load (the byte loop is not folded into one
// by the compiler, and snapshot walks read these fields for every record).
inline uint32_t get_u32(const char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
inline uint64_t get_u64(const char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace sql::fileio
