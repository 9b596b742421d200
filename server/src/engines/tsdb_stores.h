// The native protocol's door to the time-series engine: the tsdb command's operations and the
// backup and restore commands with engine "tsdb". Called by the command dispatcher; the store
// registry, JSON points, queries and the write path are also open to the PostgREST-style API.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/document.h"
#include "tsdb/src/lib.h"

namespace tavri::server::tsdb_bridge {

// One reply for one request. `read_only` refuses the operations that change the store;
// `database` is the database the dispatcher selected; `data_root` holds the "_backups" folder
// that backup and restore paths are confined to.
std::string handle_command(const std::string& cmd, const base::Document& request, bool read_only,
                           const std::string& database, const std::string& data_root);

// The database's store (the empty name and "postgres" mean the default), or the failure text.
std::expected<tsdb::StoreHandle, std::string> store_for_database(const std::string& database);
// Parses the request's "points" and writes them; the number of points written.
std::expected<uint64_t, std::string> write_points(tsdb::SharedStore& store, const base::Document& request);
std::expected<base::Document, std::string> handle_query(tsdb::SharedStore& store, const base::Document& request);

// After drop_database: forgets the database's store when the engine is enabled.
void evict_database(const std::string& database);
// At shutdown: flushes every open store's log to the device.
void sync_all_stores();

}  // namespace tavri::server::tsdb_bridge
