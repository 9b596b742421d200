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
        source = tavmem_source_;
    }
    return source ? source() : TavmemStats{};
}

CommandClass command_class(std::string_view c) {
    if (c == "insert" || c == "insert_many") return CommandClass::Insert;
    if (c == "find" || c == "find_one" || c == "find_for_update" || c == "get") return CommandClass::Find;
    if (c == "update" || c == "update_one" || c == "find_and_modify") return CommandClass::Update;
    if (c == "delete" || c == "delete_one") return CommandClass::Delete;
    if (c == "count") return CommandClass::Count;
    if (c == "aggregate") return CommandClass::Aggregate;
    if (c == "sql") return CommandClass::Sql;
    if (c == "begin_tx" || c == "commit_tx" || c == "rollback_tx") return CommandClass::Tx;
    if (c.starts_with("blob_") || c.starts_with("bucket_")) return CommandClass::Blob;
    return CommandClass::Other;
}

std::string_view command_class_label(CommandClass c) {
    static constexpr std::string_view kLabels[] = {"insert", "find",  "update", "delete", "count",
                                                   "aggregate", "sql", "tx", "blob", "other"};
    return kLabels[static_cast<size_t>(c)];
}

}  // namespace tavri::server
