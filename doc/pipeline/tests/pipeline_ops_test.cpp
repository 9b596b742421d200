/*
 * Runs single pipeline stages over small JSON arrays and compares the output as exact text, member
 * order included. The helper parses the stage, picks the operator by the parsed type and returns
 * either the documents or an "ERR:" text. No engine or collection is involved, so each case shows
 * what one operator does by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "doc/pipeline/pipeline_ops.h"

namespace {

using namespace tavri::pipeline;

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

DocList L(std::string_view arr) { return J(arr).as_array(); }

std::string S(const DocList& docs) { return base::Document(base::Array(docs)).to_json(); }

// Runs one parsed stage of the given JSON through its operator.
std::string run(std::string_view stage, std::string_view docs) {
    auto p = parse_pipeline(J(std::string("[") + std::string(stage) + "]"));
    if (!p) return "ERR:" + p.error().message();
    DocList in = L(docs);
    const auto& st = p->back();
    if (st.is<SortStage>()) return S(stage_sort(std::move(in), st.as<SortStage>().keys));
    if (st.is<ProjectStage>()) return S(stage_project(std::move(in), st.as<ProjectStage>().fields));
    if (st.is<UnwindStage>())
        return S(stage_unwind(std::move(in), st.as<UnwindStage>().path, st.as<UnwindStage>().preserve_null_and_empty));
    if (st.is<AddFieldsStage>()) return S(stage_add_fields(std::move(in), st.as<AddFieldsStage>().fields));
    if (st.is<CountStage>()) return S(stage_count(std::move(in), st.as<CountStage>().field));
    if (st.is<SkipStage>()) return S(stage_skip(std::move(in), st.as<SkipStage>().n));
    if (st.is<LimitStage>()) return S(stage_limit(std::move(in), st.as<LimitStage>().n));
    // Of the operators called here, this is the one whose result is checked for an error, as its
    // filter can be refused when it is compiled.
    if (st.is<MatchStage>()) {
        auto r = stage_match(std::move(in), st.as<MatchStage>().filter);
        return r ? S(*r) : "ERR:" + r.error().message();
    }
    if (st.is<GeoNearStage>()) {
        const auto& g = st.as<GeoNearStage>();
        return S(stage_geo_near(std::move(in), g.key, g.distance_field, g.lon, g.lat, g.multiplier));
    }
    // Equals no expected text, so a stage without a branch above fails its test instead of passing
    // unnoticed.
    return "unhandled";
}

}  // namespace

TEST(StageOps, SortOrderAndStability) {
    // Types sort as null, booleans, numbers, strings; numbers go by value, so 2 comes before 10.
    EXPECT_EQ(run(R"({"$sort":{"v":1}})", R"([{"v":10},{"v":2},{"v":"b"},{"v":"a"},{"v":true},{"v":null}])"),
              R"([{"v":null},{"v":true},{"v":2},{"v":10},{"v":"a"},{"v":"b"}])");
    // A missing field sorts like null, and 1 and 1.0 are equal, so documents 1 and 3 keep their
    // input order.
    EXPECT_EQ(run(R"({"$sort":{"v":1}})", R"([{"i":1,"v":1},{"i":2},{"i":3,"v":1.0},{"i":4,"v":0}])"),
              R"([{"i":2},{"i":4,"v":0},{"i":1,"v":1},{"i":3,"v":1.0}])");
    EXPECT_EQ(run(R"({"$sort":{"v":-1}})", R"([{"i":2},{"i":1,"v":1}])"), R"([{"i":1,"v":1},{"i":2}])");
    EXPECT_EQ(run(R"({"$sort":{"a":1,"b":-1}})", R"([{"a":1,"b":1},{"a":0,"b":0},{"a":1,"b":2}])"),
              R"([{"a":0,"b":0},{"a":1,"b":2},{"a":1,"b":1}])");
    // Above 20 documents the merge sort keeps equal keys in input order too.
    std::string many = "[";
    for (int i = 0; i < 30; ++i) many += std::string(i ? "," : "") + R"({"k":)" + std::to_string(i % 2) + R"(,"i":)" + std::to_string(i) + "}";
    many += "]";
    auto sorted = J(run(R"({"$sort":{"k":1}})", many)).as_array();
    // Even i have k 0, so the first 15 results are 0, 2, 4 up to 28 and must rise.
    for (size_t i = 1; i < 15; ++i) EXPECT_LT(*sorted[i - 1].get("i")->as_i64(), *sorted[i].get("i")->as_i64());
}

// One included field is enough to switch to keeping just the listed fields and _id, even beside
// "a":0; any nonzero number counts as inclusion. Excluding a field moves the last member into its
// place: _id, a, b, c without _id becomes c, a, b.
TEST(StageOps, ProjectModes) {
    const char* doc = R"([{"_id":1,"a":2,"b":3,"c":4}])";
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a":1})", R"([{"_id":1,"a":2}])"},
        {R"({"a":1,"_id":0})", R"([{"a":2}])"},
        {R"({"_id":0})", R"([{"c":4,"a":2,"b":3}])"},
        {R"({"a":0})", R"([{"_id":1,"c":4,"b":3}])"},
        {R"({"a":0,"b":1})", R"([{"_id":1,"b":3}])"},
        {R"({"a":2})", R"([{"_id":1,"a":2}])"},
        {R"({"_id":1})", doc},
        {R"({"x.y":"$a"})", R"([{"_id":1,"x":{"y":2}}])"},
        {R"({"_id":"$a","z":1})", R"([{"_id":2}])"},
    };
    for (const auto& [spec, want] : cases) EXPECT_EQ(run(std::string(R"({"$project":)") + spec + "}", doc), want) << spec;
    // Inclusion does not look into array elements, so nothing of a is kept.
    EXPECT_EQ(run(R"({"$project":{"a.b":1}})", R"([{"a":[{"b":1}]}])"), "[{}]");
    EXPECT_EQ(run(R"({"$project":{"a":0}})", R"([5])"), "[{}]");
}

TEST(StageOps, UnwindCountSkipLimitAddFields) {
    // Null, empty and missing arrays drop the document, while a value that is no array passes
    // through once. The preserve option below keeps the dropped ones unchanged.
    EXPECT_EQ(run(R"({"$unwind":"$a"})", R"([{"a":[1,2]},{"a":[]},{"a":null},{},{"a":5},{"a":{"x":1}}])"),
              R"([{"a":1},{"a":2},{"a":5},{"a":{"x":1}}])");
    EXPECT_EQ(run(R"({"$unwind":{"path":"$a","preserveNullAndEmptyArrays":true}})", R"([{"a":[]},{"a":null},{}])"),
              R"([{"a":[]},{"a":null},{}])");
    // Counting nothing still gives one document, whereas $group over nothing gives none.
    EXPECT_EQ(run(R"({"$count":"n"})", "[]"), R"([{"n":0}])");
    EXPECT_EQ(run(R"({"$skip":5})", "[1,2,3]"), "[]");
    EXPECT_EQ(run(R"({"$limit":5})", "[1,2,3]"), "[1,2,3]");
    // Fields are set one after another, so y already sees the new x.
    EXPECT_EQ(run(R"({"$addFields":{"x":1,"y":"$x"}})", "[{}]"), R"([{"x":1,"y":1}])");
    // Writing index 5 of a one-element array fills indexes 1 to 4 with null.
    EXPECT_EQ(run(R"({"$addFields":{"a.5":7}})", R"([{"a":[1]}])"), R"([{"a":[1,null,null,null,null,7]}])");
}

TEST(StageOps, MatchCompilesEvenOverNothing) {
    EXPECT_EQ(run(R"({"$match":{"a":{"$gt":1}}})", R"([{"a":1},{"a":2}])"), R"([{"a":2}])");
    // The list is empty, so the error can come from compiling the filter alone. The check below
    // asks just for the "ERR:" prefix and leaves the wording open.
    std::string err = run(R"({"$match":{"$and":5}})", "[]");
    EXPECT_EQ(err.rfind("ERR:", 0), 0u) << err;
}

TEST(StageOps, GeoNearOrdersByDistance) {
    // 0.008993 degrees of latitude is about 1000 m.
    auto out = J(run(R"({"$geoNear":{"near":[0,0],"key":"p","distanceField":"geo.dist","distanceMultiplier":2}})",
                     R"([{"i":1,"p":[0,0.008993]},{"i":2},{"i":3,"p":[0,0]}])")).as_array();
    ASSERT_EQ(out.size(), 3u);
    // The dotted distanceField creates the nested geo object.
    EXPECT_EQ(out[0].to_json(), R"({"i":3,"p":[0,0],"geo":{"dist":0.0}})");
    EXPECT_EQ(*out[1].get("i")->as_i64(), 1);
    // About 1000 m times the multiplier 2, with room for the rounded degree value.
    EXPECT_NEAR(*out[1].get("geo")->get("dist")->as_f64(), 2000.0, 2.0);
    // A document without the point is kept, goes last and gets no distance.
    EXPECT_EQ(out[2].to_json(), R"({"i":2})");
}
