// The platform's project registry (collection "projects" of the database "tavbase") as the
// server itself reads it to route a request: where a project's name or slug leads, the quotas it
// runs under and the key its tokens are signed with. The reads are the platform's own, an
// operator's setting rather than a client's request: they reach that one collection, read only,
// as the registry's caller, and the quotas they give are installed on the project's engine here.
#pragma once

#include <cstdint>
#include <optional>

#include "base/document.h"
#include "server/src/access/caller.h"

namespace tavri {
class DatabaseManager;
class Engine;
}  // namespace tavri

namespace tavri::server::access::projects {

// The platform's own caller for its registry.
Caller registry_caller();

// The first registry record matching `filter`; nothing when there is none or the registry
// cannot be opened or read.
std::optional<base::Document> registry_record(DatabaseManager& manager, const base::Document& filter);

// The registry's quotas for a project's database: the collections it may hold and the documents
// each may hold, in force for the engine from the next write on.
void install_quotas(Engine& engine, uint64_t max_collections, uint64_t max_documents);

}  // namespace tavri::server::access::projects
