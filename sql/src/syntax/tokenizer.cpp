// Hand-written single-pass tokenizer: every branch consumes at least one byte, so the
// scan is linear and always terminates.
#include "sql/src/syntax/token.h"

#include "sql/src/syntax/lexer.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace sql::syntax {

namespace {

using detail::Tok;

// Character classes, one table lookup per byte.
enum : std::uint8_t { kIdentStart = 1, kIdentChar = 2, kDigit = 4, kSpace = 8 };
// Built at compile time, with the classes as combinable bits: a letter has start and char (3), a
// digit char and digit (6), `$` char alone (2), a blank 8. `$` can therefore continue a word but
// not begin one. Bytes from 0x80 up count as letters, which keeps multi-byte UTF-8 characters
// whole inside a word.
constexpr auto kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    t[c] = static_cast<std::uint8_t>((start ? kIdentStart : 0) | (start || digit || c == '$' ? kIdentChar : 0) |
                                     (digit ? kDigit : 0) |
                                     (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ? kSpace : 0));
  }
  return t;
}();

// The unsigned char parameter matters: a plain char can be negative for bytes from 0x80 up and
// would index outside the table.
bool is_ident_start(unsigned char c) { return kClass[c] & kIdentStart; }
bool is_ident_char(unsigned char c) { return kClass[c] & kIdentChar; }
bool is_digit(unsigned char c) { return kClass[c] & kDigit; }
bool is_space(unsigned char c) { return kClass[c] & kSpace; }

// Recognised by its address and not its text, so next() has to return this very pointer for run()
// to add the character to the message.
constexpr const char* kUnexpected = "unexpected character";

// Scans the text once: run() opens a token, next() picks its kind and fills it, and the helpers
// move the cursor. Token texts are views, mostly into the input and otherwise into owned_, so both
// must outlive the tokens.
class Lexer {
 public:
  Lexer(std::string_view s, bool keep_trivia, std::deque<std::string>& owned)
      : s_(s), keep_trivia_(keep_trivia), owned_(owned) {}

  // Gives no value on success. On an error the unfinished token is removed and the tokens before
  // it stay in `out`.
  std::optional<TokenizeError> run(std::vector<Tok>& out) {
    while (pos_ < s_.size()) {
      // Shortcut that skips white space without creating a token. Comments still go through next()
      // and are dropped at the end of the loop.
      if (!keep_trivia_ && is_space(static_cast<unsigned char>(s_[pos_]))) {
        skip_space();
        continue;
      }
      Tok& t = out.emplace_back();
      t.offset = pos_;
      t.line = line_;
      // Columns count bytes from 1: in `SELECT 'a` the quote is at offset 7 of the first line,
      // which gives column 8.
      t.column = static_cast<std::uint32_t>(pos_ - line_start_ + 1);
      if (const char* err = next(t)) {
        std::string what = err;
        if (err == kUnexpected) {
          // next() reports an unexpected character without moving the cursor, so this is still the
          // offending byte. Control characters are shown in hex because they would not be readable
          // in the message.
          unsigned char c = static_cast<unsigned char>(s_[pos_]);
          what = (c < 0x20 || c == 0x7f) ? fmt::format("unexpected character 0x{:02x}", c)
                                         : fmt::format("unexpected character '{}'", static_cast<char>(c));
        }
        // The position is where the token starts, so an unterminated string is reported at its
        // opening and not at the end of the text.
        TokenizeError e{fmt::format("{} at line {}, column {}", what, t.line, t.column), t.offset};
        out.pop_back();
        return e;
      }
      prev_end_ = pos_;
      // Recorded before the pop below, which ends the life of the token that t refers to. Comments
      // are recorded too and count as no operand.
      prev_operand_ = t.kind == TokenKind::Word || t.is_punct(")") || t.is_punct("]");
      if (!keep_trivia_ && t.is_trivia()) out.pop_back();
    }
    return std::nullopt;
  }

