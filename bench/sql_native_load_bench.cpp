// Load generator for the SQL engine over the native protocol, against a running tavri-server on a
// loopback port (SQL_BENCH_PORT). Each connection prepares its statements once, then runs one
// workload as fast as it can: "point" (SELECT v FROM t WHERE id = $1, ids 1..SQL_BENCH_ROWS) or
// "tpcb" (pgbench's TPC-B-like transaction on the pgbench_* tables at SQL_BENCH_SCALE: BEGIN, three
// UPDATEs, a SELECT and an INSERT, COMMIT; a failed step rolls the transaction back and counts as an
// error). Prints "RESULT workload conns tps p50_us p99_us errors" for each count of SQL_BENCH_CONNS
// (default 1,16,64), SQL_BENCH_SECONDS each (default 5), in SQL_BENCH_FORMAT json or tavwire.
// Without SQL_BENCH_PORT it does nothing and succeeds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/document.h"
#include "bench/native_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_native::call;
using bench_native::connect_to;
using bench_native::Format;
using bench_native::frame_of;

struct Config {
    uint16_t port = 0;
    std::string workload;
    int64_t rows = 10'000'000;
    int64_t scale = 64;
    double seconds = 5;
    Format format = Format::TavWire;
};

// Requests name the SQL engine: prepare and exec reach it only so.
base::Document request(std::string_view cmd, std::string_view key, base::Document value) {
    base::Object o;
    o.push_back_unchecked("cmd", base::Document(cmd));
    o.push_back_unchecked("engine", base::Document("sql"));
    o.push_back_unchecked(std::string(key), std::move(value));
    return base::Document(std::move(o));
}

base::Document exec_request(int64_t stmt, base::Array params) {
    base::Object o;
    o.push_back_unchecked("cmd", base::Document("exec"));
    o.push_back_unchecked("engine", base::Document("sql"));
    o.push_back_unchecked("stmt", base::Document(stmt));
    o.push_back_unchecked("params", base::Document(std::move(params)));
    return base::Document(std::move(o));
}

// The statement id of a prepare reply (always asked for in JSON), or -1.
int64_t prepare(int fd, const std::string& sql) {
    std::string reply;
    if (!call(fd, frame_of(request("prepare", "sql", base::Document(sql)), Format::Json), reply)) {
        std::fprintf(stderr, "prepare failed: %s\n  %s\n", sql.c_str(), reply.substr(0, 300).c_str());
        return -1;
    }
    size_t at = reply.find("\"stmt\":");
    return at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + 7);
}

// One connection's statements and the transaction it repeats.
class Session {
public:
    Session(const Config& c, int fd, uint32_t seed) : c_(c), fd_(fd), rng_(seed) {}

    bool setup() {
        if (c_.workload == "point") {
            stmts_.push_back(prepare(fd_, "SELECT v FROM t WHERE id = $1"));
        } else {
            for (const char* s : {"UPDATE pgbench_accounts SET abalance = abalance + $1 WHERE aid = $2",
                                  "SELECT abalance FROM pgbench_accounts WHERE aid = $1",
                                  "UPDATE pgbench_tellers SET tbalance = tbalance + $1 WHERE tid = $2",
                                  "UPDATE pgbench_branches SET bbalance = bbalance + $1 WHERE bid = $2",
                                  "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) "
                                  "VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP)"})
                stmts_.push_back(prepare(fd_, s));
            begin_ = frame_of(request("sql", "sql", base::Document("BEGIN")), c_.format);
            commit_ = frame_of(request("sql", "sql", base::Document("COMMIT")), c_.format);
            rollback_ = frame_of(request("sql", "sql", base::Document("ROLLBACK")), c_.format);
        }
        return std::ranges::all_of(stmts_, [](int64_t id) { return id >= 0; });
    }

    // One transaction; false when it failed. `dead` is set when the connection is gone.
    bool once(bool& dead) {
        auto rand = [this](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); };
        auto exec = [&](size_t i, base::Array params) {
            bool ok = call(fd_, frame_of(exec_request(stmts_[i], std::move(params)), c_.format), reply_);
            if (!ok && reply_.empty()) dead = true;
            return ok;
        };
        if (c_.workload == "point") return exec(0, {base::Document(rand(1, c_.rows))});
        int64_t aid = rand(1, 100000 * c_.scale), bid = rand(1, c_.scale), tid = rand(1, 10 * c_.scale);
        int64_t delta = rand(-5000, 5000);
        if (!call(fd_, begin_, reply_)) {
            dead = reply_.empty();
            return false;
        }
        bool ok = exec(0, {base::Document(delta), base::Document(aid)}) && exec(1, {base::Document(aid)}) &&
                  exec(2, {base::Document(delta), base::Document(tid)}) &&
                  exec(3, {base::Document(delta), base::Document(bid)}) &&
                  exec(4, {base::Document(tid), base::Document(bid), base::Document(aid), base::Document(delta)});
        if (ok && call(fd_, commit_, reply_)) return true;
        if (dead) return false;
        if (!ok) call(fd_, rollback_, reply_);
        if (errors_printed_++ < 3) std::fprintf(stderr, "transaction failed: %s\n", reply_.substr(0, 300).c_str());
        return false;
    }

