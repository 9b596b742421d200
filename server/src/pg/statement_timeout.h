// The statement_timeout setting of a session: the values SET accepts (milliseconds as a bare
// integer, or a number with one of the units us, ms, s, min, h, d; 0 turns it off), the text SHOW
// answers (the largest unit that holds the value exactly, "0" when off), and the deadline a
// statement gets from the session's setting. Used by the SET handling and by the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/src/pg/outcome.h"

namespace tavri::pg {

class PgSession;

inline constexpr std::string_view kStatementTimeout = "statement_timeout";

// Milliseconds, 0 to 2147483647; a value outside is refused with SQLSTATE 22023.
std::expected<uint64_t, PgError> parse_statement_timeout(std::string_view value);
// The same reading for another duration setting (lock_timeout), named in its messages.
std::expected<uint64_t, PgError> parse_duration_setting(std::string_view name, std::string_view value);

// "0", "250ms", "5s", "2min", ...: the form SHOW answers.
std::string format_statement_timeout(uint64_t ms);

// Now plus the session's statement_timeout, or nothing when it is off (or unreadable).
std::optional<std::chrono::steady_clock::time_point> statement_deadline(const PgSession& session);

}  // namespace tavri::pg
