// ServerMetrics: the process-wide table of 34 atomic counters of the native server (failure
// replies, per-class command counts, slow commands, and the counters the REST metrics endpoint
// shows, the records each log listener refused). Created on first use; raised with atomic increments from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace tavri::server {

enum class CommandClass : uint8_t { Insert, Find, Update, Delete, Count, Aggregate, Sql, Tx, Blob, Other };

// The class a command counts under; the native command table gives each command its class.
// "insert", "find", ..., "other".
std::string_view command_class_label(CommandClass c);

// What the TavMem front end has counted, as the metrics page shows it: commands per class (read,
// write, tx, other), the six latency slots and their sum, live keys per kind (string, hash, list,
// set, zset).
struct TavmemStats {
    std::array<uint64_t, 4> classes{};
    std::array<uint64_t, 6> latency_slots{};
    uint64_t latency_sum_us = 0;
    std::array<uint64_t, 5> keys{};
};

class ServerMetrics {
public:
    static constexpr size_t kCounters = 34;
    // Counter positions in the table.
    static constexpr size_t kRestRequests = 0;
    static constexpr size_t kWireErrors = 1;
    static constexpr size_t kFirstCommandClass = 2;  // ten counters, in CommandClass order
    static constexpr size_t kTxCommits = 12;
    static constexpr size_t kTxConflicts = 13;
    static constexpr size_t kSlowCommands = 14;
    static constexpr size_t kFirstTavmemKeyType = 15;     // five: string, hash, list, set, zset
    static constexpr size_t kFirstTavmemLatencySlot = 20;  // six duration slots
    static constexpr size_t kTavmemLatencySumUs = 26;
    static constexpr size_t kFirstTavmemClass = 27;        // four: read, write, tx, other
    static constexpr size_t kIngestRefusedUdp = 31;        // records a log listener did not store
    static constexpr size_t kIngestRefusedGelf = 32;
    static constexpr size_t kIngestRefusedMsgpack = 33;

    static ServerMetrics& global();

    void add(size_t index, uint64_t n = 1) { counters_[index].fetch_add(n); }
    uint64_t get(size_t index) const { return counters_[index].load(); }
    void count_command(CommandClass c) { add(kFirstCommandClass + static_cast<size_t>(c)); }
    uint64_t command_count(CommandClass c) const { return get(kFirstCommandClass + static_cast<size_t>(c)); }
    uint64_t wire_errors() const { return get(kWireErrors); }

    // The TavMem listener installs where its counts are read, once at its start; without one the
    // page shows zeros.
    void set_tavmem_source(std::function<TavmemStats()> source);
    TavmemStats tavmem_stats() const;

private:
    std::array<std::atomic<uint64_t>, kCounters> counters_{};
    mutable std::mutex source_mu_;
    std::function<TavmemStats()> tavmem_source_;
};

}  // namespace tavri::server
