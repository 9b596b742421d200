// Compiled procedures through SQL: CREATE PROCEDURE ... LANGUAGE ZEFRA loads and refuses, CALL
// runs "run" with the `db` object and answers rows and notices, and the result conversion.
#include <gtest/gtest.h>

#include "sql/tests/temp_dir.h"
#include "sql/src/db/database.h"
#include "sql/src/db/procedures.h"
#include "zefra/tests/support/assembler.h"

namespace {

using namespace zefra_bytecode;
using sql::SqlDatabase;
using sql::StatementResult;
using sql::Value;
using zefra::VmValue;
using zefra_test::Function;
using zefra_test::Module;

// slots counts every local of the function, parameters included, and the parameters take the
// lowest ones, so it must be at least arity. Slot 0 of a "run" is db.
Function fn(std::string name, size_t arity, size_t slots) {
    Function f;
    f.name = std::move(name);
    f.arity = arity;
    f.num_slots = slots;
    return f;
}

// The module's bytes are put straight between single quotes in the SQL text, which works because
// the Base64 alphabet has no quote to end the literal early.
std::string base64_of(const Module& m) { return sql::base64_encode(m.file()); }

// run(db, ...) built by `body`, wrapped in a module.
Module with_run(size_t arity, const std::function<void(Module&, Function&)>& body) {
    // The body gets both objects because constants go into the module's pool while instructions go
    // into the function. arity counts db, so a procedure declared with two parameters needs
    // with_run(3). The slots equal the arity, which leaves no room for further locals.
    Module m;
    Function run = fn("run", arity, arity);
    body(m, run);
    return zefra_test::program(std::move(m), run);
}

// run(db) returns db.<method>(text) (or with a parameter list of the locals after db).
Module db_method(const std::string& method, const std::string& text, size_t params = 0) {
    // The lambda captures the arguments by reference, which holds because with_run calls it before
    // returning.
    return with_run(1 + params, [&](Module& m, Function& f) {
        uint32_t name = m.str_const(method), sql_text = m.str_const(text);
        f.code.line(1).op(OpGetLocal, {0}).op(OpConstant, {sql_text});
        if (params) {
            // Slot 0 holds db, so declared parameter i sits in slot i + 1. With params = 1 this
            // emits a load of slot 1, then OpList 1 packs it into a one-element list.
            for (size_t i = 0; i < params; ++i) f.code.op(OpGetLocal, {static_cast<uint32_t>(i + 1)});
            // The count given to OpMethodCall leaves out the receiver: 2 stands for the text and
            // the parameter list, with db below them on the stack.
            f.code.op(OpList, {static_cast<uint32_t>(params)}).op(OpMethodCall, {name, 2});
        } else {
            f.code.op(OpMethodCall, {name, 1});
        }
        f.code.op(OpReturnValue);
    });
}

// Runs SQL against a database opened anew for each test. The helpers share db_ and slot_, so a
// transaction opened by one sql() call is still the current one in the next, whichever helper
// makes it.
class ZefraSql : public sql::testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto db = SqlDatabase::open(dir_, sql::SqlOpenOptions{});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // db_.
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
    }
    sql::SqlResult<std::vector<StatementResult>> sql(std::string_view text) {
        // slot_ is handed over on each call and carries the open transaction. Passing a fresh
        // optional here would cut the statements after BEGIN off from it.
        return db_->execute(text, {}, slot_);
    }
    // An unexpected success comes back as a marker text, so the comparison in the test fails
    // readably and error() is not asked of a result that has none.
    std::string error_of(std::string_view text) {
        auto r = sql(text);
        return r ? std::string("<succeeded>") : r.error().message();
    }
    // head is the name with its parameter list, such as "add(v INT)". The ASSERT leaves this
    // helper alone, not the calling test, so a failed creation is recorded and the test goes on to
    // its CALL.
    void create(const std::string& head, const Module& m) {
        auto r = sql("CREATE PROCEDURE " + head + " LANGUAGE ZEFRA AS '" + base64_of(m) + "'");
        ASSERT_TRUE(r) << r.error().message();
    }
    // Answers the last statement's result. gtest's ASSERT macros need a void function, hence
    // EXPECT; after a failure the caller gets a default result, and the tests check the row count
    // before they index into rows.
    StatementResult call(const std::string& text) {
        auto r = sql(text);
        EXPECT_TRUE(r) << r.error().message();
        return r && !r->empty() ? r->back() : StatementResult{};
    }
    size_t count(const std::string& table) { return call("SELECT * FROM " + table).rows.size(); }
    std::shared_ptr<SqlDatabase> db_;
    // Empty while no transaction is open; the recursion test reads it to see that a failed CALL
    // has ended the one BEGIN started.
    std::optional<uint64_t> slot_;
};

