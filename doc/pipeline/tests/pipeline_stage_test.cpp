#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_stage.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

std::string refusal(std::string_view pipeline) {
    auto r = parse_pipeline(J(pipeline));
    if (r) return "parsed";
    return r.error().message();
}

}  // namespace

TEST(ParsePipeline, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"$match":{}})", "pipeline must be an array"},
        {"[5]", "each pipeline stage must be an object"},
        {"[{}]", "each pipeline stage must have exactly one key"},
        {R"([{"$match":{},"$limit":1}])", "each pipeline stage must have exactly one key"},
        {R"([{"$set":{}}])", "unknown stage: $set"},
        {R"([{"$Match":{}}])", "unknown stage: $Match"},
        {R"([{"$limit":0}])", "$limit must be a positive integer"},
        {R"([{"$limit":2.0}])", "$limit must be a positive integer"},
        {R"([{"$skip":-1}])", "$skip must be a non-negative integer"},
        {R"([{"$skip":"3"}])", "$skip must be a non-negative integer"},
        {R"([{"$count":1}])", "$count must be a string"},
        {R"([{"$sort":{"a":2}}])", "sort direction must be 1 or -1"},
        {R"([{"$sort":[]}])", "$sort must be an object"},
        {R"([{"$project":1}])", "$project must be an object"},
        {R"([{"$unwind":"a"}])", "$unwind must be a string or object"},
        {R"([{"$unwind":{"path":"a"}}])", "$unwind path must start with $"},
        {R"([{"$unwind":{}}])", "$unwind requires 'path' string"},
        {R"([{"$addFields":1}])", "$addFields must be an object"},
        {R"([{"$lookup":{"from":"b","localField":"x","foreignField":"y"}}])", "$lookup requires 'as' string"},
        {R"([{"$out":1}])", "$out must be a collection name string"},
        {R"([{"$limit":1},{"$geoNear":{"near":[0,0],"key":"p","distanceField":"d"}}])",
         "$geoNear must be the first stage in the pipeline"},
        {R"([{"$geoNear":{"near":[0,0],"key":"p","distanceField":"d","bad":1}}])", "$geoNear: unsupported option 'bad'"},
        {R"([{"$geoNear":{"near":[0,0],"key":"p","distanceField":"d","maxDistance":-1}}])",
         "$geoNear maxDistance must be a non-negative number of meters"},
        {R"([{"$facet":{}}])", "$facet must define at least one field"},
        {R"([{"$facet":{"a":5}}])", "$facet field 'a' must be an array of stages"},
        {R"([{"$facet":{"a":[{"$out":"x"}]}}])", "$facet sub-pipeline 'a' may not contain $facet or $out"},
        {R"([{"$fill":{"output":{"a":{"method":"zero"}},"sortBy":{"t":1}}}])",
         "$fill output 'a': unknown method Some(\"zero\") (expected \"locf\" or \"linear\")"},
        {R"([{"$fill":{"output":{"a":{"method":3}},"sortBy":{"t":1}}}])",
         "$fill output 'a': unknown method None (expected \"locf\" or \"linear\")"},
        {R"([{"$fill":{"output":{"a":{"method":"linear"}},"sortBy":{"t":1,"u":1}}}])",
         "$fill method 'linear' requires exactly one sortBy field"},
        {R"([{"$fill":{"output":{"a":{"method":"locf"}}}}])", "$fill with method locf/linear requires 'sortBy'"},
        {R"([{"$densify":{"field":"t","range":{"step":0,"bounds":"full"}}}])", "$densify range 'step' must be > 0"},
        {R"([{"$densify":{"field":"t","range":{"step":1,"unit":"days","bounds":"full"}}}])",
         "$densify unit 'days' not supported (fixed units only: millisecond/second/minute/hour/day/week)"},
        {R"([{"$densify":{"field":"t","range":{"step":1,"bounds":[5,1]}}}])", "$densify bounds must be [lo, hi] with lo <= hi"},
        {R"([{"$densify":{"field":"t","range":{"step":1,"bounds":"all"}}}])",
         "$densify range 'bounds' must be \"full\", \"partition\" or [lo, hi]"},
        {R"([{"$dateHistogram":{"field":"t","interval":"2M"}}])",
         "$dateHistogram: unsupported interval '2M' (try '1m', '5m', '1h', '1d', '1w', '1M', '1y', or 'minute'/'hour'/...)"},
        {R"([{"$ohlcv":{"time":"t","price":"p","interval":"1h","fill":"x"}}])",
         "$ohlcv: unknown fill mode 'x' (expected 'previous' or 'none')"},
        {R"([{"$shortestPath":{"restrictSearchWithMatch":{"$and":5}}}])", "parsed-filter-error"},
    };
    for (const auto& [p, msg] : cases) {
        std::string got = refusal(p);
        if (std::string(msg) == "parsed-filter-error") {
            // The filter is validated before 'from' is looked at.
            EXPECT_EQ(got.find("$shortestPath requires"), std::string::npos) << got;
            EXPECT_NE(got, "parsed");
            continue;
        }
        EXPECT_EQ(got, std::string("invalid pipeline: ") + msg) << p;
    }
}

