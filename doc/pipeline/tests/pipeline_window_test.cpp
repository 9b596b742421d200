#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_window.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Parses {"$setWindowFields": spec} and runs it over the documents; "ERR:" and the message on
// a refusal.
std::string run(std::string_view spec, std::string_view docs) {
    auto p = parse_pipeline(J(std::string("[{\"$setWindowFields\":") + std::string(spec) + "}]"));
    if (!p) return "ERR:" + p.error().message();
    auto r = stage_set_window_fields(J(docs).as_array(), p->front().as<SetWindowFieldsStage>());
    if (!r) return "ERR:" + r.error().message();
    return base::Document(base::Array(*r)).to_json();
}

TEST(SetWindowFields, RanksTieOnEqualKeysAndNumbersOfOneValue) {
    EXPECT_EQ(run(R"({"sortBy":{"v":1},"output":{"r":{"$rank":{}},"d":{"$denseRank":{}},"n":{"$documentNumber":{}}}})",
                  R"([{"v":20},{"v":10},{"v":30},{"v":20}])"),
              R"([{"v":10,"r":1,"d":1,"n":1},{"v":20,"r":2,"d":2,"n":2},{"v":20,"r":2,"d":2,"n":3},{"v":30,"r":4,"d":3,"n":4}])");
    // 1 and 1.0 tie; a missing sort field ties with null.
    EXPECT_EQ(run(R"({"sortBy":{"v":1},"output":{"r":{"$rank":1}}})", R"([{"v":1},{"v":1.0},{},{"v":null}])"),
              R"([{"r":1},{"v":null,"r":1},{"v":1,"r":3},{"v":1.0,"r":3}])");
}

TEST(SetWindowFields, PartitionsKeepFirstArrivalOrderAndMergeOneAndOnePointZero) {
    EXPECT_EQ(run(R"({"partitionBy":"$p","output":{"s":{"$sum":"$x"}}})",
                  R"([{"p":2,"x":1},{"p":1,"x":2},{"p":2.0,"x":3},{"x":4},{"p":null,"x":5}])"),
              R"([{"p":2,"x":1,"s":4},{"p":2.0,"x":3,"s":4},{"p":1,"x":2,"s":2},{"x":4,"s":9},{"p":null,"x":5,"s":9}])");
}

TEST(SetWindowFields, ShiftTakesNeighboursOrDefault) {
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"next":{"$shift":{"output":"$x","by":1}},
                     "prev":{"$shift":{"output":"$x","by":-1,"default":"$x"}},"self":{"$shift":{"output":"$x","by":0}}}})",
                  R"([{"t":1,"x":"a"},{"t":2,"x":"b"}])"),
              R"([{"t":1,"x":"a","next":"b","prev":"$x","self":"a"},{"t":2,"x":"b","next":null,"prev":"a","self":"b"}])");
}

TEST(SetWindowFields, DocumentWindows) {
    const char* docs = R"([{"t":1,"x":1},{"t":2,"x":2},{"t":3,"x":4}])";
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"s":{"$sum":"$x","window":{"documents":[-1,1]}}}})", docs),
              R"([{"t":1,"x":1,"s":3},{"t":2,"x":2,"s":7},{"t":3,"x":4,"s":6}])");
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"s":{"$sum":"$x","window":{"documents":["unbounded","current"]}}}})", docs),
              R"([{"t":1,"x":1,"s":1},{"t":2,"x":2,"s":3},{"t":3,"x":4,"s":7}])");
    // An inverted window is empty: the finish of a fresh state.
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"s":{"$sum":"$x","window":{"documents":[2,1]}},
                     "a":{"$avg":"$x","window":{"documents":[2,1]}},"p":{"$push":"$x","window":{"documents":[2,1]}}}})",
                  R"([{"t":1,"x":1}])"),
              R"([{"t":1,"x":1,"s":0,"a":null,"p":[]}])");
    // Offsets at the ends of the 64-bit range act like the partition's ends.
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"c":{"$count":{},"window":{"documents":[-9223372036854775808,9223372036854775807]}}}})",
                  docs),
              R"([{"t":1,"x":1,"c":3},{"t":2,"x":2,"c":3},{"t":3,"x":4,"c":3}])");
}

TEST(SetWindowFields, RangeWindows) {
    EXPECT_EQ(run(R"({"sortBy":{"v":1},"output":{"c":{"$push":"$v","window":{"range":[-1,1]}},
                     "e":{"$count":{},"window":{"range":[1,-1]}}}})",
                  R"([{"v":4},{"v":1},{"v":2},{"v":"x"}])"),
              R"([{"v":1,"c":[1,2],"e":0},{"v":2,"c":[1,2],"e":0},{"v":4,"c":[4],"e":0},{"v":"x","c":null,"e":null}])");
    // With a unit, date texts are their instants: the previous 24 hours up to now.
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"n":{"$count":{},"window":{"range":[-1,0],"unit":"day"}}}})",
                  R"([{"t":"2024-01-01T00:00:00Z"},{"t":"2024-01-01T12:00:00Z"},{"t":"2024-01-02T00:00:00Z"},{"t":"2024-01-02T00:00:01Z"}])"),
              R"([{"t":"2024-01-01T00:00:00Z","n":1},{"t":"2024-01-01T12:00:00Z","n":2},{"t":"2024-01-02T00:00:00Z","n":3},{"t":"2024-01-02T00:00:01Z","n":3}])");
}

