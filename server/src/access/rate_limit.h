// Per-collection operation rate limits of the security rules: the "<count>/<unit>" texts and the
// process-wide fixed-window counter shared by every REST and WebSocket worker (one mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::rules {

struct RateLimit {
    uint32_t count = 0;        // at least 1
    uint64_t window_secs = 0;  // 1, 60, 3600 or 86400
};

// "10/min", " 10 / MIN", "+10/m"; nothing for plurals, other units, 0, overflow or a second '/'.
std::optional<RateLimit> parse_rate_limit(std::string_view text);
// "<count>/sec|min|hour|day".
std::string format_rate_limit(const RateLimit& limit);
// "second", "minute", "hour" or "day".
std::string_view unit_word(uint64_t window_secs);

struct RateOutcome {
    bool limited = false;
    uint64_t retry_after = 0;  // at least 1 when limited
};

// Counts one request of (collection, operation, identity) against the limit; `now` is wall-clock
// seconds (the default reads the clock).
RateOutcome check_rate_limit(std::string_view collection, std::string_view operation, std::string_view identity,
                             const RateLimit& limit, std::optional<uint64_t> now = std::nullopt);

}  // namespace tavri::server::rules
