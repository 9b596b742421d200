// The time-series side of /rest/v1/<measurement> (requests with the "tsdb" profile): POST writes
// points of the measurement, GET reads one field aggregated by the time-series engine as flat
// rows. Translates to one call of the time-series bridge and shapes its answer; every failure is
// 400 {"message": ...}. Called by the REST router on its worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <expected>
#include <vector>

#include "base/document.h"
#include "http/src/response.h"
#include "server/src/rest/postgrest_prefer.h"

namespace tavri::server::postgrest_tsdb {

// Same reason table as the document side's replies.
http::Response error_reply(uint16_t status, std::string_view message);

// 201 "Created" with [] once every point is written (no body with return=minimal; the points
// written as the count); nothing is written when any item is refused. Points are not read back,
// so return=representation and return=headers-only are refused before anything is written.
http::Response write_points(const std::string& database, std::string_view measurement, std::string_view body,
                            const postgrest::Preferences& prefs);
// 200 "OK" with the rows (series tags, then "ts" and "value") and their Content-Range; with the
// count asked, its total is every row of the answer before the limit and the row cap.
http::Response read_points(const std::string& database, std::string_view measurement, std::optional<std::string_view> query,
                           const postgrest::Preferences& prefs);

// The steps of the two handlers, apart from the store.
// {"points": [...]} for the bridge from a body of one item or an array of items; `now_ms` stands
// in for a missing or unusable time stamp. Refusals are the 400 messages.
std::expected<base::Document, std::string> points_request(std::string_view measurement, std::string_view body,
                                                          int64_t now_ms);

struct ReadRequest {
    base::Document query;              // the bridge's query object
    std::optional<uint64_t> limit;
    std::optional<bool> descending;    // set when the request orders by time
};
std::expected<ReadRequest, std::string> read_request(std::string_view measurement, std::optional<std::string_view> query);
// The bridge's series flattened to rows (tags, "ts", "value"), sorted by time when asked (stable),
// cut to the limit and the row cap; `matched`, when given, receives the row count before the cut.
std::vector<base::Document> answer_rows(const base::Document& answer, const ReadRequest& read,
                                        uint64_t* matched = nullptr);

}  // namespace tavri::server::postgrest_tsdb