TEST(SetWindowFields, OutputsReadTheDocumentsAsTheyEntered) {
    EXPECT_EQ(run(R"({"sortBy":{"t":1},"output":{"x":{"$sum":1},"y":{"$sum":"$x"}}})", R"([{"t":1,"x":5}])"),
              R"([{"t":1,"x":1,"y":5}])");
    EXPECT_EQ(run(R"({"output":{"a.b":{"$count":{}}}})", R"([{}])"), R"([{"a":{"b":1}}])");
}

TEST(SetWindowFields, SpecificationRefusals) {
    struct Case {
        const char* spec;
        const char* message;
    } cases[] = {
        {R"(1)", "$setWindowFields must be an object"},
        {R"({})", "$setWindowFields requires an 'output' object"},
        {R"({"output":{}})", "$setWindowFields 'output' must define at least one field"},
        {R"({"output":{"a":1}})", "$setWindowFields output 'a' must be an object"},
        {R"({"output":{"a":{"window":1}}})", "window must be an object"},
        {R"({"output":{"a":{"window":{"range":[1]}}}})", "window 'range' must be a [lo, hi] pair"},
        {R"({"output":{"a":{"window":{"range":[0,1],"unit":"days"}}}})",
         "window unit 'days' not supported (fixed units only: millisecond/second/minute/hour/day/week)"},
        {R"({"output":{"a":{"window":{"range":["x",1]}}}})", "range bound must be a number, \"unbounded\" or \"current\", got \"x\""},
        {R"({"output":{"a":{"window":{"range":[null,1]}}}})", "range bound must be a number or \"unbounded\"/\"current\""},
        {R"({"output":{"a":{"window":{}}}})", "window must be { documents: [lo, hi] } or { range: [lo, hi], unit? }"},
        {R"({"output":{"a":{"window":{"documents":[1,2,3]}}}})", "window 'documents' must be a [lo, hi] pair"},
        {R"({"output":{"a":{"window":{"documents":[1.5,2]}}}})", "window bound must be an integer offset or \"unbounded\"/\"current\""},
        {R"({"output":{"a":{"window":{"documents":[1.0,2]}}}})", "window bound must be an integer offset or \"unbounded\"/\"current\""},
        {R"({"output":{"a":{"window":{"documents":[0,"now"]}}}})", "window bound must be a number, \"unbounded\" or \"current\", got \"now\""},
        {R"({"output":{"a":{"window":{"documents":[0,1]}}}})", "$setWindowFields output 'a' has no operator"},
        {R"({"output":{"a":{"$sum":1,"$avg":1}}})", "$setWindowFields output 'a' must have exactly one operator"},
        {R"({"output":{"a":{"$rank":{}}}})", "$setWindowFields '$rank' requires 'sortBy'"},
        {R"({"sortBy":{"t":1},"output":{"a":{"$shift":1}}})", "$shift must be an object { output, by, default? }"},
        {R"({"sortBy":{"t":1},"output":{"a":{"$shift":{"by":1}}}})", "$shift requires 'output'"},
        {R"({"sortBy":{"t":1},"output":{"a":{"$shift":{"output":"$x","by":1.0}}}})", "$shift requires integer 'by'"},
        {R"({"output":{"a":{"$median":1}}})", "unknown accumulator: $median"},
        {R"({"sortBy":{"a":1,"b":1},"output":{"a":{"$sum":1,"window":{"range":[0,1]}}}})",
         "a range window requires exactly one ascending sortBy field"},
        {R"({"sortBy":{"a":-1},"output":{"a":{"$sum":1,"window":{"range":[0,1]}}}})",
         "a range window requires exactly one ascending sortBy field"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.spec, "[]"), std::string("ERR:invalid pipeline: ") + c.message) << c.spec;
    // Accepted: range bounds with a fraction, a numeric unit (ignored), "unit" beside
    // "documents", "range" winning over "documents", and a range window on a rank output.
    for (const char* ok : {R"({"sortBy":{"t":1},"output":{"a":{"$sum":1,"window":{"range":[-1.5,0.5],"unit":3}}}})",
                           R"({"output":{"a":{"$sum":1,"window":{"documents":[0,1],"unit":"bogus"}}}})",
                           R"({"sortBy":{"t":1},"output":{"a":{"$sum":1,"window":{"range":[0,1],"documents":"x"}}}})",
                           R"({"sortBy":{"a":1,"b":1},"output":{"a":{"$rank":1,"window":{"range":[0,1]}}}})"})
        EXPECT_EQ(run(ok, "[]"), "[]") << ok;
}

// A $push over the whole partition hands every document an array of the partition's size, so
// n documents collect n*n values: 3,162 stay within the 10,000,000 budget, 3,163 exceed it and
// the run gives only the error.
TEST(SetWindowFields, PushOverWholePartitionStopsAtTheBudget) {
    auto p = parse_pipeline(J(R"([{"$setWindowFields":{"output":{"all":{"$push":"$x"}}}}])"));
    ASSERT_TRUE(p);
    const auto& st = p->front().as<SetWindowFieldsStage>();
    auto docs = [](size_t n) {
        std::vector<base::Document> v;
        v.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            base::Object o;
            o.push_back_unchecked("x", base::Document::integer(static_cast<int64_t>(i)));
            v.emplace_back(std::move(o));
        }
        return v;
    };
    {
        auto r = stage_set_window_fields(docs(3162), st);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 3162u);
        const auto* all = r->back().get("all");
        ASSERT_TRUE(all && all->is_array());
        EXPECT_EQ(all->as_array().size(), 3162u);
    }
    auto r = stage_set_window_fields(docs(3163), st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid query: $setWindowFields would produce more than 10000000 collected values; bound the window or "
              "partition the input");
}

}  // namespace
