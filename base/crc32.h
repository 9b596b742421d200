// CRC-32 (IEEE 802.3, the zlib polynomial) for framed records and file trailers.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// CRC-32 of the bytes.
uint32_t crc32(std::string_view bytes);
uint32_t crc32(const void* data, size_t len);
// Continues a CRC: crc32_update(crc32(a), b) == crc32(a + b). Start from 0.
uint32_t crc32_update(uint32_t crc, std::string_view bytes);
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

}  // namespace base
