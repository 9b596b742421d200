// The second stage of the tavscript compiler: tokens to the syntax tree of one procedure, by
// recursive descent with one function per precedence level. One shared nesting counter refuses
// scripts nested deeper than kMaxNesting; the first error ends the parse. The compiler
// (tavscript_compiler.h) is the only caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "doc/automation/tavscript_lexer.h"

namespace tavri::tavscript {

inline constexpr uint32_t kMaxNesting = 128;

enum class BinaryOp { Add, Sub, Mul, Div, Mod, Lt, Gt, Le, Ge, Eq, Ne, And, Or };

struct ScriptExpr {
    enum class Kind { Number, Str, Bool, Null, Ident, DollarIdent, Member, Index, Binary, Not, Neg, Object, Array, Call };
    Kind kind = Kind::Null;
    double number = 0;
    bool boolean = false;
    BinaryOp op = BinaryOp::Add;
    // Str value, Ident / DollarIdent / Call name, Member field.
    std::string text;
    // Member: object; Index: object, index; Binary: left, right; Not / Neg: operand;
    // Object: the values (keys beside them); Array: elements; Call: arguments.
    std::vector<ScriptExpr> children;
    std::vector<std::string> keys;
    uint64_t line = 0;
};

struct ScriptStmt {
    enum class Kind { Let, If, For, Return, Abort, Expr };
    Kind kind = Kind::Expr;
    std::string name;                 // Let name, For variable
    std::optional<ScriptExpr> value;  // Let value, If condition, For iterable, Return / Abort value, Expr
    std::vector<ScriptStmt> body;     // If then-block, For body
    std::optional<std::vector<ScriptStmt>> else_body;
    uint64_t line = 0;
};

struct ScriptProgram {
    std::string name;
    std::vector<std::string> params;
    std::vector<ScriptStmt> body;
};

struct ScriptParser {
    std::vector<Token> tokens;
    size_t pos = 0;
    uint32_t depth = 0;

    const Token& current() const;
    Token take();
    std::expected<void, std::string> expect(TokenKind kind);
    std::expected<std::string, std::string> expect_ident();
    // Raises depth by `step`, or fails when that passes kMaxNesting.
    std::expected<void, std::string> enter(uint32_t step);
};

std::expected<ScriptProgram, std::string> parse_program(ScriptParser& parser);
std::expected<std::vector<ScriptStmt>, std::string> parse_block(ScriptParser& parser);
std::expected<ScriptStmt, std::string> parse_if(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_expression(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_and(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_equality(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_comparison(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_additive(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_multiplicative(ScriptParser& parser);
std::expected<ScriptExpr, std::string> parse_primary(ScriptParser& parser);

}  // namespace tavri::tavscript
