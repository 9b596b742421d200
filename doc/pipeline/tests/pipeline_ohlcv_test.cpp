/*
 * Runs $ohlcv over ticks given as JSON and compares the candles as exact text, which pins member
 * order, number form and bucket times. The helper parses a single stage, applies it and turns a
 * failure of either step into "ERR:" text. The budget test calls the operator directly for its
 * large run, so it can look at a few candles out of a million without writing them all out.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_ohlcv.h"
#include "doc/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// stage must be one $ohlcv object: it is wrapped into a one-element pipeline and then read as an
// OhlcvStage without a check of its type.
std::string run(std::string_view stage, std::string_view docs) {
    auto p = parse_pipeline(J(std::string("[") + std::string(stage) + "]"));
    if (!p) return "ERR:" + p.error().message();
    const auto& st = p->front();
    DocList in = J(docs).as_array();
    auto r = stage_ohlcv(std::move(in), st.as<OhlcvStage>());
    if (!r) return "ERR:" + r.error().message();
    return base::Document(base::Array(*r)).to_json();
}

TEST(Ohlcv, CandlesPerSymbolAndBucket) {
    // Time decides open and close, not input order. 1714557600000 is 10:00:00Z, the same moment as
    // the tick at 100; that one comes first in the input, so it gives the open, and 10:59:59.999
    // gives the close 3. The text price "9" is dropped, so "a" has no 11:00 candle, while the text
    // volume "x" leaves the tick in and adds 0. "B" sorts before "a" by byte value.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","volume":"v","symbol":"s","interval":"1h"}})",
                  R"([{"s":"a","t":"2024-05-01T10:59:59.999Z","p":3,"v":1},{"s":"a","t":"2024-05-01T10:00:00Z","p":100},
                      {"s":"B","t":"2024-05-01T11:00:00Z","p":2.5,"v":"x"},{"s":"a","t":"2024-05-01T11:00:00Z","p":"9"},
                      {"s":"a","t":1714557600000,"p":1}])"),
              R"([{"symbol":"B","time":"2024-05-01T11:00:00Z","open":2.5,"high":2.5,"low":2.5,"close":2.5,"volume":0.0,"count":1},)"
              R"({"symbol":"a","time":"2024-05-01T10:00:00Z","open":100.0,"high":100.0,"low":1.0,"close":3.0,"volume":1.0,"count":3}])");
    // The ticks fall into the 10:00 and 10:30 buckets; the two between repeat the close 1 with
    // count 0. Without symbol and volume in the spec, the candles lack those members.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"10m","fill":"previous"}})",
                  R"([{"t":"2024-05-01T10:30:00Z","p":2},{"t":"2024-05-01T10:03:00Z","p":1}])"),
              R"([{"time":"2024-05-01T10:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":1},)"
              R"({"time":"2024-05-01T10:10:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":0},)"
              R"({"time":"2024-05-01T10:20:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":0},)"
              R"({"time":"2024-05-01T10:30:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])");
    // Month buckets follow the calendar: one hour before February still belongs to the candle of
    // January 1st.
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"1M"}})",
                  R"([{"t":"2024-01-31T23:00:00Z","p":1},{"t":"2024-02-01T00:00:00Z","p":2}])"),
              R"([{"time":"2024-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":1},)"
              R"({"time":"2024-02-01T00:00:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1}])");
}

TEST(Ohlcv, GapWalkBudget) {
    // 1,000,000 minutes are walked: a candle each, the ends holding the ticks and every minute
    // between carrying the close; one minute more is refused, with no candle returned.
    auto p = parse_pipeline(J(R"([{"$ohlcv":{"time":"t","price":"p","interval":"1m","fill":"previous"}}])"));
    ASSERT_TRUE(p);
    // 59999940000 ms is minute 999999, so minutes 0 to 999999 make exactly 1000000 buckets. The
    // refused run below ends at 60000000000 ms, minute 1000000, one bucket more.
    auto walked = stage_ohlcv(J(R"([{"t":0,"p":1},{"t":59999940000,"p":2}])").as_array(), p->front().as<OhlcvStage>());
    ASSERT_TRUE(walked) << walked.error().message();
    // Must stop the test on a mismatch, since element 999998, the last filled gap, is read next.
    ASSERT_EQ(walked->size(), 1000000u);
    EXPECT_EQ(walked->front().to_json(),
              R"({"time":"1970-01-01T00:00:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":1})");
    EXPECT_EQ((*walked)[999998].to_json(),
              R"({"time":"1971-11-26T10:38:00Z","open":1.0,"high":1.0,"low":1.0,"close":1.0,"count":0})");
    EXPECT_EQ(walked->back().to_json(),
              R"({"time":"1971-11-26T10:39:00Z","open":2.0,"high":2.0,"low":2.0,"close":2.0,"count":1})");
    EXPECT_EQ(run(R"({"$ohlcv":{"time":"t","price":"p","interval":"1m","fill":"previous"}})", R"([{"t":0,"p":1},{"t":60000000000,"p":1}])"),
              "ERR:invalid query: $ohlcv gap fill would walk more than 1000000 buckets; widen the interval or narrow the time range");
}

}  // namespace
