// The tavscript compiler: scripts to procedure documents with members in order, each error text,
// the constructs refused because the runner would carry them out differently, and compiled
// scripts run through the procedure runner.
#include "doc/automation/tavscript_compiler.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "doc/automation/procedure.h"
#include "doc/automation/records.h"
#include "doc/engine/engine.h"

namespace tavri::tavscript {
namespace {

// Compares as one string either way: the JSON keeps member order, so expected texts fix the order
// as well as the values, and a failure shows as "error: " plus the compiler's message.
std::string compiled(std::string_view text) {
    auto d = compile_script(text);
    return d ? base::to_json(*d) : "error: " + d.error();
}

// The steps of a body written on line 2 of a procedure with the parameter `limit`.
std::string steps_of(std::string_view body) {
    auto d = compile_script("proc p(limit) {\n" + std::string(body) + "\n}");
    if (!d) return "error: " + d.error();
    // Relies on a compiled document having a `steps` member; an empty body still yields an empty
    // array.
    return base::to_json(*d->get("steps"));
}

TEST(Compiler, ProcedureDocument) {
    EXPECT_EQ(compiled("proc p(a, b) { return a }"),
              R"({"name":"p","params":["a","b"],"steps":[{"step":"return","value":"$param.a"}]})");
    EXPECT_EQ(compiled("proc p() {}"), R"({"name":"p","params":[],"steps":[]})");
    // A repeated parameter name is kept as written, and words after the closing brace are ignored
    // once they have passed the lexer.
    EXPECT_EQ(compiled("proc p(a, a) {} words after the body"), R"({"name":"p","params":["a","a"],"steps":[]})");
}

// Each expected text is the exact JSON. Left-out parts get fixed values: no query gives `{}`, a
// bare `return` gives `{"ok":true}` and a bare `abort` gives "aborted". The fourth argument of
// `update` is dropped without being compiled, since a call in a value position would otherwise be
// refused.
TEST(Compiler, StepsInMemberOrder) {
    // Operators nest with the last one applied outermost: `(a - b) * 2 / c % 3` becomes `$mod`
    // around `$divide` around `$multiply` around `$subtract`. Minus on a literal folds into the
    // number, so `--5` is 5, while `-a` has no literal to fold and becomes `$multiply` by -1. An
    // `if` on a bare name tests the reference itself; a comparison is wrapped in `$expr`.
    struct Case {
        const char* body;
        const char* steps;
    } cases[] = {
        {"let n = count(\"users\")", R"([{"step":"count","collection":"users","query":{},"as":"n"}])"},
        {"let r = find(\"t\", {age: limit})",
         R"([{"step":"find","collection":"t","query":{"age":"$param.limit"},"as":"r"}])"},
        {"let d = find_one(\"t\")", R"([{"step":"find_one","collection":"t","query":{},"as":"d"}])"},
        {"insert(\"t\", {a: 1, b: [true, null, \"s\", $c]})",
         R"([{"step":"insert","collection":"t","document":{"a":1,"b":[true,null,"s","$c"]}}])"},
        {"update(\"t\", {a: 1}, {\"$set\": {b: 2}}, ignored(1))",
         R"([{"step":"update","collection":"t","query":{"a":1},"update":{"$set":{"b":2}}}])"},
        {"delete(\"t\")", R"([{"step":"delete","collection":"t","query":{}}])"},
        {"let g = aggregate(\"t\", [{\"$match\": {}}])",
         R"([{"step":"aggregate","collection":"t","pipeline":[{"$match":{}}],"as":"g"}])"},
        // Procedure calls: an object literal binds by name, other arguments by position.
        {"audit()", R"([{"step":"call_procedure","name":"audit","params":{}}])"},
        {"audit(1, \"x\")", R"([{"step":"call_procedure","name":"audit","params":[1,"x"]}])"},
        {"let r = audit(limit)", R"([{"step":"call_procedure","name":"audit","params":["$param.limit"],"as":"r"}])"},
        {"audit({who: limit})", R"([{"step":"call_procedure","name":"audit","params":{"who":"$param.limit"}}])"},
        {"return", R"([{"step":"return","value":{"ok":true}}])"},
        {"abort", R"([{"step":"abort","message":"aborted"}])"},
        {"abort \"no\"; return 1", R"([{"step":"abort","message":"no"},{"step":"return","value":1}])"},
        {"return {b: 1, a: 2, b: 3}", R"([{"step":"return","value":{"b":3,"a":2}}])"},
        // References: parameters, variables, members and indexes extend one path.
        {"return [limit, rows, rows.name, limit.max, rows[0], rows[0].name, $param.x, $rows.a.b, limit[\"k\"], "
         "rows[1][2]]",
         R"([{"step":"return","value":["$param.limit","$rows","$rows.name","$param.limit.max","$rows.0",)"
         R"("$rows.0.name","$param.x","$rows.a.b","$param.limit.k","$rows.1.2"]}])"},
        // Arithmetic as the runner computes it in place.
        {"let y = a + 1", R"([{"step":"set","name":"y","value":{"$add":["$a",1]}}])"},
        {"let y = (a - b) * 2 / c % 3",
         R"([{"step":"set","name":"y","value":{"$mod":[{"$divide":[{"$multiply":[{"$subtract":["$a","$b"]},2]},"$c"]},3]}}])"},
        {"return [-5, -a, 3.0, 0.5, --5, -2.5, -(1 + a)]",
         R"([{"step":"return","value":[-5,{"$multiply":["$a",-1]},3,0.5,5,-2.5,{"$multiply":[{"$add":[1,"$a"]},-1]}]}])"},
        // Conditions.
        {"if found { return 1 }", R"([{"step":"if","condition":"$found","then":[{"step":"return","value":1}]}])"},
        {"if a > 1 && b <= limit { } else { }",
         R"([{"step":"if","condition":{"$expr":{"$and":[{"$gt":["$a",1]},{"$lte":["$b","$param.limit"]}]}},"then":[],"else":[]}])"},
        {"if a == 1 || !(b != 2) {}",
         R"([{"step":"if","condition":{"$expr":{"$or":[{"$eq":["$a",1]},{"$not":{"$ne":["$b",2]}}]}},"then":[]}])"},
        {"if a + 1 >= 3 {}", R"([{"step":"if","condition":{"$expr":{"$gte":[{"$add":["$a",1]},3]}},"then":[]}])"},
        {"if a { } else if b { return } else { }",
         R"([{"step":"if","condition":"$a","then":[],"else":[{"step":"if","condition":"$b","then":[{"step":"return","value":{"ok":true}}],"else":[]}]}])"},
        // A leading `!` swaps the branches.
        {"if !found { abort }",
         R"([{"step":"if","condition":"$found","then":[],"else":[{"step":"abort","message":"aborted"}]}])"},
        {"if !found { abort } else { return 1 }",
         R"([{"step":"if","condition":"$found","then":[{"step":"return","value":1}],"else":[{"step":"abort","message":"aborted"}]}])"},
        {"if !!found { return 1 }", R"([{"step":"if","condition":"$found","then":[{"step":"return","value":1}]}])"},
        {"if !(a < 1) { return 1 }",
         R"([{"step":"if","condition":{"$expr":{"$lt":["$a",1]}},"then":[],"else":[{"step":"return","value":1}]}])"},
    };
    // The body is streamed as the failure message, so a mismatch names its row, and EXPECT lets
    // the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(steps_of(c.body), c.steps) << c.body;
}

// The messages fall in two groups: those about a call's arguments or the shape of an expression
// carry no line, those for refused constructs start with one. `a[true]` and `a[i]` show the
// difference: a value that can never be an index gets the general text, one that is not a literal
// gets the text with the line.
TEST(Compiler, ErrorTexts) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {"x", "standalone expression must be a function call"},
        {"return find(\"t\")", "function find() must be assigned to a variable: let x = find(...)"},
        {"let x = [count(\"t\")]", "function count() must be assigned to a variable: let x = count(...)"},
        {"if g() {}", "function g() must be assigned to a variable: let x = g(...)"},
        {"let x = find_one(\"t\")[0]", "function find_one() must be assigned to a variable: let x = find_one(...)"},
        {"let x = find($c)", "find: argument 0 must be a string literal"},
        {"let x = count(limit)", "count: argument 0 must be a string literal"},
        {"let x = find()", "find: missing argument 0"},
        {"update(\"t\", {})", "update requires (collection, query, update)"},
        {"insert(\"t\")", "insert requires a document argument"},
        {"let g = aggregate(\"t\")", "aggregate requires a pipeline argument"},
        {"let x = [1, 2][0]", "index base must be an identifier"},
        {"let x = (a + 1)[0]", "index base must be an identifier"},
        {"let x = \"abc\"[0]", "index base must be an identifier"},
        {"let x = a[true]", "index must be a number or string"},
        {"let x = a[{}]", "index must be a number or string"},
        // Refused, because the runner would do something other than what is written.
        {"let x = a[i]", "line 2: index must be a literal number or string"},
        {"let x = a[1.5]", "line 2: index must be a literal number or string"},
        {"let x = a[-1]", "line 2: index must be a literal number or string"},
        {"let x = (1).a", "line 2: member base must be an identifier"},
        {"for r in rows { }", "line 2: for loops are not supported"},
        {"update_one(\"t\", {}, {})", "line 2: update_one() is not supported; update() changes every match"},
        {"let d = delete_one(\"t\")", "line 2: delete_one() is not supported; delete() changes every match"},
        {"let r = find(\"t\", {}, {a: 1})", "line 2: find() takes no sort or limit"},
        {"let limit = 1", "line 2: let cannot rebind the parameter 'limit'"},
        {"let b = a > 1", "line 2: `>` can only be used in an if condition"},
        {"return a == b", "line 2: `==` can only be used in an if condition"},
        {"insert(\"t\", {ok: a && b})", "line 2: `&&` can only be used in an if condition"},
        {"let b = !a", "line 2: `!` can only be used in an if condition"},
        {"if a == (b < c) {}", "line 2: `<` can only be used in an if condition"},
        {"if a && b > 1 {}", "line 2: operand of `&&` in an if condition must be a comparison"},
        {"if a > 1 || !b {}", "line 2: operand of `!` in an if condition must be a comparison"},
        {"if a > 1 {} else { for r in x {} }", "line 2: for loops are not supported"},
    };
    // The table holds the bare message; the prefix added here is the one steps_of puts before a
    // failure.
    for (const auto& c : cases) EXPECT_EQ(steps_of(c.body), std::string("error: ") + c.error) << c.body;
}

