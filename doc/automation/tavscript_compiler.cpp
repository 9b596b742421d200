#include "doc/automation/tavscript_compiler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "doc/engine/engine.h"

namespace tavri::tavscript {

namespace {

using base::Document;
using Params = std::vector<std::string>;
using DocResult = std::expected<Document, std::string>;
using Fail = std::unexpected<std::string>;

constexpr std::string_view kDbFunctions[] = {"find",   "count",     "insert",     "update",    "delete",
                                             "find_one", "aggregate", "update_one", "delete_one"};

Fail at_line(uint64_t line, std::string_view text) { return Fail("line " + std::to_string(line) + ": " + std::string(text)); }

bool is_param(const Params& params, std::string_view name) {
    return std::find(params.begin(), params.end(), name) != params.end();
}

bool is_db_function(std::string_view name) {
    return std::find(std::begin(kDbFunctions), std::end(kDbFunctions), name) != std::end(kDbFunctions);
}

bool is_comparison(BinaryOp op) { return op >= BinaryOp::Lt && op <= BinaryOp::Ne; }

std::string_view op_name(BinaryOp op) {
    static constexpr std::string_view kNames[] = {"$add", "$subtract", "$multiply", "$divide", "$mod",
                                                  "$lt",  "$gt",       "$lte",      "$gte",    "$eq",
                                                  "$ne",  "$and",      "$or"};
    return kNames[static_cast<size_t>(op)];
}

std::string_view op_symbol(BinaryOp op) {
    static constexpr std::string_view kSymbols[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "&&", "||"};
    return kSymbols[static_cast<size_t>(op)];
}

Fail call_in_expression(const ScriptExpr& call) {
    return Fail("function " + call.text + "() must be assigned to a variable: let x = " + call.text + "(...)");
}

Document number_value(double v) {
    if (!std::isfinite(v)) return Document();
    if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
        return Document::integer(static_cast<int64_t>(v));
    return Document::floating(v);
}

Document pair_of(std::string_view op, Document left, Document right) {
    Document args = Document::array();
    args.push_back(std::move(left));
    args.push_back(std::move(right));
    Document out = Document::object();
    out.set(std::string(op), std::move(args));
    return out;
}

// A number's negation, by its text: as an integer when it reads as one and the negation fits,
// else as a double.
Document negated(const Document& number) {
    std::string_view text = number.number_text();
    int64_t i = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && p == text.data() + text.size() && i != std::numeric_limits<int64_t>::min())
        return Document::integer(-i);
    if (auto d = number.as_f64()) return Document::floating(-*d);
    return pair_of("$multiply", number, Document::integer(-1));
}

bool is_path(const ScriptExpr& e) {
    using K = ScriptExpr::Kind;
    return e.kind == K::Ident || e.kind == K::DollarIdent || e.kind == K::Member || e.kind == K::Index;
}

std::expected<std::string, std::string> reference_of(const Params& params, const ScriptExpr& e);

// The reference text of a member access: the base's own path extended by the field.
std::expected<std::string, std::string> member_path(const Params& params, const ScriptExpr& object,
                                                    const std::string& field, uint64_t line) {
    if (object.kind == ScriptExpr::Kind::Call) return call_in_expression(object);
    if (!is_path(object)) return at_line(line, "member base must be an identifier");
    auto base = reference_of(params, object);
    if (!base) return base;
    return *base + "." + field;
}

std::expected<std::string, std::string> index_path(const Params& params, const ScriptExpr& e) {
    const ScriptExpr& object = e.children[0];
    const ScriptExpr& index = e.children[1];
    if (object.kind == ScriptExpr::Kind::Call) return call_in_expression(object);
    if (!is_path(object)) return Fail("index base must be an identifier");
    auto base = reference_of(params, object);
    if (!base) return base;
    auto i = compile_expression(params, index);
    if (!i) return Fail(i.error());
    if (i->is_number()) {
        // Only a whole, non-negative number names an array element; "1.5" or "-1" would split or
        // miss the path.
        std::string_view text = i->number_text();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
            return at_line(e.line, "index must be a literal number or string");
        return *base + "." + std::string(text);
    }
    if (!i->is_string()) return Fail("index must be a number or string");
    // A reference as index would land in the path as text ("$rows.$i"), not as its value.
    if (index.kind != ScriptExpr::Kind::Str) return at_line(e.line, "index must be a literal number or string");
    return *base + "." + i->as_string();
}

std::expected<std::string, std::string> reference_of(const Params& params, const ScriptExpr& e) {
    switch (e.kind) {
        case ScriptExpr::Kind::Ident:
            return (is_param(params, e.text) ? "$param." : "$") + e.text;
        case ScriptExpr::Kind::DollarIdent:
            return e.text;
        case ScriptExpr::Kind::Member:
            return member_path(params, e.children[0], e.text, e.line);
        default:
            return index_path(params, e);
    }
}

// A condition in the form the runner evaluates under "$expr": and, or, not and comparisons
// nest; leaves must be scalars, so a reference (which may hold a document) is refused.
DocResult pure_condition(const Params& params, const ScriptExpr& e, std::string_view under, uint64_t line) {
    using K = ScriptExpr::Kind;
    if (e.kind == K::Binary && (e.op == BinaryOp::And || e.op == BinaryOp::Or)) {
        auto l = pure_condition(params, e.children[0], op_symbol(e.op), e.line);
        if (!l) return l;
        auto r = pure_condition(params, e.children[1], op_symbol(e.op), e.line);
        if (!r) return r;
        return pair_of(op_name(e.op), std::move(*l), std::move(*r));
    }
    if (e.kind == K::Binary && is_comparison(e.op)) {
        auto l = compile_expression(params, e.children[0]);
        if (!l) return l;
        auto r = compile_expression(params, e.children[1]);
        if (!r) return r;
        return pair_of(op_name(e.op), std::move(*l), std::move(*r));
    }
    if (e.kind == K::Not) {
        auto inner = pure_condition(params, e.children[0], "!", e.line);
        if (!inner) return inner;
        Document out = Document::object();
        out.set("$not", std::move(*inner));
        return out;
    }
    if (e.kind == K::Bool || e.kind == K::Null || e.kind == K::Number) return compile_expression(params, e);
    if (e.kind == K::Call) return call_in_expression(e);
    return at_line(line, "operand of `" + std::string(under) + "` in an if condition must be a comparison");
}

DocResult compile_condition(const Params& params, const ScriptExpr& e) {
    using K = ScriptExpr::Kind;
    if (e.kind == K::Binary && (e.op == BinaryOp::And || e.op == BinaryOp::Or || is_comparison(e.op))) {
        auto c = pure_condition(params, e, op_symbol(e.op), e.line);
        if (!c) return c;
        Document out = Document::object();
        out.set("$expr", std::move(*c));
        return out;
    }
    if (e.kind == K::Not) {
        auto c = pure_condition(params, e, "!", e.line);
        if (!c) return c;
        Document out = Document::object();
        out.set("$expr", std::move(*c));
        return out;
    }
    // Any other value: the runner tests its truthiness.
    return compile_expression(params, e);
}

DocResult compile_db_call(const Params& params, const ScriptExpr& call) {
    const std::string& name = call.text;
    const auto& args = call.children;
    if (name == "update_one" || name == "delete_one")
        return at_line(call.line, name + "() is not supported; " + name.substr(0, 6) + "() changes every match");
    if (args.empty()) return Fail(name + ": missing argument 0");
    if (args[0].kind != ScriptExpr::Kind::Str) return Fail(name + ": argument 0 must be a string literal");
    Document step = Document::object();
    step.set("step", name);
    step.set("collection", args[0].text);
    auto add = [&](const char* key, const ScriptExpr* arg) -> std::expected<void, std::string> {
        if (!arg) {
            step.set(key, Document::object());
            return {};
        }
        auto v = compile_expression(params, *arg);
        if (!v) return Fail(v.error());
        step.set(key, std::move(*v));
        return {};
    };
    auto arg = [&](size_t i) { return i < args.size() ? &args[i] : nullptr; };
    std::expected<void, std::string> r;
    if (name == "find") {
        // The find step returns every match in stored order.
        if (args.size() > 2) return at_line(call.line, "find() takes no sort or limit");
        r = add("query", arg(1));
    } else if (name == "find_one" || name == "count" || name == "delete") {
        r = add("query", arg(1));
    } else if (name == "insert") {
        if (args.size() < 2) return Fail("insert requires a document argument");
        r = add("document", arg(1));
    } else if (name == "update") {
        if (args.size() < 3) return Fail(name + " requires (collection, query, update)");
        r = add("query", arg(1));
        if (r) r = add("update", arg(2));
    } else if (name == "aggregate") {
        if (args.size() < 2) return Fail("aggregate requires a pipeline argument");
        r = add("pipeline", arg(1));
    } else {
        return Fail("unknown db function: " + name);
    }
    if (!r) return Fail(r.error());
    return step;
}

// One object literal binds by name; other arguments bind by position, as an array (the runner
// binds an array to the callee's parameters in order).
DocResult compile_procedure_call(const Params& params, const ScriptExpr& call) {
    const auto& args = call.children;
    Document p = Document::object();
    if (args.size() == 1 && args[0].kind == ScriptExpr::Kind::Object) {
        auto v = compile_expression(params, args[0]);
        if (!v) return v;
        p = std::move(*v);
    } else if (!args.empty()) {
        p = Document::array();
        for (const auto& a : args) {
            auto v = compile_expression(params, a);
            if (!v) return v;
            p.push_back(std::move(*v));
        }
    }
    Document step = Document::object();
    step.set("step", "call_procedure");
    step.set("name", call.text);
    step.set("params", std::move(p));
    return step;
}

DocResult compile_call(const Params& params, const ScriptExpr& call) {
    return is_db_function(call.text) ? compile_db_call(params, call) : compile_procedure_call(params, call);
}

std::expected<Document, std::string> steps_array(const Params& params, const std::vector<ScriptStmt>& body) {
    auto steps = compile_statements(params, body);
    if (!steps) return Fail(steps.error());
    Document arr = Document::array();
    for (auto& s : *steps) arr.push_back(std::move(s));
    return arr;
}

DocResult compile_if(const Params& params, const ScriptStmt& s) {
    // A leading `!` swaps the branches: the runner tests a bare value's truthiness, but an
    // object such as {"$not": ...} would always be true.
    const ScriptExpr* cond = &*s.value;
    bool swapped = false;
    while (cond->kind == ScriptExpr::Kind::Not) {
        cond = &cond->children[0];
        swapped = !swapped;
    }
    auto c = compile_condition(params, *cond);
    if (!c) return c;
    auto then_steps = steps_array(params, s.body);
    if (!then_steps) return then_steps;
    std::optional<Document> else_steps;
    if (s.else_body) {
        auto e = steps_array(params, *s.else_body);
        if (!e) return e;
        else_steps = std::move(*e);
    }
    Document step = Document::object();
    step.set("step", "if");
    step.set("condition", std::move(*c));
    if (!swapped) {
        step.set("then", std::move(*then_steps));
        if (else_steps) step.set("else", std::move(*else_steps));
    } else {
        step.set("then", else_steps ? std::move(*else_steps) : Document::array());
        step.set("else", std::move(*then_steps));
    }
    return step;
}

DocResult compile_statement(const Params& params, const ScriptStmt& s) {
    switch (s.kind) {
        case ScriptStmt::Kind::Let: {
            if (is_param(params, s.name))
                return at_line(s.line, "let cannot rebind the parameter '" + s.name + "'");
            if (s.value->kind == ScriptExpr::Kind::Call) {
                auto step = compile_call(params, *s.value);
                if (!step) return step;
                step->set("as", s.name);
                return step;
            }
            auto v = compile_expression(params, *s.value);
            if (!v) return v;
            Document step = Document::object();
            step.set("step", "set");
            step.set("name", s.name);
            step.set("value", std::move(*v));
            return step;
        }
        case ScriptStmt::Kind::If:
            return compile_if(params, s);
        case ScriptStmt::Kind::For:
            return at_line(s.line, "for loops are not supported");
        case ScriptStmt::Kind::Return:
        case ScriptStmt::Kind::Abort: {
            bool ret = s.kind == ScriptStmt::Kind::Return;
            Document v;
            if (s.value) {
                auto c = compile_expression(params, *s.value);
                if (!c) return c;
                v = std::move(*c);
            } else if (ret) {
                v = Document::object();
                v.set("ok", true);
            } else {
                v = "aborted";
            }
            Document step = Document::object();
            step.set("step", ret ? "return" : "abort");
            step.set(ret ? "value" : "message", std::move(v));
            return step;
        }
        case ScriptStmt::Kind::Expr:
            if (s.value->kind != ScriptExpr::Kind::Call) return Fail("standalone expression must be a function call");
            return compile_call(params, *s.value);
    }
    return Fail("unknown statement");
}

}  // namespace

