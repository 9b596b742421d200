/*
 * Moves each connection between three owners: the parked_ map while it waits for bytes, the ready_
 * queue once there is something to do, and a worker while it is served. offer parks a session,
 * watch takes it from the map and pushes it, and work serves it, then parks it again or destroys
 * it. mu_ guards the queue, the worker counts and stopping_, and parked_mu_ guards the map; the
 * two are never held together, so they need no lock order.
 */
#include "server/src/common/worker_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "base/thread.h"

namespace tavri::server {

namespace {
thread_local const std::atomic<size_t>* t_ready_count = nullptr;
}

// The pointer is null on a thread that is not a worker, which then gets false. The count is only a
// hint, so a relaxed read without mu_ is enough.
bool WorkerPool::others_waiting() { return t_ready_count && t_ready_count->load(std::memory_order_relaxed) > 0; }

WorkerPool::WorkerPool(std::string name_prefix, std::string tag, size_t workers, size_t queue_depth,
                       std::chrono::seconds idle_timeout, std::chrono::milliseconds linger)
    : name_prefix_(std::move(name_prefix)), tag_(std::move(tag)), max_workers_(std::max<size_t>(workers, 1)),
      queue_depth_(queue_depth), idle_timeout_(idle_timeout), linger_(linger) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    park_thread_ = base::spawn_named(name_prefix_ + "park", [this] { watch(); });
}

// Workers are detached, so waiting for live_ to reach zero stands in for a join. The descriptors
// are closed last because a worker finishing its session may still park it in the epoll set.
// Sessions left in the queue or the map are destroyed with the members, unserved.
WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    park_thread_.join();
    {
        std::unique_lock lock(mu_);
        exited_cv_.wait(lock, [&] { return live_ == 0; });
    }
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

bool WorkerPool::offer(std::unique_ptr<PooledSession> session) {
    {
        std::lock_guard lock(mu_);
        // Only sessions waiting for a worker count: with a depth of 64, a thousand parked ones
        // cause no refusal.
        if (stopping_ || ready_.size() >= queue_depth_) return false;
    }
    // A new connection holds no worker until it has sent something.
    park(std::move(session));
    return true;
}

size_t WorkerPool::workers() const {
    std::lock_guard lock(mu_);
    return live_;
}

void WorkerPool::start_worker_locked() {
    try {
        std::thread t = base::spawn_named(name_prefix_ + std::to_string(next_index_++), [this] { work(); });
        t.detach();
        // The new worker needs mu_, held by the caller, before it can end, so live_ is raised
        // before that worker can lower it.
        ++live_;
    } catch (const std::system_error& e) {
        // The work waits for a running worker; the next push tries again.
        std::fprintf(stderr, "%scould not start a worker: %s\n", tag_.c_str(), e.what());
    }
}

size_t WorkerPool::parked() const {
    std::lock_guard lock(parked_mu_);
    return parked_.size();
}

// A worker already notified counts as idle until it gets the lock, hence the comparison with the
// whole queue: one idle worker and two waiting sessions start another.
void WorkerPool::push(Ready r) {
    {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(r));
        ready_count_.store(ready_.size(), std::memory_order_relaxed);
        // More work waiting than free workers: one more, within the bound.
        if (!stopping_ && idle_ < ready_.size() && live_ < max_workers_) start_worker_locked();
    }
    cv_.notify_one();
}

void WorkerPool::work() {
    t_ready_count = &ready_count_;
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        const bool got = cv_.wait_for(lock, linger_, [&] { return stopping_ || !ready_.empty(); });
        --idle_;
        if (stopping_ || !got) break;
        Ready r = std::move(ready_.front());
        ready_.pop_front();
        ready_count_.store(ready_.size(), std::memory_order_relaxed);
        lock.unlock();
        // Stays Close when the session throws, so that session is destroyed and the worker goes
        // on.
        PooledSession::Verdict v = PooledSession::Verdict::Close;
        try {
            v = r.tick ? r.session->tick() : r.session->serve();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%shandler panicked: %s\n", tag_.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%shandler panicked: unknown panic\n", tag_.c_str());
        }
        // Once parked, the session may already belong to another thread, so nothing here may touch
        // it again.
        if (v == PooledSession::Verdict::Park) park(std::move(r.session));
        r.session.reset();  // a closed session's socket goes before the worker waits again
        lock.lock();
    }
    --live_;
    // Notified with mu_ still held, so the destructor cannot pass its wait and destroy the
    // condition variable during this call.
    exited_cv_.notify_all();
}

void WorkerPool::park(std::unique_ptr<PooledSession> session) {
    int fd = session->fd();
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(parked_mu_);
        // Entered in the map before epoll is armed: watch ignores an event that finds no entry,
        // and a one-shot event is not repeated.
        parked_[fd] = Parked{std::move(session), now};
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        std::unique_ptr<PooledSession> dropped;
        {
            std::lock_guard lock(parked_mu_);
            auto it = parked_.find(fd);
            if (it != parked_.end()) {
                dropped = std::move(it->second.session);  // closes its socket below
                parked_.erase(it);
            }
        }
    }
}

void WorkerPool::watch() {
    epoll_event events[256];
    auto last_sweep = std::chrono::steady_clock::now();
    for (;;) {
        int n = ::epoll_wait(epoll_fd_, events, 256, 5);
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_fd_) continue;
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            std::unique_ptr<PooledSession> s;
            {
                std::lock_guard lock(parked_mu_);
                auto it = parked_.find(fd);
                if (it == parked_.end()) continue;
                s = std::move(it->second.session);
                parked_.erase(it);
            }
            push(Ready{std::move(s), false});
        }
        auto now = std::chrono::steady_clock::now();
        if (now - last_sweep < std::chrono::milliseconds(5)) continue;
        last_sweep = now;
        // Sessions are collected first, then pushed or destroyed after parked_mu_ is released.
        std::vector<std::unique_ptr<PooledSession>> expired, ticking;
        {
            std::lock_guard lock(parked_mu_);
            for (auto it = parked_.begin(); it != parked_.end();) {
                // wants_tick runs under parked_mu_, so it must be quick and must not call offer or
                // parked on this pool.
                PooledSession& session = *it->second.session;
                if (session.ticks() ? session.wants_tick() : false) {
                    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
                    ticking.push_back(std::move(it->second.session));
                    it = parked_.erase(it);
                } else if (!session.ticks() && now - it->second.since >= idle_timeout_) {
                    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
                    expired.push_back(std::move(it->second.session));
                    it = parked_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& s : ticking) push(Ready{std::move(s), true});
        // `expired` closes its sockets here.
    }
}

}  // namespace tavri::server
