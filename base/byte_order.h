// Fixed-width integer reads and writes in a given byte order, for the binary formats (the
// stored document codec is big-endian, TavWire little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace base {

// The unsigned value of `width` (at most 8) big-endian bytes.
inline uint64_t load_be(const unsigned char* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

inline uint32_t load_be32(const unsigned char* p) { return static_cast<uint32_t>(load_be(p, 4)); }

// The two's-complement value of `width` (1 to 8) big-endian bytes, sign-extended.
inline int64_t load_be_signed(const unsigned char* p, size_t width) {
    uint64_t raw = load_be(p, width);
    if (width >= 8) return static_cast<int64_t>(raw);
    uint64_t sign = 1ull << (8 * width - 1);
    return static_cast<int64_t>((raw ^ sign) - sign);
}

inline void append_le32(std::string& out, uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 4);
}

inline void append_le64(std::string& out, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
}

// Unaligned fixed-width reads and appends in the machine's own byte order, for the files written
// that way (the document engine's logs, archives and index side files, the SQL cell codec's reads).
inline uint64_t load_native64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t load_native32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void append_native64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

}  // namespace base
