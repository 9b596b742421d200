/*
 * Decides which binary number a decimal text becomes. An optional sign and digits are read as an
 * unsigned 64-bit magnitude first, and the sign then picks the integer range it must fit. A text
 * that is no such integer goes to strtod, and one that gives no finite double ends as OutOfRange.
 */
#include "server/src/number_kind.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tavri::server {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

NumberKind classify_number(std::string_view text) {
    NumberKind k;
    // Signed 64-bit: optional sign, digits only.
    {
        std::string_view s = text;
        bool neg = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        if (all_digits(s)) {
            uint64_t mag = 0;
            // Digits beyond 2^64-1, such as 18446744073709551616, make from_chars report an error,
            // and the text goes on to the double.
            auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
            bool fits = r.ec == std::errc() && r.ptr == s.data() + s.size();
            if (fits) {
                // The negative range reaches one further: 9223372036854775808 after a minus is
                // INT64_MIN, written as a constant because int64_t cannot hold that magnitude to
                // negate it.
                if (neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
                    k.kind = NumberKind::Signed;
                    k.i = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
                    return k;
                }
                if (!neg && mag <= static_cast<uint64_t>(INT64_MAX)) {
                    k.kind = NumberKind::Signed;
                    k.i = static_cast<int64_t>(mag);
                    return k;
                }
                if (!neg) {
                    k.kind = NumberKind::Unsigned;
                    k.u = mag;
                    return k;
                }
            }
        }
    }
    // Finite binary64.
    std::string buf(text);
    if (!buf.empty() && buf[0] == '+') buf.erase(0, 1);
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    // The whole text must be consumed, and 1e999 fails here because strtod gives infinity.
    if (end != buf.c_str() && *end == '\0' && std::isfinite(v)) {
        k.kind = NumberKind::Float;
        k.f = v;
        return k;
    }
    k.kind = NumberKind::OutOfRange;
    return k;
}

}  // namespace tavri::server
