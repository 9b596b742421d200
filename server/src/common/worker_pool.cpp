#include "server/src/common/worker_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "base/thread.h"

namespace tavri::server {

namespace {
thread_local const std::atomic<size_t>* t_ready_count = nullptr;
}

bool WorkerPool::others_waiting() { return t_ready_count && t_ready_count->load(std::memory_order_relaxed) > 0; }

WorkerPool::WorkerPool(std::string name_prefix, std::string tag, size_t workers, size_t queue_depth,
                       std::chrono::seconds idle_timeout)
    : tag_(std::move(tag)), queue_depth_(queue_depth), idle_timeout_(idle_timeout) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    for (size_t i = 0; i < workers; ++i)
        threads_.push_back(base::spawn_named(name_prefix + std::to_string(i), [this] { work(); }));
    threads_.push_back(base::spawn_named(name_prefix + "park", [this] { watch(); }));
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

bool WorkerPool::offer(std::unique_ptr<PooledSession> session) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || ready_.size() >= queue_depth_) return false;
    }
    // A new connection holds no worker until it has sent something.
    park(std::move(session));
    return true;
}

size_t WorkerPool::parked() const {
    std::lock_guard lock(parked_mu_);
    return parked_.size();
}

void WorkerPool::push(Ready r) {
    {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(r));
        ready_count_.store(ready_.size(), std::memory_order_relaxed);
    }
    cv_.notify_one();
}

void WorkerPool::work() {
    t_ready_count = &ready_count_;
    for (;;) {
        Ready r;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;
            r = std::move(ready_.front());
            ready_.pop_front();
            ready_count_.store(ready_.size(), std::memory_order_relaxed);
        }
        PooledSession::Verdict v = PooledSession::Verdict::Close;
        try {
            v = r.tick ? r.session->tick() : r.session->serve();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%shandler panicked: %s\n", tag_.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%shandler panicked: unknown panic\n", tag_.c_str());
        }
        if (v == PooledSession::Verdict::Park) park(std::move(r.session));
    }
}

void WorkerPool::park(std::unique_ptr<PooledSession> session) {
    int fd = session->fd();
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(parked_mu_);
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
        std::vector<std::unique_ptr<PooledSession>> expired, ticking;
        {
            std::lock_guard lock(parked_mu_);
            for (auto it = parked_.begin(); it != parked_.end();) {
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
