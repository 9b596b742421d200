// DECIMAL parsing, text form and the saturating arithmetic on 128-bit mantissas.
#include "sql/src/value/decimal.h"

#include <algorithm>

namespace sql {

namespace {

// Implements DECIMAL as a 128-bit integer mantissa with a count of fraction digits. Decimal::parse
// trims the text and builds the pair, and write_text turns it back into digits. Division,
// remainder and rescaling first bring mantissas to a suitable power of ten through
// scale_up_saturating, which clamps instead of overflowing, and then work on plain integers. A
// caller dividing two decimals can ask quotient_scale for the number of fraction digits and pass
// it to div_to_scale.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 scalar starting at s[i] (well-formed input assumed; bad bytes give 0xFFFD).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *len = 1;
        return c;
    }
    // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four.
    // Anything else, such as a stray continuation byte, counts as one bad byte.
    size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n == 1 || i + n > s.size()) {
        *len = 1;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte. For E3 80 80, n is 3 and the mask 0x0F,
    // leaving 3; two shifts by six bits give 0x3000, a space.
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    *len = n;
    return cp;
}

// Length in bytes of the UTF-8 scalar ending at s[end - 1].
size_t last_scalar_len(std::string_view s, size_t end) {
    // Steps back over at most three continuation bytes, the most a UTF-8 scalar has. `end` must be
    // at least 1.
    size_t k = end - 1;
    size_t steps = 0;
    while (k > 0 && steps < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
        --k;
        ++steps;
    }
    return end - k;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len;
        if (!is_unicode_space(decode_at(s, b, &len))) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t len = last_scalar_len(s, e);
        size_t l2;
        // The length check stops malformed text from losing bytes: for 20 80 the backward step
        // spans two bytes but decoding finds a one-byte space, so trimming ends there.
        if (!is_unicode_space(decode_at(s, e - len, &l2)) || l2 != len) break;
        e -= len;
    }
    // The result is a view into the caller's text and is valid only as long as that text; all
    // white space gives an empty view.
    return s.substr(b, e - b);
}

i128 pow10_saturating(uint64_t n) {
    // 10^38 < 2^127 - 1 < 10^39: everything above 38 saturates.
    if (n > 38) return kI128Max;
    i128 r = 1;
    for (uint64_t i = 0; i < n; ++i) r *= 10;
    return r;
}

i128 scale_up_saturating(i128 m, uint64_t n) {
    if (m == 0 || n == 0) return m;
    i128 p = pow10_saturating(n);
    i128 out;
    // The saturated power is tested separately because a mantissa of -1 times kI128Max would not
    // overflow and would give -kI128Max instead of kI128Min.
    if (p == kI128Max || __builtin_mul_overflow(m, p, &out)) return m > 0 ? kI128Max : kI128Min;
    return out;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.find_first_of("eE") != std::string_view::npos) return std::nullopt;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    size_t dot = s.find('.');
    std::string_view int_part = dot == std::string_view::npos ? s : s.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    if (frac_part.size() > UINT32_MAX) return std::nullopt;
    u128 mag = 0;
    const u128 limit = static_cast<u128>(kI128Max);
    // Both parts feed one mantissa, so "-12.50" becomes -1250 with scale 2. A second '.' stays in
    // the fraction part and fails the digit test.
    for (std::string_view part : {int_part, frac_part}) {
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            u128 next = mag * 10 + static_cast<u128>(c - '0');
            // mag * 10 can wrap around in 128 bits and look small again, so mag is also compared
            // with limit / 10; checking `next` alone would miss that.
            if (mag > limit / 10 || next > limit) return std::nullopt;
            mag = next;
        }
    }
    i128 m = static_cast<i128>(mag);
    return Decimal{neg ? -m : m, static_cast<uint32_t>(frac_part.size())};
}

std::string i128_to_string(i128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Negating as unsigned also works for kI128Min, whose positive counterpart does not fit in
    // i128.
    u128 mag = neg ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
    char buf[48];
    size_t pos = sizeof buf;
    while (mag != 0) {
        buf[--pos] = static_cast<char>('0' + static_cast<int>(mag % 10));
        mag /= 10;
    }
    if (neg) buf[--pos] = '-';
    return std::string(buf + pos, sizeof buf - pos);
}

void Decimal::write_text(std::string& out) const {
    bool neg = mantissa < 0;
    u128 mag = neg ? static_cast<u128>(0) - static_cast<u128>(mantissa) : static_cast<u128>(mantissa);
    std::string digits;
    if (mag == 0) {
        digits = "0";
    } else {
        while (mag != 0) {
            digits.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
            mag /= 10;
        }
        std::reverse(digits.begin(), digits.end());
    }
    if (neg) out.push_back('-');
    if (scale == 0) {
        out += digits;
        return;
    }
    // Pads so that one integer digit is left before the point: mantissa 5 with scale 3 becomes
    // "0005" and prints as "0.005".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    size_t int_digits = digits.size() - scale;
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits, std::string::npos);
}

std::string Decimal::to_string() const {
    std::string s;
    write_text(s);
    return s;
}

double Decimal::to_f64() const {
    // Trailing zeros go first: 3.000 and 3 give the same double even where 3000... has none.
    i128 m = mantissa;
    uint32_t s = scale;
    while (s > 0 && m % 10 == 0) {
        m /= 10;
        --s;
    }
    if (s == 0) return static_cast<double>(m);
    return static_cast<double>(m) / static_cast<double>(pow10_saturating(s));
}

