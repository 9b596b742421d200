/*
 * Feeds short literal texts to the line-protocol parser and to the JSON point reader, then checks
 * the points or the exact error message that comes back. Both readers return an expected value
 * holding a vector of points, so each test first settles success or failure and then looks inside.
 * The parser also takes a fallback time, used for lines without a timestamp. Helpers for splitting
 * and unescaping are checked directly, and the last test pins the order of series keys.
 */
#include "tsdb/src/line_protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "tsdb/src/lib.h"

namespace tsdb {
namespace {

using line_protocol::parse;

// Folds success and failure into one string, so a table row that parses by mistake shows up as
// "ok" against the expected message.
std::string parse_error(std::string_view text) {
    auto r = parse(text, 42);
    return r ? std::string("ok") : r.error();
}

TEST(LineProtocol, ParsesOneLine) {
    auto r = parse("cpu,host=a usage=0.5 1000", 0);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const Point& p = (*r)[0];
    EXPECT_EQ(p.measurement, "cpu");
    EXPECT_EQ(p.tags, (TagList{{"host", "a"}}));
    ASSERT_EQ(p.fields.size(), 1u);
    EXPECT_EQ(std::get<double>(p.fields[0].second.v), 0.5);
    EXPECT_EQ(p.ts, 1000);
}

TEST(LineProtocol, MissingTimestampTakesNow) {
    auto r = parse("cpu usage=1\r\ncpu usage=2\n", 77);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].ts, 77);
    EXPECT_EQ((*r)[1].ts, 77);
}

// Blank, whitespace-only and comment lines are skipped but still counted, so the reported number
// matches the sender's text. In "cpu  usage=1" the second space ends an empty field set, which
// pushes usage=1 into the timestamp position. The 20-digit timestamp fails because it exceeds the
// signed 64-bit maximum, about 9.22e18.
TEST(LineProtocol, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"cpu", "line 1: missing field set"},
        {"cpu  usage=1", "line 1: invalid timestamp usage=1"},
        {"cpu usage=1 1.5e3", "line 1: invalid timestamp 1.5e3"},
        {"cpu usage=1 99999999999999999999", "line 1: invalid timestamp 99999999999999999999"},
        {"cpu,host usage=1", "line 1: expected key=value, got host"},
        {"cpu usage=1,x", "line 1: expected key=value, got x"},
        {"cpu a=b=c", "line 1: expected key=value, got a=b=c"},
        {"cpu a=abc", "line 1: no numeric/boolean fields"},
        {"cpu a=tRue", "line 1: no numeric/boolean fields"},
        {"cpu a=1.5i", "line 1: no numeric/boolean fields"},
        {"\n# c\ncpu", "line 3: missing field set"},
        {"cpu v=1 1\n  \ncpu v", "line 3: expected key=value, got v"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// A field whose value has no known type is dropped without an error as long as others remain. Ten
// fields go in and h=abc is lost, so nine come out and "i" moves up to index 7. The word after the
// timestamp is ignored.
TEST(LineProtocol, FieldTyping) {
    auto r = parse("cpu a=5i,b=5u,c=-5u,d=5,e=T,f=FALSE,g=\"x\\ y\",h=abc,i=-inf,j=+7 +17 extra", 0);
    ASSERT_TRUE(r) << r.error();
    const auto& f = (*r)[0].fields;
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(std::get<int64_t>(f[0].second.v), 5);
    EXPECT_EQ(std::get<int64_t>(f[1].second.v), 5);
    EXPECT_EQ(std::get<int64_t>(f[2].second.v), -5);
    EXPECT_EQ(std::get<double>(f[3].second.v), 5.0);
    EXPECT_EQ(std::get<bool>(f[4].second.v), true);
    EXPECT_EQ(std::get<bool>(f[5].second.v), false);
    // The escaped space stays in the string with its backslash.
    EXPECT_EQ(std::get<std::string>(f[6].second.v), "x\\ y");
    EXPECT_EQ(f[7].first, "i");
    EXPECT_TRUE(std::isinf(std::get<double>(f[7].second.v)));
    EXPECT_EQ(std::get<double>(f[8].second.v), 7.0);
    EXPECT_EQ((*r)[0].ts, 17);
}

TEST(LineProtocol, UnescapesNames) {
    auto r = parse("my\\ cpu,ho\\,st=a\\=b v=1", 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0].measurement, "my cpu");
    EXPECT_EQ((*r)[0].tags, (TagList{{"ho,st", "a=b"}}));
}

