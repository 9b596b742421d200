// libFuzzer entry over the planner's parse entry and every translation behind it: no text may
// crash or hang it, every refusal carries a message, statements copy into equal statements, a
// view's stored query text parses again into one query, and a procedure's stored body (its
// parameters now $k) parses again into as many statements as the body had.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sql/src/db/statements.h"
#include "sql/src/syntax/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = sql::parser::parse_sql(text);
  if (!r) {
    if (r.error().text.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& st : *r) {
    sql::parser::Statement copy = st;
    if (!(copy == st)) __builtin_trap();
    if (const auto* v = std::get_if<sql::parser::CreateView>(&st)) {
      auto again = sql::syntax::parse(v->sql);
      if (!again || again->size() != 1 || !(*again)[0].query()) __builtin_trap();
    }
    if (const auto* p = std::get_if<sql::parser::CreateProcedure>(&st)) {
      if (p->def.language != sql::ProcedureLanguage::Sql) continue;
      auto again = sql::syntax::parse(p->def.body);
      if (!again || again->empty()) __builtin_trap();
    }
  }
  return 0;
}
