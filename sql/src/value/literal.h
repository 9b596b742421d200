// Literal readers of the SQL planner shared with the storage layer's write conversions.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/src/value/error.h"

namespace sql::parser {

// A TIMESTAMP literal ("2024-01-15", "2024-01-15 10:30:00.5", "...T...Z", "...+02:00") as
// milliseconds since 1970-01-01T00:00:00 UTC; SqlError::Parse "bad timestamp literal "{text}""
// (the text untrimmed, in the debug form of a string) otherwise.
SqlResult<int64_t> parse_timestamp_literal(std::string_view text);

}  // namespace sql::parser
