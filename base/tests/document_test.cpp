/*
 * Exercises the in-memory JSON value and its object type: how members are kept unique and in
 * order, how values are copied, moved and assigned, and how numbers are held as text. Expected
 * results are mostly stated as compact JSON, which shows member order and literal text at once.
 * Some inputs come from the JSON parser, so those tests rely on it too.
 */
#include "base/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace {

using base::Array;
using base::Document;
using base::Object;

TEST(ObjectTest, KeysStayUniqueAndOrdered) {
    // The third pair gives b a new value in its old place: two members remain, b still first and
    // now 3.
    Object o{{"b", 1}, {"a", 2}, {"b", 3}};
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.members()[0].first, "b");
    EXPECT_EQ(o.find("b")->as_i64(), 3);
    o.insert_or_assign("a", "x");
    o["c"] = true;
    // Indexing an absent key adds it with a null value, which is why "new" shows up in the JSON
    // below.
    EXPECT_TRUE(o["new"].is_null());
    EXPECT_EQ(base::to_json(Document(o)), R"({"b":3,"a":"x","c":true,"new":null})");
    EXPECT_TRUE(o.erase("a"));
    EXPECT_FALSE(o.erase("a"));
    EXPECT_EQ(base::to_json(Document(o)), R"({"b":3,"c":true,"new":null})");
    EXPECT_EQ(o.find("B"), nullptr);
    // Keys compare over their full length, zero bytes included, so a two-byte key does not match
    // the one-byte "b".
    EXPECT_FALSE(o.contains(std::string_view("b\0", 2)));
}

// Decoders append every member and resolve repeats once: the result must be what a run of
// insert_or_assign gives, on both sides of the size where the check switches to sorting.
TEST(ObjectTest, RepeatedKeysResolveAsInsertOrAssign) {
    for (size_t n : {3u, 8u, 9u, 40u}) {
        std::vector<std::pair<std::string, int>> input;
        // The modulus is smaller than n, which forces repeats: for n = 8 the keys run k0, k2, k4,
        // k1, k3, k0, k2, k4.
        for (size_t i = 0; i < n; ++i) input.emplace_back("k" + std::to_string((i * 7) % (n / 2 + 1)), int(i));
        Object built, expect;
        for (auto& [k, v] : input) {
            // This append does not look for an equal key, so the object breaks its uniqueness rule
            // until resolve_repeated_keys runs.
            built.push_back_unchecked(k, Document(v));
            expect.insert_or_assign(k, Document(v));
        }
        EXPECT_TRUE(built.has_repeated_keys()) << n;
        built.resolve_repeated_keys();
        EXPECT_FALSE(built.has_repeated_keys()) << n;
        EXPECT_EQ(built, expect) << n;
    }
    Object unique;
    for (int i = 0; i < 20; ++i) unique.push_back_unchecked("u" + std::to_string(i), Document(i));
    EXPECT_FALSE(unique.has_repeated_keys());
    Object copy = unique;
    unique.resolve_repeated_keys();
    // With no repeats, resolving must change neither the members nor their order.
    EXPECT_EQ(unique, copy);
}

TEST(DocumentTest, NullBecomesContainerOnSetAndPush) {
    Document d;
    d.set("x", 1);
    d.set("x", 2);
    EXPECT_EQ(d.to_json(), R"({"x":2})");
    Document a;
    a.push_back("s");
    a.push_back(Document::object());
    EXPECT_EQ(a.to_json(), R"(["s",{}])");
    EXPECT_EQ(a.size(), 2u);
    // A string has no elements: size counts the members of containers, not characters.
    EXPECT_EQ(Document("str").size(), 0u);
    EXPECT_EQ(Document(5).get("x"), nullptr);
}

