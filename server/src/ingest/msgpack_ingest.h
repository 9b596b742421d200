// MessagePack log ingestion over UDP: receiver threads decode one value per datagram; writer
// threads write batches into one collection of the default database, or of the existing
// database a record names in "db". A TTL index on "_ts" keeps TAVRI_MSGPACK_TTL_SECS seconds.
// Started once by server start-up when TAVRI_MSGPACK_PORT is on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/document.h"
#include "server/src/access/ingest_target.h"

namespace tavri {
class Engine;
class DatabaseManager;
}

namespace tavri::msgpack_ingest {

// TAVRI_MSGPACK_TTL_SECS: 604800 unless a valid unsigned number.
uint64_t retention_secs();

// The database a value names in "db" (a non-empty string), else nothing.
std::optional<std::string> named_database(const base::Document& value);

// Writes one batch: the default group through `target`, named groups into the same collection
// of their databases when those exist (never created), else into the default database.
void write_batch(std::vector<base::Document> batch, const server::access::IngestTarget& target,
                 DatabaseManager* manager);

struct Started {
    std::string address;
    std::string collection;
    uint16_t port = 0;  // the bound port; 0 when the port could not be bound (logged)
};
// Binds the receivers' sockets on `port` (0: a port the kernel picks) before it returns, then
// starts the receivers and writers.
std::optional<Started> start(uint16_t port, std::shared_ptr<Engine> engine, std::shared_ptr<DatabaseManager> manager);

}  // namespace tavri::msgpack_ingest
