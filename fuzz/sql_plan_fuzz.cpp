// libFuzzer entry over the planner's parse entry: no text may crash or hang it, every refusal
// carries a message, and a view's stored query text parses again into one query.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sql/src/parser_statement.h"
#include "sql/src/syntax/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = sql::parser::parse_sql(text);
  if (!r) {
    if (r.error().text.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& st : *r) {
    if (const auto* v = std::get_if<sql::parser::CreateView>(&st)) {
      auto again = sql::syntax::parse(v->sql);
      if (!again || again->size() != 1 || !(*again)[0].query()) __builtin_trap();
    }
  }
  return 0;
}
