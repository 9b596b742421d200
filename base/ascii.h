// Case-insensitive comparison of ASCII words: keywords, type and unit names, setting values and
// the table names of foreign keys. Only A-Z fold to a-z; every other byte, UTF-8 included,
// compares as it is.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace base