// Lexing covers the whole text before parsing starts, and parsing finishes before compiling. A
// script with several mistakes therefore reports the one from the earliest stage, not the one that
// comes first in the text.
TEST(Compiler, FirstFailingStageDecides) {
    // The procedure is complete before the `#`, but the lexer still reads on to it, unlike plain
    // words after the body, which are accepted.
    EXPECT_EQ(compiled("proc p() {} #"), "error: line 1: unexpected character '#'");
    EXPECT_EQ(compiled("procedure p() {}"), "error: expected Proc, got Ident(\"procedure\")");
    EXPECT_EQ(compiled("proc p() { x \n\n 'open"), "error: line 3: unterminated string");
    // The parser accepts `for`; the refusal comes from the compiler, with the line of the
    // statement and not that of the procedure.
    EXPECT_EQ(compiled("proc p() {\n\n for r in x {} }"), "error: line 3: for loops are not supported");
    // About a million open parentheses: the limit has to stop the descent while it is under way,
    // since recursion that deep would exhaust the stack before a finished tree could be checked.
    EXPECT_EQ(compiled("proc p() { " + std::string(1 << 20, '(') + " }"), "error: script nested deeper than 128 levels");
}

// For literals known to be valid JSON; the result is dereferenced without a check.
base::Document json(std::string_view t) { return *base::parse_json(t); }

