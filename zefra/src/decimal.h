// Exact decimal numbers of the procedure VM: a signed 128-bit mantissa and a scale.
// Owns the text parser and text form, comparison, the arithmetic the operators apply when a
// DECIMAL takes part, the division that also serves `round`, and the conversion to a double.
// Called by the value layer (display, dict keys), the operators, the builtins and the SQL bridge.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zefra_decimal {

using i128 = __int128;

inline constexpr i128 kI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

// value = mantissa / 10^scale. Never normalised: 1.5 and 1.50 are different representations.
struct VmDecimal {
    i128 mantissa = 0;
    int32_t scale = 0;
};

// Parses trimmed text "[+-]digits[.digits]" (either digit part may be empty, not both); nothing
// when the text is refused or the digits do not fit a signed 128-bit integer.
std::optional<VmDecimal> parse(std::string_view text);

// "-123.45", "0.05", "100"; a scale of 0 or less prints the mantissa alone.
std::string format(const VmDecimal& d);

// Both brought to the larger scale (saturating) and compared.
std::strong_ordering compare(const VmDecimal& a, const VmDecimal& b);

// a / b at scale t, halves rounded away from zero; nothing when b is zero.
std::optional<VmDecimal> divide(const VmDecimal& a, const VmDecimal& b, int32_t t);

double to_f64(const VmDecimal& d);

// 10^n in saturating 128-bit arithmetic (1 for n <= 0).
i128 pow10_sat(int64_t n);
// m * 10^n, saturating at the 128-bit bounds by the sign of the true product (n >= 0).
i128 rescale_up(i128 m, int64_t n);

// The arithmetic operators with a DECIMAL operand. Sums, differences, products and summed
// scales that leave their range fail with "decimal overflow" rather than wrapping.
std::expected<VmDecimal, std::string> add(const VmDecimal& a, const VmDecimal& b);
std::expected<VmDecimal, std::string> sub(const VmDecimal& a, const VmDecimal& b);
std::expected<VmDecimal, std::string> mul(const VmDecimal& a, const VmDecimal& b);
std::expected<VmDecimal, std::string> div(const VmDecimal& a, const VmDecimal& b);
std::expected<VmDecimal, std::string> mod(const VmDecimal& a, const VmDecimal& b);
// Equality at the larger scale.
bool equal(const VmDecimal& a, const VmDecimal& b);

// The same sums, differences and products without building a message: false on overflow. Equal
// scales, the common case of amounts, take no rescaling.
inline bool try_add(const VmDecimal& a, const VmDecimal& b, VmDecimal& out) {
    if (a.scale == b.scale) {
        out.scale = a.scale;
        return !__builtin_add_overflow(a.mantissa, b.mantissa, &out.mantissa);
    }
    int32_t s = a.scale > b.scale ? a.scale : b.scale;
    i128 ma = rescale_up(a.mantissa, static_cast<int64_t>(s) - a.scale), mb = rescale_up(b.mantissa, static_cast<int64_t>(s) - b.scale);
    out.scale = s;
    return !__builtin_add_overflow(ma, mb, &out.mantissa);
}
inline bool try_sub(const VmDecimal& a, const VmDecimal& b, VmDecimal& out) {
    if (a.scale == b.scale) {
        out.scale = a.scale;
        return !__builtin_sub_overflow(a.mantissa, b.mantissa, &out.mantissa);
    }
    int32_t s = a.scale > b.scale ? a.scale : b.scale;
    i128 ma = rescale_up(a.mantissa, static_cast<int64_t>(s) - a.scale), mb = rescale_up(b.mantissa, static_cast<int64_t>(s) - b.scale);
    out.scale = s;
    return !__builtin_sub_overflow(ma, mb, &out.mantissa);
}
inline bool try_mul(const VmDecimal& a, const VmDecimal& b, VmDecimal& out) {
    return !__builtin_mul_overflow(a.mantissa, b.mantissa, &out.mantissa) && !__builtin_add_overflow(a.scale, b.scale, &out.scale);
}

// Decimal digits of a 128-bit integer with a leading "-" when negative.
std::string i128_text(i128 v);

}  // namespace zefra_decimal
