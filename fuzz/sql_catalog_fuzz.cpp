// libFuzzer entry over the catalog files and the manifest: no input may crash; an accepted
// catalog writes back to text that reads to the same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/src/db/catalog.h"
#include "sql/src/db/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sql::Catalog::decode_sequences(text);
  (void)sql::Manifest::from_json(text);
  auto c = sql::Catalog::from_json(text);
  if (!c) return 0;
  auto out = sql::Catalog::to_json(*c);
  if (!out) return 0;
  auto again = sql::Catalog::from_json(*out);
  if (!again) __builtin_trap();
  auto out2 = sql::Catalog::to_json(*again);
  if (!out2 || *out2 != *out) __builtin_trap();
  return 0;
}
