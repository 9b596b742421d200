// The time-series side of /rest/v1 apart from the store: bodies to points, query strings to the
// bridge's query object, and the answer to sorted, capped rows.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/rest/postgrest_tsdb.h"

namespace tavri::server::postgrest_tsdb {
namespace {

TEST(PostgrestTsdb, BodiesToPoints) {
    // In a flat body the type of a member decides its place: numbers and booleans become fields,
    // strings become tags, and null and arrays are dropped. A member called "measurement" is just
    // another tag, because the real one is the caller's argument. Bodies with their own "tags" and
    // "fields" objects keep that division.
    struct Case {
        const char* body;
        // A batch stands or falls as a whole: in the last case the good first point is not kept
        // once the second has no field.
        const char* points;  // or the refusal
    } cases[] = {
        {R"({"ts":5000,"host":"a","cpu":0.5,"up":true,"n":null,"l":[1],"measurement":"x"})",
         R"([{"measurement":"cpu","ts":5000,"tags":{"host":"a","measurement":"x"},"fields":{"cpu":0.5,"up":true}}])"},
        {R"({"time":5000,"tags":{"host":"a"},"fields":{"cpu":1}})",
         R"([{"measurement":"cpu","ts":5000,"tags":{"host":"a"},"fields":{"cpu":1}}])"},
        // An unusable time stamp takes the clock; "time" counts only without "ts".
        {R"([{"ts":"2024-01-01","v":1},{"ts":1.5,"v":2},{"ts":1e3,"v":3},{"ts":99999999999999999999,"v":4},{"ts":null,"time":7,"v":5}])",
         R"([{"measurement":"cpu","ts":42,"tags":{},"fields":{"v":1}},{"measurement":"cpu","ts":42,"tags":{},"fields":{"v":2}},)"
         R"({"measurement":"cpu","ts":42,"tags":{},"fields":{"v":3}},{"measurement":"cpu","ts":42,"tags":{},"fields":{"v":4}},)"
         R"({"measurement":"cpu","ts":42,"tags":{},"fields":{"v":5}}])"},
        {R"({"ts":-5,"v":1})", R"([{"measurement":"cpu","ts":-5,"tags":{},"fields":{"v":1}}])"},
        {"[]", "empty write"},
        {"5", "body must be an object or array of objects"},
        {"\"x\"", "body must be an object or array of objects"},
        {"[1]", "each point must be a JSON object"},
        {"{", "invalid JSON body"},
        {R"({"tags":{"host":"a"}})", "a point needs at least one numeric/boolean field"},
        {R"({"host":"a"})", "a point needs at least one numeric/boolean field"},
        {R"({"fields":[1]})", "a point needs at least one numeric/boolean field"},
        {R"([{"v":1},{"host":"a"}])", "a point needs at least one numeric/boolean field"},
    };
    for (const auto& c : cases) {
        // The 42 is the clock, passed in so that the fallback stamp is predictable. It replaces
        // 1e3 too, since a stamp must be written as an integer that fits 64 bits. A null "ts"
        // still hides "time", so that point gets 42 and not 7.
        auto got = points_request("cpu", c.body, 42);
        // Success and refusal are both turned into text, so one expected column serves for both.
        std::string text = got ? base::to_json(*got->get("points")) : got.error();
        EXPECT_EQ(text, c.points) << c.body;
    }
}

// Bounds are whole milliseconds, so gt.100 becomes start 101 and lte.200 becomes end 201, while
// gte and lt pass unchanged. At the largest 64-bit value gt has no next number and stays put
// instead of wrapping to a negative start.
TEST(PostgrestTsdb, QueryStringsToQueries) {
    // A parameter with no meaning of its own is read as a tag filter, which is why "offset" is
    // refused as one, while "db" is skipped. The operator ends at the first dot, so eq.e.u gives
    // "e.u". For a repeated tag the last value wins, and tags come out sorted by name, not in the
    // order they arrived.
    struct Case {
        // Bad numbers are treated differently: an unreadable "p" is dropped silently, even after a
        // good one, while "interval" and "limit" refuse the request. A time value is checked
        // before its operator, so eq.abc complains of the value and eq.100 of the operator.
        const char* query;
        const char* object;  // or the refusal
    } cases[] = {
        {"select=cpu", R"({"measurement":"m","field":"cpu","tags":{},"agg":"mean"})"},
        {"select=a,b&agg=max&db=x&host=eq.a&dc=eq.&zone=eq.e.u&host=eq.b",
         R"({"measurement":"m","field":"a,b","tags":{"dc":"","host":"b","zone":"e.u"},"agg":"max"})"},
        // The engine's range is start-inclusive, end-exclusive: strict lower and inclusive upper
        // bounds move by one.
        {"select=v&ts=gt.100&ts=lt.200", R"({"measurement":"m","field":"v","tags":{},"agg":"mean","start":101,"end":200})"},
        {"select=v&time=gte.-100&time=lte.%2B200", R"({"measurement":"m","field":"v","tags":{},"agg":"mean","start":-100,"end":201})"},
        {"select=v&ts=gt.9223372036854775807", R"({"measurement":"m","field":"v","tags":{},"agg":"mean","start":9223372036854775807})"},
        {"select=v&interval=60000&p=95&group_by=host,,region",
         R"({"measurement":"m","field":"v","tags":{},"agg":"mean","interval":60000,"p":95.0,"group_by":["host","region"]})"},
        {"select=v&p=95&p=x&group_by=", R"({"measurement":"m","field":"v","tags":{},"agg":"mean"})"},
        {"select=v&p=inf", R"({"measurement":"m","field":"v","tags":{},"agg":"mean","p":null})"},
        {"select=", R"({"measurement":"m","field":"","tags":{},"agg":"mean"})"},
        {"agg=max", "a tsdb read requires ?select=<field> (the field to aggregate)"},
        {"select=v&ts=100", "time filter must be 'op.value', got '100'"},
        {"select=v&ts=eq.100", "time supports gt/gte/lt/lte, got 'eq'"},
        {"select=v&ts=eq.abc", "time value must be epoch ms, got 'abc'"},
        {"select=v&ts=gt.1.5", "time value must be epoch ms, got '1.5'"},
        {"select=v&host=a", "tag filter must be 'eq.value', got 'a'"},
        {"select=v&host=ne.a", "tags support only 'eq', got 'ne'"},
        {"select=v&offset=10", "tag filter must be 'eq.value', got '10'"},
        {"select=v&order=value", "a tsdb read can only order by 'ts', got 'value'"},
        {"select=v&order=ts.down", "bad order direction 'down'"},
        {"select=v&limit=abc", "invalid 'limit'"},
        {"select=v&limit=-1", "invalid 'limit'"},
        {"select=v&interval=1m", "invalid 'interval' (ms)"},
        {"select=v&host=x'y%3B--&limit=1", "tag filter must be 'eq.value', got 'x'y;--'"},
    };
    for (const auto& c : cases) {
        auto got = read_request("m", c.query);
        // Only the query object is compared. Order and limit are not part of it; answer_rows
        // applies them, as the next test shows.
        std::string text = got ? base::to_json(got->query) : got.error();
        EXPECT_EQ(text, c.object) << c.query;
    }
}

TEST(PostgrestTsdb, AnswersToRows) {
    // Holds one example of each odd shape: a point that is no object, a series without tags, a
    // time stamp that is text, a point without a value, a series whose points are no array, and a
    // bare number.
    auto answer = *base::parse_json(
        R"([{"tags":{"host":"a"},"points":[{"ts":3,"value":1},{"ts":1,"value":2},5]},{"points":[{"ts":"x","value":3},{"ts":2}]},)"
        R"({"tags":[],"points":"no"},7])");
    // Runs each query string through read_request, so the order and limit that answer_rows sees
    // are the parsed ones. The select is required by the parser but does not change the rows,
    // since the answer is fixed.
    auto rows = [&](const char* query) {
        auto read = read_request("m", query);
        EXPECT_TRUE(read);
        auto out = answer_rows(answer, *read);
        return base::to_json(base::Document(base::Array(out.begin(), out.end())));
    };
    // Without an order the rows follow the series and their points. Each point is merged with the
    // tags of its series, so the bad point 5 still leaves a row holding the tags alone. The last
    // two elements give no rows.
    EXPECT_EQ(rows("select=v"), R"([{"host":"a","ts":3,"value":1},{"host":"a","ts":1,"value":2},{"host":"a"},{"ts":"x","value":3},{"ts":2}])");
    // Stable: the rows without a usable time sort as 0 and keep their order.
    EXPECT_EQ(rows("select=v&order=ts.desc.nullslast"),
              R"([{"host":"a","ts":3,"value":1},{"ts":2},{"host":"a","ts":1,"value":2},{"host":"a"},{"ts":"x","value":3}])");
    // "time" is accepted for "ts", and ascending is the default. Sorting comes before the cap: the
    // two rows that sort as 0 move to the front and fill the limit of 2. Capping first would have
    // kept the stamps 3 and 1.
    EXPECT_EQ(rows("select=v&order=time&limit=2"), R"([{"host":"a"},{"ts":"x","value":3}])");
    // Zero is a real cap, not a sign for "no limit".
    EXPECT_EQ(rows("select=v&limit=0"), "[]");
}

}  // namespace
}  // namespace tavri::server::postgrest_tsdb