TEST(ParsePipeline, AcceptedShapesAndExpansions) {
    auto empty = parse_pipeline(J("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(parse_pipeline(J(R"([{"$match":5},{"$skip":0},{"$limit":"+5"}])")).has_value());
    auto ok = parse_pipeline(J(R"([{"$match":5},{"$skip":0}])"));
    ASSERT_TRUE(ok);

    auto geo = parse_pipeline(J(R"([{"$geoNear":{"near":[1,2],"key":"p","distanceField":"d","query":{"a":1}}}])"));
    ASSERT_TRUE(geo);
    ASSERT_EQ(geo->size(), 2u);
    EXPECT_EQ((*geo)[0].as<MatchStage>().filter.to_json(),
              R"({"$and":[{"a":1},{"p":{"$near":{"$geometry":{"type":"Point","coordinates":[1.0,2.0]}}}}]})");
    EXPECT_TRUE((*geo)[1].is<GeoNearStage>());

    auto lk = parse_pipeline(J(R"([{"$lookup":{"from":"b","localField":"x","foreignField":"y","as":"j",
                                   "localFields":["l1",2,"l3"],"foreignFields":["f1","f2"]}}])"));
    ASSERT_TRUE(lk);
    const auto& extra = (*lk)[0].as<LookupStage>().extra_keys;
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0], (std::pair<std::string, std::string>{"l1", "f1"}));

    auto h0 = parse_pipeline(J(R"([{"$dateHistogram":{"field":"t","interval":"1d","min_doc_count":0,"count_field":5}}])"));
    ASSERT_TRUE(h0);
    ASSERT_EQ(h0->size(), 2u);
    EXPECT_EQ((*h0)[0].as<GroupStage>().accumulators[0].name, "count");
    EXPECT_TRUE((*h0)[1].is<DateHistogramFillStage>());
    auto h1 = parse_pipeline(J(R"([{"$dateHistogram":{"field":"t","interval":"hour","min_doc_count":1}}])"));
    ASSERT_TRUE(h1);
    EXPECT_EQ(h1->size(), 1u);

    EXPECT_TRUE(parse_pipeline(J(R"([{"$facet":{"a":[],"b":[{"$geoNear":{"near":[0,0],"key":"p","distanceField":"d"}}]}}])")));
    EXPECT_TRUE(parse_pipeline(J(R"([{"$fill":{"output":{"a":{"value":null}}}}])")));
    EXPECT_TRUE(parse_pipeline(J(R"([{"$densify":{"field":"t","range":{"step":1,"bounds":[3,3]}}}])")));
}

TEST(ParsePipeline, IntervalsAndProjectActions) {
    EXPECT_EQ(parse_interval(" 5m "), DateInterval::of_seconds(300));
    EXPECT_EQ(parse_interval("weeks"), DateInterval::of_seconds(604800));
    EXPECT_EQ(parse_interval("1M"), DateInterval::month());
    EXPECT_EQ(parse_interval("1y"), DateInterval::year());
    for (const char* bad : {"", "0s", "2M", "3y", "1mo", "Hour", "5", "-1h", "1.5h", "99999999999999999999w"})
        EXPECT_FALSE(parse_interval(bad)) << bad;
    auto p = parse_project_spec(J(R"({"a":1,"b":0,"c":true,"d":1.0,"e":2,"f":"$x","g":-0})"));
    ASSERT_TRUE(p);
    using A = ProjectField::Action;
    const A want[] = {A::Include, A::Exclude, A::Include, A::Compute, A::Compute, A::Compute, A::Exclude};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ((*p)[i].action, want[i]) << i;
}
