// The door to the time-series engine of a database: the store registry, JSON points, queries and
// the write path. Used by the native tsdb commands (native/commands/tsdb.h), the PostgREST-style
// API, drop_database and shutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/document.h"
#include "tsdb/src/lib.h"

namespace tavri::server::tsdb_bridge {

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
