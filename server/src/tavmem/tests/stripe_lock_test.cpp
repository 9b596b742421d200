#include "server/src/tavmem/stripe_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavri::tavmem {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it is true or the time-out passes.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The scheduler state letter of one thread of this process ('S' while it sleeps on a futex).
char thread_state(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(StripeLock, WritersExcludeEveryoneReadersShare) {
    StripeLock lock;
    lock.lock_shared();
    EXPECT_TRUE(lock.try_lock_shared());  // a second reader (the same thread too) gets in
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// Writers keep two counters equal; readers must never see them apart, and no increment is lost.
TEST(StripeLock, NoLostWritesNoTornReads) {
    StripeLock lock;
    uint64_t a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    constexpr int kWriters = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::shared_lock l(lock);
                if (a != b) torn.fetch_add(1);
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock l(lock);
                ++a;
                ++b;
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, uint64_t{kWriters} * kRounds);
}

// A waiter that has gone to sleep is woken by the release, for each pair of holder and waiter
// that exclude each other.
TEST(StripeLock, SleepingWaiterIsWokenByRelease) {
    struct Case {
        const char* name;
        bool holder_shared;
        bool waiter_shared;
    };
    for (const Case& c : {Case{"writer waits for reader", true, false}, Case{"reader waits for writer", false, true},
                          Case{"writer waits for writer", false, false}}) {
        SCOPED_TRACE(c.name);
        StripeLock lock;
        if (c.holder_shared) lock.lock_shared();
        else lock.lock();
        std::atomic<long> tid{0};
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            tid = static_cast<long>(::syscall(SYS_gettid));
            if (c.waiter_shared) lock.lock_shared();
            else lock.lock();
            got = true;
            if (c.waiter_shared) lock.unlock_shared();
            else lock.unlock();
        });
        ASSERT_TRUE(wait_until([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }));
        EXPECT_FALSE(got.load());
        if (c.holder_shared) lock.unlock_shared();
        else lock.unlock();
        EXPECT_TRUE(wait_until([&] { return got.load(); }));
        waiter.join();
        EXPECT_TRUE(lock.try_lock());  // left free for the next taker
        lock.unlock();
    }
}

}  // namespace
}  // namespace tavri::tavmem