private:
    const Config& c_;
    int fd_;
    std::mt19937_64 rng_;
    std::vector<int64_t> stmts_;
    std::string begin_, commit_, rollback_, reply_;
    int errors_printed_ = 0;
};

struct Result {
    double tps = 0;
    double p50_us = 0;
    double p99_us = 0;
    uint64_t errors = 0;
};

Result run(const Config& c, int conns) {
    std::vector<int> fds;
    std::vector<Session> sessions;
    for (int i = 0; i < conns; ++i) {
        int fd = connect_to(c.port);
        if (fd < 0) break;
        fds.push_back(fd);
        sessions.emplace_back(c, fd, 7919u * static_cast<uint32_t>(i) + 1);
    }
    Result r;
    for (auto& s : sessions) {
        if (!s.setup()) {
            for (int fd : fds) ::close(fd);
            r.errors = 1;
            return r;
        }
    }
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> errors{0};
    std::vector<std::vector<uint32_t>> lat(sessions.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sessions.size(); ++t) {
        threads.emplace_back([&, t] {
            auto& mine = lat[t];
            mine.reserve(1 << 14);
            while (!go.load()) std::this_thread::yield();
            bool dead = false;
            while (!dead && !stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                bool ok = sessions[t].once(dead);
                auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 1000;
                if (ok) mine.push_back(static_cast<uint32_t>(us));
                else errors.fetch_add(1);
            }
        });
    }
    auto start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
    stop.store(true);
    for (auto& th : threads) th.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    r.errors = errors.load();
    if (static_cast<int>(fds.size()) < conns) std::fprintf(stderr, "only %zu of %d connections opened\n", fds.size(), conns);
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.tps = static_cast<double>(all.size()) / elapsed;
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

std::vector<int> int_list(const char* s) {
    std::vector<int> out;
    for (std::string_view v(s); !v.empty();) {
        size_t c = v.find(',');
        out.push_back(std::atoi(std::string(v.substr(0, c)).c_str()));
        v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
    }
    return out;
}

}  // namespace

int main() {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 8192) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    Config c;
    const char* port = std::getenv("SQL_BENCH_PORT");
    const char* workload = std::getenv("SQL_BENCH_WORKLOAD");
    // Run without a server to drive (as scripts/run-bench runs every benchmark), it says so and
    // succeeds; bench/sql_compare.sh starts the server and loads the tables it reads.
    if (!port) {
        std::printf("skipped: SQL_BENCH_PORT names no server (bench/sql_compare.sh runs this)\n");
        return 0;
    }
    if (!workload || (std::string_view(workload) != "point" && std::string_view(workload) != "tpcb")) {
        std::fprintf(stderr, "set SQL_BENCH_WORKLOAD to point or tpcb\n");
        return 2;
    }
    c.port = static_cast<uint16_t>(std::atoi(port));
    c.workload = workload;
    if (const char* s = std::getenv("SQL_BENCH_ROWS")) c.rows = std::max<int64_t>(1, std::atoll(s));
    if (const char* s = std::getenv("SQL_BENCH_SCALE")) c.scale = std::max<int64_t>(1, std::atoll(s));
    if (const char* s = std::getenv("SQL_BENCH_SECONDS")) c.seconds = std::max(0.2, std::atof(s));
    if (const char* s = std::getenv("SQL_BENCH_FORMAT"); s && std::string_view(s) == "json") c.format = Format::Json;
    std::vector<int> conns = int_list(std::getenv("SQL_BENCH_CONNS") ? std::getenv("SQL_BENCH_CONNS") : "1,16,64");
    for (int n : conns) {
        Result r = run(c, n);
        std::printf("RESULT %s %d %.0f %.0f %.0f %llu\n", c.workload.c_str(), n, r.tps, r.p50_us, r.p99_us,
                    static_cast<unsigned long long>(r.errors));
        std::fflush(stdout);
    }
    return 0;
}
