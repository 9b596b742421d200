// Hexadecimal encoding: lowercase on output, either case accepted on input.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

std::string hex_encode(std::string_view bytes);
// Decodes an even-length hex string; refuses odd length or non-hex characters.
std::expected<std::string, std::string> hex_decode(std::string_view text);

}  // namespace base
