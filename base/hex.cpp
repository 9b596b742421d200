// Hexadecimal encoding.
#include "base/hex.h"

namespace base {

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that the shift of a byte such as 0xff gives index 15 and not a negative one.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::expected<std::string, std::string> hex_decode(std::string_view text) {
    // An even length also keeps text[i + 1] in range below.
    if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of hex digits"));
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex digit"));
        // The first digit is the high half: "4a" gives 4 and 10, so 4 * 16 + 10 = 74, the byte
        // 'J'.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

}  // namespace base
