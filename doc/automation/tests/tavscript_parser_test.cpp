// The tavscript parser: the tree of each statement and expression form, precedence and
// associativity, the nesting limit, and each error text.
#include "doc/automation/tavscript_parser.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tavri::tavscript {
namespace {

// Declared ahead because list() and dump() call each other.
std::string dump(const ScriptExpr& e);

std::string list(const std::vector<ScriptExpr>& xs) {
    std::string out;
    for (const auto& x : xs) out += (out.empty() ? "" : ", ") + dump(x);
    return out;
}

// Writes the tree in prefix form with the operator first, so grouping shows without knowing
// precedence: `1 + 2 * 3` comes out as `(+ 1 (* 2 3))`.
std::string dump(const ScriptExpr& e) {
    // Indexed by the numeric value of `e.op`, so the order must match the operator enumeration. An
    // operator inserted in its middle would shift every later label.
    static const char* kOps[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "&&", "||"};
    using K = ScriptExpr::Kind;
    switch (e.kind) {
        case K::Number: {
            char buf[32];
            // `%g` drops a trailing ".0" and keeps six significant digits, so trees show `1` where
            // token displays show `1.0`.
            std::snprintf(buf, sizeof buf, "%g", e.number);
            return buf;
        }
        case K::Str: return "\"" + e.text + "\"";
        case K::Bool: return e.boolean ? "true" : "false";
        case K::Null: return "null";
        case K::Ident:
        case K::DollarIdent: return e.text;
        case K::Member: return "(. " + dump(e.children[0]) + " " + e.text + ")";
        case K::Index: return "([] " + dump(e.children[0]) + " " + dump(e.children[1]) + ")";
        case K::Binary:
            return "(" + std::string(kOps[static_cast<int>(e.op)]) + " " + dump(e.children[0]) + " " +
                   dump(e.children[1]) + ")";
        case K::Not: return "(! " + dump(e.children[0]) + ")";
        case K::Neg: return "(neg " + dump(e.children[0]) + ")";
        // keys[i] belongs to children[i], and both are printed in source order. A repeated key
        // stays as two entries here; it is the compiler that merges them.
        case K::Object: {
            std::string out;
            for (size_t i = 0; i < e.keys.size(); ++i)
                out += (i ? ", " : "") + e.keys[i] + ": " + dump(e.children[i]);
            return "{" + out + "}";
        }
        case K::Array: return "[" + list(e.children) + "]";
        case K::Call: return e.text + "(" + list(e.children) + ")";
    }
    return "?";
}

// Declared ahead because a statement prints its blocks and a block prints its statements.
std::string dump(const std::vector<ScriptStmt>& body);

// Only `return` and `abort` may come without a value; the other kinds dereference it unchecked.
std::string dump(const ScriptStmt& s) {
    switch (s.kind) {
        case ScriptStmt::Kind::Let: return "let " + s.name + " = " + dump(*s.value);
        case ScriptStmt::Kind::If: {
            std::string out = "if " + dump(*s.value) + " {" + dump(s.body) + "}";
            // An `else if` has no form of its own: it prints as an else block whose only statement
            // is another `if`.
            if (s.else_body) out += " else {" + dump(*s.else_body) + "}";
            return out;
        }
        case ScriptStmt::Kind::For: return "for " + s.name + " in " + dump(*s.value) + " {" + dump(s.body) + "}";
        case ScriptStmt::Kind::Return: return s.value ? "return " + dump(*s.value) : "return";
        case ScriptStmt::Kind::Abort: return s.value ? "abort " + dump(*s.value) : "abort";
        case ScriptStmt::Kind::Expr: return dump(*s.value);
    }
    return "?";
}

std::string dump(const std::vector<ScriptStmt>& body) {
    std::string out;
    for (const auto& s : body) out += (out.empty() ? "" : "; ") + dump(s);
    return out;
}

// Lexer failures get the prefix "lex error: ", so a row that expects a parser error cannot pass on
// a text that never reached the parser.
std::string parsed(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return "lex error: " + tokens.error();
    ScriptParser p{std::move(*tokens)};
    auto prog = parse_program(p);
    if (!prog) return "error: " + prog.error();
    std::string params;
    for (const auto& n : prog->params) params += (params.empty() ? "" : ",") + n;
    return prog->name + "(" + params + ") " + dump(prog->body);
}

// Cuts the four characters of "p() " from a successful result. An error does not start with them
// and passes through whole.
std::string body_of(std::string_view statements) {
    std::string r = parsed("proc p() {" + std::string(statements) + "}");
    return r.starts_with("p() ") ? r.substr(4) : r;
}

// Line ends do not separate statements, so `f` and `(1)` on two lines form one call. Only a bare
// name can be called: in `a.b(c)` the expression ends after the member, and `(c)` becomes a
// statement of its own.
TEST(Parser, HeaderAndStatements) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"proc p() {}", "p() "},
        {"proc p(a, b) { return }", "p(a,b) return"},
        {"proc p(a, a) {} trailing words ( are ignored", "p(a,a) "},
        {"proc p() { let a = 1 let b = 2;; abort }", "p() let a = 1; let b = 2; abort"},
        {"proc p() { if a { } else if b { } else { } }", "p() if a {} else {if b {} else {}}"},
        {"proc p() { if (a) { return 1 } }", "p() if a {return 1}"},
        {"proc p() { for r in rows { insert(\"t\", r) } }", "p() for r in rows {insert(\"t\", r)}"},
        {"proc p() { f\n(1) }", "p() f(1)"},
        {"proc p() { let x = a.b(c) }", "p() let x = (. a b); c"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// From loosest to tightest: `||`, `&&`, equality, ordering, sums, products, unary, then member and
// index. Operators of one level group to the left, so `a < b < c` compares the result of `a < b`
// with `c`. Objects and arrays accept a trailing comma; `-5` stays a negation node until it is
// compiled.
TEST(Parser, ExpressionsByPrecedence) {
    struct Case {
        const char* expr;
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3 - 4", "(- (+ 1 (* 2 3)) 4)"},
        {"!a && b || c", "(|| (&& (! a) b) c)"},
        {"a == b < c", "(== a (< b c))"},
        {"a < b < c", "(< (< a b) c)"},
        {"a / b % c", "(% (/ a b) c)"},
        {"-a.b", "(neg (. a b))"},
        {"-5", "(neg 5)"},
        {"--x", "(neg (neg x))"},
        {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
        {"find(\"t\")[0].name", "(. ([] find(\"t\") 0) name)"},
        {"rows[i + 1][\"k\"]", "([] ([] rows (+ i 1)) \"k\")"},
        {"{a: 1, \"b\": 2, $c: 3,}", "{a: 1, b: 2, $c: 3}"},
        {"{a: 1, a: 2}", "{a: 1, a: 2}"},
        {"{}", "{}"},
        {"[1, [2], ]", "[1, [2]]"},
        {"[]", "[]"},
        {"f()", "f()"},
        {"g(1, \"x\", $y)", "g(1, \"x\", $y)"},
        {"true != null", "(!= true null)"},
        {"a >= 1 && b <= 2", "(&& (>= a 1) (<= b 2))"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(std::string("let x = ") + c.expr), std::string("let x = ") + c.tree) << c.expr;
}

// Semicolons may follow a statement but not stand alone in a block. `return` looks for its value
// across a line end, so a `let` on the next line is an error. Keywords are refused as names, even
// after a dot, and calls and parameter lists take no trailing comma.
TEST(Parser, ErrorTexts) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"procedure p() {}", "expected Proc, got Ident(\"procedure\")"},
        {"proc p(a,) {}", "expected identifier, got RParen"},
        {"proc if() {}", "expected identifier, got If"},
        {"proc p() { let if = 1 }", "expected identifier, got If"},
        {"proc p() { let x 1 }", "expected Eq, got Number(1.0)"},
        {"proc p() { for x of y {} }", "expected In, got Ident(\"of\")"},
        {"proc p() { return 1", "expected RBrace, got Eof"},
        {"proc p() { ; }", "unexpected token: Semicolon"},
        {"proc p() { return\nlet x = 1 }", "unexpected token: Let"},
        {"proc p() { let x = {1: 2} }", "expected object key, got Number(1.0)"},
        {"proc p() { let x = {a 2} }", "expected Colon, got Number(2.0)"},
        {"proc p() { let x = [,] }", "unexpected token: Comma"},
        {"proc p() { f(1,) }", "unexpected token: RParen"},
        {"proc p() { let x = a.in }", "expected identifier, got In"},
        {"proc p() { let x = +1 }", "unexpected token: Plus"},
        {"proc p() { let x = (1 }", "expected RParen, got RBrace"},
        {"proc p() { let x = a[1 }", "expected RBracket, got RBrace"},
        {"proc p() { let x = a = b }", "unexpected token: Eq"},
        {"proc p() { else }", "unexpected token: Else"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), std::string("error: ") + c.error) << c.text;
}

