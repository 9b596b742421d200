// Stored procedures over an in-memory engine: binding, commit and rollback as one transaction,
// the nesting bound, step refusals, operands, conditions and caller data kept out of the system
// collections.
#include "doc/automation/procedure.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "doc/automation/records.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::procedure {
namespace {

// Drives stored procedures from JSON text: a definition goes in through create_procedure, is run
// by call_procedure, and the result or the error message comes back as one string to compare. The
// runner has to be installed and the procedure stored before a call can reach its steps.
// Collection counts are read through the engine after a call has ended, so they show what was
// committed. Operands and conditions are also tested directly, without a stored procedure. Text
// that fails to parse is recorded as a test failure and replaced by a default Document, so the
// test goes on without dereferencing an empty result.
base::Document json(std::string_view t) {
    auto d = base::parse_json(t);
    EXPECT_TRUE(d) << t;
    return d ? *d : base::Document();
}

// gtest builds a new fixture object for each test, so each one starts with its own empty engine
// and no procedures left from another test.
struct ProcedureTest : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
    void SetUp() override { install_procedure_runner(); }
    // The name is copied into a string before the definition is moved away. Storing under a name
    // already used replaces the definition, which the refusal table relies on. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void store(std::string_view def) {
        base::Document d = json(def);
        std::string name = d.get("name")->as_string();
        ASSERT_TRUE(automation::create_procedure(*engine, name, std::move(d))) << def;
    }
    std::expected<base::Document, EngineError> call(std::string_view name, std::string_view params) {
        return automation::call_procedure(*engine, name, json(params));
    }
    // Success and failure become one string, so a table can hold either kind of expected outcome.
    // Failures carry the prefix "error: " before the engine's message.
    std::string call_text(std::string_view name, std::string_view params) {
        auto r = call(name, params);
        return r ? base::to_json(*r) : "error: " + r.error().message();
    }
    // The empty object is a filter that matches every document. The count runs outside any
    // procedure and so sees only committed writes.
    uint64_t count(std::string_view coll) { return *engine->count(coll, base::Document::object()); }
};

TEST_F(ProcedureTest, ParametersBindByPositionOrName) {
    store(R"({"name":"p","params":["a","b"],"steps":[{"step":"return","value":["$param.a","$param.b"]}]})");
    store(R"({"name":"none","steps":[{"step":"return","value":1}]})");
    // By position, missing values become null and extra ones are dropped: [1] gives a=1, b=null,
    // and [1,2,3] loses the 3. By name, c is ignored because it is not declared. A procedure that
    // declares no parameters accepts even null or 7, which the two-parameter one refuses.
    struct Case {
        const char* proc;
        const char* params;
        const char* result;
    } cases[] = {
        {"p", "[1]", "[1,null]"},
        {"p", "[1,2,3]", "[1,2]"},
        {"p", R"({"b":2,"c":3})", "[null,2]"},
        {"p", "null", "error: procedure error: params must be an object or array"},
        {"p", R"("x")", "error: procedure error: params must be an object or array"},
        {"none", "null", "1"},
        {"none", "7", "1"},
        {"none", "[]", "1"},
        {"gone", "{}", "error: procedure not found: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_text(c.proc, c.params), c.result) << c.proc << " " << c.params;
}

TEST_F(ProcedureTest, WritesCommitTogetherOrNotAtAll) {
    // Reads see the committed state, not this call's buffered writes.
    store(R"({"name":"ins","params":["n"],"steps":[
        {"step":"insert","collection":"c","document":{"n":"$param.n"},"as":"r"},
        {"step":"count","collection":"c","as":"k"},
        {"step":"if","condition":{"$expr":{"$gt":["$param.n",5]}},"then":[{"step":"abort","message":{"code":7}}]},
        {"step":"return","value":{"seen":"$k","r":"$r"}}]})");
    // The insert is still buffered when count runs, so the first call sees 0 and the second sees
    // the 1 document committed by the first. The expected text has r before seen although the
    // return step writes them the other way round.
    EXPECT_EQ(call_text("ins", "[1]"), R"({"r":{"inserted":true},"seen":0})");
    EXPECT_EQ(call_text("ins", "[2]"), R"({"r":{"inserted":true},"seen":1})");
    // 9 passes the test against 5, so the abort runs after the insert and the count stays at 2. A
    // message that is an object is reported as its JSON text.
    EXPECT_EQ(call_text("ins", "[9]"), R"(error: procedure error: {"code":7})");
    EXPECT_EQ(count("c"), 2u);
    // A failing later step rolls back an earlier insert.
    store(R"({"name":"bad","steps":[{"step":"insert","collection":"c","document":{"n":0}},{"step":"nope"}]})");
    // The definition was stored without complaint: a step's type is checked when the step runs,
    // which is why the insert before it has to be undone.
    EXPECT_EQ(call_text("bad", "{}"), "error: procedure error: unknown step type: nope");
    store(R"({"name":"ab","steps":[{"step":"insert","collection":"c","document":{"n":0}},{"step":"abort"}]})");
    EXPECT_EQ(call_text("ab", "{}"), "error: procedure error: procedure aborted");
    EXPECT_EQ(count("c"), 2u);
    // Without a return the call answers ok once committed.
    store(R"({"name":"plain","steps":[{"step":"delete","collection":"c","query":{"n":1}}]})");
    // The delete removes the document with n=1, leaving only n=2.
    EXPECT_EQ(call_text("plain", "{}"), R"({"ok":true})");
    EXPECT_EQ(count("c"), 1u);
}

