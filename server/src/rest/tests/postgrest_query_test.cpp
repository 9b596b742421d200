// The document query string to one filter document: operators, negation, groups, order, limit,
// offset, select, and every refusal text; hostile values stay values.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/rest/postgrest_query.h"

namespace tavri::server::postgrest {
namespace {

TEST(PostgrestQuery, Filters) {
    // Both sides are compared as JSON text, so the order of keys counts too. No condition gives
    // {}, a single one stands bare, and two or more are wrapped in $and in query order. "db" is a
    // reserved name and makes no condition.
    struct Case {
        const char* query;
        const char* filter;
    } cases[] = {
        {"", "{}"},
        {"db=other", "{}"},
        {"name=eq.Ann", R"({"name":{"$eq":"Ann"}})"},
        {"age=gt.30&name=like.A*", R"({"$and":[{"age":{"$gt":30}},{"name":{"$regex":"^A.*$"}}]})"},
        {"age=gt.5&age=lt.10", R"({"$and":[{"age":{"$gt":5}},{"age":{"$lt":10}}]})"},
        {"age=eq.", R"({"age":{"$eq":""}})"},
        {"v=eq.1.5", R"({"v":{"$eq":1.5}})"},
        {"v=eq.\"7\"", R"({"v":{"$eq":"7"}})"},
        {"a=neq.1&b=gte.2&c=lte.3", R"({"$and":[{"a":{"$ne":1}},{"b":{"$gte":2}},{"c":{"$lte":3}}]})"},
        {"status=not.in.(a,b)", R"({"status":{"$nin":["a","b"]}})"},
        {"status=not.eq.a", R"({"status":{"$ne":"a"}})"},
        {"age=not.gt.5", R"({"age":{"$not":{"$gt":5}}})"},
        {"age=not.neq.5", R"({"age":{"$not":{"$ne":5}}})"},
        {"deleted=not.is.null", R"({"deleted":{"$ne":null}})"},
        {"deleted=not.is.true", R"({"deleted":{"$not":{"$eq":true}}})"},
        {"id=in.()", R"({"id":{"$in":[]}})"},
        {"deleted=is.null&ok=is.true", R"({"$and":[{"deleted":{"$eq":null}},{"ok":{"$eq":true}}]})"},
        {"name=ilike.*son", R"({"name":{"$regex":"^.*son$","$options":"i"}})"},
        {"name=like.a.b", R"({"name":{"$regex":"^a\\.b$"}})"},
        {"p=like.50%25.off", R"({"p":{"$regex":"^50.*\\.off$"}})"},
        {"p=like.a_c", R"({"p":{"$regex":"^a.c$"}})"},
        {"p=like.%24(x)%2B%3F%5B%5C%5D%5E%7B%7C%7D", R"({"p":{"$regex":"^\\$\\(x\\)\\+\\?\\[\\\\\\]\\^\\{\\|\\}$"}})"},
        {"n=match.^A[0-9]", R"({"n":{"$regex":"^A[0-9]"}})"},
        {"n=imatch.ann", R"({"n":{"$regex":"ann","$options":"i"}})"},
        {"tags=cs.{a,b}", R"({"tags":{"$all":["a","b"]}})"},
        {"tags=cd.{a,b}", R"({"tags":{"$type":"array","$not":{"$elemMatch":{"$nin":["a","b"]}}}})"},
        {"t=cs.{a,\"b,c\",3}", R"({"t":{"$all":["a","b,c",3]}})"},
        {"t=cs.{1,,2}", R"({"t":{"$all":[1,2]}})"},
        {"t=cs.{\"\"}", R"({"t":{"$all":[""]}})"},
        {"t=cs.{}", R"({"t":{"$all":[]}})"},
        {"t=cs.{\"a\\\"b\"}", R"({"t":{"$all":["a\"b"]}})"},
        {"address.city=eq.Oslo", R"({"address.city":{"$eq":"Oslo"}})"},
        {"or=(a.eq.1,b.eq.2)", R"({"$or":[{"a":{"$eq":1}},{"b":{"$eq":2}}]})"},
        {"or=()", R"({"$or":[]})"},
        {"and=(a.eq.1, or(b.eq.2,c.eq.3))", R"({"$and":[{"a":{"$eq":1}},{"$or":[{"b":{"$eq":2}},{"c":{"$eq":3}}]}]})"},
        {"or=(age.lt.18,and(age.gte.65,status.eq.retired))",
         R"({"$or":[{"age":{"$lt":18}},{"$and":[{"age":{"$gte":65}},{"status":{"$eq":"retired"}}]}]})"},
        // Hostile values are data: quotes, semicolons, comments and look-alikes travel unchanged.
        {"n=eq.x'y", R"({"n":{"$eq":"x'y"}})"},
        {"n=eq.a;--%20/*b*/", R"({"n":{"$eq":"a;-- /*b*/"}})"},
        {"n=eq.%2527%00", "{\"n\":{\"$eq\":\"%27\\u0000\"}}"},
        {"n=eq.%EF%BC%87%EF%BC%9B", R"({"n":{"$eq":"＇；"}})"},
        {"%D0%B0ge=eq.1", R"({"аge":{"$eq":1}})"},
    };
    // Values take their type from their spelling: 30 becomes a number, "7" in quotes stays text,
    // and nothing after the dot is the empty text. In a cs list an empty item is dropped, so
    // {1,,2} gives [1,2], while a quoted "" is kept as an item.
    for (const auto& c : cases) {
        // Decoding happens once and before the operator is read. "%2527" therefore ends as the
        // three characters %27 and not as a quote. In "like.50%25.off" the "%25" becomes the
        // wildcard "%", which with the dot escaped and both ends anchored gives ^50.*\.off$.
        auto q = parse_query(c.query);
        ASSERT_TRUE(q) << c.query << ": " << q.error().message;
        // Negation uses the opposite operator for eq, in and is.null, giving $ne, $nin and $ne
        // null. The other operators are wrapped in $not, even neq, which becomes $not around $ne
        // and is not turned back into $eq.
        EXPECT_EQ(base::to_json(q->filter), c.filter) << c.query;
    }
}

