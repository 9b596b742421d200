/*
 * Holds the process's one ServerMetrics object, gives access to the TavMem counts through an
 * installed callback, and names the command classes.
 */
#include "server/src/common/server_metrics.h"

namespace tavri::server {

ServerMetrics& ServerMetrics::global() {
    static ServerMetrics metrics;
    return metrics;
}

void ServerMetrics::set_tavmem_source(std::function<TavmemStats()> source) {
    std::lock_guard lock(source_mu_);
    tavmem_source_ = std::move(source);
}

TavmemStats ServerMetrics::tavmem_stats() const {
    std::function<TavmemStats()> source;
    {
        std::lock_guard lock(source_mu_);
        // Copied under the lock and called outside it, so a slow source does not block
        // set_tavmem_source.
        source = tavmem_source_;
    }
    return source ? source() : TavmemStats{};
}

std::string_view command_class_label(CommandClass c) {
    // Indexed by the enum's value: the order must match CommandClass, and a new class needs its
    // label here.
    static constexpr std::string_view kLabels[] = {"insert", "find",  "update", "delete", "count",
                                                   "aggregate", "sql", "tx", "blob", "other"};
    return kLabels[static_cast<size_t>(c)];
}

}  // namespace tavri::server
