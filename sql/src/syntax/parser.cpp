// Parser core: token access, errors, the depth counter, names and the statement list.
#include "sql/src/syntax/parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax {

namespace detail {

namespace {

std::string describe(const Token& t) {
  if (t.kind == TokenKind::Punct && t.text.empty()) return "end of input";
  switch (t.kind) {
    case TokenKind::Word:
      if (t.quote) return fmt::format("{}{}{}", t.quote, t.text, t.quote);
      return t.text;
    case TokenKind::SingleQuotedString: return fmt::format("'{}'", t.text);
    case TokenKind::Number:
    case TokenKind::Placeholder:
    case TokenKind::Punct: return t.text;
    default: return "a string literal";
  }
}

}  // namespace

Parser::Parser(std::vector<Token> toks) : toks_(std::move(toks)) {
  info_.resize(toks_.size());
  for (std::size_t i = 0; i < toks_.size(); ++i)
    if (toks_[i].kind == TokenKind::Word && !toks_[i].quote) info_[i] = word_info(toks_[i].text);
  eof_.kind = TokenKind::Punct;
  if (!toks_.empty()) {
    eof_.offset = toks_.back().offset + 1;
    eof_.line = toks_.back().line;
  }
}

const Token& Parser::peek(std::size_t k) const { return pos_ + k < toks_.size() ? toks_[pos_ + k] : eof_; }

const Token& Parser::next() {
  const Token& t = peek();
  if (pos_ < toks_.size()) ++pos_;
  return t;
}

bool Parser::eat_kw(std::string_view k) {
  if (!kw(k)) return false;
  ++pos_;
  return true;
}

bool Parser::eat_kws(std::initializer_list<std::string_view> ks) {
  std::size_t i = 0;
  for (auto k : ks) {
    if (!kw(k, i)) return false;
    ++i;
  }
  pos_ += i;
  return true;
}

bool Parser::eat_p(std::string_view s) {
  if (!p(s)) return false;
  ++pos_;
  return true;
}

void Parser::expect_kw(std::string_view k) {
  if (failed_) return;
  if (!eat_kw(k)) fail_expected(k);
}

void Parser::expect_p(std::string_view s) {
  if (failed_) return;
  if (!eat_p(s)) fail_expected(s);
}

void Parser::fail_expected(std::string_view what) {
  const Token& t = peek();
  fail(fmt::format("expected {}, found {} at line {}, column {}", what, describe(t), t.line, t.column));
}

void Parser::fail(std::string msg) {
  if (failed_) return;
  failed_ = true;
  error_.kind = ParserError::Kind::Syntax;
  error_.message = std::move(msg);
  error_.offset = peek().offset;
}

Parser::Depth::Depth(Parser& p) : p_(p) {
  if (++p_.depth_ > kRecursionLimit && !p_.failed_) {
    p_.failed_ = true;
    p_.error_.kind = ParserError::Kind::RecursionLimit;
    p_.error_.message = "recursion limit exceeded";
    p_.error_.offset = p_.peek().offset;
  }
}

// ---- names ----

// Tokens are read once, so the text moves into the tree; no caller rewinds past an identifier.
Ident Parser::parse_ident() {
  if (pos_ >= toks_.size() || toks_[pos_].kind != TokenKind::Word) {
    fail_expected("an identifier");
    return {};
  }
  Token& t = toks_[pos_++];
  return Ident{std::move(t.text), t.quote};
}

ObjectName Parser::parse_object_name() {
  ObjectName n;
  n.parts.push_back(parse_ident());
  while (!failed_ && p(".") && peek(1).kind == TokenKind::Word) {
    ++pos_;
    n.parts.push_back(parse_ident());
  }
  return n;
}

std::vector<Ident> Parser::parse_paren_idents() {
  std::vector<Ident> out;
  expect_p("(");
  SQLP_CHECK(out);
  do {
    out.push_back(parse_ident());
  } while (!failed_ && eat_p(","));
  expect_p(")");
  return out;
}

std::optional<Ident> Parser::parse_optional_alias(bool /*table*/) {
  if (eat_kw("AS")) return parse_ident();
  const Token& t = peek();
  if (t.kind == TokenKind::Word && !is_reserved_for_alias(t)) return parse_ident();
  return std::nullopt;
}

// ---- statement list ----

std::vector<Statement> Parser::parse_statements() {
  std::vector<Statement> out;
  while (!failed_) {
    while (eat_p(";")) {
    }
    if (at_end()) break;
    Statement s = parse_statement();
    SQLP_CHECK(out);
    out.push_back(std::move(s));
    if (!at_end() && !p(";")) {
      fail_expected("end of statement");
      break;
    }
  }
  return out;
}

Expr Parser::parse_whole_expression() {
  Expr e = parse_expr();
  SQLP_CHECK({});
  if (!at_end()) fail_expected("end of expression");
  return e;
}

}  // namespace detail

namespace {

std::expected<std::vector<Token>, ParserError> significant_tokens(std::string_view text) {
  auto toks = tokenize_significant(text);
  if (!toks) return std::unexpected(ParserError{ParserError::Kind::Tokenizer, toks.error().message, toks.error().offset});
  return std::move(*toks);
}

}  // namespace

std::expected<std::vector<Statement>, ParserError> parse(std::string_view text) {
  auto toks = significant_tokens(text);
  if (!toks) return std::unexpected(toks.error());
  detail::Parser p(std::move(*toks));
  auto out = p.parse_statements();
  if (p.failed()) return std::unexpected(p.take_error());
  return out;
}

std::expected<Expr, ParserError> parse_expression(std::string_view text) {
  auto toks = significant_tokens(text);
  if (!toks) return std::unexpected(toks.error());
  detail::Parser p(std::move(*toks));
  Expr e = p.parse_whole_expression();
  if (p.failed()) return std::unexpected(p.take_error());
  return e;
}

}  // namespace sql::syntax