namespace {

// Quotient rounded half away from zero; saturates when the exact result does not fit.
i128 div_round(i128 am, i128 dm) {
    // Handled apart because kI128Min / -1 overflows.
    if (dm == -1) return am == kI128Min ? kI128Max : -am;
    i128 q = am / dm;
    i128 r = am - q * dm;
    // The remainder is smaller in magnitude than the divisor, at most 2^127, so its double still
    // fits in u128.
    u128 r2 = (r < 0 ? static_cast<u128>(0) - static_cast<u128>(r) : static_cast<u128>(r)) * 2;
    u128 ad = dm < 0 ? static_cast<u128>(0) - static_cast<u128>(dm) : static_cast<u128>(dm);
    if (r2 >= ad) {
        // The direction comes from the operands because q may already be 0 and carry no sign: -1 /
        // 2 has q 0 and remainder -1, and rounds to -1.
        bool opposite = (am < 0) != (dm < 0);
        if (opposite) {
            q = q == kI128Min ? kI128Min : q - 1;
        } else {
            q = q == kI128Max ? kI128Max : q + 1;
        }
    }
    return q;
}

}  // namespace

std::optional<Decimal> Decimal::div_to_scale(const Decimal& a, const Decimal& d, uint32_t t) {
    if (d.mantissa == 0) return std::nullopt;
    // Power of ten that makes the integer quotient carry t fraction digits. For 1.00 / 3 with t =
    // 4 it is 4 + 0 - 2 = 2, so 10000 / 3 gives 3333, read as 0.3333. When negative, the divisor
    // is scaled up instead.
    int64_t k = static_cast<int64_t>(t) + static_cast<int64_t>(d.scale) - static_cast<int64_t>(a.scale);
    i128 am = a.mantissa;
    i128 dm = d.mantissa;
    if (k >= 0) {
        am = scale_up_saturating(am, static_cast<uint64_t>(k));
    } else {
        dm = scale_up_saturating(dm, static_cast<uint64_t>(-k));
    }
    return Decimal{div_round(am, dm), t};
}

namespace {

// The weight (power of 10000) of a decimal's leading base-10000 digit group and that group's
// value, as PostgreSQL's numeric stores it; (0, 0) for zero.
std::pair<int64_t, int64_t> leading_group(const Decimal& x) {
    if (x.mantissa == 0) return {0, 0};
    std::string digits = Decimal{x.mantissa < 0 ? -x.mantissa : x.mantissa, 0}.to_string();
    const int64_t e10 = static_cast<int64_t>(digits.size()) - 1 - static_cast<int64_t>(x.scale);
    // Rounds down for negative exponents too. 0.05 has e10 -2, so weight -1 and width 3; its digit
    // "5" is filled to "500", the group 0500 after the point. 12345.67 gives weight 1 and group 1.
    const int64_t weight = e10 >= 0 ? e10 / 4 : -((-e10 + 3) / 4);
    const size_t width = static_cast<size_t>(e10 - 4 * weight + 1);
    std::string head = digits.substr(0, std::min(width, digits.size()));
    head.resize(width, '0');
    return {weight, std::stoll(head)};
}

}  // namespace

std::optional<uint32_t> Decimal::quotient_scale(const Decimal& a, const Decimal& d) {
    if (d.mantissa == 0) return std::nullopt;
    auto [w1, f1] = leading_group(a);
    auto [w2, f2] = leading_group(d);
    int64_t qweight = w1 - w2;
    // When the dividend's leading group is not larger, the quotient may start one group lower. For
    // 1 / 3 qweight becomes -1, so the scale is 16 + 4 = 20.
    if (f1 <= f2) --qweight;
    int64_t scale = 16 - qweight * 4;
    scale = std::max<int64_t>({scale, a.scale, d.scale, 0});
    scale = std::min<int64_t>(scale, 1000);
    // The quotient's integer digits, at most: what the leading groups allow.
    const int64_t integer_digits = std::max<int64_t>(1, (qweight + 2) * 4);
    // integer_digits is only an upper estimate, so the quotient is worked out at scale 0 and
    // refused only if it reaches 10^38; otherwise no room is left for fraction digits.
    if (integer_digits > 38) {
        // Only a quotient that really has that many digits is refused.
        const i128 limit = scale_up_saturating(1, 38);
        auto whole = div_to_scale(a, d, 0);
        if (!whole || whole->mantissa >= limit || whole->mantissa <= -limit) return std::nullopt;
        return 0;
    }
    return static_cast<uint32_t>(std::min<int64_t>(scale, 38 - integer_digits));
}

std::optional<Decimal> Decimal::rem(const Decimal& a, const Decimal& d) {
    if (d.mantissa == 0) return std::nullopt;
    uint32_t s = std::max(a.scale, d.scale);
    i128 am = scale_up_saturating(a.mantissa, s - a.scale);
    i128 dm = scale_up_saturating(d.mantissa, s - d.scale);
    // Any integer leaves remainder 0 here, and kI128Min % -1 would overflow.
    if (dm == 1 || dm == -1) return Decimal{0, s};
    // Both mantissas are now at scale s, so 5.5 and 2 become 55 % 20 = 15, which is 1.5; -5.5
    // gives -1.5.
    return Decimal{am % dm, s};
}

Decimal Decimal::rescale(const Decimal& a, uint32_t t) {
    // The divisor is the constant 1, so the optional always holds a value. 1.25 to one digit is
    // 125 / 10, rounded to 13, which is 1.3.
    if (t < a.scale) return *div_to_scale(a, Decimal{1, 0}, t);
    if (t > a.scale) return Decimal{scale_up_saturating(a.mantissa, t - a.scale), t};
    return a;
}

}  // namespace sql
