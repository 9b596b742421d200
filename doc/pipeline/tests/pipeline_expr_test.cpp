/*
 * Pins the exact results of the expression language, the texts of its compile errors, and the
 * number and date helpers beside it. Most cases go through eval(), which parses an expression,
 * compiles it, evaluates it against one document and returns compact JSON. Comparing text rather
 * than values makes 3 and 3.0 different answers. Other tests call compile_expression,
 * number_from_f64, date_bucket_label and value_to_millis directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_expr.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Compiles and evaluates; the result as compact JSON.
std::string eval(std::string_view expr, std::string_view doc = "{}") {
    auto e = compile_expression(J(expr));
    // A table row whose expression stops compiling shows up as a mismatch that carries the error
    // text.
    if (!e) return "ERR:" + e.error().text();
    return eval_expression(*e, J(doc)).to_json();
}

// One row of the evaluation table: expr and doc are JSON texts, and want is the exact compact JSON
// of the result.
struct Case {
    const char* expr;
    const char* doc;
    const char* want;
};

}  // namespace

// Arithmetic results pass through a double: 1.5 + 1.5 comes back as the integer 3, and an infinite
// result such as 1e308 * 10 becomes null. 4611686018427387904 * 2 is 2^63, one past the largest
// int64, and saturates to 9223372036854775807; 1e18 * 10 lies well beyond that and stays a double,
// 1e+19. $mod takes the sign of the dividend, so -7 mod 3 is -1.
TEST(PipelineExpr, EvaluationTable) {
    // $substr counts characters, not bytes, treats a negative start as 0 and clamps a huge length.
    // $trim strips whitespace and ignores chars. The date parts are read from the text: month 13
    // is returned as it stands, and a time after a space instead of T gives hour 0. An object with
    // an unknown operator, a plain object or an array evaluates to itself, with the field paths
    // inside it left as strings. A numeric path segment indexes an array, but "$a.b" does not
    // reach into its elements.
    const Case cases[] = {
        // arithmetic and the double-to-number rule
        {R"({"$add": []})", "{}", "0"},
        {R"({"$multiply": []})", "{}", "1"},
        {R"({"$add": [1, "2"]})", "{}", "null"},
        {R"({"$add": [0.1, 0.2]})", "{}", "0.30000000000000004"},
        {R"({"$add": [1.5, 1.5]})", "{}", "3"},
        {R"({"$multiply": [1e308, 10]})", "{}", "null"},
        {R"({"$add": [1e400, 1]})", "{}", "null"},
        {R"({"$divide": [1, 0]})", "{}", "null"},
        {R"({"$mod": [5, 0]})", "{}", "null"},
        {R"({"$divide": [10, 4]})", "{}", "2.5"},
        {R"({"$divide": [9, 3]})", "{}", "3"},
        {R"({"$mod": [-7, 3]})", "{}", "-1"},
        {R"({"$mod": [7.5, 2]})", "{}", "1.5"},
        {R"({"$subtract": ["$a", 1]})", R"({"a": 10})", "9"},
        {R"({"$divide": [1.5, 10000000]})", "{}", "1.5e-7"},
        {R"({"$multiply": [1e18, 10]})", "{}", "1e+19"},
        {R"({"$multiply": [4611686018427387904, 2]})", "{}", "9223372036854775807"},
        {R"({"$multiply": [1e19, 10.5]})", "{}", "1.05e+20"},
        {R"({"$multiply": [9223372036854775807, 4]})", "{}", "3.6893488147419103e+19"},
        // conditionals and truthiness
        {R"({"$cond": ["$missing", 1, 2]})", "{}", "2"},
        {R"({"$cond": ["", 1, 2]})", "{}", "2"},
        {R"({"$cond": [[], 1, 2]})", "{}", "1"},
        {R"({"$cond": [0.0, 1, 2]})", "{}", "2"},
        {R"({"$cond": {"if": true, "then": "y", "else": "n", "x": 1}})", "{}", R"("y")"},
        {R"({"$ifNull": ["$missing", "d"]})", "{}", R"("d")"},
        {R"({"$ifNull": [false, "d"]})", "{}", "false"},
        // strings
        {R"({"$concat": ["a", 1, true, null]})", "{}", "null"},
        {R"({"$concat": ["a", 1.50, true, [1, 2]]})", "{}", R"("a1.50true[1,2]")"},
        {R"({"$concat": []})", "{}", R"("")"},
        {R"({"$substr": ["héllo", 1, 3]})", "{}", R"("éll")"},
        {R"({"$substr": ["abc", 5, 1]})", "{}", R"("")"},
        {R"({"$substr": ["abc", 1, -1]})", "{}", R"("")"},
        {R"({"$substr": ["abc", 1, "x"]})", "{}", R"("")"},
        {R"({"$substr": ["abc", -2, 2]})", "{}", R"("ab")"},
        {R"({"$substr": ["abc", 1, 1e300]})", "{}", R"("bc")"},
        {R"({"$split": ["abc", ""]})", "{}", R"(["","a","b","c",""])"},
        {R"({"$split": ["", ","]})", "{}", R"([""])"},
        {R"({"$split": ["a,b,", ","]})", "{}", R"(["a","b",""])"},
        {R"({"$toUpper": "straße"})", "{}", R"("STRASSE")"},
        {R"({"$toLower": "ΟΔΟΣ"})", "{}", R"("οδος")"},
        {R"({"$trim": {"input": "  x  ", "chars": "x"}})", "{}", R"("x")"},
        {R"({"$trim": "\u00a0 y \u2003"})", "{}", R"("y")"},
        // dates
        {R"({"$year": "2024-05-06T07:08:09Z"})", "{}", "2024"},
        {R"({"$hour": "2024-05-06T07:08:09Z"})", "{}", "7"},
        {R"({"$hour": "2024-05-06"})", "{}", "0"},
        {R"({"$hour": "2024-05-06 10:11:12"})", "{}", "0"},
        {R"({"$year": 1714979289000})", "{}", "null"},
        {R"({"$dayOfWeek": "2024-01-14"})", "{}", "1"},
        {R"({"$dayOfWeek": "2024-01-15"})", "{}", "2"},
        {R"({"$month": "2024-13-45"})", "{}", "13"},
        {R"({"$year": "-123-05-06"})", "{}", "-123"},
        // size, literals, paths
        {R"({"$size": [1, 2, 3]})", "{}", "3"},
        {R"({"$size": "$s"})", R"({"s": "abc"})", "null"},
        {R"({"$size": "$missing"})", "{}", "null"},
        {R"({"$abs": -1})", "{}", R"({"$abs":-1})"},
        {R"({"$literal": 5})", "{}", R"({"$literal":5})"},
        {R"({"a": "$x"})", R"({"x": 1})", R"({"a":"$x"})"},
        {R"(["$a", 1])", R"({"a": 9})", R"(["$a",1])"},
        {R"("$")", "{}", "null"},
        {R"("$a.1.b")", R"({"a": [0, {"b": 7}]})", "7"},
        {R"("$a.b")", R"({"a": [{"b": 7}]})", "null"},
        {"1.50", "{}", "1.50"},
    };
    // The check does not stop at a failure, so one run reports every broken row along with its
    // expression.
    for (const auto& c : cases) EXPECT_EQ(eval(c.expr, c.doc), c.want) << c.expr;
}

// Clients see these texts, so they are compared whole, prefix included. The $cond object form
// looks for 'if' before 'then': {"then": 1} reports the missing 'if'. The last row shows that an
// error in a nested operator surfaces under that operator's own name, not under $add.
TEST(PipelineExpr, CompileErrorsAreExact) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"$add": 1})", "$add requires an array"},
        {R"({"$concat": "x"})", "$concat requires an array"},
        {R"({"$subtract": [1]})", "$subtract requires exactly 2 arguments"},
        {R"({"$ifNull": 3})", "$ifNull requires an array"},
        {R"({"$substr": ["a", 1]})", "$substr requires exactly 3 arguments"},
        {R"({"$trim": {"chars": "x"}})", "$trim requires 'input' field"},
        {R"({"$cond": [1, 2]})", "$cond requires array [if,then,else] or object {if,then,else}"},
        {R"({"$cond": 5})", "$cond requires array [if,then,else] or object {if,then,else}"},
        {R"({"$cond": {"then": 1}})", "$cond requires 'if' field"},
        {R"({"$cond": {"if": 1, "else": 1}})", "$cond requires 'then' field"},
        {R"({"$add": [{"$mod": 5}]})", "$mod requires an array"},
    };
    for (const auto& [expr, msg] : cases) {
        auto e = compile_expression(J(expr));
        // This must stop the test on a successful compile, because error() may be called only when
        // the result holds an error.
        ASSERT_FALSE(e.has_value()) << expr;
        EXPECT_EQ(e.error().message(), std::string("invalid pipeline: ") + msg) << expr;
    }
}

// 2^63 as a double is one more than INT64_MAX, so it is clamped rather than converted, which would
// be undefined in C++. -2^63 fits exactly. Fractions stay doubles, and NaN has no JSON form and
// becomes null.
TEST(PipelineExpr, NumberFromF64Saturates) {
    EXPECT_EQ(number_from_f64(9223372036854775808.0).to_json(), "9223372036854775807");
    EXPECT_EQ(number_from_f64(-9223372036854775808.0).to_json(), "-9223372036854775808");
    EXPECT_EQ(number_from_f64(-0.5).to_json(), "-0.5");
    EXPECT_EQ(number_from_f64(0.00001).to_json(), "0.00001");
    EXPECT_EQ(number_from_f64(1e15 + 0.5).to_json(), "1000000000000000.5");
    EXPECT_TRUE(number_from_f64(std::nan("")).is_null());
}

// A label is the start of the bucket that holds the instant. Buckets round down even before 1970:
// -1 ms falls in the minute 23:59 of 1969-12-31, where division that truncates towards zero would
// give 1970-01-01T00:00. An instant too far out to label gives no value.
TEST(PipelineExpr, DateBucketLabels) {
    auto s = [](int64_t ms, DateInterval iv) { return date_bucket_label(ms, iv).value_or("none"); };
    EXPECT_EQ(s(1714979289000, DateInterval::of_seconds(3600)), "2024-05-06T07:00:00Z");
    EXPECT_EQ(s(1714979289000, DateInterval::month()), "2024-05-01T00:00:00Z");
    EXPECT_EQ(s(1714979289000, DateInterval::year()), "2024-01-01T00:00:00Z");
    EXPECT_EQ(s(-1, DateInterval::of_seconds(60)), "1969-12-31T23:59:00Z");
    EXPECT_EQ(s(INT64_MAX, DateInterval::year()), "none");
    EXPECT_EQ(value_to_millis(J(R"("1970-01-01T00:00:01Z")")), 1000);
    // A number is taken as milliseconds and its fraction is dropped.
    EXPECT_EQ(value_to_millis(J("12.9")), 12);
    EXPECT_FALSE(value_to_millis(J(R"("hello")")));
    EXPECT_EQ(eval(R"({"$year": "$d"})", R"({"d": "2023-02-03"})"), "2023");
    // The bucket node is built by hand rather than compiled from JSON. A field that cannot be read
    // as a date gives null instead of an error.
    auto bucket = PipelineExpr::make_date_bucket(DateInterval::month(), PipelineExpr::make_field_path("ts"));
    EXPECT_EQ(eval_expression(bucket, J(R"({"ts": "2024-03-15T10:00:00Z"})")).to_json(), R"("2024-03-01T00:00:00Z")");
    EXPECT_TRUE(eval_expression(bucket, J(R"({"ts": "soon"})")).is_null());
}
