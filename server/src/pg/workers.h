// The loop workers of the PostgreSQL port: a few threads serve every plain connection past its
// greeting from one epoll set, so that a worker under load goes from one ready connection to the
// next without a sleep and a wake-up per request. A worker takes a connection whose socket is
// readable (or writable again while its replies wait), runs the whole messages it has buffered
// (run_buffered), sends the replies and arms it again. A partial message waits in the
// connection's buffer and holds no thread. A connection is armed one-shot, so one worker at a time
// runs it and its messages run in order.
//
// Statements can block: a row lock, a commit's flush, a long query. The loop has `base` places
// (one per CPU); only a worker holding one takes connections from the epoll set. A worker gives
// its place to another thread (a parked spare, or a new one) before it sleeps in a row lock or a
// flush (base::notice_wait), and a watcher takes the place of a worker that has stayed inside one
// run for a whole tick (a long query, or a wait nothing announced). So blocked workers neither
// starve the ready connections nor deadlock two sessions, one waiting for a lock that the other's
// COMMIT would release. A thread whose run waited keeps its connection as a thread of its own
// while the connection's statements keep waiting and its client answers promptly (a session that
// commits over and over hands no place over per statement, and its commits share flushes as
// before); then it gives the connection back to the loop. A thread whose run ends without a
// place parks as a spare, and a spare that gets no place for a while exits. Past the places and
// the parked spares, every thread is inside the run of a connection of its own: never more
// threads than connections.
// Used by serve_connection; one process-wide set (loop_workers), or one of a test's own.
#pragma once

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
    bool armed = false;    // in the epoll set
    bool sending = false;  // replies wait for the socket; the buffered messages wait for them
};

class LoopWorkers {
  public:
    // Starts `base` workers (at least one) and the watcher; they live as long as the process.
    // A spare exits after `spare_linger` without a place.
    explicit LoopWorkers(size_t base, std::chrono::milliseconds spare_linger = std::chrono::seconds(10));
    LoopWorkers(const LoopWorkers&) = delete;
    LoopWorkers& operator=(const LoopWorkers&) = delete;

    // Takes a connection whose session has sent its first ReadyForQuery (a plain stream): what it
    // has buffered already runs on the calling thread, then it joins the epoll set. Closed here
    // when the epoll set refuses it.
    void adopt(std::unique_ptr<LoopConnection> c);

    // The worker threads (spares included), and those inside a run now.
    size_t workers() const { return live_.load(); }
    size_t busy() const { return busy_.load(); }

    struct Worker;

  private:
    void work();
    bool take_place(Worker& me);
    void give_place(Worker& me);
    static void on_wait();
    int wait_one(epoll_event& ev);
    void serve(LoopConnection* c, uint32_t events);
    void arm(LoopConnection* c);
    void close(LoopConnection* c);
    void watch();
    void spawn();

    size_t base_;
    std::chrono::milliseconds spare_linger_;
    int epoll_ = -1;
    std::mutex mu_;
    std::condition_variable spare_cv_;
    size_t held_ = 0;    // places held (under mu_), at most base_
    size_t spares_ = 0;  // threads parked for a place (under mu_)
    std::vector<std::shared_ptr<Worker>> all_;  // under mu_
    std::atomic<size_t> live_{0};    // worker threads
    std::atomic<size_t> busy_{0};    // workers inside a run
    std::atomic<uint64_t> runs_{0};  // runs begun
    std::atomic<bool> watcher_parked_{false};
    std::atomic<uint32_t> kick_{0};
};

// The process's workers, one per CPU this process may run on (at most 16), started at the first
// call.
LoopWorkers& loop_workers();

}  // namespace tavri::pg_wire
