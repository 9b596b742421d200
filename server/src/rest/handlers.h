// The REST handlers of the /api table: documents, collection administration, indexes, search,
// aggregation, retention, alerts, procedures and rule sets. Each takes what its route needs and
// its caller, runs it through the access layer (which decides it before the engine is reached)
// and returns a JSON value (200) or an ApiError; the router turns either into the reply.
#pragma once

#include <string_view>

#include "http/src/request.h"
#include "server/src/access/caller.h"
#include "server/src/access/identity.h"
#include "server/src/rest/state.h"

namespace tavri::server::rest {

// Documents.
ApiResult insert_documents(std::string_view c, std::string_view body, const RestState& ctx,
                           const access::Caller& caller);
// Takes its filter, sort and paging from the query string, not from a body. Every view passed to
// these handlers has to outlive the call.
ApiResult find_documents(std::string_view c, std::string_view query, const RestState& ctx,
                         const access::Caller& caller);
// Reads only "q" from the query string; paging and sort keys have no effect on the count.
ApiResult count_documents(std::string_view c, std::string_view query, const RestState& ctx,
                          const access::Caller& caller);
// Needs both "query" and "update" in the body, and changes all matching documents unless the body
// says "one": true.
ApiResult update_documents(std::string_view c, std::string_view body, const RestState& ctx,
                           const access::Caller& caller);
// The one handler that receives the whole request, since its filter may be in the body or in the
// query string.
ApiResult delete_documents(std::string_view c, const http::Request& req, const RestState& ctx,
                           const access::Caller& caller);

// Collections, indexes, search, aggregation.
ApiResult create_collection(std::string_view body, const RestState& ctx, const access::Caller& caller);
// Answers an object with a "collections" array, unlike the index and search lists, which are bare
// arrays.
ApiResult list_collections(const RestState& ctx, const access::Caller& caller);
ApiResult drop_collection(std::string_view c, const RestState& ctx, const access::Caller& caller);
ApiResult list_indexes(std::string_view c, const RestState& ctx, const access::Caller& caller);
// The reply gives the created index's name, which is the value drop_index expects.
ApiResult create_index(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller);
ApiResult drop_index(std::string_view c, std::string_view name, const RestState& ctx, const access::Caller& caller);
// Expects "fields" to hold at least one string. text_search on a collection without such an index
// is answered with 400.
ApiResult create_text_index(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller);
ApiResult text_search(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller);
ApiResult aggregate(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller);
// Has no collection argument: the bucket is named in the body and is required.
ApiResult search_objects(std::string_view body, const RestState& ctx, const access::Caller& caller);

// Retention, alerts, procedures, rule sets.
ApiResult set_retention(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller);
ApiResult list_retentions(const RestState& ctx, const access::Caller& caller);
ApiResult get_retention(std::string_view c, const RestState& ctx, const access::Caller& caller);
ApiResult delete_retention(std::string_view c, const RestState& ctx, const access::Caller& caller);
// The name comes from the body here, while the other single-alert routes take it as an argument.
ApiResult create_alert(std::string_view body, const RestState& ctx, const access::Caller& caller);
ApiResult list_alerts(const RestState& ctx, const access::Caller& caller);
ApiResult get_alert(std::string_view name, const RestState& ctx, const access::Caller& caller);
ApiResult delete_alert(std::string_view name, const RestState& ctx, const access::Caller& caller);
ApiResult test_alert(std::string_view name, const RestState& ctx, const access::Caller& caller);
ApiResult list_alert_history(const RestState& ctx, const access::Caller& caller);
// Accepts either a script or a JSON definition with a name, and answers with the stored name in
// both cases.
ApiResult create_procedure(std::string_view body, const RestState& ctx, const access::Caller& caller);
ApiResult list_procedures(const RestState& ctx, const access::Caller& caller);
ApiResult delete_procedure(std::string_view name, const RestState& ctx, const access::Caller& caller);
// The body is optional and supplies the parameters; an empty one means no parameters.
ApiResult call_procedure(std::string_view name, std::string_view body, const RestState& ctx, const access::Caller& caller);
// Hands the body on unparsed, unlike the other handlers that take one.
ApiResult set_rules(std::string_view c, std::string_view body, const RestState& ctx, const access::Caller& caller);
// Rate limits are returned as formatted text per operation. A collection without rules is a 404,
// not an empty set.
ApiResult get_rules(std::string_view c, const RestState& ctx, const access::Caller& caller);
ApiResult delete_rules(std::string_view c, const RestState& ctx, const access::Caller& caller);

}  // namespace tavri::server::rest
