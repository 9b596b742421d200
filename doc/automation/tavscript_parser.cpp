/*
 * Turns a token vector into a ScriptProgram through functions that share one ScriptParser, whose
 * position and nesting depth are the state they hand along. Control runs from parse_program
 * through nested_block and parse_statement into nested_expression, then down the precedence chain
 * from parse_expression to parse_primary and parse_atom, which come back to nested_expression for
 * inner parts. Success returns the node by value and leaves the position just after the last token
 * read. Failure returns the message at once and leaves position and depth as they stood, so a
 * ScriptParser is not fit for further parsing after an error.
 */
#include "doc/automation/tavscript_parser.h"

#include <utility>

namespace tavri::tavscript {

namespace {

using Result = std::expected<ScriptExpr, std::string>;
using Fail = std::unexpected<std::string>;

// current() returns a reference, so the token it gives past the end of the vector must outlive the
// call.
const Token kEof{TokenKind::Eof, 0, {}, 0};

ScriptExpr leaf(ScriptExpr::Kind kind, uint64_t line) {
    ScriptExpr e;
    e.kind = kind;
    e.line = line;
    return e;
}

// One left-associative level: `next` parses each operand, `op_of` maps the current token to
// this level's operator.
template <class Next, class OpOf>
Result binary_level(ScriptParser& p, Next next, OpOf op_of) {
    // With no operator of this level the operand is returned as it is, so a lone literal passes
    // through all six binary levels without gaining a Binary node.
    auto left = next(p);
    if (!left) return left;
    uint32_t consumed = 0;
    while (auto op = op_of(p.current().kind)) {
        uint64_t line = p.take().line;
        // The loop does not recurse, but each turn puts the tree one level deeper on the left, so
        // it is counted as nesting. In a `let` directly in the procedure body the depth is already
        // 4 (2 for the block, 2 for the value), so 124 operators of one level fit and the 125th is
        // refused.
        if (auto g = p.enter(1); !g) return Fail(g.error());
        ++consumed;
        auto right = next(p);
        if (!right) return right;
        ScriptExpr bin = leaf(ScriptExpr::Kind::Binary, line);
        bin.op = *op;
        // The tree so far becomes the left child, then the new node takes its place: `a - b - c`
        // gives Sub(Sub(a, b), c). The left operand must be pushed first, since children are read
        // by position.
        bin.children.push_back(std::move(*left));
        bin.children.push_back(std::move(*right));
        *left = std::move(bin);
    }
    // Given back only when the whole level is done, so that neighbouring expressions do not add
    // up.
    p.depth -= consumed;
    return left;
}

// An expression under the guard of 2 that nested parts take.
Result nested_expression(ScriptParser& p) {
    if (auto g = p.enter(2); !g) return Fail(g.error());
    auto e = parse_expression(p);
    // Only success restores the depth; after an error the count no longer matters.
    if (e) p.depth -= 2;
    return e;
}

// A block costs 2 like an expression, from the same counter, so blocks and expressions inside one
// another share one limit.
std::expected<std::vector<ScriptStmt>, std::string> nested_block(ScriptParser& p) {
    if (auto g = p.enter(2); !g) return Fail(g.error());
    auto b = parse_block(p);
    if (b) p.depth -= 2;
    return b;
}

// The first token alone picks the statement form, and whatever is not a keyword form is tried as
// an expression. There is no assignment form: `x = 1` reads `x` as a statement and then fails on
// the Eq token.
std::expected<ScriptStmt, std::string> parse_statement(ScriptParser& p) {
    ScriptStmt s;
    s.line = p.current().line;
    switch (p.current().kind) {
        case TokenKind::Let: {
            p.take();
            s.kind = ScriptStmt::Kind::Let;
            auto name = p.expect_ident();
            if (!name) return Fail(name.error());
            s.name = std::move(*name);
            if (auto e = p.expect(TokenKind::Eq); !e) return Fail(e.error());
            auto v = nested_expression(p);
            if (!v) return Fail(v.error());
            s.value = std::move(*v);
            return s;
        }
        case TokenKind::If:
            // The `if` token is left in place because parse_if takes it itself, also when it is
            // called for an `else if`.
            return parse_if(p);
        case TokenKind::For: {
            p.take();
            s.kind = ScriptStmt::Kind::For;
            auto var = p.expect_ident();
            if (!var) return Fail(var.error());
            s.name = std::move(*var);
            if (auto e = p.expect(TokenKind::In); !e) return Fail(e.error());
            auto it = nested_expression(p);
            if (!it) return Fail(it.error());
            s.value = std::move(*it);
            // The iterable needs no parentheses: an LBrace neither continues an expression nor
            // joins two operands, so in `for x in xs { ... }` the expression stops before the
            // block.
            auto body = nested_block(p);
            if (!body) return Fail(body.error());
            s.body = std::move(*body);
            return s;
        }
        case TokenKind::Return:
        case TokenKind::Abort: {
            s.kind = p.take().kind == TokenKind::Return ? ScriptStmt::Kind::Return : ScriptStmt::Kind::Abort;
            TokenKind k = p.current().kind;
            // These three tokens mean a bare return or abort, and `value` stays empty. Line ends
            // do not count, so without a semicolon a statement that follows a bare `return` is
            // read as its value.
            if (k == TokenKind::RBrace || k == TokenKind::Semicolon || k == TokenKind::Eof) return s;
            auto v = nested_expression(p);
            if (!v) return Fail(v.error());
            s.value = std::move(*v);
            return s;
        }
        default: {
            s.kind = ScriptStmt::Kind::Expr;
            auto v = nested_expression(p);
            if (!v) return Fail(v.error());
            s.value = std::move(*v);
            return s;
        }
    }
}

// Comma-separated expressions up to `close`; a trailing comma is allowed when `trailing`.
std::expected<void, std::string> list_until(ScriptParser& p, TokenKind close, bool trailing,
                                            std::vector<ScriptExpr>& out) {
    // An empty list is settled here, since nested_expression would fail on the closing token.
    // `close` itself is left for the caller to take.
    if (p.current().kind == close) return {};
    while (true) {
        auto e = nested_expression(p);
        if (!e) return Fail(e.error());
        out.push_back(std::move(*e));
        if (p.current().kind != TokenKind::Comma) return {};
        p.take();
        // Without `trailing` the loop goes on to parse an expression, so `f(a,)` fails on the
        // RParen while `[a,]` is accepted.
        if (trailing && p.current().kind == close) return {};
    }
}

// Called with the opening brace already taken; `line` is that brace's line. keys[i] belongs to
// children[i], so both must grow together. A repeated key is kept twice, in source order.
Result parse_object(ScriptParser& p, uint64_t line) {
    ScriptExpr obj = leaf(ScriptExpr::Kind::Object, line);
    if (p.current().kind != TokenKind::RBrace) {
        while (true) {
            TokenKind k = p.current().kind;
            // An identifier here is the key's own text, not a variable to look up. Keyword tokens
            // such as In are refused, so such a key has to be written as a string.
            if (k != TokenKind::Str && k != TokenKind::Ident && k != TokenKind::DollarIdent)
                return Fail("expected object key, got " + display(p.current()));
            obj.keys.push_back(p.take().text);
            if (auto e = p.expect(TokenKind::Colon); !e) return Fail(e.error());
            auto v = nested_expression(p);
            if (!v) return v;
            obj.children.push_back(std::move(*v));
            if (p.current().kind != TokenKind::Comma) break;
            p.take();
            if (p.current().kind == TokenKind::RBrace) break;
        }
    }
    if (auto e = p.expect(TokenKind::RBrace); !e) return Fail(e.error());
    return obj;
}

// Reads one operand without its prefix or postfix operators, which parse_primary adds around it.
Result parse_atom(ScriptParser& p) {
    uint64_t line = p.current().line;
    switch (p.current().kind) {
        case TokenKind::True:
        case TokenKind::False: {
            ScriptExpr e = leaf(ScriptExpr::Kind::Bool, line);
            e.boolean = p.take().kind == TokenKind::True;
            return e;
        }
        case TokenKind::Null:
            p.take();
            return leaf(ScriptExpr::Kind::Null, line);
        case TokenKind::Number: {
            ScriptExpr e = leaf(ScriptExpr::Kind::Number, line);
            e.number = p.take().number;
            return e;
        }
        case TokenKind::Str:
        case TokenKind::DollarIdent: {
            ScriptExpr e = leaf(p.current().kind == TokenKind::Str ? ScriptExpr::Kind::Str : ScriptExpr::Kind::DollarIdent,
                                line);
            e.text = p.take().text;
            return e;
        }
        case TokenKind::Ident: {
            std::string name = p.take().text;
            // Only a bare name can be called: the LParen is looked for here and not in the postfix
            // loop of parse_primary.
            if (p.current().kind != TokenKind::LParen) {
                ScriptExpr e = leaf(ScriptExpr::Kind::Ident, line);
                e.text = std::move(name);
                return e;
            }
            p.take();
            ScriptExpr call = leaf(ScriptExpr::Kind::Call, line);
            call.text = std::move(name);
            if (auto l = list_until(p, TokenKind::RParen, false, call.children); !l) return Fail(l.error());
            if (auto e = p.expect(TokenKind::RParen); !e) return Fail(e.error());
            return call;
        }
        // Parentheses leave no node behind; the grouping survives as tree shape. `(1 + 2) * 3`
        // gives Mul(Add(1, 2), 3), and the inner node keeps its own line.
        case TokenKind::LParen: {
            p.take();
            auto inner = nested_expression(p);
            if (!inner) return inner;
            if (auto e = p.expect(TokenKind::RParen); !e) return Fail(e.error());
            return inner;
        }
        // Where an operand is due a brace opens an object, so a statement that starts with `{` is
        // an object expression and not a nested block.
        case TokenKind::LBrace:
            p.take();
            return parse_object(p, line);
        case TokenKind::LBracket: {
            p.take();
            ScriptExpr arr = leaf(ScriptExpr::Kind::Array, line);
            if (auto l = list_until(p, TokenKind::RBracket, true, arr.children); !l) return Fail(l.error());
            if (auto e = p.expect(TokenKind::RBracket); !e) return Fail(e.error());
            return arr;
        }
        default:
            return Fail("unexpected token: " + display(p.current()));
    }
}

}  // namespace

const Token& ScriptParser::current() const { return pos < tokens.size() ? tokens[pos] : kEof; }

// Returns a copy, so callers may move the text out of it without touching `tokens`. The position
// grows even past the end, where current() keeps answering Eof.
Token ScriptParser::take() {
    Token t = current();
    ++pos;
    return t;
}

// The token is consumed whether it matches or not, which is fine because a mismatch ends the
// parse.
std::expected<void, std::string> ScriptParser::expect(TokenKind kind) {
    Token t = take();
    if (t.kind != kind) return Fail("expected " + std::string(kind_name(kind)) + ", got " + display(t));
    return {};
}

// Value and error are both strings here, so a message has to go through Fail; returned plainly it
// would pass for an identifier.
std::expected<std::string, std::string> ScriptParser::expect_ident() {
    Token t = take();
    if (t.kind != TokenKind::Ident) return Fail("expected identifier, got " + display(t));
    return std::move(t.text);
}

std::expected<void, std::string> ScriptParser::enter(uint32_t step) {
    // The limit itself is allowed: with a step of 2, depth 126 passes and 127 is refused. The
    // check comes before the addition, so a refusal leaves `depth` unchanged.
    if (depth + step > kMaxNesting) return Fail("script nested deeper than " + std::to_string(kMaxNesting) + " levels");
    depth += step;
    return {};
}

std::expected<ScriptProgram, std::string> parse_program(ScriptParser& p) {
    ScriptProgram prog;
    if (auto e = p.expect(TokenKind::Proc); !e) return Fail(e.error());
    auto name = p.expect_ident();
    if (!name) return Fail(name.error());
    prog.name = std::move(*name);
    if (auto e = p.expect(TokenKind::LParen); !e) return Fail(e.error());
    // Parameters may be absent, but a comma must be followed by another name: `(a,)` fails in
    // expect_ident.
    if (p.current().kind != TokenKind::RParen) {
        while (true) {
            auto param = p.expect_ident();
            if (!param) return Fail(param.error());
            prog.params.push_back(std::move(*param));
            if (p.current().kind != TokenKind::Comma) break;
            p.take();
        }
    }
    if (auto e = p.expect(TokenKind::RParen); !e) return Fail(e.error());
    auto body = nested_block(p);
    if (!body) return Fail(body.error());
    prog.body = std::move(*body);
    return prog;
}

std::expected<std::vector<ScriptStmt>, std::string> parse_block(ScriptParser& p) {
    if (auto e = p.expect(TokenKind::LBrace); !e) return Fail(e.error());
    std::vector<ScriptStmt> out;
    // Stopping at Eof lets the expect below report the missing brace. Semicolons are optional and
    // may repeat after a statement, but a block cannot begin with one. With no separator, a
    // following `-`, `[` or `(` can be read as part of the expression before it.
    while (p.current().kind != TokenKind::RBrace && p.current().kind != TokenKind::Eof) {
        auto s = parse_statement(p);
        if (!s) return Fail(s.error());
        out.push_back(std::move(*s));
        while (p.current().kind == TokenKind::Semicolon) p.take();
    }
    if (auto e = p.expect(TokenKind::RBrace); !e) return Fail(e.error());
    return out;
}

std::expected<ScriptStmt, std::string> parse_if(ScriptParser& p) {
    ScriptStmt s;
    s.kind = ScriptStmt::Kind::If;
    s.line = p.take().line;
    auto cond = nested_expression(p);
    if (!cond) return Fail(cond.error());
    s.value = std::move(*cond);
    auto then_body = nested_block(p);
    if (!then_body) return Fail(then_body.error());
    s.body = std::move(*then_body);
    if (p.current().kind == TokenKind::Else) {
        p.take();
        if (p.current().kind == TokenKind::If) {
            auto inner = parse_if(p);
            if (!inner) return inner;
            // An `else if` is stored as an else block holding a single If statement. An absent
            // `else` leaves else_body empty as an optional, while `else {}` gives an engaged,
            // empty vector.
            s.else_body.emplace();
            s.else_body->push_back(std::move(*inner));
        } else {
            auto else_body = nested_block(p);
            if (!else_body) return Fail(else_body.error());
            s.else_body = std::move(*else_body);
        }
    }
    return s;
}

// The loosest level: each function passes the next tighter one as operand parser, so `1 + 2 * 3`
// becomes Add(1, Mul(2, 3)). It does not raise the depth for itself; nested_expression does that.
Result parse_expression(ScriptParser& p) {
    return binary_level(p, parse_and, [](TokenKind k) -> std::optional<BinaryOp> {
        if (k == TokenKind::Or) return BinaryOp::Or;
        return std::nullopt;
    });
}

Result parse_and(ScriptParser& p) {
    return binary_level(p, parse_equality, [](TokenKind k) -> std::optional<BinaryOp> {
        if (k == TokenKind::And) return BinaryOp::And;
        return std::nullopt;
    });
}

Result parse_equality(ScriptParser& p) {
    return binary_level(p, parse_comparison, [](TokenKind k) -> std::optional<BinaryOp> {
        if (k == TokenKind::EqEq) return BinaryOp::Eq;
        if (k == TokenKind::BangEq) return BinaryOp::Ne;
        return std::nullopt;
    });
}

// Comparisons chain to the left like the other levels: `a < b < c` is Lt(Lt(a, b), c), not a range
// test. They bind tighter than equality, so `a < b == c` compares the result of `a < b` with `c`.
Result parse_comparison(ScriptParser& p) {
    return binary_level(p, parse_additive, [](TokenKind k) -> std::optional<BinaryOp> {
        if (k == TokenKind::Lt) return BinaryOp::Lt;
        if (k == TokenKind::Gt) return BinaryOp::Gt;
        if (k == TokenKind::LtEq) return BinaryOp::Le;
        if (k == TokenKind::GtEq) return BinaryOp::Ge;
        return std::nullopt;
    });
}

Result parse_additive(ScriptParser& p) {
    return binary_level(p, parse_multiplicative, [](TokenKind k) -> std::optional<BinaryOp> {
        if (k == TokenKind::Plus) return BinaryOp::Add;
        if (k == TokenKind::Minus) return BinaryOp::Sub;
        return std::nullopt;
    });
}

Result parse_multiplicative(ScriptParser& p) {
    return binary_level(p, parse_primary, [](TokenKind k) -> std::optional<BinaryOp> {
        if (k == TokenKind::Star) return BinaryOp::Mul;
        if (k == TokenKind::Slash) return BinaryOp::Div;
        if (k == TokenKind::Percent) return BinaryOp::Mod;
        return std::nullopt;
    });
}

// Prefix operators bind tighter than the binary ones and looser than the postfix ones: `-a.b * c`
// is Mul(Neg(Member(a, b)), c). Each repeated prefix recurses and holds one level of depth
// meanwhile.
Result parse_primary(ScriptParser& p) {
    TokenKind k = p.current().kind;
    if (k == TokenKind::Minus || k == TokenKind::Bang) {
        uint64_t line = p.take().line;
        if (auto g = p.enter(1); !g) return Fail(g.error());
        auto operand = parse_primary(p);
        if (!operand) return operand;
        p.depth -= 1;
        ScriptExpr e = leaf(k == TokenKind::Minus ? ScriptExpr::Kind::Neg : ScriptExpr::Kind::Not, line);
        e.children.push_back(std::move(*operand));
        return e;
    }
    auto e = parse_atom(p);
    if (!e) return e;
    uint32_t consumed = 0;
    // Each postfix wraps what has been read so far, so `a.b[0]` becomes Index(Member(a, b), 0). As
    // in binary_level, every turn counts as a level until the chain ends.
    while (p.current().kind == TokenKind::Dot || p.current().kind == TokenKind::LBracket) {
        bool dot = p.current().kind == TokenKind::Dot;
        uint64_t line = p.take().line;
        if (auto g = p.enter(1); !g) return Fail(g.error());
        ++consumed;
        ScriptExpr post = leaf(dot ? ScriptExpr::Kind::Member : ScriptExpr::Kind::Index, line);
        post.children.push_back(std::move(*e));
        if (dot) {
            auto field = p.expect_ident();
            if (!field) return Fail(field.error());
            post.text = std::move(*field);
        } else {
            auto index = nested_expression(p);
            if (!index) return index;
            if (auto r = p.expect(TokenKind::RBracket); !r) return Fail(r.error());
            post.children.push_back(std::move(*index));
        }
        *e = std::move(post);
    }
    p.depth -= consumed;
    return e;
}

}  // namespace tavri::tavscript
