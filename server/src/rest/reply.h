// REST reply and request helpers shared by the router and every handler: the JSON response with
// the four CORS headers, the error reply rule, raw query parameters, the JSON body reader, the
// engine-error mapping and the small number readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_map>

#include "base/document.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/identity.h"
#include "server/src/access/rest_outcome.h"

namespace tavri::server::rest {

// Reason text of a status; "Internal Server Error" for any status not listed.
std::string_view reason_for(uint16_t status);
// Content type "application/json", body the compact JSON text.
http::Response json_response(uint16_t status, std::string_view reason, const base::Document& value);
// A JSON array of the documents, in order.
base::Document array_of(std::vector<base::Document> docs);
// Appends the REST CORS headers after any present (methods, headers, max age); the listener adds
// Access-Control-Allow-Origin in front of them for a configured origin only.
http::Response with_cors(http::Response r);
// with_cors(json_response(status, reason_for(status), {"error": message})).
http::Response error_response(uint16_t status, std::string_view message);
// A handler's outcome as its reply: 200 with the value, or the error rule.
http::Response outcome_response(ApiResult result);

// Raw key -> raw value; pieces without '=' are skipped; the last repeat wins.
std::unordered_map<std::string, std::string> query_params(std::string_view query);
std::optional<uint64_t> query_u64(std::string_view query, std::string_view name);
// The parameter URL-decoded and read as JSON; nothing when absent or not JSON.
std::optional<base::Document> query_json(std::string_view query, std::string_view name);
// Whether the parameter is present (its raw value, undecoded).
std::optional<std::string> query_raw(std::string_view query, std::string_view name);
uint64_t env_u64(std::string_view name, uint64_t def);

// 400 "empty request body" / 400 "invalid JSON", else the value.
ApiResult parse_json_body(std::string_view body);
// 403 for the two project limits, 409 for a unique violation, 413 for a document over the stored
// size bound, 500 "database error" otherwise.
ApiError engine_error(const EngineError& e);
// The layer's refusal as its status and text, an engine error as engine_error gives it.
ApiError stop_error(const access::RestStop& stop);
// A number whose text is an unsigned decimal within 64 bits.
std::optional<uint64_t> unsigned_number(const base::Document* v);
// [1]
base::Document supported_wire_versions();

}  // namespace tavri::server::rest
