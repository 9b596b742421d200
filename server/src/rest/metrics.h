// GET /metrics: the Prometheus text (version 0.0.4) of the process statistics, the server
// counters and the document counts of the request's database that the caller may read.
#pragma once

#include <string>

#include "server/src/access/caller.h"
#include "server/src/access/rest_outcome.h"

namespace tavri {
class Engine;
}

namespace tavri::server::rest {

// The caller must be one of the database's readers (the layer's refusal otherwise).
access::RestOutcome<std::string> render_metrics(Engine& engine, const access::Caller& caller);

}  // namespace tavri::server::rest