TEST(DocumentTest, CopiesAreDeepAndMovesLeaveNull) {
    auto src = *base::parse_json(R"({"a":[1,{"b":"c"}],"n":1.50})");
    Document copy = src;
    // The change is made two levels down, so a copy that shared any inner node would show it in
    // src as well.
    copy.get("a")->as_array()[1].set("b", "changed");
    EXPECT_EQ(src.get("a")->as_array()[1].get("b")->as_string(), "c");
    EXPECT_NE(copy, src);

    Document moved = std::move(copy);
    EXPECT_TRUE(copy.is_null());  // NOLINT: moved-from state is documented as null
    EXPECT_EQ(moved.get("a")->as_array()[1].get("b")->as_string(), "changed");

    Document assigned;
    assigned = src;
    EXPECT_EQ(assigned, src);
    // An assignment that cleared the target before reading the source would lose the value here.
    assigned = assigned;  // self-assignment keeps the value
    EXPECT_EQ(assigned, src);
    assigned = Document("scalar");
    EXPECT_EQ(assigned.as_string(), "scalar");

    // An array and an object trade places, so the kind has to be swapped together with the
    // contents.
    Document s1(Array{1, 2}), s2(Object{{"k", nullptr}});
    s1.swap(s2);
    EXPECT_TRUE(s1.is_object());
    EXPECT_EQ(s2.size(), 2u);
}

// Assigning a document its own child (the pattern of "replace this node by its member") must not
// free the child before reading it.
TEST(DocumentTest, AssignFromOwnChild) {
    auto d = *base::parse_json(R"({"wrap":{"inner":[1,"two",{"three":3}]}})");
    // The right side refers to a node inside d, so it has to be secured before d lets go of its
    // old tree.
    d = d.get("wrap")->as_object().members()[0].second;
    EXPECT_EQ(d.to_json(), R"([1,"two",{"three":3}])");
    // The same holds for a move: the source element lives in the array that this assignment
    // replaces.
    d = std::move(d.as_array()[2]);
    EXPECT_EQ(d.to_json(), R"({"three":3})");
    d = std::move(*d.get("three"));
    EXPECT_EQ(d.to_json(), "3");
}

TEST(DocumentTest, EqualityIsStructuralAndByText) {
    EXPECT_EQ(*base::parse_json("[1,\"a\",null,true]"), *base::parse_json("[ 1, \"a\", null, true ]"));
    // Numbers compare by their kept text: 1.0 and 1 are different documents.
    EXPECT_NE(*base::parse_json("1.0"), *base::parse_json("1"));
    // Member order matters.
    EXPECT_NE(*base::parse_json(R"({"a":1,"b":2})"), *base::parse_json(R"({"b":2,"a":1})"));
    // A string and a number with the same characters differ, because the kind counts as well as
    // the text.
    EXPECT_NE(Document("1"), *base::parse_json("1"));
    EXPECT_NE(Document(false), Document(true));
    EXPECT_EQ(Document(), Document(nullptr));
}

TEST(DocumentTest, NumberFactories) {
    EXPECT_EQ(Document::integer(-42).number_text(), "-42");
    // The smallest value has no positive counterpart in 64 bits, so formatting it by negating
    // first would overflow.
    EXPECT_EQ(Document::integer(INT64_MIN).number_text(), "-9223372036854775808");
    EXPECT_EQ(Document::unsigned_integer(UINT64_MAX).number_text(), "18446744073709551615");
    // int8_t is usually a character type, yet it must become the number -5 and not a character.
    EXPECT_EQ(Document(int8_t{-5}).number_text(), "-5");
    EXPECT_EQ(Document(uint16_t{7}).as_u64(), 7u);
    // Floats keep a fraction so they stay float literals; non-finite values have no JSON form.
    EXPECT_EQ(Document::floating(2.0).number_text(), "2.0");
    EXPECT_EQ(Document(0.5).as_f64(), 0.5);
    // Infinity and NaN turn into null instead of text that no JSON reader would accept.
    EXPECT_TRUE(Document::floating(HUGE_VAL).is_null());
    EXPECT_TRUE(Document::floating(-HUGE_VAL).is_null());
    EXPECT_TRUE(Document::floating(NAN).is_null());
}

TEST(DocumentTest, IntegerLiteralDetection) {
    struct Case {
        const char* text;
        bool integer;
    };
    // The spelling decides, not the value: 1e2 is a whole number, but its exponent makes it a
    // non-integer literal.
    for (auto [text, integer] :
         {Case{"12", true}, Case{"-0", true}, Case{"1.0", false}, Case{"1e2", false}, Case{"1E2", false}}) {
        EXPECT_EQ(base::parse_json(text)->is_integer_literal(), integer) << text;
    }
    // A string of digits is still a string, so the numeric accessors give nothing for it and the
    // number text is empty.
    EXPECT_FALSE(Document("12").is_integer_literal());
    EXPECT_FALSE(Document("12").as_f64());
    EXPECT_TRUE(Document("12").number_text().empty());
}

}  // namespace
