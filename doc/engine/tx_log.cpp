#include "doc/engine/tx_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/crc32.h"
#include "base/file.h"
#include "base/log.h"
#include "doc/engine/engine_io.h"

namespace tavri {

namespace tx_log_detail {

// One-shot reply slot (the "reply channel of capacity 1"). `closed` means the committer dropped
// it without answering.
struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<void, EngineError>> value;
    bool closed = false;

    void answer(std::expected<void, EngineError> v) {
        {
            std::lock_guard lock(mutex);
            value = std::move(v);
        }
        cv.notify_all();
    }
    void drop() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
};

struct SnapshotReply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::set<uint64_t>> value;
    bool closed = false;
};

struct ShutdownReply {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool closed = false;
};

struct CommitReq {
    uint64_t id;
    std::shared_ptr<Reply> reply;
};
struct ForgetReq {
    std::vector<uint64_t> ids;
    std::shared_ptr<Reply> reply;
};
struct ClearReq {
    std::shared_ptr<Reply> reply;
};
struct SnapshotReq {
    std::shared_ptr<SnapshotReply> reply;
};
struct ShutdownReq {
    std::shared_ptr<ShutdownReply> reply;
};
using Request = std::variant<CommitReq, ForgetReq, ClearReq, SnapshotReq, ShutdownReq>;

void drop_request(Request& r) {
    std::visit(
        [](auto& req) {
            using T = std::decay_t<decltype(req)>;
            if constexpr (std::is_same_v<T, SnapshotReq> || std::is_same_v<T, ShutdownReq>) {
                {
                    std::lock_guard lock(req.reply->mutex);
                    req.reply->closed = true;
                }
                req.reply->cv.notify_all();
            } else {
                req.reply->drop();
            }
        },
        r);
}

// Unbounded FIFO request channel with one consumer; `ended` once the committer is gone, after
// which sends fail.
struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> queue;
    bool ended = false;
    bool senders_gone = false;

    std::thread committer;
    std::mutex join_mutex;
    std::atomic<uint64_t> persists{0};
    std::atomic<uint64_t> rewrites{0};
    std::function<bool()> flush_hook;  // behind `mutex`

    bool send(Request r) {
        {
            std::lock_guard lock(mutex);
            if (ended) return false;
            queue.push_back(std::move(r));
        }
        cv.notify_one();
        return true;
    }
};

}  // namespace tx_log_detail

using namespace tx_log_detail;

