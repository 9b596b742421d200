// BlobSpool: the bytes of one object written to a temporary file in its bucket's directory before
// the object exists, so an upload reaches the disk as it arrives instead of being held in memory.
// BlobStore::open_spool makes one; BlobStore::write_spooled moves its file into place as the
// object (flushed first when the store syncs, exactly as write_object does). A spool dropped
// without being stored removes its file; one left by a crash ends in ".tmp", which the next
// open removes.
//
// With sync on, a spool also flushes its file in the background while the bytes still arrive
// ("blob-flush", one at a time): the device's own cache is emptied as the upload goes, so the
// flush before the object is acknowledged finds only the last few MiB to persist. Once the caller
// says the bytes are whole (complete()), the last flush runs there while the caller computes what
// it stores beside them, and the store's install waits for it instead of flushing again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/file.h"

namespace tavri {

class BlobSpool {
public:
    ~BlobSpool();
    BlobSpool(const BlobSpool&) = delete;
    BlobSpool& operator=(const BlobSpool&) = delete;

    // Appends bytes at the end. With sync on, every 256 KiB the written range is handed to the
    // device at once and a background flush of the file is started unless one is running (never
    // waited for here), so the flush before the object is acknowledged stays short.
    base::IoResult<void> append(std::string_view bytes);
    // No more bytes come. With sync on, the flush of the whole file starts now in the background;
    // the install waits for it (and flushes itself when it did not cover every byte).
    void complete();
    // Appends `length` bytes of another spool's file from `offset`, copied inside the kernel.
    base::IoResult<void> append_from(const BlobSpool& other, uint64_t offset, uint64_t length);
    // Reads `length` bytes from `offset` (for a caller that must transform the bytes).
    base::IoResult<std::string> read(uint64_t offset, uint64_t length) const;
    uint64_t size() const { return size_; }
    const std::string& bucket() const { return bucket_; }

private:
    friend class BlobStore;
    BlobSpool(int fd, std::filesystem::path path, std::string bucket, bool sync)
        : fd_(fd), path_(std::move(path)), bucket_(std::move(bucket)), sync_(sync) {}
    // Closes the descriptor once every byte is durable when `sync` (a finished background flush
    // that covered them all, else a flush here); the file stays for the caller to move. A
    // background flush that failed fails this too: the error is not seen twice on one file.
    base::IoResult<void> close_for_install();
    // After an append: hands the new range to the device and wakes the background flush.
    void after_append();
    // Asks the background flush for the bytes written so far: with `after_running` it runs once
    // the one in progress ends, else it is skipped while one runs or waits.
    void request_flush(bool after_running);
    // Starts the "blob-flush" thread; the caller holds flush_mu_.
    void start_flusher();
    // Ends the background flush: with `finish_asked` after the one asked for has run, else at
    // once (waiting only for one in progress). Its first error, if any.
    int stop_flusher(bool finish_asked);

    int fd_;
    std::filesystem::path path_;
    std::string bucket_;
    bool sync_;
    uint64_t size_ = 0;
    uint64_t handed_ = 0;   // bytes given to start_writeback so far
    uint64_t flushed_ = 0;  // size when the last background flush was asked for
    std::optional<uint64_t> durable_;  // size covered by the last background flush that succeeded (flush_mu_)
    bool installed_ = false;

    std::mutex flush_mu_;
    std::condition_variable flush_cv_;
    bool flush_wanted_ = false, flush_busy_ = false, flush_stop_ = false;
    int flush_errno_ = 0;
    std::thread flusher_;
};

}  // namespace tavri
