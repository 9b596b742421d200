// libFuzzer entry over the TIMESTAMP literal reader and the DECIMAL parser: no input may crash
// or overflow; an accepted DECIMAL prints to text that parses back to the same mantissa and scale.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/src/db/values.h"
#include "sql/src/value/literal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sql::parser::parse_timestamp_literal(text);
  auto d = sql::Decimal::parse(text);
  if (!d) return 0;
  auto back = sql::Decimal::parse(d->to_string());
  if (!back || !(*back == *d)) __builtin_trap();
  (void)d->to_f64();
  (void)sql::Decimal::rescale(*d, static_cast<uint32_t>(size * 7));
  (void)sql::Decimal::div_to_scale(*d, sql::Decimal{3, 1}, 4);
  (void)sql::Decimal::rem(*d, sql::Decimal{-7, 2});
  return 0;
}