TEST_F(ZefraSql, LoadRefusalsCarryTheirKindAndMessage) {
    Module good = with_run(3, [](Module&, Function& f) { f.code.op(OpNull).op(OpReturnValue); });
    Module no_run = zefra_test::program(fn("other", 1, 1));
    Module async_unnamed;
    // The three integers take constant indexes 0 to 2, so the nameless function lands at index 3
    // and the refusal calls it "fn#3".
    for (int i = 0; i < 3; ++i) async_unnamed.int_const(i);
    Function a = fn("", 0, 0);
    a.async_byte = 1;
    a.code.op(OpNull).op(OpReturnValue);
    async_unnamed.fn_const(a);
    // This module defines no "run" either, yet the wanted message is the one about async
    // functions, so that check has to come before the search for "run".
    async_unnamed.main.op(OpHalt);
    Module bad_code = with_run(1, [](Module&, Function& f) { f.code.raw({0xEE}); });
    const std::string text = base64_of(good);
    // head is the name with its parameters, body is the literal as it goes into the SQL, and want
    // is the start of the message. Where want stops at the kind, as in "sql parse error: ", the
    // detail after it is left open.
    struct Case {
        std::string head, body, want;
    } cases[] = {
        {"p(a INT)", "QUJD=RA==", "sql parse error: invalid base64 in ZEFRA procedure body"},
        {"p(a INT)", sql::base64_encode("not a module"), "sql parse error: "},
        {"p()", base64_of(no_run), "unsupported sql: ZEFRA procedure must define a function 'run'"},
        {"p(a INT, b TEXT)", base64_of(zefra_test::program(fn("run", 2, 2))),
         "unsupported sql: 'run' must take 3 parameter(s) (db + 2 declared), got 2"},
        {"p()", base64_of(async_unnamed),
         "unsupported sql: fn#3: async functions are not allowed in a stored procedure"},
        {"p()", base64_of(bad_code), "unsupported sql: "},
    };
    for (const auto& c : cases) {
        const std::string got =
            error_of("CREATE PROCEDURE " + c.head + " LANGUAGE ZEFRA AS '" + c.body + "'");
        EXPECT_TRUE(got.starts_with(c.want)) << c.head << ": " << got;
    }
    // All the cases use the name p, so this one look after the loop shows that none of the refused
    // statements left a definition behind.
    EXPECT_FALSE(db_->procedure_def("p"));

    // The Base64 text may be broken over lines with spaces and tabs (and other Unicode spaces).
    std::string broken;
    // The break goes in after the 7th, 14th and each further 7th character, so it falls inside
    // Base64 groups of four as well as between them.
    for (size_t i = 0; i < text.size(); ++i)
        broken += std::string(1, text[i]) + (i % 7 == 6 ? "\n\t \u00a0" : "");
    ASSERT_TRUE(sql("CREATE PROCEDURE p(a INT, b TEXT) LANGUAGE ZEFRA AS '" + broken + "'"));
    auto def = db_->procedure_def("p");
    ASSERT_TRUE(def);
    // The stored bytes must equal the module file exactly, so the whitespace has to be dropped
    // before decoding. body holds a short description with the byte count instead of the Base64
    // text.
    EXPECT_EQ(def->bytecode, good.file());
    EXPECT_EQ(def->body, "<zefra bytecode, " + std::to_string(good.file().size()) + " bytes>");
}

