// CRC-32 (IEEE 802.3 polynomial and conditioning, as zlib's) via libdeflate, which folds with
// carry-less multiplication where the processor has it: every log frame and record is checked.
#include "base/crc32.h"

#include <libdeflate.h>

namespace base {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) { return ::libdeflate_crc32(crc, data, len); }

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
    return crc32_update(crc, bytes.data(), bytes.size());
}
uint32_t crc32(const void* data, size_t len) { return crc32_update(0, data, len); }
uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes.data(), bytes.size()); }

}  // namespace base
