/*
 * Lets many threads queue flush jobs while one detached thread drains them in groups, each job in
 * a group getting the same result. submit and run share only jobs_, under mu_. Merging, syncing
 * and callbacks run with the lock released, so a submitter never waits for the device.
 */
#include "server/src/mqtt/durable_acks.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace tavri::mqtt {

namespace {

struct Job {
    server::access::BrokerDurability pending;
    std::function<void(bool)> done;
};

class Flusher {
public:
    Flusher() {
        // Started in the constructor body, when mu_, cv_ and jobs_ are already built, because run
        // uses them at once.
        base::spawn_named("mqtt-flush", [this] { run(); }).detach();
    }

    void submit(Job job) {
        {
            std::lock_guard l(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    [[noreturn]] void run() {
        std::vector<Job> batch;
        for (;;) {
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return !jobs_.empty(); });
                batch.swap(jobs_);
            }
            // Everything handed over while the last flush ran shares this one.
            server::access::BrokerDurability all;
            for (auto& j : batch) all.merge(std::move(j.pending));
            const bool ok = all.sync();
            for (auto& j : batch) j.done(ok);
            batch.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;  // guarded by mu_
};

}  // namespace

void flush_later(server::access::BrokerDurability pending, std::function<void(bool ok)> done) {
    // This call can overtake callbacks of jobs still queued.
    if (pending.empty()) return done(true);
    static Flusher* flusher = new Flusher();  // lives to the end of the process
    flusher->submit(Job{std::move(pending), std::move(done)});
}

}  // namespace tavri::mqtt