 private:
  // Past the end this gives 0, which a real zero byte gives as well; has() tells the two apart.
  unsigned char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? static_cast<unsigned char>(s_[pos_ + k]) : 0; }
  bool has(std::size_t k) const { return pos_ + k < s_.size(); }
  // Stops at the end of the text and keeps line_ and line_start_ right. Code that adds to pos_
  // directly must do the line counting itself or be sure that the run holds no line break.
  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos_ < s_.size(); ++i) {
      if (s_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(static_cast<unsigned char>(s_[pos_]))) {
      if (s_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  // Reads a quoted run closed by `q`, a doubled `q` standing for one. Backslash is literal.
  // The text is a view of the input unless a doubled quote had to be collapsed.
  bool quoted(char q, std::string_view& text) {
    advance();  // opening quote
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == q) {
        // The cursor stays on the first quote of the pair. For `'it''s'` the prefix `it` is copied
        // and quoted_rest() appends `'` and `s`, giving `it's`.
        if (peek(1) == static_cast<unsigned char>(q)) break;  // slow path below
        text = s_.substr(start, pos_ - start);
        advance();
        return true;
      }
      advance();
    }
    // Tells the two ways out of the loop apart: at the end of the text the closing quote never
    // came, after the break the cursor is still inside.
    if (pos_ >= s_.size()) return false;
    std::string& out = owned_.emplace_back(s_.substr(start, pos_ - start));
    if (!quoted_rest(q, out)) return false;
    text = out;
    return true;
  }

  // Continues after the prefix already in `out`, collapsing each doubled quote, and returns false
  // if the text ends first.
  bool quoted_rest(char q, std::string& out) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == q) {
        if (peek(1) == static_cast<unsigned char>(q)) {
          out.push_back(q);
          advance(2);
          continue;
        }
        advance();
        return true;
      }
      out.push_back(c);
      advance();
    }
    return false;
  }

  // E'...': backslash escapes and doubled quotes.
  bool escaped(std::string_view& text) {
    std::string& out = owned_.emplace_back();
    bool ok = escaped_into(out);
    // The view is taken after the string is complete, because growing it can move its buffer.
    text = out;
    return ok;
  }

  bool escaped_into(std::string& out) {
    advance();
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\'') {
        if (peek(1) == '\'') {
          out.push_back('\'');
          advance(2);
          continue;
        }
        advance();
        return true;
      }
      // Both bytes are consumed together, so `\'` adds a quote and does not close the string.
      // Letters without a case of their own stand for themselves: `\q` gives `q`. A backslash as
      // the last byte of the text has nothing to escape and is copied before the scan fails.
      if (c == '\\' && has(1)) {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case '0': out.push_back('\0'); break;
          default: out.push_back(e); break;
        }
        advance(2);
        continue;
      }
      out.push_back(c);
      advance();
    }
    return false;
  }

  // Length of the operator at the cursor (longest match), 0 when none starts here.
  std::size_t operator_length() const {
    unsigned char c = peek(), c1 = peek(1), c2 = peek(2);
    switch (c) {
      case '<':
        // The three-byte form has to be tested before the two-byte ones, or `<=>` would split into
        // `<=` and `>`.
        if (c1 == '=' && c2 == '>') return 3;
        return (c1 == '=' || c1 == '>' || c1 == '<' || c1 == '@') ? 2 : 1;
      case '>': return (c1 == '=' || c1 == '>') ? 2 : 1;
      case '-':
        if (c1 == '>') return c2 == '>' ? 3 : 2;
        return 1;
      case '#':
        if (c1 == '>') return c2 == '>' ? 3 : 2;
        return 1;
      case '@': return c1 == '>' ? 2 : 1;
      case '~': return c1 == '*' ? 2 : 1;
      case '!':
        if (c1 == '~') return c2 == '*' ? 3 : 2;
        return c1 == '=' ? 2 : 1;
      case '|': return c1 == '|' ? 2 : 1;
      case '=': return c1 == '>' ? 2 : 1;
      case ':': return c1 == ':' ? 2 : 1;
      case '&': case '^': case '%': case '*': case '/': case '+': case ',': case ';': case '(': case ')':
      case '[': case ']': case '{': case '}': case '.': return 1;
      default: return 0;
    }
  }

  // `t.5` continues a name; `x .5` and `THEN .5` start a number.
  bool prev_is_operand() const { return prev_operand_ && prev_end_ == pos_; }

  const char* number(Tok& t) {
    // Starts on a digit or on a `.` followed by one. For `.5` the first loop consumes nothing, and
    // `1.` is accepted without a fraction.
    std::size_t start = pos_;
    while (is_digit(peek())) advance();
    if (peek() == '.') {
      advance();
      while (is_digit(peek())) advance();
    }
    if (peek() == 'e' || peek() == 'E') {
      // The exponent is taken only if a digit follows the optional sign. For `1e+5` k is 2 and the
      // whole text is the number; for `1e` the number is `1` and `e` becomes a word.
      std::size_t k = 1;
      if (peek(1) == '+' || peek(1) == '-') k = 2;
      if (is_digit(peek(k))) {
        advance(k);
        while (is_digit(peek())) advance();
      }
    }
    t.kind = TokenKind::Number;
    t.text = s_.substr(start, pos_ - start);
    return nullptr;
  }

  // Reads one token at the cursor and returns nullptr, or an error message. The order of the tests
  // is part of the grammar: comments come before operators because `-` and `/` are operators too,
  // and `.5` is tried as a number before `.` as punctuation.
  const char* next(Tok& t) {
    unsigned char c = peek();
    if (is_space(c)) {
      // Reached only when trivia is kept, since run() skips white space itself otherwise.
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_space(peek())) {
        if (s_[pos_] == '\n') {
          ++line_;
          line_start_ = pos_ + 1;
        }
        ++pos_;
      }
      t.kind = TokenKind::Whitespace;
      t.text = s_.substr(start, pos_ - start);
      return nullptr;
    }
    if (c == '-' && peek(1) == '-') {
      advance(2);
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '\n') advance();
      // The line break belongs to the comment; a comment on the last line may lack one.
      if (pos_ < s_.size()) advance();
      t.kind = TokenKind::LineComment;
      t.text = s_.substr(start, pos_ - start);
      return nullptr;
    }
    if (c == '/' && peek(1) == '*') {
      advance(2);
      std::size_t start = pos_;
      int depth = 1;
      while (pos_ < s_.size()) {
        if (peek() == '/' && peek(1) == '*') {
          ++depth;
          advance(2);
        } else if (peek() == '*' && peek(1) == '/') {
          if (--depth == 0) break;
          advance(2);
        } else {
          advance();
        }
      }
      if (depth != 0) return "unterminated block comment";
      t.kind = TokenKind::BlockComment;
      t.text = s_.substr(start, pos_ - start);
      advance(2);
      return nullptr;
    }
    // Words first: a letter starts a prefixed string only when a quote (or U&') follows it.
    if (is_ident_start(c) && peek(1) != '\'' && !(peek(1) == '&' && (c == 'u' || c == 'U'))) {
      const char* p = s_.data() + pos_;
      const char* end = s_.data() + s_.size();
      const char* q = p + 1;
      while (q < end && is_ident_char(static_cast<unsigned char>(*q))) ++q;  // identifiers hold no line break
      t.kind = TokenKind::Word;
      t.text = std::string_view(p, static_cast<std::size_t>(q - p));
      pos_ += static_cast<std::size_t>(q - p);
      return nullptr;
    }
    if (c == '\'') {
      t.kind = TokenKind::SingleQuotedString;
      return quoted('\'', t.text) ? nullptr : "unterminated string literal";
    }
    if (c == '"' || c == '`') {
      t.kind = TokenKind::Word;
      t.quote = static_cast<char>(c);
      if (!quoted(static_cast<char>(c), t.text)) return "unterminated quoted identifier";
      return nullptr;
    }
    // Prefixed string literals: E'', N'', X'', B'', U&''.
    if ((c == 'e' || c == 'E') && peek(1) == '\'') {
      // Steps over the prefix so that the cursor is on the opening quote, which the reader skips
      // first.
      advance();
      t.kind = TokenKind::EscapedString;
      return escaped(t.text) ? nullptr : "unterminated string literal";
    }
    if ((c == 'n' || c == 'N' || c == 'x' || c == 'X' || c == 'b' || c == 'B') && peek(1) == '\'') {
      advance();
      t.kind = (c == 'n' || c == 'N') ? TokenKind::NationalString
               : (c == 'x' || c == 'X') ? TokenKind::HexString
                                        : TokenKind::ByteString;
      return quoted('\'', t.text) ? nullptr : "unterminated string literal";
    }
    // Raw strings: R'...' ends at the next quote, R'''...''' at the next three; nothing is unescaped.
    if ((c == 'r' || c == 'R') && peek(1) == '\'') {
      // For `R'''a'b'''` the closing mark is three quotes and the text is `a'b`. For `R''` the
      // third quote is missing, so the mark is a single quote and the text is empty.
      bool triple = peek(2) == '\'' && peek(3) == '\'';
      std::string_view close = triple ? "'''" : "'";
      std::size_t body = pos_ + 1 + close.size();
      std::size_t end = s_.find(close, body);
      if (end == std::string_view::npos) return "unterminated string literal";
      t.kind = TokenKind::RawString;
      t.tag = s_.substr(pos_ + 1, close.size());
      t.text = s_.substr(body, end - body);
      // Uses advance() and not a plain jump because the body may hold line breaks that must be
      // counted.
      advance(end + close.size() - pos_);
      return nullptr;
    }
    if ((c == 'u' || c == 'U') && peek(1) == '&' && peek(2) == '\'') {
      advance(2);
      t.kind = TokenKind::UnicodeString;
      return quoted('\'', t.text) ? nullptr : "unterminated string literal";
    }
    // Picks up single letters that the word test above passed on but that prefix no string: in
    // `a'x'` the word is `a` and a string follows.
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_ident_char(peek())) ++pos_;  // identifiers hold no line break
      t.kind = TokenKind::Word;
      t.text = s_.substr(start, pos_ - start);
      return nullptr;
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)) && !prev_is_operand())) return number(t);
    if (c == '?') {
      std::size_t start = pos_;
      advance();
      while (is_digit(peek())) advance();
      t.kind = TokenKind::Placeholder;
      t.text = s_.substr(start, pos_ - start);
      return nullptr;
    }
    if (c == '$') return dollar(t);
    // The second colon is excluded so that `a::int` keeps its `::` operator. A colon before a
    // digit is punctuation as well.
    if (c == ':' && peek(1) != ':' && is_ident_start(peek(1))) {
      std::size_t start = pos_;
      advance();
      while (pos_ < s_.size() && is_ident_char(peek())) advance();
      t.kind = TokenKind::Placeholder;
      t.text = s_.substr(start, pos_ - start);
      return nullptr;
    }
    if (std::size_t n = operator_length(); n > 0) {
      t.kind = TokenKind::Punct;
      t.text = s_.substr(pos_, n);
      pos_ += n;  // operators hold no line break
      return nullptr;
    }
    return kUnexpected;
  }

  // `$1` and `$name` are placeholders; `$$...$$` and `$tag$...$tag$` are dollar-quoted strings.
  const char* dollar(Tok& t) {
    std::size_t start = pos_;
    if (peek(1) == '$') {
      advance(2);
      return dollar_body(t, "");
    }
    if (is_digit(peek(1))) {
      advance();
      while (is_digit(peek())) advance();
      t.kind = TokenKind::Placeholder;
      t.text = s_.substr(start, pos_ - start);
      return nullptr;
    }
    // Measures the name after the dollar; `$` has to be excluded by hand because it is an
    // identifier character in the table. For `$tag$` k stops at 4 on the second dollar and the
    // body starts 5 bytes on; for `$name` nothing closes it and the 5 bytes are a placeholder.
    std::size_t k = 1;
    while (has(k) && is_ident_char(peek(k)) && peek(k) != '$') ++k;
    if (k > 1 && peek(k) == '$' && is_ident_start(peek(1))) {
      std::string_view tag = s_.substr(pos_ + 1, k - 1);
      advance(k + 1);
      return dollar_body(t, tag);
    }
    advance(k);
    t.kind = TokenKind::Placeholder;
    t.text = s_.substr(start, pos_ - start);
    return nullptr;
  }

  const char* dollar_body(Tok& t, std::string_view tag) {
    // The closing mark repeats the tag exactly, case included, so a `$$` inside `$a$ ... $a$` is
    // plain text.
    std::string close = "$" + std::string(tag) + "$";
    std::size_t end = s_.find(close, pos_);
    if (end == std::string_view::npos) return "unterminated dollar-quoted string";
    t.kind = TokenKind::DollarQuotedString;
    t.tag = tag;
    t.text = s_.substr(pos_, end - pos_);
    advance(end - pos_ + close.size());
    return nullptr;
  }

  std::string_view s_;
  bool keep_trivia_ = true;
  // A deque because appending leaves existing strings where they are; tokens already hold views
  // into them.
  std::deque<std::string>& owned_;
  bool prev_operand_ = false;
  std::size_t prev_end_ = 0;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

