// The "accept" header of a /rest/v1 request: rows as a JSON array (no header, */*,
// application/*, application/json, application/vnd.pgrst.array+json) or one row as a JSON object
// (application/vnd.pgrst.object+json), as PostgREST clients ask for them; any other media type
// is refused with 406. Also the reshaping of an array answer into the single object, and the
// 406 of a result that is not exactly one row. Pure functions; called by the REST router.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "http/src/request.h"
#include "http/src/response.h"

namespace tavri::server::postgrest {

enum class Shape { Array, Object };

// The shape the header's media ranges ask for, taken by their q weight (a tie by position; q=0
// rules a range out). A range with a parameter other than q or charset is not available. None
// available: 406 with code PGRST107 naming the header's value.
std::expected<Shape, http::Response> accepted_shape(std::string_view accept);
std::expected<Shape, http::Response> accepted_shape(const http::Request& req);

// 406 with code PGRST116: the request asked for one object and the result holds `rows` rows.
http::Response not_one_row(uint64_t rows);

// A 200 or 206 answer of a JSON array with its Content-Range, as the single row it holds (its
// content type the object's); 406 when it holds another number of rows. Any other answer (an
// error, a write's empty body) is returned unchanged.
http::Response singular(http::Response rows_answer);

}  // namespace tavri::server::postgrest
