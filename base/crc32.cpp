// CRC-32 via zlib (same polynomial and conditioning as IEEE 802.3).
#include "base/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace base {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (len > 0) {
        // zlib takes a uInt length: feed large buffers in chunks.
        size_t n = std::min<size_t>(len, UINT_MAX);
        c = ::crc32(c, p, static_cast<uInt>(n));
        p += n;
        len -= n;
    }
    return static_cast<uint32_t>(c);
}

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
    return crc32_update(crc, bytes.data(), bytes.size());
}
uint32_t crc32(const void* data, size_t len) { return crc32_update(0, data, len); }
uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes.data(), bytes.size()); }

}  // namespace base
