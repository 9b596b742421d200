#include "server/src/pg/workers.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/wait_notice.h"

namespace tavri::pg_wire {

namespace {

// How long the watcher lets every worker stay inside one run before it starts another: long next
// to a point read (tens of microseconds), short next to a wait a client would notice.
constexpr auto kTick = std::chrono::milliseconds(2);

// A thread that kept a waiting connection (see serve) gives it back to the loop after this many
// runs in a row without a wait, or once its client has sent nothing for kKeepFor.
constexpr int kCalmRuns = 16;
constexpr auto kKeepFor = std::chrono::milliseconds(100);

// Under steady load the next request comes within microseconds of the last reply, and a worker
// that slept for it would pay the wake-up on every one; a base worker looks this long first.
constexpr auto kLookAgainFor = std::chrono::microseconds(30);

}  // namespace

LoopConnection::LoopConnection(int socket, std::string peer_text)
    : fd(socket), peer(std::move(peer_text)), stream(socket) {}

LoopConnection::~LoopConnection() {
    if (session && session->tx_id) session->engine->abort_transaction(*session->tx_id);
    ::close(fd);
}

// A worker's state as the watcher and the notice see it.
struct LoopWorkers::Worker {
    LoopWorkers* owner = nullptr;
    std::atomic<bool> has_place{false};
    std::atomic<bool> in_run{false};
    std::atomic<uint64_t> run_seq{0};
    bool waited = false;  // a wait was announced during the run (this thread's own)
};

namespace {
thread_local LoopWorkers::Worker* t_worker = nullptr;
}  // namespace

LoopWorkers::LoopWorkers(size_t base, std::chrono::milliseconds spare_linger)
    : base_(std::max<size_t>(base, 1)), spare_linger_(spare_linger) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "pg loop");
    for (size_t i = 0; i < base_; ++i) spawn();
    base::spawn_named("pg-loop-watch", [this] { watch(); }).detach();
}

void LoopWorkers::spawn() {
    live_.fetch_add(1);
    try {
        base::spawn_named("pg-loop", [this] { work(); }).detach();
    } catch (const std::system_error& e) {
        live_.fetch_sub(1);
        base::log("[pg] ", std::string("failed to start a loop worker: ") + e.what());
    }
}

void LoopWorkers::adopt(std::unique_ptr<LoopConnection> c) {
    c->stream.use_nonblocking_sends();
    // Bytes that came behind the start-up messages are already buffered, where epoll cannot see
    // them: they run first.
    serve(c.release(), 0);
}

int LoopWorkers::wait_one(epoll_event& ev) {
    // One event at a time: a worker that holds several ready connections and blocks on the first
    // would keep the others waiting.
    const auto until = std::chrono::steady_clock::now() + kLookAgainFor;
    do {
        int n = ::epoll_wait(epoll_, &ev, 1, 0);
        if (n != 0) return n;
    } while (std::chrono::steady_clock::now() < until);
    return ::epoll_wait(epoll_, &ev, 1, -1);
}

bool LoopWorkers::take_place(Worker& me) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (held_ < base_) {
            ++held_;
            me.has_place.store(true);
            return true;
        }
        ++spares_;
        const bool timed_out = spare_cv_.wait_for(lock, spare_linger_) == std::cv_status::timeout;
        --spares_;
        if (timed_out && held_ >= base_) return false;
    }
}

void LoopWorkers::give_place(Worker& me) {
    if (!me.has_place.exchange(false)) return;
    std::lock_guard lock(mu_);
    --held_;
    if (spares_ > 0)
        spare_cv_.notify_one();
    else
        spawn();
}

void LoopWorkers::on_wait() {
    if (Worker* w = t_worker) {
        w->waited = true;
        w->owner->give_place(*w);
    }
}