TEST_F(ZefraSql, DefinitionsStandAnywhereInAStatementList) {
    Module m = with_run(1, [](Module&, Function& f) { f.code.op(OpNull).op(OpReturnValue); });
    const std::string body = base64_of(m);
    auto r = sql("CREATE TABLE t (a INT); CREATE PROCEDURE p() LANGUAGE ZEFRA AS '" + body +
                 "'; INSERT INTO t VALUES (1); CREATE PROCEDURE q() LANGUAGE ZEFRA AS '" + body + "'; CALL q()");
    ASSERT_TRUE(r) << r.error().message();
    // One result for each of the five statements. The last of them calls q, so a definition must
    // be usable by later statements of the same list.
    EXPECT_EQ(r->size(), 5u);
    EXPECT_TRUE(db_->procedure_def("p"));
    EXPECT_TRUE(db_->procedure_def("q"));
    EXPECT_EQ(count("t"), 1u);
}

TEST_F(ZefraSql, InsideATransactionTheModuleIsCheckedThenTheStatementRefused) {
    ASSERT_TRUE(sql("BEGIN"));
    // The literal is bad and the place is wrong too; getting the Base64 message shows that the
    // module is examined before the transaction is considered.
    EXPECT_EQ(error_of("CREATE PROCEDURE p() LANGUAGE ZEFRA AS 'QUJD=RA=='"),
              "sql parse error: invalid base64 in ZEFRA procedure body");
    // BEGIN again, so that the next statement surely stands in an open transaction after the error
    // above.
    ASSERT_TRUE(sql("BEGIN"));
    Module ok = with_run(1, [](Module&, Function& f) { f.code.op(OpNull).op(OpReturnValue); });
    EXPECT_EQ(error_of("CREATE PROCEDURE p() LANGUAGE ZEFRA AS '" + base64_of(ok) + "'"),
              "unsupported sql: CREATE PROCEDURE inside a transaction");
    EXPECT_FALSE(db_->procedure_def("p"));
}

