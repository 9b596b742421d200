// Parser core: token access, errors, the depth counter, names and the statement list.
#include "sql/src/syntax/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "sql/src/syntax/parser_impl.h"

namespace sql::syntax {

namespace detail {

namespace {

// An empty Punct is the form the constructor gives eof_, so that case is tested before the switch.
// A quoted word is shown inside its own quote character, but string kinds other than the
// single-quoted one are not echoed.
std::string describe(const Tok& t) {
  if (t.kind == TokenKind::Punct && t.text.empty()) return "end of input";
  switch (t.kind) {
    case TokenKind::Word:
      if (t.quote) return fmt::format("{}{}{}", t.quote, t.text, t.quote);
      return std::string(t.text);
    case TokenKind::SingleQuotedString: return fmt::format("'{}'", t.text);
    case TokenKind::Number:
    case TokenKind::Placeholder:
    case TokenKind::Punct: return std::string(t.text);
    default: return "a string literal";
  }
}

}  // namespace

// The tokens stay in the caller's vector, and the parser writes op and info into them in place.
// That vector must therefore outlive the parser and must not be resized while it runs.
Parser::Parser(std::vector<Tok>& toks) : toks_(toks) {
  std::uint32_t anon = 0;
  for (std::size_t i = 0; i < toks_.size(); ++i) {
    if (toks_[i].kind == TokenKind::Placeholder && toks_[i].text == "?") {
      // Sized at the first "?" only, so text without one allocates nothing. In "a = ? AND b = ?"
      // token 2 gets ordinal 0 and token 6 gets ordinal 1.
      if (anon_ordinal_.empty()) anon_ordinal_.assign(toks_.size(), 0);
      anon_ordinal_[i] = anon++;
    }
  }
  for (Tok& t : toks_) {
    if (t.kind == TokenKind::Word && !t.quote) t.info = word_info(t.text);
    else if (t.kind == TokenKind::Punct) t.op = punct_info(t.text);
  }
  eof_.kind = TokenKind::Punct;
  if (!toks_.empty()) {
    // Lets an error at the end of input report a place. A last token "abc" at column 5 puts the
    // end at column 8.
    eof_.offset = toks_.back().offset + 1;
    eof_.line = toks_.back().line;
    eof_.column = toks_.back().column + static_cast<std::uint32_t>(toks_.back().text.size());
  }
}

// All or nothing: pos_ moves only once the whole sequence has matched, so a caller can try OR
// REPLACE and then OR ALTER from the same token.
bool Parser::eat_kws(std::initializer_list<std::string_view> ks) {
  std::size_t i = 0;
  for (auto k : ks) {
    if (!kw(k, i)) return false;
    ++i;
  }
  pos_ += i;
  return true;
}

// Does nothing after a failure, so callers may chain several expectations and test failed() once
// afterwards.
void Parser::expect_kw(std::string_view k) {
  if (failed_) return;
  if (!eat_kw(k)) fail_expected(k);
}

void Parser::expect_p(std::string_view s) {
  if (failed_) return;
  if (!eat_p(s)) fail_expected(s);
}

void Parser::fail_expected(std::string_view what) {
  const Tok& t = peek();
  fail(fmt::format("expected {}, found {} at line {}, column {}", what, describe(t), t.line, t.column));
}

// Only the first error is kept, since later ones are usually consequences of it. The offset is
// that of the token at pos_ at the time of the call.
void Parser::fail(std::string msg) {
  if (failed_) return;
  failed_ = true;
  error_.kind = ParserError::Kind::Syntax;
  error_.message = std::move(msg);
  error_.offset = peek().offset;
}

// The increment stands first in the condition so the level is counted even after a failure. With a
// limit of 50, the 51st open level fails.
Parser::Depth::Depth(Parser& p) : p_(p) {
  if (++p_.depth_ > kRecursionLimit && !p_.failed_) {
    p_.failed_ = true;
    p_.error_.kind = ParserError::Kind::RecursionLimit;
    p_.error_.message = "recursion limit exceeded";
    p_.error_.offset = p_.peek().offset;
  }
}

// ---- names ----

Ident Parser::parse_ident() {
  // Only the token kind is tested, so keywords pass as identifiers, and a caller that wants to
  // refuse them must check first.
  if (pos_ >= toks_.size() || toks_[pos_].kind != TokenKind::Word) {
    fail_expected("an identifier");
    return {};
  }
  const Tok& t = toks_[pos_++];
  return Ident{std::string(t.text), t.quote};
}

ObjectName Parser::parse_object_name() {
  ObjectName n;
  n.parts.reserve(2);  // one allocation for the common t and s.t
  n.parts.push_back(parse_ident());
  // A dot is taken only when a word follows. For "t.*" the name is just t, and the dot is left for
  // the caller.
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
  // After AS any word is accepted as the alias. Without AS, a word reserved for this position has
  // to be left alone, as it begins the next clause.
  if (eat_kw("AS")) return parse_ident();
  const Tok& t = peek();
  if (t.kind == TokenKind::Word && !is_reserved_for_alias(t)) return parse_ident();
  return std::nullopt;
}

std::optional<TableAlias> Parser::parse_optional_table_alias() {
  auto alias = parse_optional_alias(true);
  if (!alias) return std::nullopt;
  TableAlias ta;
  ta.name = std::move(*alias);
  if (p("(")) ta.columns = parse_paren_idents();
  return ta;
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
    // Two statements need a semicolon between them, but the last one may end without it.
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

// Token buffers reused by every parse on a thread, so parsing a statement allocates no token
// storage once the buffers have grown; an unusually large text's buffers are released after use.
struct Scratch {
  std::vector<detail::Tok> toks;
  std::deque<std::string> owned;
  bool busy = false;
};

class ScratchLease {
 public:
  ScratchLease() {
    static thread_local Scratch scratch;
    // A nested parse on this thread (none today) would get buffers of its own.
    s_ = scratch.busy ? &own_ : &scratch;
    s_->busy = true;
  }
  ~ScratchLease() {
    // clear() keeps the capacity for the next parse, while swapping with a temporary frees it.
    // Buffers that grew beyond 16384 tokens take the second way.
    constexpr std::size_t kKeep = 1 << 14;
    if (s_->toks.capacity() > kKeep) std::vector<detail::Tok>().swap(s_->toks);
    else s_->toks.clear();
    s_->owned.clear();
    s_->busy = false;
  }
  // s_ may point at own_ inside the same object, so a copied lease would refer to another lease's
  // buffers and release them twice.
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() { return *s_; }

 private:
  Scratch own_;
  Scratch* s_;
};

std::optional<ParserError> lex_significant(std::string_view text, Scratch& s) {
  if (auto err = detail::lex(text, false, s.toks, s.owned))
    return ParserError{ParserError::Kind::Tokenizer, std::move(err->message), err->offset};
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Statement>, ParserError> parse(std::string_view text) {
  // Declared before the parser and so destroyed after it, because the parser holds a reference to
  // the leased tokens.
  ScratchLease lease;
  if (auto err = lex_significant(text, *lease)) return std::unexpected(std::move(*err));
  detail::Parser p((*lease).toks);
  auto out = p.parse_statements();
  // Errors are recorded rather than thrown, so this test must come before the result is used. The
  // statements read before the error are dropped.
  if (p.failed()) return std::unexpected(p.take_error());
  return out;
}

std::expected<Expr, ParserError> parse_expression(std::string_view text) {
  ScratchLease lease;
  if (auto err = lex_significant(text, *lease)) return std::unexpected(std::move(*err));
  detail::Parser p((*lease).toks);
  Expr e = p.parse_whole_expression();
  if (p.failed()) return std::unexpected(p.take_error());
  return e;
}

}  // namespace sql::syntax
