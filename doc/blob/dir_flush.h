// Directory flushes of the object store. DirFlusher shares them between concurrent writers of one
// directory: a caller runs the flush itself when none runs, and otherwise waits for the next one,
// which begins after its request and so covers its change. No thread is woken to flush for a
// lone writer, and many writers still share one flush.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavri::blob {

// The strongest flush of a directory the platform offers; the error text on failure.
std::optional<std::string> flush_directory(const std::filesystem::path& dir);

class DirFlusher {
public:
    // Returns once a flush of `dir` that began after this call has ended: nothing when it
    // succeeded, else its error text.
    std::optional<std::string> flush(const std::filesystem::path& dir);

private:
    struct Entry {
        uint64_t requested = 0;  // requests numbered in order
        uint64_t covered = 0;    // the last request a finished flush began after
        bool running = false;
        size_t users = 0;
        std::optional<std::string> outcome;  // of the last finished flush
    };
    std::mutex mu_;
    std::condition_variable done_;
    std::map<std::filesystem::path, Entry> entries_;  // directories with callers under way
};

}  // namespace tavri::blob