TEST_F(ZefraSql, CallAnswersTheValueAndPrintedLinesAsNotices) {
    create("answer()", with_run(1, [](Module& m, Function& f) {
               f.code.op(OpConstant, {m.int_const(42)}).op(OpReturnValue);
           }));
    StatementResult r = call("CALL answer()");
    ASSERT_EQ(r.kind, StatementResult::Kind::Rows);
    EXPECT_EQ(r.columns, std::vector<std::string>{"value"});
    // A returned value has no declared column type, so the column carries the code for "no type".
    EXPECT_EQ(r.types, std::vector<uint8_t>{sql::kNoTypeCode});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(r.rows[0][0].same_as(Value::integer(42)));

    create("chatty()", with_run(1, [](Module& m, Function& f) {
               // Each round pushes the builtin and its argument, calls it and pops the answer, so
               // the stack is back to empty before the next round.
               for (const char* s : {"a", "b"})
                   f.code.op(OpGetBuiltin, {0}).op(OpConstant, {m.str_const(s)}).op(OpCall, {1}).op(OpPop);
               f.code.op(OpNull).op(OpReturnValue);
           }));
    r = call("CALL chatty()");
    // Printed lines change the kind of the result: the ordinary result moves to inner and the
    // lines stand in notices in the order they were printed. The null return is why inner has
    // neither columns nor rows.
    ASSERT_EQ(r.kind, StatementResult::Kind::WithNotices);
    EXPECT_EQ(r.notices, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(r.inner->columns.empty() && r.inner->rows.empty());

    // A BLOB argument arrives as its Base64 text, a TIMESTAMP as its number.
    create("echo(b BLOB, t TIMESTAMP)", with_run(3, [](Module&, Function& f) {
               f.code.op(OpGetLocal, {1}).op(OpGetLocal, {2}).op(OpList, {2}).op(OpReturnValue);
           }));
    r = call("CALL echo('aGk=', 1700000000000)");
    // The returned list of two elements becomes two rows of one column, not one row of two.
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_TRUE(r.rows[0][0].same_as(Value::text("aGk=")));
    EXPECT_TRUE(r.rows[1][0].same_as(Value::integer(1700000000000)));

    // The message counts declared parameters: 2 here, although "run" itself takes 3 with db.
    EXPECT_EQ(error_of("CALL echo(1)"), "evaluation error: procedure echo takes 2 argument(s), got 1");
    EXPECT_EQ(error_of("CALL missing()"), "no such procedure: missing");
}

TEST_F(ZefraSql, DbRunsStatementsAndRefusesTheWrongKinds) {
    ASSERT_TRUE(sql("CREATE TABLE t (x INT)"));
    // One parameter is used twice, so CALL add(7) inserts two rows of 7 and execute answers the
    // count 2.
    create("add(v INT)", db_method("execute", "INSERT INTO t VALUES ($1), ($1)", 1));
    StatementResult r = call("CALL add(7)");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(r.rows[0][0].same_as(Value::integer(2)));

    create("rows()", db_method("query", "SELECT x, x + 1 AS y FROM t"));
    r = call("CALL rows()");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(r.rows.size(), 2u);
    // Both rows hold x = 7, so y is 8.
    EXPECT_TRUE(r.rows[1][1].same_as(Value::integer(8)));

    struct Case {
        std::string method, text, want;
    } cases[] = {
        {"query", "INSERT INTO t VALUES (1)", "query expects a single SELECT statement"},
        {"execute", "SELECT 1", "execute expects a single DML statement (INSERT/UPDATE/DELETE)"},
        {"query", "SELECT 1; SELECT 2", "query expects a single statement, got 2"},
        {"release", "never", "unsupported sql: no such savepoint: never"},
        {"rollback_to", "never", "unsupported sql: no such savepoint: never"},
        {"vector_search", "x", "db.vector_search is not available: no extension methods installed"},
        {"foo", "x", "db has no method 'foo'"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "bad" + std::to_string(i);
        // Creation succeeds for all of these, even for the unknown method "foo": the method name
        // and the text are plain string constants in the module, and the refusal comes when the
        // CALL reaches them.
        create(name + "()", db_method(cases[i].method, cases[i].text));
        const std::string got = error_of("CALL " + name + "()");
        EXPECT_NE(got.find("evaluation error: procedure " + name + ": "), std::string::npos) << got;
        EXPECT_NE(got.find(cases[i].want), std::string::npos) << cases[i].method << ": " << got;
    }
    // The refused INSERT never ran.
    EXPECT_EQ(count("t"), 2u);
}

TEST_F(ZefraSql, DbCallConvertsArgumentsAndDropsTheCalleesLines) {
    // dec(d DECIMAL): print("inner"); return d. The caller's result has no notices.
    create("dec(d DECIMAL)", with_run(2, [](Module& m, Function& f) {
               f.code.op(OpGetBuiltin, {0}).op(OpConstant, {m.str_const("inner")}).op(OpCall, {1}).op(OpPop);
               f.code.op(OpGetLocal, {1}).op(OpReturnValue);
           }));
    // outer(): return db.call("dec", [1.5])
    create("outer()", with_run(1, [](Module& m, Function& f) {
               // Pushes the receiver, the name "dec" and the float, then OpList 1 wraps the float
               // alone. OpMethodCall 2 therefore passes the name and a one-element argument list.
               f.code.op(OpGetLocal, {0})
                   .op(OpConstant, {m.str_const("dec")})
                   .op(OpConstant, {m.float_const(1.5)})
                   .op(OpList, {1})
                   .op(OpMethodCall, {m.str_const("call"), 2})
                   .op(OpReturnValue);
           }));
    StatementResult r = call("CALL outer()");
    ASSERT_EQ(r.kind, StatementResult::Kind::Rows) << "the callee's printed lines must be dropped";
    EXPECT_EQ(r.columns, std::vector<std::string>{"value"});
    ASSERT_EQ(r.rows.size(), 1u);
    // A compiled procedure's DECIMAL parameter is declared DOUBLE by the planner's zefra form.
    EXPECT_TRUE(r.rows[0][0].same_as(Value::real(1.5))) << r.rows[0][0].debug();
}

// run(db): execute 1; savepoint s; execute 2; rollback_to s; return the rows of t.
Module savepoint_round() {
    return with_run(1, [](Module& m, Function& f) {
        uint32_t exec = m.str_const("execute"), sp = m.str_const("savepoint"),
                 back = m.str_const("rollback_to");
        uint32_t s = m.str_const("s");
        // Takes constant indexes, not texts. The final pop drops the method's answer, so each step
        // begins with an empty stack and the query's rows are what "run" returns.
        auto method = [&](uint32_t name, uint32_t arg) {
            f.code.op(OpGetLocal, {0}).op(OpConstant, {arg}).op(OpMethodCall, {name, 1}).op(OpPop);
        };
        method(exec, m.str_const("INSERT INTO t VALUES (1)"));
        method(sp, s);
        method(exec, m.str_const("INSERT INTO t VALUES (2)"));
        // Undoes the insert of 2 and keeps the insert of 1, which came before the savepoint.
        method(back, s);
        f.code.op(OpGetLocal, {0})
            .op(OpConstant, {m.str_const("SELECT x FROM t ORDER BY x")})
            .op(OpMethodCall, {m.str_const("query"), 1})
            .op(OpReturnValue);
    });
}

TEST_F(ZefraSql, CallsRunInTheOpenTransactionOrInOneOfTheirOwn) {
    ASSERT_TRUE(sql("CREATE TABLE t (x INT)"));
    create("round()", savepoint_round());
    auto xs = [](const StatementResult& r) {
        std::vector<int64_t> out;
        for (const auto& row : r.rows) out.push_back(row[0].as_int());
        return out;
    };
    // Inside BEGIN the procedure sees the transaction's own row, and its writes stay private.
    ASSERT_TRUE(sql("BEGIN"));
    ASSERT_TRUE(sql("INSERT INTO t VALUES (9)"));
    // The 9 comes from the statement before the CALL and the 1 from the procedure; its 2 was
    // rolled back to the savepoint without touching either.
    EXPECT_EQ(xs(call("CALL round()")), (std::vector<int64_t>{1, 9}));
    ASSERT_TRUE(sql("ROLLBACK"));
    // The procedure's row is gone along with the 9, so the CALL did not commit on its own inside
    // the open transaction.
    EXPECT_EQ(count("t"), 0u);
    // At the top level the savepoint methods work on the CALL's own transaction, which commits.
    EXPECT_EQ(xs(call("CALL round()")), (std::vector<int64_t>{1}));
    // The row 1 is still there in a later statement, which shows that the CALL's own transaction
    // was committed.
    EXPECT_EQ(count("t"), 1u);
}

TEST_F(ZefraSql, EndlessRecursionStopsAtTheDepthLimit) {
    ASSERT_TRUE(sql("CREATE TABLE hits (n INT)"));
    // run(db): db.execute("INSERT INTO hits VALUES (1)"); return db.call("self")
    create("self()", with_run(1, [](Module& m, Function& f) {
               uint32_t exec = m.str_const("execute"), call = m.str_const("call");
               // The insert stands before the recursive call, so each level leaves a write behind
               // on the way down. Without it the row counts below would prove nothing about
               // rollback.
               f.code.line(1)
                   .op(OpGetLocal, {0})
                   .op(OpConstant, {m.str_const("INSERT INTO hits VALUES (1)")})
                   .op(OpMethodCall, {exec, 1})
                   .op(OpPop)
                   .op(OpGetLocal, {0})
                   .op(OpConstant, {m.str_const("self")})
                   .op(OpMethodCall, {call, 1})
                   .op(OpReturnValue);
           }));
    const std::string got = error_of("CALL self()");
    EXPECT_NE(got.find("maximum procedure call depth (64) exceeded (infinite recursion?)"), std::string::npos)
        << got;
    // The top-level CALL ran in a transaction of its own: the 64 inserts vanish with it.
    EXPECT_EQ(count("hits"), 0u);
    // The depth is back to 0: inside BEGIN the same limit is met again, not at once.
    ASSERT_TRUE(sql("BEGIN"));
    EXPECT_NE(error_of("CALL self()").find("maximum procedure call depth (64)"), std::string::npos);
    // The error ended the transaction that BEGIN opened, so the count below runs outside it and
    // sees committed rows alone.
    EXPECT_FALSE(slot_);
    EXPECT_EQ(count("hits"), 0u);
}

// A stored body the check at CREATE would refuse (an old catalog, a restore) runs none of its
// statements, rather than stopping half-way.
TEST_F(ZefraSql, SqlBodiesWithADisallowedStatementRunNothing) {
    ASSERT_TRUE(sql("CREATE TABLE t (x INT)"));
    sql::ProcedureDef def;
    def.params = {{"v", sql::SqlType::Int}};
    // The allowed INSERT comes first on purpose: checking statement by statement would run it
    // before meeting CREATE TABLE, and the count of 0 at the end would fail.
    def.body = "INSERT INTO t VALUES ($1); CREATE TABLE u (y INT)";
    // Commits the catalog record directly, past the CREATE PROCEDURE statement and its check of
    // the body.
    ASSERT_TRUE(db_->commit_checked([&](sql::DbState&) -> sql::SqlResult<std::optional<sql::WalRecord>> {
        return sql::WalRecord::create_procedure("two", def);
    }));
    EXPECT_EQ(error_of("CALL two(5)"), "corrupt storage: procedure two body contains a disallowed statement");
    EXPECT_EQ(count("t"), 0u);
}

// Stored bytes nobody checked (a catalog file, a restore): an unreadable file is corrupt storage,
// and code the loader would refuse is refused again at the call, before anything runs.
TEST_F(ZefraSql, StoredModulesAreCheckedAtEveryCall) {
    Module bad_code = with_run(1, [](Module&, Function& f) { f.code.raw({0xEE}); });
    // The two entries fail at different stages: the first cannot be read as a module file, the
    // second is a complete file whose code is refused. That is why one CALL reports corrupt
    // storage and the other an evaluation error.
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"garbled", "ZEFRAP"}, {"badcode", bad_code.file()}}) {
        sql::ProcedureDef def;
        def.language = sql::ProcedureLanguage::Zefra;
        // params stays empty, so a CALL without arguments has the right count and gets as far as
        // the module.
        def.bytecode = bytes;
        ASSERT_TRUE(db_->commit_checked([&](sql::DbState&) -> sql::SqlResult<std::optional<sql::WalRecord>> {
            return sql::WalRecord::create_procedure(name, def);
        }));
    }
    EXPECT_TRUE(error_of("CALL garbled()").starts_with("corrupt storage: procedure garbled: "))
        << error_of("CALL garbled()");
    EXPECT_TRUE(error_of("CALL badcode()").starts_with("evaluation error: procedure badcode: "))
        << error_of("CALL badcode()");
}

