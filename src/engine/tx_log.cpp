/*
 * Keeps a set of transaction ids durable in one small file that is rewritten whole on each change.
 * Callers on any thread put requests into a shared queue, and a single committer thread takes them
 * in batches, applies them to its own copy of the set, writes the file once for the batch and then
 * answers the callers. A caller may treat its change as durable only after a successful answer.
 * When the committer ends, it closes the queue and drops what is left, so waiting callers get an
 * error instead of hanging.
 */
#include "src/engine/tx_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "base/file.h"
#include "src/engine/engine_io.h"

namespace tavri {

namespace tx_log_detail {

// One-shot reply slot (the "reply channel of capacity 1"). `closed` means the committer dropped
// it without answering.
struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<void, EngineError>> value;
    bool closed = false;

    // The value is set under the mutex, so a waiter cannot test its condition and then miss the
    // notification.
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

// Carries a plain copy of the set without an error, because a snapshot never touches the disk;
// closed is the only way it can fail.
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

// The reply is shared because either side may let go first: a caller can drop its handle without
// waiting while the committer still has to answer.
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
            // These two reply types have no drop() of their own, so they are closed by hand. A
            // request discarded without this would leave its caller waiting.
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
    // Guards the queue and the two flags below.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> queue;
    bool ended = false;
    // Set when the handle is destroyed: the committer then ends as soon as the queue is empty.
    bool senders_gone = false;

    std::thread committer;
    // Guards taking the thread object out of committer. Whoever moves it out joins it, so the
    // thread is joined once.
    std::mutex join_mutex;
    std::atomic<uint64_t> persists{0};

    bool send(Request r) {
        {
            std::lock_guard lock(mutex);
            // The committer sets ended and empties the queue under this same mutex. A request is
            // therefore either queued in time to be dropped with an answer or refused here, and
            // cannot be stranded.
            if (ended) return false;
            queue.push_back(std::move(r));
        }
        cv.notify_one();
        return true;
    }
};

}  // namespace tx_log_detail

using namespace tx_log_detail;

namespace {

EngineError committer_gone() { return engine_io::io_error_other("tx_log committer thread is gone"); }

void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Writes the whole set through the temporary file; returns the OS error on failure.
std::optional<std::pair<int, std::string>> persist(const std::filesystem::path& path, const std::set<uint64_t>& ids) {
    // The image is an eight-byte header and eight bytes per id in ascending order, so three ids
    // make 32 bytes. The last two header bytes are reserved and written as zero.
    std::string image = "TATX";
    image.push_back(static_cast<char>(TxLog::kVersion & 0xff));
    image.push_back(static_cast<char>(TxLog::kVersion >> 8));
    image.push_back(0);
    image.push_back(0);
    for (uint64_t id : ids) put_u64(image, id);

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::make_pair(errno, std::string());
    size_t off = 0;
    while (off < image.size()) {
        ssize_t n = ::write(fd, image.data() + off, image.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int e = errno;
            ::close(fd);
            return std::make_pair(e, std::string());
        }
        off += static_cast<size_t>(n);
    }
    // The content must reach the disk before the rename. Otherwise a crash could leave the final
    // name pointing at a file whose data was never written.
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        return std::make_pair(e, std::string());
    }
    ::close(fd);
    // The rename replaces the old file in one step, so the final name refers to either the
    // previous set or the new one. A failure before this point leaves the previous file untouched.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::make_pair(errno, std::string());
    // The new name is an entry of the directory, not part of the file, so the directory is synced
    // as well.
    int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        while (::fsync(dfd) != 0 && errno == EINTR) {
        }
        ::close(dfd);
    }
    return std::nullopt;
}

