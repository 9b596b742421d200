// What the UDP log listeners share: the worker counts, the time stamp text, the listening
// sockets, the batching loop of the writer threads, and the writing of a batch in which each
// record stands or falls alone (with the count and log of the records refused).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/document.h"
#include "server/src/access/ingest_target.h"

namespace tavri {
class Engine;
}

namespace tavri::ingest {

inline constexpr size_t kBatchSize = 2000;

struct WorkerCounts {
    unsigned receivers = 4;
    unsigned writers = 2;
};
// Receivers: processors online, at most 8 (4 when unknown); writers: half of that, at least 2.
WorkerCounts worker_counts(long processors_online);
WorkerCounts worker_counts();

// RFC 3339 in UTC with the shortest of no, 3, 6 or 9 fraction digits, "+00:00" offset.
std::string rfc3339(std::chrono::system_clock::time_point t);

struct SocketErrors {
    std::string create;  // "failed to create ... UDP socket"
    std::string bind_prefix;  // "failed to bind ... UDP on "
    bool bind_with_error = true;
};
// A UDP socket bound to 0.0.0.0:port with SO_REUSEADDR, SO_REUSEPORT and the receive buffer.
std::expected<int, std::string> open_listener(uint16_t port, int rcvbuf, const SocketErrors& errors);

// The receivers' sockets of one listener, all on one port.
struct BoundSockets {
    std::vector<int> fds;
    uint16_t port = 0;
};
// Binds `count` sockets as open_listener does, on the main thread before any receiver starts: the
// first takes `port` (0: the kernel picks one) and the others share the port it got, so "auto"
// works and a port listed in the ready file is bound. The error is the first socket's; a later
// socket that fails is left out (its error logged) and the listener runs with fewer receivers.
std::expected<BoundSockets, std::string> open_listeners(uint16_t port, unsigned count, int rcvbuf,
                                                        const SocketErrors& errors);

using DocChannel = base::Channel<base::Document>;

// Waits for one value, then gathers more for up to 5 ms or until the batch is full. Empty once
// the channel is closed and drained.
std::vector<base::Document> next_batch(DocChannel& ch);

// Why a record was refused; each reason keeps its own log rate.
enum class RefusalReason : uint8_t { NotObject, Undecodable, NotInflated, NotGelf, InsertFailed };
inline constexpr size_t kRefusalReasons = 5;

// The records one listener refused: each is counted on the server's metrics (the counter at
// `metric`) and logged as "{listener}: refused {what}; {n} refused so far", the first of each
// reason at once and then at most one line per reason every 10 seconds, so that a sender
// flooding bad datagrams cannot flood the log. Safe from any thread.
class Refusals {
public:
    Refusals(std::string listener, size_t metric) : listener_(std::move(listener)), metric_(metric) {}
    void add(RefusalReason reason, std::string_view what, uint64_t n = 1);
    uint64_t total() const { return total_.load(); }

private:
    std::string listener_;
    size_t metric_;
    std::atomic<uint64_t> total_{0};
    std::array<std::atomic<int64_t>, kRefusalReasons> last_logged_ms_{};
};

// Writes a batch into the route's collection so that each record stands or falls alone: a value that is
// not an object (the engine stores objects only) is refused on its own; the objects go in with
// one bulk insert, and when that insert refuses the batch before writing anything (a unique
// index, a document the engine cannot encode, a document limit) each record is tried alone.
// A disk error fails the rest of the batch, which is not retried: part of it may be written.
// Every record not stored is counted and logged through `refusals`. Answers the number stored.
// The listener's target, decided as the operator's route (`setting` names the variable that
// chose the collection); a refused one stops start-up with the access layer's reason.
server::access::IngestTarget route_target(std::shared_ptr<Engine> engine, std::string collection,
                                          std::string_view own_log, std::string_view setting);

size_t store_records(const server::access::IngestTarget& target, std::vector<base::Document> batch,
                     Refusals& refusals);

}  // namespace tavri::ingest
