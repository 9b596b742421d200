// The first stage of the tavscript compiler: script text (UTF-8) to tokens, with line-numbered
// error texts. The whole text is read before parsing, so a lexical error anywhere is reported.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::tavscript {

enum class TokenKind {
    Proc, Let, If, Else, Return, Abort, For, In, True, False, Null,
    Number, Str, Ident, DollarIdent,
    Plus, Minus, Star, Slash, Percent, Lt, Gt, LtEq, GtEq, EqEq, BangEq, And, Or, Bang, Eq,
    LParen, RParen, LBrace, RBrace, LBracket, RBracket, Comma, Colon, Dot, Semicolon, Eof,
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    double number = 0;  // Number
    std::string text;   // Str, Ident, DollarIdent
    uint64_t line = 0;  // where the token ends; for the compiler's messages, not compared
    bool operator==(const Token& o) const;
};

// The token as the parser's messages show it: `RBrace`, `Number(2.5)`, `Ident("x")`.
std::string display(const Token& token);
std::string_view kind_name(TokenKind kind);

// Ends with exactly one Eof; the first error's text otherwise.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text);

}  // namespace tavri::tavscript
