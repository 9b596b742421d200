// Internal to the syntax layer: the scanner behind tokenize() and the parser's token stream.
// A Tok borrows its text from the input, or, for a string whose quotes or escapes had to be
// collapsed, from the `owned` store the caller passes in; both must outlive the tokens. The
// parser copies every text it keeps into the tree, so trees never point into either.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/syntax/token.h"

namespace sql::syntax::detail {

struct Tok {
  TokenKind kind = TokenKind::Punct;
  char quote = 0;
  std::uint8_t op = 0;     // filled by the parser: 1 + binary operator index of a Punct, else 0
  std::uint16_t info = 0;  // filled by the parser: word facts of a bare Word, else 0
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::size_t offset = 0;
  std::string_view text;  // as Token::text
  std::string_view tag;   // DollarQuotedString only

  [[gnu::always_inline]] bool is_punct(std::string_view p) const {
    if (kind != TokenKind::Punct || text.size() != p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (text[i] != p[i]) return false;
    return true;
  }
  [[gnu::always_inline]] bool is_keyword(std::string_view upper_kw) const {
    return kind == TokenKind::Word && quote == 0 && keyword_equals(text, upper_kw);
  }
  bool is_trivia() const {
    return kind == TokenKind::Whitespace || kind == TokenKind::LineComment || kind == TokenKind::BlockComment;
  }
};

// Appends the tokens of `text` to `out` (white space and comments only with `keep_trivia`).
// Linear in the text; on failure `out` holds the tokens before the error.
std::optional<TokenizeError> lex(std::string_view text, bool keep_trivia, std::vector<Tok>& out,
                                 std::deque<std::string>& owned);

}  // namespace sql::syntax::detail
