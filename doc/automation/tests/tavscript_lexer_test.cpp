// The tavscript lexer: tokens and their display form, comments, strings and escapes, Unicode
// identifiers, and each error text with its line.
#include "doc/automation/tavscript_lexer.h"

#include <gtest/gtest.h>

namespace tavri::tavscript {
namespace {

// Joins the display forms with single spaces. A successful run ends in Eof, so even an empty text
// gives a visible result.
std::string shown(std::string_view text) {
    auto t = tokenize(text);
    if (!t) return "error: " + t.error();
    std::string out;
    for (const auto& tok : *t) out += (out.empty() ? "" : " ") + display(tok);
    return out;
}

TEST(Lexer, TokensOfTexts) {
    struct Case {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"", "Eof"},
        {"  // only a comment\n /* and a block */ ", "Eof"},
        {"a /* never closed", "Ident(\"a\") Eof"},
        {"/* x */* y", "Star Ident(\"y\") Eof"},
        {"/*/ still comment */z", "Ident(\"z\") Eof"},
        {"a / b /", "Ident(\"a\") Slash Ident(\"b\") Slash Eof"},
        {"1.2.3 12ab .5 1. x", "Number(1.2) Dot Number(3.0) Number(12.0) Ident(\"ab\") Dot Number(5.0) Number(1.0) Dot Ident(\"x\") Eof"},
        {"99999999999999999999", "Number(1e20) Eof"},
        {"'it''s'", "Str(\"it\") Str(\"s\") Eof"},
        {"\"it's\"", "Str(\"it's\") Eof"},
        {R"('a\'b' "a\'b" 'x\q' "t\tn\n\\")", R"(Str("a'b") Str("a\\'b") Str("x\\q") Str("t\tn\n\\") Eof)"},
        {"<== !== && ||", "LtEq Eq BangEq Eq And Or Eof"},
        {"$limit.x $", "DollarIdent(\"$limit\") Dot Ident(\"x\") DollarIdent(\"$\") Eof"},
        {"proc PROC Proc procs IF True null", "Proc Ident(\"PROC\") Ident(\"Proc\") Ident(\"procs\") Ident(\"IF\") Ident(\"True\") Null Eof"},
        {"_x1 \xC3\xBC" "ber x\xC2\xB2", "Ident(\"_x1\") Ident(\"\xC3\xBC" "ber\") Ident(\"x\xC2\xB2\") Eof"},
        {"a\xE2\x80\x83" "b", "Ident(\"a\") Ident(\"b\") Eof"},  // an em space is whitespace
        {"+-*%(){}[],:;", "Plus Minus Star Percent LParen RParen LBrace RBrace LBracket RBracket Comma Colon Semicolon Eof"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.tokens) << c.text;
}

TEST(Lexer, ErrorsNameTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"abc", "error: line 1: unterminated string"},
        {"'open\nover\nlines", "error: line 3: unterminated string"},
        {"'ends in a backslash\\", "error: line 1: unterminated string"},
        {"a & b", "error: line 1: unexpected '&', did you mean '&&'?"},
        {"a | b", "error: line 1: unexpected '|', did you mean '||'?"},
        {"a\n// c\n#", "error: line 3: unexpected character '#'"},
        {"'raw\nfeed' ?", "error: line 2: unexpected character '?'"},
        {"\xC2\xB2x", "error: line 1: unexpected character '\xC2\xB2'"},
        {"x\n/* a\nb */ ^", "error: line 3: unexpected character '^'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.error) << c.text;
}

// Whole numbers keep a trailing ".0", and very large or small ones switch to an exponent: 1e-4
// prints as 0.0001, 5e-5 as 5e-5. Parser errors print tokens in this form, so a change here alters
// those texts too.
TEST(Lexer, NumberDisplay) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{1, "Number(1.0)"}, {2.5, "Number(2.5)"}, {1e16, "Number(1e16)"}, {5e-5, "Number(5e-5)"},
                 {1e-4, "Number(0.0001)"}, {123456789012345, "Number(123456789012345.0)"}, {0, "Number(0.0)"}};
    for (const auto& c : cases) EXPECT_EQ(display(Token{TokenKind::Number, c.v, {}}), c.text);
    // Quotes in a name are escaped, and a control character is shown by its code in hex.
    EXPECT_EQ(display(Token{TokenKind::Ident, 0, "a\"b\x01"}), "Ident(\"a\\\"b\\u{1}\")");
}

}  // namespace
}  // namespace tavri::tavscript
