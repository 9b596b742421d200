// ServerMetrics: the process-wide table of 31 atomic counters of the native server (failure
// replies, per-class command counts, slow commands, and the counters the REST metrics endpoint
// shows). Created on first use; raised with atomic increments from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tavri::server {

enum class CommandClass : uint8_t { Insert, Find, Update, Delete, Count, Aggregate, Sql, Tx, Blob, Other };

// The class of a command name (by name alone).
CommandClass command_class(std::string_view cmd);
// "insert", "find", ..., "other".
std::string_view command_class_label(CommandClass c);

class ServerMetrics {
public:
    static constexpr size_t kCounters = 31;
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

    static ServerMetrics& global();

    void add(size_t index, uint64_t n = 1) { counters_[index].fetch_add(n); }
    uint64_t get(size_t index) const { return counters_[index].load(); }
    void count_command(CommandClass c) { add(kFirstCommandClass + static_cast<size_t>(c)); }
    uint64_t command_count(CommandClass c) const { return get(kFirstCommandClass + static_cast<size_t>(c)); }
    uint64_t wire_errors() const { return get(kWireErrors); }
    // One TavMem command of class `tavmem_class` (0 read, 1 write, 2 tx, 3 other) that took
    // `micros` microseconds.
    void count_tavmem_command(size_t tavmem_class, uint64_t micros) {
        add(kFirstTavmemClass + (tavmem_class < 4 ? tavmem_class : 3));
        static constexpr uint64_t kSlotBoundsUs[] = {100, 500, 1000, 5000, 10000};
        size_t slot = 0;
        while (slot < 5 && micros > kSlotBoundsUs[slot]) ++slot;
        add(kFirstTavmemLatencySlot + slot);
        add(kTavmemLatencySumUs, micros);
    }
    // The live TavMem keys of each kind (string, hash, list, set, zset), as last counted.
    void set_tavmem_keys(const std::array<uint64_t, 5>& by_kind) {
        for (size_t i = 0; i < 5; ++i) counters_[kFirstTavmemKeyType + i].store(by_kind[i]);
    }

private:
    std::array<std::atomic<uint64_t>, kCounters> counters_{};
};

}  // namespace tavri::server
