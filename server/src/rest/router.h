// rest::route: one parsed request to one response. Counts the request, answers preflights,
// resolves the tenant prefix and `db` parameter, applies the per-project request limit,
// authenticates the bearer token, opens the addressed database, applies the role gate and
// dispatches to the handlers. Runs on the REST workers; never fails.
#pragma once

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest {

http::Response route(const http::Request& req, const RestState& state);

// Whether a request may address a database by this name: the database manager's name rules
// (DatabaseManager::is_database_name); "" and "postgres" name the default.
bool valid_database_name(std::string_view name);

// Largest body a route may send: file storage up to 5 GiB, every JSON route far less.
uint64_t body_cap(std::string_view method, std::string_view path);

}  // namespace tavri::server::rest
