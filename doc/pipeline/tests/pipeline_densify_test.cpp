/*
 * Checks $densify from JSON text to JSON text: run() parses one stage, feeds it the input
 * documents and returns either the output or the refusal with "ERR:" in front. Whole strings are
 * compared in nearly all cases, so the order of documents and fields and the way a number is
 * written all count. The cases cover numeric and date grids, partitions and the limit on grid
 * size.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_densify.h"
#include "doc/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

// A text that does not parse fails the test without stopping it; the caller goes on with a default
// document.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

std::string run(std::string_view stage, std::string_view docs) {
    auto p = parse_pipeline(J(std::string("[") + std::string(stage) + "]"));
    if (!p) return "ERR:" + p.error().message();
    const auto& st = p->front();
    DocList in = J(docs).as_array();
    auto r = stage_densify(std::move(in), st.as<DensifyStage>());
    if (!r) return "ERR:" + r.error().message();
    return base::Document(base::Array(*r)).to_json();
}

// An explicit upper bound is left out: [0,10] by 5 gives 0 and 5 but not 10, and [5,5] gives
// nothing. A "full" range includes its largest value, so 2 is generated for p 1.
TEST(Densify, NumericGrids) {
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":5,"bounds":[0,10]}}})", R"([{"x":7},{"x":"s"}])"),
              R"([{"x":0},{"x":5},{"x":7},{"x":"s"}])");
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":5,"bounds":[5,5]}}})", R"([{"x":1}])"), R"([{"x":1}])");
    // Full bounds span every partition; 1 and 1.0 are two partitions; a missing partition field
    // is the null partition and the generated documents carry it as null.
    EXPECT_EQ(run(R"({"$densify":{"field":"a.x","partitionByFields":["p"],"range":{"step":1,"bounds":"full"}}})",
                  R"([{"p":1,"a":{"x":0}},{"p":1.0,"a":{"x":1}},{"a":{"x":2}}])"),
              R"([{"p":1,"a":{"x":0}},{"a":{"x":1},"p":1},{"a":{"x":2},"p":1},{"a":{"x":0},"p":1.0},{"p":1.0,"a":{"x":1}},)"
              R"({"a":{"x":2},"p":1.0},{"a":{"x":0},"p":null},{"a":{"x":1},"p":null},{"a":{"x":2}}])");
    // Repeated addition: 0.30000000000000004 is not 0.3.
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":0.1,"bounds":[0,0.35]}}})", R"([{"x":0},{"x":0.3}])"),
              R"([{"x":0},{"x":0.1},{"x":0.2},{"x":0.3},{"x":0.30000000000000004}])");
}

// Steps of 500 ms from 0 give 0, 500 and 1000. 1500 is the excluded bound, and 500 is already in
// the input, so it is not added twice.
TEST(Densify, DatesAndNumericBoundsWithUnit) {
    EXPECT_EQ(run(R"({"$densify":{"field":"t","range":{"step":500,"unit":"millisecond","bounds":[0,"1970-01-01T00:00:01.500Z"]}}})",
                  R"([{"t":"1970-01-01T00:00:00.500Z"}])"),
              R"([{"t":"1970-01-01T00:00:00Z"},{"t":"1970-01-01T00:00:00.500Z"},{"t":"1970-01-01T00:00:01Z"}])");
    EXPECT_EQ(run(R"({"$densify":{"field":"t","range":{"step":1,"unit":"Second","bounds":"full"}}})", "[]"),
              "ERR:invalid pipeline: $densify unit 'Second' not supported (fixed units only: millisecond/second/minute/hour/day/week)");
}

// A grid point counts even when a document already holds it: 0 to 1000000 is exactly 1,000,000
// points and passes, while one more is refused although x 0 exists. Empty input has no partition
// to fill.
TEST(Densify, BudgetBoundary) {
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":1,"bounds":[0,1000000]}}})", "[]"), "[]");
    auto ok = run(R"({"$densify":{"field":"x","range":{"step":1,"bounds":[0,1000000]}}})", R"([{"x":0}])");
    EXPECT_EQ(ok.substr(0, 15), R"([{"x":0},{"x":1)");
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":1,"bounds":[0,1000001]}}})", R"([{"x":0}])"),
              "ERR:invalid query: $densify would generate more than 1000000 values; narrow the bounds, raise the step or partition less");
}

}  // namespace
