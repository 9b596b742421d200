#include "server/src/mqtt/fanout_writers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "server/src/mqtt/outbox.h"

namespace tavri::mqtt {

namespace {

class Writer {
public:
    explicit Writer(size_t n) {
        base::spawn_named("mqtt-fanout-" + std::to_string(n), [this] { run(); }).detach();
    }

    void schedule(std::weak_ptr<Outbox> outbox) {
        bool wake;
        {
            std::lock_guard l(mu_);
            wake = due_.empty();
            due_.push_back(std::move(outbox));
        }
        if (wake) cv_.notify_one();
    }

private:
    [[noreturn]] void run() {
        std::vector<std::weak_ptr<Outbox>> batch;
        for (;;) {
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return !due_.empty(); });
                batch.swap(due_);
            }
            for (auto& w : batch)
                if (auto o = w.lock()) o->write_kept();
            batch.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::weak_ptr<Outbox>> due_;  // guarded by mu_
};

// A quarter of the cores, at least one and at most four: enough to spread a large fan-out's
// sends, few enough that a publication wakes only a handful of threads.
size_t writer_count() {
    static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
    return n;
}

Writer& writer(size_t shard) {
    static std::vector<Writer*>* all = [] {
        auto* v = new std::vector<Writer*>();  // they live to the end of the process
        for (size_t i = 0; i < writer_count(); ++i) v->push_back(new Writer(i));
        return v;
    }();
    return *(*all)[shard % all->size()];
}

}  // namespace

size_t next_fanout_shard() {
    static std::atomic<size_t> next{0};
    return next.fetch_add(1) % writer_count();
}

void schedule_fanout_write(size_t shard, std::weak_ptr<Outbox> outbox) { writer(shard).schedule(std::move(outbox)); }

}  // namespace tavri::mqtt
