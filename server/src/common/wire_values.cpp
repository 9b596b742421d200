/*
 * Walks a byte string once to find its first UTF-8 fault, and lays out doubles from the digits
 * that std::to_chars finds. The two functions are independent of each other.
 */
#include "server/src/common/wire_values.h"

#include <charconv>
#include <cstdlib>

namespace tavri::server::wire {

std::optional<std::string> utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        size_t need;
        // Bounds for the second byte only. They are narrowed after E0 and F0 to refuse overlong
        // forms, after ED to refuse surrogates, and after F4 to refuse values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        // Counts the bytes accepted so far, the lead included: E2 82 41 gives an invalid sequence
        // of 2 bytes, while E2 82 at the end of the text is incomplete.
        size_t good = 1;
        for (size_t k = 1; k <= need; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            unsigned char d = p[i + k];
            unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (d < l || d > h)
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
            ++good;
        }
        i += need + 1;
    }
    return std::nullopt;
}

std::string format_f64(double v) {
    // Shortest digits and decimal exponent from the scientific form, then the layout.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = false;
    size_t pos = 0;
    if (sci[0] == '-') { neg = true; pos = 1; }
    size_t e = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exp10 = std::atoi(sci.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Value = 0.d1d2...dn * 10^(kk) with kk = exp10 + 1.
    int kk = exp10 + 1;
    int nd = static_cast<int>(digits.size());
    std::string out = neg ? "-" : "";
    // Negative zero keeps its sign and gives "-0.0".
    if (digits == "0") return out + "0.0";
    // Whole values: 1500 has the digits 15 and kk 4, so two zeros and ".0" are added. 1e16 has kk
    // 17 and takes the exponent form instead.
    if (kk >= nd && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(kk - nd), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.00012 has kk -3, so three zeros follow the point. 0.000001 has kk -5
        // and becomes "1e-6".
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace tavri::server::wire
