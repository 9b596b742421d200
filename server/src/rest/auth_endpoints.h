// POST api/auth/signup, POST api/auth/login and GET api/auth/verify: REST accounts in
// `_auth_users` of the addressed database and their HS256 tokens. Called by the router before
// its own authentication step.
#pragma once

#include <string_view>

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest_auth {

http::Response handle_signup(std::string_view body, const rest::RestState& ctx);
// A host that keeps failing is answered 429 with Retry-After until its turn, unexamined (the
// worker never waits for it).
http::Response handle_login(const http::Request& req, const rest::RestState& ctx);
http::Response handle_verify(const http::Request& req, const rest::RestState& ctx);

}  // namespace tavri::server::rest_auth