// The file's helpers, in a namespace of their own: the library's files may share a translation unit.
namespace tx_log_file {

EngineError committer_gone() { return engine_io::io_error_other("tx_log committer thread is gone"); }

constexpr uint8_t kAdded = 1;
constexpr uint8_t kRemoved = 2;
constexpr size_t kRecordHead = 12;
// The file grows in zeroed steps of this size ahead of the records.
constexpr uint64_t kGrowStep = 64 * 1024;
// Rewritten whole once the records exceed this and four times the live image.
constexpr uint64_t kCompactFloor = 1024 * 1024;

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t get_u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string header_bytes() {
    std::string h = "TATX";
    put_u16(h, TxLog::kVersion);
    put_u16(h, 0);
    return h;
}

void append_record(std::string& out, uint8_t kind, const std::vector<uint64_t>& ids) {
    const size_t at = out.size();
    out.append(4, '\0');
    out.push_back(static_cast<char>(kind));
    out.append(3, '\0');
    put_u32(out, static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) put_u64(out, id);
    const uint32_t crc = base::crc32(std::string_view(out).substr(at + 4));
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

using OsFailure = std::optional<std::pair<int, std::string>>;

OsFailure os_failure(int e) { return std::make_pair(e, std::string()); }

bool write_all_at(int fd, const char* data, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(off + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

int flush_data(int fd) {
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// The open file as the committer keeps it: records end at `data_end`; zeros follow up to
// `file_end`. `whole_rewrite` is set while the file must be rewritten before it is appended to
// again (an older form, or a failed append whose bytes must never become durable later).
struct LogFile {
    std::filesystem::path path;
    int fd = -1;
    uint64_t data_end = 0;
    uint64_t file_end = 0;
    bool whole_rewrite = true;
    std::function<bool()> flush_hook;

    // Writes the whole set through the temporary file and reopens it; the OS error on failure.
    OsFailure rewrite(const std::set<uint64_t>& ids) {
        std::string image = header_bytes();
        if (!ids.empty()) append_record(image, kAdded, std::vector<uint64_t>(ids.begin(), ids.end()));
        std::filesystem::path tmp = path;
        tmp += ".tmp";
        int t = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (t < 0) return os_failure(errno);
        if (!write_all_at(t, image.data(), image.size(), 0)) {
            int e = errno;
            ::close(t);
            return os_failure(e);
        }
        int rc;
        do {
            rc = ::fsync(t);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int e = errno;
            ::close(t);
            return os_failure(e);
        }
        ::close(t);
        if (::rename(tmp.c_str(), path.c_str()) != 0) return os_failure(errno);
        int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            while (::fsync(dfd) != 0 && errno == EINTR) {
            }
            ::close(dfd);
        }
        // The committer appends through the new file from now on.
        int nfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (nfd < 0) {
            // The image is in place; appends wait for the next rewrite.
            int e = errno;
            whole_rewrite = true;
            return os_failure(e);
        }
        if (fd >= 0) ::close(fd);
        fd = nfd;
        data_end = file_end = image.size();
        whole_rewrite = false;
        return std::nullopt;
    }

    // Writes the records at the end of the data and flushes the data; the OS error on failure.
    OsFailure append(const std::string& records) {
        const uint64_t end = data_end + records.size();
        if (end > file_end) {
            // Grow in one zeroed step: a later append into it changes only data blocks.
            uint64_t grown = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
            std::string zeros(static_cast<size_t>(grown - file_end), '\0');
            if (!write_all_at(fd, zeros.data(), zeros.size(), file_end)) return failed_append(errno);
            file_end = grown;
        }
        if (!write_all_at(fd, records.data(), records.size(), data_end)) return failed_append(errno);
        if (flush_hook && !flush_hook()) return failed_append(EIO);
        if (int e = flush_data(fd); e != 0) return failed_append(e);
        data_end = end;
        return std::nullopt;
    }

    // A failed append must not become durable with a later flush: its bytes are zeroed as far as
    // the file still takes writes, and the next change rewrites the file whole.
    OsFailure failed_append(int e) {
        whole_rewrite = true;
        if (file_end > data_end) {
            std::string zeros(static_cast<size_t>(file_end - data_end), '\0');
            (void)write_all_at(fd, zeros.data(), zeros.size(), data_end);
        }
        return os_failure(e);
    }

    bool due_for_rewrite(const std::set<uint64_t>& ids, uint64_t appending) const {
        const uint64_t live = 8 + kRecordHead + 8 * ids.size();
        const uint64_t after = data_end + appending;
        return after > kCompactFloor && after > 4 * live;
    }
};

void run_committer(std::shared_ptr<Shared> sh, std::set<uint64_t> set, LogFile file) {
    for (;;) {
        std::vector<Request> batch;
        {
            std::unique_lock lock(sh->mutex);
            sh->cv.wait(lock, [&] { return !sh->queue.empty() || sh->senders_gone; });
            if (sh->queue.empty()) break;
            while (!sh->queue.empty() && batch.size() < TxLog::kMaxBatch) {
                batch.push_back(std::move(sh->queue.front()));
                sh->queue.pop_front();
            }
        }
        {
            std::lock_guard lock(sh->mutex);
            file.flush_hook = sh->flush_hook;
        }
        std::vector<std::shared_ptr<Reply>> acks;
        std::vector<std::shared_ptr<SnapshotReply>> snaps;
        std::shared_ptr<ShutdownReply> shutdown;
        bool changing = false;
        bool cleared = false;
        // The batch's changes as records, in arrival order (runs of one kind share a record).
        std::string records;
        uint8_t run_kind = 0;
        std::vector<uint64_t> run_ids;
        auto end_run = [&] {
            if (run_kind != 0) append_record(records, run_kind, run_ids);
            run_kind = 0;
            run_ids.clear();
        };
        auto note = [&](uint8_t kind, uint64_t id) {
            if (run_kind != kind) end_run();
            run_kind = kind;
            run_ids.push_back(id);
        };
        // Commit ids new in this batch: a failed persist takes them out again, so that a commit
        // reported failed is never written by a later batch (forget and clear keep their effect).
        std::vector<uint64_t> added;
        size_t i = 0;
        for (; i < batch.size(); ++i) {
            auto& r = batch[i];
            if (auto* c = std::get_if<CommitReq>(&r)) {
                if (set.insert(c->id).second) {
                    added.push_back(c->id);
                    note(kAdded, c->id);
                }
                acks.push_back(c->reply);
                changing = true;
            } else if (auto* f = std::get_if<ForgetReq>(&r)) {
                for (uint64_t id : f->ids)
                    if (set.erase(id)) note(kRemoved, id);
                acks.push_back(f->reply);
                changing = true;
            } else if (auto* cl = std::get_if<ClearReq>(&r)) {
                set.clear();
                cleared = true;
                acks.push_back(cl->reply);
                changing = true;
            } else if (auto* s = std::get_if<SnapshotReq>(&r)) {
                snaps.push_back(s->reply);
            } else if (auto* sd = std::get_if<ShutdownReq>(&r)) {
                shutdown = sd->reply;
                ++i;
                break;
            }
        }
        end_run();
        // Requests behind a shutdown are discarded unanswered.
        for (; i < batch.size(); ++i) drop_request(batch[i]);
        if (changing) {
            OsFailure failure;
            if (cleared || file.whole_rewrite || file.due_for_rewrite(set, records.size())) {
                failure = file.rewrite(set);
                sh->rewrites.fetch_add(1);
                sh->persists.fetch_add(1);
            } else if (!records.empty()) {
                // A request that changed nothing (an absent id forgotten, a repeated id) writes
                // nothing: the file already says what it asked.
                failure = file.append(records);
                sh->persists.fetch_add(1);
            }
            if (failure)
                for (uint64_t id : added) set.erase(id);
            for (auto& a : acks) {
                if (!failure) {
                    a->answer({});
                } else {
                    a->answer(std::unexpected(engine_io::io_error_code(
                        failure->first, "tx_log persist: " + engine_io::os_error_text(failure->first))));
                }
            }
        }
        for (auto& s : snaps) {
            {
                std::lock_guard lock(s->mutex);
                s->value = set;
            }
            s->cv.notify_all();
        }
        if (shutdown) {
            {
                std::lock_guard lock(shutdown->mutex);
                shutdown->answered = true;
            }
            shutdown->cv.notify_all();
            break;
        }
    }
    // Ending: later sends fail, queued requests see a closed reply.
    std::deque<Request> rest;
    {
        std::lock_guard lock(sh->mutex);
        sh->ended = true;
        rest.swap(sh->queue);
    }
    for (auto& r : rest) drop_request(r);
    if (file.fd >= 0) ::close(file.fd);
}

// Reads the records of a version 2 file from offset 8 into `ids`; gives the end of the last
// whole record. A damaged or torn record ends the reading with a message; so do bytes other
// than zeros after the last record.
uint64_t read_records(const std::string& data, const std::filesystem::path& path, std::set<uint64_t>& ids) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    uint64_t off = 8;
    const uint64_t len = data.size();
    auto zeros_from = [&](uint64_t at) {
        for (uint64_t k = at; k < len; ++k)
            if (p[k] != 0) return false;
        return true;
    };
    while (off < len) {
        const uint64_t avail = len - off;
        const uint64_t head = std::min<uint64_t>(avail, kRecordHead);
        if (std::all_of(p + off, p + off + head, [](unsigned char c) { return c == 0; })) {
            // The zeroed space the file was grown by: the records end here.
            if (!zeros_from(off))
                base::logf("[tx_log] ", "{}: bytes after the last record at offset {} are not zero; cut off there",
                           path.string(), off);
            return off;
        }
        const uint8_t kind = avail >= kRecordHead ? p[off + 4] : 0;
        const uint64_t count = avail >= kRecordHead ? get_u32(p + off + 8) : 0;
        if (avail < kRecordHead || (kind != kAdded && kind != kRemoved) || count > (avail - kRecordHead) / 8 ||
            get_u32(p + off) != base::crc32(std::string_view(data).substr(off + 4, kRecordHead - 4 + 8 * count))) {
            base::logf("[tx_log] ", "{}: torn or damaged record at offset {} ({} bytes to the end) cut off; the ids "
                       "before it are kept", path.string(), off, avail);
            return off;
        }
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t id = get_u64(p + off + kRecordHead + 8 * k);
            if (kind == kAdded) ids.insert(id);
            else ids.erase(id);
        }
        off += kRecordHead + 8 * count;
    }
    return off;
}

}  // namespace tx_log_file

std::optional<std::expected<void, EngineError>> TxCommitReply::wait() {
    if (!reply_) return std::nullopt;
    std::unique_lock lock(reply_->mutex);
    reply_->cv.wait(lock, [&] { return reply_->value.has_value() || reply_->closed; });
    if (reply_->value) return std::move(*reply_->value);
    return std::nullopt;
}

std::expected<std::unique_ptr<TxLog>, EngineError> TxLog::open(const std::filesystem::path& dir) {
    if (auto r = base::make_dirs(dir.string(), 0700); !r) return std::unexpected(EngineError::io(r.error()));
    auto path = dir / "_tx_commit_log";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(engine_io::io_error_code(errno, ""));
    auto tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(engine_io::io_error_code(e, ""));
    }
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    std::string data;
    data.resize(static_cast<size_t>(len));
    size_t got = 0;
    bool read_failed = false;
    while (got < data.size()) {
        ssize_t r = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            read_failed = true;
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (read_failed && got < 8 && len >= 8) {
        int e = errno ? errno : EIO;
        ::close(fd);
        return std::unexpected(engine_io::io_error_code(e, ""));
    }
    data.resize(got);

    std::set<uint64_t> ids;
    tx_log_file::LogFile file;
    file.path = path;
    file.fd = fd;
    file.file_end = len;
    uint16_t version = 0;  // 0: legacy (no header) or empty
    if (data.size() >= 8 && std::memcmp(data.data(), "TATX", 4) == 0) {
        version = static_cast<uint16_t>(static_cast<unsigned char>(data[4]) | (static_cast<unsigned char>(data[5]) << 8));
        if (version != 1 && version != kVersion) {
            ::close(fd);
            return std::unexpected(engine_io::io_error_invalid_data(
                "unsupported _tx_commit_log format version " + std::to_string(version) +
                "; this binary understands version " + std::to_string(kVersion)));
        }
    }
    if (version == kVersion) {
        file.data_end = tx_log_file::read_records(data, path, ids);
        file.whole_rewrite = false;
        if (file.data_end < len && !std::all_of(data.begin() + static_cast<std::ptrdiff_t>(file.data_end), data.end(),
                                                 [](char c) { return c == 0; })) {
            // What follows the last whole record is cut off, so that appends never sit behind it.
            if (::ftruncate(fd, static_cast<off_t>(file.data_end)) != 0 || tx_log_file::flush_data(fd) != 0) {
                file.whole_rewrite = true;
            }
            file.file_end = file.data_end;
        }
    } else {
        // Version 1 and the legacy form: u64 ids after the header (or from offset 0); trailing
        // bytes that do not make a whole id are ignored. The first change rewrites the file.
        const size_t start = version == 1 ? 8 : 0;
        for (size_t off = start; off + 8 <= data.size(); off += 8)
            ids.insert(tx_log_file::get_u64(reinterpret_cast<const unsigned char*>(data.data()) + off));
        file.data_end = len;
    }
    auto log = std::unique_ptr<TxLog>(new TxLog());
    log->path_ = path;
    log->shared_ = std::make_shared<Shared>();
    try {
        log->shared_->committer = std::thread([sh = log->shared_, ids = std::move(ids), file = std::move(file)]() mutable {
            pthread_setname_np(pthread_self(), "tavri-tx-commit");
            tx_log_file::run_committer(std::move(sh), std::move(ids), std::move(file));
        });
    } catch (const std::system_error& e) {
        ::close(fd);
        return std::unexpected(engine_io::io_error_other(std::string("spawn tx_log committer: ") + e.what()));
    }
    return log;
}

TxLog::~TxLog() {
    if (!shared_) return;
    std::thread t;
    {
        std::lock_guard lock(shared_->join_mutex);
        t = std::move(shared_->committer);
    }
    if (t.joinable()) {
        auto reply = std::make_shared<ShutdownReply>();
        if (shared_->send(ShutdownReq{reply})) {
            std::unique_lock lock(reply->mutex);
            reply->cv.wait_for(lock, std::chrono::seconds(5), [&] { return reply->answered || reply->closed; });
        }
        {
            // No sender is left after the handle goes: let the committer end even without a reply.
            std::lock_guard lock(shared_->mutex);
            shared_->senders_gone = true;
        }
        shared_->cv.notify_all();
        t.join();
    }
}

std::expected<TxCommitReply, EngineError> TxLog::submit(uint64_t tx_id) {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(CommitReq{tx_id, reply})) return std::unexpected(tx_log_file::committer_gone());
    return TxCommitReply(reply);
}

