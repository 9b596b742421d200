// Standard padded Base64.
#include "base/base64.h"

#include <cstdint>

namespace base {

namespace {
// Turns bytes into padded Base64 text and back, three bytes to four characters, by packing each
// group into a 24-bit integer and cutting that into pieces. Encoding indexes the alphabet table;
// decoding goes through base64_value, whose ranges must agree with the table's order. The decoder
// takes just the canonical spelling, so text it accepts encodes back to the same characters.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups, the exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // The 8 bits fill one character and the top 2 bits of a second: 0xFF gives v = 0xFF0000 and
    // the text "/w==".
    if (n - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (n - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid base64 length"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised in the last group alone; elsewhere '=' reaches base64_value, gets
        // -1 and fails the decode.
        if (last) {
            if (text[i + 3] == '=') ++pad;
            if (pad && text[i + 2] == '=') ++pad;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d;
            if (k >= 4 - static_cast<size_t>(pad)) {
                d = 0;
            } else {
                d = base64_value(text[i + k]);
                if (d < 0) return std::unexpected(std::string("invalid base64 character"));
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        // Bits under the padding must be zero (canonical encoding).
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF)))
            return std::unexpected(std::string("invalid base64 padding"));
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

}  // namespace base
