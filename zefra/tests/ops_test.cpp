/*
 * Calls the value operators directly, without any bytecode, and pins both their results and their
 * exact error texts. Short helpers build the operands, and show turns a Result into one string, so
 * a table row can expect success or failure in the same column. The table rows are independent,
 * but the checks that follow some tables write to a shared list or dict, so their order matters.
 */
#include "zefra/src/ops.h"

#include <gtest/gtest.h>

using namespace zefra;
using namespace zefra_ops;
using zefra_value::display;

namespace {

VmValue S(const std::string& s) { return make_string(s); }
VmValue I(int64_t i) { return VmValue::integer(i); }
VmValue F(double f) { return VmValue::floating(f); }
// The parse result is dereferenced unchecked, so the text must be a valid decimal. Trailing zeros
// count: 1.50 prints with both places.
VmValue D(const char* s) { return make_decimal(*zefra_decimal::parse(s)); }
VmValue L(std::vector<VmValue> v) { return make_list(std::move(v)); }
const VmValue N;

// Putting the type name first catches a wrong result type whose text happens to match, such as
// DECIMAL 4.0 where FLOAT 4.0 is expected.
std::string show(const Result& r) { return r ? zefra_value::type_name(*r) + " " + display(*r) : "error: " + r.error(); }

// Integer overflow wraps: INT64_MAX + 1 gives INT64_MIN, and so does INT64_MIN / -1, a division
// that is undefined in plain C++. A decimal with a float gives a float, while a decimal with an
// integer stays decimal. Adding decimals keeps the larger scale, so 1.50 + 2.5 is 4.00. Comparing
// an integer with a string for equality is false, but ordering them is a type mismatch.
TEST(Operators, Binary) {
    struct Case {
        VmValue l;
        uint8_t op;
        VmValue r;
        const char* result;
    } cases[] = {
        {I(INT64_MAX), Add, I(1), "INTEGER -9223372036854775808"},
        {I(INT64_MIN), Div, I(-1), "INTEGER -9223372036854775808"},
        {I(INT64_MIN), Mod, I(-1), "INTEGER 0"},
        {I(1), Div, I(0), "error: division by zero"},
        {F(1.0), Div, F(0.0), "error: division by zero"},
        {F(1.0), Mod, F(-0.0), "error: division by zero"},
        {D("1"), Div, D("0"), "error: division by zero"},
        {F(1.0), Div, F(__builtin_nan("")), "FLOAT NaN"},
        {I(1), Eq, F(1.0), "BOOLEAN true"},
        {I(1), Eq, D("1.00"), "BOOLEAN true"},
        {I(1), Eq, S("1"), "BOOLEAN false"},
        {I(1), Lt, S("1"), "error: type mismatch: INTEGER < STRING"},
        {D("1.50"), Add, F(2.5), "FLOAT 4.0"},
        {D("1.50"), Add, D("2.5"), "DECIMAL 4.00"},
        {D("1.5"), Mul, D("1.5"), "DECIMAL 2.25"},
        {D("0.1"), Add, F(0.2), "FLOAT 0.30000000000000004"},
        {I(10), Div, D("4"), "DECIMAL 2.500000"},
        {D("1"), Lt, I(2), "BOOLEAN true"},
        {S("abc"), Lt, S("abd"), "BOOLEAN true"},
        {S("ab"), Lt, S("abc"), "BOOLEAN true"},
        {S("B"), Lt, S("a"), "BOOLEAN true"},
        {S("a"), Add, S("b"), "STRING ab"},
        {S("a"), Mul, S("b"), "error: unknown operator: STRING * STRING"},
        {S("a"), Mul, I(3), "error: type mismatch: STRING * INTEGER"},
        {L({I(1)}), Add, L({I(2)}), "LIST [1, 2]"},
        {L({I(1)}), Sub, L({I(2)}), "error: unknown operator: LIST - LIST"},
        {VmValue::boolean(true), Add, VmValue::boolean(true), "error: unknown operator: BOOLEAN + BOOLEAN"},
        {N, Eq, N, "BOOLEAN true"},
        {N, Ne, I(0), "BOOLEAN true"},
        {F(__builtin_nan("")), Ne, F(__builtin_nan("")), "BOOLEAN true"},
        {F(__builtin_nan("")), Le, F(1), "BOOLEAN false"},
    };
    for (auto& c : cases) EXPECT_EQ(show(binary_op(c.op, c.l, c.r)), c.result) << display(c.l) << " " << int(c.op) << " " << display(c.r);
    EXPECT_EQ(show(binary_op(11, I(1), I(2))), "error: unknown operator code 11");
}

TEST(Operators, Unary) {
    EXPECT_EQ(show(unary_op(0, I(INT64_MIN))), "INTEGER -9223372036854775808");
    EXPECT_EQ(show(unary_op(0, F(0.0))), "FLOAT -0.0");
    EXPECT_EQ(show(unary_op(0, D("1.50"))), "DECIMAL -1.50");
    EXPECT_EQ(show(unary_op(0, S("a"))), "error: unknown operator: -STRING");
    struct Case {
        VmValue v;
        const char* result;
    } nots[] = {{F(0.0), "BOOLEAN true"}, {D("0"), "BOOLEAN false"}, {F(__builtin_nan("")), "BOOLEAN false"},
                {S(""), "BOOLEAN true"}, {L({}), "BOOLEAN true"}, {make_range(0, 0, 1), "BOOLEAN false"}};
    // Truthiness depends on the type: a float zero and an empty list are falsy, while a decimal
    // zero, NaN and an empty range are truthy.
    for (auto& c : nots) EXPECT_EQ(show(unary_op(1, c.v)), c.result);
}

TEST(Operators, Indexing) {
    VmValue l = L({I(1), I(2), I(3)});
    VmValue d = make_dict();
    // The lookup key ignores a decimal's trailing zeros, so 1.5 finds the entry stored under 1.50.
    // It keeps number types apart, though: the float 1.0 misses the integer key 1, even though Eq
    // calls the two equal.
    dict_of(d).insert(*zefra_value::dict_key(I(1)), I(1), S("int"));
    dict_of(d).insert(*zefra_value::dict_key(D("1.50")), D("1.50"), S("dec"));
    struct Case {
        VmValue c, k;
        const char* result;
    } cases[] = {
        {l, I(-1), "INTEGER 3"},
        {l, I(-4), "error: list index out of range: -4"},
        {l, I(3), "error: list index out of range: 3"},
        {l, S("0"), "error: list index must be an integer, got STRING"},
        {S("h\u00e9llo"), I(1), "STRING \u00e9"},
        {S("abc"), I(5), "error: string index out of range: 5"},
        {make_range(10, 0, -3), I(1), "INTEGER 7"},
        {make_range(0, 3, 1), I(3), "error: range index out of range: 3"},
        {d, I(1), "STRING int"},
        {d, F(1.0), "error: key not found: 1.0"},
        {d, D("1.5"), "STRING dec"},
        {d, L({I(1)}), "error: not a hashable dict key: LIST"},
        {d, S("k"), "error: key not found: \"k\""},
        {D("1"), I(0), "error: type is not indexable: DECIMAL"},
    };
    for (auto& c : cases) EXPECT_EQ(show(index(c.c, c.k)), c.result) << display(c.c) << "[" << display(c.k) << "]";
    EXPECT_EQ(show(set_index(S("abc"), I(0), S("x"))), "error: strings are immutable");
    EXPECT_EQ(show(set_index(l, I(-1), I(9))), "INTEGER 9");
    EXPECT_EQ(display(l), "[1, 2, 9]");
    EXPECT_EQ(show(set_index(l, I(3), I(9))), "error: list index out of range: 3");
    EXPECT_EQ(show(set_index(I(1), I(0), I(9))), "error: type does not support index assignment: INTEGER");
    // 1.5 and 1.50 are one key, so this replaces the existing entry's value. The display below
    // shows that the entry keeps its place but takes the new spelling of the key.
    EXPECT_EQ(show(set_index(d, D("1.5"), I(7))), "INTEGER 7");
    EXPECT_EQ(display(d), "{1: \"int\", 1.5: 7}");
}

// Negative bounds count from the end, and bounds past the end are clamped, so 10 to 20 on five
// elements is empty. The high bound is excluded in both directions: 3 to 0 by -2 takes 3 and 1,
// then stops. A zero step is reported before the target's type, as the first I(5) row shows.
// Strings are cut by code point, so a two-byte character stays whole.
TEST(Operators, Slicing) {
    VmValue l = L({I(0), I(1), I(2), I(3), I(4)});
    struct Case {
        VmValue c, lo, hi, st;
        const char* result;
    } cases[] = {
        {l, I(1), N, N, "LIST [1, 2, 3, 4]"},
        {l, N, N, I(-1), "LIST [4, 3, 2, 1, 0]"},
        {l, I(-2), N, N, "LIST [3, 4]"},
        {l, I(10), I(20), N, "LIST []"},
        {l, I(3), I(0), I(-2), "LIST [3, 1]"},
        {I(5), N, N, I(0), "error: slice step cannot be zero"},
        {l, S("1"), N, N, "error: slice low must be INT, got STRING"},
        {l, N, N, F(1), "error: slice step must be INT, got FLOAT"},
        {I(5), N, N, N, "error: type is not sliceable: INTEGER"},
        {S("h\u00e9llo"), I(1), I(3), N, "STRING \u00e9l"},
        {S("abc"), N, N, I(-1), "STRING cba"},
        {make_range(0, 10, 1), I(2), I(8), I(2), "RANGE [2, 4, 6]"},
        {make_range(0, 10, 1), I(5), I(2), N, "RANGE []"},
    };
    for (auto& c : cases) EXPECT_EQ(show(slice(c.c, c.lo, c.hi, c.st)), c.result) << display(c.c);
    // The table compares display text, and 2 to 7 by 2 would also print [2, 4, 6]. Reading the
    // fields shows that the end stays at the requested 8.
    auto r = slice(make_range(0, 10, 1), I(2), I(8), I(2));
    auto* rg = r->as<RangeObj>();
    EXPECT_EQ(rg->start, 2);
    EXPECT_EQ(rg->step, 2);
    EXPECT_EQ(rg->end, 8);
}

TEST(Operators, IterValues) {
    VmValue d = make_dict();
    for (const char* k : {"a", "b", "c"}) dict_of(d).insert(*zefra_value::dict_key(S(k)), S(k), I(1));
    // Removing the middle key checks that iteration skips the gap and keeps insertion order for
    // the rest.
    dict_of(d).remove(*zefra_value::dict_key(S("b")));
    EXPECT_EQ(display(L(*iter_values(d))), "[\"a\", \"c\"]");
    EXPECT_EQ(display(L(*iter_values(S("h\u00e9")))), "[\"h\", \"\u00e9\"]");
    EXPECT_EQ(display(L(*iter_values(make_range(10, 0, -3)))), "[10, 7, 4, 1]");
    EXPECT_EQ(iter_values(I(3)).error(), "type is not iterable: INTEGER");
}

TEST(Operators, WithCopiesARecord) {
    auto* s = new StructObj();
    s->name = "P";
    s->is_record = true;
    VmValue st = VmValue::object(Tag::Struct, s);
    auto* in = new InstanceObj();
    VmValue p = VmValue::object(Tag::Instance, in);
    in->st = st;
    in->fields = {{"x", I(1)}, {"y", I(2)}};
    in->frozen = in->initialized = true;
    VmValue changes = make_dict();
    dict_of(changes).insert(*zefra_value::dict_key(S("x")), S("x"), I(5));
    auto r = with_fields(p, {changes});
    ASSERT_TRUE(r);
    EXPECT_EQ(display(*r), "P{x: 5, y: 2}");
    EXPECT_TRUE(r->as<InstanceObj>()->frozen);
    // The source must still show x as 1, which proves that the change went into a copy.
    EXPECT_EQ(display(p), "P{x: 1, y: 2}");
    EXPECT_EQ(display(*with_fields(p, {make_dict()})), "P{x: 1, y: 2}");
    VmValue nope = make_dict();
    dict_of(nope).insert(*zefra_value::dict_key(S("nope")), S("nope"), I(1));
    EXPECT_EQ(with_fields(p, {nope}).error(), "P has no field 'nope'");
    // Both arguments also have the wrong type, so this pins that the count is checked first.
    EXPECT_EQ(with_fields(p, {I(1), I(2)}).error(), "with expects 1 argument (a dict), got 2");
    EXPECT_EQ(with_fields(p, {I(1)}).error(), "with expects a dict, got INTEGER");
    VmValue badkey = make_dict();
    dict_of(badkey).insert(*zefra_value::dict_key(I(1)), I(1), I(1));
    EXPECT_EQ(with_fields(p, {badkey}).error(), "with keys must be field-name strings, got INTEGER");
}

}  // namespace
