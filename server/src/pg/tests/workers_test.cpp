// The loop workers over socket pairs, with a stand-in engine whose "WAIT" blocks until another
// session's "OPEN" and whose "STALL" blocks until the test lets it go: blocked runs must not
// starve or deadlock the other connections, a place taken from a stalled run must go on serving the others,
// bytes that come while a run ends must be served, and a partial message must hold no worker.
#include "server/src/pg/workers.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavri::pg_wire {
namespace {

// Statements: "WAIT" (blocks until the gate opens; gives up after a minute), "OPEN", "STALL"
// (blocks, announcing nothing, until `let_go`; gives up after a minute) and any other text, which
// answer one row.
struct GateBackend : pg::SqlBackend {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool stalled = false, let_go = false;

    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& sql, const std::vector<sql::Value>&,
                                                              std::optional<uint64_t>&) override {
        std::unique_lock lock(mu);
        if (sql == "WAIT" && !cv.wait_for(lock, std::chrono::minutes(1), [&] { return open; }))
            return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, "the gate never opened"));
        if (sql == "STALL") {
            stalled = true;
            cv.notify_all();
            if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return let_go; }))
                return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, "never let go"));
        }
        if (sql == "OPEN") {
            open = true;
            cv.notify_all();
        }
        std::vector<sql::StatementResult> out;
        out.push_back(sql::StatementResult::make_rows({"n"}, {0}, {{sql::Value::integer(1)}}));
        return out;
    }
    void abort_transaction(uint64_t) override {}
    sql::SqlResult<bool> parse_read_only(const std::string&) override { return true; }
    sql::SqlResult<pg::StatementDescriptors> prepare_described(const std::string&) override {
        return std::make_shared<const std::vector<pg::StatementDescriptor>>(1);
    }
    std::vector<uint32_t> infer_parameter_types(const std::string&, std::vector<uint32_t> declared) override {
        return declared;
    }
    std::vector<sql::Table> list_tables() override { return {}; }
    std::vector<std::pair<std::string, std::string>> list_views() override { return {}; }
    std::vector<sql::IndexDef> list_indexes() override { return {}; }
    std::optional<sql::Table> table_def(const std::string&) override { return std::nullopt; }
    sql::SqlResult<uint64_t> table_store(const std::string&) override { return 0; }
};

std::string query(const std::string& text) {
    std::string m = "Q";
    uint32_t len = static_cast<uint32_t>(text.size() + 5);
    for (int k = 3; k >= 0; --k) m.push_back(static_cast<char>((len >> (8 * k)) & 0xFF));
    return m + text + '\0';
}

class WorkersTest : public ::testing::Test {
  protected:
    // A set of its own for each test with one base worker, so that a run holding it shows; never
    // destroyed (its threads outlive the test), as the process's own set.
    LoopWorkers& workers() { return *workers_; }
    LoopWorkers* workers_ = new LoopWorkers(1);

    void TearDown() override {
        for (int fd : clients_) ::close(fd);
    }

    // A connection past its greeting, handed to the workers (with a send buffer of `send_buffer`
    // bytes when one is given); the client's end.
    int connect(int send_buffer = 0) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (send_buffer > 0) ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // A reply that never comes fails the test instead of hanging it.
        timeval tv{120, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server_end_ = fds[1];
        auto c = std::make_unique<LoopConnection>(fds[1], "test");
        c->session.emplace("alice", "tavri", server::Role::Admin, backend_);
        workers().adopt(std::move(c));
        clients_.push_back(fds[0]);
        return fds[0];
    }