TEST(PostgrestQuery, OrderLimitOffsetSelect) {
    // "%2B5" decodes to "+5", and one leading plus is accepted. The select key appears twice, and
    // the later one replaces the earlier instead of adding to it.
    auto q = parse_query("order=name.desc,age&limit=%2B5&offset=0&select=a,b&select=c");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->order);
    // The size is asserted before the elements are indexed, because reading past the end would be
    // undefined behaviour.
    ASSERT_EQ(q->order->size(), 2u);
    EXPECT_EQ((*q->order)[0].column, "name");
    EXPECT_TRUE((*q->order)[0].descending);
    EXPECT_EQ((*q->order)[1].column, "age");
    // A column without a direction sorts ascending.
    EXPECT_FALSE((*q->order)[1].descending);
    EXPECT_EQ(q->limit, 5u);
    EXPECT_EQ(q->offset, 0u);
    EXPECT_EQ(q->select, "c");

    // A repeated order replaces the whole list, so only b is left and a is not kept as a first
    // sort key. The nullsfirst and nullslast words are accepted anywhere among the directives and
    // do not disturb the direction.
    auto last = parse_query("order=a.desc.nullslast.asc&limit=5&limit=7&order=b.nullsfirst.desc");
    ASSERT_TRUE(last);
    ASSERT_EQ(last->order->size(), 1u);
    EXPECT_EQ((*last->order)[0].column, "b");
    EXPECT_TRUE((*last->order)[0].descending);
    EXPECT_EQ(last->limit, 7u);

    // "order=" is present with no columns, which callers can tell apart from an absent order. Each
    // setting is optional for that reason, as the next query shows.
    auto empty = parse_query("order=");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->order && empty->order->empty());
    auto none = parse_query("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->order || none->limit || none->offset || none->select);
    // The largest 64-bit value still parses. One more, 18446744073709551616, is refused below and
    // must not wrap around to 0.
    EXPECT_EQ(parse_query("limit=18446744073709551615")->limit, UINT64_MAX);
}