// The set belongs to this thread alone and needs no lock. Requests that pile up during one write
// are taken together next time, so many commits can share one fsync.
void run_committer(std::shared_ptr<Shared> sh, std::set<uint64_t> set, std::filesystem::path path, int fd) {
    for (;;) {
        std::vector<Request> batch;
        {
            std::unique_lock lock(sh->mutex);
            sh->cv.wait(lock, [&] { return !sh->queue.empty() || sh->senders_gone; });
            // An empty queue here means that the handle is gone; requests already queued are
            // served before that.
            if (sh->queue.empty()) break;
            while (!sh->queue.empty() && batch.size() < TxLog::kMaxBatch) {
                batch.push_back(std::move(sh->queue.front()));
                sh->queue.pop_front();
            }
        }
        std::vector<std::shared_ptr<Reply>> acks;
        std::vector<std::shared_ptr<SnapshotReply>> snaps;
        std::shared_ptr<ShutdownReply> shutdown;
        bool changing = false;
        // Commit ids new in this batch: a failed persist takes them out again, so that a commit
        // reported failed is never written by a later batch (forget and clear keep their effect).
        std::vector<uint64_t> added;
        size_t i = 0;
        for (; i < batch.size(); ++i) {
            auto& r = batch[i];
            if (auto* c = std::get_if<CommitReq>(&r)) {
                // Only ids that were not yet in the set are noted. With 7 stored and a batch
                // committing 7 and 42, a failed write takes out 42 and keeps 7.
                if (set.insert(c->id).second) added.push_back(c->id);
                acks.push_back(c->reply);
                changing = true;
            } else if (auto* f = std::get_if<ForgetReq>(&r)) {
                // Erasing an absent id does nothing, but the batch still counts as changing and
                // rewrites the file.
                for (uint64_t id : f->ids) set.erase(id);
                acks.push_back(f->reply);
                changing = true;
            } else if (auto* cl = std::get_if<ClearReq>(&r)) {
                set.clear();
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
        // Requests behind a shutdown are discarded unanswered.
        for (; i < batch.size(); ++i) drop_request(batch[i]);
        // A batch of snapshots alone writes nothing, so a new log file stays empty until the first
        // change.
        if (changing) {
            auto failure = persist(path, set);
            sh->persists.fetch_add(1);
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
        // Snapshots are answered after the write, so they do not show commits that were just
        // rolled back. They do show the whole batch: a commit queued behind the snapshot but taken
        // in the same batch is included.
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
    // Dropped outside the channel's mutex, since closing a reply takes that reply's own lock.
    for (auto& r : rest) drop_request(r);
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::expected<void, EngineError>> TxCommitReply::wait() {
    if (!reply_) return std::nullopt;
    std::unique_lock lock(reply_->mutex);
    reply_->cv.wait(lock, [&] { return reply_->value.has_value() || reply_->closed; });
    // The result is moved out, so wait is meant to be called once per reply. An empty optional
    // means that the committer ended without answering.
    if (reply_->value) return std::move(*reply_->value);
    return std::nullopt;
}

std::expected<std::unique_ptr<TxLog>, EngineError> TxLog::open(const std::filesystem::path& dir) {
    if (auto r = base::make_dirs(dir.string(), 0700); !r) return std::unexpected(EngineError::io(r.error()));
    auto path = dir / "_tx_commit_log";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(engine_io::io_error_code(errno, ""));
    // A leftover temporary file is a rewrite that never reached its rename, so nothing in it was
    // acknowledged.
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
    std::set<uint64_t> ids;
    uint64_t start = 0;
    // Repeats short reads until n bytes are there or the file ends, so a smaller result means end
    // of file and -1 means an error.
    auto read_at = [&](uint64_t off, void* buf, size_t n) -> ssize_t {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(got);
    };
    // A file without the magic is in the older form: bare ids from offset 0. Under eight bytes
    // there is room for neither a header nor an id, so the set starts empty.
    if (len >= 8) {
        unsigned char head[8];
        if (read_at(0, head, 8) != 8) {
            int e = errno ? errno : EIO;
            ::close(fd);
            return std::unexpected(engine_io::io_error_code(e, ""));
        }
        if (std::memcmp(head, "TATX", 4) == 0) {
            uint16_t version = static_cast<uint16_t>(head[4] | (head[5] << 8));
            if (version != kVersion) {
                ::close(fd);
                return std::unexpected(engine_io::io_error_invalid_data(
                    "unsupported _tx_commit_log format version " + std::to_string(version) +
                    "; this binary understands version " + std::to_string(kVersion)));
            }
            start = 8;
        }
    }
    if (len > start) {
        // The whole division drops an incomplete id at the end: 20 bytes without a header give two
        // ids and four ignored bytes.
        uint64_t count = (len - start) / 8;
        std::vector<unsigned char> buf(static_cast<size_t>(count * 8));
        ssize_t got = read_at(start, buf.data(), buf.size());
        if (got > 0) {
            for (uint64_t i = 0; i + 1 <= static_cast<uint64_t>(got) / 8; ++i) ids.insert(get_u64(buf.data() + i * 8));
        }
    }
    auto log = std::unique_ptr<TxLog>(new TxLog());
    log->path_ = path;
    log->shared_ = std::make_shared<Shared>();
    try {
        // The thread holds its own reference to the shared state and takes over the descriptor. If
        // it cannot be started, the descriptor is closed in the handler below.
        log->shared_->committer = std::thread([sh = log->shared_, ids = std::move(ids), path, fd]() mutable {
            pthread_setname_np(pthread_self(), "tavri-tx-commit");
            run_committer(std::move(sh), std::move(ids), std::move(path), fd);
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
            // The wait for the reply is limited to five seconds, but the join below still lasts
            // until the committer has finished its current work.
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

// Returns as soon as the request is queued. The id is durable only once wait() on the returned
// reply reports success.
std::expected<TxCommitReply, EngineError> TxLog::submit(uint64_t tx_id) {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(CommitReq{tx_id, reply})) return std::unexpected(committer_gone());
    return TxCommitReply(reply);
}

std::expected<std::set<uint64_t>, EngineError> TxLog::snapshot() {
    auto reply = std::make_shared<SnapshotReply>();
    // Going through the queue puts the snapshot behind requests the same caller sent earlier, so
    // it reflects those.
    if (!shared_->send(SnapshotReq{reply})) return std::unexpected(committer_gone());
    std::unique_lock lock(reply->mutex);
    reply->cv.wait(lock, [&] { return reply->value.has_value() || reply->closed; });
    if (!reply->value) return std::unexpected(committer_gone());
    return std::move(*reply->value);
}

std::expected<void, EngineError> TxLog::forget(std::vector<uint64_t> ids) {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(ForgetReq{std::move(ids), reply})) return std::unexpected(committer_gone());
    auto v = TxCommitReply(reply).wait();
    if (!v) return std::unexpected(committer_gone());
    return std::move(*v);
}

std::expected<void, EngineError> TxLog::clear() {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(ClearReq{reply})) return std::unexpected(committer_gone());
    auto v = TxCommitReply(reply).wait();
    if (!v) return std::unexpected(committer_gone());
    return std::move(*v);
}

const std::filesystem::path& TxLog::path() const { return path_; }

// Counts attempts to write the file, failed ones included.
uint64_t TxLog::persist_count() const { return shared_->persists.load(); }

void TxLog::stop_committer_for_test() {
    std::thread t;
    {
        std::lock_guard lock(shared_->join_mutex);
        t = std::move(shared_->committer);
    }
    if (!t.joinable()) return;
    auto reply = std::make_shared<ShutdownReply>();
    shared_->send(ShutdownReq{reply});
    // The reply is not waited for: when the join returns, the committer has already closed the
    // channel, so later requests fail at once.
    t.join();
}

}  // namespace tavri
