/*
 * Pins the conversion between JSON and SQL values in both directions: request parameters coming
 * in, statement results going out. Incoming values are compared by type as well as content, and
 * refusals by their exact message. Outgoing results are compared as serialized text, so key order,
 * omitted keys and number spelling are all part of what these tests hold fixed.
 */
#include "sql/src/db/json_values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"

namespace sql {
namespace {

// Pass well-formed JSON only, because the parse result is dereferenced unchecked.
base::Document parse(std::string_view text) { return *base::parse_json(text); }

TEST(JsonParams, Conversions) {
    // Spelling decides the numeric type: 1 becomes an integer, while 1.0 and 1e2 become reals. The
    // last number is INT64_MAX + 1, so it falls back to the nearest real.
    auto doc = parse(R"([1, -2, 1.5, "x", true, null, 1.0, 1e2, -0, 9223372036854775807, 9223372036854775808])");
    auto r = json::params_from_json(&doc);
    ASSERT_TRUE(r) << r.error();
    const auto& v = *r;
    ASSERT_EQ(v.size(), 11u);
    EXPECT_TRUE(v[0].same_as(Value::integer(1)));
    EXPECT_TRUE(v[1].same_as(Value::integer(-2)));
    EXPECT_TRUE(v[2].same_as(Value::real(1.5)));
    EXPECT_TRUE(v[3].same_as(Value::text("x")));
    EXPECT_TRUE(v[4].same_as(Value::boolean(true)));
    EXPECT_TRUE(v[5].is_null());
    EXPECT_TRUE(v[6].same_as(Value::real(1.0)));
    EXPECT_TRUE(v[7].same_as(Value::real(100.0)));
    EXPECT_TRUE(v[8].same_as(Value::integer(0)));
    EXPECT_TRUE(v[9].same_as(Value::integer(INT64_MAX)));
    EXPECT_TRUE(v[10].same_as(Value::real(9.223372036854776e18)));
    // A null pointer means no parameters, whereas a JSON null document is refused below.
    EXPECT_TRUE(json::params_from_json(nullptr)->empty());
}

TEST(JsonParams, Refusals) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {"[1e400]", "unsupported numeric parameter: 1e400"},
        {"[[1]]", "unsupported parameter type: [1]"},
        {R"([{"a":1}])", R"(unsupported parameter type: {"a":1})"},
        {R"({"a":1})", "'params' must be an array"},
        {R"("x")", "'params' must be an array"},
        {"null", "'params' must be an array"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.json);
        auto r = json::params_from_json(&doc);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(JsonResults, Shapes) {
    std::vector<StatementResult> rs;
    // Type names follow the column codes, not the cells: column i reads INT yet holds decimals.
    // Decimal{1990, 2} is 1990 / 10^2, printed as 19.9; bytes become base64, and NaN becomes null.
    rs.push_back(StatementResult::make_rows(
        {"i", "t", "e"}, {0, 2, kNoTypeCode},
        {{Value::decimal(Decimal{1990, 2}), Value::bytes("hi"), Value::real(std::nan(""))},
         {Value::decimal(Decimal{1, 0}), Value::bytes(""), Value::timestamp(1000)}}));
    rs.push_back(StatementResult::affected(1, 7));
    rs.push_back(StatementResult::affected(0));
    rs.push_back(StatementResult::ddl());
    rs.push_back(StatementResult::transaction());
    rs.push_back(StatementResult::with_notices(StatementResult::affected(1), {"careful"}));
    // An empty notice list must leave out the key.
    rs.push_back(StatementResult::with_notices(StatementResult::affected(1), {}));
    EXPECT_EQ(base::to_json(json::results_to_json(std::move(rs))),
              R"([{"columns":["i","t","e"],"types":["INT","TEXT",null],"rows":[[19.9,"aGk=",null],[1.0,"",1000]]},)"
              R"({"affected":1,"last_insert_id":7},{"affected":0},{"ddl":true},{"transaction":true},)"
              R"({"affected":1,"notices":["careful"]},{"affected":1}])");
}

TEST(JsonResults, DoubleLayout) {
    // Fixed notation covers 1e-5 up to 1e15; 1e-6 and 1e16 switch to exponents.
    struct Case {
        double v;
        const char* text;
    } cases[] = {{3.0, "3.0"},       {150, "150.0"},    {1e15, "1000000000000000.0"}, {12.34, "12.34"},
                 {0.001234, "0.001234"}, {1e-5, "0.00001"}, {1e16, "1e+16"},          {1.5e16, "1.5e+16"},
                 {1e-6, "1e-6"},     {1.5e-7, "1.5e-7"}, {0.0, "0.0"},             {-0.0, "-0.0"}};
    for (const auto& c : cases) EXPECT_EQ(base::to_json(json::value_to_json(Value::real(c.v))), c.text);
}

}  // namespace
}  // namespace sql
