// The shared spine of /rest/v1: query-string decoding, the row cap text, value typing, the
// top-level split, plain projection, SQL results as rows, and the exact bytes of the replies.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/rest/postgrest.h"
#include "server/src/rest/postgrest_sql.h"

namespace tavri::server::postgrest {
namespace {

// The parse result is dereferenced unchecked, so callers must pass valid JSON.
base::Document json(std::string_view text) { return *base::parse_json(text); }

// Wraps the rows in one array so that a single string comparison also pins row order and member
// order. The streaming test below uses this text as its reference.
std::string to_json(const std::vector<base::Document>& rows) {
    return base::to_json(base::Document(base::Array(rows.begin(), rows.end())));
}

TEST(PostgrestSpine, QueryStringPairsKeepOrderAndDecodeApart) {
    using P = std::vector<QueryPair>;
    // A key without '=' gets an empty value, and the empty piece between two ampersands gives no
    // pair. Splitting comes before decoding, so the %3D in c ends up as a plain '=' inside the
    // value.
    EXPECT_EQ(parse_query_string("a=1&b&&c=x%3Dy"), (P{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
    EXPECT_EQ(parse_query_string(std::nullopt), P{});
    EXPECT_EQ(parse_query_string(""), P{});
    // A plus decodes to a space, a repeated key keeps both pairs, and only the first '=' divides
    // key from value: "or" keeps the trailing "=x".
    EXPECT_EQ(parse_query_string("k=a+b&k=%C3%A9&or=(a.eq.1)=x"), (P{{"k", "a b"}, {"k", "é"}, {"or", "(a.eq.1)=x"}}));
    // An encoded '&' stays in its value; a broken escape never fails and bad UTF-8 becomes U+FFFD.
    EXPECT_EQ(parse_query_string("a=x%26y&b=%zz1&c=%FF"), (P{{"a", "x&y"}, {"b", "1"}, {"c", "\xEF\xBF\xBD"}}));
}

TEST(PostgrestSpine, RowCapText) {
    // Zero, signs without digits, padding and overflow all fall back to 1000 instead of failing
    // the request. The limit is exact: 18446744073709551615 is accepted as UINT64_MAX, and one
    // more falls back.
    struct Case {
        std::optional<std::string_view> text;
        uint64_t cap;
    } cases[] = {
        {std::nullopt, 1000}, {"", 1000}, {"0", 1000}, {"-5", 1000}, {" 10", 1000}, {"10 ", 1000}, {"ten", 1000},
        {"+", 1000}, {"18446744073709551616", 1000}, {"\xFF", 1000}, {"+250", 250}, {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(row_cap_from(c.text), c.cap) << (c.text ? *c.text : "unset");
}

TEST(PostgrestSpine, ScalarTyping) {
    // Quotes force text, so a quoted 7 stays a string, while a lone quote character has no partner
    // and is kept as it is. The words null and true count only in lower case. Text must be a
    // number from end to end: "1e", "0x10" and " 1" stay strings. Infinity, NaN and the
    // overflowing 1e400 are written as null, because JSON has no form for them.
    struct Case {
        const char* text;
        const char* json;
    } cases[] = {
        {"Ann", R"("Ann")"},      {"\"7\"", R"("7")"},     {"\"\"", R"("")"},     {"\"", R"("\"")"},
        {"null", "null"},         {"NULL", R"("NULL")"},   {"true", "true"},      {"True", R"("True")"},
        {"+007", "7"},            {"-0", "0"},             {"1.5", "1.5"},        {"2.0", "2.0"},
        {"1e3", "1000.0"},        {".5", "0.5"},           {"5.", "5.0"},         {"inf", "null"},
        {"-Infinity", "null"},    {"NaN", "null"},         {"1e400", "null"},     {"", R"("")"},
        {"1e", R"("1e")"},        {"0x10", R"("0x10")"},   {" 1", R"(" 1")"},     {"x'y", R"("x'y")"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::to_json(parse_scalar(c.text)), c.json) << c.text;
    }
    // Too large for 64 bits: a double, not a wrapped integer.
    auto big = parse_scalar("99999999999999999999");
    // Stops the test on failure, because the as_f64 result is dereferenced below.
    ASSERT_TRUE(big.is_number());
    EXPECT_FALSE(big.is_integer_literal());
    // Doubles near 1e20 lie 16384 apart, so 99999999999999999999, one less than 1e20, rounds to
    // exactly 1e20.
    EXPECT_DOUBLE_EQ(*big.as_f64(), 1e20);
}

TEST(PostgrestSpine, InListsAndTopLevelSplit) {
    EXPECT_EQ(to_json(parse_in_list("(1,2,3)")), "[1,2,3]");
    // A doubled pair of parentheses is stripped, so this is the same list as (1,2).
    EXPECT_EQ(to_json(parse_in_list("((1,2))")), "[1,2]");
    // Items are trimmed before they are typed, so " 1 " is a number; inside quotes the space
    // stays.
    EXPECT_EQ(to_json(parse_in_list("( 1 , \"a b\" )")), R"([1,"a b"])");
    EXPECT_EQ(to_json(parse_in_list("()")), "[]");
    // A blank between commas is an empty string item, whereas the wholly empty list above has no
    // items.
    EXPECT_EQ(to_json(parse_in_list("(a, ,b)")), R"(["a","","b"])");

    using V = std::vector<std::string_view>;
    // The comma inside the parentheses does not split, and the empty piece between the two commas
    // is dropped.
    EXPECT_EQ(split_top_level("a,b(c,d),,e"), (V{"a", "b(c,d)", "e"}));
    // Pieces are not trimmed, which is why the projection test finds no member for the second name
    // in "b, a".
    EXPECT_EQ(split_top_level(" a , b"), (V{" a ", " b"}));
    EXPECT_EQ(split_top_level("a),b,c"), (V{"a),b,c"}));  // below depth 0 no comma splits again
    // Quotes do not shield a comma here; only parentheses do.
    EXPECT_EQ(split_top_level("\"x,y\""), (V{"\"x", "y\""}));
    EXPECT_EQ(split_top_level(""), V{});
}

TEST(PostgrestSpine, PlainProjection) {
    // The second row is no object: it passes through when whole rows are asked for and becomes {}
    // under a column list.
    std::vector<base::Document> rows = {json(R"({"a":1,"b":2})"), json("5")};
    // An absent, blank or "*" select returns the rows unchanged. "x:a" writes member a under the
    // name x, and when two columns share the name x the last one wins, giving 2. An unknown column
    // is left out, not written as null.
    struct Case {
        std::optional<std::string_view> select;
        const char* out;
    } cases[] = {
        {std::nullopt, R"([{"a":1,"b":2},5])"},
        {" * ", R"([{"a":1,"b":2},5])"},
        {"  ", R"([{"a":1,"b":2},5])"},
        {"x:a,a", R"([{"x":1,"a":1},{}])"},
        {"x:a,x:b", R"([{"x":2},{}])"},
        {"b, a", R"([{"b":2},{}])"},  // " a" is no member
        {"zz", R"([{},{}])"},
    };
    for (const auto& c : cases) {
        auto got = project_rows(rows, c.select);
        ASSERT_TRUE(got) << (c.select ? *c.select : "none");
        EXPECT_EQ(to_json(*got), c.out) << (c.select ? *c.select : "none");
    }
    // One parenthesised column refuses the whole select, although "a" could be projected by
    // itself.
    auto refused = project_rows(rows, "a,b(c)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "resource embedding (select=col(...)) is not yet supported");
}

TEST(PostgrestSpine, SqlResultRows) {
    // A row shorter than the column list is filled with null, so [1] gets a null name, and surplus
    // cells are dropped, so the true in the second row has no place.
    EXPECT_EQ(to_json(postgrest_sql::result_rows(json(R"([{"columns":["id","name"],"rows":[[1],[2,"b",true]]}])"))),
              R"([{"id":1,"name":null},{"id":2,"name":"b"}])");
    // The column name 5 is no string, so its cell is skipped, but it still holds its position: "x"
    // goes to n, not "skip". The row 7 stays as an empty object, so the row count is kept.
    EXPECT_EQ(to_json(postgrest_sql::result_rows(json(R"([{"columns":["id",5,"n"],"rows":[[1,"skip","x"],7]}])"))),
              R"([{"id":1,"n":"x"},{}])");
    // Only the first result is read: the last case holds a good second element and still gives no
    // rows.
    for (const char* none : {"[]", "5", R"([{"columns":["a"]}])", R"([3,{"columns":["a"],"rows":[[1]]}])"})
        EXPECT_TRUE(postgrest_sql::result_rows(json(none)).empty()) << none;
}

TEST(PostgrestSpine, RepliesAndPreferences) {
    auto r = error_reply(409, "dup");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.reason, "Conflict");
    EXPECT_EQ(r.body, R"({"message":"dup"})");
    // A status without a reason text of its own borrows the one of 500.
    EXPECT_EQ(error_reply(418, "x").reason, "Internal Server Error");
    EXPECT_EQ(error_reply(405, "x").reason, "Method Not Allowed");

    // The 7 must reach the client twice, as a number in the body and as text in the Retry-After
    // header.
    rules::AccessDecision limited{rules::AccessDecision::Kind::RateLimited, "rate limit exceeded: create", 7};
    auto l = access_denied_reply(limited);
    EXPECT_EQ(l.status, 429);
    EXPECT_EQ(l.body, R"({"message":"rate limit exceeded: create","retry_after":7})");
    ASSERT_EQ(l.headers.size(), 1u);
    EXPECT_EQ(l.headers[0], (std::pair<std::string, std::string>{"Retry-After", "7"}));
    // Unlike the rate-limit message, this one is cut to "access denied", so the operation and the
    // collection name stay out of the reply.
    rules::AccessDecision denied{rules::AccessDecision::Kind::Denied, "access denied: create on 'c' not allowed", 0};
    EXPECT_EQ(access_denied_reply(denied).body, R"({"message":"access denied"})");

    http::Request req;
    EXPECT_FALSE(wants_representation(req));
    req.headers["prefer"] = "return=minimal";
    EXPECT_FALSE(wants_representation(req));
    // The preference is found among others in a comma list, and its case does not matter.
    req.headers["prefer"] = "count=exact, RETURN=Representation";
    EXPECT_TRUE(wants_representation(req));

    // With no rows there is no first or last index to name, so the range is a star; otherwise the
    // end is offset + count - 1, as in 20 + 10 - 1 = 29.
    EXPECT_EQ(content_range(0, 0), "*/*");
    EXPECT_EQ(content_range(20, 10), "20-29/*");
    auto rows = rows_reply({json(R"({"a":1})"), json(R"({"a":2})")}, 5);
    EXPECT_EQ(rows.body, R"([{"a":1},{"a":2}])");
    // Content-Range is expected as the last header, and the checks on back() below rely on that
    // too.
    EXPECT_EQ(rows.headers.back().second, "5-6/*");
}

// The whole text of a reply: its held body and what its stream produces.
std::string drained(http::Response& r) {
    std::string text = r.body;
    // Each call of next appends to the text and tells whether to call again, so the loop needs no
    // body. The stream is used up afterwards, so a reply can be drained once.
    if (r.stream)
        while (r.stream->next(text)) {
        }
    return text;
}

// A large answer is not built whole: the reply holds about the writer's threshold and streams the
// rest, and the text it gives is the array a whole build writes, the count (null handles skipped)
// in its Content-Range. Small answers are held whole.
TEST(PostgrestSpine, LargeAnswersStreamTheSameText) {
    std::vector<base::Document> rows;
    for (int i = 0; i < 30000; ++i)
        rows.push_back(json(R"({"_id":)" + std::to_string(i) + R"(,"name":"item-)" + std::to_string(i) +
                            R"(","tags":["a","b"],"price":)" + std::to_string(i * 0.25) + "}"));
    const std::string whole = to_json(rows);
    // Guards the premise: with fewer rows or a higher threshold the checks below would no longer
    // exercise streaming.
    ASSERT_GT(whole.size(), 2 * http::kChunkedThreshold);

    auto plain = rows_reply(rows, 0);
    ASSERT_TRUE(plain.stream);
    // The held body may run a little past the threshold, but not by more than the slack of 1024
    // bytes.
    EXPECT_LT(plain.body.size(), http::kChunkedThreshold + 1024);
    EXPECT_EQ(plain.headers.back().second, "0-29999/*");
    // Comparing inside EXPECT_TRUE keeps a failure from printing both large texts.
    EXPECT_TRUE(drained(plain) == whole);

    std::vector<std::shared_ptr<const base::Document>> handles;
    for (size_t i = 0; i < rows.size(); ++i) {
        handles.push_back(std::make_shared<const base::Document>(rows[i]));
        // Adds 30 null handles to the 30000 rows. They must show neither in the text nor in the
        // count, so the range below ends at 10 + 30000 - 1 = 30009.
        if (i % 1000 == 0) handles.push_back(nullptr);
    }
    auto shared = rows_reply(handles, 10);
    ASSERT_TRUE(shared.stream);
    EXPECT_EQ(shared.headers.back().second, "10-30009/*");
    EXPECT_TRUE(drained(shared) == whole);
    // The stream let go of every document it wrote; only the test's handles remain.
    EXPECT_EQ(handles[0].use_count(), 1);

    rows.resize(100);
    auto small = rows_reply(rows, 0);
    EXPECT_FALSE(small.stream);
    EXPECT_EQ(small.body, to_json(rows));
    auto none = rows_reply(std::vector<base::Document>{}, 0);
    EXPECT_EQ(none.body, "[]");
    EXPECT_EQ(none.headers.back().second, "*/*");
}

}  // namespace
}  // namespace tavri::server::postgrest
