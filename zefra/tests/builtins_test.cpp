/*
 * Calls builtins through call_builtin and compares the outcome as one line of text, so a changed
 * type, display form or error wording fails just as a wrong value does. Env holds the machine and
 * does the flattening, and tables of cases feed it arguments made by the short helpers at the top.
 * Where the callback has to be real bytecode, fold and the last test assemble a module whose run
 * function makes the call, and zefra_test::outcome turns that run into text in a similar way.
 * Lists and dicts are shared handles, so a test can look at its own value after a call to see what
 * the builtin did to it.
 */
#include "zefra/src/builtins.h"

#include <gtest/gtest.h>

#include "support/assembler.h"

using namespace zefra;
using zefra_value::display;

namespace {

VmValue S(const std::string& s) { return make_string(s); }
VmValue I(int64_t i) { return VmValue::integer(i); }
VmValue F(double f) { return VmValue::floating(f); }
VmValue B(bool b) { return VmValue::boolean(b); }
// The parse result is dereferenced unchecked, so the text must be a valid decimal.
VmValue D(const char* s) { return make_decimal(*zefra_decimal::parse(s)); }
VmValue L(std::vector<VmValue> v) { return make_list(std::move(v)); }
// A default-constructed value is null: the cases below expect it to be reported as NULL.
const VmValue N;

// The position in BUILTIN_NAMES serves both as the index call_builtin takes and as the operand of
// OpGetBuiltin, so tests can name a builtin and survive a reordering of the table.
uint32_t index_of(std::string_view name) {
    for (uint32_t i = 0; i < zefra_builtins::BUILTIN_NAMES.size(); ++i)
        if (zefra_builtins::BUILTIN_NAMES[i] == name) return i;
    // A misspelt name must not land on some other builtin. Index 35 is already refused as unknown
    // below, so 99 turns the typing error into a visible failure.
    return 99;
}

struct Env {
    RunShared sh;
    // The machine keeps a pointer to sh, so sh has to be declared first: members are built in
    // order of declaration and destroyed in reverse, which keeps sh alive for as long as vm.
    Vm vm{&sh};
    // Success gives the type name and the display form, such as "INTEGER 5"; failure gives "error:
    // " and the message. The argument vector is a copy, but a list or dict in it is still the
    // caller's own object.
    std::string call(std::string_view name, std::vector<VmValue> args) {
        auto r = zefra_builtins::call_builtin(vm, index_of(name), args);
        if (!r) return "error: " + r.error().message;
        return zefra_value::type_name(*r) + " " + display(*r);
    }
};

TEST(Builtins, DispatcherRefusals) {
    Env e;
    std::vector<VmValue> none;
    // These two calls pass raw indices because an index past the table has no name for Env::call
    // to look up.
    EXPECT_EQ(zefra_builtins::call_builtin(e.vm, 35, none).error().message, "unknown builtin index 35");
    EXPECT_EQ(zefra_builtins::call_builtin(e.vm, 19, none).error().message, "builtin 'input' is not allowed in a stored procedure");
    EXPECT_EQ(e.call("len", {I(1), I(2)}), "error: wrong number of arguments to len: want=1, got=2");
}

TEST(Builtins, ValueBuiltins) {
    Env e;
    VmValue d = make_dict();
    // insert takes the hashable form of the key, then the key as written, then the value. dict_key
    // can fail, as it does for a list, but a string key is hashable and may be dereferenced at
    // once.
    for (const char* k : {"a", "b", "c"}) dict_of(d).insert(*zefra_value::dict_key(S(k)), S(k), S(k));
    // len counts code points, so the five letters of the first case give 5 although one of them
    // takes two bytes in UTF-8; the range 0 to 10 by 3 holds 0, 3, 6 and 9, hence 4. For int, text
    // beyond 64 bits is an error, while a finite float or a decimal beyond them saturates: 1e300
    // gives the largest integer. Infinity is refused. Fractions are cut towards zero, so -2.9
    // gives -2.
    struct Case {
        const char* name;
        std::vector<VmValue> args;
        // The type name is part of the text, which is how int(true) giving INTEGER 1 is told from
        // a boolean passed through. chr(55296) is a surrogate, not a character of its own, and
        // comes back as the replacement character.
        const char* result;
    } cases[] = {
        {"len", {S("h\u00e9llo")}, "INTEGER 5"},
        {"len", {make_range(0, 10, 3)}, "INTEGER 4"},
        {"len", {make_range(10, 0, 1)}, "INTEGER 0"},
        {"len", {D("1")}, "error: argument to len not supported: DECIMAL"},
        {"pop", {L({})}, "error: pop from empty list"},
        {"push", {I(1), I(2)}, "error: first argument to push must be LIST, got INTEGER"},
        {"keys", {I(1)}, "error: argument to keys must be DICT, got INTEGER"},
        {"has", {d, L({})}, "error: not a hashable dict key: LIST"},
        {"has", {d, S("a")}, "BOOLEAN true"},
        {"int", {S("  -42 ")}, "INTEGER -42"},
        {"int", {S("+7")}, "INTEGER 7"},
        {"int", {S("4_2")}, "error: cannot convert \"4_2\" to int"},
        {"int", {S("1.5")}, "error: cannot convert \"1.5\" to int"},
        {"int", {S("")}, "error: cannot convert \"\" to int"},
        {"int", {S("-")}, "error: cannot convert \"-\" to int"},
        {"int", {S("9223372036854775808")}, "error: cannot convert \"9223372036854775808\" to int"},
        {"int", {S("-9223372036854775808")}, "INTEGER -9223372036854775808"},
        {"int", {F(1e300)}, "INTEGER 9223372036854775807"},
        {"int", {F(-1e300)}, "INTEGER -9223372036854775808"},
        {"int", {F(__builtin_inf())}, "error: cannot convert +Inf to int"},
        {"int", {F(-2.9)}, "INTEGER -2"},
        {"int", {B(true)}, "INTEGER 1"},
        {"int", {N}, "error: argument to int not supported: NULL"},
        {"int", {D("-12.99")}, "INTEGER -12"},
        // The integer part of a decimal beyond 64 bits saturates as for a float.
        {"int", {D("99999999999999999999999")}, "INTEGER 9223372036854775807"},
        {"int", {D("-99999999999999999999999.5")}, "INTEGER -9223372036854775808"},
        {"float", {S(" 2.5e3 ")}, "FLOAT 2500.0"},
        {"float", {S("NaN")}, "FLOAT NaN"},
        {"float", {S("-Infinity")}, "FLOAT -Inf"},
        {"float", {S(".5")}, "FLOAT 0.5"},
        {"float", {S("1e")}, "error: cannot convert \"1e\" to float"},
        {"float", {S("0x1p3")}, "error: cannot convert \"0x1p3\" to float"},
        {"float", {D("1")}, "error: argument to float not supported: DECIMAL"},
        {"decimal", {F(0.1)}, "DECIMAL 0.1"},
        {"decimal", {F(1.0)}, "DECIMAL 1"},
        {"decimal", {F(1e21)}, "DECIMAL 1000000000000000000000"},
        {"decimal", {B(true)}, "error: argument to decimal not supported: BOOLEAN"},
        {"decimal", {F(__builtin_inf())}, "error: cannot convert float inf to decimal"},
        {"decimal", {S("1e3")}, "error: cannot convert \"1e3\" to decimal"},
        {"decimal", {S(" 12.30 ")}, "DECIMAL 12.30"},
        {"hash", {S("abc")}, "STRING 1a47e90b"},
        {"hash", {S("")}, "STRING 811c9dc5"},
        {"hash", {I(1)}, "error: hash: argument must be STRING, got INTEGER"},
        {"range", {I(1), I(2), I(0)}, "error: range step must not be zero"},
        {"range", {I(1), S("a")}, "error: arguments to range must be INTEGER, got STRING"},
        {"range", {}, "error: wrong number of arguments to range: want=1..3, got=0"},
        {"range", {I(5), I(0), I(-2)}, "RANGE [5, 3, 1]"},
        {"range", {I(-3)}, "RANGE []"},
        {"type", {I(3)}, "STRING INTEGER"},
        {"str", {L({S("a")})}, "STRING [\"a\"]"},
        {"implements", {I(1), I(2)}, "error: implements: second argument must be a contract, got INTEGER"},
        {"chr", {I(-1)}, "error: chr: code point out of range (0..0x10FFFF): -1"},
        {"chr", {I(55296)}, "STRING \ufffd"},
        {"chr", {I(1114111)}, "STRING \U0010FFFF"},
        {"chr", {S("a")}, "error: argument to chr must be INTEGER, got STRING"},
        {"ord", {S("")}, "error: ord: empty string"},
        {"ord", {S("ab")}, "INTEGER 97"},
        {"ord", {S("\u00e9")}, "INTEGER 233"},
    };
    // Many cases share a name, so the compared texts, not the name alone, tell which one failed.
    for (auto& c : cases) EXPECT_EQ(e.call(c.name, c.args), c.result) << c.name;
}

TEST(Builtins, ContainersChangeInPlace) {
    Env e;
    VmValue l = L({I(1)});
    // Pushing the list into itself makes l = [1, l]. The length of 2, read through the same
    // handle, proves that the caller's list was changed and not a copy.
    EXPECT_EQ(e.call("push", {l, l}), "NULL null");
    EXPECT_EQ(e.call("len", {l}), "INTEGER 2");
    list_of(l).pop_back();  // break the cycle
    VmValue d = make_dict();
    for (const char* k : {"a", "b", "c"}) dict_of(d).insert(*zefra_value::dict_key(S(k)), S(k), I(1));
    // Removing the middle key of three shows that the others keep their insertion order: a, c.
    EXPECT_EQ(e.call("del", {d, S("b")}), "NULL null");
    EXPECT_EQ(e.call("keys", {d}), "LIST [\"a\", \"c\"]");
    // The missing key is shown as a literal, so a string comes in quotes and an integer without.
    EXPECT_EQ(e.call("del", {d, S("x")}), "error: key not found: \"x\"");
    EXPECT_EQ(e.call("del", {d, I(3)}), "error: key not found: 3");
    VmValue f = make_dict();
    // Keys match by kind as well as by value: the integer 1 does not find the float key 1.0,
    // although list methods treat the two as equal. Two decimals of different scale do share a
    // key, so 2.5 finds 2.50.
    dict_of(f).insert(*zefra_value::dict_key(F(1.0)), F(1.0), I(1));
    dict_of(f).insert(*zefra_value::dict_key(D("2.50")), D("2.50"), I(2));
    EXPECT_EQ(e.call("has", {f, I(1)}), "BOOLEAN false");
    EXPECT_EQ(e.call("has", {f, D("2.5")}), "BOOLEAN true");
}

TEST(Builtins, Print) {
    Env e;
    EXPECT_EQ(e.call("print", {}), "NULL null");
    EXPECT_EQ(e.call("print", {I(1), S("a"), N}), "NULL null");
    // Both calls write to the same buffer: the first, without arguments, leaves a bare newline,
    // and the second joins its values with single spaces. A string is printed without the quotes
    // it has inside a list.
    EXPECT_EQ(e.sh.output, "\n1 a null\n");
}

TEST(Builtins, HigherOrderChecks) {
    Env e;
    // A builtin serves as the callback, which saves assembling bytecode. The fixed index must stay
    // that of the builtin turning a value into its text, since map over [1, 2] is expected to give
    // ["1", "2"].
    VmValue str = VmValue::builtin_fn(14);
    // Some reduce cases never reach the callback: an empty list with 7 as start gives 7, and a
    // single element without a start is returned as it is. zip stops at its shortest list. For
    // any, all and filter, null counts as false, yet a decimal zero counts as true; filter keeps 1
    // because the callback returns the non-empty string "1".
    struct Case {
        const char* name;
        std::vector<VmValue> args;
        const char* result;
    } cases[] = {
        {"map", {str, L({I(1), I(2)})}, "LIST [\"1\", \"2\"]"},
        {"pmap", {str, make_range(0, 2, 1)}, "LIST [\"0\", \"1\"]"},
        {"map", {I(1), S("x")}, "error: map: first argument must be a function, got INTEGER"},
        {"map", {str, S("x")}, "error: map: second argument must be a list, got STRING"},
        {"map", {str}, "error: wrong number of arguments to map: want=2, got=1"},
        {"reduce", {str}, "error: reduce(fn, list, init?) takes 2 or 3 arguments, got 1"},
        {"reduce", {str, L({}), I(7)}, "INTEGER 7"},
        {"reduce", {str, L({I(5)})}, "INTEGER 5"},
        {"reduce", {str, L({})}, "error: reduce of empty list with no initial value"},
        {"preduce", {str, L({})}, "error: preduce of empty list with no initial value"},
        {"zip", {}, "error: zip takes at least one list"},
        {"zip", {L({I(1), I(2), I(3)}), L({S("a"), S("b")})}, "LIST [[1, \"a\"], [2, \"b\"]]"},
        {"zip", {L({I(1)})}, "LIST [[1]]"},
        {"zip", {L({}), L({}), L({}), I(1)}, "error: zip: an argument must be a list, got INTEGER"},
        {"zip", {L({}), D("1")}, "error: zip: second argument must be a list, got DECIMAL"},
        {"enumerate", {L({S("a"), S("b")}), I(5)}, "LIST [[5, \"a\"], [6, \"b\"]]"},
        {"enumerate", {I(1), S("x")}, "error: enumerate: first argument must be a list, got INTEGER"},
        {"enumerate", {L({}), S("x")}, "error: enumerate: start must be an integer, got STRING"},
        {"enumerate", {}, "error: enumerate(list, start?) takes 1 or 2 arguments, got 0"},
        {"any", {L({})}, "BOOLEAN false"},
        {"all", {L({})}, "BOOLEAN true"},
        {"all", {L({N})}, "BOOLEAN false"},
        {"any", {make_range(0, 3, 1)}, "BOOLEAN true"},
        {"any", {L({D("0")})}, "BOOLEAN true"},
        {"filter", {str, L({I(1)})}, "LIST [1]"},
    };
    for (auto& c : cases) EXPECT_EQ(e.call(c.name, c.args), c.result) << c.name;
}

TEST(Builtins, HugeRangesAreRefusedNotBuilt) {
    Env e;
    // any could stop at 1, the second element, yet an error is expected: a range this long must be
    // refused for its length, before its elements are laid out in memory.
    EXPECT_EQ(e.call("any", {make_range(0, INT64_MAX, 1)}), "error: instruction limit exceeded");
}

using namespace zefra_bytecode;
using zefra_test::Function;
using zefra_test::Module;

// A module whose run returns builtin(fn, list [, init]) for a two-parameter closure fn(a, b) = a - b.
std::string fold(const char* builtin, std::vector<int64_t> items, std::optional<int64_t> init) {
    Module m;
    Function sub;
    sub.name = "sub";
    // The two slots are the two parameters; the body needs no further locals.
    sub.arity = sub.num_slots = 2;
    // Applies operator 1, subtraction, to slots 0 and 1. Subtraction is neither commutative nor
    // associative, so the result reveals the order and grouping of the fold.
    sub.code.op(OpLocalLocalBin, {0, 1, 1}).op(OpReturnValue);
    uint32_t ks = m.fn_const(sub);
    Function run;
    run.name = "run";
    // The callee goes on the stack first, then its arguments from left to right, and OpCall is
    // told how many there are.
    run.code.op(OpGetBuiltin, {index_of(builtin)}).op(OpClosure, {ks, 0});
    for (int64_t x : items) run.code.op(OpConstant, {m.int_const(x)});
    // Gathers the pushed items into one list, so the count must equal the number of constants just
    // pushed.
    run.code.op(OpList, {static_cast<uint32_t>(items.size())});
    if (init) run.code.op(OpConstant, {m.int_const(*init)});
    run.code.line(5).op(OpCall, {init ? 3 : 2}).op(OpReturnValue);
    return zefra_test::outcome(zefra_test::program(m, run));
}

TEST(Builtins, ReduceAndPreduceFoldDifferently) {
    // preduce folds the items first, (1 - 2) - 3 = -4, and then applies the start value: 10 - (-4)
    // = 14. reduce begins with the start value: ((10 - 1) - 2) - 3 = 4. Without one, both give -4.
    EXPECT_EQ(fold("preduce", {1, 2, 3}, 10), "14");
    EXPECT_EQ(fold("reduce", {1, 2, 3}, 10), "4");
    EXPECT_EQ(fold("reduce", {1, 2, 3}, std::nullopt), "-4");
    EXPECT_EQ(fold("preduce", {1, 2, 3}, std::nullopt), "-4");
    // A two-parameter closure given one argument by map.
    EXPECT_EQ(fold("map", {1}, std::nullopt), "error: line 5: wrong number of arguments to sub: want=2, got=1");
}

TEST(Builtins, CallbackErrorsAndBudgetReachTheCaller) {
    // map(f, [1, 2]) where f throws its argument: the caller's handler sees the line of the call.
    Module m;
    Function thrower;
    thrower.name = "t";
    thrower.arity = thrower.num_slots = 1;
    thrower.code.line(2).op(OpGetLocal, {0}).op(OpThrow);
    uint32_t kt = m.fn_const(thrower);
    Function run;
    run.name = "run";
    // The operand names a label further down. When the call fails, control goes there with the
    // error text on the stack, and the handler returns it.
    run.code.op(OpTryBegin, {"catch"})
        .op(OpGetBuiltin, {index_of("map")})
        .op(OpClosure, {kt, 0})
        .op(OpConstant, {m.int_const(1)})
        .op(OpList, {1})
        .line(9)
        .op(OpCall, {2})
        .op(OpReturnValue)
        .label("catch")
        .op(OpReturnValue);
    EXPECT_EQ(zefra_test::outcome(zefra_test::program(m, run)), "line 9: line 2: uncaught throw: 1");

    // A callback that loops for ever: caught at the call, then the next instruction is fatal.
    Module n;
    Function spin;
    spin.name = "spin";
    spin.arity = spin.num_slots = 1;
    // A jump to itself never returns, so the instruction limit is the one thing that can end it.
    spin.code.label("top").op(OpJump, {"top"});
    uint32_t kspin = n.fn_const(spin);
    Function run2;
    run2.name = "run";
    run2.code.op(OpTryBegin, {"catch"})
        .op(OpGetBuiltin, {index_of("map")})
        .op(OpClosure, {kspin, 0})
        .op(OpConstant, {n.int_const(1)})
        .op(OpList, {1})
        .op(OpCall, {2})
        .op(OpReturnValue)
        .label("catch")
        .op(OpReturnValue);
    // The "error: " prefix matters here: had the handler managed to return, the text would come
    // without it, as in the first half. A script cannot outlive its budget by catching the error.
    EXPECT_EQ(zefra_test::outcome(zefra_test::program(n, run2)), "error: instruction limit exceeded");
}

}  // namespace
