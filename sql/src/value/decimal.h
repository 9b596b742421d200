// DECIMAL: an exact fixed-point number, a signed 128-bit mantissa scaled by a power of ten.
//
// Every operation that scales a mantissa saturates at the 128-bit bounds instead of overflowing;
// nothing normalises a scale. Used by the SQL value type, the write checks, the cell codec, the
// JSON forms of values, and by CAST, arithmetic and aggregates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sql {

using i128 = __int128;
using u128 = unsigned __int128;

inline constexpr i128 kI128Max = static_cast<i128>(~static_cast<u128>(0) >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

// 10^n as a signed 128-bit integer, 2^127 - 1 from 10^39 on (saturated, never overflowing).
i128 pow10_saturating(uint64_t n);
// m * 10^n, saturated to 2^127 - 1 or -2^127 by the sign of m when the product does not fit.
i128 scale_up_saturating(i128 m, uint64_t n);

struct Decimal {
    i128 mantissa = 0;
    uint32_t scale = 0;

    // Reads "[+-]digits[.digits]" after trimming Unicode white space; no exponent, no inner
    // spaces; nothing when the digits exceed 2^127 - 1. The scale is the number of fraction digits.
    static std::optional<Decimal> parse(std::string_view text);

    // Canonical text: at least one integer digit, exactly `scale` fraction digits, "-" only for
    // a non-zero negative mantissa.
    std::string to_string() const;
    void write_text(std::string& out) const;

    // mantissa (nearest double) / 10^scale (saturated, as a double), trailing zeros of the
    // mantissa dropped first, so equal decimals give the same double.
    double to_f64() const;

    // a / d with exactly t fraction digits, rounded half away from zero; nothing when d is zero.
    static std::optional<Decimal> div_to_scale(const Decimal& a, const Decimal& d, uint32_t t);
    // The fraction digits PostgreSQL gives a / d: at least 16 significant digits of the
    // quotient and no fewer than either operand's scale, kept to what 38 digits hold; nothing
    // when the quotient's integer part alone needs more (or d is zero).
    static std::optional<uint32_t> quotient_scale(const Decimal& a, const Decimal& d);
    // Remainder of a / d at the larger scale, sign of the dividend; nothing when d is zero.
    static std::optional<Decimal> rem(const Decimal& a, const Decimal& d);
    // `a` with exactly t fraction digits (rounded half away from zero when digits are dropped).
    static Decimal rescale(const Decimal& a, uint32_t t);

    bool operator==(const Decimal&) const = default;
};

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);

// Decimal digits of a 128-bit integer (with "-" when negative).
std::string i128_to_string(i128 v);

}  // namespace sql
