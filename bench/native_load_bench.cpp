// Load generator over the native protocol: starts a tavri-server (TAVRI_SERVER_BIN, else the
// binary beside the bench directory) on a free loopback port with a temporary data directory,
// then drives `ping`, `insert` of a 1 KB document and `find_one` by an indexed field over 1, 64
// and 1000 connections, in JSON and TavWire, and prints throughput and p50/p99 latency.
// NATIVE_BENCH_SECONDS sets the length of each run (default 2); NATIVE_BENCH_CONNS a comma list;
// NATIVE_BENCH_OPS and NATIVE_BENCH_FORMATS comma lists of the operations and formats to run (default
// all); NATIVE_BENCH_SERVER_CPUS a CPU list ("10,11" or "10-13") the server is pinned to. The
// server's process id is printed as "SERVER_PID <pid>" once it answers, for a profiler to attach.
//
// The operation `find_id` reads by "_id": a collection of NATIVE_BENCH_ID_DOCS small documents
// (default 1,000,000) is loaded, and find_one {"_id": N} runs with N among the first, the middle and
// the most recent thousand ids, and on a one-document collection; `rest_id` does the same reads as
// REST GET /api/<c>/documents?q={"_id":N} on the server's HTTP port. Each row is followed by its
// ratio to the one-document figure.
//
// After the ping, insert and find_one runs the server's memory is printed as "MEMORY <rss_kb>
// <hwm_kb> <pss_kb>", read from /proc two seconds after the last client left (the time the
// allocator takes to hand freed pages back).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/document.h"
#include "base/json.h"
#include "bench/native_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_native::call;
using bench_native::connect_to;
using bench_native::Format;
using bench_native::frame_of;

// "10,11" or "10-13,15" as a CPU set; false on a malformed list.
bool parse_cpu_list(std::string_view s, cpu_set_t& set) {
    // `any` stays false for an empty list or one made only of commas, so those are refused too.
    CPU_ZERO(&set);
    bool any = false;
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        if (item.empty()) continue;
        size_t dash = item.find('-');
        // "10-13" gives lo 10 and hi 13, while a plain "15" gives 15 for both.
        int lo = std::atoi(std::string(item.substr(0, dash)).c_str());
        int hi = dash == std::string_view::npos ? lo : std::atoi(std::string(item.substr(dash + 1)).c_str());
        // Refuses reversed ranges such as "13-10", and numbers that a cpu_set_t has no bit for.
        if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
        for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
        any = true;
    }
    return any;
}

// Comma list of names from the environment; empty when unset.
std::vector<std::string> env_list(const char* name) {
    std::vector<std::string> out;
    const char* s = std::getenv(name);
    if (!s) return out;
    // Each pass cuts one name off the front of the view. Empty names are dropped, so "a,,b" gives
    // "a" and "b".
    for (std::string_view v(s); !v.empty();) {
        size_t c = v.find(',');
        if (c != 0) out.emplace_back(v.substr(0, c));
        v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
    }
    return out;
}