void LoopWorkers::work() {
    auto me = std::make_shared<Worker>();
    me->owner = this;
    {
        std::lock_guard lock(mu_);
        all_.push_back(me);
    }
    t_worker = me.get();
    base::set_wait_notice(&LoopWorkers::on_wait);
    for (;;) {
        if (!me->has_place.load() && !take_place(*me)) break;
        epoll_event ev{};
        if (wait_one(ev) <= 0) continue;  // EINTR
        runs_.fetch_add(1);
        me->run_seq.fetch_add(1);
        me->in_run.store(true);
        busy_.fetch_add(1);
        if (watcher_parked_.load()) {
            kick_.fetch_add(1);
            kick_.notify_one();
        }
        base::run_guarded("[pg] connection handler", [&] { serve(static_cast<LoopConnection*>(ev.data.ptr), ev.events); });
        busy_.fetch_sub(1);
        me->in_run.store(false);
    }
    base::set_wait_notice(nullptr);
    t_worker = nullptr;
    {
        std::lock_guard lock(mu_);
        std::erase(all_, me);
    }
    live_.fetch_sub(1);
}

void LoopWorkers::watch() {
    std::vector<std::pair<std::shared_ptr<Worker>, uint64_t>> in_run;
    for (;;) {
        // Parked while nothing runs, until a run begins (it kicks the watcher).
        const uint32_t kicked = kick_.load();
        watcher_parked_.store(true);
        if (busy_.load() == 0) {
            kick_.wait(kicked);
            watcher_parked_.store(false);
            continue;
        }
        watcher_parked_.store(false);
        for (;;) {
            const uint64_t runs = runs_.load();
            in_run.clear();
            {
                std::lock_guard lock(mu_);
                for (const auto& w : all_)
                    if (w->in_run.load() && w->has_place.load()) in_run.emplace_back(w, w->run_seq.load());
            }
            std::this_thread::sleep_for(kTick);
            // A worker still inside the run it was in a tick ago gives its place up: the ready
            // connections get another thread, whatever that run waits for.
            for (auto& [w, seq] : in_run)
                if (w->in_run.load() && w->run_seq.load() == seq) give_place(*w);
            if (busy_.load() == 0 && runs_.load() == runs) break;  // idle: park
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
        base::log("[pg] ", c->peer + ": cannot watch the connection: " + std::strerror(errno));
        close(c);
    }
}

void LoopWorkers::close(LoopConnection* c) {
    if (c->armed) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    delete c;
}

void LoopWorkers::serve(LoopConnection* c, uint32_t events) {
    Worker* me = t_worker;
    if (me) me->waited = false;
    auto fail = [&](const IoError& e) {
        if (e.kind != IoError::Kind::UnexpectedEof) base::log("[pg] ", c->peer + ": " + e.text);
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
        for (int calm = 0;;) {
            auto step = run_buffered(c->stream, *c->session, c->state);
            if (!step) return fail(step.error());
            if (*step == LoopStep::Terminated) return close(c);
            if (*step == LoopStep::NeedOutput) {
                c->sending = true;
                return arm(c);
            }
            if (c->stream.at_eof()) return close(c);
            // A run that waited (a row lock, a flush) gave this thread's place up. The thread
            // stays with its connection as a thread of its own, as long as the connection keeps
            // waiting and its client answers promptly: a session that commits or queues for locks
            // over and over then costs no hand-over of a place per statement, and its commits
            // share their flushes as those of threads of their own do. It goes back to the loop
            // after kCalmRuns runs without a wait, or when its client is slow to send.
            if (me == nullptr || me->has_place.load()) break;
            calm = me->waited ? 0 : calm + 1;
            if (calm >= kCalmRuns) break;
            pollfd p{c->fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(kKeepFor.count()));
            if (ready <= 0) break;  // slow, or EINTR: the loop takes it on
            me->waited = false;
            if (auto got = c->stream.receive(); !got) return fail(got.error());
        }
        arm(c);
    } catch (...) {
        // The connection goes with its run; the worker and the other connections go on.
        close(c);
        throw;
    }
}

LoopWorkers& loop_workers() {
    static LoopWorkers* workers = new LoopWorkers(std::clamp<size_t>(base::usable_cpus(), 1, 16));  // lives as long as the process
    return *workers;
}

}  // namespace tavri::pg_wire