std::expected<std::set<uint64_t>, EngineError> TxLog::snapshot() {
    auto reply = std::make_shared<SnapshotReply>();
    if (!shared_->send(SnapshotReq{reply})) return std::unexpected(tx_log_file::committer_gone());
    std::unique_lock lock(reply->mutex);
    reply->cv.wait(lock, [&] { return reply->value.has_value() || reply->closed; });
    if (!reply->value) return std::unexpected(tx_log_file::committer_gone());
    return std::move(*reply->value);
}

std::expected<void, EngineError> TxLog::forget(std::vector<uint64_t> ids) {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(ForgetReq{std::move(ids), reply})) return std::unexpected(tx_log_file::committer_gone());
    auto v = TxCommitReply(reply).wait();
    if (!v) return std::unexpected(tx_log_file::committer_gone());
    return std::move(*v);
}

std::expected<void, EngineError> TxLog::clear() {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(ClearReq{reply})) return std::unexpected(tx_log_file::committer_gone());
    auto v = TxCommitReply(reply).wait();
    if (!v) return std::unexpected(tx_log_file::committer_gone());
    return std::move(*v);
}

const std::filesystem::path& TxLog::path() const { return path_; }

uint64_t TxLog::persist_count() const { return shared_->persists.load(); }

uint64_t TxLog::rewrite_count() const { return shared_->rewrites.load(); }

void TxLog::set_flush_hook_for_test(std::function<bool()> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->flush_hook = std::move(hook);
}

void TxLog::stop_committer_for_test() {
    std::thread t;
    {
        std::lock_guard lock(shared_->join_mutex);
        t = std::move(shared_->committer);
    }
    if (!t.joinable()) return;
    auto reply = std::make_shared<ShutdownReply>();
    shared_->send(ShutdownReq{reply});
    t.join();
}

}  // namespace tavri
