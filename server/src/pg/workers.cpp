#include "server/src/pg/workers.h"

#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace tavri::pg_wire {

namespace {

// How long the watcher lets every worker stay inside one run before it starts another: long next
// to a point read (tens of microseconds), short next to a wait a client would notice.
constexpr auto kTick = std::chrono::milliseconds(2);

// Under steady load the next request comes within microseconds of the last reply, and a worker
// that slept for it would pay the wake-up on every one; a base worker looks this long first.
constexpr auto kLookAgainFor = std::chrono::microseconds(30);

void log_worker_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

size_t process_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

}  // namespace

LoopConnection::LoopConnection(int socket, std::string peer_text)
    : fd(socket), peer(std::move(peer_text)), stream(socket) {}

LoopConnection::~LoopConnection() {
    if (session && session->tx_id) session->engine->abort_transaction(*session->tx_id);
    ::close(fd);
}

LoopWorkers::LoopWorkers(size_t base, std::chrono::milliseconds idle_exit)
    : base_(std::max<size_t>(base, 1)), idle_exit_(idle_exit) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "pg loop");
    for (size_t i = 0; i < base_; ++i) spawn(false);
    std::thread([this] {
        base::set_thread_name("pg-loop-watch");
        watch();
    }).detach();
}

void LoopWorkers::spawn(bool extra) {
    live_.fetch_add(1);
    try {
        std::thread([this, extra] {
            base::set_thread_name(extra ? "pg-loop-extra" : "pg-loop");
            work(extra);
        }).detach();
    } catch (const std::system_error& e) {
        live_.fetch_sub(1);
        log_worker_line(std::string("[pg] failed to start a loop worker: ") + e.what());
    }
}

void LoopWorkers::adopt(std::unique_ptr<LoopConnection> c) {
    c->stream.use_nonblocking_sends();
    connections_.fetch_add(1);
    // Bytes that came behind the start-up messages are already buffered, where epoll cannot see
    // them: they run first.
    serve(c.release(), 0);
}

int LoopWorkers::wait_one(epoll_event& ev, bool extra) {
    // One event at a time: a worker that holds several ready connections and blocks on the first
    // would keep the others waiting.
    if (!extra) {
        const auto until = std::chrono::steady_clock::now() + kLookAgainFor;
        do {
            int n = ::epoll_wait(epoll_, &ev, 1, 0);
            if (n != 0) return n;
        } while (std::chrono::steady_clock::now() < until);
    }
    return ::epoll_wait(epoll_, &ev, 1, extra ? static_cast<int>(idle_exit_.count()) : -1);
}

void LoopWorkers::work(bool extra) {
    for (;;) {
        epoll_event ev{};
        int n = wait_one(ev, extra);
        if (n < 0) continue;  // EINTR
        if (n == 0) {
            // An idle extra worker leaves, the base ones staying.
            size_t live = live_.load();
            while (live > base_ && !live_.compare_exchange_weak(live, live - 1)) {
            }
            if (live > base_) return;
            continue;
        }
        const size_t busy = busy_.fetch_add(1) + 1;
        if (busy >= live_.load() && watcher_parked_.load()) {
            kick_.fetch_add(1);
            kick_.notify_one();
        }
        base::run_guarded("[pg] connection handler", [&] { serve(static_cast<LoopConnection*>(ev.data.ptr), ev.events); });
        runs_.fetch_add(1);
        busy_.fetch_sub(1);
    }
}

void LoopWorkers::watch() {
    for (;;) {
        // Parked while no worker is inside a run, until every worker is (the last one in kicks
        // it). Under load it keeps looking each tick instead, so the workers seldom kick it.
        const uint32_t kicked = kick_.load();
        watcher_parked_.store(true);
        if (busy_.load() < live_.load()) {
            kick_.wait(kicked);
            watcher_parked_.store(false);
            continue;
        }
        watcher_parked_.store(false);
        for (;;) {
            const uint64_t runs = runs_.load();
            std::this_thread::sleep_for(kTick);
            // Every worker stayed inside the run it was in: a connection held by none of them may
            // be the one whose statement would free them.
            const size_t live = live_.load();
            const size_t busy = busy_.load();
            if (busy >= live && runs_.load() == runs && connections_.load() > live) spawn(true);
            if (busy == 0 && runs_.load() == runs) break;  // idle: park
        }
    }
}

void LoopWorkers::arm(LoopConnection* c) {
    epoll_event ev{};
    ev.events = (c->sending ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    ev.data.ptr = c;
    const int op = c->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    c->armed = true;
    // Past this call another worker may already run the connection.
    if (::epoll_ctl(epoll_, op, c->fd, &ev) != 0) {
        log_worker_line("[pg] " + c->peer + ": cannot watch the connection: " + std::strerror(errno));
        close(c);
    }
}

void LoopWorkers::close(LoopConnection* c) {
    if (c->armed) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    connections_.fetch_sub(1);
    delete c;
}

void LoopWorkers::serve(LoopConnection* c, uint32_t events) {
    auto fail = [&](const IoError& e) {
        if (e.kind != IoError::Kind::UnexpectedEof) log_worker_line("[pg] " + c->peer + ": " + e.text);
        close(c);
    };
    try {
        if (c->sending) {
            auto sent = c->stream.flush_some();
            if (!sent) return fail(sent.error());
            if (!*sent) return arm(c);
            c->sending = false;
        } else if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (auto got = c->stream.receive(); !got) return fail(got.error());
        }
        auto step = run_buffered(c->stream, *c->session, c->state);
        if (!step) return fail(step.error());
        if (*step == LoopStep::Terminated) return close(c);
        if (*step == LoopStep::NeedOutput) {
            c->sending = true;
            return arm(c);
        }
        if (c->stream.at_eof()) return close(c);
        arm(c);
    } catch (...) {
        // The connection goes with its run; the worker and the other connections go on.
        close(c);
        throw;
    }
}

LoopWorkers& loop_workers() {
    static LoopWorkers* workers = new LoopWorkers(std::clamp<size_t>(process_cpus(), 1, 16));  // lives as long as the process
    return *workers;
}

}  // namespace tavri::pg_wire
