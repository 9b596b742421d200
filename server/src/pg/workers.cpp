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

// The ready connections one wait takes into its place's batch. The batch belongs to the place,
// so a worker that blocks in one of them hands the rest over with the place.
constexpr int kReadyPerWait = 16;

// A worker's word: the run it is in or last ran (bits 16 and up), the place it holds (bits 2 to
// 15, meant only with kHeld), kHeld and kInRun. The watcher and the notice take a worker's place
// by clearing kHeld with a compare-and-swap, so exactly one of them hands it over, and only from
// the run they saw.
constexpr uint64_t kInRun = 1, kHeld = 2, kPlaceBits = 0xFFFC;
constexpr int kSeqShift = 16;
constexpr uint32_t place_of(uint64_t w) { return static_cast<uint32_t>((w & kPlaceBits) >> 2); }

// A slot's word: its generation (bits 2 and up) and the run mark with its note.
constexpr uint64_t kRunning = 1, kNoted = 2;
constexpr uint64_t slot_word(uint32_t generation) { return static_cast<uint64_t>(generation) << 2; }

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
    // A line of its own: every run writes it, and no other worker's runs should move it.
    alignas(64) std::atomic<uint64_t> word{0};
    bool waited = false;  // a wait was announced during the run (this thread's own)
};

// A place: the ready events its last wait took, used by the thread holding it.
struct LoopWorkers::Place {
    uint32_t index = 0;
    epoll_event ready[kReadyPerWait];
    int count = 0, next = 0;
};

// A connection's slot. Its word is read by any thread holding an event that names it.
struct LoopWorkers::Slot {
    std::atomic<uint64_t> word{0};
    std::atomic<LoopConnection*> conn{nullptr};
};

namespace {
thread_local LoopWorkers::Worker* t_worker = nullptr;

uint64_t tag_of(const LoopConnection& c) { return static_cast<uint64_t>(c.generation) << 32 | c.slot; }
}  // namespace

LoopWorkers::LoopWorkers(size_t base, std::chrono::milliseconds spare_linger)
    : base_(std::clamp<size_t>(base, 1, place_of(kPlaceBits) + 1)), spare_linger_(spare_linger) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "pg loop");
    for (size_t i = 0; i < base_; ++i) {
        auto p = std::make_unique<Place>();
        p->index = static_cast<uint32_t>(i);
        free_places_.push_back(p.get());
        places_.push_back(std::move(p));
    }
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

LoopWorkers::Slot& LoopWorkers::slot(uint32_t index) const {
    return slots_[index / kSlotChunk].load(std::memory_order_acquire)[index % kSlotChunk];
}

void LoopWorkers::adopt(std::unique_ptr<LoopConnection> c) {
    c->stream.use_nonblocking_sends();
    {
        std::lock_guard lock(mu_);
        uint32_t index;
        if (!free_slots_.empty()) {
            index = free_slots_.back();
            free_slots_.pop_back();
        } else if (slot_count_ < kSlotChunk * kSlotChunks) {
            index = slot_count_++;
            if (index % kSlotChunk == 0) slots_[index / kSlotChunk].store(new Slot[kSlotChunk], std::memory_order_release);
        } else {
            base::log("[pg] ", c->peer + ": too many connections in the loop");
            return;  // closed with c
        }
        Slot& s = slot(index);
        c->slot = index;
        c->generation = static_cast<uint32_t>(s.word.load() >> 2);
        s.conn.store(c.get());
        // This thread runs it first: nothing else can name it until it joins a set.
        s.word.store(slot_word(c->generation) | kRunning);
    }
    // Bytes that came behind the start-up messages are already buffered, where epoll cannot see
    // them: they run first.
    serve(c.release(), 0);
}

LoopConnection* LoopWorkers::claim(uint64_t tag) {
    const auto generation = static_cast<uint32_t>(tag >> 32);
    Slot& s = slot(static_cast<uint32_t>(tag));
    uint64_t w = s.word.load();
    for (;;) {
        if ((w >> 2) != generation) return nullptr;  // closed since the event came
        if (w & kRunning) {
            // Another thread runs it: it reads the socket once more before it gives the mark up.
            if (w & kNoted) return nullptr;
            if (s.word.compare_exchange_weak(w, w | kNoted)) {
                noted_.fetch_add(1, std::memory_order_relaxed);
                return nullptr;
            }
            continue;
        }
        if (s.word.compare_exchange_weak(w, w | kRunning)) return s.conn.load();
    }
}