TEST(PostgrestQuery, Refusals) {
    // Each occurrence is checked, even one that a later key would replace: "limit=x&limit=7" fails
    // on the x. One bad condition likewise refuses the whole query, so no part of it is applied
    // silently. Inside a group the column ends at the first dot, which is why
    // "address.city.eq.Oslo" reports the operator 'city', although the same dotted column works
    // outside a group.
    struct Case {
        const char* query;
        const char* message;
    } cases[] = {
        {"age=", "filter must be 'op.value', got ''"},
        {"age=not.", "filter must be 'op.value', got 'not.'"},
        {"age=not", "filter must be 'op.value', got 'not'"},
        {"a=EQ.1", "unsupported operator 'EQ'"},
        {"a=not.not.eq.1", "unsupported operator 'not'"},
        {"a=not.foo.1", "unsupported operator 'foo'"},
        {"deleted=is.NULL", "'is' expects null/true/false, got 'NULL'"},
        {"or=a.eq.1", "$or group must be '(...)'"},
        {"and=(a.eq.1", "$and group must be '(...)'"},
        {"or=(", "$or group must be '(...)'"},
        {"or=", "$or group must be '(...)'"},
        {"or=(a)", "condition must be 'col.op.value', got 'a'"},
        {"or=(address.city.eq.Oslo)", "unsupported operator 'city'"},
        {"or=(a.eq.1,and(b))", "condition must be 'col.op.value', got 'b'"},
        {"order=.desc", "empty order column"},
        {"order=name.up", "bad order directive 'up'"},
        {"order=name.", "bad order directive ''"},
        {"order=name..desc", "bad order directive ''"},
        {"limit=-1", "invalid 'limit'"},
        {"limit=", "invalid 'limit'"},
        {"limit=%2B", "invalid 'limit'"},
        {"limit=+5", "invalid 'limit'"},  // '+' decodes to a blank
        {"limit=5x", "invalid 'limit'"},
        {"limit=18446744073709551616", "invalid 'limit'"},
        {"limit=x&limit=7", "invalid 'limit'"},
        {"offset=%201", "invalid 'offset'"},
        {"a=bad&b=eq.1", "filter must be 'op.value', got 'bad'"},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.query);
        ASSERT_FALSE(q) << c.query;
        EXPECT_EQ(q.error().status, 400);
        // The message is compared in full, including the quoted piece of input, so any change of
        // wording has to be made here as well.
        EXPECT_EQ(q.error().message, c.message) << c.query;
    }
}

TEST(PostgrestQuery, DeepGroupsAreRefusedBeforeTheStackSuffers) {
    // The outermost group is not part of depth, so the text holds depth + 1 groups. A depth of 1
    // gives "or=(a.eq.1,or(a.eq.1))": one closing bracket for each inner group and one more for
    // the outer.
    auto nested = [](size_t depth) {
        std::string s = "or=(a.eq.1";
        for (size_t i = 0; i < depth; ++i) s += ",or(a.eq.1";
        s += std::string(depth, ')') + ")";
        return s;
    };
    // With the outer group added this is exactly kMaxGroupDepth groups, the deepest nesting that
    // must still parse.
    auto ok = parse_query(nested(kMaxGroupDepth - 1));
    ASSERT_TRUE(ok) << ok.error().message;
    // As deep as a request line of 64 KiB allows: refused, with no recursion past the bound.
    auto deep = parse_query(nested(64 * 1024 / 4));
    ASSERT_FALSE(deep);
    // The text spells out the limit as 64, so a change of kMaxGroupDepth has to reach this line
    // too.
    EXPECT_EQ(deep.error().message, "groups nest at most 64 deep");
}

}  // namespace
}  // namespace tavri::server::postgrest
