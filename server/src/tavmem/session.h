// Per-connection transaction state and the session executor: MULTI/EXEC/DISCARD/WATCH/UNWATCH,
// queueing inside a transaction, the command-class counts and the latency histogram. Used by
// the TavMem connection loop for every command that is not run in a pipelined batch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/src/tavmem/command.h"

namespace tavri::tavmem {

struct WatchStamp {
    uint64_t epoch = 0;
    uint64_t version = 0;
    bool existed = false;
    bool operator==(const WatchStamp&) const = default;
};

WatchStamp watch_stamp(Keyspace& ks, std::string_view key);

class Session {
public:
    explicit Session(Keyspace& ks) : ks_(ks) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { reset(); }

    void reset();
    bool in_multi() const { return in_multi_; }
    bool watching() const { return !watched_.empty(); }

    RespValue execute(std::span<const RespValue> argv);

private:
    RespValue exec();

    Keyspace& ks_;
    std::vector<std::vector<RespValue>> queued_;
    std::vector<std::pair<std::string, WatchStamp>> watched_;
    bool in_multi_ = false;
    bool aborted_ = false;
};

// The executor entry point the connection loop calls.
inline RespValue execute_in_session(Session& s, std::span<const RespValue> argv) { return s.execute(argv); }

// Latency histogram: up to 100, 500, 1000, 5000, 10000 us and above; plus the total.
std::array<uint64_t, 6> latency_slots();
uint64_t latency_sum_us();

}  // namespace tavri::tavmem
