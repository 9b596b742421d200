// The SQL statement parser (generic dialect): text to a list of syntax-tree statements.
// Called by the planner's parse entry, by view expansion and procedure calls (which parse
// stored SQL text again) and by the other SQL front ends.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/syntax/ast.h"
#include "sql/src/syntax/token.h"

namespace sql::syntax {

// Nesting depth limit of the parser: statements, queries, expressions (each parenthesised or
// prefixed operand, list element, function argument, CASE part) and data types each take one
// level; left-associative operator chains are loops and take none.
inline constexpr int kRecursionLimit = 50;

struct ParserError {
  enum class Kind { Tokenizer, Syntax, RecursionLimit };
  Kind kind = Kind::Syntax;
  std::string message;  // exactly "recursion limit exceeded" for RecursionLimit
  std::size_t offset = 0;
};

// Parses every statement of `text`, separated by ';' (empty statements between semicolons are
// skipped; empty or comment-only text gives an empty list). Trailing commas are refused.
// Total: never throws, never recurses past kRecursionLimit, linear in the text length.
// The result owns all its text; `text` may be released as soon as the call returns. Token
// storage is reused per thread, so a parse allocates only the nodes of the tree.
std::expected<std::vector<Statement>, ParserError> parse(std::string_view text);

// Parses one expression making up the whole text (used by tests and by callers that store
// expressions as SQL text).
std::expected<Expr, ParserError> parse_expression(std::string_view text);

}  // namespace sql::syntax
