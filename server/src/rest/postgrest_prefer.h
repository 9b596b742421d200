// The "prefer" header of a /rest/v1 request, read once into the value every handler is given:
// which return a write asks for and whether the total count is wanted. A preference this API
// cannot honour refuses the request with 400 naming it; none is ever ignored, since an ignored
// preference (an upsert asked through "resolution", a rollback through "tx") answers wrongly.
// Also the Content-Range a write sends when the count is asked and the Location of a
// "return=headers-only" insert. Pure functions; called by the REST router and the handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/identity.h"

namespace tavri::server::postgrest {

enum class ReturnPref { Unset, Minimal, HeadersOnly, Representation };

struct Preferences {
    ReturnPref ret = ReturnPref::Unset;
    // count=exact, planned or estimated: every one is answered with the exact count.
    bool count = false;
    // Not a preference: set by the router when the request asks for one object. A PATCH's
    // representation is then the row it changed, found again by its id, not by the filter.
    bool one_row = false;
    bool represent() const { return ret == ReturnPref::Representation; }
};

// The comma-separated preferences of `value` (blanks around each and ASCII case ignored, empty
// pieces skipped). Known: return=minimal|headers-only|representation, count=exact|planned|
// estimated, handling=strict (what this API always does). Anything else, a bad value or two
// different values for one preference is a 400 naming it.
std::expected<Preferences, ApiError> parse_preferences(std::string_view value);
// The same over the request's "prefer" header; none gives the defaults.
std::expected<Preferences, ApiError> parse_preferences(const http::Request& req);

// The refusal of a preference a road cannot honour: 400 "preference '<what>' is not supported <why>".
ApiError unsupported_preference(std::string_view what, std::string_view why);

// Whether a write answers with something of the rows it wrote: "return=representation" found
// anywhere in the header (as the representation test reads it) or a "return=headers-only" the
// header's preferences hold.
bool reads_back(const http::Request& req);

// A read always answers its rows: return=minimal and return=headers-only are refused on it.
std::optional<ApiError> read_refusal(const Preferences& prefs);

// The answer of a write that returns no rows, for the return asked: with no preference at all
// `fallback` (the API's long-standing answer); minimal, headers-only and a count without a
// return give 201 "Created" on an insert and 204 "No Content" otherwise, both without a body.
http::Response bodiless_write_reply(const Preferences& prefs, bool insert, http::Response fallback);

// With the count asked, the Content-Range of a write that touched `affected` rows: "*/<n>" on
// an insert, "0-<n-1>/<n>" (or "*/0") on an update or a delete. Nothing without the count.
void add_write_count(http::Response& r, const Preferences& prefs, bool insert, uint64_t affected);

// "/<name>?<key>=eq.<value>&..." naming one row by its key columns, values percent-encoded
// (strings as their text, other values as JSON); nothing when no key column has a value.
std::optional<std::string> row_location(std::string_view name, const base::Document& row,
                                        const std::vector<std::string>& key_columns);

}  // namespace tavri::server::postgrest
