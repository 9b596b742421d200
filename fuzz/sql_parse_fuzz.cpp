// libFuzzer entry over the SQL tokenizer and parser: no input may crash, hang or take
// super-linear time, and every parsed statement must display as text that parses back to an
// equal tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/src/syntax/debug.h"
#include "sql/src/syntax/display.h"
#include "sql/src/syntax/parser.h"
#include "sql/src/syntax/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sql::syntax::tokenize(text);
  auto parsed = sql::syntax::parse(text);
  if (!parsed) return 0;
  for (const auto& st : *parsed) {
    std::string shown = sql::syntax::to_sql(st);
    auto again = sql::syntax::parse(shown);
    if (!again || again->size() != 1 || !((*again)[0] == st)) __builtin_trap();
    if (const auto* q = st.query()) {
      (void)sql::syntax::debug(*q);
      if (const auto* sel = q->body->as<sql::syntax::Select>())
        for (const auto& from : sel->from) (void)sql::syntax::debug(from.relation);
    }
  }
  return 0;
}
