/*
 * Checks the three ways $fill supplies a missing or null field: a constant, the last value carried
 * forward, and linear interpolation between neighbours. run() parses one stage and returns the
 * filled documents as JSON. With sortBy the output comes back in sort order, so the expected lists
 * are not in input order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_fill.h"
#include "doc/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// stage_fill hands back a plain list, so "ERR:" can come only from the parse.
std::string run(std::string_view stage, std::string_view docs) {
    auto p = parse_pipeline(J(std::string("[") + std::string(stage) + "]"));
    if (!p) return "ERR:" + p.error().message();
    const auto& st = p->front();
    DocList in = J(docs).as_array();
    auto r = stage_fill(std::move(in), st.as<FillStage>());
    return base::Document(base::Array(r)).to_json();
}

// Null and missing are filled, an empty string is not. A null keeps its place in the document when
// replaced, while a missing field is appended, even when the constant itself is null.
TEST(Fill, ConstantLocfAndLinear) {
    EXPECT_EQ(run(R"({"$fill":{"output":{"a":{"value":0},"b":{"value":null}}}})", R"([{"a":null},{"a":""},{"b":1}])"),
              R"([{"a":0,"b":null},{"a":"","b":null},{"b":1,"a":0}])");
    // t 1 comes before any value and keeps its null; 2.5 and 3 take the 5 from t 2.
    EXPECT_EQ(run(R"({"$fill":{"sortBy":{"t":1},"output":{"v":{"method":"locf"}}}})",
                  R"([{"t":3},{"t":1,"v":null},{"t":2,"v":5},{"t":5,"v":null},{"t":4,"v":7},{"t":2.5,"v":null}])"),
              R"([{"t":1,"v":null},{"t":2,"v":5},{"t":2.5,"v":5},{"t":3,"v":5},{"t":4,"v":7},{"t":5,"v":7}])");
    // Between (1, 10) and (4, 40), t 2 gets 10 + 30 * 1/3 = 20.0, written as a double. The string
    // at 2.5 is neither filled nor used as an anchor, and gaps outside the anchors stay open.
    EXPECT_EQ(run(R"({"$fill":{"sortBy":{"t":1},"output":{"v":{"method":"linear"}}}})",
                  R"([{"t":1,"v":10},{"t":2,"v":null},{"t":2.5,"v":"s"},{"t":3},{"v":null},{"t":4,"v":40},{"t":5}])"),
              R"([{"v":null},{"t":1,"v":10},{"t":2,"v":20.0},{"t":2.5,"v":"s"},{"t":3,"v":30.0},{"t":4,"v":40},{"t":5}])");
    // Date sort values interpolate on their milliseconds; anchors with one sort value fill nothing.
    EXPECT_EQ(run(R"({"$fill":{"partitionBy":"$p","sortBy":{"t":1},"output":{"v":{"method":"linear"}}}})",
                  R"([{"p":1,"t":"2024-01-01T00:00:00Z","v":0},{"p":1,"t":"2024-01-01T06:00:00Z"},{"p":1,"t":"2024-01-02T00:00:00Z","v":4},
                      {"p":2,"t":1,"v":1},{"p":2,"t":1},{"p":2,"t":1,"v":3}])"),
              R"([{"p":1,"t":"2024-01-01T00:00:00Z","v":0},{"p":1,"t":"2024-01-01T06:00:00Z","v":1.0},{"p":1,"t":"2024-01-02T00:00:00Z","v":4},)"
              R"({"p":2,"t":1,"v":1},{"p":2,"t":1},{"p":2,"t":1,"v":3}])");
}

}  // namespace
