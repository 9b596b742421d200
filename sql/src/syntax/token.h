// Tokens of the SQL text and the tokenizer that produces them.
// Used by the statement parser (sql/src/syntax/parser.h) and on its own by the planner's
// pre-parse recognisers, which read the token list directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sql::syntax {

enum class TokenKind : std::uint8_t {
  Word,                // keyword or identifier; `quote` says how it was written
  SingleQuotedString,  // '...', '' collapsed, backslash literal
  EscapedString,       // E'...', backslash escapes applied
  NationalString,      // N'...'
  HexString,           // X'...', text is the hex digits as written
  ByteString,          // B'...', text as written
  UnicodeString,       // U&'...', text as written (escapes not applied)
  DollarQuotedString,  // $tag$...$tag$, `tag` holds the tag
  RawString,           // R'...' or R'''...''': text verbatim, `tag` holds the quote (' or ''')
  Number,              // as written: 010, 1., .5, 1e3
  Placeholder,         // ?, ?1, $1, $name, :name (text as written)
  Punct,               // punctuation and operators, text as written
  Whitespace,
  LineComment,         // -- ... (text without the leading --, with the line break)
  BlockComment,        // /* ... */ (text between the delimiters)
};

struct Token {
  TokenKind kind = TokenKind::Punct;
  // Word: the identifier text with quotes removed; strings: their value; others: as written.
  std::string text;
  // Word: 0 for a bare word, '"' or '`' for a quoted identifier.
  char quote = 0;
  // DollarQuotedString: the tag between the dollars (may be empty); RawString: the quote.
  std::string tag;
  std::size_t offset = 0;  // byte offset of the token in the text
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  bool is_punct(std::string_view p) const { return kind == TokenKind::Punct && text == p; }
  // A bare word equal to `upper_kw` ignoring ASCII case (keywords are upper case).
  bool is_keyword(std::string_view upper_kw) const;  // defined below, inline: the parser's hottest test
  bool is_trivia() const {
    return kind == TokenKind::Whitespace || kind == TokenKind::LineComment || kind == TokenKind::BlockComment;
  }
};

struct TokenizeError {
  std::string message;  // e.g. "unterminated string literal at line 1, column 8"
  std::size_t offset = 0;
};

// Splits `text` into tokens, white space and comments included, in text order.
// Total: any byte sequence gives a token list or a TokenizeError; runs in linear time.
std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view text);

// The same without white space and comments (what the parser reads).
std::expected<std::vector<Token>, TokenizeError> tokenize_significant(std::string_view text);

// ASCII case-insensitive equality of a word with an upper-case keyword.
inline bool keyword_equals(std::string_view word, std::string_view upper_kw) {
  if (word.size() != upper_kw.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper_kw[i]) return false;
  }
  return true;
}

inline bool Token::is_keyword(std::string_view upper_kw) const {
  return kind == TokenKind::Word && quote == 0 && keyword_equals(text, upper_kw);
}

}  // namespace sql::syntax
