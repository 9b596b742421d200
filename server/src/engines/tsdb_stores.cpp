/*
 * Passes time-series calls on to the process-wide registry and the tsdb library; failures to open,
 * parse or write come back as text.
 */
#include "server/src/engines/tsdb_stores.h"

namespace tavri::server::tsdb_bridge {

std::expected<tsdb::StoreHandle, std::string> store_for_database(const std::string& database) {
    return tsdb::Registry::global().store_for_database(database);
}

// Parsing comes first, so a request with malformed points returns before the store is touched.
std::expected<uint64_t, std::string> write_points(tsdb::SharedStore& store, const base::Document& request) {
    auto points = tsdb::points_from_json(request);
    if (!points) return std::unexpected(points.error());
    return tsdb::append_points(store, *points);
}

std::expected<base::Document, std::string> handle_query(tsdb::SharedStore& store, const base::Document& request) {
    return tsdb::handle_query(store, request);
}

void evict_database(const std::string& database) { tsdb::Registry::global().remove(database); }

// Does nothing when the engine is disabled.
void sync_all_stores() {
    auto& r = tsdb::Registry::global();
    if (r.enabled()) r.sync_all();
}

}  // namespace tavri::server::tsdb_bridge