// Splitting keeps empty pieces and leaves backslashes in place, so unescaping has to come after
// it; the other order would turn an escaped comma into a separator. A lone backslash at the end
// survives splitting but is dropped by unescape.
TEST(LineProtocol, SplitEscaped) {
    using line_protocol::split_escaped;
    EXPECT_EQ(split_escaped("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_escaped("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(split_escaped("a\\,b,c\\", ','), (std::vector<std::string>{"a\\,b", "c\\"}));
    EXPECT_EQ(line_protocol::unescape("a\\\\b\\"), "a\\b");
}

TEST(LineProtocol, EmptyTextGivesNoPoints) {
    auto r = parse("", 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

// The text must be valid JSON, since the parsed document is dereferenced straight away; the errors
// under test are those of points_from_json.
std::expected<std::vector<Point>, std::string> from_json(const char* text) {
    auto doc = base::parse_json(text);
    EXPECT_TRUE(doc);
    return points_from_json(*doc);
}

// The checks run in the order measurement, ts, fields, and one bad point refuses the whole list.
// The spelling of ts decides, not its value: 1.0 and 1e3 are whole numbers yet are refused.
TEST(JsonPoints, Errors) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"points":{}})", "write requires a 'points' array"},
        {R"({})", "write requires a 'points' array"},
        {R"({"points":[{"ts":1,"fields":{}}]})", "each point needs a 'measurement'"},
        {R"({"points":[5]})", "each point needs a 'measurement'"},
        {R"({"points":[{"measurement":"m","ts":1.0,"fields":{}}]})", "each point needs an integer 'ts' (epoch ms)"},
        {R"({"points":[{"measurement":"m","ts":1e3,"fields":{}}]})", "each point needs an integer 'ts' (epoch ms)"},
        {R"({"points":[{"measurement":"m","ts":"1000","fields":{}}]})", "each point needs an integer 'ts' (epoch ms)"},
        {R"({"points":[{"measurement":"m","ts":1}]})", "each point needs a 'fields' object"},
        {R"({"points":[{"measurement":"m","ts":1,"fields":{}},{"measurement":"m"}]})",
         "each point needs an integer 'ts' (epoch ms)"},
    };
    for (const auto& c : cases) {
        auto r = from_json(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

// Seven fields go in and five remain: null and the overflowing 1e999 are dropped, as is the
// non-string tag. 18446744073709551615 is 2^64-1, too big for a signed 64-bit integer, so it
// becomes a float.
TEST(JsonPoints, FieldKinds) {
    auto r = from_json(
        R"({"points":[{"measurement":"","ts":-5,"tags":{"h":"a","n":1},"fields":{"a":1,"b":1.0,"c":true,"d":"x","e":null,"f":18446744073709551615,"g":1e999}}]})");
    ASSERT_TRUE(r) << r.error();
    const auto& p = (*r)[0];
    EXPECT_EQ(p.ts, -5);
    EXPECT_EQ(p.tags, (TagList{{"h", "a"}}));
    ASSERT_EQ(p.fields.size(), 5u);
    EXPECT_EQ(p.fields[0].second.kind(), FieldKind::Integer);
    EXPECT_EQ(p.fields[1].second.kind(), FieldKind::Float);
    EXPECT_EQ(p.fields[2].second.kind(), FieldKind::Boolean);
    EXPECT_EQ(p.fields[3].second.kind(), FieldKind::String);
    EXPECT_EQ(p.fields[4].first, "f");
    EXPECT_EQ(p.fields[4].second.kind(), FieldKind::Float);
}

TEST(SeriesKey, SortsTagsKeepingDuplicates) {
    auto k = SeriesKey::make("m", {{"b", "2"}, {"a", "9"}, {"a", "1"}, {"a", "1"}}, "f");
    EXPECT_EQ(k.tags, (TagList{{"a", "1"}, {"a", "1"}, {"a", "9"}, {"b", "2"}}));
    // A tag list that is a prefix of another sorts first; bytes compare unsigned.
    EXPECT_LT(SeriesKey::make("m", {{"a", "1"}}, "z"), SeriesKey::make("m", {{"a", "1"}, {"b", ""}}, "a"));
    // The byte 0xc3 is 195 unsigned and sorts after 'a' (97); as a signed char it would be -61 and
    // sort before it.
    EXPECT_LT(SeriesKey::make("m", {}, "a"), SeriesKey::make("m", {}, "\xc3\xa9"));
}

}  // namespace
}  // namespace tsdb