    static void send(int fd, const std::string& bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The message types up to and including ReadyForQuery ("" when the connection ended first).
    static std::string until_ready(int fd) {
        std::string types;
        for (;;) {
            char head[5];
            size_t got = 0;
            while (got < 5) {
                ssize_t n = ::read(fd, head + got, 5 - got);
                if (n <= 0) return "";
                got += static_cast<size_t>(n);
            }
            uint32_t len = 0;
            for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
            std::string body(len - 4, '\0');
            for (got = 0; got < body.size();) {
                ssize_t n = ::read(fd, body.data() + got, body.size() - got);
                if (n <= 0) return "";
                got += static_cast<size_t>(n);
            }
            types.push_back(head[0]);
            if (head[0] == 'Z') return types;
        }
    }

    // Waits (at most a minute) until `done` holds.
    template <typename F>
    static bool eventually(F done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::shared_ptr<GateBackend> backend_ = std::make_shared<GateBackend>();
    std::vector<int> clients_;
    int server_end_ = -1;  // the server's end of the last connection
};

TEST_F(WorkersTest, BlockedRunsStarveNoOneAndTheirReleaseGetsAWorker) {
    // More blocked sessions than workers: the session that would free them, and one that only
    // reads, still get a worker.
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(connect());
        send(waiting.back(), query("WAIT"));
    }
    int reader = connect();
    send(reader, query("SELECT"));
    EXPECT_EQ(until_ready(reader), "TDCZ");
    {
        std::lock_guard lock(backend_->mu);
        EXPECT_FALSE(backend_->open) << "the reader was answered while the others still waited";
    }
    int opener = connect();
    send(opener, query("OPEN"));
    EXPECT_EQ(until_ready(opener), "TDCZ");
    for (int fd : waiting) EXPECT_EQ(until_ready(fd), "TDCZ");
}

TEST_F(WorkersTest, APlaceTakenFromAStalledRunServesTheOthersAndTheRunReadsWhatCameMeanwhile) {
    // One place. The stalled run announces nothing: the watcher gives its place to a new thread.
    int stalled = connect();
    int bystander = connect();
    send(stalled, query("STALL"));
    {
        std::unique_lock lock(backend_->mu);
        ASSERT_TRUE(backend_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return backend_->stalled; }));
    }
    ASSERT_TRUE(eventually([&] { return workers().workers() >= 2; })) << "the watcher never took the place";
    send(bystander, query("SELECT"));
    EXPECT_EQ(until_ready(bystander), "TDCZ") << "nothing served the others";

    // A query that comes while the stalled run is still in its statement: the place's new thread
    // sees it, finds the connection running and leaves it a note. When the run ends, nothing
    // will report those bytes again; the run must read them before it lets the connection go.
    const uint64_t noted = workers().noted();
    send(stalled, query("SELECT"));
    ASSERT_TRUE(eventually([&] { return workers().noted() > noted; }));
    timeval tv{5, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
        std::lock_guard lock(backend_->mu);
        backend_->let_go = true;
        backend_->cv.notify_all();
    }
    EXPECT_EQ(until_ready(stalled), "TDCZ");
    EXPECT_EQ(until_ready(stalled), "TDCZ") << "the query that came during the run was never served";
    send(bystander, query("SELECT"));
    EXPECT_EQ(until_ready(bystander), "TDCZ");
}

TEST_F(WorkersTest, WhatIsLeftOfABlockedRunsBatchGoesWithItsPlace) {
    // Two connections ready at once, written back to back while the one worker sleeps: its wait
    // most often takes both into its place's batch, and the first blocks. The second's event has
    // been taken from the set, so only the batch that goes with the place can still serve it.
    int blocked = connect();
    int reader = connect();
    timeval tv{10, 0};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(eventually([&] { return workers().busy() == 0; }));
    const std::string wait = query("WAIT"), select = query("SELECT");
    send(blocked, wait);
    send(reader, select);
    EXPECT_EQ(until_ready(reader), "TDCZ") << "the rest of the blocked run's batch was never served";
    int opener = connect();
    send(opener, query("OPEN"));
    EXPECT_EQ(until_ready(opener), "TDCZ");
    EXPECT_EQ(until_ready(blocked), "TDCZ");
}

TEST_F(WorkersTest, ABatchLongerThanTheReadBufferIsServedWhole) {
    {
        std::lock_guard lock(backend_->mu);
        backend_->open = true;
    }
    // One write of more whole queries than the read buffer holds: a read stops with the buffer
    // full and the rest still in the socket, which no new edge will report.
    int client = connect();
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += query("SELECT " + std::string(200, 'x'));
    send(client, batch);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(until_ready(client), "TDCZ") << "reply " << i;
}

TEST_F(WorkersTest, RepliesThatWaitForRoomGoOutWhenTheClientReads) {
    {
        std::lock_guard lock(backend_->mu);
        backend_->open = true;
    }
    // Far more replies than the server's send buffer holds. The client reads none until the
    // server's end is full and every run has ended: then only the socket's report of room brings
    // the connection back.
    int client = connect(4096);
    const int server = server_end_;
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string batch;
    for (int i = 0; i < 2000; ++i) batch += query("SELECT");
    send(client, batch);
    int room = 0;
    socklen_t size = sizeof room;
    ASSERT_EQ(::getsockopt(server, SOL_SOCKET, SO_SNDBUF, &room, &size), 0);
    ASSERT_TRUE(eventually([&] {
        int queued = 0;
        return ::ioctl(server, TIOCOUTQ, &queued) == 0 && queued >= room && workers().busy() == 0;
    })) << "the server's send buffer never filled";
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(until_ready(client), "TDCZ") << "reply " << i;
    send(client, query("SELECT"));
    EXPECT_EQ(until_ready(client), "TDCZ");
}

TEST_F(WorkersTest, AHalfMessageHoldsNoWorker) {
    {
        std::lock_guard lock(backend_->mu);
        backend_->open = true;
    }
    // Every run ends while the stalled client's message is incomplete: none waits for its bytes.
    auto runs_end = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (workers().busy() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return workers().busy() == 0;
    };
    int stalled = connect();
    int other = connect();
    const std::string q = query("SELECT");
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 3}, {3, 7}}) {  // inside the header; one byte of the text
        send(stalled, q.substr(from, to - from));
        for (int i = 0; i < 20; ++i) {
            send(other, query("SELECT"));
            EXPECT_EQ(until_ready(other), "TDCZ");
        }
        EXPECT_TRUE(runs_end()) << "a worker waits on the stalled client after " << to << " bytes";
    }
    send(stalled, q.substr(7));
    EXPECT_EQ(until_ready(stalled), "TDCZ");
}

}  // namespace
}  // namespace tavri::pg_wire
