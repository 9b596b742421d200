// An ordered work queue of a worker thread that hands over consecutive items as one run.
//
// Producers push items and tasks from any thread; the worker (an asio context run by one thread)
// takes everything queued so far in one go and processes it in push order: each maximal run of
// items goes to `on_run` at once, each task runs by itself between them. So a burst of log
// appends becomes one write and one flush, and a burst of committed entries one engine batch,
// while a truncation or a snapshot queued between them still sees exactly the items before it.
// Used by the Raft node for its log thread and its apply thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace raft {

template <class Item>
class RunQueue {
  public:
    using RunFn = std::function<void(std::vector<Item>&)>;

    // `worker` must outlive the queue's pending work; `on_run` is called on the worker only.
    RunQueue(asio::io_context& worker, RunFn on_run) : worker_(worker), on_run_(std::move(on_run)) {}

    void push(Item item) { enqueue(Work(std::in_place_index<0>, std::move(item))); }
    void push_task(std::function<void()> task) { enqueue(Work(std::in_place_index<1>, std::move(task))); }

    // Runs `fn` on the calling thread, in the worker's place, when nothing is queued and the
    // worker is idle; returns false (and runs nothing) otherwise. Work queued meanwhile waits
    // until `fn` returns, so the order of everything pushed stays the order of execution.
    template <class Fn>
    bool try_run_inline(Fn&& fn) {
        std::unique_lock run(run_mutex_, std::try_to_lock);
        if (!run.owns_lock()) return false;
        {
            std::lock_guard lock(mutex_);
            if (scheduled_ || !queue_.empty()) return false;
        }
        fn();
        return true;
    }

    // Queues `item` without waking the worker: the caller means to run it itself soon, with
    // run_queued_inline(). Anything pushed after it wakes the worker, which then runs it first.
    void push_quiet(Item item) {
        std::lock_guard lock(mutex_);
        queue_.push_back(Work(std::in_place_index<0>, std::move(item)));
    }

    // Runs what is queued on the calling thread, in the worker's place, unless the worker has
    // been woken for it or is busy: then the worker is (or stays) woken and runs it.
    void run_queued_inline() {
        std::unique_lock run(run_mutex_, std::try_to_lock);
        if (run.owns_lock()) {
            {
                std::lock_guard lock(mutex_);
                if (scheduled_) return;
            }
            drain_locked();
            return;
        }
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            post = !scheduled_ && !queue_.empty();
            if (post) scheduled_ = true;
        }
        if (post) asio::post(worker_, [this] { drain(); });
    }

  private:
    using Work = std::variant<Item, std::function<void()>>;

    void enqueue(Work w) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(w));
            post = !scheduled_;
            scheduled_ = true;
        }
        if (post) asio::post(worker_, [this] { drain(); });
    }

    void drain() {
        std::lock_guard running(run_mutex_);
        drain_locked();
    }

    // Under run_mutex_.
    void drain_locked() {
        std::deque<Work> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(queue_);
            scheduled_ = false;
        }
        std::vector<Item> run;
        for (auto& w : taken) {
            if (w.index() == 0) {
                run.push_back(std::move(std::get<0>(w)));
                continue;
            }
            if (!run.empty()) {
                on_run_(run);
                run.clear();
            }
            std::get<1>(w)();
        }
        if (!run.empty()) on_run_(run);
    }

    asio::io_context& worker_;
    RunFn on_run_;
    std::mutex mutex_;
    std::mutex run_mutex_;  // held by whoever runs work: the worker, or a caller inline
    std::deque<Work> queue_;
    bool scheduled_ = false;
};

}  // namespace raft
