// The time-series side of /rest/v1/<measurement> (requests with the "tsdb" profile): POST writes
// points of the measurement, GET reads one field aggregated by the time-series engine as flat
// rows. Translates to one call of the time-series bridge and shapes its answer; every failure is
// 400 {"message": ...}. Called by the REST router on its worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/src/response.h"

namespace tavri::server::postgrest_tsdb {

// Same reason table as the document side's replies.
http::Response error_reply(uint16_t status, std::string_view message);

// 201 "Created" with [] once every point is written; nothing is written when any item is refused.
http::Response write_points(const std::string& database, std::string_view measurement, std::string_view body);
// 200 "OK" with the rows (series tags, then "ts" and "value") and their Content-Range.
http::Response read_points(const std::string& database, std::string_view measurement, std::optional<std::string_view> query);

}  // namespace tavri::server::postgrest_tsdb