// An empty list selects everything, so callers that need an explicit choice must test for
// emptiness themselves.
bool selected(const std::vector<std::string>& list, const char* name) {
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

// Owns the child process and its temporary directory. Both are cleaned up by the destructor, so
// each return from main after the start, failed starts included, goes through it.
struct ServerProcess {
    pid_t pid = -1;
    std::string dir;
    uint16_t port = 0;
    // Must be set before start(), because the child copies it into its environment there.
    uint16_t http_port = 0;  // REST listener when not 0

    bool start(const std::string& bin) {
        cpu_set_t cpus;
        const char* cpu_list = std::getenv("NATIVE_BENCH_SERVER_CPUS");
        // A variable that is set but empty counts as no pinning.
        const bool pin = cpu_list && *cpu_list;
        // Parsed before the fork, so that a bad list is reported by the parent and no child is
        // started.
        if (pin && !parse_cpu_list(cpu_list, cpus)) {
            std::fprintf(stderr, "NATIVE_BENCH_SERVER_CPUS: cannot read '%s'\n", cpu_list);
            return false;
        }
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/tavri_bench_XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::string ready = dir + "/ready";
        pid = ::fork();
        // The child leaves only by exec or _exit. A plain return would run the parent's
        // destructors in the child and remove the directory under it.
        if (pid == 0) {
            // The CPU affinity set here survives exec, so the server and the threads it starts
            // inherit it.
            if (pin && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
            ::setenv("TAVRI_ADDR", "127.0.0.1:0", 1);
            ::setenv("TAVRI_DATA", (dir + "/data").c_str(), 1);
            ::setenv("TAVRI_READY_FILE", ready.c_str(), 1);
            // TAVRI_ADDR asks for port 0, so the kernel picks that port and the parent learns it
            // from the ready file. The HTTP port is instead chosen by the parent beforehand.
            if (http_port) ::setenv("TAVRI_HTTP_PORT", std::to_string(http_port).c_str(), 1);
            std::string log = dir + "/stderr.log";
            if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(127);
            ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl failed; the parent notices the exit in its polling loop.
            _exit(127);
        }
        // Polls every 50 ms, so the server has about 30 seconds to report its address.
        for (int i = 0; i < 600; ++i) {
            // The file is opened anew each round. Until it exists the open fails, getline reads
            // nothing and the loop goes on.
            std::ifstream f(ready);
            std::string line;
            while (std::getline(f, line)) {
                if (line.rfind("addr=", 0) == 0) {
                    port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
                    return true;
                }
            }
            int st;
            // With WNOHANG this only checks the child; if it has already exited, start() fails at
            // once instead of using up the 30 seconds.
            if (::waitpid(pid, &st, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
        }
        // Removed only after waitpid has returned, since a running server could still be writing
        // into it.
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// Dereferences the result without a check, so it is meant for JSON text that this program puts
// together itself.
base::Document parse(const std::string& s) { return *base::parse_json(s); }

// The 940 padding bytes and the other fields make 972 bytes for k = 1; larger keys add a few
// digits.
std::string kilobyte_doc_json(int k) {
    std::string pad(940, 'x');
    return "{\"k\":" + std::to_string(k) + ",\"name\":\"user-" + std::to_string(k) + "\",\"pad\":\"" + pad + "\"}";
}

// Has to stay a multiple of 500, because main seeds the keys in full batches of 500. The lookups
// draw k from 0 to kKeys - 1, so each of them has a document to find.
constexpr int kKeys = 10000;

struct Result {
    double ops_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    uint64_t errors = 0;
};

// One HTTP/1.1 keep-alive exchange; true on status 200 with a Content-Length body.
bool http_call(int fd, const std::string& request, std::string& reply) {
    reply.clear();
    if (!bench_native::write_all(fd, request.data(), request.size())) return false;
    std::string head;
    char buf[4096];
    size_t end;
    // Reads until the blank line that ends the headers. The last recv may bring part of the body
    // along, which is split off below.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return false;
        head.append(buf, static_cast<size_t>(r));
    }
    std::string body = head.substr(end + 4);
    head.resize(end);
    std::string lower = head;
    // Header names are case-insensitive, so the search runs on a lowered copy. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("content-length:");
    if (cl == std::string::npos) {
        // Handing back the headers keeps `reply` non-empty, so run() counts an error but goes on
        // using the connection.
        reply = head;
        return false;
    }
    // 15 is the length of "content-length:"; strtoull skips the space after it.
    size_t want = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
    if (body.size() < want) {
        // Reads exactly the missing bytes, so the next exchange on this connection begins at a new
        // status line.
        size_t have = body.size();
        body.resize(want);
        if (!bench_native::read_all(fd, body.data() + have, want - have)) return false;
    }
    reply = std::move(body);
    return head.compare(0, 12, "HTTP/1.1 200") == 0;
}

// Uses one thread per connection, and each sends its next request only after the reply to the last
// one. Throughput therefore depends on latency as well as on the number of connections. `frames`
// must not be empty.
Result run(uint16_t port, const std::vector<std::string>& frames, int conns, double seconds, bool http = false) {
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
        int fd = connect_to(port);
        // Stops at the first refused connection and measures with those already open; a warning at
        // the end gives the count.
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> errors{0};
    // Each thread appends to its own vector, so no lock is needed. The outer vector gets its full
    // size before any thread starts and is not resized, which keeps the references into it valid.
    std::vector<std::vector<uint32_t>> lat(fds.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < fds.size(); ++t) {
        threads.emplace_back([&, t] {
            std::string reply;
            // Spreads the starting points so that the connections do not send the same frames in
            // step: with 1000 frames, thread 1 starts at 919 and thread 2 at 838.
            size_t i = t * 7919;
            auto& mine = lat[t];
            // Room for 16384 samples up front keeps reallocation out of the early part of the run.
            mine.reserve(1 << 14);
            while (!go.load()) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string& f = frames[i++ % frames.size()];
                auto t0 = Clock::now();
                bool ok = http ? http_call(fds[t], f, reply) : call(fds[t], f, reply);
                // Whole microseconds, rounded down: 1500 ns counts as 1 and 999 ns as 0.
                auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 1000;
                if (!ok) {
                    errors.fetch_add(1);
                    // An empty reply means the connection is gone, so the thread ends without a
                    // sample. A refused request carries on and is still counted in the latencies
                    // and the throughput.
                    if (reply.empty()) break;
                }
                mine.push_back(static_cast<uint32_t>(us));
            }
        });
    }
    auto start = Clock::now();
    // The threads spin until this point, so that all of them start sending together.
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Threads look at the flag only between requests, so each finishes the one in flight. The
    // elapsed time is taken after the joins and so includes those last replies.
    stop.store(true);
    for (auto& th : threads) th.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Result r;
    r.errors = errors.load();
    // Without samples there is nothing to index below, so only the error count is returned.
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.ops_per_s = static_cast<double>(all.size()) / elapsed;
    r.p50_us = all[all.size() / 2];
    // 1000 samples give index 990; a single sample gives index 0.
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    if (static_cast<int>(fds.size()) < conns) std::fprintf(stderr, "only %zu of %d connections opened\n", fds.size(), conns);
    return r;
}

// A loopback port free at the time of the call.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, which makes the kernel assign a free port on bind; getsockname then reads
    // it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Stays 0 when a call fails, and a server started with http_port 0 gets no HTTP port setting.
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Loads `docs` small documents into "ids_big" and one into "ids_one" (ids 1.. in insert order).
bool seed_id_collections(uint16_t port, uint64_t docs) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    std::string reply;
    // Sends documents numbered from `from` to from + n - 1 in one insert_many. The reply lands in
    // the outer variable, so the text of a failure is there for the message below.
    auto many = [&](const char* coll, uint64_t from, uint64_t n) {
        std::string body = std::string(R"({"cmd":"insert_many","collection":")") + coll + R"(","docs":[)";
        for (uint64_t k = from; k < from + n; ++k)
            body += (k > from ? "," : "") + std::string(R"({"n":)") + std::to_string(k) + R"(,"name":"user-)" +
                    std::to_string(k) + R"(","city":"c)" + std::to_string(k % 97) + "\"}";
        body += "]}";
        return call(fd, frame_of(parse(body), Format::Json), reply);
    };
    auto t0 = Clock::now();
    bool ok = many("ids_one", 1, 1);
    // Goes in batches of 5000 with a shorter last one, 12000 documents as 5000, 5000 and 2000, and
    // stops at the first batch that fails.
    for (uint64_t k = 1; ok && k <= docs; k += 5000) ok = many("ids_big", k, std::min<uint64_t>(5000, docs - k + 1));
    if (!ok) std::fprintf(stderr, "id seed failed: %s\n", reply.substr(0, 200).c_str());
    // Progress goes to stderr, which leaves stdout to the result rows.
    std::fprintf(stderr, "loaded %llu documents in %.1f s\n", static_cast<unsigned long long>(docs),
                 std::chrono::duration<double>(Clock::now() - t0).count());
    ::close(fd);
    return ok;
}

// A "Name:   123 kB" figure of a /proc file, 0 when absent.
uint64_t proc_kb(const std::string& path, std::string_view name) {
    std::ifstream f(path);
    // The name passed in includes the colon, so it matches one field exactly. strtoull skips the
    // padding and stops before "kB".
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(name)) return std::strtoull(line.c_str() + name.size(), nullptr, 10);
    return 0;
}

std::string server_binary(const char* argv0) {
    if (const char* b = std::getenv("TAVRI_SERVER_BIN")) return b;
    std::error_code ec;
    // Resolves links to the real binary, then goes up two levels: build/bench/native_load_bench
    // leads to build/tavri-server. If /proc cannot be read, argv[0] is used as it stands.
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) self = argv0;
    return (self.parent_path().parent_path() / "tavri-server").string();
}

// The "_id" reads: per connection count, the one-document collection first, then the first,
// middle and recent thousand ids of the large one, each with its ratio to the first.
int run_by_id(const ServerProcess& server, const std::vector<std::string>& only_ops,
              const std::vector<std::string>& only_formats, uint64_t docs, const std::vector<int>& conn_counts,
              double seconds) {
    struct Where {
        const char* name;
        const char* coll;
        uint64_t from;  // first id of the thousand read
    };
    // With fewer than 1000 documents the range shrinks to what exists, so that the ids drawn stay
    // within the collection.
    const uint64_t span = std::min<uint64_t>(1000, docs);
    // For 1000000 documents, middle starts at 500001 and recent at 999001. The middle start is
    // capped so that its range ends inside the collection: with 1200 documents, 601 would run past
    // the end, so 201 is used. The one-document entry has to come first, as the ratios are taken
    // against it.
    const Where places[] = {{"one_doc", "ids_one", 1},
                            {"first", "ids_big", 1},
                            {"middle", "ids_big", docs / 2 + 1 > docs - span + 1 ? docs - span + 1 : docs / 2 + 1},
                            {"recent", "ids_big", docs - span + 1}};
    std::printf("%llu documents\n", static_cast<unsigned long long>(docs));
    std::printf("%-9s %-8s %-8s %6s %12s %10s %10s %8s %9s\n", "op", "format", "ids", "conns", "ops/s", "p50_us", "p99_us",
                "errors", "ratio");
    struct Road {
        const char* op;
        const char* format;
        bool http;
        Format f;
    } roads[] = {{"find_id", "json", false, Format::Json}, {"find_id", "tavwire", false, Format::TavWire},
                 {"rest_id", "http", true, Format::Json}};
    for (const auto& road : roads) {
        if (!selected(only_ops, road.op)) continue;
        // The HTTP row is chosen by its operation alone; NATIVE_BENCH_FORMATS does not filter it.
        if (!road.http && !selected(only_formats, road.format)) continue;
        for (int conns : conn_counts) {
            // Starts again for each connection count, so ratios compare only runs with the same
            // protocol, format and load.
            double base = 0;
            for (const auto& w : places) {
                std::vector<std::string> frames;
                // Seeding again for each place makes the first, middle and recent ranges read the
                // same sequence of offsets, so that only the position of the ids differs.
                std::mt19937 rng(7);
                for (int i = 0; i < 1000; ++i) {
                    uint64_t id = std::string_view(w.coll) == "ids_one" ? 1 : w.from + rng() % span;
                    std::string q = R"({"_id":)" + std::to_string(id) + "}";
                    if (road.http) {
                        std::string enc;
                        // Percent-encodes everything but letters and digits for the URL: {"_id":5}
                        // becomes %7B%22%5Fid%22%3A5%7D. hex holds three characters and the
                        // terminator.
                        for (char c : q) {
                            char hex[4];
                            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                            enc += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(hex);
                        }
                        frames.push_back(std::string("GET /api/") + w.coll + "/documents?q=" + enc +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                    } else {
                        frames.push_back(frame_of(parse(std::string(R"({"cmd":"find_one","collection":")") + w.coll +
                                                        R"(","query":)" + q + "}"),
                                                  road.f));
                    }
                }
                Result r = run(road.http ? server.http_port : server.port, frames, conns, seconds, road.http);
                if (base == 0) base = r.ops_per_s;
                // How many times slower than the reference this place is: 50000 ops/s against
                // 40000 prints 1.25x. A run without throughput prints 0 instead of dividing by
                // zero.
                double ratio = r.ops_per_s > 0 ? base / r.ops_per_s : 0;
                std::printf("%-9s %-8s %-8s %6d %12.0f %10.0f %10.0f %8llu %8.2fx\n", road.op, road.format, w.name, conns,
                            r.ops_per_s, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.errors), ratio);
                // Repeats the row as plain fields separated by spaces, which are easier for a
                // script to pick up than the aligned table.
                std::printf("RESULT %s %s %s %d %.0f %.0f %.0f\n", road.op, road.format, w.name, conns, r.ops_per_s,
                            r.p50_us, r.p99_us);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    // A thousand connections can exceed the usual soft limit on open files, so it is raised to
    // 8192 or to the hard limit if that is lower. This happens before the fork, so the server
    // inherits it.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 8192) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    double seconds = 2;
    // Runs last at least 0.2 seconds; text that is not a number reads as 0 and ends up there too.
    if (const char* s = std::getenv("NATIVE_BENCH_SECONDS")) seconds = std::max(0.2, std::atof(s));
    std::vector<int> conn_counts = {1, 64, 1000};
    if (const char* s = std::getenv("NATIVE_BENCH_CONNS")) {
        conn_counts.clear();
        for (std::string_view v(s); !v.empty();) {
            size_t c = v.find(',');
            conn_counts.push_back(std::atoi(std::string(v.substr(0, c)).c_str()));
            v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
        }
    }

    const std::vector<std::string> only_ops = env_list("NATIVE_BENCH_OPS");
    const std::vector<std::string> only_formats = env_list("NATIVE_BENCH_FORMATS");
    // selected() accepts everything for an empty list, so without the first test a default run
    // would switch to the "_id" reads. Naming either "_id" operation replaces the ping, insert and
    // find_one runs, even when those are listed as well.
    const bool by_id = !only_ops.empty() && (selected(only_ops, "find_id") || selected(only_ops, "rest_id"));
    uint64_t id_docs = 1000000;
    // At least one document, because the id ranges are drawn with a modulus that would otherwise
    // be 0.
    if (const char* s = std::getenv("NATIVE_BENCH_ID_DOCS")) id_docs = std::max<uint64_t>(1, std::strtoull(s, nullptr, 10));

    ServerProcess server;
    // Comes before start(), which passes the port on to the server.
    if (by_id && selected(only_ops, "rest_id")) server.http_port = free_port();
    std::string bin = server_binary(argv[0]);
    if (!server.start(bin)) {
        std::fprintf(stderr, "cannot start %s\n", bin.c_str());
        return 1;
    }

    // Indexed keys for find_one.
    if (!by_id && selected(only_ops, "find_one")) {
        int fd = connect_to(server.port);
        std::string reply;
        // The collection and its index are created before the documents go in, and a failure of
        // either ends the program, since find_one is meant to measure indexed reads.
        if (fd < 0 || !call(fd, frame_of(parse(R"({"cmd":"create_collection","collection":"users"})"), Format::Json), reply) ||
            !call(fd, frame_of(parse(R"({"cmd":"create_index","collection":"users","field":"k"})"), Format::Json), reply)) {
            std::fprintf(stderr, "setup failed: %s\n", reply.c_str());
            return 1;
        }
        // Seeds keys 0 to 9999 in 20 requests of 500 documents, about half a megabyte each.
        for (int base = 0; base < kKeys; base += 500) {
            std::string docs = "[";
            for (int k = base; k < base + 500; ++k) docs += (k > base ? "," : "") + kilobyte_doc_json(k);
            docs += "]";
            if (!call(fd, frame_of(parse(R"({"cmd":"insert_many","collection":"users","docs":)" + docs + "}"), Format::Json),
                      reply)) {
                std::fprintf(stderr, "seed failed: %s\n", reply.substr(0, 200).c_str());
                return 1;
            }
        }
        ::close(fd);
    }
    std::printf("SERVER_PID %d\n", static_cast<int>(server.pid));
    // Flushed at once, so that a reader on a pipe sees the process id before the runs begin.
    std::fflush(stdout);

    if (by_id) {
        if (!seed_id_collections(server.port, id_docs)) return 1;
        return run_by_id(server, only_ops, only_formats, id_docs, conn_counts, seconds);
    }

    std::printf("%-9s %-8s %6s %12s %10s %10s %8s\n", "op", "format", "conns", "ops/s", "p50_us", "p99_us", "errors");
    for (Format f : {Format::Json, Format::TavWire}) {
        const char* fname = f == Format::Json ? "json" : "tavwire";
        if (!selected(only_formats, fname)) continue;
        // All frames are encoded before the clock starts, so the cost of building requests is not
        // part of the latencies.
        std::vector<std::string> ping{frame_of(parse(R"({"cmd":"ping"})"), f)};
        // The same document is sent every time. "writes" is not emptied between runs, so later
        // connection counts and the second format insert into what earlier runs left.
        std::vector<std::string> insert{
            frame_of(parse(R"({"cmd":"insert","collection":"writes","doc":)" + kilobyte_doc_json(1) + "}"), f)};
        std::vector<std::string> find;
        std::mt19937 rng(42);
        // A fixed sample of 1000 of the seeded keys; the seed is set again for each format, so
        // JSON and TavWire look up the same ones.
        for (int i = 0; i < 1000; ++i)
            find.push_back(frame_of(
                parse(R"({"cmd":"find_one","collection":"users","query":{"k":)" + std::to_string(rng() % kKeys) + "}}"), f));
        struct Op {
            const char* name;
            const std::vector<std::string>* frames;
        } ops[] = {{"ping", &ping}, {"insert", &insert}, {"find_one", &find}};
        for (const auto& op : ops) {
            if (!selected(only_ops, op.name)) continue;
            for (int conns : conn_counts) {
                Result r = run(server.port, *op.frames, conns, seconds);
                std::printf("%-9s %-8s %6d %12.0f %10.0f %10.0f %8llu\n", op.name, fname, conns, r.ops_per_s, r.p50_us,
                            r.p99_us, static_cast<unsigned long long>(r.errors));
                std::printf("RESULT %s %s %d %.0f %.0f %.0f\n", op.name, fname, conns, r.ops_per_s, r.p50_us, r.p99_us);
                std::fflush(stdout);
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The server is still running here; the destructor of `server` stops it when main returns.
    const std::string proc = "/proc/" + std::to_string(server.pid);
    // Prints the current resident size, its peak, and the proportional size, in which shared pages
    // are divided among the processes using them. A figure that cannot be read prints as 0.
    std::printf("MEMORY %llu %llu %llu\n", static_cast<unsigned long long>(proc_kb(proc + "/status", "VmRSS:")),
                static_cast<unsigned long long>(proc_kb(proc + "/status", "VmHWM:")),
                static_cast<unsigned long long>(proc_kb(proc + "/smaps_rollup", "Pss:")));
    return 0;
}
