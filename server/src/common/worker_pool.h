// WorkerPool: the thread pool of the HTTP-style listeners (REST, WebSocket, S3). The accept
// thread offers new connections; a connection waits in an epoll set until bytes arrive, then a
// worker serves it while it has work; when it goes idle, or has only part of a request, it is
// parked again instead of holding its worker. Idle connections cost no worker and no place in the
// queue: an offer fails (and the caller closes the socket) only while `queue_depth` connections
// with work already wait for a worker. Parked connections idle past the time-out are closed.
//
// Workers are started when work waits and no worker is free, up to the pool's bound, and a worker
// left without work for a minute ends: a listener nobody uses holds no worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavri::server {

// One connection's protocol state; owns the socket and closes it when destroyed.
class PooledSession {
public:
    enum class Verdict { Park, Close };
    virtual ~PooledSession() = default;
    virtual int fd() const = 0;
    // Serves until the connection has no more buffered work (Park) or ends (Close).
    virtual Verdict serve() = 0;
    // Asked of a parked session every few milliseconds by the parking thread (never while a
    // worker serves it): true has a worker run `tick`, for work that does not come as bytes (a
    // deadline, queued events). A session that can want ticks is never closed as idle.
    virtual bool wants_tick() const { return false; }
    virtual bool ticks() const { return false; }
    // Called on a worker after wants_tick; Close ends the session.
    virtual Verdict tick() { return Verdict::Park; }
};

class WorkerPool {
public:
    // Starts the parking thread; workers, named `name_prefix` + a number, start as work comes, at
    // most `workers` at once. `tag` prefixes the log lines ("[rest] ").
    WorkerPool(std::string name_prefix, std::string tag, size_t workers, size_t queue_depth,
               std::chrono::seconds idle_timeout, std::chrono::milliseconds linger = kWorkerLinger);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Parks a new connection without waiting; false (session dropped, socket closed) when
    // `queue_depth` connections already wait for a worker.
    bool offer(std::unique_ptr<PooledSession> session);
    size_t parked() const;
    // Worker threads running now.
    size_t workers() const;
    // How long a worker waits for work before it ends, unless the pool is given another time.
    static constexpr std::chrono::milliseconds kWorkerLinger{60000};
    // On a worker of a pool: whether connections wait for a worker now. A session may keep its
    // worker for a moment after a reply (the next request often follows at once) only when none do.
    static bool others_waiting();

private:
    struct Parked {
        std::unique_ptr<PooledSession> session;
        std::chrono::steady_clock::time_point since;
    };
    struct Ready {
        std::unique_ptr<PooledSession> session;
        bool tick = false;  // woken by its tick interval, not by bytes
    };

    void work();
    void park(std::unique_ptr<PooledSession> session);
    void watch();
    void push(Ready r);
    // Starts one more worker; the caller holds mu_.
    void start_worker_locked();

    std::string name_prefix_;
    std::string tag_;
    size_t max_workers_;
    size_t queue_depth_;
    std::chrono::seconds idle_timeout_;
    std::chrono::milliseconds linger_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Ready> ready_;
    std::atomic<size_t> ready_count_{0};
    bool stopping_ = false;
    size_t live_ = 0;   // workers running, under mu_
    size_t idle_ = 0;   // of them, waiting for work, under mu_
    uint64_t next_index_ = 0;
    std::condition_variable exited_cv_;

    mutable std::mutex parked_mu_;
    std::unordered_map<int, Parked> parked_;

    std::thread park_thread_;
};

}  // namespace tavri::server
