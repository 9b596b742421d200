/*
 * Splits raw query strings, decodes their parts and gives the day offset of a month. parse_query
 * cuts at '&' and '=' before it runs url_decode on each part, and url_decode ends in utf8_lossy,
 * so its names and values are valid UTF-8. presigned_query_pairs cuts the same way but leaves the
 * text undecoded and in order. No function here keeps state or reports an error.
 */
#include "http/src/query.h"

#include "base/utf8.h"

namespace tavri::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp, min;
    if ((c >> 5) == 6) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c >> 4) == 14) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c >> 3) == 30) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms (C0 80 gives 0, below 0x80), surrogates and values past U+10FFFF have the
    // right bit pattern but are still refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // One octet is given up at a time, so a valid character after a broken lead octet
            // survives: E2 28 becomes U+FFFD and '('.
            base::append_utf8(out, 0xFFFD);
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string url_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            raw.push_back(' ');
        } else if (c == '%') {
            // A cut-off escape is padded with '0': a final "%4" gives 0x40, '@'. The digits are
            // skipped even when they do not parse, so "%zz" leaves nothing.
            char h = i + 1 < text.size() ? text[i + 1] : '0';
            char l = i + 2 < text.size() ? text[i + 2] : '0';
            i += 2;
            int hv = hex_value(h), lv = hex_value(l);
            if (hv >= 0 && lv >= 0) raw.push_back(static_cast<char>(hv * 16 + lv));
        } else {
            raw.push_back(c);
        }
    }
    // Checked over the whole result, since one character may span several escapes: "%C3%A9" is a
    // single one.
    return utf8_lossy(raw);
}

std::unordered_map<std::string, std::string> parse_query(std::string_view query) {
    std::unordered_map<std::string, std::string> out;
    if (query.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The first '=' separates, so "a=1=2" gives the value "1=2".
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) out.insert_or_assign(url_decode(piece), std::string());
        else out.insert_or_assign(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> presigned_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        // The name is compared undecoded. Repeats are kept, and an empty query gives one pair of
        // empty strings.
        if (name != "X-Amz-Signature") out.emplace_back(std::move(name), std::move(value));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

uint32_t days_before_month(uint32_t month, int64_t year) {
    static constexpr uint32_t kDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) return 0;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The leap day counts from March on: March 2024 gives 59 + 1 = 60, February 2024 stays 31.
    return kDays[month - 1] + (month > 2 && leap ? 1 : 0);
}

}  // namespace tavri::http