// Built while a run's heap is current, as the runner does, so the test build's leak checker sees
// everything freed.
struct HeapFixture {
    // The heap must be declared before the scope that points at it: members are destroyed in
    // reverse order, so the scope ends while the heap still exists.
    zefra::Heap heap{size_t{1} << 20};
    zefra::HeapScope scope{&heap};
};

// Shares its name with zefra::dict_of, which gives access to the dict inside a value; the
// qualified call in the loop is what keeps the two apart.
VmValue dict_of(std::initializer_list<std::pair<std::string, VmValue>> entries) {
    VmValue d = zefra::make_dict();
    for (const auto& [k, v] : entries) {
        VmValue key = zefra::make_string(k);
        // insert takes the lookup key made by dict_key as well as the key value itself. The result
        // of dict_key is dereferenced without a test, which relies on strings being valid keys.
        zefra::dict_of(d).insert(*zefra_value::dict_key(key), key, v);
    }
    return d;
}

TEST(ZefraResult, ShapesOfTheReturnedValue) {
    // Declared ahead of the VmValues so that it is destroyed after them; otherwise they would be
    // released with the heap already gone.
    HeapFixture h;
    // Writes a result as one string: column names each followed by a comma, then "|", then each
    // row's cells with ";" after the row. A failed conversion gives its message instead.
    auto shape = [](const VmValue& v) {
        auto r = sql_zefra::convert_result("p", v);
        if (!r) return r.error().message();
        std::string out;
        for (const auto& c : r->columns) out += c + ",";
        out += "|";
        for (const auto& row : r->rows) {
            for (const auto& cell : row) out += cell.debug() + ",";
            out += ";";
        }
        return out;
    };
    VmValue a1 = dict_of({{"a", VmValue::integer(1)}});
    EXPECT_EQ(shape(VmValue::null()), "|");
    // An empty list still has the column "value" but no rows, unlike null, which has no columns at
    // all.
    EXPECT_EQ(shape(zefra::make_list()), "value,|");
    // In a list made up of dicts each dict is a row. The columns are the union of the keys in the
    // order they are first met, and a key that a dict lacks reads as Null.
    EXPECT_EQ(shape(zefra::make_list({a1, dict_of({{"b", VmValue::integer(2)}})})),
              "a,b,|Int(1),Null,;Null,Int(2),;");
    // A single element that is not a dict turns the whole list into one "value" column, with the
    // dict written out as text.
    EXPECT_EQ(shape(zefra::make_list({a1, VmValue::integer(5)})),
              "value,|Text(\"{\\\"a\\\": 1}\"),;Int(5),;");
    // A dict returned by itself is one row with its keys as columns; the list nested inside it
    // becomes text.
    EXPECT_EQ(shape(dict_of({{"x", zefra::make_list({VmValue::integer(1), VmValue::integer(2)})}})),
              "x,|Text(\"[1, 2]\"),;");
    // The trailing zero survives: 12.50 stays mantissa 1250 with scale 2 and is not reduced to 125
    // with scale 1.
    EXPECT_EQ(shape(zefra::make_decimal(*zefra_decimal::parse("12.50"))),
              "value,|Decimal(Decimal { mantissa: 1250, scale: 2 }),;");
    // Built by hand because the helper above makes string keys only.
    VmValue int_key = zefra::make_dict();
    zefra::dict_of(int_key).insert(*zefra_value::dict_key(VmValue::integer(1)), VmValue::integer(1),
                                   VmValue::null());
    EXPECT_EQ(shape(int_key), "evaluation error: procedure p: procedure result dict keys must be strings");
    EXPECT_EQ(shape(zefra::make_range(0, 3, 1)),
              "evaluation error: procedure p: unsupported result type RANGE");
}