// The body takes 2, each if 2 for its condition and 2 for its block: 63 ifs fill the 128 levels.
TEST(Parser, NestingLimit) {
    const std::string deep = "script nested deeper than 128 levels";
    // Builds `n` nested ifs with `inner` placed in the deepest block.
    auto ifs = [](int n, std::string_view inner) {
        std::string s = "proc p() {";
        for (int i = 0; i < n; ++i) s += " if a {";
        s += inner;
        for (int i = 0; i < n; ++i) s += " }";
        return s + " }";
    };
    // A condition gives its levels back before the block opens, so only the blocks add up: 2 + 63
    // * 2 = 128. Eight characters are enough to compare, because a failure would begin with
    // "error: ".
    EXPECT_EQ(parsed(ifs(63, "")).substr(0, 8), "p() if a");
    // Bare `return` and `abort` need no further level, so they still fit in a block at the limit.
    EXPECT_EQ(parsed(ifs(63, " return; abort ")).substr(0, 8), "p() if a");
    EXPECT_EQ(parsed(ifs(64, "")), "error: " + deep);
    // The value after `return` is an expression and needs levels of its own, which are no longer
    // there.
    EXPECT_EQ(parsed(ifs(63, " return 1 ")), "error: " + deep);

    // A chain has no brackets, yet its tree leans left and grows one level deeper with every `+`.
    // These levels must count as well, because code that walks the tree, such as dump(), recurses
    // into them.
    auto chain = [](int n) {
        std::string s = "proc p() { a";
        for (int i = 0; i < n; ++i) s += " + a";
        return s + " }";
    };
    // 2 for the body, 2 for the expression and 124 for the operators make exactly 128; one more
    // operator passes the limit.
    EXPECT_EQ(parsed(chain(124)).substr(0, 8), "p() (+ (");
    EXPECT_EQ(parsed(chain(125)), "error: " + deep);
    EXPECT_EQ(parsed("proc p() { " + std::string(100000, '(') + " }"), "error: " + deep);
    // Unary operators count too, although they open no bracket.
    EXPECT_EQ(parsed("proc p() { let x = " + std::string(200, '-') + "1 }"), "error: " + deep);
}

}  // namespace
}  // namespace tavri::tavscript
