// Base64, standard alphabet (A-Z a-z 0-9 + /) with '=' padding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);
// The 6-bit value of one character of the alphabet; -1 for any other character ('=' included).
int base64_value(char c);
// Decodes padded standard Base64; refuses bad characters, bad length or bad padding.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace base
