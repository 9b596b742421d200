// Decimal arithmetic in 128-bit integers; saturation where the rules ask for it, an error where a
// wrap would give a plainly wrong amount.
#include "zefra/src/decimal.h"

#include "zefra/src/text.h"

namespace zefra_decimal {

namespace {

using u128 = unsigned __int128;

// Negation happens in unsigned arithmetic because the lowest i128 has no positive counterpart; its
// magnitude, 2^127, fits only in u128.
u128 uabs(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v); }

}  // namespace

// 10^38 is the largest power that fits, so any n from 39 up returns kI128Max. Zero or a negative n
// gives 1.
i128 pow10_sat(int64_t n) {
    i128 p = 1;
    for (int64_t i = 0; i < n; ++i) {
        i128 next;
        if (__builtin_mul_overflow(p, static_cast<i128>(10), &next)) return kI128Max;
        p = next;
    }
    return p;
}

// Multiplies by 10^n, clamping towards the sign of m on overflow. A negative n leaves m unchanged
// instead of dividing, so callers choose which side to scale.
i128 rescale_up(i128 m, int64_t n) {
    if (n <= 0 || m == 0) return m;
    i128 p = pow10_sat(n);
    i128 r;
    if (__builtin_mul_overflow(m, p, &r)) return m < 0 ? kI128Min : kI128Max;
    return r;
}

// Accepts one optional sign, digits and at most one point, with either side of the point allowed
// to be empty: "-1.50" becomes mantissa -150 with scale 2, and ".5" becomes 5 with scale 1.
// Trailing zeros count towards the scale. A second point ends up in the fraction and is refused
// there as a non-digit.
std::optional<VmDecimal> parse(std::string_view text) {
    std::string_view t = zefra_text::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    std::string_view ip = t, fp;
    if (auto dot = t.find('.'); dot != std::string_view::npos) {
        ip = t.substr(0, dot);
        fp = t.substr(dot + 1);
    }
    if (ip.size() + fp.size() == 0) return std::nullopt;
    u128 v = 0;
    const u128 limit = static_cast<u128>(kI128Max);
    for (std::string_view part : {ip, fp}) {
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            // Tests whether v * 10 + digit would pass the limit without computing it. With a limit
            // of 127, v = 12 and digit 8 give (127 - 8) / 10 = 11, so 128 is refused, while digit
            // 7 gives 12 and passes.
            if (v > (limit - static_cast<u128>(c - '0')) / 10) return std::nullopt;
            v = v * 10 + static_cast<u128>(c - '0');
        }
    }
    if (fp.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    VmDecimal d;
    d.mantissa = neg ? -static_cast<i128>(v) : static_cast<i128>(v);
    d.scale = static_cast<int32_t>(fp.size());
    return d;
}

// Digits come out lowest first and are then reversed. The do loop runs at least once so that zero
// prints as "0"; the longest magnitude has 39 digits, which the buffer holds.
std::string i128_text(i128 v) {
    u128 a = uabs(v);
    char buf[48];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + static_cast<int>(a % 10));
        a /= 10;
    } while (a != 0);
    std::string s;
    if (v < 0) s.push_back('-');
    while (n > 0) s.push_back(buf[--n]);
    return s;
}

std::string format(const VmDecimal& d) {
    std::string digits = i128_text(d.mantissa < 0 ? 0 : d.mantissa);
    if (d.mantissa < 0) {
        // Strips the sign from the text instead of negating the mantissa, which would overflow for
        // the lowest value.
        std::string t = i128_text(d.mantissa);
        digits = t.substr(1);
    }
    std::string out;
    if (d.mantissa < 0) out.push_back('-');
    if (d.scale <= 0) return out + digits;
    size_t sc = static_cast<size_t>(d.scale);
    // Pads so that at least one digit stands before the point: mantissa -5 with scale 2 turns "5"
    // into "005" and prints as -0.05.
    if (digits.size() <= sc) digits.insert(0, sc + 1 - digits.size(), '0');
    out.append(digits, 0, digits.size() - sc);
    out.push_back('.');
    out.append(digits, digits.size() - sc, sc);
    return out;
}

