// The REST route table: one row per route of the REST and PostgREST listener, in match order,
// saying what the route touches (the object kind, where its name is, the operation) so that the
// router asks the access layer once, before any handler runs, and how the route is answered.
// A request that matches no row is answered 404; a route cannot be added without its row, and
// the access layer's table test walks these rows.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest {

using Segments = std::vector<std::string_view>;

// Where a route's object name is: a path segment, the body's "name" member, or nowhere (the
// route works on the database as a whole).
inline constexpr int kNoName = -1;
inline constexpr int kBodyName = -2;

// How a route is answered once the layer allowed it.
enum class Road : unsigned char {
    // Without a token: login, signup, hello, ping, verify.
    Public,
    // Its row's handler.
    Handler,
    // POST api/sql: each statement's tables are decided by the SQL gate.
    Sql,
    // GET metrics and POST api/backup, answered by the router itself.
    Metrics,
    Backup,
    // File storage: bucket and object routes.
    Storage,
    // /rest/v1/<name>: the object is a series, an SQL table or a collection, found at run time.
    PostgRest,
};

using RouteHandler = http::Response (*)(const Segments& s, const http::Request& req, const RestState& ctx,
                                        const access::Caller& caller);

struct RestRoute {
    std::string_view method;
    // Segments separated by '/'; "*" matches one segment, a trailing "**" one or more.
    std::string_view pattern;
    access::Object object;
    int name_at;
    access::Operation op;
    Road road;
    RouteHandler handler = nullptr;
};

std::span<const RestRoute> rest_routes();
// The first row whose method and pattern match; nothing when none does.
const RestRoute* match_route(std::string_view method, const Segments& s);

}  // namespace tavri::server::rest