namespace detail {

// `text` and `owned` must both stay alive and unchanged while the tokens in `out` are in use.
std::optional<TokenizeError> lex(std::string_view text, bool keep_trivia, std::vector<Tok>& out,
                                 std::deque<std::string>& owned) {
  return Lexer(text, keep_trivia, owned).run(out);
}

}  // namespace detail

namespace {

// Copies every token into one that holds its own strings, since the views end with the local
// `owned`. On an error the tokens read so far are discarded.
std::expected<std::vector<Token>, TokenizeError> owned_tokens(std::string_view text, bool keep_trivia) {
  std::vector<Tok> toks;
  std::deque<std::string> owned;
  if (auto err = detail::lex(text, keep_trivia, toks, owned)) return std::unexpected(std::move(*err));
  std::vector<Token> out;
  out.reserve(toks.size());
  for (const Tok& t : toks) {
    Token& o = out.emplace_back();
    o.kind = t.kind;
    o.text.assign(t.text);
    o.quote = t.quote;
    o.tag.assign(t.tag);
    o.offset = t.offset;
    o.line = t.line;
    o.column = t.column;
  }
  return out;
}

}  // namespace

std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view text) { return owned_tokens(text, true); }

std::expected<std::vector<Token>, TokenizeError> tokenize_significant(std::string_view text) {
  return owned_tokens(text, false);
}

}  // namespace sql::syntax
