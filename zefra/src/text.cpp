// Text helpers; case mapping and White_Space come from ICU.
#include "zefra/src/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zefra_text {

// Needs i < s.size(). The lead byte fixes the length, and the mask keeps its payload bits: for C3
// A9, C3 & 1F is 3, shifted by six and joined with 29 gives E9.
char32_t next_code_point(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0xFF >> (len + 1));
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    // A sequence cut off by the end must not leave i past the text, since callers loop while i <
    // s.size() and take substrings at it.
    if (i > s.size()) i = s.size();
    return cp;
}

size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The list has one entry more than there are characters: "aé" gives 0, 1, 3, so character k spans
// the bytes from entry k to entry k + 1.
std::vector<size_t> char_offsets(std::string_view s) {
    std::vector<size_t> out;
    out.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(s.size());
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_left_white_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        if (!is_white_space(next_code_point(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

// Works backwards: steps over continuation bytes to the start of the last character, decodes it
// there, and cuts it off if it is white space.
std::string_view trim_right_white_space(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t j = start;
        if (!is_white_space(next_code_point(s, j))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_right_white_space(trim_left_white_space(s)); }

std::string to_upper(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the host's language settings. The mapping
    // can change the length: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string to_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Checks lead bytes and the ranges of the bytes after them, and stops at the first fault.
std::optional<std::string> utf8_error(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second unit
        // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after
            // ED, and values above U+10FFFF after F4.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        // The longest valid prefix decides between "invalid" (a bad unit) and "incomplete" (the end).
        size_t k = 1;
        // k is the number of bytes accepted so far. E2 82 41 fails at k = 2 and reports 2 bytes
        // from the lead's index; E2 82 at the end of the text reports an incomplete sequence.
        for (; k < len; ++k) {
            if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace zefra_text
