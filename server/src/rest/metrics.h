// GET /metrics: the Prometheus text (version 0.0.4) of the process statistics, the server
// counters and the document counts of the request's database.
#pragma once

#include <string>

namespace tavri {
class Engine;
}

namespace tavri::server::rest {

std::string render_metrics(Engine& engine);

}  // namespace tavri::server::rest
