#include "server/src/raft/run_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace {

using namespace std::chrono_literals;

// A queue of ints whose runs are recorded in the order they ran, worker and inline alike.
struct Recorder {
    asio::io_context worker;
    asio::executor_work_guard<asio::io_context::executor_type> work{worker.get_executor()};
    std::mutex mutex;
    std::vector<int> ran;
    raft::RunQueue<int> queue{worker, [this](std::vector<int>& run) { note(run); }};
    std::thread thread{[this] { worker.run(); }};

    void note(const std::vector<int>& run) {
        std::lock_guard lock(mutex);
        ran.insert(ran.end(), run.begin(), run.end());
    }
    // Waits until the worker has run everything pushed so far and is idle again: the task runs
    // inside the worker's turn, and a handler posted meanwhile runs only once that turn is over.
    void settle() {
        std::promise<void> done, idle;
        queue.push_task([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
        asio::post(worker, [&] { idle.set_value(); });
        ASSERT_EQ(idle.get_future().wait_for(30s), std::future_status::ready);
    }
    ~Recorder() {
        work.reset();
        thread.join();
    }
};

TEST(RunQueueTest, InlineRunsOnlyWhenTheWorkerIsIdleAndKeepsThePushOrder) {
    Recorder r;
    // Idle: the caller runs it at once.
    EXPECT_TRUE(r.queue.try_run_inline([&] { r.note({1}); }));

    // While the worker is busy with a task, nothing runs inline.
    std::promise<void> release;
    std::promise<void> entered;
    r.queue.push_task([&] {
        entered.set_value();
        release.get_future().wait();
    });
    entered.get_future().wait();
    EXPECT_FALSE(r.queue.try_run_inline([&] { r.note({99}); }));
    r.queue.push(2);
    EXPECT_FALSE(r.queue.try_run_inline([&] { r.note({99}); }));  // 2 is queued
    release.set_value();
    r.settle();

    // What is pushed while an inline run is under way waits for it.
    std::promise<void> pushed;
    std::thread other;
    EXPECT_TRUE(r.queue.try_run_inline([&] {
        other = std::thread([&] {
            r.queue.push(4);
            pushed.set_value();
        });
        pushed.get_future().wait();
        std::this_thread::yield();
        r.note({3});
    }));
    other.join();
    r.settle();
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RunQueueTest, AQuietItemRunsInlineOrFirstOnTheWorkerNeverOutOfOrder) {
    Recorder r;
    // Alone: the caller runs it, on its own thread.
    r.queue.push_quiet(1);
    r.queue.run_queued_inline();
    {
        std::lock_guard lock(r.mutex);
        EXPECT_EQ(r.ran, (std::vector<int>{1}));
    }
    // A push behind it wakes the worker, which runs both in order; the caller's run then finds
    // nothing left.
    r.queue.push_quiet(2);
    r.queue.push(3);
    r.settle();
    r.queue.run_queued_inline();
    // The worker busy: the quiet item is handed to it rather than left behind.
    std::promise<void> release, entered;
    r.queue.push_task([&] {
        entered.set_value();
        release.get_future().wait();
    });
    entered.get_future().wait();
    r.queue.push_quiet(4);
    r.queue.run_queued_inline();
    release.set_value();
    r.settle();
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.ran, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