TEST(ZefraResult, ValueConversionsAndOutputLines) {
    HeapFixture h;
    // A decimal beyond the VM's range arrives as a FLOAT; one within it keeps mantissa and scale.
    VmValue d = sql_zefra::sql_to_vm(Value::decimal(sql::Decimal{12345, 2}));
    // Fatal on purpose: dec_of on the next line reads the value as a decimal, so the tag has to be
    // right first.
    ASSERT_EQ(d.tag, zefra::Tag::Decimal);
    EXPECT_EQ(zefra_decimal::format(zefra::dec_of(d)), "123.45");
    EXPECT_TRUE(sql_zefra::sql_to_vm(Value::bytes("hi")).tag == zefra::Tag::String);
    EXPECT_EQ(sql_zefra::vm_to_param(zefra::make_list()).error(), "unsupported parameter type: LIST");

    using Lines = std::vector<std::string>;
    EXPECT_EQ(sql_zefra::output_lines(""), Lines{});
    // Lines end at "\n" alone, so the "\r" stays with "b" and the blank line in the middle is
    // kept. The last "\n" closes "b\r" and does not start a fourth, empty line.
    EXPECT_EQ(sql_zefra::output_lines("a\n\nb\r\n"), (Lines{"a", "", "b\r"}));
    // A last line without a newline still counts as a line.
    EXPECT_EQ(sql_zefra::output_lines("a"), Lines{"a"});
}

}  // namespace