namespace {

// Both mantissas at the larger scale, saturating.
void align(const VmDecimal& a, const VmDecimal& b, i128& ma, i128& mb, int32_t& s) {
    s = a.scale > b.scale ? a.scale : b.scale;
    ma = rescale_up(a.mantissa, static_cast<int64_t>(s) - a.scale);
    mb = rescale_up(b.mantissa, static_cast<int64_t>(s) - b.scale);
}

const char kOverflow[] = "decimal overflow";

}  // namespace

std::strong_ordering compare(const VmDecimal& a, const VmDecimal& b) {
    i128 ma, mb;
    int32_t s;
    align(a, b, ma, mb, s);
    if (ma < mb) return std::strong_ordering::less;
    if (ma > mb) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

bool equal(const VmDecimal& a, const VmDecimal& b) { return compare(a, b) == std::strong_ordering::equal; }

// Returns the quotient at scale t, rounded half away from zero, or nothing for a zero divisor. For
// 2.00 / 3 at t = 2, n is 0, 200 / 3 leaves q = 66 and r = 2, and since 4 >= 3 the result is 0.67.
std::optional<VmDecimal> divide(const VmDecimal& a, const VmDecimal& b, int32_t t) {
    if (b.mantissa == 0) return std::nullopt;
    int64_t n = static_cast<int64_t>(t) + b.scale - a.scale;
    i128 dividend = a.mantissa, divisor = b.mantissa;
    // A negative n scales the divisor up rather than the dividend down, so no digits are lost
    // before the rounding step.
    if (n >= 0)
        dividend = rescale_up(dividend, n);
    else
        divisor = rescale_up(divisor, -n);
    // The one quotient that does not fit: the lowest mantissa by -1.
    if (dividend == kI128Min && divisor == -1) return VmDecimal{kI128Max, t};
    i128 q = dividend / divisor;
    i128 r = dividend - q * divisor;
    if (2 * static_cast<u128>(uabs(r)) >= uabs(divisor) && r != 0) {
        // Integer division truncates towards zero, so q may be 0 and carry no sign; the direction
        // of rounding has to come from the operands.
        bool same = (dividend < 0) == (divisor < 0);
        q += same ? 1 : -1;
    }
    return VmDecimal{q, t};
}

double to_f64(const VmDecimal& d) {
    double m = static_cast<double>(d.mantissa);
    if (d.scale <= 0) return m;
    return m / static_cast<double>(pow10_sat(d.scale));
}

std::expected<VmDecimal, std::string> add(const VmDecimal& a, const VmDecimal& b) {
    VmDecimal r;
    if (!try_add(a, b, r)) return std::unexpected(kOverflow);
    return r;
}

std::expected<VmDecimal, std::string> sub(const VmDecimal& a, const VmDecimal& b) {
    VmDecimal r;
    if (!try_sub(a, b, r)) return std::unexpected(kOverflow);
    return r;
}

std::expected<VmDecimal, std::string> mul(const VmDecimal& a, const VmDecimal& b) {
    VmDecimal r;
    if (!try_mul(a, b, r)) return std::unexpected(kOverflow);
    return r;
}

std::expected<VmDecimal, std::string> div(const VmDecimal& a, const VmDecimal& b) {
    int32_t s = a.scale > b.scale ? a.scale : b.scale;
    // At least six decimals, so whole numbers still divide usefully: 1 / 3 gives 0.333333.
    if (s < 6) s = 6;
    auto q = divide(a, b, s);
    if (!q) return std::unexpected("division by zero");
    return *q;
}

std::expected<VmDecimal, std::string> mod(const VmDecimal& a, const VmDecimal& b) {
    if (b.mantissa == 0) return std::unexpected("division by zero");
    i128 ma, mb;
    int32_t s;
    align(a, b, ma, mb, s);
    if (mb == 0) return std::unexpected("division by zero");
    // Any integer is divisible by -1, and answering directly avoids the overflow of taking the
    // lowest i128 % -1.
    if (mb == -1) return VmDecimal{0, s};
    // The result takes the sign of the dividend: -7.5 mod 2 aligns to -75 % 20 = -15, which is
    // -1.5.
    return VmDecimal{ma % mb, s};
}

}  // namespace zefra_decimal
