// What the UDP log listeners share: the worker counts, the time stamp text, the listening
// sockets, and the batching loop of the writer threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/document.h"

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

}  // namespace tavri::ingest