DocResult compile_expression(const Params& params, const ScriptExpr& e) {
    using K = ScriptExpr::Kind;
    switch (e.kind) {
        case K::Number:
            return number_value(e.number);
        case K::Str:
        case K::DollarIdent:
            return Document(e.text);
        case K::Bool:
            return Document(e.boolean);
        case K::Null:
            return Document();
        case K::Ident:
        case K::Member:
        case K::Index: {
            auto r = reference_of(params, e);
            if (!r) return Fail(r.error());
            return Document(std::move(*r));
        }
        case K::Binary: {
            // The runner computes arithmetic objects in place; comparisons and && / || it
            // evaluates only as an if condition, so as values they would stay objects.
            if (e.op > BinaryOp::Mod)
                return at_line(e.line, "`" + std::string(op_symbol(e.op)) + "` can only be used in an if condition");
            auto l = compile_expression(params, e.children[0]);
            if (!l) return l;
            auto r = compile_expression(params, e.children[1]);
            if (!r) return r;
            return pair_of(op_name(e.op), std::move(*l), std::move(*r));
        }
        case K::Not:
            return at_line(e.line, "`!` can only be used in an if condition");
        case K::Neg: {
            auto v = compile_expression(params, e.children[0]);
            if (!v) return v;
            if (v->is_number()) return negated(*v);
            return pair_of("$multiply", std::move(*v), Document::integer(-1));
        }
        case K::Object: {
            Document out = Document::object();
            for (size_t i = 0; i < e.children.size(); ++i) {
                auto v = compile_expression(params, e.children[i]);
                if (!v) return v;
                out.set(e.keys[i], std::move(*v));
            }
            return out;
        }
        case K::Array: {
            Document out = Document::array();
            for (const auto& c : e.children) {
                auto v = compile_expression(params, c);
                if (!v) return v;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case K::Call:
            return call_in_expression(e);
    }
    return Fail("unknown expression");
}

std::expected<std::vector<Document>, std::string> compile_statements(const Params& params,
                                                                     const std::vector<ScriptStmt>& statements) {
    std::vector<Document> out;
    out.reserve(statements.size());
    for (const auto& s : statements) {
        auto step = compile_statement(params, s);
        if (!step) return Fail(step.error());
        out.push_back(std::move(*step));
    }
    return out;
}

std::expected<Document, std::string> compile_script(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return Fail(tokens.error());
    ScriptParser parser{std::move(*tokens)};
    auto program = parse_program(parser);
    if (!program) return Fail(program.error());
    auto steps = compile_statements(program->params, program->body);
    if (!steps) return Fail(steps.error());
    Document params = Document::array();
    for (const auto& p : program->params) params.push_back(Document(p));
    Document step_list = Document::array();
    for (auto& s : *steps) step_list.push_back(std::move(s));
    Document out = Document::object();
    out.set("name", program->name);
    out.set("params", std::move(params));
    out.set("steps", std::move(step_list));
    return out;
}

void install_script_compiler() { engine_services().compile_script = compile_script; }

}  // namespace tavri::tavscript