// GoogleTest builds a new fixture for each test, so every test starts with its own empty in-memory
// engine. SetUp installs the runner and the compiler before a script is stored or called.
struct CompiledRun : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
    void SetUp() override {
        procedure::install_procedure_runner();
        install_script_compiler();
    }
    // Returns void because the ASSERT macros need it. A failed assertion leaves only this helper,
    // and the test body carries on after the call.
    void store(std::string_view script) {
        auto d = automation::compile_script(script);
        ASSERT_TRUE(d) << d.error();
        // The name is copied into its own string first, because the document is moved away in the
        // call that also takes the name.
        std::string name = d->get("name")->as_string();
        ASSERT_TRUE(automation::create_procedure(*engine, name, std::move(*d))) << script;
    }
    // `params` is JSON text; an array in it binds to the procedure's parameters by position. A
    // failed run comes back as text too, so both outcomes can be compared with one EXPECT_EQ.
    std::string call(std::string_view name, std::string_view params) {
        auto r = automation::call_procedure(*engine, name, json(params));
        return r ? base::to_json(*r) : "error: " + r.error().message();
    }
};

// The negated condition, arithmetic into a variable, a combined comparison and a positional
// call each do what the script says.
TEST_F(CompiledRun, ScriptsRunAsWritten) {
    // The two values of `n` land on either side of the combined comparison in `inc`: 2 + 1 = 3
    // lies between 2 and 10, 20 + 1 = 21 does not.
    ASSERT_TRUE(engine->insert_one("t", json(R"({"k":"a","n":2})")));
    ASSERT_TRUE(engine->insert_one("t", json(R"({"k":"z","n":20})")));
    store(R"(proc inc(key) {
        let found = find_one("t", {k: key})
        if !found { abort "missing " }
        let y = found.n + 1
        if y > 2 && y < 10 { return y }
        return 0
    })");
    store(R"(proc outer(key) { let r = inc(key) return {r: r} })");
    EXPECT_EQ(call("inc", R"(["a"])"), "3");
    // `y` is 21, so `y > 2` holds and `y < 10` fails. Were only the first half of the `&&` carried
    // out, the answer would be 21 and not 0.
    EXPECT_EQ(call("inc", R"(["z"])"), "0");
    // No document has the key "b", so `!found` takes the abort. The message arrives with its
    // trailing space intact, behind the runner's own "procedure error: " prefix.
    EXPECT_EQ(call("inc", R"(["b"])"), "error: procedure error: missing ");
    // The array binds "a" to `key`, the inner call passes it on by position, and its result 3 is
    // read back through the variable `r`.
    EXPECT_EQ(call("outer", R"(["a"])"), R"({"r":3})");
}

}  // namespace
}  // namespace tavri::tavscript
