#include "zefra/src/methods.h"

#include <gtest/gtest.h>

#include "support/assembler.h"

using namespace zefra;
using zefra_value::display;

namespace {

VmValue S(const std::string& s) { return make_string(s); }
VmValue I(int64_t i) { return VmValue::integer(i); }
VmValue F(double f) { return VmValue::floating(f); }
// The text must be a valid decimal, because the parse result is dereferenced without a check.
VmValue D(const char* s) { return make_decimal(*zefra_decimal::parse(s)); }
VmValue L(std::vector<VmValue> v) { return make_list(std::move(v)); }
const VmValue N;

struct Env {
    RunShared sh;
    // Takes the address of sh, which therefore has to stay declared above it.
    Vm vm{&sh};
    // The receiver is passed as const, but that covers the handle alone: sort and reverse still
    // change the list behind it, and the sorting test reads its own value afterwards.
    std::string call(const VmValue& recv, std::string_view name, std::vector<VmValue> args) {
        auto r = zefra_methods::call_method(vm, recv, name, args);
        if (!r) return "error: " + r.error().message;
        return zefra_value::type_name(*r) + " " + display(*r);
    }
};

TEST(StringMethods, Table) {
    Env e;
    // Positions and lengths count code points, so "x" after an accented letter is found at 1. Case
    // mapping follows Unicode and may change the length: the sharp s becomes "SS", and a capital
    // sigma at the end of a word becomes the final form.
    struct Case {
        const char* s;
        // An empty needle is found at 0 and counted once per gap, so "abc" gives 4, and replace
        // puts its text into those same gaps. Matches do not overlap: "aaaa" holds "aa" twice.
        // split with a separator keeps empty pieces, but without one it cuts at runs of white
        // space and drops them.
        const char* name;
        // The second argument of slice is an end position and that of substr a length: on "hello",
        // slice(1, -1) gives "ell" and substr(1, 3) gives the same. Negative positions count from
        // the end. A length of INT64_MAX must be cut to what is left, without overflowing when the
        // start is added to it.
        std::vector<VmValue> args;
        const char* result;
    } cases[] = {
        {"stra\u00dfe", "upper", {}, "STRING STRASSE"},
        {"\u039f\u0394\u039f\u03a3", "lower", {}, "STRING \u03bf\u03b4\u03bf\u03c2"},
        {"\t\u00a0x\u3000", "strip", {}, "STRING x"},
        {" x ", "lstrip", {}, "STRING x "},
        {" x ", "rstrip", {}, "STRING  x"},
        {"x", "upper", {I(1)}, "error: wrong number of arguments to upper: want=0, got=1"},
        {"\u00e9x", "find", {S("x")}, "INTEGER 1"},
        {"abc", "find", {S("z")}, "INTEGER -1"},
        {"abc", "find", {S("")}, "INTEGER 0"},
        {"abc", "find", {I(1)}, "error: argument to find must be STRING, got INTEGER"},
        {"aaaa", "count", {S("aa")}, "INTEGER 2"},
        {"abc", "count", {S("")}, "INTEGER 4"},
        {"abc", "contains", {S("")}, "BOOLEAN true"},
        {"abc", "startswith", {S("ab")}, "BOOLEAN true"},
        {"abc", "endswith", {S("bc")}, "BOOLEAN true"},
        {"a,,b", "split", {S(",")}, "LIST [\"a\", \"\", \"b\"]"},
        {",a,", "split", {S(",")}, "LIST [\"\", \"a\", \"\"]"},
        {"", "split", {S(",")}, "LIST [\"\"]"},
        {"  a  b ", "split", {}, "LIST [\"a\", \"b\"]"},
        {" \t ", "split", {}, "LIST []"},
        {"a", "split", {S("")}, "error: empty separator"},
        {"a", "split", {I(1)}, "error: argument to split must be STRING, got INTEGER"},
        {"a", "split", {S(","), S(",")}, "error: wrong number of arguments to split: want=0..1, got=2"},
        {"-", "join", {L({S("x"), S("y")})}, "STRING x-y"},
        {"-", "join", {L({})}, "STRING "},
        {"-", "join", {L({I(1)})}, "error: join requires a list of strings, got INTEGER"},
        {"-", "join", {S("x")}, "error: argument to join must be LIST, got STRING"},
        {"banana", "replace", {S("a"), S("b")}, "STRING bbnbnb"},
        {"banana", "replace", {S("a"), S("b"), I(2)}, "STRING bbnbna"},
        {"banana", "replace", {S("a"), S("b"), I(-1)}, "STRING bbnbnb"},
        {"ab", "replace", {S(""), S("-")}, "STRING -a-b-"},
        {"ab", "replace", {S(""), S("-"), I(1)}, "STRING -ab"},
        {"ab", "replace", {I(1), S("-")}, "error: first two arguments to replace must be STRING"},
        {"ab", "replace", {S("a"), S("-"), F(1)}, "error: third argument to replace (count) must be INT"},
        {"ab", "replace", {S("a")}, "error: wrong number of arguments to replace: want=2 or 3, got=1"},
        {"hello", "slice", {I(1)}, "STRING ello"},
        {"hello", "slice", {I(-3)}, "STRING llo"},
        {"hello", "slice", {I(1), I(-1)}, "STRING ell"},
        {"hello", "slice", {I(4), I(2)}, "STRING "},
        {"hello", "slice", {F(1)}, "error: slice: start must be INT"},
        {"hello", "slice", {I(1), S("x")}, "error: slice: end must be INT"},
        {"", "slice", {I(-5), I(5)}, "STRING "},
        {"hello", "substr", {I(1), I(3)}, "STRING ell"},
        {"hello", "substr", {I(-2)}, "STRING lo"},
        {"hello", "substr", {I(1), I(-1)}, "STRING "},
        {"hello", "substr", {I(1), I(INT64_MAX)}, "STRING ello"},
        {"h\u00e9llo", "substr", {I(1), I(2)}, "STRING \u00e9l"},
        {"hello", "substr", {}, "error: wrong number of arguments to substr: want=1 or 2, got=0"},
        {"hello", "substr", {I(0), D("1")}, "error: substr: length must be INT"},
        {"x", "nope", {}, "error: STRING has no method 'nope'"},
    };
    for (auto& c : cases) EXPECT_EQ(e.call(S(c.s), c.name, c.args), c.result) << c.s << "." << c.name;
}

TEST(Methods, ListDictDecimal) {
    Env e;
    // Shared by several cases below. They read it or fail to delete a missing key, so their order
    // does not matter.
    VmValue d = make_dict();
    dict_of(d).insert(*zefra_value::dict_key(S("a")), S("a"), I(1));
    dict_of(d).insert(*zefra_value::dict_key(S("b")), S("b"), I(2));
    // Elements are compared by value across number kinds, so count(1.0) finds both integers 1, and
    // nested lists compare by content. sort looks for null before it looks for mixed types: ["a",
    // 1, null] is reported for its null, and a list with a single null is refused too.
    struct Case {
        VmValue recv;
        const char* name;
        std::vector<VmValue> args;
        // Decimal results show their scale: rounding 1.234 to 5 places pads it to 1.23400, and
        // halves go away from zero, so -2.345 becomes -2.35.
        const char* result;
    } cases[] = {
        {L({I(1), I(2), I(1)}), "count", {F(1.0)}, "INTEGER 2"},
        {L({I(1), I(2)}), "find", {F(2.0)}, "INTEGER 1"},
        {L({L({I(1)})}), "contains", {L({I(1)})}, "BOOLEAN true"},
        {L({}), "pop", {}, "error: pop from empty list"},
        {L({I(1)}), "pop", {I(1)}, "error: wrong number of arguments to pop: want=0, got=1"},
        {L({I(1), S("a")}), "sort", {}, "error: cannot sort list of mixed types"},
        {L({I(1), N}), "sort", {}, "error: cannot sort list containing NULL"},
        {L({S("a"), I(1), N}), "sort", {}, "error: cannot sort list containing NULL"},
        {L({N}), "sort", {}, "error: cannot sort list containing NULL"},
        {L({}), "sort", {}, "NULL null"},
        {L({I(1)}), "frobnicate", {}, "error: LIST has no method 'frobnicate'"},
        {d, "get", {S("x")}, "NULL null"},
        {d, "get", {S("x"), I(5)}, "INTEGER 5"},
        {d, "get", {L({})}, "error: not a hashable dict key: LIST"},
        {d, "get", {}, "error: wrong number of arguments to get: want=1..2, got=0"},
        {d, "del", {S("x")}, "error: key not found: \"x\""},
        {d, "del", {I(3)}, "error: key not found: 3"},
        {d, "items", {}, "LIST [[\"a\", 1], [\"b\", 2]]"},
        {d, "keys", {}, "LIST [\"a\", \"b\"]"},
        {d, "values", {}, "LIST [1, 2]"},
        {d, "has", {S("a")}, "BOOLEAN true"},
        {D("1.234"), "round", {I(1)}, "DECIMAL 1.2"},
        {D("1.234"), "round", {I(5)}, "DECIMAL 1.23400"},
        {D("2.345"), "round", {I(2)}, "DECIMAL 2.35"},
        {D("-2.345"), "round", {I(2)}, "DECIMAL -2.35"},
        {D("7.5"), "round", {I(0)}, "DECIMAL 8"},
        // A negative place count rounds to tens and keeps the value at scale 0.
        {D("123.45"), "round", {I(-1)}, "DECIMAL 120"},
        {D("155"), "round", {I(-1)}, "DECIMAL 160"},
        {D("1.23400"), "scale", {}, "INTEGER 5"},
        {D("1.5"), "round", {S("x")}, "error: round: places must be INT"},
        {D("1.5"), "round", {}, "error: wrong number of arguments to round: want=1, got=0"},
        {D("1.5"), "to_float", {}, "FLOAT 1.5"},
        {I(1), "x", {}, "error: INTEGER has no method 'x'"},
    };
    for (auto& c : cases) EXPECT_EQ(e.call(c.recv, c.name, c.args), c.result) << c.name;
}

TEST(Methods, SortIsStableAndOrdered) {
    Env e;
    // Integers and floats count as one kind for sorting and are ordered by value.
    VmValue nums = L({I(3), F(1.5), I(2)});
    e.call(nums, "sort", {});
    EXPECT_EQ(display(nums), "[1.5, 2, 3]");
    // Upper case comes first because strings are ordered by character code, not by alphabet.
    VmValue strs = L({S("b"), S("a"), S("B")});
    e.call(strs, "sort", {});
    EXPECT_EQ(display(strs), "[\"B\", \"a\", \"b\"]");
    // 1.0 and 1 are equal in the ordering but display differently, so the result shows whether
    // equal elements kept their places.
    VmValue ties = L({F(1.0), I(1), F(0.5)});
    e.call(ties, "sort", {});
    EXPECT_EQ(display(ties), "[0.5, 1.0, 1]");
    // A long list with NaN: the merge sort ends and keeps every element.
    std::vector<VmValue> many;
    // Puts NaN at every seventh place, 15 in all, and scatters integers between. NaN is neither
    // less than nor greater than any number, so there is no consistent order: std::sort would have
    // undefined behaviour on such input. That is why no order is checked below, just the result
    // and the length.
    for (int i = 0; i < 100; ++i) many.push_back(i % 7 == 0 ? F(__builtin_nan("")) : I((i * 37) % 101));
    VmValue big = L(many);
    EXPECT_EQ(e.call(big, "sort", {}), "NULL null");
    EXPECT_EQ(list_of(big).size(), 100u);
    VmValue rev = L({I(1), I(2), I(3)});
    e.call(rev, "reverse", {});
    EXPECT_EQ(display(rev), "[3, 2, 1]");
}

TEST(Methods, DidYouMean) {
    std::vector<std::pair<std::string, VmValue>> fields = {{"total", N}};
    // The hint is empty when no field is near enough; otherwise it begins with a space, so it can
    // be put straight after an error message.
    EXPECT_EQ(zefra_methods::did_you_mean("y", fields), "");
    EXPECT_EQ(zefra_methods::did_you_mean("totl", fields), " (did you mean 'total'?)");
    // "x" is one edit away from "y" and "ab" is two, so the nearer name is suggested.
    std::vector<std::pair<std::string, VmValue>> xy = {{"x", N}, {"ab", N}};
    EXPECT_EQ(zefra_methods::did_you_mean("y", xy), " (did you mean 'x'?)");
}

// ---- structs, through assembled programs ----

using namespace zefra_bytecode;
using zefra_test::Function;
using zefra_test::Module;

// The arity counts self, so hello(self) has 1, while a static method has no self and may have 0.
// The slots equal the arity, so these bodies have no locals besides their parameters. An empty
// kind means an ordinary method.
Function method(const std::string& name, size_t arity, const std::string& kind = "") {
    Function f;
    f.name = name;
    f.arity = arity;
    f.num_slots = arity;
    f.kind = kind;
    return f;
}

// Base { hello(self) = "hi"; property g(self) = self.total }
// P extends Base { K = 7; init(self, x) { self.total = x }; m(self, x) = x;
//   property double(self) = self.total * 2; setter v(self, val) { self.total = val }; static make() = 42 }
// R record { init(self, x) { self.x = x } }      Q {}
struct Fixture {
    // Collects the constants, the globals and the main code. run adds to it as well.
    Module m;
    // Global slots that main fills with the struct types and that the case bodies read.
    uint32_t gP, gR, gQ, gBase;
    uint32_t k_total, k_x;
    // With child_super set, P gets its own hello, which overrides the one it would inherit from
    // Base.
    explicit Fixture(bool child_super = false) {
        k_total = m.str_const("total");
        k_x = m.str_const("x");
        uint32_t k_hi = m.str_const("hi"), k_hello = m.str_const("hello");
        gBase = m.global("Base");
        gP = m.global("P");
        gR = m.global("R");
        gQ = m.global("Q");
        Function hello = method("hello", 1);
        hello.code.op(OpConstant, {k_hi}).op(OpReturnValue);
        Function g = method("g", 1, "property");
        // Slot 0 holds self, so this reads self.total. Base has no such field itself: the getter
        // relies on the init of the child.
        g.code.op(OpGetLocalProp, {0, k_total}).op(OpReturnValue);
        uint32_t khello = m.fn_const(hello), kg = m.fn_const(g);
        m.main.op(OpClosure, {khello, 0}).op(OpClosure, {kg, 0});
        // OpStruct takes the name and the number of methods first, and its last operand marks a
        // record. The two between, both 1 for P, cover its one constant and its parent. The method
        // closures must already be on the stack.
        m.main.op(OpStruct, {m.str_const("Base"), 2, 0, 0, 0}).op(OpSetGlobal, {gBase});

        Function init = method("init", 2);
        // Setting a property leaves the value on the stack, hence the OpPop. Returning 5 is
        // deliberate input for the tests: construction must yield the new instance and ignore what
        // init returns.
        init.code.op(OpGetLocal, {1}).op(OpSetLocalProp, {0, k_total}).op(OpPop).op(OpConstant, {m.int_const(5)}).op(OpReturnValue);
        Function mm = method("m", 2);
        mm.code.op(OpGetLocal, {1}).op(OpReturnValue);
        Function dbl = method("double", 1, "property");
        // Operator 2 multiplies the value on the stack by the constant: with total = 3 the
        // property reads as 6.
        dbl.code.op(OpGetLocalProp, {0, k_total}).op(OpConstBin, {m.int_const(2), 2}).op(OpReturnValue);
        Function setv = method("v", 2, "setter");
        // Writes to total, so assigning to v creates no field of that name. The value left by the
        // assignment serves as the return value.
        setv.code.op(OpGetLocal, {1}).op(OpSetLocalProp, {0, k_total}).op(OpReturnValue);
        Function make = method("make", 0, "static");
        make.code.op(OpConstant, {m.int_const(42)}).op(OpReturnValue);
        // hello via super when asked: hello(self) = super(Base).hello() + "!"
        Function shello = method("hello", 1);
        // Base is pushed to say where the lookup starts. self is not pushed, and the argument
        // count of 0 does not include it. Operator 0 then appends "!".
        shello.code.op(OpGetGlobal, {gBase})
            .op(OpSuperCall, {k_hello, 0})
            .op(OpConstBin, {m.str_const("!"), 0})
            .op(OpReturnValue);
        // The six functions become constants whatever child_super says, so constant indices do not
        // depend on the flag. What varies is the number of closures pushed below.
        uint32_t ks[6] = {m.fn_const(init), m.fn_const(mm), m.fn_const(dbl), m.fn_const(setv), m.fn_const(make),
                          m.fn_const(shello)};
        // The stack order for OpStruct is the parent, then the name and value of the constant,
        // then the methods.
        m.main.op(OpGetGlobal, {gBase}).op(OpConstant, {m.str_const("K")}).op(OpConstant, {m.int_const(7)});
        for (int i = 0; i < 5; ++i) m.main.op(OpClosure, {ks[i], 0});
        if (child_super) m.main.op(OpClosure, {ks[5], 0});
        // The method count must match the closures just pushed, 5 or 6. A wrong count would make
        // the instruction take the constant or the parent for a method, or the reverse.
        m.main.op(OpStruct, {m.str_const("P"), child_super ? 6 : 5, 1, 1, 0}).op(OpSetGlobal, {gP});

        Function rinit = method("init", 2);
        // Setting x is allowed here because the record is still being built; the same assignment
        // after init is refused.
        rinit.code.op(OpGetLocal, {1}).op(OpSetLocalProp, {0, k_x}).op(OpReturnValue);
        m.main.op(OpClosure, {m.fn_const(rinit), 0}).op(OpStruct, {m.str_const("R"), 1, 0, 0, 1}).op(OpSetGlobal, {gR});
        // Q has no methods and so no init, which makes a call with arguments an error.
        m.main.op(OpStruct, {m.str_const("Q"), 0, 0, 0, 0}).op(OpSetGlobal, {gQ});
    }
    // run(): p = P(3) in local 0, then `body`.
    std::string run(const std::function<void(Function&, Module&)>& body) {
        Function r;
        r.name = "run";
        r.num_slots = 1;
        r.code.op(OpGetGlobal, {gP}).op(OpConstant, {m.int_const(3)}).op(OpCall, {1}).op(OpSetLocal, {0}).line(4);
        // The body receives the module too, as it may need further constants. They have to be
        // added before the program is assembled.
        body(r, m);
        return zefra_test::outcome(zefra_test::program(m, r));
    }
};

TEST(Structs, ConstructionFieldsAndMethods) {
    struct Case {
        std::function<void(Function&, Module&)> body;
        const char* result;
    };
    // Supplies indices and nothing more; it is never run. Each case runs in a Fixture of its own,
    // and the indices still fit because the constructor takes the same steps every time.
    Fixture fx;
    uint32_t tot = fx.k_total;
    std::vector<Case> cases = {
        {[&](Function& f, Module&) { f.code.op(OpGetLocalProp, {0, tot}).op(OpReturnValue); }, "3"},
        {[&](Function& f, Module&) { f.code.op(OpGetLocal, {0}).op(OpReturnValue); }, "P{total: 3}"},
        {[&](Function& f, Module& m) {
             // One argument too many: the message says want=1 although the arity is 2, because
             // self is not counted for the script's author.
             f.code.op(OpGetLocal, {0}).op(OpConstant, {m.int_const(1)}).op(OpConstant, {m.int_const(2)});
             f.code.op(OpMethodCall, {m.str_const("m"), 2}).op(OpReturnValue);
         },
         "error: line 4: wrong number of arguments to P.m: want=1, got=2"},
        {[&](Function& f, Module& m) {
             f.code.op(OpGetLocal, {0}).op(OpConstant, {m.int_const(9)}).op(OpMethodCall, {m.str_const("m"), 1}).op(OpReturnValue);
         },
         "9"},
        {[&](Function& f, Module& m) { f.code.op(OpGetLocalProp, {0, m.str_const("y")}).op(OpReturnValue); },
         "error: line 4: P has no field 'y'"},
        {[&](Function& f, Module& m) { f.code.op(OpGetLocalProp, {0, m.str_const("totl")}).op(OpReturnValue); },
         "error: line 4: P has no field 'totl' (did you mean 'total'?)"},
        {[&](Function& f, Module& m) {
             // Outside init an unknown name is not added as a new field.
             f.code.op(OpConstant, {m.int_const(1)}).op(OpSetLocalProp, {0, m.str_const("z")}).op(OpReturnValue);
         },
         "error: line 4: P has no field 'z' (fields are created in init)"},
        {[&](Function& f, Module& m) { f.code.op(OpGetLocalProp, {0, m.str_const("double")}).op(OpReturnValue); }, "6"},
        {[&](Function& f, Module& m) {
             // The assignment goes through the setter. OpPop drops the value it leaves, and total
             // is then read to show that the setter changed it from 3 to 10.
             f.code.op(OpConstant, {m.int_const(10)}).op(OpSetLocalProp, {0, m.str_const("v")}).op(OpPop);
             f.code.op(OpGetLocalProp, {0, tot}).op(OpReturnValue);
         },
         "10"},
        {[&](Function& f, Module& m) {
             // double has a getter and no setter, so the assignment must fail and not create a
             // field that would hide the property.
             f.code.op(OpConstant, {m.int_const(1)}).op(OpSetLocalProp, {0, m.str_const("double")}).op(OpReturnValue);
         },
         "error: line 4: P.double is a read-only property (it has a getter but no setter)"},
        {[&](Function& f, Module& m) { f.code.op(OpGetLocalProp, {0, m.str_const("K")}).op(OpReturnValue); }, "7"},
        {[&](Function& f, Module& m) { f.code.op(OpGetLocalProp, {0, m.str_const("m")}).op(OpReturnValue); },
         "error: line 4: P.m is a method \u2014 call it with parentheses"},
        {[&](Function& f, Module& m) {
             // P does not define hello here, so the lookup has to go on to Base.
             f.code.op(OpGetLocal, {0}).op(OpMethodCall, {m.str_const("hello"), 0}).op(OpReturnValue);
         },
         "hi"},
        {[&](Function& f, Module& m) { f.code.op(OpGetLocalProp, {0, m.str_const("g")}).op(OpReturnValue); }, "3"},
        {[&](Function& f, Module& m) {
             // A field is not looked up as a method: the message says there is none, even though
             // total exists.
             f.code.op(OpGetLocal, {0}).op(OpMethodCall, {m.str_const("total"), 0}).op(OpReturnValue);
         },
         "error: line 4: P has no method 'total'"},
        {[&](Function& f, Module& m) {
             // The receiver is the struct type itself, not an instance, so no self is passed.
             f.code.op(OpGetGlobal, {fx.gP}).op(OpMethodCall, {m.str_const("make"), 0}).op(OpReturnValue);
         },
         "42"},
        {[&](Function& f, Module& m) { f.code.op(OpGetGlobal, {fx.gP}).op(OpGetProperty, {m.str_const("K")}).op(OpReturnValue); },
         "7"},
        {[&](Function& f, Module& m) {
             f.code.op(OpGetGlobal, {fx.gP}).op(OpGetProperty, {m.str_const("nope")}).op(OpReturnValue);
         },
         "error: line 4: struct 'P' has no static member 'nope'"},
        {[&](Function& f, Module& m) {
             f.code.op(OpGetGlobal, {fx.gP}).op(OpMethodCall, {m.str_const("nope"), 0}).op(OpReturnValue);
         },
         "error: line 4: struct 'P' has no static method 'nope'"},
        {[&](Function& f, Module& m) {
             f.code.op(OpGetGlobal, {fx.gQ}).op(OpConstant, {m.int_const(1)}).op(OpConstant, {m.int_const(2)});
             f.code.op(OpCall, {2}).op(OpReturnValue);
         },
         "error: line 4: wrong number of arguments to Q: want=0, got=2"},
        {[&](Function& f, Module&) { f.code.op(OpGetGlobal, {fx.gQ}).op(OpCall, {0}).op(OpReturnValue); }, "Q{}"},
        {[&](Function& f, Module& m) {
             // Assignment needs an object and a value, but one entry was pushed. The instance in
             // local 0 must not be taken for the missing one. This error carries no line.
             f.code.op(OpConstant, {m.int_const(1)}).op(OpSetProperty, {m.str_const("w")}).op(OpReturnValue);
         },
         "error: stack underflow"},
        {[&](Function& f, Module& m) {
             // The first 1 is the object and the second the value to assign.
             f.code.op(OpConstant, {m.int_const(1)}).op(OpConstant, {m.int_const(1)}).op(OpSetProperty, {m.str_const("w")});
             f.code.op(OpReturnValue);
         },
         "error: line 4: INTEGER does not support property assignment"},
        {[&](Function& f, Module& m) {
             f.code.op(OpConstant, {m.int_const(1)}).op(OpGetProperty, {m.str_const("w")}).op(OpReturnValue);
         },
         "error: line 4: INTEGER has no property 'w'"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // run adds constants and a function to the module, so a fresh Fixture keeps a case from
        // seeing what an earlier one left there.
        Fixture f;
        EXPECT_EQ(f.run(cases[i].body), cases[i].result) << "case " << i;
    }
}

TEST(Structs, RecordsAreFrozenAfterInit) {
    Fixture f;
    uint32_t kx = f.k_x;
    EXPECT_EQ(f.run([&](Function& r, Module& m) {
        // Replaces the P that run stored in local 0 with an R(1), so that the next line assigns to
        // a finished record.
        r.code.op(OpGetGlobal, {f.gR}).op(OpConstant, {m.int_const(1)}).op(OpCall, {1}).op(OpSetLocal, {0});
        r.code.op(OpConstant, {m.int_const(2)}).op(OpSetLocalProp, {0, kx}).op(OpReturnValue);
    }),
              "error: line 4: cannot modify immutable record R");
    Fixture g;
    EXPECT_EQ(g.run([&](Function& r, Module& m) {
        // R(1) == R(1), and R(1).with({"x": 5})
        r.code.op(OpGetGlobal, {g.gR}).op(OpConstant, {m.int_const(1)}).op(OpCall, {1});
        // Operator 5 tests equality. The two operands are separate instances, so true means that
        // records compare by their fields.
        r.code.op(OpGetGlobal, {g.gR}).op(OpConstant, {m.int_const(1)}).op(OpCall, {1}).op(OpBinary, {5});
        r.code.op(OpGetGlobal, {g.gR}).op(OpConstant, {m.int_const(1)}).op(OpCall, {1});
        // The operand of OpDict counts stack entries, not pairs: one key and one value make 2.
        r.code.op(OpConstant, {g.k_x}).op(OpConstant, {m.int_const(5)}).op(OpDict, {2});
        // with returns a record that has the new x. The result of the comparison still lies
        // beneath it on the stack, so OpList gathers the two into one list and both are checked by
        // a single run.
        r.code.op(OpMethodCall, {m.str_const("with"), 1}).op(OpList, {2}).op(OpReturnValue);
    }),
              "[true, R{x: 5}]");
}

TEST(Structs, SuperCallsTheParentsMethod) {
    // P's hello gets "hi" from Base and appends "!". If super started its lookup at P, the method
    // would call itself without end.
    Fixture f(true);
    EXPECT_EQ(f.run([&](Function& r, Module& m) {
        r.code.op(OpGetLocal, {0}).op(OpMethodCall, {m.str_const("hello"), 0}).op(OpReturnValue);
    }),
              "hi!");
}

}  // namespace
