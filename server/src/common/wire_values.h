// Small helpers shared by the request decoders and reply encoders of the native protocol:
// UTF-8 validation with a position description, the shortest round-trip text of a binary64
// value, and little-/big-endian appends. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::server::wire {

// Nothing when `s` is valid UTF-8; otherwise the description of the first fault, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 3".
std::optional<std::string> utf8_error(std::string_view s);

// The shortest decimal text that reads back as `v` (which must be finite); whole values keep a
// fraction ("2.0"), large and tiny magnitudes use an exponent without '+' ("1e300", "1e-7").
std::string format_f64(double v);

inline void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_le64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get_be(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace tavri::server::wire