TEST_F(ProcedureTest, ConflictingWriterFailsTheCommit) {
    ASSERT_TRUE(engine->insert_one("acct", json(R"({"k":"a","v":1})")));
    // The nested call changes the document this call read, so this call's commit must fail.
    store(R"({"name":"bump","steps":[{"step":"update","collection":"acct","query":{"k":"a"},"update":{"$inc":{"v":1}}}]})");
    // The order of steps makes the conflict: outer reads v=1, bump then commits v=2 on its own,
    // and outer still has an insert to commit. Reading after the nested call would not give a
    // stale read.
    store(R"({"name":"outer","steps":[{"step":"find_one","collection":"acct","query":{"k":"a"},"as":"d"},
        {"step":"call_procedure","name":"bump"},
        {"step":"insert","collection":"log","document":{"saw":"$d.v"}}]})");
    auto r = call("outer", "{}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("transaction conflict"), std::string::npos) << r.error().message();
    EXPECT_EQ(count("log"), 0u);
    // v is 2, so the nested call's commit stands even though the call around it failed. Only
    // outer's own insert into log is lost.
    EXPECT_EQ((*engine->find_json("acct", base::Document::object(), {}))[0].get("v")->number_text(), "2");
}

TEST_F(ProcedureTest, NestingStopsAtThirtyTwo) {
    // Each of p1..p33 inserts and calls the next; the 33rd call is refused and every level
    // rolls back. A chain of 32 (p2..p33) runs.
    for (int i = 1; i <= 33; ++i) {
        // For i=2 this builds an insert of {"i":2} followed by a call to p3. The last procedure,
        // p33, gets no call step and so ends the chain.
        std::string steps = R"([{"step":"insert","collection":"lv","document":{"i":)" + std::to_string(i) + "}}";
        if (i < 33) steps += R"(,{"step":"call_procedure","name":"p)" + std::to_string(i + 1) + R"("})";
        store(R"({"name":"p)" + std::to_string(i) + R"(","steps":)" + steps + "]}");
    }
    EXPECT_EQ(call_text("p1", "{}"), "error: procedure error: procedure calls nested deeper than 32 (calling 'p33')");
    EXPECT_EQ(count("lv"), 0u);
    // Starting at p2 leaves 32 levels, just within the bound, and each inserts one document, hence
    // 32.
    EXPECT_EQ(call_text("p2", "{}"), R"({"ok":true})");
    EXPECT_EQ(count("lv"), 32u);
    // The bound counts levels, not different names, so a procedure that calls itself is stopped
    // the same way. The count stays at the 32 left by the chain before it.
    store(R"({"name":"self","steps":[{"step":"insert","collection":"lv","document":{}},{"step":"call_procedure","name":"self"}]})");
    EXPECT_EQ(call_text("self", "{}"), "error: procedure error: procedure calls nested deeper than 32 (calling 'self')");
    EXPECT_EQ(count("lv"), 32u);
    // The depth must be back at zero after refused chains too; a level left counted would bring
    // later calls closer to the bound.
    EXPECT_EQ(procedure_depth(), 0u);
}