bool LoopWorkers::release(LoopConnection* c) {
    Slot& s = slot(c->slot);
    const uint64_t running = slot_word(c->generation) | kRunning;
    uint64_t w = running;
    if (s.word.compare_exchange_strong(w, slot_word(c->generation))) return true;
    s.word.store(running);  // took the note: the caller runs it again
    return false;
}

int LoopWorkers::wait_ready(Place& p) {
    const auto until = std::chrono::steady_clock::now() + kLookAgainFor;
    do {
        int n = ::epoll_wait(epoll_, p.ready, kReadyPerWait, 0);
        if (n != 0) return n;
    } while (std::chrono::steady_clock::now() < until);
    return ::epoll_wait(epoll_, p.ready, kReadyPerWait, -1);
}

LoopWorkers::Place* LoopWorkers::take_place(Worker& me) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!free_places_.empty()) {
            Place* p = free_places_.back();
            free_places_.pop_back();
            const uint64_t seq = me.word.load() >> kSeqShift;
            me.word.store(seq << kSeqShift | static_cast<uint64_t>(p->index) << 2 | kHeld);
            return p;
        }
        ++spares_;
        const bool timed_out = spare_cv_.wait_for(lock, spare_linger_) == std::cv_status::timeout;
        --spares_;
        if (timed_out && free_places_.empty()) return nullptr;
    }
}

void LoopWorkers::hand_over(Place* p) {
    std::lock_guard lock(mu_);
    free_places_.push_back(p);
    if (spares_ > 0)
        spare_cv_.notify_one();
    else
        spawn();
}

void LoopWorkers::give_place(Worker& me) {
    uint64_t w = me.word.load();
    while (w & kHeld)
        if (me.word.compare_exchange_weak(w, w & ~kHeld)) return hand_over(places_[place_of(w)].get());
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
    Place* place = nullptr;
    for (;;) {
        if (place == nullptr && (place = take_place(*me)) == nullptr) break;
        if (place->next == place->count) {
            const int n = wait_ready(*place);
            if (n <= 0) continue;  // EINTR
            place->count = n;
            place->next = 0;
        }
        const epoll_event ev = place->ready[place->next++];
        LoopConnection* c = claim(ev.data.u64);
        if (c == nullptr) continue;
        const uint64_t w = me->word.load();
        // Sequentially consistent, as the watcher's parking is: either it sees this run in the
        // word, or this thread sees it parked and kicks it.
        me->word.store(((w >> kSeqShift) + 1) << kSeqShift | (w & kPlaceBits) | kHeld | kInRun);
        if (watcher_parked_.load()) {
            kick_.fetch_add(1);
            kick_.notify_one();
        }
        base::run_guarded("[pg] connection handler", [&] { serve(c, ev.events); });
        // The place and what is left of its batch went to another thread meanwhile.
        if (!(me->word.fetch_and(~kInRun) & kHeld)) place = nullptr;
    }
    base::set_wait_notice(nullptr);
    t_worker = nullptr;
    {
        std::lock_guard lock(mu_);
        std::erase(all_, me);
    }
    live_.fetch_sub(1);
}

LoopWorkers::Activity LoopWorkers::activity() {
    Activity a;
    std::lock_guard lock(mu_);
    for (const auto& w : all_) {
        const uint64_t word = w->word.load();
        a.runs += word >> kSeqShift;
        a.in_run += (word & kInRun) != 0;
    }
    return a;
}

size_t LoopWorkers::busy() { return activity().in_run; }

void LoopWorkers::watch() {
    std::vector<std::pair<std::shared_ptr<Worker>, uint64_t>> in_run;
    for (;;) {
        // Parked while nothing runs, until a run begins (it kicks the watcher).
        const uint32_t kicked = kick_.load();
        watcher_parked_.store(true);
        if (activity().in_run == 0) {
            kick_.wait(kicked);
            watcher_parked_.store(false);
            continue;
        }
        watcher_parked_.store(false);
        for (;;) {
            uint64_t runs = 0;
            in_run.clear();
            {
                std::lock_guard lock(mu_);
                for (const auto& w : all_) {
                    const uint64_t word = w->word.load();
                    runs += word >> kSeqShift;
                    if ((word & (kInRun | kHeld)) == (kInRun | kHeld)) in_run.emplace_back(w, word);
                }
            }
            std::this_thread::sleep_for(kTick);
            // A worker still inside the run it was in a tick ago gives its place up: the ready
            // connections get another thread, whatever that run waits for.
            for (auto& [w, word] : in_run)
                if (uint64_t seen = word; w->word.compare_exchange_strong(seen, word & ~kHeld))
                    hand_over(places_[place_of(word)].get());
            if (const Activity now = activity(); now.in_run == 0 && now.runs == runs) break;  // idle: park
        }
    }
}

