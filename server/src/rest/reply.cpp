/*
 * Builds the JSON replies of the REST side and holds the small readers its handlers share for
 * query strings, bodies and environment numbers. A handler's ApiResult ends in outcome_response,
 * which sends a value as 200 and an error through error_response; both add the CORS headers.
 * engine_error and stop_error turn failures from the layers below into the ApiError that this path
 * expects.
 */
#include "server/src/rest/reply.h"

#include "base/json.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/common/client_text.h"
#include "doc/common/engine_error.h"

namespace tavri::server::rest {

// A status without a case keeps its number but gets the default text, so a new status needs its
// own line here.
std::string_view reason_for(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Internal Server Error";
    }
}

// Adds no CORS headers; callers that need them wrap the result in with_cors.
http::Response json_response(uint16_t status, std::string_view reason, const base::Document& value) {
    http::Response r;
    r.status = status;
    r.reason = reason;
    r.content_type = "application/json";
    r.body.reserve(128);
    base::write_json(value, r.body);
    return r;
}

http::Response with_cors(http::Response r) {
    // Access-Control-Allow-Origin is the listener's to add, from the request's Origin and the
    // configured origins (server.cpp); without it a browser lets no other page read the answer.
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    // Prefer and the headers a PostgREST client reads back (the count in Content-Range, an
    // insert's Location): without them a browser drops the preference or hides the answer's part.
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization, Prefer");
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Location");
    // Lets a browser reuse a preflight answer for up to an hour, in seconds.
    r.headers.emplace_back("Access-Control-Max-Age", "3600");
    return r;
}

http::Response error_response(uint16_t status, std::string_view message) {
    base::Document body = base::Document::object();
    // When without_data_root returns a text, that one is sent in place of the message; otherwise
    // the message goes out unchanged.
    auto relative = without_data_root(message);
    body.set("error", base::Document::string(relative ? std::move(*relative) : std::string(message)));
    return with_cors(json_response(status, reason_for(status), body));
}

http::Response outcome_response(ApiResult result) {
    if (!result) return error_response(result.error().status, result.error().message);
    return with_cors(json_response(200, "OK", *result));
}

// Splits without decoding. A piece without "=" is dropped, only the first "=" separates, and the
// last of several equal names wins: "a=1&b&a=2=3" gives just a with "2=3".
std::unordered_map<std::string, std::string> query_params(std::string_view query) {
    std::unordered_map<std::string, std::string> out;
    size_t start = 0;
    // The empty query is excluded by its own test, and `<=` lets a trailing "&" end on an empty
    // piece, which has no "=" and adds nothing.
    while (start <= query.size() && !query.empty()) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (size_t eq = piece.find('='); eq != std::string_view::npos)
            out.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// The value is still percent-encoded; a caller that expects encoded characters decodes it itself,
// as query_json does.
std::optional<std::string> query_raw(std::string_view query, std::string_view name) {
    auto params = query_params(query);
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// An absent parameter and one that is not a number look the same to the caller.
std::optional<uint64_t> query_u64(std::string_view query, std::string_view name) {
    auto v = query_raw(query, name);
    if (!v) return std::nullopt;
    return base::parse_u64(*v);
}

std::optional<base::Document> query_json(std::string_view query, std::string_view name) {
    auto v = query_raw(query, name);
    if (!v) return std::nullopt;
    // Decoding has to follow the split: an encoded "&" inside the JSON would otherwise cut the
    // value short. For example, %7B%22a%22%3A1%7D becomes {"a":1}.
    auto parsed = base::parse_json(http::url_decode(*v));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A value that cannot be read as a number gives `def`, just as an unset one does, and no error is
// reported.
uint64_t env_u64(std::string_view name, uint64_t def) {
    auto v = base::env(name);
    if (!v || !base::is_valid_utf8(*v)) return def;
    return base::parse_u64(*v).value_or(def);
}

ApiResult parse_json_body(std::string_view body) {
    if (body.empty()) return api_error(400, "empty request body");
    auto parsed = base::parse_json(body);
    if (!parsed) return api_error(400, "invalid JSON");
    return std::move(*parsed);
}

// Chooses the status and the client's text by the kind of failure. Only the invalid query and
// pipeline kinds pass on the engine's own words; the others get fixed texts, so the details of a
// storage failure stay out of the reply.
ApiError engine_error(const EngineError& e) {
    switch (e.kind()) {
        case EngineError::Kind::CollectionLimitExceeded: return {403, "collection limit reached for this project"};
        case EngineError::Kind::DocumentLimitExceeded: return {403, "document limit reached for this project"};
        case EngineError::Kind::UniqueViolation: return {409, "duplicate value for a unique field"};
        // The request's own mistake (a name the engine refuses, a query or pipeline it cannot
        // run, a pipeline past its memory bound): the client's to fix, answered in its words.
        case EngineError::Kind::InvalidQuery:
        case EngineError::Kind::InvalidPipeline: return {400, e.message()};
        // These cases are told apart by words in the engine's message. If that wording changes,
        // the tests here must change with it, or the client gets a 500 in place of the 413 or 400.
        case EngineError::Kind::Io:
            // The record file's bound on one stored document: nothing was written.
            if (e.message().find("16 MiB document") != std::string::npos)
                return {413, "document too large: a stored document is at most 16 MiB"};
            // A name longer than the file system lets its files be named: the client's mistake.
            if (e.message().find("File name too long") != std::string::npos)
                return {400, "invalid name: too long for the data directory's files"};
            return {500, "database error"};
        default: return {500, "database error"};
    }
}

// An engine failure takes precedence; the decision's status and text are used only when there is
// none.
ApiError stop_error(const access::RestStop& stop) {
    if (stop.engine) return engine_error(*stop.engine);
    return ApiError{stop.decision.status, stop.decision.text};
}

// Accepts null, so the result of a member lookup can be passed straight in. Reading the number's
// text instead of a double keeps integers above 2^53 exact.
std::optional<uint64_t> unsigned_number(const base::Document* v) {
    if (!v || !v->is_number()) return std::nullopt;
    return base::parse_u64(v->number_text());
}

base::Document supported_wire_versions() {
    base::Document a = base::Document::array();
    a.push_back(base::Document::integer(1));
    return a;
}

// Takes the vector by value so that its documents can be moved out. Their order is kept, and an
// empty vector gives an empty array.
base::Document array_of(std::vector<base::Document> docs) {
    base::Document out = base::Document::array();
    for (auto& d : docs) out.push_back(std::move(d));
    return out;
}

}  // namespace tavri::server::rest
