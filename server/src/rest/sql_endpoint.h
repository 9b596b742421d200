// POST /api/sql: checks the body and the statement kinds that REST refuses, then answers that the
// SQL engine is not part of this server's configuration.
#pragma once

#include <string_view>

#include "http/src/response.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest {

http::Response sql_endpoint(std::string_view body, bool read_only, const RestState& ctx);

}  // namespace tavri::server::rest
