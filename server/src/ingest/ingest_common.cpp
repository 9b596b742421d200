/*
 * Carries a log record from a UDP socket to the store for the listeners that share this code. At
 * start-up route_target settles the destination and open_listeners binds the sockets the receivers
 * read. Writers then loop over next_batch and hand each batch to store_records, which sorts out
 * what the engine will not take. Refusals is the state the threads share: atomics hold its total
 * and the last log time of each reason, so add needs no lock.
 */
#include "server/src/ingest/ingest_common.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/src/common/core_settings.h"
#include "server/src/common/server_metrics.h"

namespace tavri::ingest {

// Halving rounds down, which makes the floor of 2 matter: 16 processors give 8 receivers and 4
// writers, 5 give 5 and 2, and 1 gives 1 and 2.
WorkerCounts worker_counts(long p) {
    WorkerCounts w;
    w.receivers = p <= 0 ? 4 : static_cast<unsigned>(std::min<long>(p, 8));
    w.writers = std::max(w.receivers / 2, 2u);
    return w;
}

WorkerCounts worker_counts() { return worker_counts(::sysconf(_SC_NPROCESSORS_ONLN)); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Rounds down rather than towards zero, so that frac stays between 0 and 999,999,999 for times
    // before 1970 too: -1 ns gives secs -1 and frac 999,999,999.
    int64_t secs = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
    int64_t frac = ns - secs * 1'000'000'000;
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char f[16];
        // Tested from coarse to fine, so the first exact division gives the shortest text:
        // 120,000,000 ns prints .120, 5,000 prints .000005 and 7 prints .000000007.
        if (frac % 1'000'000 == 0)
            std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
        else if (frac % 1000 == 0)
            std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1000));
        else
            std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
        out += f;
    }
    return out + "+00:00";
}

// The caller owns the returned descriptor. A failure after its creation closes it, and errno is
// read before that close can change it.
std::expected<int, std::string> open_listener(uint16_t port, int rcvbuf, const SocketErrors& errors) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errors.create);
    // Both reuse options have to be set before bind; SO_REUSEPORT is what lets several sockets
    // hold one port.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ::close(fd);
        return std::unexpected(std::string("SO_REUSEADDR failed"));
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // SO_RCVBUF is capped by the system's rmem_max (often 208 KiB); the forced form is not,
    // where the process may use it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::string msg = errors.bind_prefix + "0.0.0.0:" + std::to_string(port);
        if (errors.bind_with_error) msg += std::string(": ") + std::strerror(errno);
        ::close(fd);
        return std::unexpected(msg);
    }
    return fd;
}

std::expected<BoundSockets, std::string> open_listeners(uint16_t port, unsigned count, int rcvbuf,
                                                        const SocketErrors& errors) {
    auto first = open_listener(port, rcvbuf, errors);
    if (!first) return std::unexpected(first.error());
    BoundSockets out;
    out.fds.push_back(*first);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(*first, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::string e = std::strerror(errno);
        ::close(*first);
        return std::unexpected(errors.bind_prefix + "0.0.0.0:" + std::to_string(port) + ": " + e);
    }
    out.port = ntohs(a.sin_port);
    // These bind to out.port and not to `port`: with 0 the kernel could hand each socket a
    // different port. The first socket is open already, hence the start at 1.
    for (unsigned i = 1; i < count; ++i) {
        auto fd = open_listener(out.port, rcvbuf, errors);
        if (!fd) {
            std::fprintf(stderr, "%s\n", fd.error().c_str());
            continue;
        }
        out.fds.push_back(*fd);
    }
    return out;
}

std::vector<base::Document> next_batch(DocChannel& ch) {
    std::vector<base::Document> batch;
    auto first = ch.recv();
    if (!first) return batch;
    batch.reserve(kBatchSize);
    batch.push_back(std::move(*first));
    // Set once, after the first record, so the 5 ms cover the whole batch: a steady trickle cannot
    // put off the write by renewing the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (batch.size() < kBatchSize) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto v = ch.recv_for(left);
        if (!v) break;
        batch.push_back(std::move(*v));
    }
    return batch;
}

void Refusals::add(RefusalReason reason, std::string_view what, uint64_t n) {
    // store_records passes its count without looking at it, so 0 is an ordinary call and must not
    // use up the reason's turn to log.
    if (n == 0) return;
    uint64_t k = total_.fetch_add(n) + n;
    server::ServerMetrics::global().add(metric_, n);
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count() + 1;  // never 0
    auto& last = last_logged_ms_[static_cast<size_t>(reason)];
    int64_t before = last.load();
    // 0 means this reason was never logged. With a last line at 5,000 ms, a refusal at 14,999 is
    // only counted and one at 15,000 is logged, with a total that includes the silent ones.
    if (before != 0 && now_ms - before < 10'000) return;
    if (!last.compare_exchange_strong(before, now_ms)) return;  // another thread logs this one
    std::string line = listener_ + ": refused " + std::string(what) + "; " + std::to_string(k) + " refused so far\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The listener's route as the access layer judges it: the operator's setting, for every sender.
server::access::IngestTarget route_target(std::shared_ptr<Engine> engine, std::string collection,
                                          std::string_view own_log, std::string_view setting) {
    server::access::Caller route = server::access::Caller::open(server::access::Door::Ingest);
    route.operator_setting = true;
    auto target = server::access::IngestTarget::open(route, std::move(engine), std::move(collection), own_log);
    if (!target) server::startup::fatal(setting, target.error().text);
    return std::move(*target);
}

size_t store_records(const server::access::IngestTarget& target, std::vector<base::Document> batch,
                     Refusals& refusals) {
    uint64_t not_objects = 0;
    std::erase_if(batch, [&](const base::Document& d) {
        bool out = !d.is_object();
        not_objects += out;
        return out;
    });
    refusals.add(RefusalReason::NotObject, "a record that is not an object (document must be a JSON object)",
                 not_objects);
    if (batch.empty()) return 0;
    // The bulk insert takes the documents; a copy is kept for the rare batch it refuses whole.
    std::vector<base::Document> spare = batch;
    auto r = target.insert_many(std::move(batch));
    if (r) return r->size();
    // After an I/O error some records may already be written, so trying them singly could store
    // them twice. The count comes from `spare`, as `batch` has been moved from.
    if (r.error().kind() == EngineError::Kind::Io) {
        refusals.add(RefusalReason::InsertFailed, "a batch of " + std::to_string(spare.size()) +
                                                      " records the store could not write: " + r.error().message(),
                     spare.size());
        return 0;
    }
    // The refused bulk insert wrote nothing, so single inserts make no duplicates. They keep the
    // order: of two records with the same unique value the earlier is stored and the later
    // refused.
    size_t stored = 0;
    for (auto& d : spare) {
        auto one = target.insert_one(std::move(d));
        if (one)
            ++stored;
        else
            refusals.add(RefusalReason::InsertFailed, "a record the store would not take: " + one.error().message());
    }
    return stored;
}

}  // namespace tavri::ingest
