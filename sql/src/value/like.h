// LIKE matching: '%' any run of characters, '_' exactly one character (a Unicode scalar value),
// an optional escape character; ASCII letters compare case-insensitively, everything else
// exactly. Runs in time bounded by text length times pattern length (no backtracking blow-up on
// patterns such as '%a%a%a…b'). Called by the evaluator and the scalar library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sql::executor {

// NULL handling and NOT LIKE belong to the caller.
bool like_match(std::string_view text, std::string_view pattern, std::optional<char32_t> escape);

}  // namespace sql::executor
