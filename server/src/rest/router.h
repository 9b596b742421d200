// rest::route: one parsed request to one response. Counts the request, answers preflights,
// resolves the tenant prefix and `db` parameter, applies the per-project request limit,
// authenticates the bearer token, opens the addressed database, applies the role gate and
// dispatches to the handlers. Runs on the REST workers; never fails.
#pragma once

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/state.h"
#include "server/src/rest/upload_spool.h"

#include <expected>
#include <memory>

namespace tavri::server::rest {

// `spool` holds the body of an upload whose head route_upload_head passed.
http::Response route(const http::Request& req, const RestState& state, UploadSpool* spool = nullptr);

// Whether a request is a file upload (PUT or POST of api/storage/<bucket>/<key>), whose head is
// routed before its body is read.
bool is_upload_path(std::string_view method, std::string_view path);
// Routes an upload's head through every check a whole request passes (authentication, role,
// rules, quota), before any body byte is read: the refusal to answer at once, or the spool its
// body is to be written to (null: read it into memory).
std::expected<std::unique_ptr<UploadSpool>, http::Response> route_upload_head(const http::Request& head,
                                                                             const RestState& state);

// Whether a request may address a database by this name: the database manager's name rules
// (access::is_database_name); "" and "postgres" name the default.
bool valid_database_name(std::string_view name);

// Largest body a route may send: file storage up to 5 GiB, every JSON route far less.
uint64_t body_cap(std::string_view method, std::string_view path);

}  // namespace tavri::server::rest
