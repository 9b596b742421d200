/*
 * Pins down how update operators change a document, which updates are refused and with what text,
 * and how an upsert derives its first document. Most cases sit in tables of JSON text: a row is
 * parsed, run through apply_update or build_upsert_document, and the result is compared as
 * serialized text. apply_update works in place on the document it is given, so each row parses its
 * own. Further tests cover the timestamp format and the rule that an update must keep _id.
 */
#include "doc/collection/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"

namespace tavri::update {
namespace {

// On bad JSON this reports the text and returns a default document, so a typo in a table row shows
// up as a failure and not as a dereference of an empty result.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Every refusal: the exact text users see, and a document left as it was.
TEST(UpdateOperators, RefusalsTable) {
    // The message is compared in full, so rewording an error in the implementation means changing
    // the row here.
    struct Case {
        const char* doc;
        const char* update;
        const char* message;
    };
    // Integer arithmetic is refused when it leaves the 64-bit range, as with 9223372036854775807 +
    // 1. A literal such as 1e400, too large for a double, counts as non-numeric, whereas 1e308 +
    // 1e308 has valid operands and fails on its result. $pop accepts just the integers 1 and -1,
    // so 1.0 is refused, and a bad operand is refused even if the field is missing. A malformed
    // $each is reported ahead of an unknown modifier beside it. Index 1500000 is the first one
    // refused, because reaching it takes 1500001 elements.
    const Case cases[] = {
        {"{}", "5", "invalid query: update must be an object"},
        {"{}", R"("x")", "invalid query: update must be an object"},
        {"{}", R"({"$foo":{"a":1}})", "invalid query: unknown update operator: $foo"},
        {"{}", R"({"$setOnInsert":{"a":1}})", "invalid query: unknown update operator: $setOnInsert"},
        {"{}", R"({"$foo":1})", "invalid query: $foo value must be an object"},
        {"{}", R"({"$set":1})", "invalid query: $set value must be an object"},
        {"{}", R"({"$inc":{"n":"1"}})", "invalid query: $inc value for 'n' must be numeric"},
        {"{}", R"({"$mul":{"n":null}})", "invalid query: $mul value for 'n' must be numeric"},
        {R"({"n":9223372036854775807})", R"({"$inc":{"n":1}})", "invalid query: $inc on 'n' overflows a 64-bit integer"},
        {R"({"n":-9223372036854775807})", R"({"$mul":{"n":2}})", "invalid query: $mul on 'n' overflows a 64-bit integer"},
        {R"({"n":null})", R"({"$inc":{"n":1}})", "invalid query: $inc cannot be applied to non-numeric field 'n'"},
        {R"({"n":"5"})", R"({"$inc":{"n":1}})", "invalid query: $inc cannot be applied to non-numeric field 'n'"},
        {R"({"n":[1]})", R"({"$mul":{"n":1}})", "invalid query: $mul cannot be applied to non-numeric field 'n'"},
        {R"({"n":1})", R"({"$inc":{"n":1e400}})", "invalid query: $inc cannot be applied to non-numeric field 'n'"},
        {R"({"n":1e400})", R"({"$inc":{"n":1}})", "invalid query: $inc cannot be applied to non-numeric field 'n'"},
        {R"({"n":10})", R"({"$mul":{"n":1e308}})", "invalid query: $mul on 'n' produced a non-finite number"},
        {R"({"n":1e308})", R"({"$inc":{"n":1e308}})", "invalid query: $inc on 'n' produced a non-finite number"},
        {R"({"a":1})", R"({"$rename":{"a":5}})", "invalid query: $rename target for 'a' must be a string"},
        {R"({"t":5})", R"({"$push":{"t":1}})", "invalid query: $push requires field 't' to be an array"},
        {R"({"t":{}})", R"({"$addToSet":{"t":1}})", "invalid query: $addToSet requires field 't' to be an array"},
        {R"({"t":5})", R"({"$pull":{"t":1}})", "invalid query: $pull requires field 't' to be an array"},
        {R"({"t":5})", R"({"$pop":{"t":1}})", "invalid query: $pop requires field 't' to be an array"},
        {R"({"t":[1]})", R"({"$pop":{"t":2}})", "invalid query: $pop value for 't' must be 1 or -1"},
        {"{}", R"({"$pop":{"t":2}})", "invalid query: $pop value for 't' must be 1 or -1"},
        {R"({"t":[1]})", R"({"$pop":{"t":1.0}})", "invalid query: $pop value for 't' must be 1 or -1"},
        {R"({"t":[1]})", R"({"$pop":{"t":"1"}})", "invalid query: $pop value for 't' must be 1 or -1"},
        {"{}", R"({"$push":{"t":{"$each":5}}})", "invalid query: $push $each for 't' must be an array"},
        {"{}", R"({"$push":{"t":{"$x":2,"$each":5}}})", "invalid query: $push $each for 't' must be an array"},
        {"{}", R"({"$push":{"t":{"$each":[1],"$x":2}}})", "invalid query: $push modifier '$x' for 't' is not supported"},
        {"{}", R"({"$addToSet":{"t":{"$x":2}}})", "invalid query: $addToSet modifier '$x' for 't' requires $each"},
        {"{}", R"({"$push":{"t":{"a":1,"$x":2}}})", "invalid query: $push modifier '$x' for 't' requires $each"},
        {R"({"arr":[]})", R"({"$set":{"arr.2000000":1}})",
         "invalid query: cannot write 'arr.2000000': index 2000000 would pad the array past 1500000 elements"},
        {R"({"arr":[]})", R"({"$inc":{"arr.1500000":1}})",
         "invalid query: cannot write 'arr.1500000': index 1500000 would pad the array past 1500000 elements"},
        {R"({"a":1,"arr":[]})", R"({"$rename":{"a":"arr.1500000"}})",
         "invalid query: cannot write 'arr.1500000': index 1500000 would pad the array past 1500000 elements"},
    };
    for (const auto& c : cases) {
        auto doc = J(c.doc);
        // A copy is needed because apply_update changes doc itself.
        auto before = doc;
        auto r = apply_update(doc, J(c.update));
        // Has to be an ASSERT: the next line reads the error, which exists only if the update was
        // refused.
        ASSERT_FALSE(r.has_value()) << c.update;
        EXPECT_EQ(r.error().message(), c.message) << c.update;
        // $rename removes its source before the refused write; every other refusal leaves the
        // document untouched. Callers discard the copy in both cases.
        if (std::string_view(c.update).find("$rename") == std::string_view::npos) {
            EXPECT_EQ(base::to_json(doc), base::to_json(before)) << c.update;
        }
    }
}

// Array operators compare elements by value. $addToSet ignores the member order of objects and
// drops duplicates within $each, yet treats 1 and 1.0 as different and appends the latter. $pull
// takes either a value or a condition such as $gte. $push starts a new array when the field is
// missing or null. $unset on an array element writes null, so [1,2,3] becomes [1,null,3] and later
// elements keep their positions. A $set whose path needs a named member inside an array changes
// nothing and still succeeds.
TEST(UpdateOperators, EffectsTable) {
    struct Case {
        const char* doc;
        const char* update;
        const char* want;
    };
    // Operators run in the order written: $set makes a 1, then $inc by 2 makes it 3. On a missing
    // field $inc stores its operand as spelled, hence 1.50, while $mul stores 0. A float result
    // without a fraction is written as an integer, so 1.5 + 0.5 gives 2. The double read from
    // 9223372036854775807.0 is 2^63, and its sum with 1 ends up as the largest 64-bit integer
    // instead of an overflow error. $min and $max rank null below numbers and numbers below
    // strings; on a tie the stored value stays, so 2 is not replaced by 2.0.
    const Case cases[] = {
        {R"({"a":1})", "{}", R"({"a":1})"},
        {"{}", R"({"$set":{"a":1},"$inc":{"a":2}})", R"({"a":3})"},
        {R"({"a":1,"b":2})", R"({"$set":{"a":{"x":[1]}}})", R"({"a":{"x":[1]},"b":2})"},
        {R"({"n":1.5})", R"({"$inc":{"n":1}})", R"({"n":2.5})"},
        {R"({"n":1.5})", R"({"$inc":{"n":0.5}})", R"({"n":2})"},
        {R"({"n":1.5})", R"({"$inc":{"n":1.5}})", R"({"n":3})"},
        {R"({"n":5})", R"({"$inc":{"n":0.5}})", R"({"n":5.5})"},
        {R"({"n":2})", R"({"$mul":{"n":0.5}})", R"({"n":1})"},
        {R"({"n":-4})", R"({"$inc":{"n":-6}})", R"({"n":-10})"},
        {"{}", R"({"$inc":{"n":1}})", R"({"n":1})"},
        {"{}", R"({"$inc":{"n":1.50}})", R"({"n":1.50})"},
        {"{}", R"({"$mul":{"n":3}})", R"({"n":0})"},
        {R"({"n":9223372036854775807.0})", R"({"$inc":{"n":1}})", R"({"n":9223372036854775807})"},
        {R"({"n":0.1})", R"({"$inc":{"n":0.2}})", R"({"n":0.30000000000000004})"},
        {R"({"a":"x"})", R"({"$min":{"a":5}})", R"({"a":5})"},
        {R"({"a":null})", R"({"$max":{"a":5}})", R"({"a":5})"},
        {R"({"a":null})", R"({"$min":{"a":5}})", R"({"a":null})"},
        {R"({"a":2})", R"({"$min":{"a":2.0}})", R"({"a":2})"},
        {R"({"a":2})", R"({"$max":{"a":3}})", R"({"a":3})"},
        {"{}", R"({"$min":{"a":7}})", R"({"a":7})"},
        {R"({"a":1,"c":2})", R"({"$rename":{"a":"b"}})", R"({"c":2,"b":1})"},
        {R"({"c":2})", R"({"$rename":{"a":"b"}})", R"({"c":2})"},
        {"{}", R"({"$push":{"tags":{"$each":[1,2]}}})", R"({"tags":[1,2]})"},
        {R"({"tags":[0]})", R"({"$push":{"tags":{"a":1}}})", R"({"tags":[0,{"a":1}]})"},
        {R"({"tags":null})", R"({"$push":{"tags":1}})", R"({"tags":[1]})"},
        {R"({"t":[2]})", R"({"$addToSet":{"t":{"$each":[1,1,2]}}})", R"({"t":[2,1]})"},
        {R"({"t":[1]})", R"({"$addToSet":{"t":1.0}})", R"({"t":[1,1.0]})"},
        {R"({"t":[{"a":1,"b":2}]})", R"({"$addToSet":{"t":{"b":2,"a":1}}})", R"({"t":[{"a":1,"b":2}]})"},
        {R"({"t":[1,2,2,3]})", R"({"$pull":{"t":2}})", R"({"t":[1,3]})"},
        {R"({"t":[1,2,3]})", R"({"$pull":{"t":{"$gte":2}}})", R"({"t":[1]})"},
        {R"({"t":[{"a":1},{"a":2}]})", R"({"$pull":{"t":{"a":2}}})", R"({"t":[{"a":1}]})"},
        {R"({"x":1})", R"({"$pull":{"t":1}})", R"({"x":1})"},
        {R"({"t":[1,2]})", R"({"$pop":{"t":1}})", R"({"t":[1]})"},
        {R"({"t":[1,2]})", R"({"$pop":{"t":-1}})", R"({"t":[2]})"},
        {R"({"t":[]})", R"({"$pop":{"t":1}})", R"({"t":[]})"},
        {"{}", R"({"$pop":{"t":1}})", "{}"},
        {R"({"arr":[1,2,3]})", R"({"$unset":{"arr.1":1}})", R"({"arr":[1,null,3]})"},
        {R"({"a":1,"b":2,"c":3})", R"({"$unset":{"a":""}})", R"({"c":3,"b":2})"},
        {R"({"a":[1]})", R"({"$set":{"a.x":9}})", R"({"a":[1]})"},
        {R"({"items":[{"p":1}]})", R"({"$inc":{"items.0.p":2}})", R"({"items":[{"p":3}]})"},
    };
    for (const auto& c : cases) {
        auto doc = J(c.doc);
        auto r = apply_update(doc, J(c.update));
        // The streamed r.error() is evaluated only when the assertion fails, that is, when an
        // error is present.
        ASSERT_TRUE(r.has_value()) << c.update << ": " << r.error().message();
        // Comparing text makes member order part of the contract: $unset of a in a, b, c moves the
        // last member into the gap and gives c, b, while $rename puts the new name at the end.
        EXPECT_EQ(base::to_json(doc), c.want) << c.doc << " " << c.update;
    }
}

TEST(UpdateOperators, CurrentDateWritesOneString) {
    auto doc = J("{}");
    // Both true and 1 are accepted as operands, and the dotted path creates the missing object b.
    ASSERT_TRUE(apply_update(doc, J(R"({"$currentDate":{"a":true,"b.c":1}})")).has_value());
    const auto* a = doc.get("a");
    const auto* c = doc.get("b") ? doc.get("b")->get("c") : nullptr;
    ASSERT_TRUE(a && c);
    ASSERT_TRUE(a->is_string());
    // Both fields must carry the same instant; a separate clock reading for each could give
    // strings that differ in the fraction.
    EXPECT_EQ(a->as_string(), c->as_string());
    EXPECT_TRUE(a->as_string().ends_with("+00:00"));
}

TEST(UpdateOperators, Rfc3339Fractions) {
    using namespace std::chrono;
    // 2024-05-01T12:00:00Z
    const system_clock::time_point noon{seconds(1714564800)};
    // The fraction takes no digits or three, six or nine, whichever is the shortest that loses
    // nothing: 250 ms gives .250, 5000 ns is 5 microseconds and gives .000005, and 1 ns needs all
    // nine.
    EXPECT_EQ(now_rfc3339(noon), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(now_rfc3339(noon + milliseconds(250)), "2024-05-01T12:00:00.250+00:00");
    EXPECT_EQ(now_rfc3339(noon + nanoseconds(5000)), "2024-05-01T12:00:00.000005+00:00");
    EXPECT_EQ(now_rfc3339(noon + nanoseconds(1)), "2024-05-01T12:00:00.000000001+00:00");
    EXPECT_EQ(now_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(UpsertSeed, FromFilterAndUpdate) {
    struct Case {
        const char* filter;
        const char* update;
        const char* want;
    };
    // The seed takes the filter's equalities, plain or written with $eq, and leaves out $gt and
    // $or. A dotted name builds nested objects, but a.b is dropped once a holds the number 1. The
    // update is applied next and $setOnInsert last, so its a of 6 replaces the 5 from $set. An
    // update given as an array of stages works too. If neither filter nor update is an object, as
    // with 5 and 7, the result is an empty document and not an error.
    const Case cases[] = {
        {R"({"a":1,"b.c":{"$eq":2},"d":{"$gt":5},"$or":[{"e":1}]})", R"({"$set":{"f":3},"$setOnInsert":{"g":4}})",
         R"({"a":1,"b":{"c":2},"f":3,"g":4})"},
        {R"({"a":1,"a.b":2})", R"({"$set":{"x":1}})", R"({"a":1,"x":1})"},
        {R"({"a":{"k":1}})", R"({"$setOnInsert":{"a":2}})", R"({"a":2})"},
        {R"({"a":1})", R"({"$set":{"a":5},"$setOnInsert":{"a":6,"b":7}})", R"({"a":6,"b":7})"},
        {"{}", R"({"$inc":{"n":2}})", R"({"n":2})"},
        {"5", "7", "{}"},
        {R"({"a":1})", R"([{"$set":{"b":2}}])", R"({"a":1,"b":2})"},
    };
    for (const auto& c : cases) {
        auto seed = build_upsert_document(J(c.filter), J(c.update));
        ASSERT_TRUE(seed.has_value()) << c.filter << " " << c.update << ": " << seed.error().message();
        EXPECT_EQ(base::to_json(*seed), c.want) << c.filter << " " << c.update;
    }
    // An operator error reaches the caller unchanged, even though the filter alone would have
    // given a usable seed.
    auto bad = build_upsert_document(J(R"({"a":1})"), J(R"({"$inc":{"a":"x"}})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid query: $inc value for 'a' must be numeric");
}

TEST(UpdateOperators, IdChangeIsRefused) {
    auto before = J(R"({"_id":5,"a":1})");
    // Only the value of _id counts, so moving it behind another member is allowed.
    EXPECT_TRUE(check_id_unchanged(before, J(R"({"a":2,"_id":5})")).has_value());
    // A different number, a missing _id and the string "5" in place of the number 5 all count as a
    // change.
    for (const char* after : {R"({"_id":6,"a":1})", R"({"a":1})", R"({"_id":"5","a":1})"}) {
        auto r = check_id_unchanged(before, J(after));
        ASSERT_FALSE(r.has_value()) << after;
        EXPECT_EQ(r.error().message(), "invalid query: update cannot change field '_id'");
    }
}

}  // namespace
}  // namespace tavri::update
