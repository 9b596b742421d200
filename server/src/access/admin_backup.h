// The base backup of a database as the REST door asks for it: a copy of every collection, the
// server's own records and rule sets included, so an administrator's act, decided here for the
// caller before the engine writes the archive.
#pragma once

#include <cstdint>
#include <string>

#include "server/src/access/caller.h"
#include "server/src/access/rest_outcome.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access::rest_backup {

// Writes the database's archive (gzip tar) at `path`, which must not exist yet; the number of
// collections it holds.
RestOutcome<uint64_t> export_archive(const Caller& caller, Engine& engine, const std::string& path);

}  // namespace tavri::server::access::rest_backup
