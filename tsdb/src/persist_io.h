// The file layer of the time-series store: a buffered writer over one file descriptor that cuts a
// failed write back so no torn record stays in the file, device flushes, and a test hook that
// injects I/O errors (ENOSPC, EIO) into writes and flushes of the log, block file and side files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace tsdb::persist {

enum class FaultOp { LogWrite, BlockWrite, Sync, SideWrite };

// Test hook: returns an errno to inject for (op, path), or 0. Pass nullptr to clear.
void set_fault_hook(std::function<int(FaultOp, const std::string&)> hook);
// The errno the hook injects, 0 when none.
int injected_fault(FaultOp op, const std::string& path);

// Flushes the file to the device (fsync, retried on EINTR), through the hook.
base::IoResult<void> device_flush(int fd, const std::string& path);
// Cuts the file at `path` to `len` bytes (a torn tail found while loading it).
base::IoResult<void> cut_file(const std::string& path, uint64_t len);

class FileWriter {
  public:
    enum class Mode { Append, Truncate, Keep };
    // Opens `path` (created 0600 when missing): Append positions at the end, Truncate empties it,
    // Keep opens without truncating, positioned at the end.
    static base::IoResult<FileWriter> open(const std::string& path, Mode mode, size_t buffer, FaultOp op);

    FileWriter() = default;
    FileWriter(FileWriter&& o) noexcept;
    FileWriter& operator=(FileWriter&& o) noexcept;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    // Buffers the bytes; passes the buffer to the file when it would overflow. A failed pass is
    // remembered and returned by the next flush.
    void write(std::string_view bytes);
    // Writes the buffer to the file. On failure the file is cut back to its length before the
    // failed write and the buffered bytes are dropped, so the file ends on a whole record.
    base::IoResult<void> flush();
    base::IoResult<void> sync();
    // Cuts the file to `len` bytes and positions there.
    base::IoResult<void> truncate(uint64_t len);
    // Bytes in the file plus those buffered.
    uint64_t length() const { return file_len_ + buf_.size(); }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    base::IoResult<void> write_out(std::string_view bytes);

    int fd_ = -1;
    std::string path_;
    std::string buf_;
    size_t cap_ = 0;
    uint64_t file_len_ = 0;
    FaultOp op_ = FaultOp::LogWrite;
    std::optional<base::IoError> pending_;
};

}  // namespace tsdb::persist
