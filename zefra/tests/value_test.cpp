/*
 * Builds values by hand, with no interpreter, and checks how they print, compare, act as
 * conditions and dict keys, and count against a memory limit. The short helpers wrap C++ literals
 * as values, and put() derives a hash key before it inserts, so the dict tests also exercise key
 * normalisation. Most expectations go through display(), which makes insertion order and quoting
 * part of what is checked. Tests that tie a value to itself must untie it before they end, while
 * the Heap tests need a HeapScope in place before they create a container.
 */
#include "zefra/src/value.h"

#include <gtest/gtest.h>

using namespace zefra;
using zefra_value::display;
using zefra_value::equals;

namespace {

VmValue S(const std::string& s) { return make_string(s); }
VmValue I(int64_t i) { return VmValue::integer(i); }
VmValue F(double f) { return VmValue::floating(f); }
// The parse result is dereferenced without a check, so the text must be a well-formed decimal. The
// scale written is kept: "1.50" prints as 1.50.
VmValue D(const char* s) { return make_decimal(*zefra_decimal::parse(s)); }
VmValue L(std::vector<VmValue> v) { return make_list(std::move(v)); }

// dict_key() returns an empty result for an unhashable value such as a list, so k must be hashable
// here.
void put(VmValue& d, VmValue k, VmValue v) { dict_of(d).insert(*zefra_value::dict_key(k), k, v); }

// Each call allocates a new struct. The record flag decides how its instances compare, as the
// Equality cases show.
VmValue make_struct(const std::string& name, bool record) {
    auto* s = new StructObj();
    s->name = name;
    s->is_record = record;
    return VmValue::object(Tag::Struct, s);
}

// Fields stay in the order given, and display() prints them in that order.
VmValue make_instance(const VmValue& st, std::vector<std::pair<std::string, VmValue>> fields) {
    auto* in = new InstanceObj();
    VmValue v = VmValue::object(Tag::Instance, in);
    in->st = st;
    in->fields = std::move(fields);
    return v;
}

TEST(Values, Display) {
    VmValue d = make_dict();
    EXPECT_EQ(display(F(2.0)), "2.0");
    EXPECT_EQ(display(L({S("a\tb")})), "[\"a\\tb\"]");
    EXPECT_EQ(display(L({S("ab"), I(1), d})), "[\"ab\", 1, {}]");
    EXPECT_EQ(display(L({})), "[]");
    // INT64_MIN has no positive counterpart, so printing by negating first would overflow.
    EXPECT_EQ(display(I(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(display(VmValue()), "null");
    // The stop is exclusive: 10, 7, 4, 1, and the next step, -2, lies past 0.
    EXPECT_EQ(display(make_range(10, 0, -3)), "[10, 7, 4, 1]");
    EXPECT_EQ(display(make_range(0, 0, 1)), "[]");
    EXPECT_EQ(display(VmValue::builtin_fn(14)), "builtin function str");
    // An index with no builtin behind it prints a question mark instead of reading past the names.
    EXPECT_EQ(display(VmValue::builtin_fn(99)), "builtin function ?");
    EXPECT_EQ(display(D("1.50")), "1.50");
    VmValue e = make_dict();
    put(e, S("k"), S("v"));
    put(e, I(1), VmValue::boolean(true));
    EXPECT_EQ(display(e), "{\"k\": \"v\", 1: true}");
    VmValue p = make_struct("Point", false);
    EXPECT_EQ(display(p), "struct Point");
    EXPECT_EQ(display(make_instance(p, {})), "Point{}");
    EXPECT_EQ(display(make_instance(p, {{"x", I(1)}, {"n", S("a")}})), "Point{x: 1, n: \"a\"}");
    EXPECT_EQ(zefra_value::type_name(make_instance(p, {})), "Point");
}

TEST(Values, DisplayCutsOnlyTrueCycles) {
    VmValue l = L({});
    list_of(l).push_back(l);
    EXPECT_EQ(display(l), "[[...]]");
    // The same list appears twice side by side, not inside itself, so both copies print in full.
    // Marking a container as seen for the whole display, not just while it is open, would wrongly
    // cut the second.
    VmValue inner = L({I(1)});
    EXPECT_EQ(display(L({inner, inner})), "[[1], [1]]");
    VmValue d = make_dict();
    put(d, S("self"), d);
    EXPECT_EQ(display(d), "{\"self\": {...}}");
    VmValue p = make_struct("P", false);
    VmValue in = make_instance(p, {});
    in.as<InstanceObj>()->fields.push_back({"me", in});
    EXPECT_EQ(display(in), "P{me: P{...}}");
    // Break the cycles so the leak checker stays quiet.
    list_of(l).clear();
    dict_of(d).clear();
    in.as<InstanceObj>()->fields.clear();
}

TEST(Values, Quote) {
    EXPECT_EQ(zefra_value::quote("a\x01"), "\"a\\x01\"");
    EXPECT_EQ(zefra_value::quote("\u00e9"), "\"\u00e9\"");
    // Characters with a named escape use it; 0x7f has none and falls back to two hex digits.
    EXPECT_EQ(zefra_value::quote("\a\b\t\n\v\f\r\"\\\x7f"), "\"\\a\\b\\t\\n\\v\\f\\r\\\"\\\\\\x7f\"");
    // U+0085 and U+FEFF are invisible, so they are escaped, while the printable letter above
    // passes through as it is.
    EXPECT_EQ(zefra_value::quote("\u0085\ufeff"), "\"\\u0085\\ufeff\"");
}

TEST(Values, Equality) {
    // Instances of p compare by identity, so equal fields are not enough. Instances of the record
    // r compare by field name and value, whatever the field order. Ranges with equal bounds also
    // stay distinct, unlike lists.
    VmValue p = make_struct("P", false), r = make_struct("R", true);
    struct Case {
        VmValue a, b;
        bool eq;
    } cases[] = {
        {I(2), D("2.000"), true},
        {F(0.1), D("0.1"), true},
        {F(__builtin_nan("")), F(__builtin_nan("")), false},
        {L({}), L({}), true},
        {I(1), F(1.0), true},
        {I(1), S("1"), false},
        {F(0.0), F(-0.0), true},
        {D("1.5"), D("1.50"), true},
        {make_instance(p, {{"x", I(1)}}), make_instance(p, {{"x", I(1)}}), false},
        {make_instance(r, {{"x", I(1)}, {"y", I(2)}}), make_instance(r, {{"y", I(2)}, {"x", I(1)}}), true},
        {make_range(0, 3, 1), make_range(0, 3, 1), false},
        {VmValue::builtin_fn(3), VmValue::builtin_fn(3), true},
        {VmValue(), VmValue(), true},
        // Integers compare exactly: the doubles of these two are the same.
        {I(9007199254740993), I(9007199254740992), false},
        {L({I(1), L({S("a")})}), L({F(1.0), L({S("a")})}), true},
    };
    // Checks both orders, since mixed pairs such as INTEGER and DECIMAL could take different paths
    // depending on which side comes first.
    for (auto& c : cases) {
        EXPECT_EQ(equals(c.a, c.b), c.eq) << display(c.a) << " " << display(c.b);
        EXPECT_EQ(equals(c.b, c.a), c.eq) << display(c.b) << " " << display(c.a);
    }
}

TEST(Values, Truthiness) {
    VmValue d = make_dict();
    put(d, S("a"), I(1));
    // Leaves a dict that once held an entry. Its truth must follow the live size, not the slots
    // ever used.
    dict_of(d).remove(*zefra_value::dict_key(S("a")));
    // Zero is false for integers and floats but true for a DECIMAL, NaN is true, and an empty
    // range is true although an empty list is false.
    struct Case {
        VmValue v;
        bool t;
    } cases[] = {{VmValue(), false}, {I(0), false}, {F(-0.0), false}, {F(__builtin_nan("")), true}, {S(""), false},
                 {D("0.00"), true}, {L({}), false}, {d, false}, {make_range(0, 0, 1), true}};
    for (auto& c : cases) EXPECT_EQ(zefra_value::is_truthy(c.v), c.t) << display(c.v);
}

TEST(Values, DictKeysAndOrder) {
    VmValue d = make_dict();
    put(d, I(1), S("int"));
    // 1 and 1.0 are equal under equals() yet are separate dict keys, hence the size of 2.
    put(d, F(1.0), S("float"));
    EXPECT_EQ(dict_of(d).size(), 2u);
    put(d, D("1.50"), I(1));
    // 1.50 and 1.5 normalise to one key, so this replaces the value 1 with 2 and the size grows
    // just once, to 3.
    put(d, D("1.5"), I(2));
    EXPECT_EQ(dict_of(d).size(), 3u);
    EXPECT_EQ(display(d), "{1: \"int\", 1.0: \"float\", 1.5: 2}");
    // 0.0 and -0.0 are different keys; the DECIMAL key text drops trailing zeros.
    EXPECT_NE(*zefra_value::dict_key(F(0.0)), *zefra_value::dict_key(F(-0.0)));
    EXPECT_EQ(zefra_value::dict_key(D("2.00"))->text, "2");
    // Zeros before the decimal point are significant and must survive the trimming.
    EXPECT_EQ(zefra_value::dict_key(D("100"))->text, "100");
    // The text is "1" in both, so the key must also carry the kind of value.
    EXPECT_NE(*zefra_value::dict_key(D("1")), *zefra_value::dict_key(S("1")));
    EXPECT_FALSE(zefra_value::dict_key(L({})));

    VmValue e = make_dict();
    put(e, S("a"), I(1));
    put(e, S("b"), I(2));
    put(e, S("c"), I(3));
    EXPECT_TRUE(dict_of(e).remove(*zefra_value::dict_key(S("a"))));
    EXPECT_FALSE(dict_of(e).remove(*zefra_value::dict_key(S("a"))));
    // A key added again after removal goes to the end. The old slot is not reused, which is why
    // removed() still reports 1 below.
    put(e, S("a"), I(4));
    EXPECT_EQ(display(e), "{\"b\": 2, \"c\": 3, \"a\": 4}");
    EXPECT_EQ(dict_of(e).removed(), 1u);
}

TEST(Values, RangeLengthAndMessages) {
    EXPECT_EQ(zefra_value::range_length(10, 0, -3), 4u);
    EXPECT_EQ(zefra_value::range_length(0, 10, 3), 4u);
    EXPECT_EQ(zefra_value::range_length(10, 0, 1), 0u);
    // The count is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one.
    EXPECT_EQ(zefra_value::range_length(INT64_MIN, INT64_MAX, 1), UINT64_MAX);
    // The elements are INT64_MAX and then -1; another step would fall below INT64_MIN. The size of
    // this step, 2^63, does not fit int64_t either.
    EXPECT_EQ(zefra_value::range_length(INT64_MAX, INT64_MIN, INT64_MIN), 2u);
    EXPECT_EQ(zefra_value::index_error("list", I(5)), "list index out of range: 5");
    EXPECT_EQ(zefra_value::index_error("string", F(1)), "string index must be an integer, got FLOAT");
    EXPECT_EQ(zefra_value::slice_bound(S("1"), "low").error(), "slice low must be INT, got STRING");
}

TEST(Values, DeepNestingIsFreedAndShownWithoutDeepRecursion) {
    VmValue v = L({});
    // One native call per level would risk exhausting the stack at this depth, both when printing
    // and when the last reference goes.
    for (int i = 0; i < 300000; ++i) v = L({v});
    std::string text = display(v);
    EXPECT_EQ(text.substr(0, 4), "[[[[");
    VmValue w = L({});
    for (int i = 0; i < 300000; ++i) w = L({w});
    EXPECT_FALSE(equals(v, w));  // compared as far as the depth bound, then by identity
    v = VmValue();
    w = VmValue();
}

// A run's lists and dicts hold no more memory than it was charged: a pushed list's buffer and a
// dict's entries and index count as they grow, so the cap bounds what a procedure takes.
TEST(Heap, GrowingContainersAreChargedForWhatTheyHold) {
    const size_t limit = size_t{1} << 20;
    {
        // The declaration order matters: the list is destroyed first, then the scope, then the
        // heap they both rely on.
        Heap heap(limit);
        HeapScope scope(&heap);
        VmValue list = L({});
        auto& xs = list_of(list);
        size_t pushes = 0;
        // The charge comes before the push, so a refused charge ends the loop before the vector
        // can grow past the limit.
        while (charge_push(xs)) {
            xs.push_back(I(static_cast<int64_t>(pushes++)));
            ASSERT_GE(heap.used(), xs.capacity() * kValueBytes);
        }
        EXPECT_TRUE(heap.exceeded());
        EXPECT_GT(pushes, limit / kValueBytes / 8) << "the cap must not be reached long before the list fills it";
        EXPECT_LE(xs.capacity() * kValueBytes, limit);
    }
    {
        Heap heap(limit);
        HeapScope scope(&heap);
        VmValue d = make_dict();
        int64_t i = 0;
        while (!heap.exceeded()) put(d, I(i), I(i)), ++i;
        // Uses the capacity of the entry buffer, not its size, because spare room is memory held
        // too.
        const size_t held = dict_of(d).entries().capacity() * sizeof(Dict::Entry) +
                            dict_of(d).size() * (sizeof(DictKey) + 16);
        EXPECT_LE(held, limit);
    }
}

}  // namespace
