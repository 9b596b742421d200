// libFuzzer entry over the row cell codec and the value order: no input may crash or read
// outside its slice; decoded rows re-encode to bytes that decode to the same values; decoded
// values form a strict weak order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/src/db/values.h"
#include "sql/src/storage/cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  sql::Row row;
  std::vector<bool> mask;
  for (size_t i = 0; i < count; ++i) mask.push_back((data[0] >> (i % 8)) & 1);
  (void)sql::types::decode_cells_projected(bytes, count, mask, row);
  size_t pos = 0;
  while (pos < bytes.size() && sql::types::skip_cell(bytes, pos)) {
  }
  auto decoded = sql::types::decode_values(bytes, count);
  if (!decoded) return 0;
  std::string again = sql::types::encoded_cells(*decoded);
  auto back = sql::types::decode_values(again, count);
  if (!back || back->size() != decoded->size()) __builtin_trap();
  for (size_t i = 0; i < back->size(); ++i)
    if (!(*back)[i].same_as((*decoded)[i])) __builtin_trap();
  const auto& v = *decoded;
  for (size_t a = 0; a < v.size(); ++a) {
    if (v[a].cmp(v[a]) != 0) __builtin_trap();
    for (size_t b = 0; b < v.size(); ++b) {
      auto ab = v[a].cmp(v[b]);
      if ((ab < 0) != (v[b].cmp(v[a]) > 0)) __builtin_trap();
      for (size_t c = 0; c < v.size(); ++c) {
        if (ab <= 0 && v[b].cmp(v[c]) <= 0 && v[a].cmp(v[c]) > 0) __builtin_trap();
      }
    }
  }
  return 0;
}
