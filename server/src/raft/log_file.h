// raft_log.jsonl open for appends, with zero bytes written ahead of the log's end.
//
// Each append is flushed before the Raft layer acknowledges it. A flush of an append that grows
// the file must also commit the file's new size and blocks through the file system's journal,
// which every other file of the file system shares: on a busy host it waits behind their
// changes. So the file is kept longer than the log: appends overwrite zero bytes written (and
// flushed) ahead of them, kAheadBytes at a time, and their flush moves file data only. The log
// ends at the first zero byte (its JSON text never holds one); a reader stops there. The store
// opens it once the file ends where the log does, or says where the log ends; it never reads
// the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace raft {

class LogFile {
  public:
    static constexpr uint64_t kAheadBytes = 1u << 20;

    // Opens `path`, creating it when absent; whatever follows `end` (zero bytes written ahead, a
    // torn append) is cut off and that cut flushed first. Without `end`, the log ends at the
    // first zero byte of the file (read to find it), or at the file's end.
    static base::IoResult<LogFile> open(const std::string& path, std::optional<uint64_t> end);

    LogFile() = default;
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Writes `text` at the log's end and flushes it to the device. A failure leaves the log
    // where it ended (the torn part and the bytes ahead cut off, as far as the file allows).
    base::IoResult<void> append(std::string_view text);
    // Where the log ends: the length of its text.
    uint64_t end() const { return end_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    int fd_ = -1;
    uint64_t end_ = 0;
    uint64_t written_ = 0;  // the file's length: the log and the zero bytes ahead of it
};

// The length of a log file's text: up to its first zero byte.
size_t log_text_length(std::string_view bytes);

}  // namespace raft
