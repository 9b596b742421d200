/*
 * Checks on real socket pairs that a new pool has no workers, that sessions with bytes waiting
 * start them up to the bound, and that idle workers end. The sessions block in serve until a
 * shared gate opens, which holds the pool at full load long enough to count its workers; opening
 * the gate lets them finish.
 */
#include "server/src/common/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavri::server {
namespace {

// Holds its worker until the gate opens, then closes.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> serving{0};
};

class HeldSession final : public PooledSession {
public:
    HeldSession(int fd, Gate& gate) : fd_(fd), gate_(gate) {}
    ~HeldSession() override { ::close(fd_); }
    int fd() const override { return fd_; }
    Verdict serve() override {
        ++gate_.serving;
        std::unique_lock lock(gate_.mu);
        gate_.cv.wait(lock, [&] { return gate_.open; });
        --gate_.serving;
        return Verdict::Close;
    }

private:
    int fd_;
    Gate& gate_;
};

template <typename F>
bool eventually(F f) {
    // Polls every 5 ms and returns as soon as the condition holds, so the full 30 s are spent only
    // when it fails.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// No work, no worker; work starts workers up to the bound; idle workers end.
TEST(WorkerPool, WorkersComeWithWorkAndGoWhenIdle) {
    // Declared before the pool and so destroyed after it: the sessions keep a reference to the
    // gate.
    Gate gate;
    WorkerPool pool("wp-test-", "[test] ", 3, 64, std::chrono::seconds(60), std::chrono::milliseconds(200));
    EXPECT_EQ(pool.workers(), 0u);
    std::vector<int> peers;
    for (int i = 0; i < 5; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_TRUE(pool.offer(std::make_unique<HeldSession>(sv[0], gate)));
        ASSERT_EQ(::write(sv[1], "x", 1), 1);  // bytes: the session wants a worker
        peers.push_back(sv[1]);
    }
    ASSERT_TRUE(eventually([&] { return gate.serving == 3; })) << gate.serving;
    EXPECT_EQ(pool.workers(), 3u);  // the bound, with two sessions still waiting
    {
        // Set under the mutex, or a worker between its check and its sleep could miss the wake-up.
        std::lock_guard lock(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_TRUE(eventually([&] { return pool.workers() == 0; })) << pool.workers();
    for (int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace tavri::server
