/*
 * Checks how tokenize splits SQL text and what it reports when it cannot. Simple cases go through
 * expect_single, which drops trivia by way of significant and compares the one token left. Tests
 * that look at tag, trivia or errors call tokenize directly, since Tok carries only kind, text and
 * quote.
 */
#include "sql/src/syntax/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sql::syntax {
namespace {

struct Tok {
  TokenKind kind;
  std::string text;
  // Stays 0 unless a word was quoted; the string cases expect 0 as well.
  char quote = 0;
};

std::vector<Tok> significant(std::string_view text) {
  auto toks = tokenize(text);
  EXPECT_TRUE(toks.has_value()) << text << ": " << (toks ? "" : toks.error().message);
  std::vector<Tok> out;
  // EXPECT_TRUE records a failure without stopping, so this return keeps the loop from
  // dereferencing an error.
  if (!toks) return out;
  for (const auto& t : *toks)
    if (!t.is_trivia()) out.push_back({t.kind, t.text, t.quote});
  return out;
}

void expect_single(std::string_view text, TokenKind kind, std::string_view value, char quote = 0) {
  auto toks = significant(text);
  // ASSERT_EQ leaves only this helper, not the calling test, which is enough to guard the toks[0]
  // reads below.
  ASSERT_EQ(toks.size(), 1u) << text;
  EXPECT_EQ(toks[0].kind, kind) << text;
  EXPECT_EQ(toks[0].text, value) << text;
  EXPECT_EQ(toks[0].quote, quote) << text;
}

TEST(Tokenizer, WordsAndQuotedIdentifiers) {
  expect_single("abc_1", TokenKind::Word, "abc_1");
  expect_single("\"My \"\"Col\"\"\"", TokenKind::Word, "My \"Col\"", '"');
  expect_single("`a``b`", TokenKind::Word, "a`b", '`');
  expect_single("\xc3\xa9t\xc3\xa9", TokenKind::Word, "\xc3\xa9t\xc3\xa9");
}

TEST(Tokenizer, StringKinds) {
  expect_single("'it''s'", TokenKind::SingleQuotedString, "it's");
  expect_single("'a\\nb'", TokenKind::SingleQuotedString, "a\\nb");  // backslash is literal
  // The E form is decoded, so \n becomes a newline and \' a quote; the U& case below keeps \0061
  // undecoded.
  expect_single("E'a\\nb\\''", TokenKind::EscapedString, "a\nb'");
  expect_single("N'x'", TokenKind::NationalString, "x");
  expect_single("X'0aFF'", TokenKind::HexString, "0aFF");
  expect_single("B'0101'", TokenKind::ByteString, "0101");
  expect_single("U&'d\\0061t'", TokenKind::UnicodeString, "d\\0061t");
  auto d = tokenize("$fn$ a $ b $$ $fn$");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0].kind, TokenKind::DollarQuotedString);
  EXPECT_EQ((*d)[0].text, " a $ b $$ ");
  EXPECT_EQ((*d)[0].tag, "fn");
  expect_single("$$x$$", TokenKind::DollarQuotedString, "x");
}

// Raw strings keep every byte; the triple form may hold single quotes. Standard strings made of
// quote runs keep their standard meaning.
TEST(Tokenizer, RawStrings) {
  struct Case {
    std::string_view text, value, quote;
  };
  // The delimiter lands in tag. Six quotes after R make an empty triple form, two make an empty
  // single form.
  for (auto c : {Case{R"(r'a\b')", R"(a\b)", "'"}, Case{"R''", "", "'"}, Case{"R'''it's'''", "it's", "'''"},
                 Case{"r'''a''b'''", "a''b", "'''"}, Case{"R''''''", "", "'''"}}) {
    auto t = tokenize(c.text);
    ASSERT_TRUE(t) << c.text;
    ASSERT_EQ(t->size(), 1u) << c.text;
    EXPECT_EQ((*t)[0].kind, TokenKind::RawString) << c.text;
    EXPECT_EQ((*t)[0].text, c.value) << c.text;
    EXPECT_EQ((*t)[0].tag, c.quote) << c.text;
  }
  expect_single("''''", TokenKind::SingleQuotedString, "'");
  expect_single("'''a'''", TokenKind::SingleQuotedString, "'a'");
  auto word_then_string = significant("rx'a'");
  ASSERT_EQ(word_then_string.size(), 2u);
  EXPECT_EQ(word_then_string[0].kind, TokenKind::Word);
  // Two quotes do not close a triple form, and R''' does not fall back to an empty R'' plus a
  // stray quote.
  for (std::string_view bad : {"r'abc", "R'''ab''", "R'''"}) EXPECT_FALSE(tokenize(bad)) << bad;
}

