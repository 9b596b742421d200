#include "doc/blob/blob_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/thread.h"

namespace tavri {

namespace {

// How much is written before it is handed to the device ahead of the final flush: small enough
// that a 1 MiB object is mostly on the device when its last bytes arrive, so its flush before the
// answer is little more than the file system's commit (3.1 ms fell to 1.1 ms in a trace).
constexpr uint64_t kWritebackStep = 256ull << 10;
// How much more is written before the next background flush starts. The device keeps written
// bytes in a cache that only a flush empties, and a flush takes time in proportion to what it
// holds: one flush of a whole large object at the end stalls its answer for tens of ms.
constexpr uint64_t kFlushStep = 4ull << 20;

}  // namespace

BlobSpool::~BlobSpool() {
    (void)stop_flusher(false);
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

base::IoResult<void> BlobSpool::append(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
        size_ += static_cast<uint64_t>(n);
    }
    after_append();
    return {};
}

base::IoResult<void> BlobSpool::append_from(const BlobSpool& other, uint64_t offset, uint64_t length) {
    loff_t in = static_cast<loff_t>(offset), out = static_cast<loff_t>(size_);
    while (length > 0) {
        ssize_t n = ::copy_file_range(other.fd_, &in, fd_, &out, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            // No in-kernel copy here: through a bounded buffer instead.
            auto piece = other.read(static_cast<uint64_t>(in), std::min<uint64_t>(length, 4ull << 20));
            if (!piece) return std::unexpected(piece.error());
            if (auto r = append(*piece); !r) return r;
            in += static_cast<loff_t>(piece->size());
            out = static_cast<loff_t>(size_);
            length -= piece->size();
            continue;
        }
        if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
        if (n == 0) return std::unexpected(base::IoError::other("part file shorter than recorded"));
        length -= static_cast<uint64_t>(n);
        size_ = static_cast<uint64_t>(out);
    }
    after_append();
    return {};
}

void BlobSpool::after_append() {
    if (!sync_) return;
    if (size_ - handed_ >= kWritebackStep) {
        base::start_writeback(fd_, handed_, size_ - handed_);
        handed_ = size_;
    }
    if (size_ - flushed_ >= kFlushStep) request_flush(false);
}

void BlobSpool::complete() {
    if (!sync_ || size_ == flushed_) return;
    if (size_ > handed_) {
        base::start_writeback(fd_, handed_, size_ - handed_);
        handed_ = size_;
    }
    request_flush(true);
}

void BlobSpool::request_flush(bool after_running) {
    std::lock_guard lock(flush_mu_);
    if (flush_stop_ || (!after_running && (flush_busy_ || flush_wanted_))) return;
    flushed_ = size_;
    flush_wanted_ = true;
    if (flusher_.joinable()) flush_cv_.notify_one();
    else start_flusher();
}

void BlobSpool::start_flusher() {
    flusher_ = base::spawn_named("blob-flush", [this] {
        std::unique_lock lock(flush_mu_);
        for (;;) {
            flush_cv_.wait(lock, [&] { return flush_wanted_ || flush_stop_; });
            if (!flush_wanted_) return;
            flush_wanted_ = false;
            flush_busy_ = true;
            // Every byte up to here was written before the flush was asked for.
            const uint64_t covers = flushed_;
            lock.unlock();
            auto r = base::data_sync(fd_);
            lock.lock();
            flush_busy_ = false;
            if (r) durable_ = covers;
            else if (flush_errno_ == 0) flush_errno_ = r.error().code != 0 ? r.error().code : EIO;
            flush_cv_.notify_all();
        }
    });
}

int BlobSpool::stop_flusher(bool finish_asked) {
    {
        std::unique_lock lock(flush_mu_);
        if (finish_asked) flush_cv_.wait(lock, [&] { return !flush_wanted_ && !flush_busy_; });
        flush_stop_ = true;
        flush_wanted_ = false;
    }
    flush_cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    return flush_errno_;
}

base::IoResult<std::string> BlobSpool::read(uint64_t offset, uint64_t length) const {
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
        if (n == 0) return std::unexpected(base::IoError::other("part file shorter than recorded"));
        done += static_cast<size_t>(n);
    }
    return out;
}

base::IoResult<void> BlobSpool::close_for_install() {
    // A flush asked for the whole file is waited for; one for less is dropped unless it runs.
    if (int err = stop_flusher(flushed_ == size_); err != 0) return std::unexpected(base::IoError::from_errno(err));
    // A background flush that began after the last byte was written already made the bytes
    // durable (complete()); otherwise the file is flushed here.
    if (sync_ && durable_ != std::optional(size_))
        if (auto r = base::full_sync(fd_); !r) return r;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(base::IoError::from_errno(errno));
    return {};
}

}  // namespace tavri