bool LoopWorkers::join_set(LoopConnection* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | (c->watches_output ? EPOLLOUT : 0u);
    ev.data.u64 = tag_of(*c);
    // Edge-triggered: the add reports what the socket holds already, and every later arrival
    // reports again, so nothing needs arming after a run.
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        base::log("[pg] ", c->peer + ": cannot watch the connection: " + std::strerror(errno));
        return false;
    }
    c->in_set = true;
    return true;
}

void LoopWorkers::leave_set(LoopConnection* c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    c->in_set = false;
}

bool LoopWorkers::watch_output(LoopConnection* c) {
    // The set reports room in the socket's send buffer only from the first time the replies
    // waited for it on (an edge that rarely fires: only after a send found the buffer full).
    if (c->watches_output) return true;
    c->watches_output = true;
    if (!c->in_set) return true;  // join_set adds it so
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = tag_of(*c);
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev) == 0) return true;
    base::log("[pg] ", c->peer + ": cannot watch the connection: " + std::strerror(errno));
    return false;
}

void LoopWorkers::close(LoopConnection* c) {
    if (c->in_set) leave_set(c);
    // A newer generation first: an event still naming the connection finds it and is dropped.
    Slot& s = slot(c->slot);
    s.conn.store(nullptr);
    s.word.store(slot_word(c->generation + 1));
    {
        std::lock_guard lock(mu_);
        free_slots_.push_back(c->slot);
    }
    delete c;
}

void LoopWorkers::serve(LoopConnection* c, uint32_t events) {
    try {
        for (;;) {
            if (run(c, events) == Outcome::Closed) return;
            if (release(c)) return;
            events = EPOLLIN;  // an event came while it ran
        }
    } catch (...) {
        // The connection goes with its run; the worker and the other connections go on.
        close(c);
        throw;
    }
}

LoopWorkers::Outcome LoopWorkers::run(LoopConnection* c, uint32_t events) {
    Worker* me = t_worker;
    if (me) me->waited = false;
    auto fail = [&](const IoError& e) {
        if (e.kind != IoError::Kind::UnexpectedEof) base::log("[pg] ", c->peer + ": " + e.text);
        close(c);
        return Outcome::Closed;
    };
    auto closed = [&] {
        close(c);
        return Outcome::Closed;
    };
    // Back in the set (after a thread kept it), or closed when the set refuses it.
    auto settle = [&] { return c->in_set || join_set(c) ? Outcome::Open : closed(); };
    if (c->sending) {
        auto sent = c->stream.flush_some();
        if (!sent) return fail(sent.error());
        if (!*sent) return settle();
        c->sending = false;
        // What came while the replies waited: its edge has been reported already.
        events |= EPOLLIN;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        if (auto got = c->stream.receive(); !got) return fail(got.error());
    for (int calm = 0;;) {
        auto step = run_buffered(c->stream, *c->session, c->state);
        if (!step) return fail(step.error());
        if (*step == LoopStep::Terminated) return closed();
        if (*step == LoopStep::NeedOutput) {
            c->sending = true;
            return watch_output(c) ? settle() : closed();
        }
        if (c->stream.at_eof()) return closed();
        // The buffer filled up with whole messages before the socket was empty: the rest is
        // there already, and no edge will report it again.
        if (!c->stream.drained()) {
            if (auto got = c->stream.receive(); !got) return fail(got.error());
            continue;
        }
        // A run that waited (a row lock, a flush) gave this thread's place up. The thread stays
        // with its connection as a thread of its own, out of the set, as long as the connection
        // keeps waiting and its client answers promptly: a session that commits or queues for
        // locks over and over then costs no hand-over of a place per statement, and its commits
        // share their flushes as those of threads of their own do. It goes back to the set after
        // kCalmRuns runs without a wait, or when its client is slow to send. A run the watcher
        // took the place of without a wait (a long query) goes back at once.
        if (me == nullptr || (me->word.load() & kHeld)) break;
        if (me->waited)
            calm = 0;
        else if (c->in_set || ++calm >= kCalmRuns)
            break;
        if (c->in_set) leave_set(c);
        pollfd p{c->fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(kKeepFor.count()));
        if (ready <= 0) break;  // slow, or EINTR: the loop takes it on
        me->waited = false;
        if (auto got = c->stream.receive(); !got) return fail(got.error());
    }
    return settle();
}

LoopWorkers& loop_workers() {
    static LoopWorkers* workers = new LoopWorkers(std::clamp<size_t>(base::usable_cpus(), 1, 16));  // lives as long as the process
    return *workers;
}

}  // namespace tavri::pg_wire