TEST(Tokenizer, NumbersAsWritten) {
  // The last value is 2^64, one more than an unsigned 64-bit integer holds, so the text must
  // survive without conversion.
  for (std::string_view n : {"010", "1.", ".5", "1e3", "2E+2", "1.5e-1", "18446744073709551616"})
    expect_single(n, TokenKind::Number, n);
  // "1e" is a number followed by a word; the exponent needs digits.
  auto toks = significant("1e");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].text, "1");
  EXPECT_EQ(toks[1].text, "e");
}

TEST(Tokenizer, Placeholders) {
  for (std::string_view ph : {"?", "?1", "$1", "$name", ":name"}) expect_single(ph, TokenKind::Placeholder, ph);
}

TEST(Tokenizer, OperatorsByName) {
  // The :: in a::b must win over a :b placeholder, and ->> must not split into -> and >.
  auto toks = significant("a::b => || <=> << >> -> ->> #> #>> @> <@ ~* !~ !~* != <> <= >=");
  std::vector<std::string> ops;
  for (const auto& t : toks)
    if (t.kind == TokenKind::Punct) ops.push_back(t.text);
  EXPECT_EQ(ops, (std::vector<std::string>{"::", "=>", "||", "<=>", "<<", ">>", "->", "->>", "#>", "#>>", "@>", "<@",
                                           "~*", "!~", "!~*", "!=", "<>", "<=", ">="}));
}

TEST(Tokenizer, TriviaAreTokens) {
  auto toks = tokenize("a -- x\n/* 1 /* 2 */ 3 */b");
  ASSERT_TRUE(toks);
  std::vector<TokenKind> kinds;
  for (const auto& t : *toks) kinds.push_back(t.kind);
  // No Whitespace sits between the two comments, so the newline ending the line comment yields no
  // token of its own.
  EXPECT_EQ(kinds, (std::vector<TokenKind>{TokenKind::Word, TokenKind::Whitespace, TokenKind::LineComment,
                                           TokenKind::BlockComment, TokenKind::Word}));
  EXPECT_EQ((*toks)[3].text, " 1 /* 2 */ 3 ");
}

TEST(Tokenizer, ErrorsCarryPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions are 1-based and give the start of the token, not the place where input ran out: in
  // SELECT 'abc the quote is column 8. The nested comment has one closer for two openers, and
  // E'x\' ends in an escaped quote.
  for (auto c : {Case{"SELECT 'abc", "unterminated string literal at line 1, column 8"},
                 Case{"a\n  \"x", "unterminated quoted identifier at line 2, column 3"},
                 Case{"/* /* */", "unterminated block comment at line 1, column 1"},
                 Case{"$a$ x", "unterminated dollar-quoted string at line 1, column 1"},
                 Case{"a \\ b", "unexpected character '\\' at line 1, column 3"},
                 Case{"E'x\\'", "unterminated string literal at line 1, column 1"}}) {
    auto r = tokenize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Tokenizer, TotalOnEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Slices hold up to three consecutive byte values, fewer at the end where substr clamps. Tokens
  // and errors are both accepted; only a crash, a hang or an escaping exception fails.
  for (std::size_t i = 0; i < all.size(); ++i) (void)tokenize(all.substr(i, 3));
}

}  // namespace
}  // namespace sql::syntax
