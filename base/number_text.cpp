// Float text built from the shortest round-trip digits of std::to_chars.
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace base {

// The scientific form of std::to_chars without a precision is already the shortest round-trip
// text, so this only splits it into digits and exponent: 1250.0 prints as 1.25e+03 and gives "125"
// with exponent 3.
ShortestDigits shortest_digits(double v) {
    ShortestDigits r;
    r.negative = std::signbit(v);
    double a = r.negative ? -v : v;
    // Zero leaves early with exponent 0; negative stays set for -0.0.
    if (a == 0) {
        r.digits.push_back('0');
        return r;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    // Form: d[.ddd]e(+|-)xx
    const char* p = buf;
    const char* end = res.ptr;
    const char* e = static_cast<const char*>(std::memchr(p, 'e', end - p));
    for (const char* q = p; q < e; ++q)
        if (*q != '.') r.digits.push_back(*q);
    while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
    int exp = 0;
    const char* q = e + 1;
    bool neg = false;
    // std::from_chars rejects a leading '+', so the sign is consumed by hand.
    if (*q == '+' || *q == '-') neg = (*q++ == '-');
    std::from_chars(q, end, exp);
    r.exponent = neg ? -exp : exp;
    return r;
}

void append_float_text(double v, std::string& out) {
    ShortestDigits d = shortest_digits(v);
    if (d.negative) out.push_back('-');
    // Tests v, not the digits; the sign is already out, so -0.0 becomes "-0.0".
    if (v == 0) {
        out += "0.0";
        return;
    }
    const int n = static_cast<int>(d.digits.size());
    const int m = d.exponent;
    if (m < -5 || m > 15) {
        out.push_back(d.digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(m < 0 ? '-' : '+');
        out += std::to_string(m < 0 ? -m : m);
    } else if (m >= n - 1) {
        // No digit falls after the point: 100.0 has digits "1" and m = 2, so two zeros and ".0"
        // follow.
        out += d.digits;
        out.append(static_cast<size_t>(m - n + 1), '0');
        out += ".0";
    } else if (m < 0) {
        // 0.00015 has digits "15" and m = -4, hence three zeros after "0.".
        out += "0.";
        out.append(static_cast<size_t>(-m - 1), '0');
        out += d.digits;
    } else {
        // The point falls inside the digits: 12.5 has "125" and m = 1, so two digits precede it.
        out.append(d.digits, 0, static_cast<size_t>(m + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(m + 1), std::string::npos);
    }
}

std::string float_text(double v) {
    std::string s;
    append_float_text(v, s);
    return s;
}

}  // namespace base
