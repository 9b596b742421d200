// The loop workers of the PostgreSQL port: a few threads serve every plain connection past its
// greeting, so that a worker under load goes from one ready connection to the next without a
// sleep and a wake-up per request. A connection joins the loop's epoll set for good,
// edge-triggered, so a transaction re-arms nothing. The loop has `base` places (one per CPU);
// only a thread holding one waits on the set, and it takes several ready connections per wait
// into its place's batch. Every place waits on the same set, so a worker that the scheduler holds
// back holds back only the connections of its batch, not a share of them all. A worker runs a
// ready connection: it reads what the socket holds until a short read, runs the whole messages
// buffered (run_buffered) and sends the replies. A partial message waits in the connection's
// buffer and holds no thread.
//
// One thread at a time runs a connection, and its messages run in order: a worker claims the
// connection's run mark before it runs it. An event that finds the mark taken leaves a note on
// it instead, and the thread running the connection reads its socket once more before it gives
// the mark back, so bytes that came while its run was ending are not left unserved. Events
// name a connection by its slot and the slot's generation, so an event for a connection that has
// closed meanwhile finds a newer generation and is dropped.
//
// Statements can block: a row lock, a commit's flush, a long query. A worker gives its place
// (with what is left of its batch) to another thread (a parked spare, or a new one)
// before it sleeps in a row lock or a flush (base::notice_wait), and a watcher takes the place of
// a worker that has stayed inside one run for a whole tick (a long query, or a wait nothing
// announced). So blocked workers neither starve the ready connections nor deadlock two
// sessions, one waiting for a lock that the other's COMMIT would release. A thread whose run
// waited keeps its connection as a thread of its own (out of the set meanwhile) while the
// connection's statements keep waiting and its client answers promptly (a session that commits
// over and over hands no place over per statement, and its commits share flushes as before);
// then the connection goes back to the set. A thread whose run ends without a place parks as a
// spare, and a spare that gets no place for a while exits. Past the places and the parked
// spares, every thread is inside the run of a connection of its own: never more threads than
// connections.
// Used by serve_connection; one process-wide set (loop_workers), or one of a test's own.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/src/pg/cancel_keys.h"
#include "server/src/pg/loop.h"
#include "server/src/pg/session.h"
#include "server/src/pg/wire.h"

struct epoll_event;

namespace tavri::pg_wire {

// One connection from its accept: the socket (owned), the stream, the session once start-up has
// made it, its cancel registration and its message loop's state. Run by the start-up thread, then
// by one loop worker at a time.
struct LoopConnection {
    LoopConnection(int socket, std::string peer_text);
    // Rolls back the session's open transaction and closes the socket.
    ~LoopConnection();
    LoopConnection(const LoopConnection&) = delete;
    LoopConnection& operator=(const LoopConnection&) = delete;

    int fd;
    std::string peer;
    PgStream stream;
    std::optional<pg::PgSession> session;
    pg::CancelKey cancel_key;
    LoopState state;
    bool sending = false;  // replies wait for the socket; the buffered messages wait for them
    // Set by the workers: the slot and its generation that its events carry, whether it is in
    // the epoll set now and whether the set also reports it writable.
    uint32_t slot = 0, generation = 0;
    bool in_set = false;
    bool watches_output = false;
};

class LoopWorkers {
  public:
    // Starts `base` workers (at least one) and the watcher; they live as long as the process.
    // A spare exits after `spare_linger` without a place.
    explicit LoopWorkers(size_t base, std::chrono::milliseconds spare_linger = std::chrono::seconds(10));
    LoopWorkers(const LoopWorkers&) = delete;
    LoopWorkers& operator=(const LoopWorkers&) = delete;

    // Takes a connection whose session has sent its first ReadyForQuery (a plain stream): what it
    // has buffered already runs on the calling thread, then it joins the epoll set for good.
    // Closed here when the set refuses it.
    void adopt(std::unique_ptr<LoopConnection> c);

    // The worker threads (spares included), and those inside a run now.
    size_t workers() const { return live_.load(); }
    size_t busy();
    // Events that found their connection running on another thread and left it a note.
    uint64_t noted() const { return noted_.load(); }

    struct Worker;
    struct Place;
    struct Slot;

  private:
    enum class Outcome : uint8_t { Open, Closed };
    void work();
    Place* take_place(Worker& me);
    void give_place(Worker& me);
    void hand_over(Place* p);
    static void on_wait();
    int wait_ready(Place& p);
    Slot& slot(uint32_t index) const;
    LoopConnection* claim(uint64_t tag);
    bool release(LoopConnection* c);
    void serve(LoopConnection* c, uint32_t events);
    Outcome run(LoopConnection* c, uint32_t events);
    bool join_set(LoopConnection* c);
    void leave_set(LoopConnection* c);
    bool watch_output(LoopConnection* c);
    void close(LoopConnection* c);
    void watch();
    void spawn();
    // What the live workers' words say: the runs they have begun in all (a worker that exits
    // takes its count along, which reads as activity) and how many are inside one now.
    struct Activity {
        uint64_t runs = 0;
        size_t in_run = 0;
    };
    Activity activity();

    size_t base_;
    std::chrono::milliseconds spare_linger_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Place>> places_;  // fixed at construction
    std::mutex mu_;
    std::condition_variable spare_cv_;
    std::vector<Place*> free_places_;  // places no thread holds (under mu_)
    size_t spares_ = 0;                // threads parked for a place (under mu_)
    std::vector<std::shared_ptr<Worker>> all_;  // under mu_
    // Connection slots, in chunks that never move or go (events may name a slot at any time).
    static constexpr size_t kSlotChunk = 256, kSlotChunks = 4096;
    std::array<std::atomic<Slot*>, kSlotChunks> slots_{};
    uint32_t slot_count_ = 0;          // under mu_
    std::vector<uint32_t> free_slots_;  // under mu_
    std::atomic<uint64_t> noted_{0};
    std::atomic<size_t> live_{0};    // worker threads
    // Each worker counts its runs and marks the one it is in in its own word, which only the
    // watcher reads besides it: a run writes no counter the workers share.
    std::atomic<bool> watcher_parked_{false};
    std::atomic<uint32_t> kick_{0};
};

// The process's workers, one per CPU this process may run on (at most 16), started at the first
// call.
LoopWorkers& loop_workers();

}  // namespace tavri::pg_wire
