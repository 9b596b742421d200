/*
 * Feeds small JSON inputs through the $fill, $densify and $ohlcv stages and compares the result as
 * JSON text. Each case goes through run(), which parses the stage as a one-stage pipeline, calls
 * the matching stage function and serialises what comes back. Parse and stage errors return as
 * text starting with "ERR:", so successes and refusals are checked alike. Because text is
 * compared, member order and number form count: 20 and 20.0 are different results.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "src/pipeline/pipeline_densify.h"
#include "src/pipeline/pipeline_fill.h"
#include "src/pipeline/pipeline_ohlcv.h"
#include "src/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

// A parse failure marks the test as failed but does not stop it, since EXPECT_TRUE is not fatal;
// the empty document lets the run go on.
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
    std::expected<DocList, tavri::EngineError> r;
    // Whatever is neither $fill nor $densify is treated as $ohlcv, so a test for another stage
    // needs its own branch here.
    if (st.is<FillStage>()) r = stage_fill(std::move(in), st.as<FillStage>());
    else if (st.is<DensifyStage>()) r = stage_densify(std::move(in), st.as<DensifyStage>());
    else r = stage_ohlcv(std::move(in), st.as<OhlcvStage>());
    if (!r) return "ERR:" + r.error().message();
    return base::Document(base::Array(*r)).to_json();
}

TEST(Fill, ConstantLocfAndLinear) {
    // A constant replaces null and missing members but not the empty string. A member that was
    // missing is appended at the end, hence "b" before "a" in the last document.
    EXPECT_EQ(run(R"({"$fill":{"output":{"a":{"value":0},"b":{"value":null}}}})", R"([{"a":null},{"a":""},{"b":1}])"),
              R"([{"a":0,"b":null},{"a":"","b":null},{"b":1,"a":0}])");
    // The output follows the sort field. The null at t=1 stays because no earlier value exists to
    // carry; t=2.5 and t=3 take the 5 from t=2, and t=5 takes the 7 from t=4.
    EXPECT_EQ(run(R"({"$fill":{"sortBy":{"t":1},"output":{"v":{"method":"locf"}}}})",
                  R"([{"t":3},{"t":1,"v":null},{"t":2,"v":5},{"t":5,"v":null},{"t":4,"v":7},{"t":2.5,"v":null}])"),
              R"([{"t":1,"v":null},{"t":2,"v":5},{"t":2.5,"v":5},{"t":3,"v":5},{"t":4,"v":7},{"t":5,"v":7}])");
    // The anchors are t=1 (10) and t=4 (40), so t=2 gets 10 + 30 * 1/3 = 20.0 and t=3 gets 30.0.
    // The string at t=2.5 is kept and is no anchor. After the last anchor nothing is filled, and
    // the document without a sort value comes first, unchanged.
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

TEST(Densify, NumericGrids) {
    // The upper bound is exclusive: the grid is 0 and 5, without 10. The existing 7 is merged in
    // order and the non-numeric value goes last.
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":5,"bounds":[0,10]}}})", R"([{"x":7},{"x":"s"}])"),
              R"([{"x":0},{"x":5},{"x":7},{"x":"s"}])");
    // Equal bounds give an empty grid, and a document outside the bounds is still kept.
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

TEST(Densify, DatesAndNumericBoundsWithUnit) {
    // The numeric bound 0 counts as epoch milliseconds. The grid is 0, 500 and 1000, with 1500
    // excluded; 500 matches the existing document and is not generated again.
    EXPECT_EQ(run(R"({"$densify":{"field":"t","range":{"step":500,"unit":"millisecond","bounds":[0,"1970-01-01T00:00:01.500Z"]}}})",
                  R"([{"t":"1970-01-01T00:00:00.500Z"}])"),
              R"([{"t":"1970-01-01T00:00:00Z"},{"t":"1970-01-01T00:00:00.500Z"},{"t":"1970-01-01T00:00:01Z"}])");
    // Unit names are case-sensitive, and the refusal comes even with no input documents.
    EXPECT_EQ(run(R"({"$densify":{"field":"t","range":{"step":1,"unit":"Second","bounds":"full"}}})", "[]"),
              "ERR:invalid pipeline: $densify unit 'Second' not supported (fixed units only: millisecond/second/minute/hour/day/week)");
}

TEST(Densify, BudgetBoundary) {
    // Without input there is no partition to fill, so even a huge range yields nothing.
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":1,"bounds":[0,1000000]}}})", "[]"), "[]");
    // The bounds 0 to 1000000 hold exactly 1,000,000 grid values, the most allowed. Only the first
    // 15 characters are compared because the output is so long.
    auto ok = run(R"({"$densify":{"field":"x","range":{"step":1,"bounds":[0,1000000]}}})", R"([{"x":0}])");
    EXPECT_EQ(ok.substr(0, 15), R"([{"x":0},{"x":1)");
    // One grid value more is refused, although x=0 exists and only 1,000,000 documents would be
    // new: the budget counts grid values, not new documents.
    EXPECT_EQ(run(R"({"$densify":{"field":"x","range":{"step":1,"bounds":[0,1000001]}}})", R"([{"x":0}])"),
              "ERR:invalid query: $densify would generate more than 1000000 values; narrow the bounds, raise the step or partition less");
}

TEST(Ohlcv, CandlesPerSymbolAndBucket) {
    // Symbol "a" has two prices at 10:00, as the number 1714557600000 is that same instant. The
    // earlier in input order, 100, is the open, and 3 at 10:59:59.999 is the close. The string
    // price "9" yields no candle, and the string volume "x" adds 0. "B" sorts before "a".
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","volume":"v","symbol":"s","interval":"1h"}})",
                  R"([{"s":"a","t":"2024-05-01T10:59:59.999Z","p":3,"v":1},{"s":"a","t":"2024-05-01T10:00:00Z","p":100},
                      {"s":"B","t":"2024-05-01T11:00:00Z","p":2.5,"v":"x"},{"s":"a","t":"2024-05-01T11:00:00Z","p":"9"},
                      {"s":"a","t":1714557600000,"p":1}])"),
              R"([{"symbol":"B","time":"2024-05-01T11:00:00Z","open":2.5,"high":2.5,"low":2.5,"close":2.5,"volume":0.0,"count":1},)"
              R"({"symbol":"a","time":"2024-05-01T10:00:00Z","open":100.0,"high":100.0,"low":1.0,"close":3.0,"volume":1.0,"count":3}])");
    // The two empty buckets repeat the previous close in all four prices and have count 0. Symbol
    // and volume are absent because the stage names neither.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"10m","fill":"previous"}})",
                  R"([{"t":"2024-05-01T10:30:00Z","p":2},{"t":"2024-05-01T10:03:00Z","p":1}])"),
              R"([{"time":"2024-05-01T10:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":1},)"
              R"({"time":"2024-05-01T10:10:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":0},)"
              R"({"time":"2024-05-01T10:20:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":0},)"
              R"({"time":"2024-05-01T10:30:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])");
    // "1M" is a calendar month, unlike "1m" for a minute, so January 31 falls into the candle that
    // starts on January 1.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"1M"}})",
                  R"([{"t":"2024-01-31T23:00:00Z","p":1},{"t":"2024-02-01T00:00:00Z","p":2}])"),
              R"([{"time":"2024-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":1},)"
              R"({"time":"2024-02-01T00:00:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])");
}

TEST(Ohlcv, GapWalkBudget) {
    // 1,000,000 minutes are walked; one more is refused, with no candle returned.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"1m","fill":"previous"}})",
                  R"([{"t":0,"p":1},{"t":59999940000,"p":1}])").substr(0, 2), "[{");
    // 60000000000 ms is minute 1,000,000, which makes 1,000,001 buckets counting minute 0; the
    // case above ends at minute 999,999.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"1m","fill":"previous"}})", R"([{"t":0,"p":1},{"t":60000000000,"p":1}])"),
              "ERR:invalid query: $ohlcv gap fill would walk more than 1000000 buckets; widen the interval or narrow the time range");
}

}  // namespace
