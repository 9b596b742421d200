// Interval arithmetic of the time stages ($ohlcv, $densify): the start of the interval bucket
// that holds an instant and the next bucket start, in UTC epoch milliseconds. The same calendar
// as date_bucket_label, which gives the bucket's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

// Start of the bucket holding `millis`; nothing when it cannot be represented.
std::optional<int64_t> interval_start(int64_t millis, const DateInterval& interval);
// The bucket start one interval after `start`; nothing when it cannot be represented.
std::optional<int64_t> next_interval_start(int64_t start, const DateInterval& interval);
// "%Y-%m-%dT%H:%M:%SZ", or with ".mmm" before the Z when the milliseconds are not 0.
std::optional<std::string> millis_text(int64_t millis);

}  // namespace tavri::pipeline