TEST_F(ProcedureTest, StepRefusals) {
    // Each step is wrapped in a one-step procedure. A member of the wrong type, such as "step":3
    // or "name":1, gets the same message as a missing one. The last five check the shape of $expr:
    // exactly one operator, an array as its argument, and two elements for a comparison.
    struct Case {
        const char* step;
        const char* message;
    } cases[] = {
        {R"({"op":"find"})", "step missing 'step' field"},
        {R"({"step":3})", "step missing 'step' field"},
        {R"({"step":"for"})", "unknown step type: for"},
        {R"({"step":"update_one","collection":"c"})", "unknown step type: update_one"},
        {R"({"step":"find"})", "step missing 'collection'"},
        {R"({"step":"insert","collection":"c"})", "insert step missing 'document'"},
        {R"({"step":"update","collection":"c"})", "update step missing 'update'"},
        {R"({"step":"aggregate","collection":"c"})", "aggregate step missing 'pipeline'"},
        {R"({"step":"set","name":1,"value":2})", "set step missing 'name'"},
        {R"({"step":"set","name":"x"})", "set step missing 'value'"},
        {R"({"step":"if"})", "if step missing 'condition'"},
        {R"({"step":"call_procedure"})", "call_procedure missing 'name'"},
        {R"({"step":"if","condition":{"$expr":{"$gt":[1]}}})", "$gt requires exactly 2 arguments"},
        {R"({"step":"if","condition":{"$expr":{"$gt":1}}})", "$gt requires an array of 2 elements"},
        {R"({"step":"if","condition":{"$expr":{"$eq":[1,1],"$ne":[1,2]}}})", "$expr must have exactly one operator"},
        {R"({"step":"if","condition":{"$expr":{"$and":1}}})", "$and requires an array"},
        {R"({"step":"if","condition":{"$expr":{"$xor":[]}}})", "unknown condition operator: $xor"},
    };
    for (const auto& c : cases) {
        // The same name is stored again for each case, so the call meets only the step under test.
        // Storing must succeed, which places each refusal at the call.
        store(std::string(R"({"name":"s","steps":[)") + c.step + "]}");
        EXPECT_EQ(call_text("s", "{}"), std::string("error: procedure error: ") + c.message) << c.step;
    }
}

