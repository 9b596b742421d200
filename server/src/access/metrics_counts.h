// The document counts of a database that the metrics page shows, as the layer gives them to a
// caller: the database must be the caller's to read, and a collection's count is shown only to
// a caller who may read that collection whole (a system collection or one whose read rule hides
// documents from the caller is left out, since its count tells what the rule hides).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/src/access/caller.h"
#include "server/src/access/rest_outcome.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access::rest_metrics {

struct CollectionCount {
    std::string name;
    // Index-backed: every live document, 0 when the collection cannot be counted.
    uint64_t documents = 0;
};

struct DatabaseCounts {
    // Every collection of the database (their names are any reader's to list).
    uint64_t collections = 0;
    // The collections the caller may read whole, in name order.
    std::vector<CollectionCount> counted;
};

RestOutcome<DatabaseCounts> collection_counts(const Caller& caller, Engine& engine);

}  // namespace tavri::server::access::rest_metrics
