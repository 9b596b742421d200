// UTF-8 text helpers of the procedure VM: decoding code points, counting characters, Unicode
// White_Space trimming, full case mapping (ICU) and the checked UTF-8 reading with the compiled
// file's messages. Used by the file reader, the values, the builtins and the string methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefra_text {

// Decodes the code point at s[i] of valid UTF-8 and advances i past it.
char32_t next_code_point(std::string_view s, size_t& i);

// Number of code points of valid UTF-8 (each unit that is not a continuation unit starts one).
size_t count_chars(std::string_view s);

// Byte offsets of every code point start, plus s.size() at the end.
std::vector<size_t> char_offsets(std::string_view s);

bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);
std::string_view trim_left_white_space(std::string_view s);
std::string_view trim_right_white_space(std::string_view s);

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Empty when s is valid UTF-8; otherwise the detail text: "invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace zefra_text