TEST_F(ProcedureTest, OperandsAndConditions) {
    // Parameters and variables are kept apart: "$param.user" looks in params, while "$rows" and
    // "$four" look in vars.
    ProcedureEnv env;
    env.params["user"] = json(R"({"tags":["a","b"]})");
    env.vars["rows"] = json(R"([{"name":"x"}])");
    env.vars["four"] = json("4");
    // A path that leads nowhere reads as null, as do index -1 and a bare "$param", while "+1" is
    // accepted as index 1. Arithmetic that cannot be done, such as dividing by zero or adding a
    // string, leaves the expression as written. 1e308 times 10 passes the range of a double and
    // prints as null. The remainder takes the sign of the dividend: -7 mod 3 is -1. Inner operands
    // come first: (4+1)*2 is 10.
    struct Case {
        const char* operand;
        const char* value;
    } cases[] = {
        {R"("$param.user.tags.0")", R"("a")"},
        {R"("$param.user.tags.x")", "null"},
        {R"("$param.user.tags.+1")", R"("b")"},
        {R"("$rows.-1")", "null"},
        {R"("$rows.0.name")", R"("x")"},
        {R"("$param")", "null"},
        {R"("plain")", R"("plain")"},
        {R"({"$divide":[1,0]})", R"({"$divide":[1,0]})"},
        {R"({"$divide":[7,2]})", "3.5"},
        {R"({"$add":[2,3]})", "5"},
        {R"({"$multiply":[1e308,10]})", "null"},
        {R"({"$mod":[-7,3]})", "-1"},
        {R"({"$multiply":[{"$add":["$four",1]},2]})", "10"},
        {R"({"$expr":{"$add":[2,3]}})", R"({"$expr":5})"},
        {R"({"$add":[1,"2"]})", R"({"$add":[1,"2"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::to_json(eval_operand(json(c.operand), env)), c.value) << c.operand;

    // A string against a number behaves like a comparison of texts: "10" sorts before "9", so $gt
    // is false, and 5 equals "5". Null equals the empty string. An empty $and is true and an empty
    // $or is false.
    struct Cond {
        const char* expr;
        bool truth;
    } conds[] = {
        {R"({"$gt":["10",9]})", false},  {R"({"$eq":[5,"5"]})", true},  {R"({"$eq":[null,""]})", true},
        {R"({"$and":[]})", true},        {R"({"$or":[]})", false},      {R"({"$not":0})", true},
        {R"({"$lte":[2,2.0]})", true},   {R"({"$lt":["ab","abc"]})", true},
    };
    for (const auto& c : conds) EXPECT_EQ(*eval_condition(json(c.expr)), c.truth) << c.expr;
    // Without $expr an object is simply true.
    store(R"({"name":"t","steps":[{"step":"if","condition":{"$not":true},"then":[{"step":"return","value":"then"}]},
        {"step":"return","value":"after"}]})");
    // A return inside "then" ends the whole procedure, so the step that would return "after" is
    // not reached.
    EXPECT_EQ(call_text("t", "{}"), R"("then")");
}

TEST_F(ProcedureTest, CallerDataStaysOutOfSystemCollections) {
    ASSERT_TRUE(engine->insert_one("items", json(R"({"n":1})")));
    // Both the collection and the filter come from the caller here, so the same procedure is
    // accepted or refused by what it is given.
    store(R"({"name":"read","params":["c","q"],"steps":[{"step":"count","collection":"$param.c","query":"$param.q","as":"k"},
        {"step":"return","value":"$k"}]})");
    EXPECT_EQ(call_text("read", R"(["items",{}])"), "1");
    EXPECT_EQ(call_text("read", R"(["_procedures",{}])"),
              "error: procedure error: a referenced collection may not be a system collection: _procedures");
    // The author may name a system collection; a parameter in its filter must then be a scalar.
    store(R"({"name":"byname","params":["n"],"steps":[{"step":"count","collection":"_procedures","query":{"name":"$param.n"},"as":"k"},
        {"step":"return","value":"$k"}]})");
    // The literal name in the step is allowed, and "read" is a scalar. Names are unique among the
    // records, so the count is 1.
    EXPECT_EQ(call_text("byname", R"(["read"])"), "1");
    // An object could bring in an operator: {"$ne":null} would match every named record instead of
    // one.
    EXPECT_EQ(call_text("byname", R"([{"$ne":null}])"),
              "error: procedure error: a filter on system collection '_procedures' takes only scalar values from references");
    store(R"({"name":"agg","params":["p"],"steps":[{"step":"aggregate","collection":"items","pipeline":"$param.p","as":"r"},
        {"step":"return","value":"$r"}]})");
    EXPECT_EQ(call_text("agg", R"([[{"$project":{"_id":0,"n":1}}]])"), R"([{"n":1}])");
    // The step itself names only items. The $lookup inside the caller's pipeline would reach the
    // system collection, so the stages are checked as well.
    EXPECT_EQ(call_text("agg", R"([[{"$lookup":{"from":"_procedures","localField":"n","foreignField":"n","as":"x"}}]])"),
              "error: procedure error: a pipeline from references may not name a system collection");
}

}  // namespace
}  // namespace tavri::procedure
