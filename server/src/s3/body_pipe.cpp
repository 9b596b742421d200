#include "server/src/s3/body_pipe.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"

namespace tavri::s3 {

namespace {

// Chunks queued per pipe (the one being consumed included) before push() waits.
constexpr size_t kMaxQueued = 16;

}  // namespace

// One pipe's consumer and the chunks waiting for it. The consumer runs on a body thread while
// `running` is set and on the caller's thread otherwise.
struct PipeStream {
    BodyPipe::Consumer consume;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queued;  // in body order; the front stays counted while it is consumed
    std::vector<std::string> spare;  // consumed chunks, refilled by the caller
    bool running = false;
    bool consuming = false;  // a body thread is inside consume()
    bool abandoned = false;

    explicit PipeStream(BodyPipe::Consumer c) : consume(std::move(c)) { spare.reserve(kMaxQueued + 1); }

    // On a body thread: consumes the queued chunks until none is left, then hands the consumer
    // back. Allocates nothing, so it cannot fail half-way.
    void drain() {
        std::unique_lock lock(mu);
        while (!queued.empty() && !abandoned) {
            std::string chunk = std::move(queued.front());
            consuming = true;
            lock.unlock();
            consume(chunk);
            chunk.clear();
            lock.lock();
            consuming = false;
            queued.pop_front();
            if (spare.size() < spare.capacity()) spare.push_back(std::move(chunk));
            cv.notify_all();
        }
        running = false;
        cv.notify_all();
    }
};

namespace {

// The body threads: one per CPU the server may run on (at most 8), started at first use and kept
// for the life of the process.
class BodyThreads {
public:
    static BodyThreads& get() {
        static BodyThreads* threads = new BodyThreads();  // never destroyed: its threads outlive main
        return *threads;
    }
    void post(std::shared_ptr<PipeStream> stream) { work_.send(std::move(stream)); }

private:
    BodyThreads() {
        size_t n = 2;
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
        n = std::clamp<size_t>(n, 1, 8);
        for (size_t i = 0; i < n; ++i)
            base::spawn_named("s3-body-" + std::to_string(i), [this] {
                while (auto stream = work_.recv()) (*stream)->drain();
            }).detach();
    }

    base::Channel<std::shared_ptr<PipeStream>> work_;
};

}  // namespace

BodyPipe::BodyPipe(Consumer consume) : stream_(std::make_shared<PipeStream>(std::move(consume))) {}

BodyPipe::~BodyPipe() {
    std::unique_lock lock(stream_->mu);
    stream_->abandoned = true;
    stream_->cv.wait(lock, [&] { return !stream_->consuming; });
}

void BodyPipe::push(std::string_view bytes) {
    if (finished_) return;
    while (!bytes.empty()) {
        if (current_.capacity() < kChunk) current_.reserve(kChunk);
        const size_t take = std::min(bytes.size(), kChunk - current_.size());
        current_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (current_.size() == kChunk) hand_off();
    }
}

void BodyPipe::hand_off() {
    PipeStream& s = *stream_;
    bool post = false;
    std::unique_lock lock(s.mu);
    s.queued.push_back(std::move(current_));
    if (!s.running) post = s.running = true;
    if (post) {
        lock.unlock();
        BodyThreads::get().post(stream_);
        lock.lock();
    }
    s.cv.wait(lock, [&] { return s.queued.size() < kMaxQueued; });
    current_.clear();
    if (!s.spare.empty()) {
        current_ = std::move(s.spare.back());
        s.spare.pop_back();
    }
}

void BodyPipe::finish() {
    if (finished_) return;
    finished_ = true;
    PipeStream& s = *stream_;
    std::unique_lock lock(s.mu);
    if (s.running) {
        // The body thread takes the tail after what it has queued.
        if (!current_.empty()) s.queued.push_back(std::move(current_));
        s.cv.wait(lock, [&] { return !s.running; });
    } else {
        lock.unlock();
        if (!current_.empty()) s.consume(current_);
    }
    current_ = std::string();
}

}  // namespace tavri::s3
